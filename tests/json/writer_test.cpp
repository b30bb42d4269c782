/*
 * Checks the writing side of JSON: escaping texts, formatting doubles, and building documents with
 * JsonWriter in compact or indented form. Calls on the writer follow document order: Begin and End
 * calls nest, a Key comes before its value inside an object, and the writer adds commas, colons
 * and line breaks itself. The finished text is then compared through str(). The closing tests pass
 * parsed values to WriteJsonValue, which feeds them to a writer and reports through a Status when
 * the chosen layout can't express a number.
 */
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "json/reader.hpp"
#include "must_parse.hpp"

namespace vesk::json {
namespace {

using common::Status;

// Starts from an empty string, so the result is exactly one literal including its quotes.
std::string Encode(std::string_view text, bool escape_html) {
  std::string out;
  AppendJsonString(out, text, escape_html);
  return out;
}

TEST(JsonString, EscapesControlsQuotesAndBackslashes) {
  struct Case {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {R"(a "b" \c)", R"("a \"b\" \\c")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string_view("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x0b\x1b", R"("\u000b\u001b")"},
      {"\x7f/", "\"\x7f/\""},  // DEL and the slash need no escape
      {"ä€😀", "\"ä€😀\""},
      {"\ufffd", "\"\ufffd\""},  // a real U+FFFD stays as it is
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(Encode(c.in, true), c.want);
    EXPECT_EQ(Encode(c.in, false), c.want);
  }
}

TEST(JsonString, EscapesHtmlCharactersOnlyWhenAsked) {
  std::string_view in = "<b>Tom & Jerry</b>";
  EXPECT_EQ(Encode(in, true), R"("\u003cb\u003eTom \u0026 Jerry\u003c/b\u003e")");
  EXPECT_EQ(Encode(in, false), R"("<b>Tom & Jerry</b>")");
}

// Plain runs are copied without looking at each byte's escape, so every
// ASCII byte is checked in the middle of one.
TEST(JsonString, EscapesEachAsciiByteInsideAPlainRun) {
  auto hex = [](int b) {
    constexpr char kDigits[] = "0123456789abcdef";
    return std::string("\\u00") + kDigits[b >> 4] + kDigits[b & 0xF];
  };
  for (bool html : {true, false}) {
    // Stops at 0x7f because a lone byte from 0x80 up is not valid UTF-8 and would be replaced
    // rather than copied.
    for (int b = 0; b < 0x80; ++b) {
      SCOPED_TRACE(testing::Message() << "html " << html << " byte " << b);
      std::string want;
      switch (b) {
        case '"': want = "\\\""; break;
        case '\\': want = "\\\\"; break;
        case '\n': want = "\\n"; break;
        case '\r': want = "\\r"; break;
        case '\t': want = "\\t"; break;
        case '\b': want = "\\b"; break;
        case '\f': want = "\\f"; break;
        default:
          // The controls with short escapes were handled by the cases above, so this covers the
          // remaining ones, plus the three HTML characters when asked for.
          if (b < 0x20 || (html && (b == '<' || b == '>' || b == '&'))) {
            want = hex(b);
          } else {
            want = std::string(1, static_cast<char>(b));
          }
      }
      // Text on both sides shows that the run before the byte is flushed and that copying resumes
      // right after it.
      std::string in = "plain text " + std::string(1, static_cast<char>(b)) + " more plain text";
      EXPECT_EQ(Encode(in, html), "\"plain text " + want + " more plain text\"");
    }
  }
}

// Both characters are legal inside JSON texts, but older JavaScript treats them as line ends
// within string literals. That concern has nothing to do with HTML, so the flag makes no
// difference. The input holds the real characters, the raw literal the six-character escapes.
TEST(JsonString, AlwaysEscapesLineAndParagraphSeparators) {
  for (bool html : {true, false}) {
    SCOPED_TRACE(html);
    EXPECT_EQ(Encode("a\u2028b\u2029c", html), R"("a\u2028b\u2029c")");
  }
}

TEST(JsonString, ReplacesEachInvalidByte) {
  struct Case {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"\xff", R"("\ufffd")"},
      {"a\xfe\xffz", R"("a\ufffd\ufffdz")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong
      {"x\xe2\x82", R"("x\ufffd\ufffd")"},          // truncated at the end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(Encode(c.in, true), c.want);
  }
}

TEST(JsonString, AppendsToWhatIsThere) {
  std::string out = "[";
  AppendJsonString(out, "x", true);
  // The two adjacent literals join to the bracket followed by the quoted x, so the earlier "["
  // must survive the call.
  EXPECT_EQ(out, R"([")"
                 "x\"");
}

// Plain notation covers zero and magnitudes from 1e-6 up to just below 1e21; outside that an
// exponent is used. So 1e-6 gives 0.000001 but 9.99e-7 keeps its exponent, and 1e20 is written out
// while 1e21 becomes 1e+21. Positive exponents carry a plus sign and none is padded with zeros.
// The digits are the fewest that read back to the same double, which is why 0.1 + 0.2 needs
// seventeen.
TEST(JsonNumber, FormatsDoublesInShortestRoundTripForm) {
  struct Case {
    double in;
    std::string_view want;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789.125, "123456789.125"},
      {1e-6, "0.000001"},
      {1.2e-5, "0.000012"},
      {1e20, "100000000000000000000"},
      // Above 2^53 the shortest digits are padded, not the exact value printed.
      {9.999999999999999e20, "999999999999999900000"},
      {1152921504606846976.0, "1152921504606847000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {-1e-7, "-1e-7"},
      {1e-10, "1e-10"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
      {DBL_MAX, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatJsonNumber(c.in), c.want);
  }
}

// JSON has no spelling for these values, so null takes their place.
TEST(JsonNumber, WritesNullForNanAndInfinity) {
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(v);
    EXPECT_EQ(FormatJsonNumber(v), "null");
    JsonWriter w;
    w.BeginArray();
    w.Double(v);
    // The element after it shows that the substituted null counts as a value: the comma must still
    // appear.
    w.Int(1);
    w.EndArray();
    EXPECT_EQ(w.str(), "[null,1]");
  }
}

// A document using every kind of value, written to `w`.
void WriteSample(JsonWriter& w) {
  // Both layout tests below expect the text of this sequence, so a change here has to be made in
  // both.
  w.BeginObject();
  w.Key("id");
  w.String("AC-2");
  w.Key("weight");
  w.Int(3);
  w.Key("score");
  w.Double(0.5);
  w.Key("done");
  w.Bool(false);
  w.Key("note");
  w.Null();
  w.Key("tags");
  w.BeginArray();
  w.String("a");
  // An object within a list within an object: after the two End calls the writer must remember
  // that the outer object already has members, and put a comma before "empty_list".
  w.BeginObject();
  w.Key("k");
  w.Bool(true);
  w.EndObject();
  w.EndArray();
  w.Key("empty_list");
  w.BeginArray();
  w.EndArray();
  w.Key("empty_object");
  w.BeginObject();
  w.EndObject();
  w.EndObject();
}

TEST(JsonWriter, WritesCompactFormWithoutAnySpace) {
  JsonWriter w;
  WriteSample(w);
  EXPECT_EQ(w.str(), R"({"id":"AC-2","weight":3,"score":0.5,"done":false,"note":null,)"
                     R"("tags":["a",{"k":true}],"empty_list":[],"empty_object":{}})");
}

// The unit is repeated by depth, so "k", three levels down, gets six spaces. A closing bracket
// sits one level shallower than its contents, and a colon is followed by a space in this form
// alone.
TEST(JsonWriter, WritesIndentedFormLikeMarshalIndent) {
  JsonWriter w(JsonOptions{.escape_html = true, .indent = "  "});
  WriteSample(w);
  EXPECT_EQ(w.str(),
            "{\n"
            "  \"id\": \"AC-2\",\n"
            "  \"weight\": 3,\n"
            "  \"score\": 0.5,\n"
            "  \"done\": false,\n"
            "  \"note\": null,\n"
            "  \"tags\": [\n"
            "    \"a\",\n"
            "    {\n"
            "      \"k\": true\n"
            "    }\n"
            "  ],\n"
            "  \"empty_list\": [],\n"
            "  \"empty_object\": {}\n"
            "}");
}

// The unit is taken as given, not counted in spaces: the numbers sit behind two tabs, the inner
// closing bracket behind one and the outer behind none.
TEST(JsonWriter, IndentsByTheGivenUnit) {
  JsonWriter w(JsonOptions{.escape_html = true, .indent = "\t"});
  w.BeginArray();
  w.BeginArray();
  w.Int(1);
  w.Int(2);
  w.EndArray();
  w.EndArray();
  EXPECT_EQ(w.str(), "[\n\t[\n\t\t1,\n\t\t2\n\t]\n]");
}

// With an indent set, a line break after the opening bracket belongs to the first element; written
// at the Begin call, it would split an empty container over two lines.
TEST(JsonWriter, WritesEmptyContainersOnOneLine) {
  for (const char* indent : {"", "  "}) {
    SCOPED_TRACE(indent);
    JsonWriter object(JsonOptions{.escape_html = true, .indent = indent});
    object.BeginObject();
    object.EndObject();
    EXPECT_EQ(object.str(), "{}");
    JsonWriter array(JsonOptions{.escape_html = true, .indent = indent});
    array.BeginArray();
    array.EndArray();
    EXPECT_EQ(array.str(), "[]");
  }
}

// A document may be a single scalar without a container. The lowest int64 is used because negating
// it to print its digits would overflow. In indented form a lone text gets no line break around
// it.
TEST(JsonWriter, WritesScalarsAtTopLevel) {
  JsonWriter w;
  w.Int(std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(w.str(), "-9223372036854775808");
  JsonWriter s(JsonOptions{.escape_html = true, .indent = "  "});
  s.String("x");
  EXPECT_EQ(s.str(), R"("x")");
}

// The newline in the key is escaped in both modes, the < just when HTML escaping is on, so keys
// and values obey the same option.
TEST(JsonWriter, EscapesKeysLikeTexts) {
  for (bool html : {true, false}) {
    SCOPED_TRACE(html);
    JsonWriter w(JsonOptions{.escape_html = html, .indent = {}});
    w.BeginObject();
    w.Key("a<b\n");
    w.String("<>");
    w.EndObject();
    EXPECT_EQ(w.str(), html ? R"({"a\u003cb\n":"\u003c\u003e"})" : R"({"a<b\n":"<>"})");
  }
}

// Raw text goes in untouched, so 2.50 keeps its trailing zero. The writer still counts it as one
// value, which is why the comma before "b" and the colon after "a" come out right.
TEST(JsonWriter, InsertsRawJsonAsOneValue) {
  JsonWriter w;
  w.BeginObject();
  w.Key("a");
  w.Raw(R"({"x":[1,2]})");
  w.Key("b");
  w.Raw("2.50");
  w.EndObject();
  EXPECT_EQ(w.str(), R"({"a":{"x":[1,2]},"b":2.50})");

  JsonWriter indented(JsonOptions{.escape_html = true, .indent = "  "});
  indented.BeginArray();
  indented.Raw(R"({"x":1})");
  indented.Raw("true");
  indented.EndArray();
  EXPECT_EQ(indented.str(), "[\n  {\"x\":1},\n  true\n]") << "the raw text itself is not reindented";
}

TEST(JsonWriter, HandsOverItsText) {
  JsonWriter w;
  w.BeginArray();
  w.EndArray();
  // Calls str() on an rvalue, taking the text out as the last use of the writer.
  std::string text = std::move(w).str();
  EXPECT_EQ(text, "[]");
}

// The message is escaped like other texts, so quotes within it can't end the string early. An
// empty message still yields the "error" member.
TEST(ErrorJson, WritesCompactObjectWithHtmlEscaped) {
  EXPECT_EQ(ErrorJson("not found"), R"({"error":"not found"})");
  EXPECT_EQ(ErrorJson(R"(bad "id" <x> & y)"), R"({"error":"bad \"id\" \u003cx\u003e \u0026 y"})");
  EXPECT_EQ(ErrorJson(""), R"({"error":""})");
}

TEST(WriteJsonValue, TakesTheWritersRules) {
  JsonValue doc = MustParse(R"({"t":"<b>&","n":[2.50,-0,1E3],"z":null,"o":{}})");
  // A writer built without options escapes HTML, so the parsed "<b>&" comes out escaped although
  // the input had it plain. Numbers keep their source spelling.
  JsonWriter escaping;
  WriteJsonValue(escaping, doc);
  EXPECT_EQ(escaping.str(), R"({"t":"\u003cb\u003e\u0026","n":[2.50,-0,1E3],"z":null,"o":{}})");
  JsonWriter indented(JsonOptions{.escape_html = false, .indent = "  "});
  indented.BeginObject();
  indented.Key("v");
  // Unlike Raw, the value is laid out again from the current depth: "a" lands four spaces in
  // because it sits below "v".
  WriteJsonValue(indented, MustParse(R"({"a":[1]})"));
  indented.EndObject();
  EXPECT_EQ(indented.str(), "{\n  \"v\": {\n    \"a\": [\n      1\n    ]\n  }\n}");
}

// ByName sorts members at each depth and keeps the last of equal names: of "b":1.50 and "b":2 the
// 2 remains. Case counts here, unlike in Find, so "A" and "a" both stay, capitals first. AsDouble
// rewrites numbers in the form of FormatJsonNumber: 1E3 becomes 1000, and 12345678901234567890
// loses its last digits. 1e400 exceeds the double range and is refused even deep inside, while
// AsRead passes it through; 1e-400 merely becomes 0.
TEST(WriteJsonValue, LaysMembersOutByNameAndNumbersAsDoubles) {
  struct Case {
    std::string_view in;
    JsonLayout layout;
    std::string_view want;  // empty: refused
  } cases[] = {
      {R"({"b":1.50,"a":[1E3,-0.0],"b":2,"A":{"z":1,"y":2}})",
       {JsonLayout::Members::ByName, JsonLayout::Numbers::AsDouble},
       R"({"A":{"y":2,"z":1},"a":[1000,-0],"b":2})"},
      {R"({"b":1.50,"a":[1E3,-0.0],"b":2})",
       {JsonLayout::Members::ByName, JsonLayout::Numbers::AsRead},
       R"({"a":[1E3,-0.0],"b":2})"},
      {R"({"b":1.50,"a":1E3})", {JsonLayout::Members::AsRead, JsonLayout::Numbers::AsDouble}, R"({"b":1.5,"a":1000})"},
      {"[12345678901234567890,1e-400,1e21]",
       {JsonLayout::Members::AsRead, JsonLayout::Numbers::AsDouble},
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
      // For a refused value just the Status is checked; what the writer holds by then is left
      // open.
      EXPECT_FALSE(s.ok());
    } else {
      ASSERT_TRUE(s.ok()) << s.error().Message();
      EXPECT_EQ(w.str(), c.want);
    }
  }
}

}  // namespace
}  // namespace vesk::json
