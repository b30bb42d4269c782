// The POSIX half of the clock: broken-down times and the local zone.
#include <time.h>

#include <ctime>
#include <string>

#include "platform/platform.hpp"

namespace vesk::platform {

std::optional<std::tm> UtcTime(std::time_t when) {
  std::tm parts{};
  if (::gmtime_r(&when, &parts) == nullptr) return std::nullopt;
  return parts;
}

std::optional<std::tm> LocalTime(std::time_t when) {
  // localtime_r keeps the zone glibc first read unless TZ is read again.
  ::tzset();
  std::tm parts{};
  if (::localtime_r(&when, &parts) == nullptr) return std::nullopt;
  return parts;
}

long LocalOffsetSeconds(std::time_t when) {
  ::tzset();
  std::tm parts{};
  if (::localtime_r(&when, &parts) == nullptr) return 0;
  return parts.tm_gmtoff;
}

std::string LocalZoneAbbreviation(std::time_t when) {
  ::tzset();
  std::tm parts{};
  if (::localtime_r(&when, &parts) == nullptr) return "";
  char zone[64] = {};
  if (std::strftime(zone, sizeof zone, "%Z", &parts) == 0) return "";
  return zone;
}

std::time_t TimeFromUtc(const std::tm& utc) {
  std::tm copy = utc;
  return ::timegm(&copy);
}

std::optional<std::time_t> ParseUtcTime(std::string_view text, const char* format) {
  const std::string copy(text);
  std::tm parts{};
  const char* end = ::strptime(copy.c_str(), format, &parts);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return ::timegm(&parts);
}

}  // namespace vesk::platform
