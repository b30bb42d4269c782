/*
 * Fixes the text forms of cell references and the rule for tab names. Each test loops over its own
 * table and traces the row's input or expected text, so a failure names the row. The tables keep
 * to the edges, where a change in quoting, anchoring or counting shows first.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "xlsx/xlsx.hpp"
#include "xlsx/xlsx_internal.hpp"

namespace vesk::xlsx {
namespace {

// No digit stands for zero, so Z is followed by AA: 52 is 1*26 + 26, hence AZ, and 703 is 1*676 +
// 1*26 + 1, hence AAA. Numbers below 1 give an empty text.
TEST(Col, CountsInBijectiveBase26) {
  const struct {
    int n;
    std::string_view want;
  } cases[] = {
      {1, "A"},    {26, "Z"},    {27, "AA"},     {52, "AZ"}, {53, "BA"},
      {702, "ZZ"}, {703, "AAA"}, {16384, "XFD"}, {0, ""},    {-5, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(Col(c.n), c.want);
  }
}

// The arguments also take the column first, the reverse of Sheet::Set, and a range takes its first
// corner before its last.
TEST(Ref, PutsTheColumnFirstInEveryForm) {
  const struct {
    std::string got;
    std::string_view want;
  } cases[] = {
      {Ref(1, 5), "A5"},
      {Ref(28, 10), "AB10"},
      {Abs(2, 5), "$B$5"},
      {Range(1, 5, 24, 20), "A5:X20"},
      {AbsRange(11, 6, 11, 40), "$K$6:$K$40"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.want));
    EXPECT_EQ(c.got, c.want);
  }
}

// A leading digit, a space or a non-ASCII letter is enough to need quotes, and an apostrophe
// inside them is doubled.
TEST(SheetRef, QuotesEveryNameThatIsNotAPlainIdentifier) {
  const struct {
    std::string_view sheet, ref, want;
  } cases[] = {
      {"Summary", "$B$5", "Summary!$B$5"},
      {"DORA_data2", "A1", "DORA_data2!A1"},
      {"Q1", "A1", "Q1!A1"},  // looks like a cell reference, still bare
      {"Selected NFRs", "A1", "'Selected NFRs'!A1"},
      {"O'Brien", "A1", "'O''Brien'!A1"},
      {"2024", "A1", "'2024'!A1"},
      {"Übersicht", "A1", "'Übersicht'!A1"},
      {"a-b", "A1", "'a-b'!A1"},
      {"", "A1", "''!A1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sheet));
    EXPECT_EQ(SheetRef(c.sheet, c.ref), c.want);
  }
}

// Each side of the colon is judged alone: in A1:B only the first side gets anchors.
TEST(Absolute, AnchorsEveryPartThatHasLettersBeforeItsDigits) {
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"A5:X20", "$A$5:$X$20"}, {"AB7", "$AB$7"}, {"A:B", "A:B"},     {"12", "12"},
      {"3:7", "3:7"},           {"", ""},         {"A1:B", "$A$1:B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(absolute(c.in), c.want);
  }
}

// An apostrophe is refused only at the ends of a name.
TEST(ValidSheetName, AcceptsWhatExcelAcceptsAsATabName) {
  const struct {
    std::string name;
    bool want;
  } cases[] = {
      {"How to use", true},
      {"DORA data", true},
      {"a'b", true},
      {std::string(31, 'x'), true},
      {std::string(32, 'x'), false},
      // Code points, not bytes: 31 two-byte letters fit.
      {[] {
         // These 31 letters take 62 bytes, so a limit counted in bytes would refuse them.
         std::string s;
         for (int i = 0; i < 31; ++i) s += "é";
         return s;
       }(),
       true},
      {[] {
         std::string s;
         for (int i = 0; i < 32; ++i) s += "é";
         return s;
       }(),
       false},
      {"", false},
      {"'quoted", false},
      {"quoted'", false},
      {"a[b", false},
      {"a]b", false},
      {"a:b", false},
      {"a*b", false},
      {"a?b", false},
      {"a/b", false},
      {"a\\b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validSheetName(c.name), c.want);
  }
}

}  // namespace
}  // namespace vesk::xlsx
