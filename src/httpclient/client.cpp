// One request over libcurl, with our code making every connection and
// following every redirect.
#include <curl/curl.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <stop_token>

#include "common/cancel.hpp"
#include "common/text.hpp"
#include "httpclient/connection_internal.hpp"
#include "httpclient/httpclient.hpp"
#include "platform/platform.hpp"

namespace vesk::httpclient {

using common::Error;
using common::Result;
using common::Status;

namespace {

using Clock = std::chrono::steady_clock;

// libcurl's global setup must run before its other calls, and call_once keeps two Clients built at
// the same time on different threads from running it twice.
void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Texts of different length compare unequal, because std::equal is given both ends. The unsigned
// char parameters matter: std::tolower is undefined for the negative values a plain char may hold.
bool EqualFold(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Line ends are cut at the back alone. A header line holding just "\r\n" becomes empty, which is
// how OnHeader recognises the end of a head.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;
struct CurlEasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void Append(Slist& list, const std::string& line) {
  // curl_slist_append copies the line and, for a list that already has entries, returns the same
  // head pointer. The old pointer is therefore released before the reset, which would otherwise
  // free the list it is about to hold. On null the existing list stays owned as it was.
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown != nullptr) {
    (void)list.release();
    list.reset(grown);
  }
}

// The text libcurl allocates is copied and freed here. A missing part and a failed read both come
// back as "", so callers test for emptiness.
std::string UrlPart(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr) return "";
  std::string out(value);
  curl_free(value);
  return out;
}

// An https address as libcurl will read it; the host is the very text that
// libcurl looks up in the address table we fill.
struct Target {
  // The transfer is given this same handle, so the address is not parsed a second time with a
  // possibly different result. It has to outlive the easy handle that uses it.
  CurlUrl handle;
  std::string url;   // libcurl's normal form
  std::string host;  // without brackets
  bool host_is_ipv6 = false;
  std::uint16_t port = 443;
  std::string origin;  // "https://host:port", lower case
};

Result<Target> ParseTarget(const std::string& url) {
  Target t;
  t.handle.reset(curl_url());
  if (!t.handle) return Error::New("out of memory");
  // CURLU_PATH_AS_IS keeps dot segments such as "/a/../b" in the path as the caller wrote them.
  if (CURLUcode rc = curl_url_set(t.handle.get(), CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS); rc != CURLUE_OK) {
    return Error::New(fmt::format("invalid address: {}", curl_url_strerror(rc)));
  }
  std::string scheme = Lower(UrlPart(t.handle.get(), CURLUPART_SCHEME));
  if (scheme != "https") return Error::New(fmt::format("unsupported protocol scheme {}", common::Quote(scheme)));
  if (!UrlPart(t.handle.get(), CURLUPART_USER).empty() || !UrlPart(t.handle.get(), CURLUPART_PASSWORD).empty()) {
    // libcurl would send them as Basic credentials of its own.
    return Error::New("an address with user info is not requested");
  }
  if (!UrlPart(t.handle.get(), CURLUPART_ZONEID).empty())
    return Error::New("an address with an IPv6 zone is not requested");
  std::string host = UrlPart(t.handle.get(), CURLUPART_HOST);
  // libcurl reports an IPv6 literal as "[2001:db8::1]". The resolver and IpAddress::Parse take it
  // without brackets, so they come off here and the flag remembers to put them back in the origin.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    t.host_is_ipv6 = true;
  }
  if (host.empty()) return Error::New("the address has no host");
  // libcurl would turn a non-ASCII name into its punycode form, which is not
  // the name our resolver was asked about.
  if (std::any_of(host.begin(), host.end(), [](unsigned char c) { return c >= 0x80 || c <= 0x20; })) {
    return Error::New(fmt::format("host {} is not plain ASCII", common::Quote(host)));
  }
  if (t.host_is_ipv6 && !IpAddress::Parse(host)) return Error::New(fmt::format("invalid IPv6 host {}", host));
  // With CURLU_DEFAULT_PORT an address that names no port yields "443" rather than a missing part.
  std::string port = UrlPart(t.handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  unsigned long number = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  // The whole text must be digits, so the end pointer is checked as well as the error code. The
  // upper bound keeps the cast to 16 bits below from wrapping.
  if (ec != std::errc() || end != port.data() + port.size() || number == 0 || number > 65535) {
    return Error::New(fmt::format("invalid port {}", common::Quote(port)));
  }
  t.port = static_cast<std::uint16_t>(number);
  t.host = Lower(host);
  t.url = UrlPart(t.handle.get(), CURLUPART_URL);
  t.origin = fmt::format("https://{}:{}", t.host_is_ipv6 ? "[" + t.host + "]" : t.host, t.port);
  return t;
}

// A method or header name: an RFC 9110 token.
bool ValidToken(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(),
                     [](unsigned char c) { return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr; });
}

