// The generated character property tables and the UTF-8 coding against ICU,
// which the Unicode helpers used before and which Debian builds from the
// Unicode version of its unicode-data package: every code point, so that
// the two can never drift apart unnoticed.
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unicode/uversion.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "common/unicode.hpp"
#include "common/unicode_internal.hpp"

namespace vesk::common {
namespace {

constexpr char32_t kLast = 0x10FFFF;

bool IsSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }
bool IsScalar(char32_t c) { return c <= kLast && !IsSurrogate(c); }

// ICU's own UTF-8 form of a scalar value, independent of AppendRune.
std::string IcuUtf8(char32_t c) {
  std::uint8_t buf[U8_MAX_LENGTH];
  std::int32_t n = 0;
  U8_APPEND_UNSAFE(buf, n, static_cast<UChar32>(c));
  return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

// ICU's general category values in the order of ucd::Category.
constexpr std::array<UCharCategory, 30> kIcuCategory = {
    U_UPPERCASE_LETTER,
    U_LOWERCASE_LETTER,
    U_TITLECASE_LETTER,
    U_MODIFIER_LETTER,
    U_OTHER_LETTER,
    U_NON_SPACING_MARK,
    U_COMBINING_SPACING_MARK,
    U_ENCLOSING_MARK,
    U_DECIMAL_DIGIT_NUMBER,
    U_LETTER_NUMBER,
    U_OTHER_NUMBER,
    U_CONNECTOR_PUNCTUATION,
    U_DASH_PUNCTUATION,
    U_START_PUNCTUATION,
    U_END_PUNCTUATION,
    U_INITIAL_PUNCTUATION,
    U_FINAL_PUNCTUATION,
    U_OTHER_PUNCTUATION,
    U_MATH_SYMBOL,
    U_CURRENCY_SYMBOL,
    U_MODIFIER_SYMBOL,
    U_OTHER_SYMBOL,
    U_SPACE_SEPARATOR,
    U_LINE_SEPARATOR,
    U_PARAGRAPH_SEPARATOR,
    U_CONTROL_CHAR,
    U_FORMAT_CHAR,
    U_SURROGATE,
    U_PRIVATE_USE_CHAR,
    U_UNASSIGNED,
};
static_assert(kIcuCategory.size() == U_CHAR_CATEGORY_COUNT);
static_assert(static_cast<std::size_t>(ucd::Category::Cn) + 1 == kIcuCategory.size());

char32_t IcuUpper(char32_t c) { return static_cast<char32_t>(u_toupper(static_cast<UChar32>(c))); }
char32_t IcuLower(char32_t c) { return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))); }
char32_t IcuFold(char32_t c) { return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT)); }

// The code point between an ASCII letter and an invalid byte, so that a
// text function meets it after its ASCII shortcut and before a broken byte.
std::string Surrounded(char letter, char32_t c) { return letter + IcuUtf8(c) + "\xff"; }

// What EqualFold compares a code point with: its folding, its case
// mappings and the next code point.
std::array<char32_t, 4> Partners(char32_t c) { return {IcuFold(c), IcuUpper(c), IcuLower(c), c + 1}; }

// One property as ours and as ICU's, over the code points `applies` picks.
struct Property {
  const char* name;
  std::function<std::uint32_t(char32_t)> ours;
  std::function<std::uint32_t(char32_t)> icu;
  std::function<bool(char32_t)> applies = [](char32_t) { return true; };
};

void ExpectAgreementEverywhere(const Property& property) {
  SCOPED_TRACE(property.name);
  std::size_t disagreements = 0;
  std::string examples;
  for (char32_t c = 0; c <= kLast; ++c) {
    if (!property.applies(c)) continue;
    const std::uint32_t ours = property.ours(c);
    const std::uint32_t icu = property.icu(c);
    if (ours == icu) continue;
    if (++disagreements <= 8) {
      examples += fmt::format(" U+{:04X}: ours {:#x}, ICU {:#x};", static_cast<std::uint32_t>(c), ours, icu);
    }
  }
  EXPECT_EQ(disagreements, 0u) << examples;
}

TEST(UnicodeTables, ComeFromTheUnicodeVersionIcuImplements) {
  UVersionInfo version;
  u_getUnicodeVersion(version);
  const std::string icu =
      std::to_string(version[0]) + "." + std::to_string(version[1]) + "." + std::to_string(version[2]);
  EXPECT_EQ(ucd::kUnicodeVersion, icu) << "the unicode-data package and ICU have different Unicode versions";
}

TEST(UnicodeTables, AgreeWithIcuOnEveryCodePoint) {
  const Property properties[] = {
      {"White_Space", [](char32_t c) { return IsSpace(c); },
       [](char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }},
      {"decimal digit", [](char32_t c) { return IsDigit(c); },
       [](char32_t c) { return u_isdigit(static_cast<UChar32>(c)) != 0; }},
      {"general category", [](char32_t c) { return kIcuCategory[static_cast<std::size_t>(ucd::CategoryOf(c))]; },
       [](char32_t c) { return u_charType(static_cast<UChar32>(c)); }},
      {"simple uppercase", [](char32_t c) { return ucd::UpperOf(c); }, IcuUpper},
      {"simple lowercase", [](char32_t c) { return ucd::LowerOf(c); }, IcuLower},
      {"simple case folding", [](char32_t c) { return ucd::FoldOf(c); }, IcuFold},
  };
  for (const Property& property : properties) ExpectAgreementEverywhere(property);
}

