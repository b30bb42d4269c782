#include "common/time_format.hpp"

#include <gtest/gtest.h>

#include <array>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include "platform/platform.hpp"

namespace vesk::common {
namespace {

constexpr std::time_t kWednesday = 1797390306;  // 2026-12-16 03:05:06 UTC

std::string Utc(std::time_t when) { return FormatTime(when, "{:%a, %d %b %Y %H:%M:%S}", Zone::UTC); }

TEST(TimeFormat, WritesEachTextOfTheProgramInUtc) {
  const struct {
    std::time_t when;
    fmt::format_string<const std::tm&> format;
    const char* want;
  } cases[] = {
      // HTTP dates, the log and request log stamps, download and export names.
      {kWednesday, "{:%a, %d %b %Y %H:%M:%S} GMT", "Wed, 16 Dec 2026 03:05:06 GMT"},
      {kWednesday, "{:%Y/%m/%d %H:%M:%S}", "2026/12/16 03:05:06"},
      {kWednesday, "{:%Y/%m/%d - %H:%M:%S}", "2026/12/16 - 03:05:06"},
      {kWednesday, "{:%Y-%m-%dT%H:%M:%SZ}", "2026-12-16T03:05:06Z"},
      {kWednesday, "{:%Y%m%d_%H%M%S}", "20261216_030506"},
      {kWednesday, "{:%Y%m%d-%H%M%S}", "20261216-030506"},
      {kWednesday, "veskapp-exceptions-workbook-{:%Y-%m-%d}.xlsx", "veskapp-exceptions-workbook-2026-12-16.xlsx"},
      // Single digits padded, the day of the year counted from the first.
      {0, "{:%a, %d %b %Y %H:%M:%S %j}", "Thu, 01 Jan 1970 00:00:00 001"},
      {951868800, "{:%a, %d %b %Y %H:%M:%S %j}", "Wed, 01 Mar 2000 00:00:00 061"},
      {1709251199, "{:%a, %d %b %Y %H:%M:%S %j}", "Thu, 29 Feb 2024 23:59:59 060"},
      {1735646400, "{:%a, %d %b %Y %H:%M:%S %j}", "Tue, 31 Dec 2024 12:00:00 366"},
      // Before the epoch a second belongs to the day before, not after.
      {-1, "{:%a, %d %b %Y %H:%M:%S %j}", "Wed, 31 Dec 1969 23:59:59 365"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatTime(c.when, c.format, Zone::UTC), c.want);
  }
}

// std::tm cannot hold every instant and the system refuses some; the text
// is then still a real date of the right width, never an empty text or
// the zeroed 1900-01-00.
TEST(TimeFormat, WritesAnInstantBeyondTheYearsOneTo9999AsTheNearerEnd) {
  const struct {
    std::time_t when;
    const char* want;
  } cases[] = {
      {kFirstWrittenTime, "Mon, 01 Jan 0001 00:00:00"},
      {kFirstWrittenTime - 1, "Mon, 01 Jan 0001 00:00:00"},
      {std::numeric_limits<std::time_t>::min(), "Mon, 01 Jan 0001 00:00:00"},
      {kLastWrittenTime, "Fri, 31 Dec 9999 23:59:59"},
      {kLastWrittenTime + 1, "Fri, 31 Dec 9999 23:59:59"},
      {std::numeric_limits<std::time_t>::max(), "Fri, 31 Dec 9999 23:59:59"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Utc(c.when), c.want);
  }
}

TEST(TimeFormat, BreaksUtcDownAsTheSystemDoes) {
  // Steps of an odd number of seconds visit every month, weekday and time
  // of day from 1901 to 2100; Windows breaks nothing before 1970 down.
  constexpr std::time_t kStep = 86400 * 29 + 3 * 3600 + 17 * 60 + 13;
  for (std::time_t when = -2145916800; when < 4102444800; when += kStep) {
    const std::optional<std::tm> system = platform::UtcTime(when);
    if (!system) continue;
    const std::tm ours = CalendarTime(when, Zone::UTC);
    ASSERT_EQ((std::array{ours.tm_year, ours.tm_mon, ours.tm_mday, ours.tm_hour, ours.tm_min, ours.tm_sec, ours.tm_wday,
                          ours.tm_yday}),
              (std::array{system->tm_year, system->tm_mon, system->tm_mday, system->tm_hour, system->tm_min,
                          system->tm_sec, system->tm_wday, system->tm_yday}))
        << when;
  }
}

TEST(TimeFormat, WritesLocalTimeAsTheSystemGivesItAndUtcWhereItGivesNone) {
  const LocalConversion an_hour_east = [](std::time_t when) { return platform::UtcTime(when + 3600); };
  const LocalConversion none = [](std::time_t) -> std::optional<std::tm> { return std::nullopt; };
  const struct {
    const char* name;
    LocalConversion local;
    std::time_t when;
    const char* want;
  } cases[] = {
      {"an hour east", an_hour_east, kWednesday, "Wed, 16 Dec 2026 04:05:06"},
      {"no local time", none, kWednesday, "Wed, 16 Dec 2026 03:05:06"},
      {"no local time before the epoch", none, -1, "Wed, 31 Dec 1969 23:59:59"},
      {"no local time beyond 9999", none, std::numeric_limits<std::time_t>::max(), "Fri, 31 Dec 9999 23:59:59"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::tm parts = CalendarTime(c.when, Zone::Local, c.local);
    EXPECT_EQ(fmt::format("{:%a, %d %b %Y %H:%M:%S}", parts), c.want);
  }
}

}  // namespace
}  // namespace vesk::common
