#include "json/reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/writer.hpp"
#include "edge_cases.hpp"

namespace vesk::json {
namespace {

using common::Status;

JsonValue MustParse(std::string_view text) {
  auto doc = ParseJson(text);
  EXPECT_TRUE(doc.ok()) << (doc.ok() ? "" : doc.error().Message());
  return doc.ok() ? std::move(doc).value() : JsonValue();
}

TEST(ParseJson, BuildsEveryKindOfValue) {
  JsonValue doc = MustParse(R"({"s":"t\u00e9\ud83d\ude00\n","n":-2.5,"b":true,"f":false,"z":null,"a":[1,"x",[]],"o":{}})");
  ASSERT_EQ(doc.kind(), JsonValue::Kind::Object);
  const auto& m = doc.Members();
  ASSERT_EQ(m.size(), 7u);
  EXPECT_EQ(m[0].second.kind(), JsonValue::Kind::String);
  EXPECT_EQ(m[0].second.AsString(), "té😀\n");
  EXPECT_EQ(m[1].second.kind(), JsonValue::Kind::Number);
  EXPECT_EQ(m[1].second.NumberText(), "-2.5");
  EXPECT_EQ(m[2].second.kind(), JsonValue::Kind::Bool);
  EXPECT_TRUE(m[2].second.AsBool());
  EXPECT_FALSE(m[3].second.AsBool());
  EXPECT_TRUE(m[4].second.IsNull());
  ASSERT_EQ(m[5].second.kind(), JsonValue::Kind::Array);
  ASSERT_EQ(m[5].second.Items().size(), 3u);
  EXPECT_EQ(m[5].second.Items()[1].AsString(), "x");
  EXPECT_EQ(m[5].second.Items()[2].kind(), JsonValue::Kind::Array);
  EXPECT_TRUE(m[5].second.Items()[2].Items().empty());
  EXPECT_EQ(m[6].second.kind(), JsonValue::Kind::Object);
  EXPECT_TRUE(m[6].second.Members().empty());
}

TEST(ParseJson, KeepsNumbersAsWritten) {
  std::string_view cases[] = {
      "0", "-0", "3", "-17", "3.0", "3e0", "1E3", "-2.50", "1e-7", "9223372036854775807",
      "-9223372036854775808", "18446744073709551615",
      "18446744073709551616",  // past every integer type
      "-9223372036854775809", "123456789012345678901234567890.5e-10",
  };
  for (std::string_view text : cases) {
    SCOPED_TRACE(text);
    JsonValue v = MustParse(text);
    EXPECT_EQ(v.kind(), JsonValue::Kind::Number);
    EXPECT_EQ(v.NumberText(), text);
  }
}

TEST(ParseJson, KeepsMembersInDocumentOrderWithDuplicates) {
  JsonValue doc = MustParse(R"({"b":1,"a":2,"B":3,"a":4})");
  std::vector<std::string> names;
  for (const auto& [name, value] : doc.Members()) names.push_back(name + "=" + value.NumberText());
  EXPECT_EQ(names, (std::vector<std::string>{"b=1", "a=2", "B=3", "a=4"}));
}

TEST(ParseJson, AcceptsWhiteSpaceAroundTheValue) {
  EXPECT_EQ(MustParse(" \t\r\n{ \"a\" : [ 1 , 2 ] }\n ").Dump(), R"({"a":[1,2]})");
}

TEST(ParseJson, RejectsMalformedTexts) {
  std::string_view cases[] = {
      "",
      "   ",
      "{",
      R"({"a":1,})",
      "[1,]",
      "[1 2]",
      "{'a':1}",
      R"({"a"})",
      "tru",
      "nul",
      "01",
      "1.",
      ".5",
      "+1",
      "NaN",
      "\"unterminated",
      "\"tab\tinside\"",
      R"("\x41")",
      "// comment\n1",
      "{} {}",
      "[1] x",
      "1 2",
      "\xef\xbb",
      // A NUL byte is no end of input: what follows it is still read.
      {"{\"a\":1}\0 this is not JSON {{{", 30},
      {"{}\0", 3},
      {"[1,2]\n\0\n", 8},
      {"\0{}", 3},
      {"\"a\0b\"", 5},
  };
  for (std::string_view text : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    auto doc = ParseJson(text);
    ASSERT_FALSE(doc.ok());
    EXPECT_TRUE(doc.error().Message().starts_with("invalid JSON: ")) << doc.error().Message();
  }
}

// Every refusal names what was wrong and the byte it was found at, counted
// from 1, in the same words under both rule sets and in both extents.
TEST(ParseJson, NamesWhatIsWrongAndItsByte) {
  struct Case {
    std::string_view text;
    std::string_view want;
  } cases[] = {
      {R"({"a":1} x)", "invalid JSON: unexpected text after the value at byte 9"},
      {R"({"a":1 "b":2})", "invalid JSON: expected ',' or '}' at byte 8"},
      {"[1 2]", "invalid JSON: expected ',' or ']' at byte 4"},
      {R"({"a" 1})", "invalid JSON: expected ':' at byte 6"},
      {"{1:2}", "invalid JSON: expected a member name at byte 2"},
      {"[1,]", "invalid JSON: expected a value at byte 4"},
      {"", "invalid JSON: unexpected end of input at byte 1"},
      {R"({"a":)", "invalid JSON: unexpected end of input at byte 6"},
      {"tru", "invalid JSON: unexpected end of input at byte 4"},
      {"01", "invalid JSON: unexpected text after the value at byte 2"},
      {"-x", "invalid JSON: expected a digit at byte 2"},
      {"1.x", "invalid JSON: expected a digit after the decimal point at byte 3"},
      {"1ex", "invalid JSON: expected a digit in the exponent at byte 3"},
      {R"("ab)", "invalid JSON: unterminated text at byte 4"},
      {"\"a\tb\"", "invalid JSON: control character in a text at byte 3"},
      {"\"a\xff" "b\"", "invalid JSON: invalid UTF-8 in a text at byte 3"},
      {R"("a\qb")", "invalid JSON: invalid escape at byte 4"},
      {R"("\u12g4")", "invalid JSON: expected four hex digits after \\u at byte 4"},
      {R"(["\ud800"])", "invalid JSON: unpaired surrogate in a \\u escape at byte 3"},
      {R"("x\udc00\ud800")", "invalid JSON: unpaired surrogate in a \\u escape at byte 3"},
      {"\xef\xbb\xbf{}", "invalid JSON: byte-order mark at byte 1"},
      {std::string_view("{\"a\":1}\0 x", 10), "invalid JSON: unexpected text after the value at byte 8"},
      {"[1]]", "invalid JSON: unexpected text after the value at byte 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    auto doc = ParseJson(c.text);
    ASSERT_FALSE(doc.ok());
    EXPECT_EQ(doc.error().Message(), c.want);
    EXPECT_EQ(ValidateJson(c.text).error().Message(), c.want);
    auto tape = ParseJsonTape(c.text);
    ASSERT_FALSE(tape.ok());
    EXPECT_EQ(tape.error().Message(), c.want);
  }
}

// A number keeps its text until a field reads it: only the field that reads
// one beyond a double's range refuses it.
TEST(ParseJson, LeavesANumberBeyondADoubleToTheFieldThatReadsIt) {
  JsonValue doc = MustParse(R"({"x":1e400,"n":-1e400,"w":1e400,"ok":2})");
  EXPECT_EQ(doc.Find("x")->NumberText(), "1e400");
  double d = 0;
  auto read = ReadMember(doc, "n", d);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().Message(), R"(json: "n" must be a number within a double's range, not -1e400)");
  std::int64_t w = 0;
  EXPECT_FALSE(ReadMember(doc, "w", w).ok());
  EXPECT_TRUE(ReadMember(doc, "ok", d).ok());
  EXPECT_EQ(d, 2);
}

TEST(ParseJson, LimitsTheNestingDepth) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(ParseJson(nested(10000)).ok());
  auto deep = ParseJson(nested(10001));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().Message(), "invalid JSON: nested deeper than 10000 levels at byte 10001");
}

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
      ASSERT_NE(v, nullptr);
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
      {R"( { "b" : [ 1 , 2.50 , 1E3 , -0 ] , "a" : null , "a" : true } )", R"({"b":[1,2.50,1E3,-0],"a":null,"a":true})"},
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

