// The program's own log: one line per event on the standard error stream,
// prefixed with the local date and time, "2026/12/16 04:05:06 ".
#pragma once

#include <fmt/format.h>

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

}  // namespace vesk::common
