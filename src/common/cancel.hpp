// The end of a request's work. A request carries a std::stop_token that the
// server fires when its client goes away or the server stops; long waits and
// outbound calls made for the request take it and end early.
//
//   if (!common::SleepFor(wait, request.stop)) return common::ErrCanceled;
#pragma once

#include <chrono>
#include <stop_token>

#include "common/error.hpp"

namespace vesk::common {

// "context canceled": the work was ended because its request ended.
extern const Error ErrCanceled;

// Waits `wait`, or less when `stop` fires first; false when it did.
bool SleepFor(std::chrono::nanoseconds wait, const std::stop_token& stop);

}  // namespace vesk::common
