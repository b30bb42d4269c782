// The cancellable wait that Jira's retries and other waits made for a
// request use: a stop must end it, or a gone client's wait holds its thread,
// and a shutdown waits with it, for the wait's whole length.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stop_token>
#include <thread>

#include "common/cancel.hpp"

namespace vesk::common {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(SleepFor, EndsSoonAfterItsStopInsteadOfWaitingItsTime) {
  struct Case {
    const char* name;
    std::chrono::milliseconds stop_after;  // negative: stopped before the wait begins
  } cases[] = {
      {"stopped while it waits", 100ms},
      {"stopped before it begins", -1ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::stop_source stop;
    std::atomic<Clock::time_point> stopped_at{Clock::now()};
    std::jthread stopper;
    if (c.stop_after < 0ms) {
      stop.request_stop();
    } else {
      stopper = std::jthread([&] {
        std::this_thread::sleep_for(c.stop_after);
        stopped_at = Clock::now();
        stop.request_stop();
      });
    }
    const bool slept = SleepFor(20s, stop.get_token());
    const Clock::time_point ended = Clock::now();
    if (stopper.joinable()) stopper.join();
    EXPECT_FALSE(slept) << "the wait says that its stop ended it";
    // A bound on the behaviour, not a speed: the 20 s waited out fail it.
    EXPECT_LT(ended - stopped_at.load(), 5s) << "the wait outlived its stop";
  }
}

}  // namespace
}  // namespace vesk::common
