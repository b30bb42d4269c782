/*
 * Feeds JSON texts to the reader and pins down which ones it takes, what value it builds from
 * them, and the exact words and byte position of its refusals. Tables of literal texts go through
 * the parser row by row under a trace naming the row, and values are compared through Dump(),
 * which gives the parsed tree back as compact text. Other tests hold the entry points against each
 * other: ValidateJson and ParseJsonTape must reach the verdict ParseJson reaches, and TapeDump
 * turns a tape into text so that it can be set beside the tree's Dump(). The tests share no state
 * and can run in any order.
 */
#include "json/reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "edge_cases.hpp"
#include "json/writer.hpp"
#include "must_parse.hpp"

namespace vesk::json {
namespace {

using common::Status;

TEST(ParseJson, BuildsEveryKindOfValue) {
  JsonValue doc =
      MustParse(R"({"s":"t\u00e9\ud83d\ude00\n","n":-2.5,"b":true,"f":false,"z":null,"a":[1,"x",[]],"o":{}})");
  ASSERT_EQ(doc.kind(), JsonValue::Kind::Object);
  const auto& m = doc.Members();
  // Has to stop the test on a wrong count, because the lines below index m[0] to m[6] unchecked.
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

// A number is held as its source text, not as a converted value, so "3", "3.0" and "3e0" stay
// three different texts, and "-0" keeps its sign. That is also why integers too wide for 64 bits
// come back digit for digit.
TEST(ParseJson, KeepsNumbersAsWritten) {
  std::string_view cases[] = {
      "0",
      "-0",
      "3",
      "-17",
      "3.0",
      "3e0",
      "1E3",
      "-2.50",
      "1e-7",
      "9223372036854775807",
      "-9223372036854775808",
      "18446744073709551615",
      "18446744073709551616",  // past every integer type
      "-9223372036854775809",
      "123456789012345678901234567890.5e-10",
  };
  for (std::string_view text : cases) {
    SCOPED_TRACE(text);
    JsonValue v = MustParse(text);
    EXPECT_EQ(v.kind(), JsonValue::Kind::Number);
    EXPECT_EQ(v.NumberText(), text);
  }
}

// Nothing is merged, sorted or folded by case: both "a" members survive with their own values, and
// "B" stays apart from "b". A change that stored members in a map would fail here.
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
  // Texts with a NUL inside are given with their length, since a string_view made from a bare
  // literal ends at the first NUL: "{}\0" would shrink to the valid "{}" and test nothing.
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
    // PrintToString escapes control bytes and NULs, so a failing row can still be recognised in
    // the output.
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    auto doc = ParseJson(text);
    ASSERT_FALSE(doc.ok());
    EXPECT_TRUE(doc.error().Message().starts_with("invalid JSON: ")) << doc.error().Message();
  }
}

// Every refusal names what was wrong and the byte it was found at, counted
// from 1, in the same words under both rule sets and in both extents.
TEST(ParseJson, NamesWhatIsWrongAndItsByte) {
  // Positions point at the first byte that cannot be right: in {"a":1} x the value fills bytes 1
  // to 7 and the x is byte 9. When input runs out, the position is one past the end, so "tru"
  // gives 4. A bad escape is placed at the letter after the backslash, bad hex digits at the first
  // digit, an unpaired surrogate at its backslash. "01" fails at byte 2 because 0 is already a
  // whole number. The \xff row is split into two literals because the b after it would be read as
  // another hex digit.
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
      {"\"a\xff"
       "b\"",
       "invalid JSON: invalid UTF-8 in a text at byte 3"},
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
    // The validator and the tape parser must fail with the very same message as the tree parser,
    // so a caller can switch between them without its error texts changing.
    EXPECT_EQ(ValidateJson(c.text).error().Message(), c.want);
    auto tape = ParseJsonTape(c.text);
    ASSERT_FALSE(tape.ok());
    EXPECT_EQ(tape.error().Message(), c.want);
  }
}

// A number keeps its text until a field reads it: only the field that reads
// one beyond a double's range refuses it.
TEST(ParseJson, LeavesANumberBeyondADoubleToTheFieldThatReadsIt) {
  // The parse must succeed although three of the four members exceed a double's range; the range
  // is checked when ReadMember converts the text.
  JsonValue doc = MustParse(R"({"x":1e400,"n":-1e400,"w":1e400,"ok":2})");
  EXPECT_EQ(doc.Find("x")->NumberText(), "1e400");
  double d = 0;
  // The refusal names the member and quotes the number as it was written, which works because the
  // text was kept.
  auto read = ReadMember(doc, "n", d);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().Message(), R"(json: "n" must be a number within a double's range, not -1e400)");
  std::int64_t w = 0;
  EXPECT_FALSE(ReadMember(doc, "w", w).ok());
  // Reading a good member after two failed reads shows that a refusal concerns its own field and
  // leaves the rest of the document readable.
  EXPECT_TRUE(ReadMember(doc, "ok", d).ok());
  EXPECT_EQ(d, 2);
}

