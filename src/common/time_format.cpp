#include "common/time_format.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>

#include "platform/platform.hpp"

namespace vesk::common {

namespace {

std::tm UtcParts(std::time_t when) {
  using namespace std::chrono;
  const sys_seconds at{seconds{std::clamp(when, kFirstWrittenTime, kLastWrittenTime)}};
  const sys_days day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss<seconds> time{at - day};
  std::tm parts{};
  parts.tm_year = static_cast<int>(date.year()) - 1900;
  parts.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
  parts.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
  parts.tm_hour = static_cast<int>(time.hours().count());
  parts.tm_min = static_cast<int>(time.minutes().count());
  parts.tm_sec = static_cast<int>(time.seconds().count());
  parts.tm_wday = static_cast<int>(weekday{day}.c_encoding());
  parts.tm_yday = static_cast<int>((day - sys_days{date.year() / January / 1}).count());
  return parts;
}

}  // namespace

std::tm CalendarTime(std::time_t when, Zone zone, LocalConversion local) {
  if (zone == Zone::Local) {
    if (local == nullptr) local = &platform::LocalTime;
    const std::time_t at = std::clamp(when, kFirstWrittenTime, kLastWrittenTime);
    if (std::optional<std::tm> parts = local(at)) return *parts;
  }
  return UtcParts(when);
}

std::string FormatTime(std::time_t when, fmt::format_string<const std::tm&> format, Zone zone) {
  const std::tm parts = CalendarTime(when, zone);
  return fmt::vformat(format, fmt::make_format_args(parts));
}

std::string FormatNow(fmt::format_string<const std::tm&> format, Zone zone) {
  return FormatTime(std::time(nullptr), format, zone);
}

}  // namespace vesk::common
