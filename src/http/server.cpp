#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_set>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "common/log.hpp"
#include "http/connection_internal.hpp"
#include "http/http.hpp"
#include "http/http_internal.hpp"
#include "platform/platform.hpp"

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
  Handling,  // the handler runs
  Writing,   // the answer is written
};

// One accepted socket. Its own thread reads and writes it; the watchdog,
// the admission of new connections and Shutdown only ever shut it down,
// under `mu`, while it is open.
struct Connection {
  Connection(tcp::socket s, Clock::rep now) : socket(std::move(s)), fd(socket.native_handle()), last_activity(now) {}

  // The watchdog's way in: the socket stops, and the reader learns why.
  void TimeOut() {
    std::lock_guard lock(mu);
    if (!open) return;
    timed_out = true;
    platform::ShutdownSocket(fd, platform::SocketWays::Both);
  }

  // Makes room for a new connection: the reader sees the end of its input
  // and, inside a request, may still write 408; an answer stalled in
  // writing ends there.
  void Evict() {
    std::lock_guard lock(mu);
    if (!open) return;
    evicted = true;
    const bool reading = stage == Stage::Header || stage == Stage::Body;
    platform::ShutdownSocket(fd, reading ? platform::SocketWays::Receive : platform::SocketWays::Both);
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

  // Whether the client has sent bytes of a body that this connection's
  // thread has not taken yet: the body moves, however late the thread runs.
  bool BodyBytesWaiting() {
    std::lock_guard lock(mu);
    if (!open || stage != Stage::Body) return false;
    boost::system::error_code ec;
    const std::size_t waiting = socket.available(ec);
    return !ec && waiting > 0;
  }

  tcp::socket socket;
  const platform::NativeSocket fd;
  std::mutex mu;
  bool open = true;
  bool idle = true;            // waiting for the first byte of a request
  Stage stage = Stage::Fresh;  // under mu
  std::atomic<bool> timed_out{false};
  std::atomic<bool> evicted{false};
  std::atomic<Clock::rep> deadline{0};  // 0: none
  // When the connection was accepted or last received or sent a byte.
  std::atomic<Clock::rep> last_activity;
  // The stop of the request being answered, while its client is watched.
  std::optional<std::stop_source> answering;  // under mu
  // Whether the end of the client's stream ends the request: not when a
  // pipelined next request already waits, whose sender may half-close.
  bool end_of_stream_stops = true;  // under mu
};

// The server's clock, as a count of steady-clock ticks.
Clock::rep NowOf(const Server::State& server);

// The connection's socket as the request loop sees it: the first bytes of a
// request end the idle state (Shutdown closes only connections that have not
// begun one), and the clocks the watchdog enforces follow the read phase.
class SocketTransport : public internal::ThrowOnError<SocketTransport> {
 public:
  using ThrowOnError::read_some;
  using ThrowOnError::write_some;