TEST(ParseJson, LimitsTheNestingDepth) {
  // The limit is written out as 10000 here, not taken from kMaxJsonDepth, so changing the constant
  // fails this test. The refusal comes at byte 10001, the opening bracket that goes one level too
  // deep, before a closing bracket is reached.
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(ParseJson(nested(10000)).ok());
  auto deep = ParseJson(nested(10001));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().Message(), "invalid JSON: nested deeper than 10000 levels at byte 10001");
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
      "",
      " ",
      "{",
      "[",
      "]",
      "[1,]",
      R"({"a":1,})",
      R"({"a"})",
      R"({"a" 1})",
      "{1:2}",
      "{'a':1}",
      "[1 2]",
      "01",
      "-01",
      "1.",
      ".5",
      "+1",
      "-",
      "1e",
      "1e+",
      "1.e3",
      "0x10",
      "NaN",
      "Infinity",
      "-Infinity",
      "tru",
      "nul",
      "True",
      "\"unterminated",
      "\"tab\tinside\"",
      "\"line\nbreak\"",
      R"("\x41")",
      R"("\u12")",
      R"("\u12g4")",
      R"("\U0041")",
      "\"\\",
      "// comment\n1",
      "{} {}",
      "[1] x",
      "1 2",
      "\xEF\xBB\xBF{}",  // a byte-order mark
      "\"\xFF\"",
      "\"\xC0\xAF\"",          // a byte no UTF-8 has, an overlong form
      "\"\xED\xA0\x80\"",      // a surrogate written in UTF-8
      "\"\xF4\x90\x80\x80\"",  // past U+10FFFF
      "\"\xE2\x82\"",
      "\"\xE2\x82",  // cut short
      {"{}\0", 3},
      {"\0{}", 3},
      {"\"a\0b\"", 5},
      {"[1,\0 2]", 7},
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
  // The last depth allowed and the first refused, tried with arrays and with objects, since both
  // kinds of nesting count towards the same limit.
  for (std::size_t depth : {kMaxJsonDepth, kMaxJsonDepth + 1}) {
    SCOPED_TRACE(depth);
    const std::string arrays = std::string(depth, '[') + std::string(depth, ']');
    std::string objects;
    // Depth 2 gives {"a":{"a":1}}. The number in the innermost object adds no level, so depth
    // 10000 must still be taken.
    for (std::size_t i = 0; i < depth; ++i) objects += R"({"a":)";
    objects += "1" + std::string(depth, '}');
    for (const std::string& text : {arrays, objects}) {
      auto doc = ParseJson(text, JsonRules::Document);
      EXPECT_EQ(doc.ok(), depth <= kMaxJsonDepth);
      EXPECT_EQ(ParseJson(text).ok(), depth <= kMaxJsonDepth);
      if (!doc.ok()) {
        // The byte is left out of the match because it depends on the text: the bracket one level
        // too deep is byte 10001 among the arrays, but the matching brace among the objects is
        // byte 50001, each level taking five bytes.
        EXPECT_NE(doc.error().Message().find("nested deeper than 10000 levels"), std::string::npos)
            << doc.error().Message();
      }
    }
  }
}

