#include <thread>

#include "app/app_internal.hpp"
#include "common/log.hpp"
#include "http/http.hpp"
#include "platform/platform.hpp"

namespace vesk::app {

namespace {

constexpr auto kHeaderTimeout = std::chrono::seconds(15);
constexpr auto kShutdownDeadline = std::chrono::seconds(15);

}  // namespace

common::Result<std::optional<Swap>> serve(const std::string& listen_addr, std::shared_ptr<const http::Router> router,
                                          RestartQueue& restarts) {
  common::Logf("no login: every page and admin action is open to anyone who can reach {}", listen_addr);
  // Every connection holds a descriptor; the usual soft limit of 1,024 would
  // let a thousand slow clients lock everyone else out.
  http::RaiseOpenFileLimit();
  http::Server server({.listen_addr = listen_addr, .header_timeout = kHeaderTimeout}, std::move(router));

  std::stop_source stop;
  // Interrupt and terminate (Ctrl+C, Ctrl+Break, a closed console window)
  // end the server gracefully.
  platform::EndRequests signals(stop);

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
