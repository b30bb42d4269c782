/*
 * Checks how a catalog travels between JSON bytes and a File, in both directions, and how an id
 * becomes plain text. Tests that expect success go through MustRead and MustMarshal, which record
 * a failure and hand back an empty value so that the test runs on. Tests of refusals call
 * ReadBytes or Marshal directly and look at the error. SampleFile feeds both the golden layout and
 * the round trip, where written bytes are read and written again. The tests share no state, so
 * they can run in any order.
 */
#include "nfrfile/nfrfile.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "nfrfile/nfrfile_internal.hpp"
#include "support/golden.hpp"

namespace vesk::nfrfile {
namespace {

// A parse failure is recorded without stopping the test, and the default value returned then makes
// the later comparisons fail instead of touching a missing result.
json::JsonValue Json(std::string_view text) {
  auto v = json::ParseJson(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(v).value() : json::JsonValue();
}

// The error is read only when there is one; the conditional in the message keeps a successful read
// from asking for it.
File MustRead(std::string_view bytes) {
  auto file = ReadBytes(bytes);
  EXPECT_TRUE(file.ok()) << (file.ok() ? "" : file.error().Message());
  return file.ok() ? std::move(file).value() : File();
}

// On failure the empty string cannot pass for a catalog, because even an empty File is written as
// two lines.
std::string MustMarshal(const File& file) {
  auto out = Marshal(file);
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().Message());
  return out.ok() ? std::move(out).value() : std::string();
}

// Integer and text keys, every kind of id, an entry without weight, and
// '<', '>' and '&' both in a key and in texts.
File SampleFile() {
  File file;
  // Keys go in out of their written order, "10" before "2", so the output cannot simply follow the
  // order of insertion here.
  file["10"] = Entry{.Summary = "Encrypt data <at rest> & in transit",
                     .ID = 12.0,
                     .IssueType = "Story",
                     .Description = "Line one\nline \"two\"",
                     .NISTMapping = "SC-28, SC-8(1)",
                     .AdditionalDetails = "",
                     .Implementation = "TLS 1.3",
                     .Domain = "Cryptography",
                     .Weight = 5};
  // The id is built as a std::string outright, which leaves no doubt about which kind of id the
  // literal becomes.
  file["2"] = Entry{.Summary = "Log every sign-in",
                    .ID = std::string("A-7"),
                    .IssueType = "",
                    .Description = "",
                    .NISTMapping = "AU-2",
                    .AdditionalDetails = "",
                    .Implementation = "",
                    .Domain = "Logging",
                    .Weight = 0};
  file["a<b>&c"] = Entry{.Summary = "Text key",
                         .ID = std::monostate(),
                         .IssueType = "",
                         .Description = "",
                         .NISTMapping = "",
                         .AdditionalDetails = "",
                         .Implementation = "",
                         .Domain = "",
                         .Weight = 1};
  file["B"] = Entry{.Summary = "Flag id",
                    .ID = true,
                    .IssueType = "",
                    .Description = "",
                    .NISTMapping = "",
                    .AdditionalDetails = "",
                    .Implementation = "",
                    .Domain = "",
                    .Weight = 3};
  file["1.5"] = Entry{.Summary = "Fraction id",
                      .ID = 1.5,
                      .IssueType = "",
                      .Description = "",
                      .NISTMapping = "",
                      .AdditionalDetails = "",
                      .Implementation = "",
                      .Domain = "",
                      .Weight = 2};
  return file;
}

// The comparison is on whole bytes, so a change in spacing, key order or escaping fails here even
// if the JSON means the same.
TEST(Marshal, WritesTheFixedLayout) {
  std::string out = MustMarshal(SampleFile());
  EXPECT_EQ(out, testsupport::Golden(VESK_TESTDATA "/catalog.golden.json", out));
}

// Comparing bytes rather than File values also catches a value that is read back as another kind,
// such as an id 12 that returns as the text "12".
TEST(Marshal, GivesTheSameBytesAfterReadingItsOwnOutput) {
  std::string first = MustMarshal(SampleFile());
  EXPECT_EQ(MustMarshal(MustRead(first)), first);
}

TEST(Marshal, WritesAnEmptyCatalogAsTwoLines) { EXPECT_EQ(MustMarshal(File()), "{\n}\n"); }

TEST(Marshal, OrdersWholeNumberKeysByValueAndOtherKeysByBytes) {
  File file;
  // Indexing with a new key adds an entry with default fields, which is enough because only the
  // keys are compared.
  for (std::string key : {"a", "B", "10", "2", "-4", "+3", "9a"}) file[key];
  std::string out = MustMarshal(file);
  std::vector<std::string> keys;
  // The parsed document stays in a local for the whole loop; as a temporary inside the loop's
  // range it could be gone before the first key is read.
  json::JsonValue doc = Json(out);
  for (const auto& [key, value] : doc.Members()) keys.push_back(key);
  // Whole numbers come first by value, and a plus sign counts as part of one: -4, 2, +3, 10. The
  // rest follow by first byte: "9a" (0x39), "B" (0x42), "a" (0x61). "9a" is no whole number, so it
  // stands after 10.
  EXPECT_EQ(keys, (std::vector<std::string>{"-4", "2", "+3", "10", "9a", "B", "a"}));
}

// JSON has no spelling for infinity or NaN, so writing must fail as a whole rather than give text
// that no parser accepts.
TEST(Marshal, RefusesAnIdNumberThatJsonCannotHold) {
  for (double id : {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    SCOPED_TRACE(id);
    File file;
    file["1"].ID = id;
    EXPECT_FALSE(Marshal(file).ok());
  }
}

TEST(MarshalEntry, PutsEachMemberOnItsOwnLine) {
  auto text = marshalEntry(Entry{.Summary = "s",
                                 .ID = Json(R"({"b": [1, 2]})"),
                                 .IssueType = "",
                                 .Description = "",
                                 .NISTMapping = "",
                                 .AdditionalDetails = "",
                                 .Implementation = "",
                                 .Domain = "",
                                 .Weight = 0});
  ASSERT_TRUE(text.ok());
  // Members are indented by six spaces and the closing brace by four, with no newline at the end,
  // so the text fits behind a key of the catalog. The object id stays compact on its line, and a
  // Weight of 0 is left out altogether.
  EXPECT_EQ(*text,
            "{\n      \"Summary\": \"s\",\n      \"ID\": {\"b\":[1,2]},\n      \"Issue Type\": \"\",\n"
            "      \"Description\": \"\",\n      \"NIST Mapping\": \"\",\n      \"Additional Details\": \"\",\n"
            "      \"Implementation\": \"\",\n      \"Domain\": \"\"\n    }");
}

// When two spellings name the same member, the later one wins: "SUMMARY" gives "first", then
// "Summary" replaces it with "second". The same holds for a repeated entry key.
TEST(ReadBytes, MatchesMemberNamesWithoutRegardToCase) {
  File file = MustRead(R"({
    "1": {"summary": "x", "Weight": 0},
    "2": {"SUMMARY": "first", "Summary": "second", "issue type": "Story", "nist mapping": "AC-2", "Other": 1},
    "3": null,
    "3": {"Summary": "later entry wins"},
    "4": {"Summary": "s", "Weight": null, "ID": 5, "ID": null}
  })");
  EXPECT_EQ(file.at("1").Summary, "x");
  EXPECT_EQ(file.at("1").Weight, 0);
  EXPECT_EQ(file.at("2").Summary, "second");
  EXPECT_EQ(file.at("2").IssueType, "Story");
  EXPECT_EQ(file.at("2").NISTMapping, "AC-2");
  EXPECT_EQ(file.at("3").Summary, "later entry wins");
  EXPECT_EQ(file.at("4").Weight, 0);
  // A null is not skipped here: it clears the 5 that the earlier "ID" had set.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(file.at("4").ID));
  // A null document reads as a catalog without entries, while a null entry still exists under its
  // key with default fields; at() would throw if it did not.
  EXPECT_TRUE(MustRead("null").empty());
  EXPECT_EQ(MustRead(R"({"n": null})").at("n").Summary, "");
}

// Members that the entry does not define are ignored, whatever number they
// hold: only a field that reads a number needs it to fit a double.
TEST(ReadBytes, IgnoresANumberBeyondADoubleInAMemberNothingReads) {
  // The largest double is about 1.8e308, so 1e400 does not fit. The second input puts such numbers
  // inside a list and an object to show that nested values are passed over too.
  for (std::string_view bytes : {R"({"1": {"Summary": "s", "Extra": 1e400}})",
                                 R"({"1": {"Summary": "s", "Extra": [-1e400, {"x": 1e99999}]}})"}) {
    SCOPED_TRACE(bytes);
    File file = MustRead(bytes);
    EXPECT_EQ(file.at("1").Summary, "s");
  }
}

TEST(ReadBytes, RefusesTheWholeFileForOneBadValue) {
  struct Case {
    std::string_view bytes;
    std::string_view message;
  };
  // Each message needs only to occur within the error. Byte positions count from one: in "{}\n{}"
  // the second brace is byte 4. A weight is judged by its spelling, so 3.0 and 3e0 are refused
  // although their value is whole, and the twenty-digit weight exceeds 64 bits.
  const Case cases[] = {
      {"\xEF\xBB\xBF{}", "byte-order mark"},
      {"{}\n{}", "unexpected text after the value at byte 4"},
      {"[]", "cannot read list into a catalog file"},
      {"true", "cannot read true or false into a catalog file"},
      {R"({"1": "entry"})", R"(entry "1": json: cannot read text into an entry)"},
      {R"({"1": {"Summary": 5}})", "\"Summary\""},
      {R"({"1": {"Domain": ["a"]}})", "\"Domain\""},
      {R"({"1": {"Weight": 2.5}})", "whole number"},
      {R"({"1": {"Weight": 3.0}})", "whole number"},
      {R"({"1": {"Weight": 3e0}})", "whole number"},
      {R"({"1": {"Weight": "3"}})", "\"Weight\""},
      {R"({"1": {"Weight": 99999999999999999999}})", "64 bits"},
      {R"({"1": {"ID": 1e400}})", R"(entry "1": json: "ID" must be a number within a double's range, not 1e400)"},
  };
  for (const Case& c : cases) {
    // Printing through PrintToString escapes the unprintable bytes, so the byte-order mark shows
    // up in a failure report.
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    auto file = ReadBytes(c.bytes);
    ASSERT_FALSE(file.ok());
    EXPECT_NE(file.error().Message().find(c.message), std::string::npos) << file.error().Message();
  }
}

// PostgreSQL cannot hold a NUL in a text (libpq would cut it there), so the
// reader refuses one in every text that the import stores, on every engine.
TEST(ReadBytes, RefusesATextHoldingANulNamingTheEntryAndTheField) {
  struct Case {
    std::string_view bytes;
    std::string_view message;  // the whole message
  };
  const Case cases[] = {
      {R"({"1": {"Summary": "Policy\u0000Hidden tail"}})", R"(entry "1": json: "Summary" holds a NUL character)"},
      {R"({"1": {"summary": "x", "ID": "A-\u00007"}})", R"(entry "1": json: "ID" holds a NUL character)"},
      {R"({"1": {"Summary": "x", "Issue Type": "\u0000"}})", R"(entry "1": json: "Issue Type" holds a NUL character)"},
      {R"({"1": {"Summary": "x", "description": "a\u0000"}})",
       R"(entry "1": json: "Description" holds a NUL character)"},
      {R"({"1": {"Summary": "x", "NIST Mapping": "AC-2\u0000"}})",
       R"(entry "1": json: "NIST Mapping" holds a NUL character)"},
      {R"({"1": {"Summary": "x", "Additional Details": "\u0000"}})",
       R"(entry "1": json: "Additional Details" holds a NUL character)"},
      {R"({"1": {"Summary": "x", "Implementation": "\u0000"}})",
       R"(entry "1": json: "Implementation" holds a NUL character)"},
      {R"({"1": {"Summary": "x", "Domain": "\u0000"}})", R"(entry "1": json: "Domain" holds a NUL character)"},
      {R"({"1": {"Summary": "x"}, "2\u0000": {"Summary": "y"}})",
       R"(entry "2\x00": json: the key holds a NUL character)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    auto file = ReadBytes(c.bytes);
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.error().Message(), c.message);
  }
  // An "ID" list or object is kept as compact JSON, where the NUL stays an escape.
  EXPECT_EQ(IDToString(MustRead(R"({"1": {"Summary": "x", "ID": ["a\u0000b"]}})").at("1").ID), R"(["a\u0000b"])");
  // Members the entry does not define are not stored, so their texts do not count.
  EXPECT_EQ(MustRead(R"({"1": {"Summary": "x", "Other": "\u0000"}})").at("1").Summary, "x");
}

TEST(IDToString, WritesEachKindOfId) {
  struct Case {
    std::string_view json;  // the "ID" member as the file has it
    std::string_view want;
  };
  // Numbers are rounded to six decimals and lose trailing zeros: 1.23456789 gives 1.234568, and
  // -0.0000001 rounds to zero but keeps its sign. The twenty-digit number comes out as the nearest
  // double. Texts are trimmed yet never read as numbers, so "007" keeps its zeros, and an object
  // keeps its member order.
  const Case cases[] = {
      {"null", ""},
      {"12", "12"},
      {"1.5", "1.5"},
      {"1.50", "1.5"},
      {"1.23456789", "1.234568"},
      {"0.0000001", "0"},
      {"-2", "-2"},
      {"-0.0000001", "-0"},
      {"1e3", "1000"},
      {"12345678901234567890", "12345678901234567168"},
      {"0.0078125", "0.007812"},  // an exact half rounds to even
      {R"("  A-7 ")", "A-7"},
      {R"("007")", "007"},
      {"true", "true"},
      {"false", "false"},
      {R"([1, "a"])", R"([1,"a"])"},
      {R"({"b": 1, "a": 2})", R"({"b":1,"a":2})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // Each id passes through the reader inside a whole entry, so the case covers the kind chosen
    // on reading as well as the text.
    File file = MustRead(R"({"k": {"ID": )" + std::string(c.json) + "}}");
    EXPECT_EQ(IDToString(file.at("k").ID), c.want);
  }
  EXPECT_EQ(IDToString(IDValue()), "");
}

}  // namespace
}  // namespace vesk::nfrfile
