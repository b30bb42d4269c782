#include "requirementid/requirementid.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "common/unicode.hpp"
#include "requirementid/tokenize_internal.hpp"

namespace vesk::requirementid {

namespace {

struct DigitRun {
  std::int64_t value = 0;
  std::size_t length = 0;  // in characters, so that "2" comes before "02" in any script
};

DigitRun ReadDigitRun(std::string_view run) {
  DigitRun out;
  bool ascii = true;
  bool saturated = false;
  for (std::size_t pos = 0; pos < run.size();) {
    std::size_t size = 0;
    common::DecodeRune(run, pos, size);
    pos += size;
    ++out.length;
    if (size != 1) {
      ascii = false;
      continue;
    }
    auto digit = static_cast<std::int64_t>(run[pos - 1] - '0');
    if (saturated) continue;
    if (out.value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) {
      out.value = std::numeric_limits<std::int64_t>::max();
      saturated = true;
    } else {
      out.value = out.value * 10 + digit;
    }
  }
  if (!ascii) out.value = 0;
  return out;
}

int Sign(int c) { return (c > 0) - (c < 0); }

int CompareBytes(std::string_view a, std::string_view b) { return Sign(a.compare(b)); }

// A digit run meeting a non-digit run compares as upper-cased text. For ASCII
// digits only the first byte can decide that, since a non-digit run never
// starts with a byte from '0' to '9'; a run of other digits is placed the
// same way, as if it were ASCII, because comparing its raw bytes would let
// it sit among the digit runs by value and elsewhere against letters, which
// is no order a sort can rely on.
int DigitsAgainstText(std::string_view upper_text) {
  return static_cast<unsigned char>(upper_text.front()) < '0' ? 1 : -1;
}

}  // namespace

std::vector<token> tokenize(std::string_view id) {
  std::vector<token> tokens;
  for (std::size_t pos = 0; pos < id.size();) {
    std::size_t size = 0;
    bool digit = common::IsDigit(common::DecodeRune(id, pos, size));
    if (tokens.empty() || tokens.back().numeric != digit) tokens.push_back({std::string(), digit});
    tokens.back().value.append(id.substr(pos, size));
    pos += size;
  }
  return tokens;
}

std::string Normalize(std::string_view id) {
  std::string upper = common::ToUpper(id);
  std::string_view text = common::Trim(upper);
  std::size_t dot = text.find('.');
  if (dot == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, dot));
  out += '(';
  out += text.substr(dot + 1);
  out += ')';
  return out;
}

std::string Canonical(std::string_view id) {
  std::string out = Normalize(id);
  // Each pass turns the first dot into parentheses; a dotted text never
  // survives Normalize unchanged, so this ends after one pass per dot.
  while (out.find('.') != std::string::npos) out = Normalize(out);
  return out;
}

std::string Family(std::string_view id) {
  std::string_view text = common::Trim(id);
  return std::string(text.substr(0, text.find('-')));
}

int Compare(std::string_view a, std::string_view b) {
  std::vector<token> ta = tokenize(a);
  std::vector<token> tb = tokenize(b);
  std::size_t n = std::min(ta.size(), tb.size());
  for (std::size_t i = 0; i < n; ++i) {
    const token& x = ta[i];
    const token& y = tb[i];
    if (x.numeric && y.numeric) {
      DigitRun dx = ReadDigitRun(x.value);
      DigitRun dy = ReadDigitRun(y.value);
      if (dx.value != dy.value) return dx.value < dy.value ? -1 : 1;
      if (dx.length != dy.length) return dx.length < dy.length ? -1 : 1;
      continue;
    }
    if (x.numeric) return DigitsAgainstText(common::ToUpper(y.value));
    if (y.numeric) return -DigitsAgainstText(common::ToUpper(x.value));
    if (int c = CompareBytes(common::ToUpper(x.value), common::ToUpper(y.value)); c != 0) return c;
  }
  if (ta.size() != tb.size()) return ta.size() < tb.size() ? -1 : 1;
  return CompareBytes(a, b);
}

bool Less(std::string_view a, std::string_view b) { return Compare(a, b) < 0; }

void Sort(std::vector<std::string>& ids) {
  std::sort(ids.begin(), ids.end(), [](const std::string& a, const std::string& b) { return Less(a, b); });
}

}  // namespace vesk::requirementid
