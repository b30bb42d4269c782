#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_set>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "common/log.hpp"
#include "http/http.hpp"
#include "http/http_internal.hpp"

namespace vesk::http {

const common::Error ErrServerClosed = common::Error::New("http: Server closed");
const common::Error ErrShutdownDeadline = common::Error::New("context deadline exceeded");

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// One accepted socket. Its own thread reads and writes it; the watchdog
// and Shutdown only ever shut it down, under `mu`, while it is open.
struct Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)), fd(socket.native_handle()) {}

  void ShutDown() {
    std::lock_guard lock(mu);
    if (open) ::shutdown(fd, SHUT_RDWR);
  }

  tcp::socket socket;
  const int fd;
  std::mutex mu;
  bool open = true;
  bool idle = true;  // waiting for the first byte of a request
  std::atomic<Clock::rep> deadline{0};  // 0: none
};

// The connection's socket as Beast reads it: the first bytes of a request
// end the connection's idle state, so Shutdown closes only connections
// that have not begun a request.
struct RequestStream {
  Connection& conn;

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    std::size_t n = conn.socket.read_some(buffers, ec);
    // Only this thread writes `idle`, so reading it needs no lock.
    if (n > 0 && conn.idle) {
      std::lock_guard lock(conn.mu);
      conn.idle = false;
    }
    return n;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
};

std::string FormatEndpoint(const tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

bool AllowsBody(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

}  // namespace

struct Server::State : std::enable_shared_from_this<Server::State> {
  State(ServerConfig c, std::shared_ptr<const Router> r) : config(std::move(c)), router(std::move(r)) {}

  void Register(const std::shared_ptr<Connection>& conn) {
    std::lock_guard lock(mu);
    connections.insert(conn);
  }
  void Unregister(const std::shared_ptr<Connection>& conn) {
    std::lock_guard lock(mu);
    connections.erase(conn);
    cv.notify_all();
  }

  // Marks the connection idle unless the server is closing; false: close it.
  bool GoIdle(Connection& conn) {
    std::lock_guard lock(conn.mu);
    if (closing.load()) return false;
    conn.idle = true;
    return true;
  }

  void Watch() {
    std::unique_lock lock(mu);
    while (!stopped) {
      cv.wait_for(lock, std::chrono::milliseconds(250));
      auto now = Clock::now().time_since_epoch().count();
      for (const auto& conn : connections) {
        auto d = conn->deadline.load();
        if (d != 0 && now > d) conn->ShutDown();
      }
    }
  }

  void Accept();
  void ServeConnection(const std::shared_ptr<Connection>& conn);

  const ServerConfig config;
  const std::shared_ptr<const Router> router;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::uint16_t port = 0;

  std::mutex mu;
  std::condition_variable cv;  // connections shrank, or the watchdog should stop
  std::unordered_set<std::shared_ptr<Connection>> connections;
  bool listening = false;
  bool serving = false;
  bool stopped = false;
  std::atomic<bool> closing{false};
  std::thread watchdog;
};

namespace {

struct ListenAddress {
  std::string host;
  std::string port;
};

common::Result<ListenAddress> SplitHostPort(std::string_view addr) {
  ListenAddress out;
  if (addr.starts_with('[')) {
    std::size_t close = addr.find(']');
    if (close == std::string_view::npos) return common::Error::New("missing ']' in address");
    out.host = std::string(addr.substr(1, close - 1));
    if (addr.substr(close + 1).size() < 2 || addr[close + 1] != ':') return common::Error::New("missing port in address");
    out.port = std::string(addr.substr(close + 2));
  } else {
    std::size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return common::Error::New("missing port in address");
    out.host = std::string(addr.substr(0, colon));
    if (out.host.find(':') != std::string::npos) return common::Error::New("too many colons in address");
    out.port = std::string(addr.substr(colon + 1));
  }
  if (out.port.empty() || out.port.size() > 5 ||
      out.port.find_first_not_of("0123456789") != std::string::npos || std::stoul(out.port) > 65535) {
    return common::Error::New(fmt::format("invalid port \"{}\"", out.port));
  }
  return out;
}

}  // namespace

Server::Server(ServerConfig config, std::shared_ptr<const Router> router)
    : state_(std::make_shared<State>(std::move(config), std::move(router))) {
  state_->watchdog = std::thread([s = state_.get()] { s->Watch(); });
}

Server::~Server() {
  {
    std::lock_guard lock(state_->mu);
    state_->closing = true;
    state_->stopped = true;
    if (!state_->serving) {
      beast::error_code ec;
      state_->acceptor.close(ec);
    } else {
      asio::post(state_->ioc, [s = state_] {
        beast::error_code ec;
        s->acceptor.close(ec);
      });
    }
    for (const auto& conn : state_->connections) conn->ShutDown();
    state_->cv.notify_all();
  }
  state_->watchdog.join();
}

common::Status Server::Listen() {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  if (s.listening) return common::Ok();
  const std::string& addr = s.config.listen_addr;
  auto fail = [&](std::string_view cause) { return common::Error::New(fmt::format("listen tcp {}: {}", addr, cause)); };
  auto parts = SplitHostPort(addr);
  if (!parts) return fail(parts.error().Message());
  auto port = static_cast<std::uint16_t>(std::stoul(parts->port));

  std::vector<tcp::endpoint> candidates;
  beast::error_code ec;
  if (parts->host.empty()) {
    candidates.emplace_back(tcp::v6(), port);
    candidates.emplace_back(tcp::v4(), port);
  } else if (auto ip = asio::ip::make_address(parts->host, ec); !ec) {
    candidates.emplace_back(ip, port);
  } else {
    tcp::resolver resolver(s.ioc);
    auto results = resolver.resolve(parts->host, parts->port, tcp::resolver::numeric_service, ec);
    if (ec) return fail(fmt::format("lookup {}: {}", parts->host, ec.message()));
    for (const auto& entry : results) candidates.push_back(entry.endpoint());
  }

  std::string last = "no address to listen on";
  for (const auto& endpoint : candidates) {
    tcp::acceptor acceptor(s.ioc);
    if (acceptor.open(endpoint.protocol(), ec)) {
      last = fmt::format("socket: {}", ec.message());
      continue;
    }
    if (endpoint.protocol() == tcp::v6() && parts->host.empty()) acceptor.set_option(asio::ip::v6_only(false), ec);
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (acceptor.bind(endpoint, ec)) {
      last = fmt::format("bind: {}", ec.message());
      continue;
    }
    if (acceptor.listen(asio::socket_base::max_listen_connections, ec)) {
      last = fmt::format("listen: {}", ec.message());
      continue;
    }
    s.port = acceptor.local_endpoint().port();
    s.acceptor = std::move(acceptor);
    s.listening = true;
    return common::Ok();
  }
  return fail(last);
}

std::uint16_t Server::Port() const { return state_->port; }

common::Status Server::Serve() {
  if (auto listened = Listen(); !listened) return listened;
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    if (s.closing) {
      beast::error_code ec;
      s.acceptor.close(ec);
      return ErrServerClosed;
    }
    s.serving = true;
  }
  s.Accept();
  s.ioc.run();
  return ErrServerClosed;
}

