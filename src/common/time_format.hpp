// Dates and times as text, by fmt's chrono formatting of a std::tm:
//   FormatTime(when, "{:%Y/%m/%d %H:%M:%S}", Zone::Local)     // "2026/12/16 04:05:06"
//   FormatTime(when, "{:%a, %d %b %Y %H:%M:%S} GMT", Zone::UTC) // "Wed, 16 Dec 2026 03:05:06 GMT"
// The format is checked when compiling, names of days and months are the
// English ones whatever the locale, and the text always shows a real
// instant: never an empty text or the zeroed date 1900-01-00.
#pragma once

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>
#include <optional>
#include <string>

namespace vesk::common {

enum class Zone { Local, UTC };

// The first and last instants written as they are: 0001-01-01 00:00:00 and
// 9999-12-31 23:59:59 UTC. An instant beyond them is written as the nearer
// one, so that every text keeps its width; no clock of the program comes
// near either.
inline constexpr std::time_t kFirstWrittenTime = -62135596800;
inline constexpr std::time_t kLastWrittenTime = 253402300799;

// A conversion to local time; none when the system cannot give one.
using LocalConversion = std::optional<std::tm> (*)(std::time_t);

// `when` broken down in `zone`. UTC is calendar arithmetic and cannot fail;
// the local time comes from the system (the platform seam's LocalTime, or
// `local` where a test stands in for it), and where the system has none for
// `when` (Windows knows no zone rules before 1601) the answer is UTC, as the
// local offset then reads 0 (LocalOffsetSeconds).
std::tm CalendarTime(std::time_t when, Zone zone, LocalConversion local = nullptr);

// `when` in `zone` written by `format`, whose one argument is the std::tm.
std::string FormatTime(std::time_t when, fmt::format_string<const std::tm&> format, Zone zone);
// The current time written the same way.
std::string FormatNow(fmt::format_string<const std::tm&> format, Zone zone);

}  // namespace vesk::common
