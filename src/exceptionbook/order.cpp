/*
 * Puts Security NFRs, other texts and threat names in order. The natural comparison walks two
 * texts once, taking digit runs by value and other bytes one by one; it folds ASCII capitals
 * itself, so texts with other letters must first pass through NaturalText. The Security NFR order
 * works on a key made from the id and the record key, which holds the parsed number and the
 * prepared texts, so that a sort that keeps its keys need not repeat that work for each
 * comparison. Nothing here keeps state between calls.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>
#include <tuple>

#include "common/unicode.hpp"
#include "exceptionbook/evaluation_internal.hpp"
#include "exceptionbook/exceptionbook.hpp"
#include "exceptionbook/order_internal.hpp"

namespace vesk::exceptionbook {
namespace internal {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Returns pos itself when no digit stands there, which is how NaturalCompare tells a digit run
// from any other byte.
std::size_t DigitRun(std::string_view text, std::size_t pos) {
  std::size_t end = pos;
  while (end < text.size() && IsDigit(text[end])) ++end;
  return end;
}

int CompareBytes(std::string_view a, std::string_view b) {
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool IsASCII(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

unsigned char LowerASCII(char c) {
  auto b = static_cast<unsigned char>(c);
  return b >= 'A' && b <= 'Z' ? static_cast<unsigned char>(b - 'A' + 'a') : b;
}

}  // namespace

// One byte outside ASCII sends the whole text through common::ToLower; plain ASCII takes the
// cheaper loop.
std::string Lower(std::string_view text) {
  if (!IsASCII(text)) return common::ToLower(text);
  std::string out(text);
  for (char& c : out) c = static_cast<char>(LowerASCII(c));
  return out;
}

void SortThreats(std::vector<std::string_view>& threats) {
  struct key {
    std::size_t stride;  // the place among strideThreats, or 6 for any other text
    std::string lower;   // Lower of another text; empty for a STRIDE one
    std::string_view text;
  };
  std::vector<key> keys;
  keys.reserve(threats.size());
  for (std::string_view threat : threats) {
    // The match is exact, so "spoofing" gets place 6 and sorts among the other texts.
    const auto place =
        static_cast<std::size_t>(std::find(strideThreats.begin(), strideThreats.end(), threat) - strideThreats.begin());
    keys.push_back(key{place, place < strideThreats.size() ? std::string() : Lower(threat), threat});
  }
  // The text itself comes last to settle equal lower-cased forms: "Abuse" goes before "abuse"
  // whatever the input order, though std::sort is not stable.
  std::sort(keys.begin(), keys.end(), [](const key& a, const key& b) {
    return std::tie(a.stride, a.lower, a.text) < std::tie(b.stride, b.lower, b.text);
  });
  for (std::size_t i = 0; i < keys.size(); ++i) threats[i] = keys[i].text;
}

NaturalText::NaturalText(std::string_view text) : view_(text) {
  if (!IsASCII(text)) owned_ = common::ToLower(text);
}

int NaturalCompare(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (true) {
    if (i == a.size()) return j == b.size() ? 0 : -1;
    if (j == b.size()) return 1;
    std::size_t endA = DigitRun(a, i);
    std::size_t endB = DigitRun(b, j);
    if (endA > i && endB > j) {
      // Without leading zeros a longer run is a larger number, so no conversion can overflow:
      // "a10" follows "a9" by length, "a007" equals "a7", and "0" equals "00" as two empty runs.
      std::size_t zeroA = i;
      while (zeroA < endA && a[zeroA] == '0') ++zeroA;
      std::size_t zeroB = j;
      while (zeroB < endB && b[zeroB] == '0') ++zeroB;
      std::string_view runA = a.substr(zeroA, endA - zeroA);
      std::string_view runB = b.substr(zeroB, endB - zeroB);
      if (runA.size() != runB.size()) return runA.size() < runB.size() ? -1 : 1;
      if (int c = CompareBytes(runA, runB); c != 0) return c;
      i = endA;
      j = endB;
      continue;
    }
    // A digit facing a non-digit always differs here and returns, so the walk never steps into the
    // middle of a digit run.
    unsigned char byteA = LowerASCII(a[i]);
    unsigned char byteB = LowerASCII(b[j]);
    if (byteA != byteB) return byteA < byteB ? -1 : 1;
    ++i;
    ++j;
  }
}

// Checks the form by hand before converting, since from_chars would also accept "inf" and "nan".
// "5." and ".5" pass, while ".", "1e" and "7x" give nothing.
std::optional<double> IDNumber(std::string_view id) {
  std::string_view text = common::Trim(id);
  std::size_t pos = 0;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
  const std::size_t mantissa = pos;
  std::size_t digits = 0;
  while (pos < text.size() && IsDigit(text[pos])) ++pos, ++digits;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    while (pos < text.size() && IsDigit(text[pos])) ++pos, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
    std::size_t exponent = 0;
    while (pos < text.size() && IsDigit(text[pos])) ++pos, ++exponent;
    if (exponent == 0) return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  // from_chars takes a minus sign but no plus sign.
  std::string_view number = text[0] == '+' ? text.substr(mantissa) : text;
  double value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // Out of range (1e999) reads as no number, as a strict decimal conversion reports it.
  if (ec != std::errc() || end != number.data() + number.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

NFRSortKey MakeNFRSortKey(std::string_view id, std::string_view recordKey) {
  NFRSortKey key;
  std::optional<double> number = IDNumber(id);
  if (number) {
    key.band = 1;
    key.value = *number;
  } else {
    // An empty id falls in band 0 and so precedes the numbers; "1.7x" falls in band 2 and follows
    // them.
    key.band = id < std::string_view("0") ? 0 : 2;
  }
  key.id = id;
  key.naturalID = NaturalText(id);
  key.naturalKey = NaturalText(recordKey);
  return key;
}

bool NFRKeyLess(const NFRSortKey& a, const NFRSortKey& b) {
  // Value order among numbers and natural order against other ids are not
  // transitive together (1.10 < 1.5 < 1.7x < 1.10), hence the bands.
  if (a.band != b.band) return a.band < b.band;
  // "1.10" goes before "1.5" here, though natural order would put it after. Equal values such as
  // "1" and "1.0" fall through to the text comparisons.
  if (a.band == 1 && a.value != b.value) return a.value < b.value;
  if (int c = NaturalCompare(a.naturalID.view(), b.naturalID.view()); c != 0) return c < 0;
  // Naturally equal ids that differ ("07" and "7") must not tie with each
  // other while both order by key against a third, identical one.
  if (a.id != b.id) return a.id < b.id;
  return NaturalCompare(a.naturalKey.view(), b.naturalKey.view()) < 0;
}

std::string_view TrimFast(std::string_view text) {
  // Of the ASCII bytes only TAB to CR and the blank are white space.
  auto plain = [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 0x80 && b != ' ' && (b < '\t' || b > '\r');
  };
  // The empty test must come first, as front and back need a character. A non-ASCII byte at either
  // end may belong to Unicode white space, so it is left to common::Trim.
  if (text.empty() || (plain(text.front()) && plain(text.back()))) return text;
  return common::Trim(text);
}

bool NotBlank(std::string_view text) { return !TrimFast(text).empty(); }

}  // namespace internal

bool naturalLess(std::string_view a, std::string_view b) {
  return internal::NaturalCompare(internal::NaturalText(a).view(), internal::NaturalText(b).view()) < 0;
}

bool nfrLess(const securitynfr::NFR& a, const securitynfr::NFR& b) {
  // Both keys are built anew on each call, including any lower-cased copies.
  return internal::NFRKeyLess(internal::MakeNFRSortKey(a.ID, a.Key), internal::MakeNFRSortKey(b.ID, b.Key));
}

}  // namespace vesk::exceptionbook
