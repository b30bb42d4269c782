/*
 * Runs a small TLS server on loopback that tests can script and inspect. The constructor makes
 * fresh certificates, binds a port and starts the accept thread; AcceptLoop gives each connection
 * a thread of its own, where Serve does the handshake, reads and records one request, gets its
 * answer from AnswerFor and sends it with WriteAnswer. Routes, records, sockets and the stop flag
 * live in State under one mutex, while certificates and port are set before the first thread
 * starts. The destructor raises the flag, unblocks the threads and joins the accept thread before
 * the sessions.
 */
#include "support/https_stub.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "http/http.hpp"
#include "platform/platform.hpp"

namespace vesk::testing {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

namespace {

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Both certificates go into the context because values such as "hash" and "keyid:always" are
// worked out from them. X509_add_ext stores a copy, so the extension made here is freed.
void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// The result has no issuer, extensions or signature yet; the caller adds them and signs last,
// since the signature covers all the rest.
Cert NewCert(EVP_PKEY* key, const char* common_name, long serial) {
  Cert cert(X509_new());
  Check(cert != nullptr, "X509_new");
  // Versions count from zero, so 2 means X.509 v3, the first with extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  return cert;
}

std::string Pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The pointer leads into the BIO's own memory, so the bytes are copied before it is freed.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string Pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

bool IsIpLiteral(const std::string& name) {
  boost::system::error_code ec;
  asio::ip::make_address(name, ec);
  return !ec;
}

}  // namespace

TestPki MakeTestPki(const std::vector<std::string>& names) {
  // Counts on across calls, so certificates made in one process differ in serial number although
  // the CA's name stays the same.
  static std::atomic<long> serial{1};
  Key ca_key(EVP_EC_gen("P-256"));
  Key leaf_key(EVP_EC_gen("P-256"));
  Check(ca_key && leaf_key, "EVP_EC_gen");

  Cert ca = NewCert(ca_key.get(), "VESK test CA", serial++);
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  AddExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  Check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "sign CA");

