// The character properties behind the Unicode helpers, looked up per code
// point in tables generated at build time from the Unicode Character
// Database (cmake/unicode_tables.pl):
//   if (ucd::CategoryOf(c) == ucd::Category::Nd) ...
//   char32_t folded = ucd::FoldOf(c);
// Values past U+10FFFF are unassigned and map to themselves.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace vesk::common::ucd {

// The general categories, grouped letters, marks, numbers, punctuation,
// symbols, separators, others, so that each group is one range.
// clang-format off
enum class Category : std::uint8_t {
  Lu, Ll, Lt, Lm, Lo,
  Mn, Mc, Me,
  Nd, Nl, No,
  Pc, Pd, Ps, Pe, Pi, Pf, Po,
  Sm, Sc, Sk, So,
  Zs, Zl, Zp,
  Cc, Cf, Cs, Co, Cn,
};
// clang-format on

// One class of code points; the mappings are differences from the code
// point (0: maps to itself), which lets a run of letters share a record.
struct Properties {
  Category category;
  bool white_space;
  std::int32_t upper;
  std::int32_t lower;
  std::int32_t fold;
};

}  // namespace vesk::common::ucd

// kUnicodeVersion, kBlockShift, kBlockOf, kRecordAt, kRecords.
#include "common/unicode_tables.inc"

namespace vesk::common::ucd {

constexpr const Properties& PropertiesOf(char32_t c) {
  if (c > 0x10FFFF) return kRecords[0];
  constexpr char32_t kMask = (char32_t{1} << kBlockShift) - 1;
  const std::size_t block = kBlockOf[c >> kBlockShift];
  return kRecords[kRecordAt[(block << kBlockShift) | (c & kMask)]];
}

constexpr Category CategoryOf(char32_t c) { return PropertiesOf(c).category; }

// The White_Space property.
constexpr bool IsWhiteSpace(char32_t c) { return PropertiesOf(c).white_space; }

// The simple case mappings and the simple case folding (one code point to one).
constexpr char32_t UpperOf(char32_t c) { return c + static_cast<char32_t>(PropertiesOf(c).upper); }
constexpr char32_t LowerOf(char32_t c) { return c + static_cast<char32_t>(PropertiesOf(c).lower); }
constexpr char32_t FoldOf(char32_t c) { return c + static_cast<char32_t>(PropertiesOf(c).fold); }

// Letters, marks, numbers, punctuation and symbols: everything but
// separators and others.
constexpr bool IsLetterMarkNumberPunctuationOrSymbol(Category category) { return category <= Category::So; }

}  // namespace vesk::common::ucd
