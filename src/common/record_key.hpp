// The order of record keys, the member names of both catalog files: keys
// that read as whole numbers by value, other keys byte by byte.
//
//   std::stable_sort(keys.begin(), keys.end(), RecordKeyLess);   // 2, 10, B, a
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

namespace vesk::common {

// The value of a key made of an optional sign and ASCII digits only,
// within 64 bits ("+3", "-1", "007"); nothing for any other text.
inline std::optional<std::int64_t> RecordKeyNumber(std::string_view key) {
  std::string_view digits = key;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes the minus sign but not the plus sign.
  std::string_view text = negative ? key : digits;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// True when `a` comes before `b`. Number-by-value and byte order together
// are not transitive (9 < 10 < 1a < 9), so this total order puts the keys
// in three bands: other keys that sort before "0" byte by byte, then every
// number by value (equal values byte by byte), then the remaining keys byte
// by byte. It agrees with both rules among numbers, among other keys, and
// between a number and any key that starts with a letter.
inline bool RecordKeyLess(std::string_view a, std::string_view b) {
  std::optional<std::int64_t> na = RecordKeyNumber(a);
  std::optional<std::int64_t> nb = RecordKeyNumber(b);
  auto band = [](std::string_view key, bool number) { return number ? 1 : (key < "0" ? 0 : 2); };
  int ba = band(a, na.has_value());
  int bb = band(b, nb.has_value());
  if (ba != bb) return ba < bb;
  if (na && *na != *nb) return *na < *nb;
  return a < b;
}

}  // namespace vesk::common
