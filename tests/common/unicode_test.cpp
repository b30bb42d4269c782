#include "common/unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace vesk::common {
namespace {

TEST(Unicode, ClassifiesWhiteSpaceByTheUnicodeProperty) {
  for (char32_t c : {U' ', U'\t', U'\n', U'\v', U'\f', U'\r', U'\u0085', U'\u00a0', U'\u2003', U'\u2028', U'\u3000'}) {
    SCOPED_TRACE(static_cast<std::uint32_t>(c));
    EXPECT_TRUE(IsSpace(c));
  }
  // U+200B and U+FEFF are format characters, not white space.
  for (char32_t c : {U'a', U'0', U'\0', U'\u200b', U'\ufeff', U'\u001c', char32_t{0x110000}}) {
    SCOPED_TRACE(static_cast<std::uint32_t>(c));
    EXPECT_FALSE(IsSpace(c));
  }
}

TEST(Unicode, ClassifiesDecimalDigitsOfAnyScript) {
  for (char32_t c : {U'0', U'9', U'\u0663' /* Arabic-Indic three */, U'\uff15' /* fullwidth five */,
                     U'\U0001d7ce' /* mathematical bold zero */}) {
    SCOPED_TRACE(static_cast<std::uint32_t>(c));
    EXPECT_TRUE(IsDigit(c));
  }
  // Superscripts and Roman numerals are numbers but not decimal digits.
  for (char32_t c : {U'a', U'\u00b2', U'\u2163', U'\u00bd', U'/'}) {
    SCOPED_TRACE(static_cast<std::uint32_t>(c));
    EXPECT_FALSE(IsDigit(c));
  }
}

TEST(Unicode, TrimRemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"abc", "abc"},
      {" \t\nabc\r\n", "abc"},
      {"a b", "a b"},
      {"\u00a0\u3000x y\u2028", "x y"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is no white space
      {" \xff ", "\xff"},                   // an invalid byte is kept, and is not space
      {"\xc2 x", "\xc2 x"},                 // a truncated lead byte is not the start of U+00A0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Trim(c.in), c.want);
  }
}

// ASCII ends are trimmed without decoding the text; every mix of ASCII and
// other bytes at either end must still trim as the decoding does.
TEST(Unicode, TrimAgreesAtEveryMixOfAsciiAndOtherEnds) {
  struct Case {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"x", "x"},
      {" x ", "x"},
      {"\v\fx\x1c", "x\x1c"},                   // U+001C is no white space
      {" x\u00a0", "x"},                         // ASCII start, other space at the end
      {"\u3000x ", "x"},                         // other space at the start, ASCII end
      {" x\u00e9 ", "x\u00e9"},                  // a letter beyond ASCII ends the text
      {" \u00e9x ", "\u00e9x"},
      {" x\xc2 ", "x\xc2"},                      // a truncated lead byte at the end is kept
      {" x \xc2\xa0", "x"},                      // a whole U+00A0 at the end goes
      {" x\xa0 ", "x\xa0"},                      // a lone continuation byte is no space
      {"\xe3\x80 x", "\xe3\x80 x"},              // a truncated three-byte lead, then ASCII
      {" \x85 ", "\x85"},                         // U+0085 only as two bytes, never as one
      {" \xc2\x85x\xc2\x85 ", "x"},
      {"\t\n\r ", ""},
      {"\u2028\u2029", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Trim(c.in), c.want);
  }
}

TEST(Unicode, TrimReturnsAViewIntoTheInput) {
  std::string text = "  core  ";
  std::string_view trimmed = Trim(text);
  EXPECT_EQ(trimmed.data(), text.data() + 2);
}

TEST(Unicode, ChangesCaseOnePointAtATime) {
  struct Case {
    std::string_view in;
    std::string_view upper;
    std::string_view lower;
  } cases[] = {
      {"", "", ""},
      {"Weight 3", "WEIGHT 3", "weight 3"},
      {"Ärger über Öl", "ÄRGER ÜBER ÖL", "ärger über öl"},
      {"Σίσυφος", "ΣΊΣΥΦΟΣ", "σίσυφος"},
      // ß has no single-character capital under the simple mapping.
      {"straße", "STRAßE", "straße"},
      {"ǅ", "Ǆ", "ǆ"},
      {"a\xffz\xe2\x82", "A\xffZ\xe2\x82", "a\xffz\xe2\x82"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ToUpper(c.in), c.upper);
    EXPECT_EQ(ToLower(c.in), c.lower);
  }
}

