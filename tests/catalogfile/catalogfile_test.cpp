// The frame both catalog files share: the record-key order, the reading of
// the top-level object into entries and the fixed layout around them.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "catalogfile/catalogfile.hpp"

namespace vesk::catalogfile {
namespace {

using common::Status;
using json::JsonValue;
using Texts = std::vector<std::string>;

// Whole numbers compare by value, so "2" comes before "10", and other keys compare by their bytes,
// so "B" comes before "a". Between the two kinds, the place of the other key decides.
TEST(RecordKeyLess, OrdersWholeNumbersByValueAndOtherKeysByBytes) {
  struct Case {
    std::string_view a, b;
    bool want;
  };
  // "1 " is no whole number and sorts after "2", although its bytes are lower; "" and " 1" sort
  // ahead of "1". The last pair straddles the largest signed 64-bit value, so a number that does
  // not fit must neither wrap round nor tie with it.
  const Case cases[] = {
      {"2", "10", true},  {"10", "2", false}, {"10", "B", true},
      {"B", "a", true},   {"10", "9a", true}, {"A", "a", true},
      {"-5", "3", true},  {"+2", "10", true}, {"9", "10", true},
      {"10", "1a", true}, {"", "1", true},    {"1", "1", false},
      {" 1", "1", true},  {"1 ", "2", false}, {"9223372036854775807", "9223372036854775808", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
    EXPECT_EQ(RecordKeyLess(c.a, c.b), c.want);
  }
}

// Sorting needs an order without ties or cycles. Comparing mixed pairs by plain bytes would break
// it: "2" is before "10" by value, "10" before "1a" by bytes, and "1a" before "2" by bytes again.
TEST(RecordKeyLess, IsAStrictTotalOrderOnMixedKeys) {
  // "1", "01" and "+1" have one value but are different keys, so they still need a fixed order.
  // Lone signs and numbers at or past the 64-bit limits probe where a key stops being a whole
  // number.
  const std::vector<std::string> keys = {"",
                                         "1",
                                         "01",
                                         "+1",
                                         "-1",
                                         "2",
                                         "9",
                                         "10",
                                         "1a",
                                         "9a",
                                         "a",
                                         "B",
                                         "-",
                                         "+",
                                         " 7",
                                         "7 ",
                                         ".5",
                                         "-x",
                                         "99999999999999999999",
                                         "-9223372036854775808",
                                         "9223372036854775807"};
  for (const std::string& a : keys) {
    EXPECT_FALSE(RecordKeyLess(a, a)) << a;
    for (const std::string& b : keys) {
      if (a != b) {
        // Two different keys must compare as less in exactly one direction; equal answers would
        // mean a tie or a contradiction.
        EXPECT_NE(RecordKeyLess(a, b), RecordKeyLess(b, a)) << a << " / " << b;
      }
      for (const std::string& c : keys) {
        if (RecordKeyLess(a, b) && RecordKeyLess(b, c)) {
          EXPECT_TRUE(RecordKeyLess(a, c)) << a << " < " << b << " < " << c;
        }
      }
    }
  }
}

// An entry of a small file: its "n" member's text, refused by the check when it is "bad".
Status ReadName(const JsonValue& value, std::string& out) {
  if (value.kind() != JsonValue::Kind::Object) return common::Error::New("want an object");
  // A missing "n", or one that is not text, leaves the output untouched, so a value left over from
  // an earlier entry would show up in the result.
  if (const JsonValue* n = value.Find("n"); n != nullptr && n->kind() == JsonValue::Kind::String) out = n->AsString();
  return {};
}

// One rule looks at the entry alone and the other needs its key as well, which shows that the
// reader hands both to the check.
Status CheckName(std::string_view key, const std::string& name) {
  if (name == "bad") return common::Error::New("json: \"n\" is bad");
  if (key == "checked" && name.empty()) return common::Error::New("checked without a name");
  return {};
}

// A refusal must name the entry with its key in JSON quotes, so a"b appears as "a\"b". It also
// ends the read: with "x" and "y" both wrong, only "x" is reported.
TEST(ReadFile, ReadsEachMemberIntoAFreshEntryAndNamesTheRefusedOne) {
  struct Case {
    const char* name;
    std::string_view bytes;
    std::map<std::string, std::string> want;
    std::string error;  // empty: read
  } cases[] = {
      {"null is an empty file", "null", {}, ""},
      {"an empty object", " {} ", {}, ""},
      {"entries by key", R"({"2": {"n": "b"}, "10": {"n": "a"}})", {{"10", "a"}, {"2", "b"}}, ""},
      // The later entry replaces the earlier whole: no "n" leaves it empty.
      {"a repeated key", R"({"1": {"n": "a"}, "1": {}})", {{"1", ""}}, ""},
      {"a list", "[]", {}, "json: cannot read list into a catalog file (want an object)"},
      {"a text", R"("x")", {}, "json: cannot read text into a catalog file (want an object)"},
      {"the entry's own error", R"({"1": {"n": "a"}, "a\"b": {"n": "bad"}})", {}, R"(entry "a\"b": json: "n" is bad)"},
      {"the first refusal ends the read", R"({"x": 1, "y": {"n": "bad"}})", {}, R"(entry "x": want an object)"},
      {"the check sees the key",
       R"({"checked": {"n": "a"}, "checked": {}})",
       {},
       R"(entry "checked": checked without a name)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reader turns JSON into an entry and the check runs on the outcome, so a repeated key is
    // checked each time it appears and not only for the entry that remains.
    auto file = ReadFile<std::string>(c.bytes, ReadName, CheckName);
    if (c.error.empty()) {
      ASSERT_TRUE(file.ok()) << file.error().Message();
      EXPECT_EQ(*file, c.want);
    } else {
      ASSERT_FALSE(file.ok());
      EXPECT_EQ(file.error().Message(), c.error);
    }
  }
}

TEST(ReadFile, RefusesTextThatIsNoJSONValue) {
  // Empty and cut-off text, a second value after the first, and a byte order mark in front of an
  // object are all refused.
  for (std::string_view bytes :
       {std::string_view(""), std::string_view("{"), std::string_view("{} {}"), std::string_view("\xEF\xBB\xBF{}")}) {
    SCOPED_TRACE(bytes);
    EXPECT_FALSE(ReadFile<std::string>(bytes, ReadName, CheckName).ok());
  }
}

// Each entry written as its text with a marker line, to show where the frame puts it.
Status WriteText(const std::string& entry, std::string& out) {
  // The error carries no key, since adding it is the frame's part.
  if (entry == "bad") return common::Error::New("cannot write");
  out += "[" + entry + "\n    ]";
  return {};
}

// The writer supplies only the value; the frame adds the key, the indent of two blanks, the commas
// between entries and the final line end. With no entries the braces still stand on lines of their
// own.
TEST(WriteFile, LaysEntriesOutInRecordKeyOrderWithTheirKeysEscaped) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> file;
    std::string want;
  } cases[] = {
      {"no entries", {}, "{\n}\n"},
      {"one", {{"7", "a"}}, "{\n  \"7\": [a\n    ]\n}\n"},
      {"numbers by value, then other keys",
       {{"b", "4"}, {"10", "2"}, {"2", "1"}, {"B", "3"}},
       "{\n  \"2\": [1\n    ],\n  \"10\": [2\n    ],\n  \"B\": [3\n    ],\n  \"b\": [4\n    ]\n}\n"},
      {"a key escaped as HTML-safe JSON", {{"<a&b>", "x"}}, "{\n  \"\\u003ca\\u0026b\\u003e\": [x\n    ]\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = WriteFile(c.file, WriteText);
    ASSERT_TRUE(text.ok()) << text.error().Message();
    EXPECT_EQ(*text, c.want);
  }
}

TEST(WriteFile, NamesTheEntryThatCannotBeWritten) {
  // Both "2" and "3" would fail, but the error names "2", so writing stops at the first failure in
  // record-key order.
  auto text = WriteFile(std::map<std::string, std::string>{{"1", "a"}, {"2", "bad"}, {"3", "bad"}}, WriteText);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().Message(), R"(entry "2": cannot write)");
}

TEST(SortedKeys, PutsAFileInTheOrderItIsWrittenAndImported) {
  // The map itself holds these keys by bytes, with "10" and "1a" ahead of "9". The sort moves "9"
  // in front of "10" and leaves "" first.
  std::map<std::string, int> file = {{"a", 0}, {"10", 0}, {"9", 0}, {"", 0}, {"-1", 0}, {"1a", 0}, {"B", 0}};
  EXPECT_EQ(SortedKeys(file), (Texts{"", "-1", "9", "10", "1a", "B", "a"}));
}

// Five problems are listed in full. From the sixth on only the number left over is given, so six
// end in "and 1 more".
TEST(SummarizeProblems, ListsFiveAndCountsTheRest) {
  struct Case {
    Texts problems;
    const char* want;
  } cases[] = {
      {{}, ""},
      {{"a"}, "a"},
      {{"a", "b", "c", "d", "e"}, "a; b; c; d; e"},
      {{"a", "b", "c", "d", "e", "f"}, "a; b; c; d; e; and 1 more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(SummarizeProblems(c.problems), c.want);
  }
}

TEST(Refusal, PrefixesTheFixedErrorAndStaysRecognisable) {
  const common::Error fixed = common::Error::New("not a catalog file");
  common::Error refused = Refusal(fixed, "it holds no entries");
  EXPECT_EQ(refused.Message(), "not a catalog file: it holds no entries");
  EXPECT_TRUE(refused.Is(fixed));
  // Recognition goes by the error itself and not by its text: a new error with the same message
  // does not match, so callers must compare with the shared fixed one.
  EXPECT_FALSE(refused.Is(common::Error::New("not a catalog file")));
}

}  // namespace
}  // namespace vesk::catalogfile