TEST(WriteJsonValue, TakesTheWritersRules) {
  JsonValue doc = MustParse(R"({"t":"<b>&","n":[2.50,-0,1E3],"z":null,"o":{}})");
  JsonWriter escaping;
  WriteJsonValue(escaping, doc);
  EXPECT_EQ(escaping.str(), R"({"t":"\u003cb\u003e\u0026","n":[2.50,-0,1E3],"z":null,"o":{}})");
  JsonWriter indented(JsonOptions{.escape_html = false, .indent = "  "});
  indented.BeginObject();
  indented.Key("v");
  WriteJsonValue(indented, MustParse(R"({"a":[1]})"));
  indented.EndObject();
  EXPECT_EQ(indented.str(), "{\n  \"v\": {\n    \"a\": [\n      1\n    ]\n  }\n}");
}

TEST(ReadValue, ReadsEachTypeFromItsOwnKind) {
  JsonValue doc = MustParse(
      R"({"name":"Ada","done":true,"weight":-42,"score":2.5e1,"tags":["a",null,"c"],"big":-9223372036854775808})");
  std::string name;
  bool done = false;
  std::int64_t weight = 0;
  std::int64_t big = 0;
  double score = 0;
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
  EXPECT_EQ(big, INT64_MIN);
  EXPECT_EQ(score, 25.0);
  EXPECT_EQ(tags, (std::vector<std::string>{"a", "", "c"})) << "a null element reads as an empty text";
}

