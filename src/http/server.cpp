#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_set>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "common/log.hpp"
#include "http/http.hpp"
#include "http/connection_internal.hpp"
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

  // The watchdog's way in: the socket stops, and the reader learns why.
  void TimeOut() {
    std::lock_guard lock(mu);
    if (!open) return;
    timed_out = true;
    ::shutdown(fd, SHUT_RDWR);
  }

  void ShutDown() {
    std::lock_guard lock(mu);
    if (open) ::shutdown(fd, SHUT_RDWR);
  }

  tcp::socket socket;
  const int fd;
  std::mutex mu;
  bool open = true;
  bool idle = true;  // waiting for the first byte of a request
  std::atomic<bool> timed_out{false};
  std::atomic<Clock::rep> deadline{0};  // 0: none
};

// The connection's socket as the request loop sees it: the first bytes of a
// request end the idle state (Shutdown closes only connections that have not
// begun one), and the clocks the watchdog enforces follow the read phase.
class SocketTransport {
 public:
  SocketTransport(Connection& conn, Server::State& server) : conn_(conn), server_(server) {}

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    if (phase_ == internal::ReadPhase::Body) Arm(body_idle_);
    std::size_t n = conn_.socket.read_some(buffers, ec);
    // Only this thread writes `idle`, so reading it needs no lock.
    if (n > 0 && conn_.idle) Busy();
    return n;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    return conn_.socket.write_some(buffers, ec);
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    return conn_.socket.write_some(buffers);
  }

  bool Wait(bool pending);
  void Reading(internal::ReadPhase phase);
  bool Closing() const;
  bool TimedOut() const { return conn_.timed_out.load(); }

 private:
  void Arm(std::chrono::milliseconds after) {
    conn_.deadline = (Clock::now() + after).time_since_epoch().count();
  }
  void Busy() {
    std::lock_guard lock(conn_.mu);
    conn_.idle = false;
  }

  Connection& conn_;
  Server::State& server_;
  internal::ReadPhase phase_ = internal::ReadPhase::None;
  std::chrono::milliseconds body_idle_{0};
};

std::string FormatEndpoint(const tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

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
    if (accept_paused && connections.size() < max_connections) {
      accept_paused = false;
      asio::post(ioc, [self = shared_from_this()] { self->Accept(); });
    }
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
        if (d != 0 && now > d) conn->TimeOut();
      }
    }
  }

  void Accept();
  // On the accepting thread: closes the listener and lets Serve's loop end.
  void StopAccepting() {
    beast::error_code ec;
    acceptor.close(ec);
    work.reset();
  }
  void ServeConnection(const std::shared_ptr<Connection>& conn);

  const ServerConfig config;
  const std::shared_ptr<const Router> router;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::uint16_t port = 0;
  std::size_t max_connections = 0;  // fixed by Listen

  std::mutex mu;
  std::condition_variable cv;  // connections shrank, or the watchdog should stop
  std::unordered_set<std::shared_ptr<Connection>> connections;
  bool listening = false;
  bool serving = false;
  bool stopped = false;
  bool accept_paused = false;  // at max_connections: the listen queue holds the rest
  std::atomic<bool> closing{false};
  std::thread watchdog;
};

namespace {

bool SocketTransport::Wait(bool pending) {
  if (!server_.GoIdle(conn_)) return false;
  if (pending) Busy();
  return true;
}

void SocketTransport::Reading(internal::ReadPhase phase) {
  phase_ = phase;
  body_idle_ = server_.config.body_idle_timeout;
  switch (phase) {
    case internal::ReadPhase::None: conn_.deadline = 0; break;
    case internal::ReadPhase::Header: Arm(server_.config.header_timeout); break;
    case internal::ReadPhase::Body: Arm(body_idle_); break;
  }
}

bool SocketTransport::Closing() const { return server_.closing.load(); }

// Each connection holds a descriptor, a thread and, while a request runs, a
// database connection or two: half the descriptors go to connections.
std::size_t ConnectionCeiling() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 16;
  constexpr rlim_t kReserved = 64;
  if (limit.rlim_cur <= kReserved * 2) return 16;
  return static_cast<std::size_t>(std::min<rlim_t>((limit.rlim_cur - kReserved) / 2, 1 << 16));
}

}  // namespace

std::uint64_t RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(limit.rlim_cur);
}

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
      asio::post(state_->ioc, [s = state_] { s->StopAccepting(); });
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
    s.max_connections = s.config.max_connections != 0 ? s.config.max_connections : ConnectionCeiling();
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
    // Accepting pauses at the connection ceiling; the loop must not end then.
    s.work.emplace(s.ioc.get_executor());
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
    } catch (const std::system_error& e) {
      common::Logf("http: cannot serve a connection: {}", e.what());
      Unregister(conn);
    }
    {
      std::lock_guard lock(mu);
      if (connections.size() >= max_connections) {
        // Unregister accepts again once a connection has ended.
        accept_paused = true;
        return;
      }
    }
    Accept();
  });
}

void Server::State::ServeConnection(const std::shared_ptr<Connection>& conn) {
  beast::error_code ec;
  std::string peer;
  if (auto remote = conn->socket.remote_endpoint(ec); !ec) peer = FormatEndpoint(remote);
  SocketTransport transport(*conn, *this);
  bool drain = internal::ServeRequests(transport, *router, {.header_limit = config.header_limit}, peer);

  if (drain && !conn->timed_out) {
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
    asio::post(s.ioc, [st = state_] { st->StopAccepting(); });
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
