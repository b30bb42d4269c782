// The one outbound HTTPS client: a request with its headers and body, one
// deadline over every redirect and the whole body, redirects followed by our
// code under a policy, and every connection made by our code: the host is
// resolved by a replaceable resolver, each address passes the caller's check,
// and exactly the checked address is connected by a replaceable dialer.
// libcurl only speaks TLS and HTTP/1.1 over the socket it is handed; it never
// resolves, connects, follows a redirect or takes a proxy from the environment.
//
//   httpclient::Config config;
//   config.timeout = std::chrono::seconds(20);
//   httpclient::Client client(config);
//   auto got = client.Do({.method = "GET", .url = "https://example.test/a",
//                         .headers = {{"Accept", "application/json"}}});
//   if (!got) return got.error();      // GET "https://example.test/a": ...
//   got->status; got->body;
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "http/http.hpp"
#include "platform/platform.hpp"

namespace vesk::httpclient {

// An IPv4 or IPv6 address.
class IpAddress {
 public:
  // Strict dotted-quad IPv4 ("203.0.113.10") or IPv6 ("2001:db8::1"), no
  // brackets, zone or port; none for anything else.
  static std::optional<IpAddress> Parse(std::string_view text);
  static IpAddress V4(std::array<std::uint8_t, 4> bytes);
  static IpAddress V6(std::array<std::uint8_t, 16> bytes);

  bool IsV4() const { return v4_; }
  // The 4 bytes of an IPv4 address or the 16 of an IPv6 one.
  std::vector<std::uint8_t> Bytes() const;
  // "203.0.113.10", "2001:db8::1" (RFC 5952 form).
  std::string ToString() const;
  // "203.0.113.10:443", "[2001:db8::1]:443".
  std::string WithPort(std::uint16_t port) const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;

 private:
  bool v4_ = true;
  std::array<std::uint8_t, 16> bytes_{};
};

// A connected stream socket; closes it unless released.
class Socket {
 public:
  Socket() = default;
  explicit Socket(platform::NativeSocket fd) : fd_(fd) {}
  ~Socket();
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, platform::kNoSocket)) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  platform::NativeSocket fd() const { return fd_; }
  // Hands the socket over; this object no longer closes it.
  platform::NativeSocket Release() { return std::exchange(fd_, platform::kNoSocket); }

 private:
  platform::NativeSocket fd_ = platform::kNoSocket;
};

// The addresses of `host` in the order to try them; `timeout` bounds the
// lookup, and `stop` ends the wait early (common::ErrCanceled). An IP
// literal resolves to itself.
using Resolver = std::function<common::Result<std::vector<IpAddress>>(
    const std::string& host, std::chrono::milliseconds timeout, const std::stop_token& stop)>;
// A TCP connection to exactly `address` and `port` within `timeout`; `stop`
// ends the attempt early (common::ErrCanceled).
using Dialer = std::function<common::Result<Socket>(const IpAddress& address, std::uint16_t port,
                                                    std::chrono::milliseconds timeout, const std::stop_token& stop)>;
// Success when `address` may be connected; else the refusal.
using AddressCheck = std::function<common::Status(const IpAddress& address)>;

// The system's resolver (getaddrinfo), run so that `timeout` and `stop`
// bound the wait.
common::Result<std::vector<IpAddress>> SystemResolve(const std::string& host, std::chrono::milliseconds timeout,
                                                     const std::stop_token& stop = {});
// A plain TCP connect to `address`:`port` within `timeout`, ended by `stop`.
common::Result<Socket> SystemDial(const IpAddress& address, std::uint16_t port, std::chrono::milliseconds timeout,
                                  const std::stop_token& stop = {});

// How connections are made: `resolve` the host, then for each address in the
// resolver's order, `check` it (a refusal is remembered and the next address
// tried) and `dial` it (a failure is remembered likewise); the first
// connection wins. With every address refused or failed, the last of those
// errors; with none resolved, "no usable address for %s" (the host).
struct Connector {
  Resolver resolve = SystemResolve;
  AddressCheck check = nullptr;  // none: every address may be connected
  Dialer dial = SystemDial;
};