TEST(ReadValue, ReadsAnyNumberAsDouble) {
  struct Case {
    std::string_view text;
    double want;
  } cases[] = {{"3", 3}, {"-0.5", -0.5}, {"1e3", 1000}, {"1E-2", 0.01}, {"18446744073709551616", 18446744073709551616.0}};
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

TEST(ReadValue, RejectsTheWrongTypeNamingMemberAndWant) {
  JsonValue doc = MustParse(R"({"n":5,"s":"5","b":true,"a":["x"],"o":{},"mixed":["x",1]})");
  struct Case {
    std::string_view member;
    std::string_view want;
    Status (*read)(const JsonValue&, std::string_view);
  } cases[] = {
      {"n", R"(json: cannot read number into "n" (want a text))",
       [](const JsonValue& o, std::string_view m) { std::string v; return ReadMember(o, m, v); }},
      {"b", R"(json: cannot read true or false into "b" (want a text))",
       [](const JsonValue& o, std::string_view m) { std::string v; return ReadMember(o, m, v); }},
      {"s", R"(json: cannot read text into "s" (want true or false))",
       [](const JsonValue& o, std::string_view m) { bool v; return ReadMember(o, m, v); }},
      {"s", R"(json: cannot read text into "s" (want a whole number))",
       [](const JsonValue& o, std::string_view m) { std::int64_t v; return ReadMember(o, m, v); }},
      {"b", R"(json: cannot read true or false into "b" (want a number))",
       [](const JsonValue& o, std::string_view m) { double v; return ReadMember(o, m, v); }},
      {"o", R"(json: cannot read object into "o" (want a list of texts))",
       [](const JsonValue& o, std::string_view m) { std::vector<std::string> v; return ReadMember(o, m, v); }},
      {"a", R"(json: cannot read list into "a" (want a text))",
       [](const JsonValue& o, std::string_view m) { std::string v; return ReadMember(o, m, v); }},
      {"mixed", R"(json: cannot read number into "mixed[1]" (want a text))",
       [](const JsonValue& o, std::string_view m) { std::vector<std::string> v; return ReadMember(o, m, v); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Status s = c.read(doc, c.member);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Message(), c.want);
  }
}

TEST(ReadValue, KeepsTheListWhenAnElementIsBad) {
  std::vector<std::string> tags{"keep"};
  EXPECT_FALSE(ReadValue(MustParse(R"(["a",true])"), "tags", tags).ok());
  EXPECT_EQ(tags, std::vector<std::string>{"keep"});
}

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
      EXPECT_EQ(std::to_string(weight), c.text == "-0" ? "0" : c.text);
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().Message(), c.error);
      EXPECT_EQ(weight, 7);
    }
  }
}

TEST(ReadValue, ReadsANumberTooSmallForADoubleAsZero) {
  for (std::string_view text : {"1e-400", "-1e-400"}) {
    SCOPED_TRACE(text);
    double out = 1;
    ASSERT_TRUE(ReadValue(MustParse(text), "score", out).ok());
    EXPECT_EQ(out, 0.0);
    EXPECT_EQ(std::signbit(out), text.starts_with('-'));
  }
}

