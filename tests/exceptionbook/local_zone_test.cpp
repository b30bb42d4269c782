// Run once per zone by CTest with TZ naming the zone: on Linux the C library
// reads it, under Wine it sets the zone Windows reports, which is what the
// Windows program must follow (not the C runtime's own reading of TZ).
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "common/log.hpp"
#include "common/time_format.hpp"
#include "exceptionbook/workbook_internal.hpp"
#include "platform/platform.hpp"
#include "support/environment.hpp"

namespace vesk::exceptionbook {
namespace {

struct Reading {
  std::time_t when;
  std::array<int, 5> year_month_day_hour_minute;
  long offset;
  const char* stamp;  // the download and backup names' form
  const char* guide;  // the workbook guide sheet's form
};

struct Zone {
  const char* tz;
  std::array<Reading, 2> readings;
  // Wine takes a host in UTC for Windows' "Greenwich Standard Time"
  // (Monrovia, Reykjavik), whose abbreviation is GMT.
  const char* windows_guide_zone = nullptr;
};

constexpr std::time_t kJanuary = 1736942400;  // 2025-01-15 12:00:00 UTC
constexpr std::time_t kJuly = 1752609600;     // 2025-07-15 20:00:00 UTC

const Zone kZones[] = {
    {"Europe/Berlin",
     {{{kJanuary, {2025, 1, 15, 13, 0}, 3600, "20250115-130000", "15 January 2025 13:00 CET"},
       {kJuly, {2025, 7, 15, 22, 0}, 7200, "20250715-220000", "15 July 2025 22:00 CEST"}}}},
    {"America/New_York",
     {{{kJanuary, {2025, 1, 15, 7, 0}, -5 * 3600, "20250115-070000", "15 January 2025 07:00 EST"},
       {kJuly, {2025, 7, 15, 16, 0}, -4 * 3600, "20250715-160000", "15 July 2025 16:00 EDT"}}}},
    {"Asia/Kolkata",
     {{{kJanuary, {2025, 1, 15, 17, 30}, 19800, "20250115-173000", "15 January 2025 17:30 IST"},
       {kJuly, {2025, 7, 16, 1, 30}, 19800, "20250716-013000", "16 July 2025 01:30 IST"}}}},
    {"UTC",
     {{{kJanuary, {2025, 1, 15, 12, 0}, 0, "20250115-120000", "15 January 2025 12:00 UTC"},
       {kJuly, {2025, 7, 15, 20, 0}, 0, "20250715-200000", "15 July 2025 20:00 UTC"}}},
     "GMT"},
};

void ExpectReadings(const Zone& zone) {
  for (const Reading& r : zone.readings) {
    SCOPED_TRACE(r.stamp);
    const std::optional<std::tm> local = platform::LocalTime(r.when);
    ASSERT_TRUE(local);
    EXPECT_EQ(
        (std::array<int, 5>{local->tm_year + 1900, local->tm_mon + 1, local->tm_mday, local->tm_hour, local->tm_min}),
        r.year_month_day_hour_minute);
    EXPECT_EQ(platform::LocalOffsetSeconds(r.when), r.offset);
    EXPECT_EQ(common::FormatTime(r.when, "{:%Y%m%d-%H%M%S}", common::Zone::Local), r.stamp);
    std::string guide = r.guide;
#ifdef _WIN32
    if (zone.windows_guide_zone != nullptr) guide = guide.substr(0, guide.rfind(' ') + 1) + zone.windows_guide_zone;
#endif
    EXPECT_EQ(localTimeText(std::chrono::system_clock::from_time_t(r.when)), guide);
  }
}

TEST(LocalZone, ReadsTheClockAndNamesTheZoneAsTheSystemSetsIt) {
  const std::optional<std::string> tz = platform::EnvironmentValue("TZ");
  ASSERT_TRUE(tz) << "run by CTest with TZ naming one of the zones of the table";
  const Zone* zone = nullptr;
  for (const Zone& z : kZones) {
    if (*tz == z.tz) zone = &z;
  }
  ASSERT_NE(zone, nullptr) << "no readings for TZ=" << *tz;
  ExpectReadings(*zone);
#ifdef _WIN32
  // The zone is the system's: a TZ the C runtime would read its own way
  // (here as UTC+5:30 all year) changes nothing.
  const testing::ScopedVariable misread("TZ", "XYZ-5:30");
  SCOPED_TRACE("with TZ=XYZ-5:30 in the program's environment");
  ExpectReadings(*zone);
#endif
}

}  // namespace
}  // namespace vesk::exceptionbook