// A CR or LF would end the field early and start another one in the request, and a NUL would cut
// short the C string handed to libcurl.
bool ValidHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](unsigned char c) { return c == '\r' || c == '\n' || c == 0; });
}

bool HasHeader(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return EqualFold(h.first, name); });
}

// Credentials go only where the first request went.
bool IsCredentialHeader(std::string_view name) {
  return EqualFold(name, "Authorization") || EqualFold(name, "Cookie") || EqualFold(name, "Cookie2") ||
         EqualFold(name, "Proxy-Authorization") || EqualFold(name, "WWW-Authenticate");
}

// Other 3xx answers, such as 300 and 304, are returned to the caller as final answers.
bool IsRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What one exchange over one connection needs in libcurl's callbacks.
struct Exchange {
  Connection connection;
  std::uint16_t port = 0;
  bool literal_lookup_allowed = false;
  // Set by the first successful OnOpenSocket; a second request for a socket in the same exchange
  // is refused.
  bool socket_handed = false;
  // This flag and the next record why a callback refused, so that Do can report that reason
  // instead of libcurl's general error.
  bool refused_resolve = false;
  bool refused_socket = false;

  std::size_t max_body_bytes = 0;
  // Points into the caller's Request, which outlives the exchange. Null means the body is
  // collected in response.body.
  const BodySink* sink = nullptr;

  // The socket once libcurl holds it, so that a stop can cut the transfer
  // short; none before it is handed over and after libcurl has closed it.
  std::mutex socket_mu;
  platform::NativeSocket handed_fd = platform::kNoSocket;
  std::stop_token stop;

  Response response;
  // Set at the blank line that ends the real head; header lines that come after it are trailers.
  bool head_done = false;
  bool discard_body = false;  // a redirect: its body is not read
  // Tells a write error that OnBody provoked on purpose from a real one, since libcurl reports
  // both as CURLE_WRITE_ERROR.
  bool stopped_on_purpose = false;
  std::optional<Error> sink_error;
};

int OnResolverStart(void*, void*, void* userdata) {
  auto* x = static_cast<Exchange*>(userdata);
  // The address table holds the one address we connected; a lookup means
  // libcurl wants some other name. Only an IPv6 literal, which libcurl reads
  // itself without any query, may pass (the table cannot name one).
  if (x->literal_lookup_allowed) return 0;
  // A non-zero return makes libcurl give up the lookup and fail the transfer.
  x->refused_resolve = true;
  return 1;
}

// Instead of opening a socket, hands libcurl the one already connected, and does so once. The
// address libcurl is about to use must match the connected endpoint; CURL_SOCKET_BAD makes it
// abandon the connection.
curl_socket_t OnOpenSocket(void* clientp, curlsocktype purpose, curl_sockaddr* address) {
  auto* x = static_cast<Exchange*>(clientp);
  if (purpose != CURLSOCKTYPE_IPCXN || x->socket_handed || address == nullptr ||
      !SameEndpoint(&address->addr, address->addrlen, x->connection.address, x->port)) {
    x->refused_socket = true;
    return CURL_SOCKET_BAD;
  }
  x->socket_handed = true;
  std::lock_guard lock(x->socket_mu);
  // Ownership moves here: the Socket will no longer close the descriptor, and OnCloseSocket does.
  // Storing it under the lock lets CutTransfer on another thread see either no socket or the one
  // libcurl holds.
  x->handed_fd = x->connection.socket.Release();
  return x->handed_fd;
}