void Server::State::Accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors and the like: try again shortly instead of spinning.
      auto timer = std::make_shared<asio::steady_timer>(ioc, std::chrono::milliseconds(50));
      timer->async_wait([this, timer](beast::error_code) {
        if (acceptor.is_open()) Accept();
      });
      return;
    }
    socket.set_option(tcp::no_delay(true), ec);
    auto conn = std::make_shared<Connection>(std::move(socket));
    Register(conn);
    try {
      // The thread keeps the state alive after the Server object is gone.
      std::thread([self = shared_from_this(), conn] { self->ServeConnection(conn); }).detach();
    } catch (const std::system_error&) {
      Unregister(conn);
    }
    Accept();
  });
}


namespace {

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

void WriteResponse(tcp::socket& socket, unsigned version, std::string_view method, Response response,
                   bool keep_alive, beast::error_code& ec) {
  bhttp::response<bhttp::string_body> out;
  out.version(version == 10 ? 10 : 11);
  out.result(static_cast<unsigned>(response.status));
  for (const auto& [name, value] : response.headers.Fields()) out.insert(name, value);
  if (!AllowsBody(response.status)) {
    out.erase(bhttp::field::content_length);
  } else {
    if (out.find(bhttp::field::content_length) == out.end()) out.content_length(response.body.size());
    if (method != "HEAD") out.body() = std::move(response.body);
  }
  out.keep_alive(keep_alive);
  bhttp::response_serializer<bhttp::string_body> serializer(out);
  bhttp::write(socket, serializer, ec);
}

// An answer of the server itself, for requests that never reach the router.
void WriteBare(tcp::socket& socket, int status) {
  beast::error_code ec;
  WriteResponse(socket, 11, "GET", Text(status, std::string(StatusText(status))), false, ec);
}

}  // namespace

