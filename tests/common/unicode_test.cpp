#include "common/unicode.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/unicode_internal.hpp"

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
      {" \xff ", "\xff"},                  // an invalid byte is kept, and is not space
      {"\xc2 x", "\xc2 x"},                // a truncated lead byte is not the start of U+00A0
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
      {"\v\fx\x1c", "x\x1c"},    // U+001C is no white space
      {" x\u00a0", "x"},         // ASCII start, other space at the end
      {"\u3000x ", "x"},         // other space at the start, ASCII end
      {" x\u00e9 ", "x\u00e9"},  // a letter beyond ASCII ends the text
      {" \u00e9x ", "\u00e9x"},
      {" x\xc2 ", "x\xc2"},          // a truncated lead byte at the end is kept
      {" x \xc2\xa0", "x"},          // a whole U+00A0 at the end goes
      {" x\xa0 ", "x\xa0"},          // a lone continuation byte is no space
      {"\xe3\x80 x", "\xe3\x80 x"},  // a truncated three-byte lead, then ASCII
      {" \x85 ", "\x85"},            // U+0085 only as two bytes, never as one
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
      {"\u212a", "k", true},  // Kelvin sign folds to k
      {"\u017f", "S", true},  // long s folds to s
      {"σ", "ς", true},       // final sigma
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

// Code points where the tables' sources differ from the obvious: White_Space
// against control characters, simple against full mappings, folding that
// is not lowercasing, ranges given by their ends, planes past the first.
TEST(UnicodeTables, GiveTheCharacterPropertiesOfNotableCodePoints) {
  using ucd::Category;
  struct Case {
    char32_t c;
    Category category;
    bool space;
    char32_t upper;
    char32_t lower;
    char32_t fold;
  } cases[] = {
      {0x0000, Category::Cc, false, 0x0000, 0x0000, 0x0000},
      {0x0009, Category::Cc, true, 0x0009, 0x0009, 0x0009},
      {0x001C, Category::Cc, false, 0x001C, 0x001C, 0x001C},  // a separator control, yet no White_Space
      {0x0020, Category::Zs, true, 0x0020, 0x0020, 0x0020},
      {0x0030, Category::Nd, false, 0x0030, 0x0030, 0x0030},
      {0x0041, Category::Lu, false, 0x0041, 0x0061, 0x0061},
      {0x0049, Category::Lu, false, 0x0049, 0x0069, 0x0069},  // I folds to i, not to the Turkic dotless i
      {0x007A, Category::Ll, false, 0x005A, 0x007A, 0x007A},
      {0x007F, Category::Cc, false, 0x007F, 0x007F, 0x007F},
      {0x0085, Category::Cc, true, 0x0085, 0x0085, 0x0085},  // next line: a control that is White_Space
      {0x00A0, Category::Zs, true, 0x00A0, 0x00A0, 0x00A0},
      {0x00B5, Category::Ll, false, 0x039C, 0x00B5, 0x03BC},  // micro sign folds to Greek mu
      {0x00DF, Category::Ll, false, 0x00DF, 0x00DF, 0x00DF},  // sharp s: "SS" and "ss" are full mappings
      {0x00FF, Category::Ll, false, 0x0178, 0x00FF, 0x00FF},  // its capital lies outside Latin-1
      {0x0130, Category::Lu, false, 0x0130, 0x0069, 0x0130},  // dotted capital I has no simple folding
      {0x0131, Category::Ll, false, 0x0049, 0x0131, 0x0131},  // dotless i
      {0x01C5, Category::Lt, false, 0x01C4, 0x01C6, 0x01C6},  // titlecase digraph
      {0x0345, Category::Mn, false, 0x0399, 0x0345, 0x03B9},  // a mark with case mappings
      {0x0378, Category::Cn, false, 0x0378, 0x0378, 0x0378},  // unassigned
      {0x03A3, Category::Lu, false, 0x03A3, 0x03C3, 0x03C3},
      {0x03C2, Category::Ll, false, 0x03A3, 0x03C2, 0x03C3},  // final sigma folds to sigma
      {0x03C3, Category::Ll, false, 0x03A3, 0x03C3, 0x03C3},
      {0x10D0, Category::Ll, false, 0x1C90, 0x10D0, 0x10D0},  // Georgian: the capital folds to it
      {0x13A0, Category::Lu, false, 0x13A0, 0xAB70, 0x13A0},  // Cherokee folds to its capitals
      {0x13F8, Category::Ll, false, 0x13F0, 0x13F8, 0x13F0},
      {0xAB70, Category::Ll, false, 0x13A0, 0xAB70, 0x13A0},
      {0x1E9E, Category::Lu, false, 0x1E9E, 0x00DF, 0x00DF},  // capital sharp s
      {0x200B, Category::Cf, false, 0x200B, 0x200B, 0x200B},  // zero-width space is no White_Space
      {0x2028, Category::Zl, true, 0x2028, 0x2028, 0x2028},
      {0x2029, Category::Zp, true, 0x2029, 0x2029, 0x2029},
      {0x212A, Category::Lu, false, 0x212A, 0x006B, 0x006B},  // Kelvin sign
      {0x2160, Category::Nl, false, 0x2160, 0x2170, 0x2170},  // Roman numeral one
      {0x24B6, Category::So, false, 0x24B6, 0x24D0, 0x24D0},  // circled A: a symbol with case
      {0x3000, Category::Zs, true, 0x3000, 0x3000, 0x3000},
      {0x3400, Category::Lo, false, 0x3400, 0x3400, 0x3400},  // first of a range
      {0xD800, Category::Cs, false, 0xD800, 0xD800, 0xD800},
      {0xDFFF, Category::Cs, false, 0xDFFF, 0xDFFF, 0xDFFF},
      {0xE000, Category::Co, false, 0xE000, 0xE000, 0xE000},
      {0xFEFF, Category::Cf, false, 0xFEFF, 0xFEFF, 0xFEFF},      // byte order mark is no White_Space
      {0xFFFF, Category::Cn, false, 0xFFFF, 0xFFFF, 0xFFFF},      // noncharacter
      {0x10400, Category::Lu, false, 0x10400, 0x10428, 0x10428},  // Deseret
      {0x1D7CE, Category::Nd, false, 0x1D7CE, 0x1D7CE, 0x1D7CE},
      {0x1E900, Category::Lu, false, 0x1E900, 0x1E922, 0x1E922},  // Adlam
      {0x1F600, Category::So, false, 0x1F600, 0x1F600, 0x1F600},
      {0x20000, Category::Lo, false, 0x20000, 0x20000, 0x20000},
      {0x2A6DF, Category::Lo, false, 0x2A6DF, 0x2A6DF, 0x2A6DF},  // last of a range
      {0x2A6E0, Category::Cn, false, 0x2A6E0, 0x2A6E0, 0x2A6E0},  // just past it
      {0xE0001, Category::Cf, false, 0xE0001, 0xE0001, 0xE0001},
      {0xF0000, Category::Co, false, 0xF0000, 0xF0000, 0xF0000},
      {0x10FFFD, Category::Co, false, 0x10FFFD, 0x10FFFD, 0x10FFFD},
      {0x10FFFF, Category::Cn, false, 0x10FFFF, 0x10FFFF, 0x10FFFF},
      {0x110000, Category::Cn, false, 0x110000, 0x110000, 0x110000},  // past the last code point
      {0xFFFFFFFF, Category::Cn, false, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("U+{:04X}", static_cast<std::uint32_t>(c.c)));
    EXPECT_EQ(ucd::CategoryOf(c.c), c.category);
    EXPECT_EQ(IsSpace(c.c), c.space);
    EXPECT_EQ(IsDigit(c.c), c.category == Category::Nd);
    EXPECT_EQ(ucd::UpperOf(c.c), c.upper);
    EXPECT_EQ(ucd::LowerOf(c.c), c.lower);
    EXPECT_EQ(ucd::FoldOf(c.c), c.fold);
  }
}

