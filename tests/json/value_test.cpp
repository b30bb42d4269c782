/*
 * Checks the reading side of JSON: looking up members, dumping a parsed value back to text,
 * converting values into C++ variables, and copying values. A typical test parses a literal with
 * MustParse, then calls ReadMember or ReadValue, which report through a Status and deliver through
 * an out parameter. Out variables often start at a value the input doesn't contain, so an
 * untouched variable can be told from a written one. The final test repeats such reads on a
 * JsonTape, starting from its root node.
 */
#include "json/value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/reader.hpp"
#include "must_parse.hpp"

namespace vesk::json {
namespace {

using common::Status;

// The later duplicate wins whatever its spelling: "Weight":1 and "WEIGHT":2 give 2 for all three
// spellings of the name. "weigh" finds nothing and "weightx" is not taken for "weight", so whole
// names are compared, not prefixes.
TEST(JsonValue, FindTakesTheLastMemberIgnoringCase) {
  JsonValue doc = MustParse(R"({"Weight":1,"name":"x","WEIGHT":2,"weightx":3})");
  struct Case {
    std::string_view name;
    const char* want;  // null: no member
  } cases[] = {
      {"weight", "2"}, {"Weight", "2"}, {"wEiGhT", "2"}, {"weigh", nullptr}, {"", nullptr}, {"NAME", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const JsonValue* v = doc.Find(c.name);
    if (c.want == nullptr) {
      EXPECT_EQ(v, nullptr);
    } else {
      // ASSERT, not EXPECT, because the next line dereferences v.
      ASSERT_NE(v, nullptr);
      // A number is compared by its source text, so no conversion can hide a wrong match.
      EXPECT_EQ(v->kind() == JsonValue::Kind::Number ? v->NumberText() : v->AsString(), c.want);
    }
  }
  EXPECT_EQ(MustParse("[1]").Find("a"), nullptr) << "not an object";
}

TEST(JsonValue, DumpWritesCompactJsonAsRead) {
  struct Case {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {R"( { "b" : [ 1 , 2.50 , 1E3 , -0 ] , "a" : null , "a" : true } )",
       R"({"b":[1,2.50,1E3,-0],"a":null,"a":true})"},
      {R"("<a href=\"x\">&amp;</a>")", R"("<a href=\"x\">&amp;</a>")"},  // no HTML escaping
      {R"("\u0001\/\u2028")", R"("\u0001/\u2028")"},
      {"[]", "[]"},
      {"{}", "{}"},
      {"false", "false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(MustParse(c.in).Dump(), c.want);
  }
}

TEST(ReadValue, ReadsEachTypeFromItsOwnKind) {
  JsonValue doc = MustParse(
      R"({"name":"Ada","done":true,"weight":-42,"score":2.5e1,"tags":["a",null,"c"],"big":-9223372036854775808})");
  std::string name;
  bool done = false;
  std::int64_t weight = 0;
  std::int64_t big = 0;
  double score = 0;
  // The old entry has to be gone afterwards: a read replaces the list instead of appending to it.
  std::vector<std::string> tags{"old"};
  ASSERT_TRUE(ReadMember(doc, "name", name).ok());
  ASSERT_TRUE(ReadMember(doc, "done", done).ok());
  ASSERT_TRUE(ReadMember(doc, "weight", weight).ok());
  ASSERT_TRUE(ReadMember(doc, "big", big).ok());
  ASSERT_TRUE(ReadMember(doc, "score", score).ok());
  ASSERT_TRUE(ReadMember(doc, "TAGS", tags).ok());
  EXPECT_EQ(name, "Ada");
  EXPECT_TRUE(done);
  EXPECT_EQ(weight, -42);
  // The lowest int64 is the delicate one: its magnitude, 9223372036854775808, doesn't fit a
  // positive int64, so reading the digits first and negating afterwards would overflow.
  EXPECT_EQ(big, INT64_MIN);
  EXPECT_EQ(score, 25.0);
  EXPECT_EQ(tags, (std::vector<std::string>{"a", "", "c"})) << "a null element reads as an empty text";
}

// The last row is 2^64, too large for the int64 reader but exactly representable as a double, so
// size alone is no reason to refuse a number here.
TEST(ReadValue, ReadsAnyNumberAsDouble) {
  struct Case {
    std::string_view text;
    double want;
  } cases[] = {
      {"3", 3}, {"-0.5", -0.5}, {"1e3", 1000}, {"1E-2", 0.01}, {"18446744073709551616", 18446744073709551616.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    double out = -1;
    ASSERT_TRUE(ReadValue(MustParse(c.text), "x", out).ok());
    EXPECT_EQ(out, c.want);
  }
}

TEST(ReadValue, NullAndAbsenceLeaveTheFieldAsItWas) {
  JsonValue doc = MustParse(R"({"name":null,"done":null,"weight":null,"score":null,"tags":null})");
  std::string name = "keep";
  bool done = true;
  std::int64_t weight = 3;
  double score = 1.5;
  std::vector<std::string> tags{"keep"};
  // The empty prefix reaches members that are present but null; "missing_" builds names such as
  // "missing_weight" that the document lacks. Both count as success, so a caller can preset
  // defaults before reading.
  for (const char* prefix : {"", "missing_"}) {
    SCOPED_TRACE(prefix);
    std::string p = prefix;
    EXPECT_TRUE(ReadMember(doc, p + "name", name).ok());
    EXPECT_TRUE(ReadMember(doc, p + "done", done).ok());
    EXPECT_TRUE(ReadMember(doc, p + "weight", weight).ok());
    EXPECT_TRUE(ReadMember(doc, p + "score", score).ok());
    EXPECT_TRUE(ReadMember(doc, p + "tags", tags).ok());
    EXPECT_EQ(name, "keep");
    EXPECT_TRUE(done);
    EXPECT_EQ(weight, 3);
    EXPECT_EQ(score, 1.5);
    EXPECT_EQ(tags, std::vector<std::string>{"keep"});
  }
}

// Reads `member` of `object` into a fresh T: the case table's reader of each type.
template <class T>
Status ReadInto(const JsonValue& object, std::string_view member) {
  // Just the Status matters to the table, so the value read is dropped.
  T value;
  return ReadMember(object, member, value);
}

// The message combines the kind found, the member name and the type wanted. For a bad list element
// the name gains a zero-based index: in ["x",1] the number is reported as "mixed[1]".
TEST(ReadValue, RejectsTheWrongTypeNamingMemberAndWant) {
  JsonValue doc = MustParse(R"({"n":5,"s":"5","b":true,"a":["x"],"o":{},"mixed":["x",1]})");
  struct Case {
    std::string_view member;
    std::string_view want;
    // T doesn't appear in the signature of ReadInto, so one pointer type can hold the readers of
    // different types.
    Status (*read)(const JsonValue&, std::string_view);
  } cases[] = {
      {"n", R"(json: cannot read number into "n" (want a text))", &ReadInto<std::string>},
      {"b", R"(json: cannot read true or false into "b" (want a text))", &ReadInto<std::string>},
      {"s", R"(json: cannot read text into "s" (want true or false))", &ReadInto<bool>},
      {"s", R"(json: cannot read text into "s" (want a whole number))", &ReadInto<std::int64_t>},
      {"b", R"(json: cannot read true or false into "b" (want a number))", &ReadInto<double>},
      {"o", R"(json: cannot read object into "o" (want a list of texts))", &ReadInto<std::vector<std::string>>},
      {"a", R"(json: cannot read list into "a" (want a text))", &ReadInto<std::string>},
      {"mixed", R"(json: cannot read number into "mixed[1]" (want a text))", &ReadInto<std::vector<std::string>>},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Status s = c.read(doc, c.member);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Message(), c.want);
  }
}

// "a" is a good element and comes before the bad one, so a reader that filled tags in place would
// leave {"a"} or {"keep","a"} behind.
TEST(ReadValue, KeepsTheListWhenAnElementIsBad) {
  std::vector<std::string> tags{"keep"};
  EXPECT_FALSE(ReadValue(MustParse(R"(["a",true])"), "tags", tags).ok());
  EXPECT_EQ(tags, std::vector<std::string>{"keep"});
}

// Wholeness is judged by spelling, not value: 3.0, 3e0 and 1E3 are refused though they equal
// integers. The range has its own message, checked one step past either end: 9223372036854775807
// is read, 9223372036854775808 is not.
TEST(ReadValue, AcceptsOnlyWholeNumbersWithinInt64) {
  struct Case {
    std::string_view text;
    std::string_view error;  // empty: reads fine
  } cases[] = {
      {"0", ""},
      {"-0", ""},
      {"9223372036854775807", ""},
      {"-9223372036854775808", ""},
      {"3.0", R"(json: "weight" must be a whole number, not 3.0)"},
      {"3e0", R"(json: "weight" must be a whole number, not 3e0)"},
      {"1E3", R"(json: "weight" must be a whole number, not 1E3)"},
      {"2.5", R"(json: "weight" must be a whole number, not 2.5)"},
      {"9223372036854775808", R"(json: "weight" must be a whole number within 64 bits, not 9223372036854775808)"},
      {"-9223372036854775809", R"(json: "weight" must be a whole number within 64 bits, not -9223372036854775809)"},
      {"18446744073709551616", R"(json: "weight" must be a whole number within 64 bits, not 18446744073709551616)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::int64_t weight = 7;
    Status s = ReadValue(MustParse(c.text), "weight", weight);
    if (c.error.empty()) {
      ASSERT_TRUE(s.ok()) << s.error().Message();
      // An integer has no negative zero, so "-0" prints back as "0".
      EXPECT_EQ(std::to_string(weight), c.text == "-0" ? "0" : c.text);
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().Message(), c.error);
      EXPECT_EQ(weight, 7);
    }
  }
}

// 1e-400 lies below the smallest double, about 5e-324. Such underflow is a success that yields
// zero, not a range error.
TEST(ReadValue, ReadsANumberTooSmallForADoubleAsZero) {
  for (std::string_view text : {"1e-400", "-1e-400"}) {
    SCOPED_TRACE(text);
    double out = 1;
    ASSERT_TRUE(ReadValue(MustParse(text), "score", out).ok());
    EXPECT_EQ(out, 0.0);
    // Needed besides the comparison above, because -0.0 == 0.0 holds: this is what shows that the
    // sign survives.
    EXPECT_EQ(std::signbit(out), text.starts_with('-'));
  }
}

TEST(JsonValue, CopiesAndAssignmentsKeepBothValuesWhole) {
  const std::string text = R"({"a":[1,{"b":[true,null,"x"]}],"c":{"d":{}}})";
  JsonValue original = MustParse(text);
  JsonValue copy(original);
  JsonValue assigned = MustParse("[0]");
  // The target already holds [0], so assignment has to replace old contents, unlike the copy
  // construction above.
  assigned = original;
  EXPECT_EQ(copy.Dump(), text);
  EXPECT_EQ(assigned.Dump(), text);
  // A part of a value copied, or moved, over the whole of it.
  JsonValue part = original;
  // The source lives inside the target. Assignment must secure the new contents before it releases
  // the old ones, or it would read from a destroyed member.
  part = part.Members()[0].second;
  EXPECT_EQ(part.Dump(), R"([1,{"b":[true,null,"x"]}])");
  // The same overlap for a move. Items() gives const access, so without the cast std::move would
  // select the copy assignment instead.
  part = std::move(const_cast<JsonValue&>(part.Items()[1]));
  EXPECT_EQ(part.Dump(), R"({"b":[true,null,"x"]})");
  JsonValue self = original;
  self = self;
  EXPECT_EQ(self.Dump(), text);
  // The original still dumps in full after its copies were overwritten, so they share no
  // changeable state with it.
  EXPECT_EQ(original.Dump(), text);
}

TEST(JsonTape, FindsTheLastMemberIgnoringCaseAndReadsItsValues) {
  auto tape = ParseJsonTape(R"({"Version":"x","name":"a\u00e9","VERSION":7,"n":2.5,"e":{}})", JsonRules::Request,
                            JsonExtent::FirstValue);
  ASSERT_TRUE(tape.ok()) << tape.error().Message();
  const JsonTape::Node root = tape->Root();
  std::int64_t version = 0;
  std::string name;
  double n = 0;
  EXPECT_TRUE(ReadMember(root, "version", version).ok());
  EXPECT_EQ(version, 7);
  EXPECT_TRUE(ReadMember(root, "NAME", name).ok());
  EXPECT_EQ(name, "a\u00e9");
  EXPECT_TRUE(ReadMember(root, "n", n).ok());
  EXPECT_EQ(n, 2.5);
  EXPECT_FALSE(root.Find("absent").has_value());
  // Nodes produce the same error wording as JsonValue, so callers can switch between the two
  // without changing what users see.
  EXPECT_EQ(ReadMember(root, "n", version).error().Message(), R"(json: "n" must be a whole number, not 2.5)");
  EXPECT_EQ(ReadMember(root, "e", name).error().Message(), R"(json: cannot read object into "e" (want a text))");
}

}  // namespace
}  // namespace vesk::json
