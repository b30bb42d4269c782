// Temporary: replaced by the HTTP server.
#include <csignal>

#include "app/app_internal.hpp"

namespace vesk::http {
// Without members; it makes http::Router a complete type, which make_shared below needs.
class Router {};
}  // namespace vesk::http

namespace vesk::app {

bool RestartQueue::TryPut(Swap swap) { std::lock_guard l(mu_); if (slot_) return false; slot_ = std::move(swap); cv_.notify_all(); return true; }
// Moving out of an optional leaves it engaged, so the reset is what frees the slot for the next
// put.
std::optional<Swap> RestartQueue::TryTake() { std::lock_guard l(mu_); auto s = std::move(slot_); slot_.reset(); return s; }
std::optional<Swap> RestartQueue::WaitTake(const bool&) { return TryTake(); }
void RestartQueue::Wake() {}

common::Result<std::shared_ptr<http::Router>> buildRouter(db::Conn&, const Options&) {
  return std::make_shared<http::Router>();
}

common::Result<std::optional<Swap>> serve(const std::string&, http::Router&, RestartQueue&) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // sigwait needs the signals blocked beforehand; otherwise their default action would end the
  // process.
  sigprocmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  // An empty Swap means an ordinary stop, with no restart.
  return std::optional<Swap>{};
}

}  // namespace vesk::app
