#include "platform/time_zone.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vesk::platform {
namespace {

TEST(TimeZone, NamesAWindowsZoneByItsIanaZonesAbbreviationForTheOffsetInForce) {
  const struct {
    const char* windows;
    long offset;
    const char* want;
  } cases[] = {
      {"W. Europe Standard Time", 3600, "CET"},
      {"W. Europe Standard Time", 7200, "CEST"},
      {"Central Europe Standard Time", 7200, "CEST"},
      {"Eastern Standard Time", -5 * 3600, "EST"},
      {"Eastern Standard Time", -4 * 3600, "EDT"},
      {"India Standard Time", 19800, "IST"},
      {"UTC", 0, "UTC"},
      {"Greenwich Standard Time", 0, "GMT"},
      {"GMT Standard Time", 0, "GMT"},
      {"GMT Standard Time", 3600, "BST"},
      // Summer time that is not an hour ahead, and a zone named by digits.
      {"Lord Howe Standard Time", 37800, "+1030"},
      {"Lord Howe Standard Time", 39600, "+11"},
      {"Arabian Standard Time", 4 * 3600, "+04"},
      {"SA Eastern Standard Time", -3 * 3600, "-03"},
      // An offset the zone's rule does not have (its rules changed, or summer
      // time was switched off by hand) is written as digits, not misnamed.
      {"W. Europe Standard Time", 0, "+00"},
      {"India Standard Time", 20700, "+0545"},
      // Zones the table does not know: the offset alone, whatever the name.
      {"", 3600, "+01"},
      {"Mitteleurop\xC3\xA4ische Zeit", 3600, "+01"},
      {"w. europe standard time", 3600, "+01"},
      {"W. Europe Standard Time ", 3600, "+01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.windows) + " " + std::to_string(c.offset));
    EXPECT_EQ(WindowsZoneAbbreviation(c.windows, c.offset), c.want);
  }
}

TEST(TimeZone, WritesAnOffsetWithoutANameAsTzdataDoes) {
  const struct {
    long offset;
    const char* want;
  } cases[] = {
      {0, "+00"},
      {3600, "+01"},
      {-3 * 3600, "-03"},
      {19800, "+0530"},
      {-(9 * 3600 + 1800), "-0930"},
      {14 * 3600, "+14"},
      {-12 * 3600, "-12"},
      {-(3600 + 1), "-010001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(NumericZoneAbbreviation(c.offset), c.want);
  }
}

}  // namespace
}  // namespace vesk::platform