// The text functions take shortcuts for ASCII and decode the rest: each
// code point in its UTF-8 form must come out as ICU's properties say.
TEST(UnicodeTables, TextFunctionsAgreeWithIcuOnEveryScalarValue) {
  const Property properties[] = {
      {"Trim", [](char32_t c) { return Trim(IcuUtf8(c)).empty(); },
       [](char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }, IsScalar},
      {"ToUpper as ICU maps it", [](char32_t c) { return ToUpper(Surrounded('a', c)) == Surrounded('A', IcuUpper(c)); },
       [](char32_t) { return true; }, IsScalar},
      {"ToLower as ICU maps it", [](char32_t c) { return ToLower(Surrounded('A', c)) == Surrounded('a', IcuLower(c)); },
       [](char32_t) { return true; }, IsScalar},
      {"EqualFold",
       [](char32_t c) {
         std::uint32_t bits = 0;
         for (char32_t other : Partners(c)) {
           bits = bits << 1 | (IsScalar(other) && EqualFold(IcuUtf8(c), IcuUtf8(other)));
         }
         return bits;
       },
       [](char32_t c) {
         std::uint32_t bits = 0;
         for (char32_t other : Partners(c)) bits = bits << 1 | (IsScalar(other) && IcuFold(other) == IcuFold(c));
         return bits;
       },
       IsScalar},
      // Quote shows letters, marks, numbers, punctuation and symbols as
      // they are, and the ASCII space; it escapes the rest.
      {"Quote shows it as it is", [](char32_t c) { return Quote(IcuUtf8(c)) == "\"" + IcuUtf8(c) + "\""; },
       [](char32_t c) {
         constexpr std::uint32_t kShown = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
         if (c == U'"' || c == U'\\') return false;
         return c == U' ' || (U_GET_GC_MASK(static_cast<UChar32>(c)) & kShown) != 0;
       },
       IsScalar},
  };
  for (const Property& property : properties) ExpectAgreementEverywhere(property);
}

TEST(Utf8, EncodesAndDecodesEveryScalarValueAsIcuDoes) {
  std::size_t disagreements = 0;
  for (char32_t c = 0; c <= kLast; ++c) {
    if (IsSurrogate(c)) continue;
    const std::string icu = IcuUtf8(c);
    std::string ours;
    AppendRune(ours, c);
    std::size_t size = 0;
    const char32_t decoded = DecodeRune(icu, 0, size);
    if (ours != icu || decoded != c || size != icu.size()) {
      if (++disagreements <= 8) ADD_FAILURE() << fmt::format("U+{:04X}", static_cast<std::uint32_t>(c));
    }
  }
  EXPECT_EQ(disagreements, 0u);
}

// Every sequence of one to three bytes, and four-byte ones over every first
// two bytes with the last two from the bytes that bound a continuation.
TEST(Utf8, DecodesEveryShortByteSequenceAsIcuDoes) {
  std::size_t disagreements = 0;
  auto check = [&](const std::uint8_t* bytes, std::size_t length) {
    std::int32_t i = 0;
    UChar32 icu = 0;
    U8_NEXT(bytes, i, static_cast<std::int32_t>(length), icu);
    const char32_t want = icu < 0 ? U'\ufffd' : static_cast<char32_t>(icu);
    const std::size_t want_size = icu < 0 ? 1 : static_cast<std::size_t>(i);
    std::size_t size = 0;
    const char32_t got = DecodeRune(std::string_view(reinterpret_cast<const char*>(bytes), length), 0, size);
    if (got != want || size != want_size) {
      if (++disagreements <= 8) {
        std::string hex;
        for (std::size_t k = 0; k < length; ++k) hex += fmt::format(" {:02X}", bytes[k]);
        ADD_FAILURE() << fmt::format("bytes{}: got U+{:04X} of {} bytes, ICU U+{:04X} of {}", hex,
                                     static_cast<std::uint32_t>(got), size, static_cast<std::uint32_t>(want),
                                     want_size);
      }
    }
  };
  std::uint8_t b[4];
  for (int x = 0; x < 256; ++x) {
    b[0] = static_cast<std::uint8_t>(x);
    check(b, 1);
    for (int y = 0; y < 256; ++y) {
      b[1] = static_cast<std::uint8_t>(y);
      check(b, 2);
      for (int z = 0; z < 256; ++z) {
        b[2] = static_cast<std::uint8_t>(z);
        check(b, 3);
      }
    }
  }
  const std::uint8_t edges[] = {0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF};
  for (int x = 0; x < 256; ++x) {
    for (int y = 0; y < 256; ++y) {
      for (std::uint8_t z : edges) {
        for (std::uint8_t w : edges) {
          b[0] = static_cast<std::uint8_t>(x);
          b[1] = static_cast<std::uint8_t>(y);
          b[2] = z;
          b[3] = w;
          check(b, 4);
        }
      }
    }
  }
  EXPECT_EQ(disagreements, 0u);
}

}  // namespace
}  // namespace vesk::common
