// The cross-built TLS stack (OpenSSL, curl on OpenSSL, libpq on OpenSSL)
// checked where the Windows program will run. Every connection goes to a
// server this test starts on 127.0.0.1.
// winsock2.h before windows.h, which would otherwise bring in the old
// winsock.h; each in a block of its own so that sorting keeps the order.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Reads two digits at a time, so "d75a" becomes 0xd7, 0x5a. A leftover last digit is dropped, and
// a pair that does not begin with a number makes std::stoi throw.
std::vector<unsigned char> FromHex(const std::string& hex) {
  std::vector<unsigned char> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// Writes the high four bits first and in lower case, so the byte 0xba gives "ba". Expected strings
// compared with the result must be lower case too.
std::string ToHex(const unsigned char* bytes, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < size; ++i) {
    hex += digits[bytes[i] >> 4];
    hex += digits[bytes[i] & 15];
  }
  return hex;
}

// Windows refuses socket calls until WSAStartup has run, so a test that opens a socket itself
// derives from this fixture. Startup and cleanup are paired for each test.
class Winsock : public testing::Test {
 protected:
  void SetUp() override {
    WSADATA wsa;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  }
  void TearDown() override { WSACleanup(); }

  // A TCP listener on 127.0.0.1 with a port of the system's choosing.
  static SOCKET Listen(unsigned short* port) {
    // The address is zeroed, so its port is 0, which asks bind to pick a free one.
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On failure the socket is closed here and *port stays unwritten; callers must check for
    // INVALID_SOCKET before using the port.
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 1) != 0) {
      closesocket(listener);
      return INVALID_SOCKET;
    }
    int length = sizeof address;
    // The chosen port is known only after bind, and comes back in network byte order.
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    *port = ntohs(address.sin_port);
    return listener;
  }
};

// --- OpenSSL -----------------------------------------------------------------

TEST(OpenSsl, ComputesTheStandardSha256) {
  std::array<unsigned char, 32> digest{};
  unsigned int size = 0;
  // The digest length is written to size, and ToHex takes it from there, so a digest of the wrong
  // length fails the comparison as well.
  ASSERT_EQ(EVP_Digest("abc", 3, digest.data(), &size, EVP_sha256(), nullptr), 1);
  EXPECT_EQ(ToHex(digest.data(), size), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// RFC 8032's first Ed25519 vector (the empty message), as the self-update
// checks its manifest; a signature with one bit changed is refused.
TEST(OpenSsl, VerifiesAnEd25519VectorAndRefusesItTampered) {
  const auto public_key = FromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  auto signature = FromHex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()), EVP_PKEY_free);
  ASSERT_NE(key, nullptr);
  // Captures by reference, so the second call sees the altered signature. Each call makes a new
  // context. The digest type is null because Ed25519 does its own hashing, and the one-shot
  // EVP_DigestVerify is used because the algorithm does not take its message in pieces.
  auto verify = [&] {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EXPECT_EQ(EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()), 1);
    return EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                            reinterpret_cast<const unsigned char*>(""), 0);
  };
  EXPECT_EQ(verify(), 1);
  signature[10] ^= 0x01;
  // Compared with 1 rather than 0, since OpenSSL may report a bad signature as 0 or as a negative
  // value.
  EXPECT_NE(verify(), 1);
}

// --- curl over OpenSSL -------------------------------------------------------

// A self-signed certificate for 127.0.0.1 and its key.
struct Identity {
  // The deleter is a function pointer, so it has to be given even while the pointer is null. These
  // members also make Identity movable but not copyable.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
  std::unique_ptr<X509, decltype(&X509_free)> certificate{nullptr, X509_free};
  std::string pem;
};

// Builds the certificate in memory and keeps it in two forms: the object for the server and PEM
// text for the client's trust list.
Identity MakeIdentity() {
  Identity identity;
  identity.key.reset(EVP_EC_gen("P-256"));
  identity.certificate.reset(X509_new());
  X509* cert = identity.certificate.get();
  // The field counts from zero, so 2 means X.509 version 3, the version that allows the extensions
  // added below.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from an hour ago until a day ahead (86400 seconds), so a start time equal to the current
  // second cannot cause a refusal.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer and subject are the same name, which together with signing by its own key makes the
  // certificate self-signed.
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, identity.key.get());
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
  // The client connects by address, so the certificate needs an IP entry in its alternative names.
  // CA:TRUE is there because the same certificate also serves as the trust anchor.
  for (auto [id, value] :
       {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, id, value);
    // X509_add_ext stores a copy, so the local extension still has to be freed. The -1 appends it
    // at the end.
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
  }
  // Signing comes last because the signature covers all the fields and extensions set above.
  X509_sign(cert, identity.key.get(), EVP_sha256());
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(out, cert);
  char* data = nullptr;
  // data points into the BIO's own buffer, so the text must be copied before BIO_free.
  long size = BIO_get_mem_data(out, &data);
  identity.pem.assign(data, size);
  BIO_free(out);
  return identity;
}

