// The program's own log: one line per event on the standard error stream,
// prefixed with the local date and time, "2026/12/16 04:05:06 ".
#pragma once

#include <fmt/format.h>

#include <ctime>
#include <string>
#include <string_view>

namespace vesk::common {

// Writes the prefix, `line` and a line break in one write, so that lines of
// concurrent writers never interleave.
void Log(std::string_view line);

template <class... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  Log(fmt::format(format, std::forward<Args>(args)...));
}

// The prefix for the current local time, without the trailing space.
std::string LogTimestamp();

// The current time written by strftime's `format`, in the local time zone
// or in UTC ("%Y%m%d-%H%M%S" gives the download names' stamps).
enum class Zone { Local, UTC };
std::string FormatNow(const char* format, Zone zone);
// `when` written the same way, for texts that must show one instant twice.
std::string FormatTime(std::time_t when, const char* format, Zone zone);

}  // namespace vesk::common