int OnCloseSocket(void* clientp, curl_socket_t fd) {
  auto* x = static_cast<Exchange*>(clientp);
  {
    std::lock_guard lock(x->socket_mu);
    // Cleared before the descriptor is closed. Once closed, its number may be given to an
    // unrelated socket, which a late CutTransfer would then shut down.
    if (fd == x->handed_fd) x->handed_fd = platform::kNoSocket;
  }
  return platform::CloseSocket(fd) ? 0 : 1;
}

// Called by libcurl at least once a second, and often while bytes move.
int OnProgress(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero return aborts the transfer. This also catches a stop that arrived before libcurl
  // held the socket, when CutTransfer had nothing to shut down.
  return static_cast<Exchange*>(clientp)->stop.stop_requested() ? 1 : 0;
}

// A stop ends a transfer at once: libcurl's next read or write of the
// socket fails.
void CutTransfer(Exchange& x) {
  // Holding the lock during the shutdown keeps OnCloseSocket from closing the descriptor in
  // between. The socket is shut down and not closed, because closing it remains libcurl's job.
  std::lock_guard lock(x.socket_mu);
  if (x.handed_fd != platform::kNoSocket) platform::ShutdownSocket(x.handed_fd, platform::SocketWays::Both);
}

// Makes libcurl skip its own connect and go straight on to the TLS handshake over the socket it
// was given.
int OnSockopt(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

// libcurl passes one complete header line per call. Returning anything other than the line's
// length aborts the transfer with a write error.
std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* userdata) {
  auto* x = static_cast<Exchange*>(userdata);
  const std::size_t n = size * count;
  if (x->head_done) return n;  // trailers
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // Each status line starts a new head, so fields of an interim answer such as 103 do not leak
    // into the final one.
    x->response.headers = http::Headers();
    x->response.reason.clear();
    // The std::min covers a line without a space: find then gives npos, and substr would throw for
    // a start past the end.
    std::string_view rest = line.substr(std::min(line.find(' '), line.size()));
    rest = Trim(rest);
    int status = 0;
    // For "HTTP/1.1 404 Not Found" the rest is "404 Not Found"; parsing stops after 404, and what
    // follows, trimmed, is the reason "Not Found".
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), status);
    (void)ec;
    x->response.status = status;
    x->response.reason = std::string(Trim(std::string_view(end, rest.data() + rest.size() - end)));
    return n;
  }
  if (Trim(line).empty()) {
    if (x->response.status < 200) return n;  // an interim answer; the real head follows
    x->head_done = true;
    // A redirect status without a Location leads nowhere, so it is treated as a final answer and
    // its body is delivered.
    x->discard_body = IsRedirectStatus(x->response.status) && x->response.headers.Has("Location");
    if (!x->discard_body && x->sink == nullptr) {
      // Room for a declared length up front: a body grown by doubling costs
      // several copies of itself.
      std::string_view declared = x->response.headers.Value("Content-Length");
      std::size_t length = 0;
      auto [end, ec] = std::from_chars(declared.data(), declared.data() + declared.size(), length);
      if (ec == std::errc() && end == declared.data() + declared.size()) {
        // The declared length is only a hint and is capped by the caller's limit, so a huge
        // Content-Length cannot reserve more than max_body_bytes. A value that is not a plain
        // number is skipped.
        x->response.body.reserve(std::min(length, x->max_body_bytes));
      }
    }
    // Interim answers and followed redirects have been left out by now, so the sink sees the final
    // head alone. Returning 0 on its error aborts the transfer, and Do then returns sink_error.
    if (!x->discard_body && x->sink != nullptr && x->sink->head) {
      if (Status s = x->sink->head(x->response); !s) {
        x->sink_error = s.error();
        return 0;
      }
    }
    return n;
  }
  if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    x->response.headers.Add(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
  }
  return n;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* userdata) {
  auto* x = static_cast<Exchange*>(userdata);
  const std::size_t n = size * count;
  if (x->discard_body) {
    // Ends the transfer at the redirect's first body bytes. A redirect with an empty body never
    // gets here and finishes normally; Do accepts both endings.
    x->stopped_on_purpose = true;
    return 0;
  }
  // A sink receives the body without the max_body_bytes limit. If it has no chunk function, the
  // bytes are read and dropped.
  if (x->sink != nullptr) {
    if (x->sink->chunk) {
      if (Status s = x->sink->chunk(std::string_view(data, n)); !s) {
        x->sink_error = s.error();
        return 0;
      }
    }
    return n;
  }
  // The body never grows beyond the limit, so this subtraction cannot wrap. With a limit of 10 and
  // 8 bytes held, a piece of 5 leaves room for 2: those are kept and the answer is marked
  // truncated. A body of exactly 10 bytes is not.
  std::size_t room = x->max_body_bytes - x->response.body.size();
  if (n > room) {
    x->response.body.append(data, room);
    x->response.body_truncated = true;
    x->stopped_on_purpose = true;
    return 0;
  }
  x->response.body.append(data, n);
  return n;
}

