// The character property lookups of the Unicode helpers against ICU's, the
// calls they replaced, one code point at a time: over the code points of the
// shared data set's requirement catalog file (what the import and the
// catalog's reads look at, mostly ASCII) and over every code point (tables
// out of the cache). Then ToUpper, which ids and searches go through, over
// the catalog's identifiers and texts, against the same loop built on ICU.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "common/unicode.hpp"
#include "common/unicode_internal.hpp"

namespace {

namespace ucd = vesk::common::ucd;

const std::string& CatalogBytes() {
  static const std::string bytes = vesk::bench::RequirementFile(vesk::bench::MakeDataSet().requirements);
  return bytes;
}

const std::vector<char32_t>& CatalogCodePoints() {
  static const std::vector<char32_t> points = [] {
    std::vector<char32_t> out;
    const std::string& bytes = CatalogBytes();
    for (std::size_t pos = 0; pos < bytes.size();) {
      std::size_t size = 0;
      out.push_back(vesk::common::DecodeRune(bytes, pos, size));
      pos += size;
    }
    return out;
  }();
  return points;
}

const std::vector<char32_t>& EveryCodePoint() {
  static const std::vector<char32_t> points = [] {
    std::vector<char32_t> out;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) out.push_back(c);
    return out;
  }();
  return points;
}

template <class Lookup>
void Lookups(benchmark::State& state, const std::vector<char32_t>& points, Lookup lookup) {
  for (auto _ : state) {
    std::uint32_t sum = 0;
    for (char32_t c : points) sum += static_cast<std::uint32_t>(lookup(c));
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(points.size()));
}

UChar32 Icu(char32_t c) { return static_cast<UChar32>(c); }

#define VESK_LOOKUP_PAIR(name, ours, icu)                                                    \
  void Ours_##name##_Catalog(benchmark::State& s) { Lookups(s, CatalogCodePoints(), ours); } \
  void Icu_##name##_Catalog(benchmark::State& s) { Lookups(s, CatalogCodePoints(), icu); }   \
  void Ours_##name##_Every(benchmark::State& s) { Lookups(s, EveryCodePoint(), ours); }      \
  void Icu_##name##_Every(benchmark::State& s) { Lookups(s, EveryCodePoint(), icu); }        \
  BENCHMARK(Ours_##name##_Catalog);                                                          \
  BENCHMARK(Icu_##name##_Catalog);                                                           \
  BENCHMARK(Ours_##name##_Every);                                                            \
  BENCHMARK(Icu_##name##_Every);

VESK_LOOKUP_PAIR(WhiteSpace, vesk::common::IsSpace, [](char32_t c) { return u_isUWhiteSpace(Icu(c)); })
VESK_LOOKUP_PAIR(Digit, vesk::common::IsDigit, [](char32_t c) { return u_isdigit(Icu(c)); })
VESK_LOOKUP_PAIR(Upper, ucd::UpperOf, [](char32_t c) { return u_toupper(Icu(c)); })
VESK_LOOKUP_PAIR(Lower, ucd::LowerOf, [](char32_t c) { return u_tolower(Icu(c)); })
VESK_LOOKUP_PAIR(Fold, ucd::FoldOf, [](char32_t c) { return u_foldCase(Icu(c), U_FOLD_CASE_DEFAULT); })
VESK_LOOKUP_PAIR(Category, ucd::CategoryOf, [](char32_t c) { return u_charType(Icu(c)); })

// ToUpper as it was built on ICU, invalid bytes kept as they are.
std::string IcuToUpper(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      out.push_back(text[static_cast<std::size_t>(start)]);
      i = start + 1;
      continue;
    }
    std::uint8_t buf[U8_MAX_LENGTH];
    std::int32_t n = 0;
    U8_APPEND_UNSAFE(buf, n, u_toupper(c));
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
  }
  return out;
}

// Each requirement's identifier and its two long texts.
const std::vector<std::string>& CatalogTexts() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> out;
    for (const auto& r : vesk::bench::MakeDataSet().requirements) {
      out.push_back(r.ID);
      out.push_back(r.Requirements);
      out.push_back(r.Discussion);
    }
    return out;
  }();
  return texts;
}

template <class Upper>
void UpperTexts(benchmark::State& state, Upper upper) {
  std::int64_t bytes = 0;
  for (const auto& t : CatalogTexts()) bytes += static_cast<std::int64_t>(t.size());
  for (auto _ : state) {
    for (const auto& t : CatalogTexts()) benchmark::DoNotOptimize(upper(t));
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}

void Ours_ToUpper_CatalogTexts(benchmark::State& s) { UpperTexts(s, vesk::common::ToUpper); }
void Icu_ToUpper_CatalogTexts(benchmark::State& s) { UpperTexts(s, IcuToUpper); }
BENCHMARK(Ours_ToUpper_CatalogTexts)->Unit(benchmark::kMillisecond);
BENCHMARK(Icu_ToUpper_CatalogTexts)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
