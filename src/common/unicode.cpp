#include "common/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace vesk::common {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point; a negative result marks an invalid byte, which the
// callers keep as it is rather than turning into U+FFFD.
UChar32 Next(std::string_view text, std::size_t pos, std::size_t& size) {
  // ICU takes int32_t lengths; a code point never needs more than 4 bytes.
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data() + pos);
  const std::int32_t length = static_cast<std::int32_t>(std::min<std::size_t>(text.size() - pos, 4));
  std::int32_t i = 0;
  UChar32 c = 0;
  U8_NEXT(s, i, length, c);
  // ICU skips a whole broken sequence at once; one byte at a time keeps the
  // bytes after a truncated lead visible to the caller.
  size = c < 0 ? 1 : static_cast<std::size_t>(i);
  return c;
}

template <class Map>
std::string MapRunes(std::string_view text, Map map) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t size = 0;
    UChar32 c = Next(text, pos, size);
    if (c < 0) {
      out.push_back(text[pos]);
    } else {
      AppendRune(out, static_cast<char32_t>(map(c)));
    }
    pos += size;
  }
  return out;
}

}  // namespace

bool IsSpace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

bool IsDigit(char32_t c) { return u_isdigit(static_cast<UChar32>(c)) != 0; }

namespace {

// ASCII bytes classified once through the same property test, so that the
// fast path can never disagree with IsSpace.
const std::array<bool, 0x80>& AsciiSpaces() {
  static const std::array<bool, 0x80> table = [] {
    std::array<bool, 0x80> t{};
    for (char32_t c = 0; c < 0x80; ++c) t[c] = IsSpace(c);
    return t;
  }();
  return table;
}

// The general forward pass: UTF-8 cannot be decoded reliably from the end
// when it may hold invalid bytes.
std::string_view TrimDecoding(std::string_view text) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t size = 0;
    UChar32 c = Next(text, pos, size);
    if (c < 0 || !IsSpace(static_cast<char32_t>(c))) {
      begin = std::min(begin, pos);
      end = pos + size;
    }
    pos += size;
  }
  if (begin >= end) return text.substr(0, 0);
  return text.substr(begin, end - begin);
}

}  // namespace

std::string_view Trim(std::string_view text) {
  // An ASCII byte is never part of a multi-byte sequence, so when both ends
  // meet an ASCII non-space byte before any other byte, those bytes are the
  // ends the forward decoding would find, and the long middle of a text
  // needs no decoding at all.
  const auto& spaces = AsciiSpaces();
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  std::size_t begin = 0;
  while (begin < text.size() && byte(begin) < 0x80 && spaces[byte(begin)]) ++begin;
  if (begin == text.size()) return text.substr(0, 0);
  if (byte(begin) >= 0x80) return TrimDecoding(text);
  std::size_t end = text.size();
  while (byte(end - 1) < 0x80 && spaces[byte(end - 1)]) --end;
  if (byte(end - 1) >= 0x80) return TrimDecoding(text);
  return text.substr(begin, end - begin);
}

std::string ToUpper(std::string_view text) {
  return MapRunes(text, [](UChar32 c) { return u_toupper(c); });
}

std::string ToLower(std::string_view text) {
  return MapRunes(text, [](UChar32 c) { return u_tolower(c); });
}

bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    std::size_t na = 0;
    std::size_t nb = 0;
    UChar32 ca = Next(a, i, na);
    UChar32 cb = Next(b, j, nb);
    if (ca < 0 || cb < 0) {
      // An invalid byte matches only the same byte, never a character.
      if (ca >= 0 || cb >= 0 || a[i] != b[j]) return false;
    } else if (ca != cb && u_foldCase(ca, U_FOLD_CASE_DEFAULT) != u_foldCase(cb, U_FOLD_CASE_DEFAULT)) {
      return false;
    }
    i += na;
    j += nb;
  }
  return i == a.size() && j == b.size();
}

char32_t DecodeRune(std::string_view text, std::size_t pos, std::size_t& size) {
  if (pos >= text.size()) {
    size = 0;
    return kReplacement;
  }
  UChar32 c = Next(text, pos, size);
  return c < 0 ? kReplacement : static_cast<char32_t>(c);
}

void AppendRune(std::string& out, char32_t c) {
  // Surrogates and values past U+10FFFF have no UTF-8 form.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
  std::uint8_t buf[U8_MAX_LENGTH];
  std::int32_t n = 0;
  U8_APPEND_UNSAFE(buf, n, static_cast<UChar32>(c));
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

}  // namespace vesk::common
