#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <system_error>

#include "catalogfile/catalogfile.hpp"
#include "common/unicode.hpp"
#include "nfrlink/link_internal.hpp"
#include "nfrlink/nfrlink.hpp"
#include "requirementid/requirementid.hpp"

namespace vesk::nfrlink {

namespace {

bool IsLetter(char c) { return c >= 'A' && c <= 'Z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsLetter(c) || IsDigit(c); }
// The word characters of a regular-expression word boundary: ASCII only.
bool IsWord(char c) { return IsAlnum(c) || (c >= 'a' && c <= 'z') || c == '_'; }

std::size_t SkipDigits(std::string_view s, std::size_t i) {
  while (i < s.size() && IsDigit(s[i])) ++i;
  return i;
}

// The end of the identifier that starts at `i`, or nothing. An identifier
// must be followed by the end of the text or by a character that is neither
// a letter nor a digit; a suffix that is not followed so is given up in
// favour of the bare identifier, as a backtracking match would.
std::optional<std::size_t> IdentifierEnd(std::string_view s, std::size_t i) {
  if (i + 3 >= s.size() || !IsLetter(s[i]) || !IsLetter(s[i + 1]) || s[i + 2] != '-' || !IsDigit(s[i + 3])) {
    return std::nullopt;
  }
  if (i > 0 && IsWord(s[i - 1])) return std::nullopt;
  std::size_t digits_end = SkipDigits(s, i + 3);
  auto ends_here = [&](std::size_t k) { return k == s.size() || !IsAlnum(s[k]); };
  std::size_t suffix_end = digits_end;
  if (digits_end < s.size() && s[digits_end] == '(') {
    std::size_t k = SkipDigits(s, digits_end + 1);
    if (k > digits_end + 1 && k < s.size() && s[k] == ')') suffix_end = k + 1;
  } else if (digits_end < s.size() && s[digits_end] == '.') {
    std::size_t k = SkipDigits(s, digits_end + 1);
    if (k > digits_end + 1) suffix_end = k;
  }
  if (suffix_end != digits_end && ends_here(suffix_end)) return suffix_end;
  if (ends_here(digits_end)) return digits_end;
  return std::nullopt;
}

// The value of an NFR id that reads as a number; NaN counts as no number,
// since it orders against nothing.
std::optional<double> IDNumber(std::string_view id) {
  std::string_view text = common::Trim(id);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A value out of range is no number, as the id's own parser refuses it too.
  if (ec != std::errc() || end != text.data() + text.size() || std::isnan(value)) return std::nullopt;
  return value;
}

// Numbers by value and other ids byte by byte, made total in three bands as
// the record keys are: other ids before "0", numbers, other ids after.
bool IDLess(std::string_view a, std::string_view b) {
  std::optional<double> na = IDNumber(a);
  std::optional<double> nb = IDNumber(b);
  auto band = [](std::string_view id, bool number) { return number ? 1 : (id < "0" ? 0 : 2); };
  int ba = band(a, na.has_value());
  int bb = band(b, nb.has_value());
  if (ba != bb) return ba < bb;
  if (na && *na != *nb) return *na < *nb;
  return a < b;
}

}  // namespace

std::vector<std::string> extractMappingTokens(std::string_view mapping) {
  std::string upper = common::ToUpper(mapping);
  std::string_view s = upper;
  std::vector<std::string> tokens;
  for (std::size_t i = 0; i < s.size();) {
    std::optional<std::size_t> end = IdentifierEnd(s, i);
    if (!end) {
      ++i;
      continue;
    }
    tokens.push_back(requirementid::Normalize(s.substr(i, *end - i)));
    i = *end;
  }
  std::sort(tokens.begin(), tokens.end());
  tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
  return tokens;
}

std::string overrideKey(std::string_view nfr_key, std::string_view mapping_requirement_id) {
  std::string key(common::Trim(nfr_key));
  key.push_back('|');
  key.append(requirementid::Canonical(mapping_requirement_id));
  return key;
}

bool linkRowLess(const LinkRow& a, const LinkRow& b) {
  if (a.NFRID != b.NFRID) return IDLess(a.NFRID, b.NFRID);
  if (a.NFRKey != b.NFRKey) return catalogfile::RecordKeyLess(a.NFRKey, b.NFRKey);
  if (a.MappingRequirementID != b.MappingRequirementID) return a.MappingRequirementID < b.MappingRequirementID;
  return a.RequirementID < b.RequirementID;
}

}  // namespace vesk::nfrlink
