/*
 * Reads form submissions: takes apart media type values, splits multipart/form-data bodies into
 * parts, and hands out form fields or one uploaded part. ParseMediaType runs first, since its
 * well_formed flag and lower-cased names decide whether ParseMultipartBody goes on. That function
 * walks the body from delimiter to delimiter and uses ParseMediaType again for the
 * Content-Disposition of a part. FormFile, FindPart, ParseMultipart and PostForm are thin layers
 * over it, and they differ in how they treat a body cut at its cap.
 */
#include "http/http.hpp"
#include "http/http_internal.hpp"

namespace vesk::http {

const common::Error ErrNotMultipart = common::Error::New("request Content-Type isn't multipart/form-data");
const common::Error ErrMalformedMultipart = common::Error::New("malformed multipart body");
const common::Error ErrMissingFile = common::Error::New("http: no such file");

namespace {

constexpr std::string_view kSpace = " \t";

std::string_view Trim(std::string_view s) {
  std::size_t b = s.find_first_not_of(kSpace);
  // Text of blanks alone gives an empty view; without this return, substr would get npos as its
  // start and throw.
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerASCII(c);
  return out;
}

// RFC 7231 parameters after the type: "; name=value", a value being a token
// or a quoted string. None when the text breaks that syntax.
std::optional<std::vector<std::pair<std::string, std::string>>> ParseParams(std::string_view rest) {
  std::vector<std::pair<std::string, std::string>> params;
  while (true) {
    rest = Trim(rest);
    if (rest.empty()) break;
    std::size_t eq = rest.find('=');
    // Text with no "=" left in it cannot be a parameter and fails the whole list. A trailing ";"
    // is fine, because nothing is left after it.
    if (eq == std::string_view::npos) return std::nullopt;
    std::string name = Lower(Trim(rest.substr(0, eq)));
    if (name.empty()) return std::nullopt;
    rest = Trim(rest.substr(eq + 1));
    std::string value;
    if (rest.starts_with('"')) {
      std::size_t i = 1;
      bool closed = false;
      for (; i < rest.size(); ++i) {
        // A backslash makes the next byte literal, so "a\"b" in quotes yields a"b and that inner
        // quote does not close the value.
        if (rest[i] == '\\' && i + 1 < rest.size()) {
          value.push_back(rest[++i]);
        } else if (rest[i] == '"') {
          closed = true;
          ++i;
          break;
        } else {
          value.push_back(rest[i]);
        }
      }
      if (!closed) return std::nullopt;
      rest = Trim(rest.substr(i));
      // After the closing quote only the next ";" or the end may follow; `name="a"b` is refused.
      if (!rest.empty() && rest.front() != ';') return std::nullopt;
    } else {
      std::size_t end = rest.find(';');
      value = std::string(Trim(rest.substr(0, end)));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    params.emplace_back(std::move(name), std::move(value));
    // Both branches leave `rest` empty or starting at the ";", so dropping one byte brings the
    // next parameter to the front.
    if (!rest.empty()) rest.remove_prefix(1);
  }
  return params;
}

// Cuts at both kinds of slash, because the sender's system picks the separator: "/tmp/a.txt" and
// "tmp\a.txt" both give "a.txt". A name ending in a slash gives empty text.
std::string BaseName(std::string_view name) {
  std::size_t slash = name.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

// The delimiter counts only where "--" or a line break follows it (RFC 2046
// allows blanks before the break); elsewhere its bytes are content.
std::size_t FindDelimiter(std::string_view body, std::string_view delimiter, std::size_t from) {
  while (true) {
    std::size_t at = body.find(delimiter, from);
    if (at == std::string_view::npos) return at;
    std::string_view after = body.substr(at + delimiter.size());
    // npos here means that only blanks, or nothing, follow. A delimiter at the very end of the
    // body therefore does not count.
    std::size_t blanks = after.find_first_not_of(" \t");
    if (after.starts_with("--") || (blanks != std::string_view::npos && after.substr(blanks).starts_with("\r\n"))) {
      return at;
    }
    // Goes on one byte past the rejected match, so that a match overlapping it is still found.
    from = at + 1;
  }
}

common::Error Malformed(std::string_view what) { return common::Wrap(ErrMalformedMultipart, what); }

}  // namespace

// Compares exactly, which works because ParseParams stored the names in lower case. The first of
// repeated parameters wins.
std::optional<std::string> MediaType::Param(std::string_view name) const {
  for (const auto& [n, v] : params) {
    if (n == name) return v;
  }
  return std::nullopt;
}

MediaType ParseMediaType(std::string_view value) {
  MediaType media;
  std::size_t semi = value.find(';');
  media.type = Lower(Trim(value.substr(0, semi)));
  auto params = ParseParams(semi == std::string_view::npos ? std::string_view() : value.substr(semi + 1));
  media.well_formed = !media.type.empty() && params.has_value();
  // `Text/Plain; a` ends with type "text/plain", no parameters and well_formed false.
  if (params) media.params = std::move(*params);
  return media;
}

// At the top of each round `pos` stands just past a delimiter and the blanks after it. What
// follows there decides: "--" ends the body, a line break opens another part, anything else is an
// error.
common::Result<std::vector<Part>> ParseMultipartBody(const MediaType& content_type, std::string_view body, bool cut) {
  if (!content_type.well_formed || content_type.type != "multipart/form-data") return ErrNotMultipart;
  auto boundary = content_type.Param("boundary");
  // RFC 2046 caps a boundary at 70 characters.
  if (!boundary || boundary->empty() || boundary->size() > 70) return Malformed("missing or invalid boundary");

  const std::string delimiter = "--" + *boundary;
  // Later delimiters include the line break before them, so that break is not counted as part
  // content. The first delimiter has none, hence the separate check that the body starts with it.
  const std::string next_delimiter = "\r\n" + delimiter;
  if (!body.starts_with(delimiter)) return Malformed("body does not start with the boundary");
  std::size_t pos = delimiter.size();

  std::vector<Part> parts;
  while (true) {
    std::string_view after = body.substr(pos);
    // The closing delimiter ends the walk; bytes after it are ignored.
    if (after.starts_with("--")) break;
    if (!after.starts_with("\r\n")) return Malformed("boundary not followed by a line break");
    pos += 2;

    std::size_t header_end = body.find("\r\n\r\n", pos);
    std::size_t headers_len;
    if (body.substr(pos).starts_with("\r\n")) {
      headers_len = 0;  // a part with no header lines
      // Chosen so that header_end + 4 lands just past the blank line: with pos at 100, header_end
      // is 98 and the content starts at 102. The "\r\n\r\n" found above may lie further on and
      // must not be used here.
      header_end = pos - 2;
    } else if (header_end == std::string_view::npos) {
      return Malformed("unterminated part header");
    } else {
      headers_len = header_end - pos;
    }

    Part part;
    std::string_view lines = body.substr(pos, headers_len);
    while (!lines.empty()) {
      std::size_t eol = lines.find("\r\n");
      std::string_view line = lines.substr(0, eol);
      lines = eol == std::string_view::npos ? std::string_view() : lines.substr(eol + 2);
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) return Malformed("part header line without a name");
      part.headers.Add(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
    }
    auto disposition = ParseMediaType(part.headers.Value("Content-Disposition"));
    if (!disposition.well_formed || disposition.type != "form-data") {
      return Malformed("part without form-data disposition");
    }
    auto name = disposition.Param("name");
    if (!name) return Malformed("part without a name");
    part.name = *name;
    // An empty filename still sets the field, so PostForm treats the part as a file and leaves it
    // out.
    if (auto filename = disposition.Param("filename")) part.filename = BaseName(*filename);

    std::size_t content_start = header_end + 4;
    std::size_t content_end = FindDelimiter(body, next_delimiter, content_start);
    // A cut is forgiven only inside content; a body that stops within header lines has already
    // failed above. If the cut falls inside a delimiter, the bytes of it that arrived stay in the
    // part.
    if (content_end == std::string_view::npos && cut) {
      // The body stops at its cap inside this part: the part is what arrived.
      part.body = std::string(body.substr(std::min(content_start, body.size())));
      parts.push_back(std::move(part));
      break;
    }
    if (content_end == std::string_view::npos) return Malformed("part without a closing boundary");
    part.body = std::string(body.substr(content_start, content_end - content_start));
    parts.push_back(std::move(part));
    // Steps over the delimiter and then the blanks FindDelimiter allowed, so the next round sees
    // "--" or the line break directly.
    pos = content_end + next_delimiter.size();
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
  }
  return parts;
}

// The whole body is parsed before the search, so a fault in a later part fails the call even when
// the wanted part came earlier.
common::Result<Part> FindPart(const MediaType& content_type, std::string_view body, std::string_view name, bool cut) {
  auto parts = ParseMultipartBody(content_type, body, cut);
  if (!parts) return parts.error();
  for (Part& part : *parts) {
    if (part.name == name) return std::move(part);
  }
  return ErrMissingFile;
}

common::Result<std::vector<Part>> ParseMultipart(std::string_view content_type, std::string_view body) {
  return ParseMultipartBody(ParseMediaType(content_type), body);
}

common::Result<Part> FormFile(const Request& request, std::string_view name) {
  return FindPart(ParseMediaType(request.headers.Value("Content-Type")), request.body, name, request.body_cut);
}

// A broken or foreign Content-Type gives empty values, not an error. `cut` stays false for
// multipart, so a body that stops inside a part is an error here, unlike in FormFile.
common::Result<Values> PostForm(const Request& request) {
  MediaType media = ParseMediaType(request.headers.Value("Content-Type"));
  if (!media.well_formed) return Values();
  if (media.type == "application/x-www-form-urlencoded") return Values::Parse(request.body);
  if (media.type != "multipart/form-data") return Values();
  auto parts = ParseMultipartBody(media, request.body);
  if (!parts) return parts.error();
  Values values;
  for (Part& part : *parts) {
    if (!part.filename) values.Add(std::move(part.name), std::move(part.body));
  }
  return values;
}

}  // namespace vesk::http