// The socket of the first address of `host` that `connector` accepts and
// connects, with that address. `connect_timeout` bounds each dial,
// `deadline` the lookup and every dial, and `stop` ends the whole attempt
// (common::ErrCanceled).
struct Connection {
  Socket socket;
  IpAddress address;
};
common::Result<Connection> Connect(const Connector& connector, const std::string& host, std::uint16_t port,
                                   std::chrono::milliseconds connect_timeout,
                                   std::chrono::steady_clock::time_point deadline, const std::stop_token& stop = {});

// The next request of a redirect, as the policy sees it.
struct RedirectStep {
  int status = 0;      // the redirecting answer's status
  std::string method;  // the next request's method
  std::string url;     // the next request's absolute address
};
// Consulted before each redirect with the next request and the addresses of
// the requests made so far (the first one included); an error refuses the
// redirect and ends the request with that error.
using RedirectPolicy = std::function<common::Status(const RedirectStep& next, const std::vector<std::string>& via)>;
// Refuses the redirect when 10 requests have been made: "stopped after 10 redirects".
common::Status DefaultRedirectPolicy(const RedirectStep& next, const std::vector<std::string>& via);

struct Config {
  // The limit of one Do, from its start to the end of the body, redirects
  // included; zero: none.
  std::chrono::milliseconds timeout{0};
  // The limit of one connection: the TCP connect and, after it, the TLS
  // handshake, each bounded by it (and by what is left of `timeout`).
  std::chrono::milliseconds connect_timeout{30000};
  Connector connector = {};
  // None: DefaultRedirectPolicy.
  RedirectPolicy redirect_policy = nullptr;
  // Certificates to trust, in PEM; empty: the system's store. The server's
  // certificate and name are always verified.
  std::string ca_pem = {};
};

struct Response {
  int status = 0;
  std::string reason;  // the status line's reason phrase: "OK"
  http::Headers headers;
  std::string body;
  bool body_truncated = false;  // more than max_body_bytes arrived
  std::string url;              // the address that answered, after redirects
};

// Streams the final answer's body. `head` is called once with the answer's
// status, reason and headers before any body byte (also for an empty body);
// `chunk` with each piece as it arrives. An error from either ends the
// request with that error unwrapped.
struct BodySink {
  std::function<common::Status(const Response& head)> head = nullptr;
  std::function<common::Status(std::string_view chunk)> chunk = nullptr;
};

struct Request {
  std::string method = "GET";
  std::string url = {};  // absolute https address
  // Sent as given, after libcurl's own Host and Content-Length. Authorization
  // and Cookie go only to the first request's scheme, host and port.
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::optional<std::string> body = std::nullopt;  // none: no body
  // The final answer's body is held in Response::body up to this many bytes;
  // the rest is not read (Response::body_truncated).
  std::size_t max_body_bytes = std::size_t{32} << 20;
  // When set, the body goes here in place of Response::body.
  std::optional<BodySink> sink = std::nullopt;
  // A limit of this request alone, within the client's own; zero: none.
  std::chrono::milliseconds timeout{0};
  // Ends the request early, wherever it is (lookup, connection, transfer):
  // the error then has common::ErrCanceled as its cause.
  std::stop_token stop = {};
};

// Immutable after construction; one Client serves many threads, each Do on
// connections of its own.
class Client {
 public:
  explicit Client(Config config = {});

  // Sends `request`, follows redirects (301, 302 and 303 turn a method other
  // than GET and HEAD into a GET without body; 307 and 308 repeat it) and
  // returns the final answer. Errors read `METHOD "url": cause` with any
  // password in the address masked.
  common::Result<Response> Do(const Request& request) const;

  const Config& config() const { return config_; }

 private:
  Config config_;
};

}  // namespace vesk::httpclient