TEST(JsonRead, ValidatesExactlyWhatItParses) {
  const std::string deep = std::string(10001, '[') + std::string(10001, ']');
  const std::string deepest_taken = std::string(10000, '[') + std::string(10000, ']');
  // Rows carry no expected verdict, as the test asks just that ValidateJson and ParseJson agree on
  // each.
  const std::string texts[] = {"{}",
                               " [1, 2.5e3, \"x\"] ",
                               "null",
                               "",
                               "{",
                               "[1,]",
                               "\xEF\xBB\xBF{}",
                               std::string("{}\0x", 4),
                               "\"\xFF\"",
                               "{\"a\":1} {}",
                               deep,
                               deepest_taken,
                               "01",
                               "1e400",
                               R"("\ud800")",
                               "[-]",
                               R"({"a" 1})"};
  for (const std::string& text : texts) {
    // Cuts the trace short, since the deeply nested texts run to 20000 bytes and more.
    SCOPED_TRACE(text.substr(0, 20));
    EXPECT_EQ(ValidateJson(text, JsonRules::Document).ok(), ParseJson(text, JsonRules::Document).ok());
  }
}

}  // namespace
namespace {

TEST(ParseObjectOrNull, TakesAnObjectOrNullAndRefusesEveryOtherValue) {
  struct Case {
    std::string_view body;
    bool taken;
  };
  const Case cases[] = {
      {R"({"a": 1})", true}, {" {} ", true}, {"null", true},   {"[]", false},
      {R"("text")", false},  {"0", false},   {"false", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = ParseObjectOrNull(c.body);
    // Must be an ASSERT: the branches below read the value or the error according to c.taken, and
    // each exists in its own outcome only.
    ASSERT_EQ(got.ok(), c.taken);
    if (c.taken) {
      EXPECT_TRUE(got->IsNull() || got->kind() == JsonValue::Kind::Object);
    } else {
      // These bodies are valid JSON, so the refusal is about the kind of value and has no "invalid
      // JSON: " prefix or byte position.
      EXPECT_EQ(got.error().Message(), "want an object");
    }
  }
  // The reader's own refusal comes first, as it is.
  EXPECT_EQ(ParseObjectOrNull("[1,]").error().Message(), ParseJson("[1,]").error().Message());
}

TEST(ParseJsonFirstValue, ReadsTheFirstValueAndNothingAfterIt) {
  // An empty dump can mark a refusal because no value dumps to nothing; even an empty text dumps
  // as two quotes. What follows the value may be anything, a NUL or non-JSON included, but what
  // stands before it may not: a byte-order mark is still refused.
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
  // A text is incomplete when it runs out before any byte was wrong: "tru" could still become
  // true, and an empty text could still become anything. "[1,]" is broken instead, since no
  // further bytes can mend the bracket after the comma.
  struct Case {
    std::string_view text;
    bool incomplete;
  } cases[] = {
      {"", true},     {"  ", true},          {"{", true},        {R"({"a":)", true}, {R"({"a":"bc)", true},
      {"[1,2", true}, {"tru", true},         {R"("\u00)", true}, {"[1,]", false},    {R"({,})", false},
      {"x", false},   {R"({"a" 1})", false},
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
  // Compact and without HTML escaping, because the result is compared byte for byte with the
  // tree's Dump().
  JsonWriter w(JsonOptions{.escape_html = false, .indent = {}});
  // A container that has been begun but not ended: the child to write next, how many are still to
  // come, and whether to close it as an object or an array.
  struct Open {
    JsonTape::Node next;
    std::size_t left;
    bool object;
  };
  // An explicit stack replaces recursion, so the edge-case text nested to the depth limit does not
  // use up the call stack.
  std::vector<Open> open;
  // Writes a scalar whole, but just begins a container and pushes it; the loop below writes its
  // children. For {"a":[1]} that gives: begin object, key a, begin array, 1, end array, end
  // object.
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
        // An empty container is pushed too, with a count of 0, so the loop closes it on its next
        // turn without looking at the child node.
        open.push_back({n.FirstChild(), n.Children(), object});
        break;
      }
    }
  };
  write(tape.Root());
  while (!open.empty()) {
    Open& top = open.back();
    // The count alone decides when a container is done; the node in `next` is not tested for an
    // end.
    if (top.left == 0) {
      if (top.object) {
        w.EndObject();
      } else {
        w.EndArray();
      }
      open.pop_back();
      continue;
    }
    // The child is copied and the parent moved on to its sibling before the child is written,
    // because writing a container pushes onto `open` and can move the element `top` refers to.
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
  // Adds texts for the first-value extent, with more after the value, and texts cut inside an
  // escape, a UTF-8 sequence, a literal or a number. "\xe2\x82" ends in mid-character, whereas
  // "\xe2\x28" has a wrong second byte, which must not count as incomplete.
  for (std::string_view more : {R"({"a":1}{"b":2})", R"( {"k":"v","k":[{"x":null}]} trailing)", "\"\\u00", "\"\xe2\x82",
                                "\"\xe2\x28", "[1,tr", "[1e", "{\"a\":-", R"(["\ud800"])"}) {
    texts.emplace_back(more);
  }
  for (const std::string& text : texts) {
    for (JsonRules rules : {JsonRules::Request, JsonRules::Document}) {
      for (JsonExtent extent : {JsonExtent::WholeText, JsonExtent::FirstValue}) {
        SCOPED_TRACE(::testing::PrintToString(text.substr(0, 80)) +
                     (rules == JsonRules::Request ? " request" : " document") +
                     (extent == JsonExtent::WholeText ? " whole" : " first value"));
        auto tape = ParseJsonTape(text, rules, extent);
        auto tree = ParseJson(text, rules, extent);
        // On a mismatch one side has failed and the other has not, so the message is taken from
        // the side that holds an error.
        ASSERT_EQ(tape.ok(), tree.ok()) << (tape.ok() ? tree.error().Message() : tape.error().Message());
        if (!tree.ok()) {
          EXPECT_EQ(tape.error().Message(), tree.error().Message());
          EXPECT_EQ(tape.error().Is(ErrJsonIncomplete), tree.error().Is(ErrJsonIncomplete));
          continue;
        }
        // Equal text means equal member order, repeated names, number spelling and decoded
        // strings, so this one comparison covers the whole value.
        EXPECT_EQ(TapeDump(*tape), tree->Dump());
      }
    }
  }
}

}  // namespace
}  // namespace vesk::json