TEST(ParseJsonAsADocument, TakesEveryTextTheGrammarAllows) {
  struct Case {
    std::string_view text;
    std::string_view dump;  // members in document order, numbers as written
  } cases[] = {
      {"1E400", "1E400"},  // beyond a double, still JSON
      {"[1e309]", "[1e309]"},
      {R"({"a":-1e400})", R"({"a":-1e400})"},
      {"-1e-400", "-1e-400"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"-0", "-0"},
      {"0.5e+07", "0.5e+07"},
      {" \t\r\n[ 1 , { } , [ ] ]\n", "[1,{},[]]"},
      {R"({"b":1,"a":2,"b":3})", R"({"b":1,"a":2,"b":3})"},
      {R"({"":""})", R"({"":""})"},
      {R"("\"\\\/\b\f\n\r\t")", R"("\"\\/\b\f\n\r\t")"},
      {R"("\u0041\u00e9\u20ac\ud83d\ude00")", "\"A\u00e9\u20ac\U0001F600\""},
      {"\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\"", "\"\u00e9\u20ac\U0001F600\uFFFD\""},
      // An escaped surrogate without its other half stands for U+FFFD.
      {R"("\ud800")", "\"\uFFFD\""},
      {R"("\udc00x")", "\"\uFFFDx\""},
      {R"("\ud800\ud800")", "\"\uFFFD\uFFFD\""},
      {R"("\ud83d\u0041")", "\"\uFFFDA\""},
      {R"("\u0000")", R"("\u0000")"},
      {"true", "true"},
      {"null", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = ParseJson(c.text, JsonRules::Document);
    ASSERT_TRUE(doc.ok()) << doc.error().Message();
    EXPECT_EQ(doc->Dump(), c.dump);
    EXPECT_TRUE(ValidateJson(c.text, JsonRules::Document).ok());
  }
}

TEST(ParseJsonAsADocument, RefusesWhatTheGrammarDoesNot) {
  std::string_view cases[] = {
      "", " ", "{", "[", "]", "[1,]", R"({"a":1,})", R"({"a"})", R"({"a" 1})", "{1:2}", "{'a':1}", "[1 2]",
      "01", "-01", "1.", ".5", "+1", "-", "1e", "1e+", "1.e3", "0x10", "NaN", "Infinity", "-Infinity", "tru", "nul",
      "True", "\"unterminated", "\"tab\tinside\"", "\"line\nbreak\"", R"("\x41")", R"("\u12")", R"("\u12g4")",
      R"("\U0041")", "\"\\", "// comment\n1", "{} {}", "[1] x", "1 2",
      "\xEF\xBB\xBF{}",                  // a byte-order mark
      "\"\xFF\"", "\"\xC0\xAF\"",        // a byte no UTF-8 has, an overlong form
      "\"\xED\xA0\x80\"",                // a surrogate written in UTF-8
      "\"\xF4\x90\x80\x80\"",            // past U+10FFFF
      "\"\xE2\x82\"", "\"\xE2\x82",      // cut short
      {"{}\0", 3}, {"\0{}", 3}, {"\"a\0b\"", 5}, {"[1,\0 2]", 7},
  };
  for (std::string_view text : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    auto doc = ParseJson(text, JsonRules::Document);
    ASSERT_FALSE(doc.ok());
    EXPECT_TRUE(doc.error().Message().starts_with("invalid JSON: ")) << doc.error().Message();
    EXPECT_FALSE(ValidateJson(text, JsonRules::Document).ok());
  }
}

TEST(ParseJsonAsADocument, LimitsTheNestingDepthAsParseJsonDoes) {
  for (std::size_t depth : {kMaxJsonDepth, kMaxJsonDepth + 1}) {
    SCOPED_TRACE(depth);
    const std::string arrays = std::string(depth, '[') + std::string(depth, ']');
    std::string objects;
    for (std::size_t i = 0; i < depth; ++i) objects += R"({"a":)";
    objects += "1" + std::string(depth, '}');
    for (const std::string& text : {arrays, objects}) {
      auto doc = ParseJson(text, JsonRules::Document);
      EXPECT_EQ(doc.ok(), depth <= kMaxJsonDepth);
      EXPECT_EQ(ParseJson(text).ok(), depth <= kMaxJsonDepth);
      if (!doc.ok()) {
        EXPECT_NE(doc.error().Message().find("nested deeper than 10000 levels"), std::string::npos)
            << doc.error().Message();
      }
    }
  }
}

TEST(WriteJsonValue, LaysMembersOutByNameAndNumbersAsDoubles) {
  struct Case {
    std::string_view in;
    JsonLayout layout;
    std::string_view want;  // empty: refused
  } cases[] = {
      {R"({"b":1.50,"a":[1E3,-0.0],"b":2,"A":{"z":1,"y":2}})", {JsonLayout::Members::ByName, JsonLayout::Numbers::AsDouble},
       R"({"A":{"y":2,"z":1},"a":[1000,-0],"b":2})"},
      {R"({"b":1.50,"a":[1E3,-0.0],"b":2})", {JsonLayout::Members::ByName, JsonLayout::Numbers::AsRead},
       R"({"a":[1E3,-0.0],"b":2})"},
      {R"({"b":1.50,"a":1E3})", {JsonLayout::Members::AsRead, JsonLayout::Numbers::AsDouble}, R"({"b":1.5,"a":1000})"},
      {"[12345678901234567890,1e-400,1e21]", {JsonLayout::Members::AsRead, JsonLayout::Numbers::AsDouble},
       "[12345678901234567000,0,1e+21]"},
      {"[1,[2,{\"a\":1e400}]]", {JsonLayout::Members::AsRead, JsonLayout::Numbers::AsDouble}, ""},
      {"-1E400", {JsonLayout::Members::AsRead, JsonLayout::Numbers::AsDouble}, ""},
      {"[1,[2,{\"a\":1e400}]]", {JsonLayout::Members::AsRead, JsonLayout::Numbers::AsRead}, "[1,[2,{\"a\":1e400}]]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto doc = ParseJson(c.in, JsonRules::Document);
    ASSERT_TRUE(doc.ok()) << doc.error().Message();
    JsonWriter w;
    Status s = WriteJsonValue(w, *doc, c.layout);
    if (c.want.empty()) {
      EXPECT_FALSE(s.ok());
    } else {
      ASSERT_TRUE(s.ok()) << s.error().Message();
      EXPECT_EQ(w.str(), c.want);
    }
  }
}

TEST(JsonValue, CopiesAndAssignmentsKeepBothValuesWhole) {
  const std::string text = R"({"a":[1,{"b":[true,null,"x"]}],"c":{"d":{}}})";
  JsonValue original = MustParse(text);
  JsonValue copy(original);
  JsonValue assigned = MustParse("[0]");
  assigned = original;
  EXPECT_EQ(copy.Dump(), text);
  EXPECT_EQ(assigned.Dump(), text);
  // A part of a value copied, or moved, over the whole of it.
  JsonValue part = original;
  part = part.Members()[0].second;
  EXPECT_EQ(part.Dump(), R"([1,{"b":[true,null,"x"]}])");
  part = std::move(const_cast<JsonValue&>(part.Items()[1]));
  EXPECT_EQ(part.Dump(), R"({"b":[true,null,"x"]})");
  JsonValue self = original;
  self = self;
  EXPECT_EQ(self.Dump(), text);
  EXPECT_EQ(original.Dump(), text);
}

TEST(JsonRead, ValidatesExactlyWhatItParses) {
  const std::string deep = std::string(10001, '[') + std::string(10001, ']');
  const std::string deepest_taken = std::string(10000, '[') + std::string(10000, ']');
  const std::string texts[] = {"{}", " [1, 2.5e3, \"x\"] ", "null", "", "{", "[1,]", "\xEF\xBB\xBF{}",
                               std::string("{}\0x", 4), "\"\xFF\"", "{\"a\":1} {}", deep, deepest_taken, "01",
                               "1e400", R"("\ud800")", "[-]", R"({"a" 1})"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 20));
    EXPECT_EQ(ValidateJson(text, JsonRules::Document).ok(), ParseJson(text, JsonRules::Document).ok());
  }
}

}  // namespace
namespace {

TEST(ParseJsonFirstValue, ReadsTheFirstValueAndNothingAfterIt) {
  struct Case {
    std::string_view text;
    std::string dump;  // empty: refused
  } cases[] = {
      {R"( {"a":[1,2]} )", R"({"a":[1,2]})"},
      {R"({"a":1}{"b":2})", R"({"a":1})"},
      {R"({"a":1} not JSON at all [)", R"({"a":1})"},
      {std::string_view("{\"a\":1}\0garbage", 15), R"({"a":1})"},
      {"7 8", "7"},
      {"", ""},
      {"   ", ""},
      {R"({"a":)", ""},
      {"\xEF\xBB\xBF{}", ""},
      {R"({"a":1,})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto doc = ParseJson(c.text, JsonRules::Request, JsonExtent::FirstValue);
    if (c.dump.empty()) {
      EXPECT_FALSE(doc.ok());
    } else {
      ASSERT_TRUE(doc.ok()) << doc.error().Message();
      EXPECT_EQ(doc->Dump(), c.dump);
    }
  }
}

// A text cut inside its first value is told apart from a broken one, so
// that a reader of a cut body can say the value ran past the cut.
TEST(ParseJsonFirstValue, NamesATextThatEndsInsideItsValue) {
  struct Case {
    std::string_view text;
    bool incomplete;
  } cases[] = {
      {"", true},           {"  ", true},        {"{", true},          {R"({"a":)", true},
      {R"({"a":"bc)", true}, {"[1,2", true},      {"tru", true},        {R"("\u00)", true},
      {"[1,]", false},      {R"({,})", false},   {"x", false},         {R"({"a" 1})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto doc = ParseJson(c.text, JsonRules::Request, JsonExtent::FirstValue);
    ASSERT_FALSE(doc.ok());
    EXPECT_EQ(doc.error().Is(ErrJsonIncomplete), c.incomplete) << doc.error().Message();
  }
}

// The tape laid out again as compact JSON, walking its nodes in order.
std::string TapeDump(const JsonTape& tape) {
  JsonWriter w(JsonOptions{.escape_html = false, .indent = {}});
  struct Open {
    JsonTape::Node next;
    std::size_t left;
    bool object;
  };
  std::vector<Open> open;
  auto write = [&](const JsonTape::Node& n) {
    switch (n.kind()) {
      case JsonValue::Kind::Null: w.Null(); break;
      case JsonValue::Kind::Bool: w.Bool(n.AsBool()); break;
      case JsonValue::Kind::Number: w.Raw(n.Text()); break;
      case JsonValue::Kind::String: w.String(n.Text()); break;
      case JsonValue::Kind::Array:
      case JsonValue::Kind::Object: {
        const bool object = n.kind() == JsonValue::Kind::Object;
        if (object) {
          w.BeginObject();
        } else {
          w.BeginArray();
        }
        open.push_back({n.FirstChild(), n.Children(), object});
        break;
      }
    }
  };
  write(tape.Root());
  while (!open.empty()) {
    Open& top = open.back();
    if (top.left == 0) {
      if (top.object) {
        w.EndObject();
      } else {
        w.EndArray();
      }
      open.pop_back();
      continue;
    }
    const JsonTape::Node n = top.next;
    top.next = n.Next();
    --top.left;
    if (top.object) w.Key(n.Name());
    write(n);  // may grow `open`: `top` is not used past here
  }
  return std::move(w).str();
}

// Whatever the text, rules and extent, the tape takes what the tree takes,
// refuses what it refuses with the same message, and holds the same value.
TEST(ParseJsonTape, HoldsWhatTheTreeHolds) {
  std::vector<std::string> texts = EdgeCaseTexts();
  for (std::string_view more : {R"({"a":1}{"b":2})", R"( {"k":"v","k":[{"x":null}]} trailing)", "\"\\u00",
                                "\"\xe2\x82", "\"\xe2\x28", "[1,tr", "[1e", "{\"a\":-", R"(["\ud800"])"}) {
    texts.emplace_back(more);
  }
  for (const std::string& text : texts) {
    for (JsonRules rules : {JsonRules::Request, JsonRules::Document}) {
      for (JsonExtent extent : {JsonExtent::WholeText, JsonExtent::FirstValue}) {
        SCOPED_TRACE(::testing::PrintToString(text.substr(0, 80)) + (rules == JsonRules::Request ? " request" : " document") +
                     (extent == JsonExtent::WholeText ? " whole" : " first value"));
        auto tape = ParseJsonTape(text, rules, extent);
        auto tree = ParseJson(text, rules, extent);
        ASSERT_EQ(tape.ok(), tree.ok()) << (tape.ok() ? tree.error().Message() : tape.error().Message());
        if (!tree.ok()) {
          EXPECT_EQ(tape.error().Message(), tree.error().Message());
          EXPECT_EQ(tape.error().Is(ErrJsonIncomplete), tree.error().Is(ErrJsonIncomplete));
          continue;
        }
        EXPECT_EQ(TapeDump(*tape), tree->Dump());
      }
    }
  }
}

TEST(JsonTape, FindsTheLastMemberIgnoringCaseAndReadsItsValues) {
  auto tape = ParseJsonTape(R"({"Version":"x","name":"a\u00e9","VERSION":7,"n":2.5,"e":{}})", JsonRules::Request, JsonExtent::FirstValue);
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
  EXPECT_EQ(ReadMember(root, "n", version).error().Message(), R"(json: "n" must be a whole number, not 2.5)");
  EXPECT_EQ(ReadMember(root, "e", name).error().Message(), R"(json: cannot read object into "e" (want a text))");
}

}  // namespace
}  // namespace vesk::json