  Cert leaf = NewCert(leaf_key.get(), names.empty() ? "stub" : names.front().c_str(), serial++);
  X509_set_issuer_name(leaf.get(), X509_get_subject_name(ca.get()));
  AddExtension(leaf.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(leaf.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  AddExtension(leaf.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  AddExtension(leaf.get(), ca.get(), NID_subject_key_identifier, "hash");
  // Takes over the CA's key identifier, which must therefore be on the CA before this line.
  AddExtension(leaf.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  std::string alt;
  for (const std::string& name : names) {
    if (!alt.empty()) alt += ",";
    alt += (IsIpLiteral(name) ? "IP:" : "DNS:") + name;
  }
  if (!alt.empty()) AddExtension(leaf.get(), ca.get(), NID_subject_alt_name, alt);
  Check(X509_sign(leaf.get(), ca_key.get(), EVP_sha256()) > 0, "sign leaf");

  return TestPki{Pem(ca.get()), Pem(leaf.get()), Pem(leaf_key.get())};
}

std::optional<std::string> StubRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (std::equal(n.begin(), n.end(), name.begin(), name.end(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return v;
    }
  }
  return std::nullopt;
}

struct HttpsStub::State {
  TestPki pki;
  asio::io_context ioc;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  std::uint16_t port = 0;
  std::thread accept_thread;

  mutable std::mutex mu;
  std::condition_variable stop_cv;
  bool stopping = false;
  std::set<platform::NativeSocket> open_sockets;
  std::vector<std::thread> sessions;
  std::vector<StubRequest> requests;
  struct Route {
    std::vector<StubAnswer> answers;
    std::size_t next = 0;
    std::function<StubAnswer(const StubRequest&)> respond;
  };
  std::map<std::pair<std::string, std::string>, Route> routes;
  std::function<StubAnswer(const StubRequest&)> fallback;
  // RecordAlpn fills this during the handshake and Serve takes the entry out straight after, so a
  // later connection whose SSL object lands on the same address does not inherit it.
  std::map<const SSL*, std::vector<std::string>> offered;  // ALPN lists seen in handshakes

  StubAnswer AnswerFor(const StubRequest& request) {
    std::unique_lock lock(mu);
    auto it = routes.find({request.method, request.Path()});
    if (it == routes.end()) {
      if (!fallback) return StubAnswer{.status = 404};
      // The callback is copied and runs without the mutex, so it may call back into the stub, and
      // a slow one does not hold up other sessions. Two sessions can run it at once.
      auto respond = fallback;
      lock.unlock();
      return respond(request);
    }
    Route& route = it->second;
    if (route.respond) {
      auto respond = route.respond;
      lock.unlock();
      return respond(request);
    }
    if (route.answers.empty()) return StubAnswer{.status = 404};
    // With two answers, `next` of 0, 1, 2 picks index 0, 1, 1. The empty list was handled above,
    // so size() - 1 cannot wrap.
    StubAnswer answer = route.answers[std::min(route.next, route.answers.size() - 1)];
    ++route.next;
    return answer;
  }

  // False when the stub stopped during the wait.
  bool Wait(std::chrono::milliseconds delay) {
    std::unique_lock lock(mu);
    return !stop_cv.wait_for(lock, delay, [&] { return stopping; });
  }

  // Writes `answer` whole; the body goes out from where it is, not copied.
  template <class Stream>
  void WriteAnswer(Stream& stream, const StubAnswer& answer, boost::system::error_code& ec) {
    std::string reason(http::StatusText(answer.status));
    std::string head =
        "HTTP/1.1 " + std::to_string(answer.status) + " " + (reason.empty() ? "Status" : reason) + "\r\n";
    http::Headers given;
    for (const auto& [name, value] : answer.headers) {
      head += name + ": " + value + "\r\n";
      given.Add(name, value);
    }
    head += "Connection: close\r\n";
    // HTTP gives these statuses no body, so `body`, `chunked` and `stall_after` are ignored for
    // them.
    const bool bodiless = answer.status == 204 || answer.status == 304 || answer.status < 200;
    if (bodiless) {
      asio::write(stream, asio::buffer(head + "\r\n"), ec);
      return;
    }
    if (!answer.chunked) {
      // A length given by the test stands, even if it differs from the body's size.
      if (!given.Has("Content-Length")) head += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
      head += "\r\n";
      // The head still promises the whole body: with 100 bytes and a stall after 10, the client
      // gets 10 and waits for 90 until the destructor sets `stopping`.
      if (answer.stall_after) {
        std::size_t n = std::min(*answer.stall_after, answer.body.size());
        asio::write(stream, std::array<asio::const_buffer, 2>{asio::buffer(head), asio::buffer(answer.body.data(), n)},
                    ec);
        std::unique_lock lock(mu);
        stop_cv.wait(lock, [&] { return stopping; });
        return;
      }
      asio::write(stream, std::array<asio::const_buffer, 2>{asio::buffer(head), asio::buffer(answer.body)}, ec);
      return;
    }
    head += "Transfer-Encoding: chunked\r\n\r\n";
    asio::write(stream, asio::buffer(head), ec);
    constexpr std::size_t kPiece = 64 * 1024;
    // Each chunk starts with its size in hex: 150000 bytes go out as 10000, 10000 and 49f0. An
    // empty body skips the loop, as a chunk of size zero ends the body.
    for (std::size_t at = 0; !ec && at < answer.body.size(); at += kPiece) {
      std::size_t n = std::min(kPiece, answer.body.size() - at);
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", n);
      // The string_view stops at the NUL; a buffer over the array itself would send all 32 bytes.
      asio::write(stream,
                  std::array<asio::const_buffer, 3>{asio::buffer(std::string_view(size)),
                                                    asio::buffer(answer.body.data() + at, n),
                                                    asio::buffer(std::string_view("\r\n"))},
                  ec);
    }
    if (!ec) asio::write(stream, asio::buffer(std::string_view("0\r\n\r\n")), ec);
  }

  void Serve(tcp::socket socket) {
    // Taken before the move, after which `socket` no longer has the handle.
    const platform::NativeSocket fd = socket.native_handle();
    asio::ssl::stream<tcp::socket> stream(std::move(socket), tls);
    boost::system::error_code ec;
    stream.handshake(asio::ssl::stream_base::server, ec);
    std::vector<std::string> alpn;
    std::string server_name;
    {
      std::lock_guard lock(mu);
      // Done even after a failed handshake, so that no entry stays behind. A client that offers no
      // protocols has none.
      if (auto it = offered.find(stream.native_handle()); it != offered.end()) {
        alpn = it->second;
        offered.erase(it);
      }
    }
    if (!ec) {
      if (const char* sni = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name)) server_name = sni;
      // One request per connection: the client never reuses one.
      boost::beast::flat_buffer buffer;
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(boost::none);
      bhttp::read(stream, buffer, parser, ec);
      if (!ec) {
        const auto& message = parser.get();
        StubRequest request;
        request.method = std::string(message.method_string());
        request.target = std::string(message.target());
        request.version = message.version() == 11 ? "HTTP/1.1" : "HTTP/1.0";
        for (const auto& field : message) {
          request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
        request.body = message.body();
        request.server_name = server_name;
        request.alpn = alpn;
        {
          std::lock_guard lock(mu);
          // Recorded before the answer goes out, so a test that has its response finds the request
          // in Requests().
          requests.push_back(request);
        }
        StubAnswer answer = AnswerFor(request);
        if (answer.delay.count() <= 0 || Wait(answer.delay)) WriteAnswer(stream, answer, ec);
      }
      // This can wait for the client's own TLS close; the destructor's socket shutdown ends such a
      // wait.
      stream.shutdown(ec);
    }
    // The entry goes while `stream` still owns the descriptor, so the destructor never shuts down
    // a number that has since been reused.
    std::lock_guard lock(mu);
    open_sockets.erase(fd);
  }

  void AcceptLoop() {
    while (true) {
      tcp::socket socket(ioc);
      boost::system::error_code ec;
      acceptor.accept(socket, ec);
      std::lock_guard lock(mu);
      // Checked under the mutex after each accept: once the destructor has set the flag, a new
      // connection, its own wake-up included, gets no session.
      if (stopping) return;
      if (ec) continue;
      // Socket and thread are registered under one lock, so the destructor sees both or neither.
      open_sockets.insert(socket.native_handle());
      sessions.emplace_back([this, s = std::move(socket)]() mutable { Serve(std::move(s)); });
    }
  }
};

namespace {

int RecordAlpn(SSL* ssl, const unsigned char**, unsigned char*, const unsigned char* in, unsigned int inlen,
               void* arg) {
  auto* state = static_cast<HttpsStub::State*>(arg);
  std::vector<std::string> protocols;
  // Each name follows its length: 2 "h2" 8 "http/1.1" gives two names. The min keeps an oversized
  // length from reading past the end.
  for (unsigned int i = 0; i < inlen;) {
    unsigned int n = in[i++];
    protocols.emplace_back(reinterpret_cast<const char*>(in + i), std::min(n, inlen - i));
    i += n;
  }
  std::lock_guard lock(state->mu);
  state->offered[ssl] = std::move(protocols);
  // Selects no protocol and lets the handshake go on, as a server without ALPN would.
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

HttpsStub::HttpsStub(Options options) : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.pki = MakeTestPki(options.names);
  s.tls.use_certificate_chain(asio::buffer(s.pki.leaf_pem));
  s.tls.use_private_key(asio::buffer(s.pki.leaf_key_pem), asio::ssl::context::pem);
  SSL_CTX_set_alpn_select_cb(s.tls.native_handle(), RecordAlpn, &s);
  tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
  s.acceptor.open(loopback.protocol());
  s.acceptor.set_option(tcp::acceptor::reuse_address(true));
  s.acceptor.bind(loopback);
  s.acceptor.listen();
  // Port 0 let the system choose; the real number is known only after the bind.
  s.port = s.acceptor.local_endpoint().port();
  // Started last, since the thread uses the state set up above. The plain reference holds because
  // the destructor joins the thread before it lets go of the state.
  s.accept_thread = std::thread([&s] { s.AcceptLoop(); });
}

HttpsStub::~HttpsStub() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    s.stopping = true;
    s.stop_cv.notify_all();
    platform::ShutdownSocket(s.acceptor.native_handle(), platform::SocketWays::Both);
    for (platform::NativeSocket fd : s.open_sockets) platform::ShutdownSocket(fd, platform::SocketWays::Both);
  }
  // The shutdown ends a blocked accept on Linux but not on Windows; a
  // connection of our own ends it on both.
  {
    asio::io_context wake_ioc;
    tcp::socket wake(wake_ioc);
    boost::system::error_code ignored;
    wake.connect({asio::ip::address_v4::loopback(), s.port}, ignored);
  }
  // Joined first, because after it nothing adds to `sessions`.
  s.accept_thread.join();
  // The threads are moved out and joined without the mutex, which each session needs once more at
  // its end.
  std::vector<std::thread> sessions;
  {
    std::lock_guard lock(s.mu);
    sessions = std::move(s.sessions);
  }
  for (std::thread& t : sessions) t.join();
}

std::uint16_t HttpsStub::port() const { return state_->port; }

const std::string& HttpsStub::ca_pem() const { return state_->pki.ca_pem; }

void HttpsStub::Script(std::string method, std::string path, std::vector<StubAnswer> answers) {
  std::lock_guard lock(state_->mu);
  // Replaces whatever the pair had, a callback included, and starts again at the first answer.
  state_->routes[{std::move(method), std::move(path)}] = State::Route{std::move(answers), 0, nullptr};
}

void HttpsStub::Respond(std::string method, std::string path, std::function<StubAnswer(const StubRequest&)> respond) {
  std::lock_guard lock(state_->mu);
  state_->routes[{std::move(method), std::move(path)}] = State::Route{{}, 0, std::move(respond)};
}

void HttpsStub::Fallback(std::function<StubAnswer(const StubRequest&)> respond) {
  std::lock_guard lock(state_->mu);
  state_->fallback = std::move(respond);
}

std::vector<StubRequest> HttpsStub::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

}  // namespace vesk::testing
