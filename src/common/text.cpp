#include "common/text.hpp"

#include <boost/url/decode_view.hpp>
#include <boost/url/pct_string_view.hpp>

#include <cstdint>
#include <optional>
#include <vector>

#include "common/unicode.hpp"
#include "common/unicode_internal.hpp"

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
  return ucd::IsLetterMarkNumberPunctuationOrSymbol(ucd::CategoryOf(c));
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

bool IsAlnumASCII(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// libpq decodes "%XX" and nothing else ('+' stays a plus); a broken escape
// leaves the text as it is.
std::string PercentDecoded(std::string_view text) {
  auto checked = boost::urls::make_pct_string_view(boost::urls::string_view(text.data(), text.size()));
  if (!checked) return std::string(text);
  std::string out;
  out.reserve(checked->decoded_size());
  for (char c : boost::urls::decode_view(*checked, boost::urls::encoding_opts(false))) out.push_back(c);
  return out;
}

// One password of an address: `begin`..`end` is the password as written;
// the masked address shows "xxxxx" in its place, or, for a keyword pair,
// `key` and "=xxxxx" in place of the pair from `pair_begin`.
struct passwordSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::optional<std::size_t> pair_begin;
  std::string_view key;
};

// The keys whose values libpq takes as secrets: the server's password and
// the passphrase of the client's TLS key.
constexpr std::string_view kPasswordKeys[] = {"password", "sslpassword"};

// The password key that `name` is in any letter case, or "" for another name.
std::string_view PasswordKey(std::string_view name) {
  for (std::string_view key : kPasswordKeys) {
    if (EqualFold(name, key)) return key;
  }
  return {};
}

bool IsPostgresScheme(std::string_view scheme) {
  return EqualFold(scheme, "postgres") || EqualFold(scheme, "postgresql");
}

// The URL form "scheme://user:password@host/db?password=...". For a
// PostgreSQL URL the user info may run up to the first '/', as libpq reads
// it (so "u:pa?ss@h" and "u:pa#ss@h" carry the password "pa?ss", "pa#ss");
// other URLs end their authority at '/', '?' or '#'. libpq ends the password
// at the first '@', URL parsers at the last one: masking up to the last '@'
// covers both. In the query every parameter whose name, percent-decoded, is
// a password key (in any letter case) hides its value up to the next '&'.
// Returns nothing when `address` is no URL.
std::optional<std::vector<passwordSpan>> UrlPasswords(std::string_view address) {
  std::size_t sep = address.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  for (std::size_t i = 0; i < sep; ++i) {
    if (!IsSchemeChar(address[i], i == 0)) return std::nullopt;
  }
  std::vector<passwordSpan> spans;
  const std::size_t host_begin = sep + 3;
  const bool postgres = IsPostgresScheme(address.substr(0, sep));
  std::size_t authority_end = postgres ? address.find('/', host_begin) : address.find_first_of("/?#", host_begin);
  if (authority_end == std::string_view::npos) authority_end = address.size();
  std::string_view authority = address.substr(host_begin, authority_end - host_begin);
  std::size_t rest = host_begin;
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    // "user@host" has no password; "user:@host" has an empty one, still masked.
    if (std::size_t colon = authority.substr(0, at).find(':'); colon != std::string_view::npos) {
      spans.push_back({host_begin + colon + 1, host_begin + at, std::nullopt, {}});
    }
    rest = host_begin + at + 1;
  }
  std::size_t query = address.find('?', rest);
  if (query == std::string_view::npos) return spans;
  for (std::size_t pos = query + 1; pos <= address.size();) {
    std::size_t param_end = address.find('&', pos);
    if (param_end == std::string_view::npos) param_end = address.size();
    std::string_view param = address.substr(pos, param_end - pos);
    if (std::size_t eq = param.find('='); eq != std::string_view::npos) {
      if (!PasswordKey(PercentDecoded(param.substr(0, eq))).empty()) {
        spans.push_back({pos + eq + 1, param_end, std::nullopt, {}});
      }
    }
    pos = param_end + 1;
  }
  return spans;
}

