// The Windows half of the clock: broken-down times and the system's zone.
#include "platform/windows.hpp"

#include <fmt/format.h>

#include <ctime>
#include <iomanip>
#include <locale>
#include <sstream>

#include "platform/time_zone.hpp"

namespace vesk::platform {

using internal::Utf8;

std::optional<std::tm> UtcTime(std::time_t when) {
  std::tm parts{};
  if (::_gmtime64_s(&parts, &when) != 0) return std::nullopt;
  return parts;
}

namespace {

// The system's zone at one instant.
struct ZoneAt {
  long offset = 0;  // east of UTC, in seconds
  bool summer = false;
  std::wstring key;  // the registry's name of the zone; empty when it has none
};

std::optional<ZoneAt> SystemZoneAt(std::time_t when) {
  std::tm utc{};
  if (::_gmtime64_s(&utc, &when) != 0 || utc.tm_year + 1900 < 1601) return std::nullopt;
  SYSTEMTIME at{};
  at.wYear = static_cast<WORD>(utc.tm_year + 1900);
  at.wMonth = static_cast<WORD>(utc.tm_mon + 1);
  at.wDay = static_cast<WORD>(utc.tm_mday);
  at.wDayOfWeek = static_cast<WORD>(utc.tm_wday);
  at.wHour = static_cast<WORD>(utc.tm_hour);
  at.wMinute = static_cast<WORD>(utc.tm_min);
  at.wSecond = static_cast<WORD>(utc.tm_sec);
  // The zone's rules for the year in question, which differ from this
  // year's where a country moved its summer time; with automatic summer
  // time switched off the zone as it stands. (Wine lacks the Ex form of
  // the conversion, so the year's rules are looked up first.)
  DYNAMIC_TIME_ZONE_INFORMATION zone{};
  TIME_ZONE_INFORMATION rules{};
  ZoneAt out;
  if (::GetDynamicTimeZoneInformation(&zone) != TIME_ZONE_ID_INVALID && zone.TimeZoneKeyName[0] != L'\0' &&
      !zone.DynamicDaylightTimeDisabled && ::GetTimeZoneInformationForYear(at.wYear, &zone, &rules)) {
    out.key = zone.TimeZoneKeyName;
  } else if (::GetTimeZoneInformation(&rules) == TIME_ZONE_ID_INVALID) {
    return std::nullopt;
  } else if (zone.TimeZoneKeyName[0] != L'\0') {
    out.key = zone.TimeZoneKeyName;
  }
  SYSTEMTIME local{};
  if (!::SystemTimeToTzSpecificLocalTime(&rules, &at, &local)) return std::nullopt;
  std::tm reading{};
  reading.tm_year = local.wYear - 1900;
  reading.tm_mon = local.wMonth - 1;
  reading.tm_mday = local.wDay;
  reading.tm_hour = local.wHour;
  reading.tm_min = local.wMinute;
  reading.tm_sec = local.wSecond;
  // The local clock's reading taken as UTC, less the instant itself.
  out.offset = static_cast<long>(::_mkgmtime64(&reading) - when);
  out.summer = rules.DaylightDate.wMonth != 0 && rules.DaylightBias != rules.StandardBias &&
               out.offset == -(rules.Bias + rules.DaylightBias) * 60L;
  return out;
}

}  // namespace

std::optional<std::tm> LocalTime(std::time_t when) {
  std::optional<ZoneAt> zone = SystemZoneAt(when);
  if (!zone) return std::nullopt;
  const std::time_t reading = when + zone->offset;
  std::tm parts{};
  if (::_gmtime64_s(&parts, &reading) != 0) return std::nullopt;
  parts.tm_isdst = zone->summer ? 1 : 0;
  return parts;
}

long LocalOffsetSeconds(std::time_t when) {
  std::optional<ZoneAt> zone = SystemZoneAt(when);
  return zone ? zone->offset : 0;
}

std::string LocalZoneAbbreviation(std::time_t when) {
  std::optional<ZoneAt> zone = SystemZoneAt(when);
  if (!zone) return "";
  // Windows' own names are long, in the interface language and, through the
  // C runtime, in the ANSI code page: the IANA zone's abbreviation instead.
  return WindowsZoneAbbreviation(Utf8(zone->key), zone->offset);
}

std::time_t TimeFromUtc(const std::tm& utc) {
  std::tm copy = utc;
  return ::_mkgmtime64(&copy);
}

std::optional<std::time_t> ParseUtcTime(std::string_view text, const char* format) {
  // No strptime here: the C++ library's time_get reads the same formats.
  std::istringstream in{std::string(text)};
  in.imbue(std::locale::classic());
  std::tm parts{};
  in >> std::get_time(&parts, format);
  if (in.fail() || in.peek() != std::char_traits<char>::eof()) return std::nullopt;
  const std::time_t at = ::_mkgmtime64(&parts);
  if (at == -1) return std::nullopt;
  return at;
}

}  // namespace vesk::platform