// Answers one HTTPS request on `listener` with 200 "ok", then closes.
void ServeOnce(SOCKET listener, const Identity& identity) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  SSL_CTX_use_certificate(context.get(), identity.certificate.get());
  SSL_CTX_use_PrivateKey(context.get(), identity.key.get());
  // Blocks until a client connects. If none does, closing the listener in Get makes this fail and
  // the thread ends.
  SOCKET peer = accept(listener, nullptr, nullptr);
  if (peer == INVALID_SOCKET) return;
  SSL* ssl = SSL_new(context.get());
  SSL_set_fd(ssl, static_cast<int>(peer));
  // A client that rejects the certificate breaks off the handshake, so no request is read and
  // control goes straight to the cleanup.
  if (SSL_accept(ssl) == 1) {
    std::string request;
    char buffer[1024];
    // The headers may arrive over several reads, so reading goes on until the blank line that ends
    // them, or until the peer closes or fails.
    while (request.find("\r\n\r\n") == std::string::npos) {
      int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) break;
      request.append(buffer, n);
    }
    const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    // The -1 leaves out the terminating NUL, so the body is exactly the two bytes that
    // Content-Length announces.
    SSL_write(ssl, answer, sizeof answer - 1);
    SSL_shutdown(ssl);
  }
  // SSL_free does not close a socket attached with SSL_set_fd, hence the separate closesocket.
  SSL_free(ssl);
  closesocket(peer);
}

// curl may call this several times for one body, so it appends. Returning anything but the full
// byte count would make curl abort the transfer.
size_t Append(char* data, size_t size, size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

class Https : public Winsock {
 protected:
  // A GET of /health from the loopback server, trusting only `trusted`.
  CURLcode Get(const Identity& served, const std::string& trusted, long* status, std::string* body) {
    unsigned short port = 0;
    SOCKET listener = Listen(&port);
    EXPECT_NE(listener, INVALID_SOCKET);
    // The listener is already bound and listening, so the client may connect before the thread
    // reaches accept. The identity goes by reference, which holds because the thread is joined
    // before Get returns.
    std::thread server(ServeOnce, listener, std::cref(served));
    CURL* curl = curl_easy_init();
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/health";
    // curl_blob wants a non-const pointer, but with CURL_BLOB_COPY curl takes its own copy of the
    // text.
    curl_blob ca{const_cast<char*>(trusted.data()), trusted.size(), CURL_BLOB_COPY};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Keeps a proxy set in the environment from catching the loopback request.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &ca);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Append);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, body);
    // Only a bound so that a broken build cannot hang the run.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    CURLcode result = curl_easy_perform(curl);
    // Stays 0 when no response arrived.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, status);
    curl_easy_cleanup(curl);
    // A refused handshake leaves the server waiting for nothing more.
    closesocket(listener);
    // Destroying a thread that is still joinable would end the program, so the join must happen on
    // this one way out.
    server.join();
    return result;
  }
};

TEST(Curl, RunsOnOpenSslWithoutSchannel) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  ASSERT_NE(info->ssl_version, nullptr);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(std::string(info->ssl_version).rfind("OpenSSL/3.", 0), 0u) << info->ssl_version;
  EXPECT_NE(info->features & CURL_VERSION_SSL, 0);
  EXPECT_NE(info->features & CURL_VERSION_LIBZ, 0);
}

TEST_F(Https, GetsAnAnswerFromAServerItTrusts) {
  const Identity server = MakeIdentity();
  long status = 0;
  std::string body;
  ASSERT_EQ(Get(server, server.pem, &status, &body), CURLE_OK);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "ok");
}

TEST_F(Https, RefusesAServerWhoseCertificateItDoesNotTrust) {
  const Identity server = MakeIdentity();
  const Identity other = MakeIdentity();
  long status = 0;
  std::string body;
  // Both certificates carry the same name and serial number and differ in their keys, so the
  // refusal comes from the failed trust check and not from a host name mismatch.
  EXPECT_EQ(Get(server, other.pem, &status, &body), CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_TRUE(body.empty());
}

// --- libpq -------------------------------------------------------------------

TEST(Libpq, IsVersionFifteenThreadSafeAndBuiltWithOpenSsl) {
  // The version is a single number with the major part in the ten thousands: 150004 / 10000 gives
  // 15.
  EXPECT_EQ(PQlibVersion() / 10000, 15);
  EXPECT_EQ(PQisthreadsafe(), 1);
  // With a null connection libpq 15 names the TLS library it was built with, so no server is
  // needed.
  const char* library = PQsslAttribute(nullptr, "library");
  ASSERT_NE(library, nullptr);
  EXPECT_STREQ(library, "OpenSSL");
}

class LibpqConnection : public Winsock {};

TEST_F(LibpqConnection, ReportsARefusedLoopbackAddress) {
  // Opening and closing a listener yields a port that was free a moment ago, so the connection
  // attempt is refused.
  unsigned short port = 0;
  SOCKET listener = Listen(&port);
  ASSERT_NE(listener, INVALID_SOCKET);
  closesocket(listener);  // nothing listens there now
  const std::string conninfo = "host=127.0.0.1 port=" + std::to_string(port) + " sslmode=disable connect_timeout=30";
  // Returns an object even when connecting fails. It holds the error text, so the message is read
  // before PQfinish, which is needed in both cases.
  PGconn* connection = PQconnectdb(conninfo.c_str());
  EXPECT_EQ(PQstatus(connection), CONNECTION_BAD);
  EXPECT_NE(std::string(PQerrorMessage(connection)).find("127.0.0.1"), std::string::npos) << PQerrorMessage(connection);
  PQfinish(connection);
}

}  // namespace