// 20000 ms reads "20s", while 1500 ms stays "1500ms".
std::string FormatLimit(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{}s", limit.count() / 1000);
  return fmt::format("{}ms", limit.count());
}

// One request's state across its redirects.
struct Hop {
  std::string method;
  std::string url;
  std::optional<std::string> body;
  std::vector<std::pair<std::string, std::string>> headers;
};

}  // namespace

Status DefaultRedirectPolicy(const RedirectStep&, const std::vector<std::string>& via) {
  // via includes the first request, so nine redirects pass and the tenth is refused.
  if (via.size() >= 10) return Error::New("stopped after 10 redirects");
  return common::Ok();
}

Client::Client(Config config) : config_(std::move(config)) {
  InitCurlOnce();
  // Empty functions are replaced so that later code can call them without testing. An empty
  // address check is left alone, since it means that every address may be connected.
  if (!config_.connector.resolve) config_.connector.resolve = SystemResolve;
  if (!config_.connector.dial) config_.connector.dial = SystemDial;
  if (!config_.redirect_policy) config_.redirect_policy = DefaultRedirectPolicy;
  if (config_.connect_timeout.count() <= 0) config_.connect_timeout = std::chrono::seconds(30);
}

// Each pass of the loop is one request on a connection of its own: parse the address, connect,
// transfer, then return the answer or turn its Location into the next hop. The deadline, the
// visited addresses and the first origin carry over between passes.
Result<Response> Client::Do(const Request& request) const {
  const Clock::time_point start = Clock::now();
  std::chrono::milliseconds limit = config_.timeout;
  // The shorter positive limit wins, and zero means none. Client 20s with request 5s gives 5s,
  // client 0 with request 5s gives 5s, and client 20s with request 60s gives 20s.
  if (request.timeout.count() > 0 && (limit.count() <= 0 || request.timeout < limit)) limit = request.timeout;
  const Clock::time_point deadline = limit.count() > 0 ? start + limit : Clock::time_point::max();
  // The message names the caller's original method, even after a redirect has turned a POST into a
  // GET. The cause stays attached so that a caller can recognise common::ErrCanceled.
  auto fail = [&](const std::string& url, const Error& cause) {
    return Error::WithCause(
        fmt::format("{} {}: {}", request.method, common::Quote(common::MaskPassword(url)), cause.Message()), cause);
  };
  auto out_of_time = [&](const std::string& url) {
    return fail(url, Error::New(fmt::format("no complete answer within the time limit of {}", FormatLimit(limit))));
  };

  if (!ValidToken(request.method)) {
    return fail(request.url, Error::New(fmt::format("invalid method {}", common::Quote(request.method))));
  }
  for (const auto& [name, value] : request.headers) {
    if (!ValidToken(name) || !ValidHeaderValue(value)) {
      return fail(request.url, Error::New(fmt::format("invalid header field {}", common::Quote(name))));
    }
  }

  Hop hop{request.method, request.url, request.body, request.headers};
  std::vector<std::string> via;
  std::string first_origin;
  bool body_dropped = false;

  while (true) {
    if (request.stop.stop_requested()) return fail(hop.url, common::ErrCanceled);
    auto target = ParseTarget(hop.url);
    if (!target) return fail(hop.url, target.error());
    // Set on the first pass and then kept, as the origin that credentials belong to.
    if (first_origin.empty()) first_origin = target->origin;
    via.push_back(target->url);
    // Truncated to whole milliseconds, so less than 1 ms left already counts as expired.
    auto left = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()); };
    auto expired = [&] { return deadline != Clock::time_point::max() && left().count() <= 0; };
    if (expired()) return out_of_time(hop.url);

    auto connection =
        Connect(config_.connector, target->host, target->port, config_.connect_timeout, deadline, request.stop);
    if (!connection) {
      // A dial or lookup cut short by the request's own limit is that limit
      // running out, not a slow peer: say so as the other ways of running out do.
      if (!request.stop.stop_requested() && expired()) return out_of_time(hop.url);
      return fail(hop.url, connection.error());
    }

    // Fresh for each hop. It is declared before the easy handle because cleaning that handle up
    // may still close the socket through OnCloseSocket, which uses x.
    Exchange x;
    x.stop = request.stop;
    x.connection = std::move(*connection);
    x.port = target->port;
    x.literal_lookup_allowed = target->host_is_ipv6;
    x.max_body_bytes = request.max_body_bytes;
    x.sink = request.sink ? &*request.sink : nullptr;

    char error_text[CURL_ERROR_SIZE] = {};
    curl_blob ca{};
    Slist resolve;
    if (!target->host_is_ipv6) {
      Append(resolve, fmt::format("{}:{}:{}", target->host, target->port,
                                  x.connection.address.IsV4() ? x.connection.address.ToString()
                                                              : "[" + x.connection.address.ToString() + "]"));
    }

    const bool same_origin = target->origin == first_origin;
    Slist headers;
    for (const auto& [name, value] : hop.headers) {
      // Compared with the first origin, not the previous one: on a path from A to B and back to A,
      // B gets no credentials and A gets them again.
      if (!same_origin && IsCredentialHeader(name)) continue;
      // In libcurl's syntax "Name;" sends a field with an empty value, whereas "Name:" would
      // remove the field. The lines below use that second form to suppress defaults.
      Append(headers, value.empty() ? name + ";" : name + ": " + value);
    }
    // What goes out is what the caller gave: none of libcurl's defaults.
    if (!HasHeader(hop.headers, "Accept")) Append(headers, "Accept:");
    if (!HasHeader(hop.headers, "User-Agent")) Append(headers, "User-Agent: veskapp");
    // Without this libcurl would label the body as application/x-www-form-urlencoded.
    if (hop.body && !HasHeader(hop.headers, "Content-Type")) Append(headers, "Content-Type:");
    // Keeps libcurl from adding "Expect: 100-continue" and holding the body back while it waits
    // for an interim answer.
    Append(headers, "Expect:");

    // Declared after everything it points to, so it goes first.
    std::unique_ptr<CURL, CurlEasyDeleter> easy(curl_easy_init());
    if (!easy) return fail(hop.url, Error::New("out of memory"));
    CURL* e = easy.get();

    curl_easy_setopt(e, CURLOPT_CURLU, target->handle.get());
    // Keeps libcurl from using signals for its timeouts, which does not suit a process with
    // several threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(e, CURLOPT_RESOLVE, resolve.get());
    curl_easy_setopt(e, CURLOPT_RESOLVER_START_FUNCTION, OnResolverStart);
    curl_easy_setopt(e, CURLOPT_RESOLVER_START_DATA, &x);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &x);
    curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, OnSockopt);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, OnCloseSocket);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, &x);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &x);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    // This names the lowest version accepted, so TLS 1.3 can still be negotiated.
    curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (!config_.ca_pem.empty()) {
      ca.data = const_cast<char*>(config_.ca_pem.data());
      ca.len = config_.ca_pem.size();
      // libcurl reads the certificates in place from config_, which does not change during the
      // transfer.
      ca.flags = CURL_BLOB_NOCOPY;
      curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &ca);
      // Clears the file and directory that libcurl may have built in, so they do not add to the
      // given certificates.
      curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    } else if (platform::TrustsNativeCertificateStore()) {
      curl_easy_setopt(e, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
    }

    // TCP is already connected, so this bounds the TLS handshake. With a connect timeout of 30s
    // and 4s left until the deadline it is 4s.
    const std::chrono::milliseconds connect_budget =
        deadline == Clock::time_point::max() ? config_.connect_timeout : std::min(config_.connect_timeout, left());
    // Zero must not reach libcurl, which reads it as a request for its own default connect
    // timeout.
    if (connect_budget.count() <= 0) return out_of_time(hop.url);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_budget.count()));
    if (deadline != Clock::time_point::max()) {
      // At least 1 ms, because zero would mean no limit at all.
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(left().count(), 1)));
    }

    if (hop.method == "GET" && !hop.body) {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (hop.method == "HEAD") {
      // Tells libcurl that no body follows the head, even if the answer declares a length.
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      // Replaces just the method word. A GET with a body also comes this way, since setting the
      // post fields would otherwise send it as POST.
      if (hop.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
      if (hop.body || hop.method == "POST") {
        // Setting the post fields is what makes libcurl send a POST, so one without a body is
        // given an empty body.
        if (!hop.body) hop.body.emplace();
        // libcurl reads the bytes in place during the transfer.
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, hop.body->data());
      }
    }

    CURLcode rc;
    {
      // If a stop was already requested, the callback runs at once on this thread. Its destructor
      // waits for a callback still running elsewhere, so x is not touched by it after this block.
      std::stop_callback cut(request.stop, [&x] { CutTransfer(x); });
      rc = curl_easy_perform(e);
    }
    // Checked first, because a cut transfer otherwise looks like an ordinary network or callback
    // error. An answer that completed despite the stop is still used.
    if (rc != CURLE_OK && request.stop.stop_requested()) return fail(hop.url, common::ErrCanceled);
    if (x.sink_error) return *x.sink_error;
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && x.stopped_on_purpose)) {
      if (x.refused_resolve) return fail(hop.url, Error::New("libcurl asked to look up a name itself; refused"));
      if (x.refused_socket) return fail(hop.url, Error::New("libcurl asked for a connection we did not make; refused"));
      // A handshake that ran out of its connect budget gives the same code; expired() separates
      // that from the request's own limit.
      if (rc == CURLE_OPERATION_TIMEDOUT && expired()) return out_of_time(hop.url);
      std::string why = error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(rc));
      return fail(hop.url, Error::New(why));
    }
    x.response.url = target->url;

    if (!x.discard_body) return std::move(x.response);

    // The redirect's body was not read, so libcurl never worked out where it
    // leads; the Location is resolved against this request's address here.
    const std::string location(x.response.headers.Value("Location"));
    CurlUrl resolved(curl_url_dup(target->handle.get()));
    if (!resolved || curl_url_set(resolved.get(), CURLUPART_URL, location.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK) {
      return fail(hop.url, Error::New(fmt::format("failed to follow the Location header {}", common::Quote(location))));
    }
    RedirectStep next{x.response.status, hop.method, UrlPart(resolved.get(), CURLUPART_URL)};
    bool keep_body = true;
    // HEAD stays HEAD, and these three drop the body even for a GET that had one. 307 and 308 keep
    // both method and body.
    if (x.response.status == 301 || x.response.status == 302 || x.response.status == 303) {
      if (hop.method != "GET" && hop.method != "HEAD") next.method = "GET";
      keep_body = false;
    }
    if (Status allowed = config_.redirect_policy(next, via); !allowed) return fail(next.url, allowed.error());
    hop.method = next.method;
    hop.url = next.url;
    // Starts again from the caller's headers, so fields left out for one origin are available for
    // the next.
    hop.headers = request.headers;
    // Stays set for the rest of the request. After a 303 and then a 307, the headers copied above
    // again hold the Content-Type of a body that is gone, and it must be removed again.
    if (!keep_body) body_dropped = true;
    if (body_dropped) {
      hop.body.reset();
      std::erase_if(hop.headers, [](const auto& h) {
        return EqualFold(h.first, "Content-Type") || EqualFold(h.first, "Content-Length");
      });
    }
  }
}

}  // namespace vesk::httpclient
