/*
 * A one-place handoff for a Swap: a second put is refused until a take empties the slot.
 */
#include "app/app_internal.hpp"

namespace vesk::app {

bool RestartQueue::TryPut(Swap swap) {
  std::lock_guard lock(mu_);
  if (slot_) return false;
  slot_ = std::move(swap);
  cv_.notify_all();
  return true;
}

std::optional<Swap> RestartQueue::TryTake() {
  std::lock_guard lock(mu_);
  return std::exchange(slot_, std::nullopt);
}

std::optional<Swap> RestartQueue::WaitTake(std::stop_token stop) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, stop, [&] { return slot_.has_value(); });
  // A stop with nothing queued also ends the wait, and this then returns nullopt.
  return std::exchange(slot_, std::nullopt);
}

}  // namespace vesk::app
