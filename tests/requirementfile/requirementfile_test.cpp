/*
 * Pins the reader and writer of catalog files: ReadBytes turns JSON text into a map of keys to
 * entries, and Marshal turns the map back into text with a fixed layout and key order. The reader
 * is lenient about nulls, letter case in member names and members it does not know, but one wrong
 * type in a known field refuses the whole file with a message that names the place. NUL characters
 * and deep nesting are refused where a value would be stored. The samples and helpers at the top
 * feed both directions, and the last test looks at the text of a single entry.
 */
#include "requirementfile/requirementfile.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "requirementfile/requirementfile_internal.hpp"
#include "support/golden.hpp"

namespace vesk::requirementfile {
namespace {

json::JsonValue Json(std::string_view text) {
  auto v = json::ParseJson(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(v).value() : json::JsonValue();
}

// Passes on an empty File after a failed read, so a test reports the reader's message first and
// then its own failed checks. The error is asked for only when there is one.
File MustRead(std::string_view bytes) {
  auto file = ReadBytes(bytes);
  EXPECT_TRUE(file.ok()) << (file.ok() ? "" : file.error().Message());
  return file.ok() ? std::move(file).value() : File();
}

// Takes the keys from the parsed text rather than from ReadBytes, whose File would show its own
// order instead of the order Marshal wrote. This relies on Members() giving members as they stand
// in the text.
std::vector<std::string> KeysInFileOrder(std::string_view bytes) {
  std::vector<std::string> keys;
  json::JsonValue doc = Json(bytes);
  for (const auto& [key, value] : doc.Members()) keys.push_back(key);
  return keys;
}

// Integer and text keys, an empty threat list, a null appendix, nested
// appendix values, and '<' and '&' both in a key and in texts.
File SampleFile() {
  File file;
  Entry& nine = file["9"];
  // Quotes, a tab, a line break and markup sit in the texts so that the golden file fixes how each
  // is escaped.
  nine.NIST = NISTEntry{
      .ControlID = "AC-2(1)",
      .Type = "Control Enhancement",
      .Name = "Automated System Account Management",
      .Threats = {"Spoofing", "Tampering"},
      .Baselines = {.High = true, .Low = false, .Moderate = true, .Privacy = false},
      .Cia = {.Confidentiality = true,
              .Integrity = false,
              .Availability = true,
              .Justification = "Accounts <gate> access & data."},
      .NISTRequirements = "Support the management of system accounts using [Assignment: mechanisms].",
      .NISTDiscussion = "Line one\nline \"two\"\ttabbed",
  };
  nine.Appendix = {{"Related NIST Controls", Json(R"("AC-3 <AC-4> & AU-2")")},
                   {"Levels", Json(R"({"z": [1, 2.50, {"b": null, "a": true}], "a": [], "e": {}})")}};
  // Keys 9 and 10 tell the two orders apart: by value 9 comes first, by bytes 10 would. This entry
  // also leaves threats and appendix unset.
  Entry& ten = file["10"];
  ten.NIST.ControlID = "AC-10";
  ten.NIST.Type = "Control";
  ten.NIST.Name = "Concurrent Session Control";
  ten.NIST.Baselines.High = true;
  Entry& text = file["a<b&c>"];
  text.NIST.ControlID = "SC-7";
  text.NIST.Type = "Control";
  text.NIST.Name = "Boundary Protection";
  text.NIST.Baselines = {.High = true, .Low = true, .Moderate = true, .Privacy = false};
  text.Appendix = {{"Related NIST Controls", Json(R"("AC-4, CA-3")")}};
  return file;
}

TEST(Marshal, WritesTheFixedLayout) {
  std::string out = Marshal(SampleFile());
  EXPECT_EQ(out, testsupport::Golden(VESK_TESTDATA "/catalog.golden.json", out));
}

TEST(Marshal, GivesTheSameBytesAfterReadingItsOwnOutput) {
  std::string first = Marshal(SampleFile());
  // Anything the writer puts out and the reader fails to take back would be missing from the
  // second text.
  EXPECT_EQ(Marshal(MustRead(first)), first);
}

TEST(Marshal, EscapesMarkupInKeysButNotInEntries) {
  File file;
  file["<&>"].NIST.Name = "<&>";
  std::string out = Marshal(file);
  EXPECT_NE(out.find(R"("\u003c\u0026\u003e": {)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("name": "<&>",)"), std::string::npos) << out;
}

TEST(Marshal, WritesAnEmptyFileAsTwoLines) { EXPECT_EQ(Marshal(File()), "{\n}\n"); }

TEST(Marshal, OrdersWholeNumberKeysByValueAndOtherKeysByBytes) {
  struct Case {
    std::vector<std::string> keys;
    std::vector<std::string> want;
  };
  // AC-10 stands before AC-2 here because keys that are not whole numbers compare byte by byte,
  // unlike the number-aware order that uniqueSorted gives lists. 9223372036854775807 is the
  // largest signed 64-bit value; the next number no longer fits and must still come after it
  // without wrapping round.
  const Case cases[] = {
      {{"10", "9", "a"}, {"9", "10", "a"}},
      {{"2", "-1"}, {"-1", "2"}},
      {{"a", "B", "10", "2"}, {"2", "10", "B", "a"}},
      {{"AC-10", "AC-2", "AC-1"}, {"AC-1", "AC-10", "AC-2"}},
      {{"9223372036854775808", "9223372036854775807", "1"}, {"1", "9223372036854775807", "9223372036854775808"}},
      // Not transitive as rules (9 < 10 < 1a < 9): one fixed order all the same.
      {{"1a", "10", "9"}, {"9", "10", "1a"}},
      {{"+3", "3", "03", "-"}, {"-", "+3", "03", "3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.keys));
    File file;
    // Naming the key is enough to insert an empty entry, and only the keys matter here.
    for (const std::string& key : c.keys) file[key];
    EXPECT_EQ(KeysInFileOrder(Marshal(file)), c.want);
  }
}

TEST(ReadBytes, ReadsAnExcerptOfTheNistBaselines) {
  File file = MustRead(testsupport::ReadFile(VESK_TESTDATA "/nist_excerpt.json"));
  ASSERT_EQ(file.size(), 4u);
  const Entry& ac2 = file.at("AC-2");
  EXPECT_EQ(ac2.NIST.ControlID, "AC-2");
  EXPECT_EQ(ac2.NIST.Type, "Control");
  EXPECT_EQ(ac2.NIST.Name, "Account Management");
  EXPECT_TRUE(ac2.NIST.Threats.empty());
  EXPECT_TRUE(ac2.NIST.Baselines.High && ac2.NIST.Baselines.Low && ac2.NIST.Baselines.Moderate);
  EXPECT_FALSE(ac2.NIST.Baselines.Privacy);
  // The long texts are checked by their opening words, which is enough to show that each landed in
  // its own field.
  EXPECT_TRUE(ac2.NIST.NISTRequirements.starts_with("a. Define and document the types of accounts"));
  ASSERT_EQ(ac2.Appendix.size(), 1u);
  EXPECT_TRUE(ac2.Appendix.at("Related NIST Controls").AsString().starts_with("AC-3, AC-5"));
  EXPECT_TRUE(file.at("CA-7(4)").Appendix.empty());
  EXPECT_EQ(file.at("CA-7(4)").NIST.Type, "Control Enhancement");
}

TEST(ReadBytes, ReadsMembersLikeTheSystemsOtherJson) {
  File file = MustRead(R"({
    "k": {"NIST": {"Control_ID": "AC-1", "NAME": "first", "name": "second", "unknown": [1, {}],
                   "threats": ["a", null], "Baselines": {"LOW": true}, "cia": {"Justification": "j", "integrity": true}},
          "extra": 1},
    "dup": {"nist": {"name": "replaced"}},
    "dup": {"nist": {"type": "kept"}},
    "merged": {"nist": {"name": "n", "cia": {"integrity": true}}, "nist": {"type": "t", "cia": {"availability": true}}},
    "nulls": {"nist": {"name": "n", "name": null, "threats": ["x"], "threats": null}}
  })");
  const NISTEntry& k = file.at("k").NIST;
  EXPECT_EQ(k.ControlID, "AC-1");
  // Member names match in any letter case, so NAME and name are the same field given twice, and
  // the later value stands.
  EXPECT_EQ(k.Name, "second");
  // A null inside the list keeps its place as an empty text. requirementFromEntry drops such
  // blanks later, when the record is built.
  EXPECT_EQ(k.Threats, (std::vector<std::string>{"a", ""}));
  EXPECT_TRUE(k.Baselines.Low);
  EXPECT_FALSE(k.Baselines.High);
  EXPECT_EQ(k.Cia.Justification, "j");
  EXPECT_TRUE(k.Cia.Integrity);
  // A repeated key replaces the entry whole; a repeated member merges into it.
  EXPECT_EQ(file.at("dup").NIST.Name, "");
  EXPECT_EQ(file.at("dup").NIST.Type, "kept");
  const NISTEntry& merged = file.at("merged").NIST;
  EXPECT_EQ(merged.Name, "n");
  EXPECT_EQ(merged.Type, "t");
  // The merge reaches into nested objects: integrity comes from the first nist and availability
  // from the second, and neither resets the other.
  EXPECT_TRUE(merged.Cia.Integrity && merged.Cia.Availability);
  // A later null leaves a text as it was and empties a list.
  EXPECT_EQ(file.at("nulls").NIST.Name, "n");
  EXPECT_TRUE(file.at("nulls").NIST.Threats.empty());
}

// Members that the record does not define are ignored, whatever number
// they hold, and an appendix keeps such a number as it was written.
TEST(ReadBytes, TakesANumberBeyondADoubleInAMemberNothingReads) {
  // 1e400 lies far beyond the largest double, about 1.8e308, so converting it while parsing would
  // fail or give infinity. The file must still load, because nothing reads these numbers as
  // doubles.
  File file = MustRead(R"({"AC-1": {"nist": {"control_id": "AC-1", "x": 1e400}, "extra": -1e400,
                           "appendix": {"Big": 1e400}}})");
  EXPECT_EQ(file.at("AC-1").NIST.ControlID, "AC-1");
  auto marshalled = Marshal(file);
  EXPECT_NE(marshalled.find(R"("Big": 1e400)"), std::string::npos) << marshalled;
}

TEST(ReadBytes, ReadsNullsAsEmpty) {
  struct Case {
    std::string_view bytes;
    std::size_t entries;
  };
  // A null file has no entries, but a null under a key still counts as one entry with default
  // fields.
  const Case cases[] = {
      {"null", 0},
      {" {} ", 0},
      {R"({"a": null})", 1},
      {R"({"a": {"nist": null, "appendix": null}})", 1},
      {R"({"a": {"nist": {"baselines": null, "cia": null, "threats": null, "name": null}}})", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    File file = MustRead(c.bytes);
    ASSERT_EQ(file.size(), c.entries);
    // With no entries there is no first element, and reading through begin() would be undefined.
    if (c.entries == 0) continue;
    const Entry& entry = file.begin()->second;
    EXPECT_EQ(entry.NIST.Name, "");
    EXPECT_TRUE(entry.NIST.Threats.empty());
    EXPECT_FALSE(entry.NIST.Baselines.High || entry.NIST.Cia.Confidentiality);
    EXPECT_TRUE(entry.Appendix.empty());
  }
}

TEST(ReadBytes, TakesOnlyAnObjectWithMembersAsAppendix) {
  struct Case {
    std::string_view appendix;
    std::size_t members;
  };
  // A wrong kind of appendix is dropped without an error, whereas a wrong kind of nist refuses the
  // file. A list holding an object is still a list and gives nothing. A repeated member counts
  // once, and the check after the loop shows that the later value wins.
  const Case cases[] = {
      {"null", 0},
      {R"("")", 0},
      {R"("text")", 0},
      {"[]", 0},
      {R"([{"a": 1}])", 0},
      {"12", 0},
      {"true", 0},
      {"{}", 0},
      {R"({"a": 1, "b": [null, {"c": "d"}]})", 2},
      {R"({"a": 1, "a": 2})", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.appendix);
    File file = MustRead(R"({"k": {"nist": {"name": "n"}, "appendix": )" + std::string(c.appendix) + "}}");
    EXPECT_EQ(file.at("k").Appendix.size(), c.members);
  }
  File file = MustRead(R"({"k": {"appendix": {"a": 1, "a": "later"}}})");
  EXPECT_EQ(file.at("k").Appendix.at("a").AsString(), "later");
}

TEST(ReadBytes, RefusesTheWholeFileForOneBadValue) {
  struct Case {
    std::string_view bytes;
    std::string_view message;
  };
  // Byte positions count from one: in "{} {}" the second brace is the fourth byte. Paths use the
  // field's own lower-case name whatever the file wrote, so "NIST" and "Type" are reported as
  // nist.type. In that same case a good entry comes first and is still not returned.
  const Case cases[] = {
      {"\xEF\xBB\xBF{}", "byte-order mark"},
      {"{} {}", "unexpected text after the value at byte 4"},
      {"{} x", "unexpected text after the value at byte 4"},
      {R"({"a": {}},)", "unexpected text after the value at byte 10"},
      {"", "unexpected end"},
      {"[]", "cannot read list into a catalog file"},
      {R"("text")", "cannot read text into a catalog file"},
      {"12", "cannot read number into a catalog file"},
      {R"({"k": 1})", R"(entry "k": json: cannot read number into "entry")"},
      {R"({"k": []})", "cannot read list into \"entry\""},
      {R"({"k": {"nist": "AC-1"}})", "cannot read text into \"nist\""},
      {R"({"k": {"nist": {"threats": "Spoofing"}}})", "cannot read text into \"nist.threats\""},
      {R"({"k": {"nist": {"threats": [1]}}})", "nist.threats[0]"},
      {R"({"k": {"nist": {"control_id": 2}}})", "cannot read number into \"nist.control_id\""},
      {R"({"k": {"nist": {"name": true}}})", "nist.name"},
      {R"({"k": {"nist": {"baselines": []}}})", "cannot read list into \"nist.baselines\""},
      {R"({"k": {"nist": {"baselines": {"high": "true"}}}})", "nist.baselines.high"},
      {R"({"k": {"nist": {"baselines": {"low": 1}}}})", "nist.baselines.low"},
      {R"({"k": {"nist": {"cia": {"confidentiality": "Yes"}}}})", "nist.cia.confidentiality"},
      {R"({"k": {"nist": {"cia": {"justification": []}}}})", "nist.cia.justification"},
      {R"({"k": {"nist": {"nist_discussion": {}}}})", "nist.nist_discussion"},
      {R"({"ok": {}, "k": {"NIST": {"Type": 3}}})", "nist.type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    auto file = ReadBytes(c.bytes);
    ASSERT_FALSE(file.ok());
    // Matches part of the message, so a case may give just the path or just the reason.
    EXPECT_NE(file.error().Message().find(c.message), std::string::npos) << file.error().Message();
  }
}

// PostgreSQL cannot hold a NUL in a text (libpq would cut it there), so the
// reader refuses one wherever a text of the entry is stored, on every engine.
TEST(ReadBytes, RefusesATextHoldingANulNamingTheEntryAndTheField) {
  struct Case {
    std::string_view bytes;
    std::string_view message;  // the whole message
  };
  const Case cases[] = {
      {R"({"k": {"nist": {"control_id": "AC-1\u0000"}}})",
       R"(entry "k": json: "nist.control_id" holds a NUL character)"},
      {R"({"k": {"nist": {"type": "\u0000"}}})", R"(entry "k": json: "nist.type" holds a NUL character)"},
      {R"({"k": {"nist": {"name": "Policy\u0000Hidden tail"}}})",
       R"(entry "k": json: "nist.name" holds a NUL character)"},
      {R"({"k": {"nist": {"threats": ["Spoofing", "Tam\u0000pering"]}}})",
       R"(entry "k": json: "nist.threats[1]" holds a NUL character)"},
      {R"({"k": {"nist": {"cia": {"justification": "a\u0000"}}}})",
       R"(entry "k": json: "nist.cia.justification" holds a NUL character)"},
      {R"({"k": {"nist": {"nist_requirements": "\u0000b"}}})",
       R"(entry "k": json: "nist.nist_requirements" holds a NUL character)"},
      {R"({"k": {"nist": {"NIST_Discussion": "a\u0000b"}}})",
       R"(entry "k": json: "nist.nist_discussion" holds a NUL character)"},
      {R"({"k": {"appendix": {"Control Description": "a\u0000b"}}})",
       R"(entry "k": json: "appendix.Control Description" holds a NUL character)"},
      {R"({"k": {"appendix": {"T": [1, {"x": ["ok", "a\u0000b"]}]}}})",
       R"(entry "k": json: "appendix.T[1].x[1]" holds a NUL character)"},
      {R"({"k": {"appendix": {"T\u0000itle": "fine"}}})",
       R"(entry "k": json: the member name "T\x00itle" in "appendix" holds a NUL character)"},
      {R"({"k": {"appendix": {"T": {"ok": 1, "n\u0000": 2}}}})",
       R"(entry "k": json: the member name "n\x00" in "appendix.T" holds a NUL character)"},
      {R"({"ok": {"nist": {"name": "fine"}}, "a\u0000b": {"nist": {"name": "fine"}}})",
       R"(entry "a\x00b": json: the key holds a NUL character)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    auto file = ReadBytes(c.bytes);
    ASSERT_FALSE(file.ok());
    // The whole message is compared here, so the entry, the path and the wording are all fixed.
    EXPECT_EQ(file.error().Message(), c.message);
  }
  // Members the entry does not define are not stored, so their texts do not count.
  EXPECT_EQ(MustRead(R"({"k": {"nist": {"name": "x", "other": "a\u0000b"}, "extra": "\u0000"}})").at("k").NIST.Name,
            "x");
  // An escaped NUL is six plain characters, not a NUL.
  EXPECT_EQ(MustRead(R"({"k": {"nist": {"name": "a\\u0000b"}}})").at("k").NIST.Name, "a\\u0000b");
}

// `depth` nested lists around a text: depth 0 is the text alone.
std::string NestedLists(std::size_t depth) { return std::string(depth, '[') + "\"x\"" + std::string(depth, ']'); }

// {"a": {"a": ... 1}} with `depth` objects.
std::string NestedObjects(std::size_t depth) {
  std::string out;
  for (std::size_t i = 0; i < depth; ++i) out += "{\"a\": ";
  out += "1";
  out += std::string(depth, '}');
  return out;
}

// The three closing braces end the appendix, the entry and the file. The harmless member Ok stands
// beside Deep so that a refusal has to name the right one.
std::string WithAppendixMember(std::string_view value) {
  return R"({"k": {"nist": {"control_id": "AC-1", "name": "Policy"}, "appendix": {"Ok": "short", "Deep": )" +
         std::string(value) + "}}}";
}

// Written forms indent every level, so they grow with the square of the
// depth: a value may nest at most 64 levels, counting its own list or object.
TEST(ReadBytes, TakesAnAppendixValueNested64LevelsAndRefuses65) {
  // The last value reaches 64 by two routes: the outer list plus 63 lists, and the outer list plus
  // the object around b plus 62 objects. A bare text counts as depth 0 and an empty list as 1.
  for (const std::string& value : {NestedLists(64), NestedObjects(64), NestedLists(0), std::string("[]"),
                                   "[" + NestedLists(63) + ", {\"b\": " + NestedObjects(62) + "}]"}) {
    SCOPED_TRACE(value.substr(0, 80));
    File file = MustRead(WithAppendixMember(value));
    ASSERT_EQ(file.count("k"), 1u);
    // Both sides are dumped from parsed values, so the spacing of the input plays no part in the
    // comparison.
    EXPECT_EQ(file.at("k").Appendix.at("Deep").Dump(), Json(value).Dump());
    // The direct check has to agree with the reader: an appendix that loads must pass it as well.
    EXPECT_TRUE(CheckAppendix(file.at("k").Appendix, "appendix").ok());
  }
  const std::string refused = R"(entry "k": json: "appendix.Deep" is nested deeper than 64 levels)";
  // One list around 64 more makes 65, and an object and a list around 64 objects make 66. The 9990
  // lists must get the same message, so the parser has to accept that depth and leave the refusal
  // to this limit.
  for (const std::string& value : {NestedLists(65), NestedObjects(65), NestedLists(9990),
                                   "[1, " + NestedLists(64) + "]", "{\"b\": [" + NestedObjects(64) + "]}"}) {
    SCOPED_TRACE(value.substr(0, 80));
    auto file = ReadBytes(WithAppendixMember(value));
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.error().Message(), refused);
  }
  // An appendix given as something other than an object is no appendix, however deep.
  EXPECT_TRUE(MustRead(R"({"k": {"appendix": )" + NestedLists(100) + "}}").at("k").Appendix.empty());
}

// The first line has no indent because it follows the key on the same line, and the text ends at
// the closing brace with no comma or line break. An empty list stays on one line as [], while a
// list with items is spread out.
TEST(MarshalEntry, IndentsNestedLinesUnderTheFirst) {
  Entry entry;
  entry.Appendix = {{"a", Json("[1]")}};
  std::string text = marshalEntry(entry);
  EXPECT_TRUE(text.starts_with("{\n    \"nist\": {\n      \"control_id\": \"\",")) << text;
  EXPECT_NE(text.find("\n      \"threats\": [],\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("\n    \"appendix\": {\n      \"a\": [\n        1\n      ]\n    }\n  }")) << text;
}

}  // namespace
}  // namespace vesk::requirementfile
