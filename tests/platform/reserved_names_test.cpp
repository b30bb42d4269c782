/*
 * Two table-driven tests pin down which file names count as Windows devices. One feeds single
 * names to IsReservedName, the other feeds whole paths to CheckReservedNames and also inspects the
 * error that comes back. Rows are independent of each other, and each is traced by its input so
 * that a failure shows which one broke.
 */
#include "platform/reserved_names.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vesk::platform {
namespace {

using common::Status;

TEST(ReservedNames, DevicesInEveryFormWindowsReadsThemAndNothingElse) {
  struct Case {
    std::string name;
    bool reserved;
  };
  // Non-ASCII names are spelled as UTF-8 bytes: C2 B9 after "com" must match as a pair, while a
  // lone C2 must not.
  const Case cases[] = {
      {"con", true},
      {"CON", true},
      {"Con", true},
      {"prn", true},
      {"aux", true},
      {"nul", true},
      {"NUL", true},
      {"conin$", true},
      {"CONOUT$", true},
      {"com1", true},
      {"COM9", true},
      {"com0", true},
      {"lpt1", true},
      {"LPT9", true},
      {"com\xC2\xB9", true},  // superscript one
      {"LPT\xC2\xB3", true},
      // with an extension, or several
      {"con.json", true},
      {"nul.db", true},
      {"COM1.db", true},
      {"aux.tar.gz", true},
      {"Lpt2.JSON", true},
      // dots and blanks after the device's name, which Windows drops
      {"con.", true},
      {"nul...", true},
      {"aux ", true},
      {"aux . txt", true},
      {"com1 .db", true},
      {"prn:stream", true},
      // names that only look alike
      {"", false},
      {"co", false},
      {"conx", false},
      {"icon", false},
      {"console.json", false},
      {"nullable.db", false},
      {"auxiliary", false},
      {"com", false},
      {"com10", false},
      {"com1x.db", false},
      {"lpt", false},
      {"lptA", false},
      {"com\xC2\xB4", false},  // an acute accent, not a digit
      {"com\xC2", false},
      {" con", false},
      {"_con", false},
      {"con_", false},
      {"veskapp.db", false},
      {"jira_snapshot_1.json", false},
      {".con", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // EXPECT lets the loop go on, so one run reports every wrong row.
    EXPECT_EQ(IsReservedName(c.name), c.reserved);
  }
}

TEST(ReservedNames, APathIsRefusedForAnyOfItsElementsWithTheElementNamed) {
  struct Case {
    std::string path;
    std::string refused;  // the element the message names; empty when the path passes
  };
  // Both slashes separate elements, and "/dev/null" passes because "null" is not "nul". A hex
  // escape swallows any hex digits that follow it, so split the literal if the next letter is a to
  // f.
  const Case cases[] = {
      {"NUL", "NUL"},
      {"nul.db", "nul.db"},
      {"data/con.db", "con.db"},
      {"C:\\Users\\J\xC3\xB6rg\\aux\\v.db", "aux"},
      {"/tmp/COM1/v.db", "COM1"},
      {"exports\\jira\\lpt1.json", "lpt1.json"},
      {"a/b/c/", ""},
      {"", ""},
      {"/dev/null", ""},
      {"veskapp.db", ""},
      {"C:\\Users\\J\xC3\xB6rg M\xC3\xBCller\\\xE3\x83\x87\xE3\x83\xBC\xE3\x82\xBF\\v.db", ""},
      {":memory:", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Status checked = CheckReservedNames(c.path);
    if (c.refused.empty()) {
      EXPECT_TRUE(checked) << checked.error().Message();
      continue;
    }
    // ASSERT leaves the test here, because the lines below read an error that a passing status
    // would not hold.
    ASSERT_FALSE(checked);
    EXPECT_TRUE(checked.error().Is(ErrReservedName));
    // Only the element is quoted, in its original case: "/tmp/COM1/v.db" yields "COM1".
    EXPECT_EQ(checked.error().Message(), "\"" + c.refused + "\": the name is reserved for a device on Windows");
  }
}

}  // namespace
}  // namespace vesk::platform