  SocketTransport(Connection& conn, Server::State& server, std::string_view peer)
      : conn_(conn), server_(server), peer_(peer) {}

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    if (phase_ == internal::ReadPhase::Body) Arm(body_idle_);
    std::size_t n = conn_.socket.read_some(buffers, ec);
    if (n > 0) conn_.last_activity = NowOf(server_);
    if (n > 0 && phase_ == internal::ReadPhase::Body) Arm(body_idle_);
    // Only this thread writes `idle`, so reading it needs no lock.
    if (n > 0 && conn_.idle) Busy();
    return n;
  }
  // Every byte the client takes restarts the write clock; an answer it
  // takes nothing of for that long closes the connection.
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    const Clock::rep before = conn_.deadline.load();
    // Sending is dated when it begins: a client may read the bytes, and
    // time may move on, before this thread runs again after the send, and
    // a later date would make the connection look busier than it was.
    // Each send begins when the one before it ended, so a stalled answer
    // is still quiet since its last progress.
    const Clock::rep began = NowOf(server_);
    ArmWrite();
    std::size_t n = conn_.socket.write_some(buffers, ec);
    conn_.deadline = before;
    if (n > 0) conn_.last_activity = began;
    if (ec && conn_.timed_out) Stalled();
    return n;
  }
  // As write_some, without blocking for longer than `patience` by the
  // server's clock: the socket is asked to send without waiting, and waited
  // on in slices of real time between tries, since a test's clock moves
  // only when the test moves it.
  template <class Buffers>
  std::size_t write_some_or_stall(const Buffers& buffers, std::chrono::milliseconds patience,
                                  boost::system::error_code& ec) {
    const Clock::rep before = conn_.deadline.load();
    const Clock::rep give_up = NowOf(server_) + std::chrono::duration_cast<Clock::duration>(patience).count();
    ArmWrite();
    std::size_t n = 0;
    for (;;) {
      // Dated when it begins, as in write_some.
      const Clock::rep began = NowOf(server_);
      conn_.socket.non_blocking(true, ec);
      if (!ec) n = conn_.socket.write_some(buffers, ec);
      boost::system::error_code restored;
      conn_.socket.non_blocking(false, restored);
      if (n > 0) conn_.last_activity = began;
      if (!ec && restored) ec = restored;
      if (ec != asio::error::would_block && ec != asio::error::try_again) break;
      ec.clear();
      if (began >= give_up) break;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration(give_up - began));
      platform::WaitWritable(conn_.fd, std::clamp(left, std::chrono::milliseconds(1), kWatchPeriod));
    }
    conn_.deadline = before;
    if (ec && conn_.timed_out) Stalled();
    return n;
  }

  bool Wait(bool pending);
  void Reading(internal::ReadPhase phase);
  bool Closing() const;
  bool TimedOut() const { return conn_.timed_out.load(); }
  bool Evicted() const { return conn_.evicted.load(); }
  std::stop_token Answering(bool pending);
  void Answered();

 private:
  void ArmWrite();
  void Stalled();
  void Arm(std::chrono::milliseconds after) {
    conn_.deadline = NowOf(server_) + std::chrono::duration_cast<Clock::duration>(after).count();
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
  const std::string_view peer_;
  internal::ReadPhase phase_ = internal::ReadPhase::None;
  std::chrono::milliseconds body_idle_{0};
  bool stall_logged_ = false;
};