bool IsConnSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// One piece of the keyword form "host=h password='a b' dbname=d": a
// key=value pair, or a bare word (`value_begin` empty) where a pair was due.
struct keywordPiece {
  std::size_t key_begin = 0;
  std::size_t key_end = 0;
  std::optional<std::size_t> value_begin;
  std::size_t value_end = 0;
};

// The pieces of `text` read with the quoting rules of libpq: a value is
// either single-quoted or runs to the next white space, and a backslash
// escapes the character after it in both. Reading stops after a piece with
// an empty key, such as "=x".
std::vector<keywordPiece> KeywordPieces(std::string_view text) {
  std::vector<keywordPiece> pieces;
  std::size_t pos = 0;
  const std::size_t n = text.size();
  auto skip_space = [&] {
    while (pos < n && IsConnSpace(text[pos])) ++pos;
  };
  while (true) {
    skip_space();
    if (pos >= n) break;
    keywordPiece piece;
    piece.key_begin = pos;
    while (pos < n && !IsConnSpace(text[pos]) && text[pos] != '=') ++pos;
    piece.key_end = pos;
    skip_space();
    if (piece.key_end == piece.key_begin || pos >= n || text[pos] != '=') {
      pieces.push_back(piece);
      if (piece.key_end == piece.key_begin) break;
      pos = piece.key_end;
      continue;
    }
    ++pos;
    skip_space();
    piece.value_begin = pos;
    if (pos < n && text[pos] == '\'') {
      ++pos;
      while (pos < n && text[pos] != '\'') pos += text[pos] == '\\' ? 2 : 1;
      pos = pos < n ? pos + 1 : n;  // an unterminated quote runs to the end
    } else {
      while (pos < n && !IsConnSpace(text[pos])) pos += text[pos] == '\\' ? 2 : 1;
      if (pos > n) pos = n;
    }
    piece.value_end = pos;
    pieces.push_back(piece);
  }
  return pieces;
}

// The passwords of the keyword form. Reading stops at the first bare word,
// so a path comes back as it was, except that bare words right after a
// password are taken for the rest of a password typed with spaces and no
// quotes.
std::vector<passwordSpan> KeywordPasswords(std::string_view address) {
  std::vector<passwordSpan> spans;
  bool after_password = false;
  for (const keywordPiece& piece : KeywordPieces(address)) {
    if (!piece.value_begin) {
      if (!after_password || piece.key_end == piece.key_begin) break;
      spans.back().end = piece.key_end;
      continue;
    }
    std::string_view key = PasswordKey(address.substr(piece.key_begin, piece.key_end - piece.key_begin));
    after_password = !key.empty();
    if (after_password) spans.push_back({*piece.value_begin, piece.value_end, piece.key_begin, key});
  }
  return spans;
}

// The connection keywords of libpq, up to PostgreSQL 17.
constexpr std::string_view kLibpqKeys[] = {
    "application_name",
    "channel_binding",
    "client_encoding",
    "connect_timeout",
    "dbname",
    "fallback_application_name",
    "gssdelegation",
    "gssencmode",
    "gsslib",
    "host",
    "hostaddr",
    "keepalives",
    "keepalives_count",
    "keepalives_idle",
    "keepalives_interval",
    "krbsrvname",
    "load_balance_hosts",
    "options",
    "passfile",
    "password",
    "port",
    "replication",
    "require_auth",
    "requirepeer",
    "requiressl",
    "service",
    "ssl_max_protocol_version",
    "ssl_min_protocol_version",
    "sslcert",
    "sslcertmode",
    "sslcompression",
    "sslcrl",
    "sslcrldir",
    "sslkey",
    "sslmode",
    "sslnegotiation",
    "sslpassword",
    "sslrootcert",
    "sslsni",
    "target_session_attrs",
    "tcp_user_timeout",
    "user",
};

