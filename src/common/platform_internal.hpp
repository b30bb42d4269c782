// What both halves of the platform seam share, private to them.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace vesk::common::platform_internal {

// `count` random hexadecimal digits in lower case, from the system's source.
std::string RandomHex(std::size_t count);
// `count` random letters and digits, from the system's source.
std::string RandomLettersAndDigits(std::size_t count);
// "30s", "1500ms": a limit as the run's time-out names it.
std::string FormatLimit(std::chrono::milliseconds limit);
// "still running after 30s; stopped".
std::string StillRunning(std::chrono::milliseconds limit);

}  // namespace vesk::common::platform_internal
