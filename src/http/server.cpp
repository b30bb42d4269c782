#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_set>
#include <vector>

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
#include "platform/platform.hpp"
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

// How often the watchdog enforces the clocks and looks for clients gone.
constexpr std::chrono::milliseconds kWatchPeriod{100};

namespace {

// Where a connection is, as the watchdog and the admission of new
// connections see it.
enum class Stage {
  Fresh,     // accepted, no byte of a request yet
  Idle,      // between requests on a kept-alive connection
  Header,    // reading a request's header
  Body,      // reading a request's body
  Handling,  // the handler runs or the answer is written
};

// One accepted socket. Its own thread reads and writes it; the watchdog,
// the admission of new connections and Shutdown only ever shut it down,
// under `mu`, while it is open.
struct Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)), fd(socket.native_handle()) {}

  // The watchdog's way in: the socket stops, and the reader learns why.
  void TimeOut() {
    std::lock_guard lock(mu);
    if (!open) return;
    timed_out = true;
    platform::ShutdownSocket(fd, platform::SocketWays::Both);
  }

  // Makes room for a new connection: the reader sees the end of its input
  // and, unless it was between requests, may still write 408.
  void Evict() {
    std::lock_guard lock(mu);
    if (!open) return;
    evicted = true;
    platform::ShutdownSocket(fd, stage == Stage::Idle || stage == Stage::Fresh ? platform::SocketWays::Both
                                                                             : platform::SocketWays::Receive);
  }

  void ShutDown() {
    std::lock_guard lock(mu);
    if (open) platform::ShutdownSocket(fd, platform::SocketWays::Both);
  }

  // Fires the running request's stop, if any.
  void StopRequest() {
    std::optional<std::stop_source> fire;
    {
      std::lock_guard lock(mu);
      if (!answering) return;
      fire = std::move(answering);
      answering.reset();
    }
    fire->request_stop();
  }

  Clock::rep Quiet(Clock::rep now) const { return now - last_activity.load(); }

  tcp::socket socket;
  const platform::NativeSocket fd;
  std::mutex mu;
  bool open = true;
  bool idle = true;  // waiting for the first byte of a request
  Stage stage = Stage::Fresh;  // under mu
  std::atomic<bool> timed_out{false};
  std::atomic<bool> evicted{false};
  std::atomic<Clock::rep> deadline{0};  // 0: none
  // When the connection was accepted or last received a byte.
  std::atomic<Clock::rep> last_activity{Clock::now().time_since_epoch().count()};
  // The stop of the request being answered, while its client is watched.
  std::optional<std::stop_source> answering;  // under mu
  // Whether the end of the client's stream ends the request: not when a
  // pipelined next request already waits, whose sender may half-close.
  bool end_of_stream_stops = true;  // under mu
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
    if (n > 0) conn_.last_activity = Clock::now().time_since_epoch().count();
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
  bool Evicted() const { return conn_.evicted.load(); }
  std::stop_token Answering(bool pending);
  void Answered();

 private:
  void Arm(std::chrono::milliseconds after) {
    conn_.deadline = (Clock::now() + after).time_since_epoch().count();
  }
  void Busy() {
    std::lock_guard lock(conn_.mu);
    conn_.idle = false;
    if (conn_.stage == Stage::Fresh || conn_.stage == Stage::Idle) conn_.stage = Stage::Header;
  }
  void SetStage(Stage stage) {
    std::lock_guard lock(conn_.mu);
    conn_.stage = stage;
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
    if (conn->evicted) --evicting;
    cv.notify_all();
    ResumeAcceptingIfRoom();
  }

  // Marks the connection idle unless the server is closing; false: close it.
  bool GoIdle(Connection& conn) {
    std::lock_guard lock(conn.mu);
    if (closing.load()) return false;
    conn.idle = true;
    if (conn.stage != Stage::Fresh) conn.stage = Stage::Idle;
    return true;
  }

  // Connections that count against the ceiling: those being closed to make
  // room do not.
  std::size_t Live() const { return connections.size() - evicting; }

  // The connection to close so that a new one can be served: one kept alive
  // between requests first, the longest quiet; else one reading a request
  // (or not yet begun) that has received nothing for a second or more, the
  // longest quiet. Never one whose handler runs. Under mu.
  std::shared_ptr<Connection> EvictionCandidate(const Connection* spare) const {
    constexpr Clock::rep kStalled = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)).count();
    const Clock::rep now = Clock::now().time_since_epoch().count();
    std::shared_ptr<Connection> best;
    int best_rank = 2;
    Clock::rep best_quiet = 0;
    for (const auto& conn : connections) {
      if (conn.get() == spare || conn->evicted) continue;
      Stage stage;
      {
        std::lock_guard lock(conn->mu);
        if (!conn->open) continue;
        stage = conn->stage;
      }
      if (stage == Stage::Handling) continue;
      const Clock::rep quiet = conn->Quiet(now);
      int rank = stage == Stage::Idle ? 0 : 1;
      if (rank == 1 && quiet < kStalled) continue;
      if (rank < best_rank || (rank == best_rank && quiet > best_quiet)) {
        best = conn;
        best_rank = rank;
        best_quiet = quiet;
      }
    }
    return best;
  }

  // Closes the best candidate to make room; false when there is none. Under mu.
  bool EvictOne(const Connection* spare) {
    auto victim = EvictionCandidate(spare);
    if (!victim) return false;
    ++evicting;
    victim->Evict();
    return true;
  }

  // Under mu.
  void ResumeAcceptingIfRoom() {
    if (!accept_paused || closing) return;
    if (Live() >= max_connections && !EvictionCandidate(nullptr)) return;
    accept_paused = false;
    asio::post(ioc, [self = shared_from_this()] { self->Accept(); });
  }

  void Watch() {
    std::unique_lock lock(mu);
    while (!stopped) {
      cv.wait_for(lock, kWatchPeriod);
      auto now = Clock::now().time_since_epoch().count();
      for (const auto& conn : connections) {
        auto d = conn->deadline.load();
        if (d != 0 && now > d) conn->TimeOut();
      }
      // A candidate may have come up since accepting paused: a connection
      // gone quiet, or a handler finished on a kept-alive connection.
      ResumeAcceptingIfRoom();
      auto gone = PeersGone();
      lock.unlock();
      // Outside the lock: a stop runs the callbacks of the request's work.
      for (const auto& conn : gone) conn->StopRequest();
      lock.lock();
    }
  }

  // The connections whose request is being answered and whose client has
  // closed or reset its end. Under mu.
  std::vector<std::shared_ptr<Connection>> PeersGone() const {
    std::vector<std::shared_ptr<Connection>> watched;
    std::vector<platform::PeerWatch> peers;
    for (const auto& conn : connections) {
      std::lock_guard lock(conn->mu);
      if (!conn->open || !conn->answering) continue;
      watched.push_back(conn);
      peers.push_back({.socket = conn->fd, .end_counts = conn->end_of_stream_stops});
    }
    std::vector<std::shared_ptr<Connection>> gone;
    const std::vector<bool> peer_gone = platform::PeersGone(peers);
    for (std::size_t i = 0; i < watched.size(); ++i) {
      if (peer_gone[i]) gone.push_back(watched[i]);
    }
    return gone;
  }

  // Fires the stop of every request still being answered.
  void StopAllRequests() {
    std::vector<std::shared_ptr<Connection>> all;
    {
      std::lock_guard lock(mu);
      all.assign(connections.begin(), connections.end());
    }
    for (const auto& conn : all) conn->StopRequest();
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
  std::size_t evicting = 0;     // connections closed to make room, not yet gone
  std::atomic<bool> closing{false};
  std::atomic<bool> stopping_requests{false};  // requests still running are told to end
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
    case internal::ReadPhase::Body:
      SetStage(Stage::Body);
      Arm(body_idle_);
      break;
  }
}

