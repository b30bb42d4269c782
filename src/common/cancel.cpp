#include "common/cancel.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace vesk::common {

const Error ErrCanceled = Error::New("context canceled");

bool SleepFor(std::chrono::nanoseconds wait, const std::stop_token& stop) {
  if (!stop.stop_possible()) {
    std::this_thread::sleep_for(wait);
    return true;
  }
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Only the stop ends the wait early; its callback notifies cv.
  cv.wait_for(lock, stop, wait, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace vesk::common
