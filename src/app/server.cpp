#include <csignal>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include "app/app_internal.hpp"
#include "common/log.hpp"
#include "http/http.hpp"

namespace vesk::app {

namespace asio = boost::asio;

namespace {

constexpr auto kHeaderTimeout = std::chrono::seconds(15);
constexpr auto kShutdownDeadline = std::chrono::seconds(15);

// Catches SIGINT and SIGTERM on a thread of its own until Release, which
// gives both signals back to their default action.
class SignalCatcher {
 public:
  explicit SignalCatcher(std::stop_source stop) : signals_(ioc_, SIGINT, SIGTERM) {
    signals_.async_wait([this, stop](const boost::system::error_code& ec, int) mutable {
      if (!ec) {
        stop.request_stop();
        // From the first signal on, a second one ends the process at once.
        Clear();
      }
    });
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~SignalCatcher() { Release(); }

  void Release() {
    if (!thread_.joinable()) return;
    asio::post(ioc_, [this] { Clear(); });
    thread_.join();
  }

 private:
  void Clear() {
    boost::system::error_code ec;
    signals_.cancel(ec);
    signals_.clear(ec);
  }

  asio::io_context ioc_;
  asio::signal_set signals_;
  std::thread thread_;
};

}  // namespace

common::Result<std::optional<Swap>> serve(const std::string& listen_addr, std::shared_ptr<const http::Router> router,
                                          RestartQueue& restarts) {
  common::Logf("no login: every page and admin action is open to anyone who can reach {}", listen_addr);
  // Every connection holds a descriptor; the usual soft limit of 1,024 would
  // let a thousand slow clients lock everyone else out.
  http::RaiseOpenFileLimit();
  http::Server server({.listen_addr = listen_addr, .header_timeout = kHeaderTimeout}, std::move(router));

  std::stop_source stop;
  SignalCatcher signals(stop);

  std::optional<Swap> slot;
  std::thread waiter([&] {
    if (auto swap = restarts.WaitTake(stop.get_token())) slot = std::move(swap);
    if (auto shut = server.Shutdown(kShutdownDeadline); !shut) {
      common::Logf("server shutdown: {}", shut.error().Message());
    }
  });

  common::Status served = server.ListenAndServe();
  signals.Release();
  if (!served && !served.error().Is(http::ErrServerClosed)) {
    stop.request_stop();
    waiter.join();
    return common::Wrap(served.error(), "server failed");
  }
  waiter.join();
  return slot;
}

}  // namespace vesk::app