std::string FormatEndpoint(const tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

// Threads for connections, kept for the next one when theirs closes:
// starting a thread is the dearest step of taking on a connection (under
// Wine, tens of milliseconds through its single server), and a burst of new
// connections after others have gone takes the threads they left. One
// parked longer than kKeepIdle ends, also after the server has gone: woken
// all at once when a server ends, they would end while the program exits,
// and a thread ending while the Windows build's thread library tears down
// at exit deadlocks the two. Shared by its threads, so it outlives the
// server that made it.
class Workers : public std::enable_shared_from_this<Workers> {
 public:
  // Runs `task` on a parked thread, or on a new one when none is parked.
  // Throws std::system_error when no thread can be started.
  void Run(std::function<void()> task) {
    {
      std::lock_guard lock(mu_);
      if (parked_ > tasks_.size()) {
        tasks_.push_back(std::move(task));
        cv_.notify_one();
        return;
      }
    }
    std::thread([self = shared_from_this(), first = std::move(task)]() mutable {
      self->Work(std::move(first));
    }).detach();
  }

 private:
  static constexpr std::chrono::seconds kKeepIdle{60};

  void Work(std::function<void()> task) {
    while (task) {
      task();
      task = nullptr;
      std::unique_lock lock(mu_);
      ++parked_;
      cv_.wait_for(lock, kKeepIdle, [&] { return !tasks_.empty(); });
      --parked_;
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;  // handed over, not yet taken
  std::size_t parked_ = 0;                   // threads waiting for a task
};

}  // namespace

struct Server::State : std::enable_shared_from_this<Server::State> {
  State(ServerConfig c, std::shared_ptr<const Router> r) : config(std::move(c)), router(std::move(r)) {}

  Clock::rep Now() const { return (config.clock ? config.clock() : Clock::now()).time_since_epoch().count(); }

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

  // The connection to close so that a new one can be served: the one that
  // has neither received nor sent a byte for the longest, and for the quiet
  // mark at least, whatever it waits for (its next request, the rest of a
  // body, a client to read its answer). A kept-alive connection in use is
  // quiet for no longer than its client pauses, a stalled one for ever.
  // Never one whose handler runs. Under mu.
  std::shared_ptr<Connection> EvictionCandidate() const {
    const Clock::rep mark = std::chrono::duration_cast<Clock::duration>(config.shed_after_quiet).count();
    const Clock::rep now = Now();
    std::shared_ptr<Connection> best;
    Clock::rep best_quiet = 0;
    for (const auto& conn : connections) {
      if (conn->evicted) continue;
      {
        std::lock_guard lock(conn->mu);
        if (!conn->open || conn->stage == Stage::Handling) continue;
      }
      const Clock::rep quiet = conn->Quiet(now);
      if (quiet < mark || (best && quiet <= best_quiet)) continue;
      best = conn;
      best_quiet = quiet;
    }
    return best;
  }

  // Closes the best candidate to make room; false when there is none. Under mu.
  bool EvictOne() {
    auto victim = EvictionCandidate();
    if (!victim) return false;
    ++evicting;
    victim->Evict();
    return true;
  }

  // Under mu.
  void ResumeAcceptingIfRoom() {
    if (!accept_paused || closing) return;
    if (Live() >= max_connections && !EvictionCandidate()) return;
    accept_paused = false;
    asio::post(ioc, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->Resume();
    });
  }

  void Watch() {
    std::unique_lock lock(mu);
    while (!stopped) {
      cv.wait_for(lock, kWatchPeriod);
      auto now = Now();
      const Clock::rep body_idle = std::chrono::duration_cast<Clock::duration>(config.body_idle_timeout).count();
      for (const auto& conn : connections) {
        auto d = conn->deadline.load();
        if (d == 0 || now <= d) continue;
        // Bytes that came in time are no stalled body because the thread
        // that reads them has not run since. The clock restarts unless the
        // thread has set another meanwhile.
        if (conn->BodyBytesWaiting()) {
          conn->deadline.compare_exchange_strong(d, now + body_idle);
          continue;
        }
        conn->TimeOut();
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
  bool Admit(std::shared_ptr<Connection> conn);
  void Resume();
  // On the accepting thread: closes the listener and lets Serve's loop end.
  void StopAccepting() {
    beast::error_code ec;
    acceptor.close(ec);
    work.reset();
    std::lock_guard lock(mu);
    // Never served: its client sees the end, as one left in the listen queue.
    admitting.reset();
  }
  void ServeConnection(const std::shared_ptr<Connection>& conn);

  const ServerConfig config;
  const std::shared_ptr<const Router> router;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::uint16_t port = 0;
  std::size_t max_connections = 0;       // fixed by Listen
  std::filesystem::path scratch_folder;  // fixed by Listen

  std::mutex mu;
  std::condition_variable cv;  // connections shrank, or the watchdog should stop
  std::unordered_set<std::shared_ptr<Connection>> connections;
  bool listening = false;
  bool serving = false;
  bool stopped = false;
  bool accept_paused = false;  // at max_connections: the listen queue holds the rest
  std::size_t evicting = 0;    // connections closed to make room, not yet gone
  // Accepted at the ceiling with no one to close for it: served once there
  // is room. Only the accepting thread touches its socket.
  std::shared_ptr<Connection> admitting;
  std::atomic<bool> closing{false};
  std::atomic<bool> stopping_requests{false};  // requests still running are told to end
  std::thread watchdog;
  const std::shared_ptr<Workers> workers = std::make_shared<Workers>();
};

namespace {

Clock::rep NowOf(const Server::State& server) { return server.Now(); }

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
  // A handler that ran long leaves a connection in use, not one quiet since
  // its request came: until its answer's first send it must not look it.
  conn_.last_activity = NowOf(server_);
  conn_.stage = Stage::Writing;
}

void SocketTransport::ArmWrite() { Arm(server_.config.write_idle_timeout); }

std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

void SocketTransport::Stalled() {
  if (stall_logged_) return;
  stall_logged_ = true;
  common::Logf("http: closing the connection from {}: the answer made no progress for {}",
               peer_.empty() ? "an unknown peer" : peer_, DurationText(server_.config.write_idle_timeout));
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
    if (addr.substr(close + 1).size() < 2 || addr[close + 1] != ':')
      return common::Error::New("missing port in address");
    out.port = std::string(addr.substr(close + 2));
  } else {
    std::size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return common::Error::New("missing port in address");
    out.host = std::string(addr.substr(0, colon));
    if (out.host.find(':') != std::string::npos) return common::Error::New("too many colons in address");
    out.port = std::string(addr.substr(colon + 1));
  }
  if (out.port.empty() || out.port.size() > 5 || out.port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(out.port) > 65535) {
    return common::Error::New(fmt::format("invalid port \"{}\"", out.port));
  }
  return out;
}

}  // namespace

Server::Server(ServerConfig config, std::shared_ptr<const Router> router)
    : state_(std::make_shared<State>(std::move(config), std::move(router))) {
  // A long answer's memory, given back once its rest waits in a scratch
  // file, must leave the process, not stay in the arena of the thread that
  // built it.
  if (state_->config.spool_above != 0) platform::ReturnLargeFreedBlocks();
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
      asio::post(state_->ioc, [weak = std::weak_ptr(state_)] {
        if (auto s = weak.lock()) s->StopAccepting();
      });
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
    s.scratch_folder = s.config.scratch_folder;
    if (s.scratch_folder.empty() && s.config.spool_above != 0) {
      // Without one a stalled answer stays in memory (one log line each).
      std::error_code temp_ec;
      s.scratch_folder = std::filesystem::temp_directory_path(temp_ec);
      if (temp_ec) s.scratch_folder.clear();
    }
    s.listening = true;
    return common::Ok();
  }
  return fail(last);
}

std::uint16_t Server::Port() const { return state_->port; }

common::Status Server::Serve() {
  if (auto listened = Listen(); !listened) return listened;
  // The state outlives a Server destroyed while this loop runs. Work posted
  // to the loop holds it only weakly: a handler posted once the loop has
  // ended is never run, and would keep its own loop's state for ever.
  const std::shared_ptr<State> keep = state_;
  State& s = *keep;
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
    if (Admit(std::make_shared<Connection>(std::move(socket), Now()))) Accept();
  });
}