TEST(Unicode, EqualFoldComparesUnderSimpleCaseFolding) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"Weight", "WEIGHT", true},
      {"weight", "wEiGhT", true},
      {"ΣΊΣΥΦΟΣ", "σίσυφος", true},
      {"\u212a", "k", true},   // Kelvin sign folds to k
      {"\u017f", "S", true},   // long s folds to s
      {"σ", "ς", true},        // final sigma
      {"weight", "weigh", false},
      {"weigh", "weight", false},
      {"straße", "STRASSE", false},  // one-to-many folding is not simple
      {"i", "\u0130", false},
      {"a\xff", "A\xff", true},
      {"a\xff", "a\xfe", false},
      {"\xff", "\xef\xbf\xbd", false},  // an invalid byte is not U+FFFD
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal);
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal);
  }
}

TEST(Unicode, DecodeRuneReadsWellFormedUtf8) {
  struct Case {
    std::string_view in;
    char32_t rune;
    std::size_t size;
  } cases[] = {
      {"A", U'A', 1},
      {std::string_view("\0", 1), U'\0', 1},
      {"\x7f", 0x7F, 1},
      {"é", U'é', 2},
      {"\u0800", 0x800, 3},
      {"€", U'€', 3},
      {"\ud7ff", 0xD7FF, 3},
      {"\ue000", 0xE000, 3},
      {"\ufffd", 0xFFFD, 3},
      {"😀", U'😀', 4},
      {"\U0010ffff", 0x10FFFF, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::size_t size = 99;
    EXPECT_EQ(DecodeRune(c.in, 0, size), c.rune);
    EXPECT_EQ(size, c.size);
  }
}

TEST(Unicode, DecodeRuneTakesMalformedBytesOneAtATime) {
  std::string_view cases[] = {
      "\x80",              // lone continuation byte
      "\xc0\xaf",          // overlong '/'
      "\xc1\xbf",          // overlong
      "\xe0\x80\xaf",      // overlong, three bytes
      "\xf0\x80\x80\xaf",  // overlong, four bytes
      "\xed\xa0\x80",      // surrogate U+D800
      "\xed\xbf\xbf",      // surrogate U+DFFF
      "\xf4\x90\x80\x80",  // above U+10FFFF
      "\xf5\x80\x80\x80",
      "\xff",
      "\xe2\x82",  // truncated
      "\xc3(",     // lead byte without its continuation
  };
  for (std::string_view in : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(in)));
    std::size_t size = 99;
    EXPECT_EQ(DecodeRune(in, 0, size), U'\ufffd');
    EXPECT_EQ(size, 1u);
  }
}

TEST(Unicode, DecodeRuneStartsAtTheGivenPosition) {
  std::string_view text = "a€b";
  std::size_t size = 0;
  EXPECT_EQ(DecodeRune(text, 1, size), U'€');
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(DecodeRune(text, 4, size), U'b');
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(DecodeRune(text, 2, size), U'\ufffd') << "inside a sequence";
  EXPECT_EQ(size, 1u);
  DecodeRune(text, text.size(), size);
  EXPECT_EQ(size, 0u) << "nothing to decode at the end";
}

TEST(Unicode, AppendRuneEncodesAndRoundTrips) {
  for (char32_t c : {U'\0', U'A', U'\u007f', U'\u0080', U'\u07ff', U'\u0800', U'\uffff', U'\U00010000',
                     U'\U0010ffff'}) {
    SCOPED_TRACE(static_cast<std::uint32_t>(c));
    std::string out = "x";
    AppendRune(out, c);
    std::size_t size = 0;
    EXPECT_EQ(DecodeRune(out, 1, size), c);
    EXPECT_EQ(size, out.size() - 1);
  }
}

TEST(Unicode, AppendRuneWritesReplacementForNonCharacters) {
  for (char32_t c : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}, char32_t{0xFFFFFFFF}}) {
    SCOPED_TRACE(static_cast<std::uint32_t>(c));
    std::string out;
    AppendRune(out, c);
    EXPECT_EQ(out, "\ufffd");
  }
}

}  // namespace
}  // namespace vesk::common