std::stop_token SocketTransport::Answering(bool pending) {
  std::lock_guard lock(conn_.mu);
  conn_.stage = Stage::Handling;
  conn_.end_of_stream_stops = !pending;
  conn_.answering.emplace();
  // A server already stopping has fired every stop it knew of.
  if (server_.stopping_requests) conn_.answering->request_stop();
  return conn_.answering->get_token();
}

void SocketTransport::Answered() {
  std::lock_guard lock(conn_.mu);
  conn_.answering.reset();
}

bool SocketTransport::Closing() const { return server_.closing.load(); }

// Each connection holds a descriptor, a thread and, while a request runs, a
// database connection or two: half the descriptors go to connections.
// Without a limit (Windows has none) the ceiling is fixed.
std::size_t ConnectionCeiling() {
  const std::optional<std::uint64_t> limit = platform::OpenFileLimit();
  if (!limit) return 1 << 16;
  constexpr std::uint64_t kReserved = 64;
  if (*limit <= kReserved * 2) return 16;
  return static_cast<std::size_t>(std::min<std::uint64_t>((*limit - kReserved) / 2, 1 << 16));
}

}  // namespace

std::uint64_t RaiseOpenFileLimit() { return platform::RaiseOpenFileLimit(); }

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
  state_->stopping_requests = true;
  state_->StopAllRequests();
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
    if (auto held = platform::HoldListenAddress(acceptor.native_handle()); !held) {
      last = fmt::format("setsockopt: {}", held.error().Message());
      continue;
    }
    if (acceptor.bind(endpoint, ec)) {
      // One wording on every system, as the start-up message users look for.
      last = ec == asio::error::address_in_use ? "bind: address already in use" : fmt::format("bind: {}", ec.message());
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
      // At the ceiling a stalled client must not keep everyone else out:
      // the newcomer takes the place of the connection quiet the longest.
      if (Live() > max_connections) EvictOne(conn.get());
      if (Live() >= max_connections && !EvictionCandidate(nullptr)) {
        // Unregister and the watchdog accept again once there is room.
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

  if (drain && !conn->timed_out && !conn->evicted) {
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
    if (conn->idle && conn->open) platform::ShutdownSocket(conn->fd, platform::SocketWays::Both);
  }
  if (!s.cv.wait_for(lock, deadline, [&] { return s.connections.empty(); })) {
    std::size_t active = s.connections.size();
    lock.unlock();
    // The server is past waiting: work still running for a request ends.
    s.stopping_requests = true;
    s.StopAllRequests();
    return common::Wrap(ErrShutdownDeadline, fmt::format("{} connections still active", active));
  }
  return common::Ok();
}

}  // namespace vesk::http