// On the accepting thread. Serves `conn` if there is room for it, false when
// accepting pauses until Unregister or the watchdog finds room.
bool Server::State::Admit(std::shared_ptr<Connection> conn) {
  {
    std::lock_guard lock(mu);
    // At the ceiling a stalled client must not keep everyone else out: the
    // newcomer takes the place of the connection quiet the longest, closed
    // before the newcomer is served. Decided later, the newcomer could be
    // answered with one connection too many and the count then taken after
    // other clients left, sparing the one it should have closed.
    if (Live() >= max_connections && !EvictOne()) {
      // Every connection is busy now: the newcomer waits for a place, as if
      // still in the listen queue, not served beyond the ceiling.
      admitting = std::move(conn);
      accept_paused = true;
      return false;
    }
    connections.insert(conn);
  }
  try {
    // The task keeps the state alive after the Server object is gone.
    workers->Run([self = shared_from_this(), conn] { self->ServeConnection(conn); });
  } catch (const std::system_error& e) {
    common::Logf("http: cannot serve a connection: {}", e.what());
    Unregister(conn);
  }
  std::lock_guard lock(mu);
  if (Live() >= max_connections && !EvictionCandidate()) {
    // Unregister and the watchdog accept again once there is room.
    accept_paused = true;
    return false;
  }
  return true;
}

// On the accepting thread, once there may be room: the newcomer waiting for
// a place first, then the listen queue.
void Server::State::Resume() {
  std::shared_ptr<Connection> waiting;
  {
    std::lock_guard lock(mu);
    waiting = std::move(admitting);
    admitting.reset();
  }
  if (waiting && !acceptor.is_open()) return;
  if (waiting && !Admit(std::move(waiting))) return;
  Accept();
}

void Server::State::ServeConnection(const std::shared_ptr<Connection>& conn) {
  beast::error_code ec;
  std::string peer;
  if (auto remote = conn->socket.remote_endpoint(ec); !ec) peer = FormatEndpoint(remote);
  SocketTransport transport(*conn, *this, peer);
  bool drain = internal::ServeRequests(transport, *router,
                                       {.header_limit = config.header_limit,
                                        .spool_above = config.spool_above,
                                        .spool_after_stall = config.spool_after_stall,
                                        .scratch_folder = scratch_folder,
                                        .long_answer_settled = config.long_answer_settled},
                                       peer);

  if (drain && !conn->timed_out && !conn->evicted) {
    // Reading some of what the client still sends keeps its kernel from
    // answering with a reset that could swallow the answer just written.
    conn->socket.shutdown(tcp::socket::shutdown_send, ec);
    conn->deadline = Now() + std::chrono::duration_cast<Clock::duration>(config.header_timeout).count();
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
    asio::post(s.ioc, [weak = std::weak_ptr(state_)] {
      if (auto st = weak.lock()) st->StopAccepting();
    });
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