TEST(Unicode, ChangesCaseAndFoldsBeyondLatin) {
  struct Case {
    std::string_view in;
    std::string_view upper;
    std::string_view lower;
  } cases[] = {
      {"ς", "Σ", "ς"},                       // no context: final sigma stays final
      {"ı", "I", "ı"},                       // Turkish dotless i
      {"İ", "İ", "i"},                       // without the combining dot of the full mapping
      {"Ꭰꭰ", "ᎠᎠ", "ꭰꭰ"},            // Cherokee
      {"ა", "Ა", "ა"},                     // Georgian Mkhedruli and Mtavruli
      {"𐐀𐐨", "𐐀𐐀", "𐐨𐐨"},                    // Deseret, four bytes each
      {"𞤀𞤢", "𞤀𞤀", "𞤢𞤢"},  // Adlam
      {"\u00b5", "\u039c", "\u00b5"},        // micro sign
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ToUpper(c.in), c.upper);
    EXPECT_EQ(ToLower(c.in), c.lower);
  }
  struct FoldCase {
    std::string_view a;
    std::string_view b;
    bool equal;
  } folds[] = {
      {"ı", "I", false},                                // I folds to i, dotless i to itself
      {"ı", "i", false},           {"ᏸ", "Ᏸ", true},  // Cherokee small ye and its capital
      {"Ꭰ", "ꭰ", true},          {"ა", "Ა", true},         {"𐐀", "𐐨", true},
      {"𞤀", "𞤢", true},      {"\u00b5", "\u03bc", true},  // micro sign and mu
      {"\u1e9e", "\u00df", true},                               // capital and small sharp s
      {"\u2160", "\u2170", true},                               // Roman numerals
      {"\u24b6", "\u24d0", true},                               // circled letters
      {"\u0345", "\u03b9", true},                               // ypogegrammeni and iota
      {"\ud7ff", "\ue000", false},
  };
  for (const auto& c : folds) {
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
  for (char32_t c :
       {U'\0', U'A', U'\u007f', U'\u0080', U'\u07ff', U'\u0800', U'\uffff', U'\U00010000', U'\U0010ffff'}) {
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
