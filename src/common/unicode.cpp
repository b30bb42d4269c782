#include "common/unicode.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "common/unicode_internal.hpp"

namespace vesk::common {

namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr std::int32_t kInvalid = -1;

// Decodes one code point; kInvalid marks a byte that starts no well-formed
// sequence, which the callers keep as it is rather than turning into U+FFFD.
// Its size is 1, so that the bytes after a truncated lead stay visible.
std::int32_t Next(std::string_view text, std::size_t pos, std::size_t& size) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data() + pos);
  const std::size_t available = text.size() - pos;
  size = 1;
  const unsigned char lead = s[0];
  if (lead < 0x80) return lead;
  // The lead byte bounds the second byte, which rules out overlong forms,
  // surrogates and values past U+10FFFF (Unicode's table of well-formed
  // byte sequences); the later bytes are any continuation byte.
  std::size_t length = 0;
  std::int32_t c = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    c = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    c = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    c = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return kInvalid;
  }
  if (available < length || s[1] < low || s[1] > high) return kInvalid;
  c = (c << 6) | (s[1] & 0x3F);
  for (std::size_t i = 2; i < length; ++i) {
    if ((s[i] & 0xC0) != 0x80) return kInvalid;
    c = (c << 6) | (s[i] & 0x3F);
  }
  size = length;
  return c;
}

// `map` of every ASCII byte, worked out from the tables when compiling.
template <class Map>
constexpr std::array<char, 0x80> AsciiMapped(Map map) {
  std::array<char, 0x80> t{};
  for (char32_t c = 0; c < 0x80; ++c) t[c] = static_cast<char>(map(c));
  return t;
}

template <class Map>
std::string MapRunes(std::string_view text, const std::array<char, 0x80>& ascii, Map map) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      out.push_back(ascii[byte]);
      ++pos;
      continue;
    }
    std::size_t size = 0;
    std::int32_t c = Next(text, pos, size);
    if (c == kInvalid) {
      out.push_back(text[pos]);
    } else {
      AppendRune(out, map(static_cast<char32_t>(c)));
    }
    pos += size;
  }
  return out;
}

// The ASCII shortcuts write one byte per ASCII byte, which holds while no
// simple mapping takes an ASCII character out of ASCII.
constexpr bool AsciiStaysAscii(char32_t (*map)(char32_t)) {
  for (char32_t c = 0; c < 0x80; ++c) {
    if (map(c) >= 0x80) return false;
  }
  return true;
}
static_assert(AsciiStaysAscii(ucd::UpperOf) && AsciiStaysAscii(ucd::LowerOf) && AsciiStaysAscii(ucd::FoldOf));

constexpr auto kAsciiUpper = AsciiMapped(ucd::UpperOf);
constexpr auto kAsciiLower = AsciiMapped(ucd::LowerOf);
constexpr auto kAsciiFold = AsciiMapped(ucd::FoldOf);

}  // namespace

bool IsSpace(char32_t c) { return ucd::IsWhiteSpace(c); }

bool IsDigit(char32_t c) { return ucd::CategoryOf(c) == ucd::Category::Nd; }

namespace {

// ASCII bytes classified through the same table when compiling, so that the
// fast path can never disagree with IsSpace.
constexpr std::array<bool, 0x80> kAsciiSpaces = [] {
  std::array<bool, 0x80> t{};
  for (char32_t c = 0; c < 0x80; ++c) t[c] = ucd::IsWhiteSpace(c);
  return t;
}();

// The general forward pass: UTF-8 cannot be decoded reliably from the end
// when it may hold invalid bytes.
std::string_view TrimDecoding(std::string_view text) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t size = 0;
    std::int32_t c = Next(text, pos, size);
    if (c == kInvalid || !ucd::IsWhiteSpace(static_cast<char32_t>(c))) {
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
  const auto& spaces = kAsciiSpaces;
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
  return MapRunes(text, kAsciiUpper, [](char32_t c) { return ucd::UpperOf(c); });
}

std::string ToLower(std::string_view text) {
  return MapRunes(text, kAsciiLower, [](char32_t c) { return ucd::LowerOf(c); });
}

bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const auto byte_a = static_cast<unsigned char>(a[i]);
    const auto byte_b = static_cast<unsigned char>(b[j]);
    // Two ASCII bytes: a character beyond ASCII may fold to an ASCII letter
    // (the Kelvin sign to "k"), so only a pair of them takes the shortcut.
    if ((byte_a | byte_b) < 0x80) {
      if (kAsciiFold[byte_a] != kAsciiFold[byte_b]) return false;
      ++i;
      ++j;
      continue;
    }
    std::size_t na = 0;
    std::size_t nb = 0;
    std::int32_t ca = Next(a, i, na);
    std::int32_t cb = Next(b, j, nb);
    if (ca == kInvalid || cb == kInvalid) {
      // An invalid byte matches only the same byte, never a character.
      if (ca != cb || byte_a != byte_b) return false;
    } else if (ca != cb && ucd::FoldOf(static_cast<char32_t>(ca)) != ucd::FoldOf(static_cast<char32_t>(cb))) {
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
  std::int32_t c = Next(text, pos, size);
  return c == kInvalid ? kReplacement : static_cast<char32_t>(c);
}

void AppendRune(std::string& out, char32_t c) {
  // Surrogates and values past U+10FFFF have no UTF-8 form.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    const char bytes[] = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    out.append(bytes, sizeof bytes);
  } else if (c < 0x10000) {
    const char bytes[] = {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                          static_cast<char>(0x80 | (c & 0x3F))};
    out.append(bytes, sizeof bytes);
  } else {
    const char bytes[] = {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
                          static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
    out.append(bytes, sizeof bytes);
  }
}

}  // namespace vesk::common