void Server::State::ServeConnection(const std::shared_ptr<Connection>& conn) {
  beast::error_code ec;
  std::string peer;
  if (auto remote = conn->socket.remote_endpoint(ec); !ec) peer = FormatEndpoint(remote);
  beast::flat_buffer buffer;
  bool drain = false;

  while (GoIdle(*conn)) {
    conn->deadline = (Clock::now() + config.header_timeout).time_since_epoch().count();
    if (buffer.size() > 0) {
      std::lock_guard lock(conn->mu);
      conn->idle = false;
    }
    RequestStream stream{*conn};

    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(config.header_limit));
    parser.body_limit(boost::none);
    bhttp::read_header(stream, buffer, parser, ec);
    conn->deadline = 0;
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        WriteBare(conn->socket, 431);
        drain = true;
      } else if (ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
                 ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        WriteBare(conn->socket, 400);
        drain = true;
      }
      break;
    }

    auto& header = parser.get();
    Request request = MakeRequest(std::string(header.method_string()), header.target());
    for (const auto& field : header) request.headers.Add(field.name_string(), field.value());
    request.peer = peer;
    const unsigned version = header.version();
    bool keep_alive = header.keep_alive();

    Router::Match match = router->Find(request.method, request.path, request.raw_query);
    static const std::optional<BodyLimit> kNoLimit;
    const std::optional<BodyLimit>& limit = match.route ? match.route->limit : kNoLimit;
    Response response;
    bool over_limit = false;
    if (limit && parser.content_length() && *parser.content_length() > limit->max_bytes) {
      over_limit = true;
    } else if (!parser.is_done()) {
      if (version >= 11 && EqualFoldASCII(request.headers.Value("Expect"), "100-continue")) {
        asio::write(conn->socket, asio::buffer(kContinue.data(), kContinue.size()), ec);
        if (ec) break;
      }
      if (limit) parser.body_limit(limit->max_bytes);
      bhttp::read(stream, buffer, parser, ec);
      if (ec == bhttp::error::body_limit) {
        over_limit = true;
      } else if (ec) {
        break;
      }
    }

    try {
      if (over_limit) {
        response = router->ServeOverLimit(request, match);
      } else {
        request.body = std::move(parser.get().body());
        response = router->Serve(request, match);
      }
    } catch (const std::exception& e) {
      common::Logf("http: handler failed for {} {}: {}", request.method, request.path, e.what());
      response = Empty(500);
      keep_alive = false;
    }

    // The rest of an unread body would be taken for the next request.
    if (over_limit) keep_alive = false;
    if (closing.load()) keep_alive = false;
    WriteResponse(conn->socket, version, request.method, std::move(response), keep_alive, ec);
    if (ec) break;
    if (!keep_alive) {
      drain = over_limit;
      break;
    }
  }

  if (drain) {
    // Reading some of what the client still sends keeps its kernel from
    // answering with a reset that could swallow the answer just written.
    conn->socket.shutdown(tcp::socket::shutdown_send, ec);
    conn->deadline = (Clock::now() + config.header_timeout).time_since_epoch().count();
    char sink[64 * 1024];
    std::size_t drained = 0;
    while (drained < (std::size_t{4} << 20)) {
      std::size_t n = conn->socket.read_some(asio::buffer(sink), ec);
      if (ec) break;
      drained += n;
    }
    conn->deadline = 0;
  }
  {
    std::lock_guard lock(conn->mu);
    conn->open = false;
    conn->socket.shutdown(tcp::socket::shutdown_both, ec);
    conn->socket.close(ec);
  }
  Unregister(conn);
}

common::Status Server::Shutdown(std::chrono::milliseconds deadline) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  s.closing = true;
  if (!s.serving) {
    beast::error_code ec;
    s.acceptor.close(ec);
  } else {
    asio::post(s.ioc, [st = state_] {
      beast::error_code ec;
      st->acceptor.close(ec);
    });
  }
  for (const auto& conn : s.connections) {
    std::lock_guard conn_lock(conn->mu);
    if (conn->idle && conn->open) ::shutdown(conn->fd, SHUT_RDWR);
  }
  if (!s.cv.wait_for(lock, deadline, [&] { return s.connections.empty(); })) {
    return common::Wrap(ErrShutdownDeadline, fmt::format("{} connections still active", s.connections.size()));
  }
  return common::Ok();
}

}  // namespace vesk::http
