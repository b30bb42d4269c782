#include "common/text.hpp"

#include <unicode/uchar.h>

#include <cstdint>

#include "common/unicode.hpp"

namespace vesk::common {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendHex(std::string& out, std::uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(value >> shift) & 0xF]);
}

// Letters, marks, numbers, punctuation and symbols, plus the ASCII space
// only: the no-break space and other separators are shown escaped so that
// they cannot pass for an ordinary space in a quoted value.
bool IsPrint(char32_t c) {
  if (c == U' ') return true;
  constexpr std::uint32_t kPrintable = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & kPrintable) != 0;
}

void AppendEscapedRune(std::string& out, char32_t c) {
  if (c == U'"' || c == U'\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(c));
    return;
  }
  if (IsPrint(c)) {
    AppendRune(out, c);
    return;
  }
  switch (c) {
    case U'\a': out += "\\a"; return;
    case U'\b': out += "\\b"; return;
    case U'\f': out += "\\f"; return;
    case U'\n': out += "\\n"; return;
    case U'\r': out += "\\r"; return;
    case U'\t': out += "\\t"; return;
    case U'\v': out += "\\v"; return;
    default: break;
  }
  if (c < U' ' || c == 0x7F) {
    out += "\\x";
    AppendHex(out, c, 2);
  } else if (c < 0x10000) {
    out += "\\u";
    AppendHex(out, c, 4);
  } else {
    out += "\\U";
    AppendHex(out, c, 8);
  }
}

bool IsSchemeChar(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The URL form "scheme://user:password@host/...". The user info ends at the
// last '@' of the authority, as URL parsers read it, so an unescaped '@' in
// the password is still covered. Returns false when `address` is no such URL.
bool MaskUrlPassword(std::string_view address, std::string& out) {
  std::size_t sep = address.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  for (std::size_t i = 0; i < sep; ++i) {
    if (!IsSchemeChar(address[i], i == 0)) return false;
  }
  std::size_t host_begin = sep + 3;
  std::size_t authority_end = address.find_first_of("/?#", host_begin);
  if (authority_end == std::string_view::npos) authority_end = address.size();
  std::string_view authority = address.substr(host_begin, authority_end - host_begin);
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return false;
  std::size_t colon = authority.substr(0, at).find(':');
  // "user@host" has no password; "user:@host" has an empty one, still masked.
  if (colon == std::string_view::npos) return false;
  out.assign(address.substr(0, host_begin + colon + 1));
  out += "xxxxx";
  out.append(address.substr(host_begin + at));
  return true;
}

bool IsConnSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The keyword form "host=h password='a b' dbname=d", read with the quoting
// rules of libpq: a value is either single-quoted or runs to the next white
// space, and a backslash escapes the character after it in both. Each
// password pair becomes "password=xxxxx". Reading stops at the first piece
// that is not key=value, so a path comes back as it was.
std::string MaskKeywordPassword(std::string_view address) {
  std::string out;
  bool masked = false;
  std::size_t copied = 0;
  std::size_t pos = 0;
  const std::size_t n = address.size();
  auto skip_space = [&] {
    while (pos < n && IsConnSpace(address[pos])) ++pos;
  };
  while (true) {
    skip_space();
    if (pos >= n) break;
    std::size_t key_begin = pos;
    while (pos < n && !IsConnSpace(address[pos]) && address[pos] != '=') ++pos;
    std::string_view key = address.substr(key_begin, pos - key_begin);
    skip_space();
    if (key.empty() || pos >= n || address[pos] != '=') break;
    ++pos;
    skip_space();
    if (pos < n && address[pos] == '\'') {
      ++pos;
      while (pos < n && address[pos] != '\'') pos += address[pos] == '\\' ? 2 : 1;
      pos = pos < n ? pos + 1 : n;  // an unterminated quote runs to the end
    } else {
      while (pos < n && !IsConnSpace(address[pos])) pos += address[pos] == '\\' ? 2 : 1;
      if (pos > n) pos = n;
    }
    if (key == "password") {
      out.append(address.substr(copied, key_begin - copied));
      out += "password=xxxxx";
      copied = pos;
      masked = true;
    }
  }
  if (!masked) return std::string(address);
  out.append(address.substr(copied));
  return out;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t size = 0;
    char32_t c = DecodeRune(text, pos, size);
    if (c == 0xFFFD && size == 1) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(text[pos]), 2);
    } else {
      AppendEscapedRune(out, c);
    }
    pos += size;
  }
  out.push_back('"');
  return out;
}

std::string HtmlEscape(std::string_view text, QuoteStyle quote) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += quote == QuoteStyle::Named ? "&quot;" : "&#34;"; break;
      default: out.push_back(c); break;
    }
  }
  return out;
}

std::string MaskPassword(std::string_view address) {
  std::string masked;
  if (MaskUrlPassword(address, masked)) return masked;
  return MaskKeywordPassword(address);
}

std::string Base64Encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) | (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) |
                      std::uint8_t(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    if (rest == 2) n |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace vesk::common