std::vector<passwordSpan> Passwords(std::string_view address) {
  if (auto url = UrlPasswords(address)) return std::move(*url);
  return KeywordPasswords(address);
}

std::string Masked(std::string_view address, const std::vector<passwordSpan>& spans) {
  std::string out;
  std::size_t copied = 0;
  for (const auto& span : spans) {
    out.append(address.substr(copied, span.pair_begin.value_or(span.begin) - copied));
    if (span.pair_begin) {
      out += span.key;
      out += '=';
    }
    out += "xxxxx";
    copied = span.end;
  }
  out.append(address.substr(copied));
  return out;
}

// The texts a password may be echoed as: as written and as the engine reads
// it (percent-decoded in a URL, unquoted and unescaped in a keyword string).
std::vector<std::string> PasswordTexts(std::string_view address, const passwordSpan& span) {
  std::string_view written = address.substr(span.begin, span.end - span.begin);
  std::string read;
  if (!span.pair_begin) {
    read = PercentDecoded(written);
  } else {
    bool quoted = written.starts_with('\'');
    for (std::size_t i = quoted ? 1 : 0; i < written.size(); ++i) {
      if (written[i] == '\\' && i + 1 < written.size()) {
        read.push_back(written[++i]);
      } else if (!(quoted && written[i] == '\'' && i + 1 == written.size())) {
        read.push_back(written[i]);
      }
    }
  }
  std::vector<std::string> texts;
  if (!written.empty()) texts.emplace_back(written);
  if (!read.empty() && read != written) texts.push_back(std::move(read));
  return texts;
}

// Whether some occurrence of `piece` in `address` touches a password.
bool OverlapsPassword(std::string_view address, const std::vector<passwordSpan>& spans, std::string_view piece) {
  for (std::size_t at = address.find(piece); at != std::string_view::npos; at = address.find(piece, at + 1)) {
    for (const auto& span : spans) {
      if (at < span.end && span.begin < at + piece.size()) return true;
    }
  }
  return false;
}

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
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

bool IsKeywordConnectionString(std::string_view text) {
  bool libpq_key = false;
  for (const keywordPiece& piece : KeywordPieces(text)) {
    if (!piece.value_begin) return false;
    std::string_view key = text.substr(piece.key_begin, piece.key_end - piece.key_begin);
    for (std::string_view known : kLibpqKeys) libpq_key = libpq_key || EqualFold(key, known);
  }
  return libpq_key;
}

std::string MaskPassword(std::string_view address) {
  auto spans = Passwords(address);
  if (spans.empty()) return std::string(address);
  return Masked(address, spans);
}

std::string MaskPasswordIn(std::string_view message, std::string_view address) {
  std::string out(message);
  auto spans = Passwords(address);
  if (spans.empty()) return out;
  ReplaceAll(out, address, Masked(address, spans));
  // Quoted pieces that are a part of the address touching its password, such
  // as a host that libpq cut out of the user info, or a bare word after a
  // password that libpq found without its "=".
  for (std::size_t open = out.find('"'); open != std::string::npos;) {
    std::size_t close = out.find('"', open + 1);
    if (close == std::string::npos) break;
    std::string_view piece = std::string_view(out).substr(open + 1, close - open - 1);
    if (!piece.empty() && OverlapsPassword(address, spans, piece)) {
      out.replace(open + 1, piece.size(), "xxxxx");
      close = open + 6;
    }
    open = out.find('"', close + 1);
  }
  // The password itself wherever it stands as a word of its own.
  for (const auto& span : spans) {
    for (const std::string& text : PasswordTexts(address, span)) {
      for (std::size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) {
        bool starts = at == 0 || !IsAlnumASCII(out[at - 1]);
        bool ends = at + text.size() == out.size() || !IsAlnumASCII(out[at + text.size()]);
        if (starts && ends) out.replace(at, text.size(), "xxxxx");
      }
    }
  }
  return out;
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
