/*
 * Builds and reads the values that the HTTP layer passes around: header fields, query and form
 * pairs, requests, responses, dates and file answers. MakeRequest splits a target and decodes its
 * query through Values::Parse, which relies on PercentDecode for each side of a pair. Small
 * builders such as Bytes and Empty produce the responses, and File combines them with the date and
 * range readers. File checks date preconditions first, then works out the type, then applies
 * If-Range before Range. The lookups in Headers, Values and Request scan in stored order, so the
 * first field of a name wins.
 */
#include <boost/url/decode_view.hpp>
#include <boost/url/pct_string_view.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "common/time_format.hpp"
#include "http/http.hpp"
#include "http/http_internal.hpp"
#include "json/writer.hpp"
#include "platform/platform.hpp"

namespace vesk::http {

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

// The view points into the stored field, so it may dangle once a field is added, set or erased.
std::optional<std::string_view> Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (EqualFoldASCII(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

// An absent field and an empty one look the same here; Get and Has tell them apart.
std::string_view Headers::Value(std::string_view name) const { return Get(name).value_or(std::string_view()); }

bool Headers::Has(std::string_view name) const { return Get(name).has_value(); }

// The new field goes to the end, not to the place of the old one. `value` must not be a view of a
// field being replaced, because Erase destroys that text before Add copies it.
void Headers::Set(std::string_view name, std::string_view value) {
  Erase(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }

void Headers::Erase(std::string_view name) {
  std::erase_if(fields_, [&](const auto& field) { return EqualFoldASCII(field.first, name); });
}

std::optional<std::string> PercentDecode(std::string_view text, bool plus_as_space) {
  // Checks every escape before decoding, since decode_view needs text already known to be well
  // formed. With plus_as_space "a%20b+c" becomes "a b c", without it "a b+c".
  auto checked = boost::urls::make_pct_string_view(boost::urls::string_view(text.data(), text.size()));
  if (!checked) return std::nullopt;
  boost::urls::encoding_opts opts(plus_as_space);
  std::string out;
  out.reserve(checked->decoded_size());
  for (char c : boost::urls::decode_view(*checked, opts)) out.push_back(c);
  return out;
}

namespace {

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// `c` is unsigned so that both table indexes stay within 0 to 15; a negative char would shift to a
// negative index. The byte 0x2F becomes "%2F".
void AppendPercent(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// Works byte by byte, so a multi-byte UTF-8 character turns into several escapes: "é" becomes
// "%C3%A9".
std::string QueryEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (IsUnreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      AppendPercent(out, c);
    }
  }
  return out;
}

}  // namespace

std::string FormEncode(QueryPairs pairs) {
  // The sort must be stable to keep the values of one name in their given order: b=2, a=1, b=
  // comes out as "a=1&b=2&b=".
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Each pair writes at least "=", so `out` is empty only before the first pair.
    if (!out.empty()) out += '&';
    out += QueryEscape(name);
    out += '=';
    out += QueryEscape(value);
  }
  return out;
}

std::string PathSegmentEscape(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (unsigned char c : segment) {
    // Sub-delimiters that a path segment may hold as they are.
    bool plain = IsUnreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      // A blank becomes "%20" here, not "+", because "+" stands for itself in a path.
      AppendPercent(out, c);
    }
  }
  return out;
}

namespace {

// The "&"-separated pairs of `encoded`, empty ones left out.
std::vector<std::string_view> SplitPairs(std::string_view encoded) {
  // The pairs are views into `encoded` and live no longer than its text.
  std::vector<std::string_view> pairs;
  while (!encoded.empty()) {
    std::size_t amp = encoded.find('&');
    std::string_view pair = encoded.substr(0, amp);
    encoded = amp == std::string_view::npos ? std::string_view() : encoded.substr(amp + 1);
    if (!pair.empty()) pairs.push_back(pair);
  }
  return pairs;
}

// "name=value" decoded; none when either side has a malformed escape.
std::optional<std::pair<std::string, std::string>> DecodePair(std::string_view pair) {
  // Splits at the first "=" and before decoding: "a=b=c" gives the value "b=c", while an encoded
  // "%3D" stays inside its name or value. Without "=" the value is empty.
  std::size_t eq = pair.find('=');
  auto name = PercentDecode(pair.substr(0, eq), true);
  auto value = PercentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
  if (!name || !value) return std::nullopt;
  return std::pair{std::move(*name), std::move(*value)};
}

}  // namespace

Values Values::Parse(std::string_view encoded) {
  Values values;
  for (std::string_view pair : SplitPairs(encoded)) {
    if (auto decoded = DecodePair(pair)) values.Add(std::move(decoded->first), std::move(decoded->second));
  }
  return values;
}

std::optional<Values> Values::ParseStrict(std::string_view encoded) {
  Values values;
  for (std::string_view pair : SplitPairs(encoded)) {
    auto decoded = DecodePair(pair);
    // One bad pair discards those already collected, so a caller gets either the full form or none
    // of it.
    if (!decoded) return std::nullopt;
    values.Add(std::move(decoded->first), std::move(decoded->second));
  }
  return values;
}

// Names compare byte for byte, unlike header names, so "A" and "a" are different fields.
std::optional<std::string> Values::Get(std::string_view name) const {
  for (const auto& [n, v] : pairs_) {
    if (n == name) return v;
  }
  return std::nullopt;
}

std::vector<std::string> Values::All(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : pairs_) {
    if (n == name) out.push_back(v);
  }
  return out;
}

bool Values::Has(std::string_view name) const {
  return std::any_of(pairs_.begin(), pairs_.end(), [&](const auto& p) { return p.first == name; });
}

void Values::Add(std::string name, std::string value) { pairs_.emplace_back(std::move(name), std::move(value)); }

// Returns a view into `params`; it holds only while the request and that list stay unchanged.
std::string_view Request::Param(std::string_view name) const {
  for (const auto& [n, v] : params) {
    if (n == name) return v;
  }
  return {};
}

Request MakeRequest(std::string method, std::string_view target) {
  Request request;
  request.method = std::move(method);
  // An absolute-form target ("http://host/path") is routed by its path; its
  // authority takes the place of the Host header.
  if (!target.starts_with('/')) {
    std::size_t scheme = target.find("://");
    if (scheme != std::string_view::npos) {
      std::size_t end = target.find_first_of("/?#", scheme + 3);
      request.authority =
          std::string(target.substr(scheme + 3, end == std::string_view::npos ? end : end - scheme - 3));
      std::size_t slash = target.find('/', scheme + 3);
      std::size_t query = target.find('?', scheme + 3);
      if (slash != std::string_view::npos && (query == std::string_view::npos || slash < query)) {
        target = target.substr(slash);
      } else {
        // "http://host?a=1" asks for "/" with the query.
        target = query == std::string_view::npos ? std::string_view("/") : target.substr(query);
      }
    }
  }
  std::size_t q = target.find('?');
  // `q` is 0 when the branch above left only a query, and the path is then "/". When there is no
  // "?", substr takes the whole target.
  request.path = q == 0 ? std::string("/") : std::string(target.substr(0, q));
  if (q != std::string_view::npos) {
    request.raw_query = std::string(target.substr(q + 1));
    request.query = Values::Parse(request.raw_query);
  }
  return request;
}

Response Empty(int status) { return Response{status, {}, {}}; }

Response Bytes(int status, std::string_view content_type, std::string body) {
  Response response{status, {}, std::move(body)};
  response.headers.Set("Content-Type", content_type);
  return response;
}

Response Json(int status, std::string json) { return Bytes(status, kJsonType, std::move(json)); }
Response JsonError(int status, std::string_view message) { return Json(status, json::ErrorJson(message)); }
Response Text(int status, std::string text) { return Bytes(status, kTextType, std::move(text)); }
Response Html(int status, std::string html) { return Bytes(status, kHtmlType, std::move(html)); }

namespace {

// Makes text fit for a double-quoted attribute. It reads the input once and never its own output,
// so the "&" of an entity it wrote is not escaped again.
std::string EscapeHref(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

Response Redirect(std::string_view method, int status, std::string_view location) {
  Response response{status, {}, {}};
  response.headers.Set("Location", location);
  // HEAD gets the Content-Type that a GET would see, but no body. The Location header carries
  // `location` as given; only the copy in the HTML is escaped.
  if (method == "GET" || method == "HEAD") response.headers.Set("Content-Type", kHtmlType);
  if (method == "GET") {
    response.body = "<a href=\"" + EscapeHref(location) + "\">" + std::string(StatusText(status)) + "</a>.\n\n";
  }
  return response;
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

namespace {

// Expects the extension with its dot and takes a copy, so that it can be lower-cased in place:
// ".JPG" finds "image/jpeg". An empty result tells File to look at the content instead.
std::string_view TypeByExtension(std::string ext) {
  for (char& c : ext) c = LowerASCII(c);
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".css", "text/css; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".md", "text/markdown; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".pdf", "application/pdf"},
      {".xml", "text/xml; charset=utf-8"},
      {".wasm", "application/wasm"},
  };
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return {};
}

// A small part of the browser sniffing rules: enough to tell text from bytes.
std::string_view SniffType(std::string_view head) {
  // Signatures come before the control byte test: the PNG one contains 0x1a, which would otherwise
  // make the file plain bytes, and a PDF's opening could pass for text.
  if (head.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (head.starts_with("%PDF-")) return "application/pdf";
  if (head.starts_with("PK\x03\x04")) return "application/zip";
  for (unsigned char c : head) {
    // Tab, line feed, carriage return, form feed and escape may occur in text; any other byte
    // below 0x20 marks binary data. Bytes from 0x80 up pass, so UTF-8 counts as text, and so does
    // an empty file.
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

// Whole seconds since the epoch: HTTP dates carry no finer time.
std::int64_t UnixSeconds(std::filesystem::file_time_type when) {
  // The file clock may count from another epoch than 1970, so the time is converted before it is
  // counted. Dropping the fraction matters as well: a file changed at half past a second would
  // otherwise seem newer than its own Last-Modified.
  auto system = std::chrono::file_clock::to_sys(when);
  return std::chrono::duration_cast<std::chrono::seconds>(system.time_since_epoch()).count();
}

// Writes the form that ImfFixdate reads back, so a date the client returns from Last-Modified
// compares equal. 784111777 gives "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HttpDate(std::int64_t seconds) {
  return common::FormatTime(static_cast<std::time_t>(seconds), "{:%a, %d %b %Y %H:%M:%S} GMT", common::Zone::UTC);
}

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Meaningful only when ReadRange answers Part; then first <= last < size holds.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};

// Whole also covers a Range header that is ignored, so File goes on as if none had been sent.
enum class RangeOutcome { Whole, Part, Unsatisfiable };

std::optional<std::uint64_t> ParseDigits(std::string_view text) {
  // Nineteen digits reach at most 9999999999999999999, which fits in 64 bits, so the sum below
  // cannot overflow. Longer text is refused even if it starts with zeros.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// One "bytes=" range against a file of `size` bytes. Several ranges are
// answered with the whole file, which HTTP allows; a header of another
// unit is ignored.
RangeOutcome ReadRange(std::string_view header, std::uint64_t size, ByteRange& out) {
  header = TrimSpace(header);
  if (!header.starts_with("bytes=")) return RangeOutcome::Whole;
  std::string_view spec = TrimSpace(header.substr(6));
  // Tested before any number is read, so a list with a broken entry gets the whole file too, not a
  // 416.
  if (spec.find(',') != std::string_view::npos) return RangeOutcome::Whole;
  std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeOutcome::Unsatisfiable;
  std::string_view from = TrimSpace(spec.substr(0, dash));
  std::string_view to = TrimSpace(spec.substr(dash + 1));
  // "-200" asks for the last 200 bytes: of 1000 bytes that is 800 to 999. A suffix longer than the
  // file, such as "-5000", starts at 0.
  if (from.empty()) {
    auto suffix = ParseDigits(to);
    // A suffix of 0 selects nothing, and an empty file has no last byte: size - 1 would wrap
    // around.
    if (!suffix || *suffix == 0 || size == 0) return RangeOutcome::Unsatisfiable;
    out.first = *suffix >= size ? 0 : size - *suffix;
    out.last = size - 1;
    return RangeOutcome::Part;
  }
  auto first = ParseDigits(from);
  // An empty file always ends here, because any first is >= 0, so size - 1 below cannot wrap.
  if (!first || *first >= size) return RangeOutcome::Unsatisfiable;
  out.first = *first;
  out.last = size - 1;
  if (!to.empty()) {
    auto last = ParseDigits(to);
    if (!last || *last < *first) return RangeOutcome::Unsatisfiable;
    // An end past the file is clipped: "900-5000" of 1000 bytes becomes 900 to 999. A missing end,
    // as in "900-", gives the same.
    out.last = std::min(*last, size - 1);
  }
  return RangeOutcome::Part;
}

}  // namespace

namespace {

// Days from 1970-01-01 to the given day of the proleptic Gregorian calendar
// (Howard Hinnant's days_from_civil).
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  year -= month <= 2 ? 1 : 0;
  // Rounds down for negative years as well: January of year 0 counts as year -1, which lands in
  // era -1 as its year 399.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  // The months from March on follow a five-month pattern of 153 days. 6 November is month 8 in
  // this count: (153 * 8 + 2) / 5 + 6 - 1 = 250.
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // An era of 400 years has 146097 days, and 719468 days separate 0000-03-01 from 1970-01-01. For
  // 6 November 1994: 4 * 146097 + 144155 - 719468 = 9075.
  return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

bool LeapYear(std::int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

unsigned DaysInMonth(std::int64_t year, unsigned month) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // `month` must be 1 to 12, since it indexes the table; the date readers ensure this by adding 1
  // to an index into kMonthNames.
  return month == 2 && LeapYear(year) ? 29 : kDays[month - 1];
}

// Reads the text in order, each call taking one piece of the grammar.
class DateReader {
 public:
  // Keeps only a view, so `text` must outlive the reader. A call that matches removes its piece
  // from the front; one that fails takes nothing, so a caller can try another form.
  explicit DateReader(std::string_view text) : text_(text) {}
  bool done() const { return text_.empty(); }
  bool Literal(std::string_view piece) {
    if (!text_.starts_with(piece)) return false;
    text_.remove_prefix(piece.size());
    return true;
  }
  // Exactly `count` digits.
  std::optional<unsigned> Digits(std::size_t count) {
    // The digits are all checked before any is removed, which keeps the text whole on failure.
    if (text_.size() < count) return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (text_[i] < '0' || text_[i] > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(text_[i] - '0');
    }
    text_.remove_prefix(count);
    return value;
  }
  // One of `names`, case-sensitive; its index.
  template <std::size_t N>
  std::optional<unsigned> OneOf(const std::array<std::string_view, N>& names) {
    // The first name that starts the text wins, which is unambiguous because no name in the tables
    // used here is the beginning of another in the same table.
    for (std::size_t i = 0; i < N; ++i) {
      if (Literal(names[i])) return static_cast<unsigned>(i);
    }
    return std::nullopt;
  }

 private:
  std::string_view text_;
};

// The date readers only ask whether a day name matched and do not use its index, so a wrong
// weekday is accepted.
constexpr std::array<std::string_view, 7> kDayNames = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDayNames = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                           "Friday", "Saturday", "Sunday"};
// The order matters here: a name's index plus 1 becomes the month number.
constexpr std::array<std::string_view, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct DateParts {
  std::int64_t year = 0;
  unsigned month = 0;  // 1 to 12
  unsigned day = 0;
  unsigned hour = 0, minute = 0, second = 0;
};

// "HH:MM:SS", a leap second allowed as the grammar does.
bool TimeOfDay(DateReader& in, DateParts& parts) {
  auto hour = in.Digits(2);
  if (!hour || !in.Literal(":")) return false;
  auto minute = in.Digits(2);
  if (!minute || !in.Literal(":")) return false;
  auto second = in.Digits(2);
  // `parts` is filled only after all three numbers pass. A second of 60 later adds up to the start
  // of the next minute, so 23:59:60 equals 00:00:00 of the following day.
  if (!second || *hour > 23 || *minute > 59 || *second > 60) return false;
  parts.hour = *hour;
  parts.minute = *minute;
  parts.second = *second;
  return true;
}

std::optional<DateParts> ImfFixdate(std::string_view text) {
  DateReader in(text);
  DateParts parts;
  // "Sunday, ..." passes the name test as "Sun" but fails at the comma, which leaves the long form
  // to Rfc850Date.
  if (!in.OneOf(kDayNames) || !in.Literal(", ")) return std::nullopt;
  auto day = in.Digits(2);
  if (!day || !in.Literal(" ")) return std::nullopt;
  auto month = in.OneOf(kMonthNames);
  if (!month || !in.Literal(" ")) return std::nullopt;
  auto year = in.Digits(4);
  // done() refuses trailing text after "GMT". The day is only known to be two digits at this
  // point; ParseHttpDate checks it against the month.
  if (!year || !in.Literal(" ") || !TimeOfDay(in, parts) || !in.Literal(" GMT") || !in.done()) return std::nullopt;
  parts.year = *year;
  parts.month = *month + 1;
  parts.day = *day;
  return parts;
}

std::optional<DateParts> Rfc850Date(std::string_view text, std::int64_t now_year) {
  DateReader in(text);
  DateParts parts;
  if (!in.OneOf(kLongDayNames) || !in.Literal(", ")) return std::nullopt;
  auto day = in.Digits(2);
  if (!day || !in.Literal("-")) return std::nullopt;
  auto month = in.OneOf(kMonthNames);
  if (!month || !in.Literal("-")) return std::nullopt;
  auto year = in.Digits(2);
  if (!year || !in.Literal(" ") || !TimeOfDay(in, parts) || !in.Literal(" GMT") || !in.done()) return std::nullopt;
  // The latest year with these last two digits that is not more than 50
  // years ahead.
  std::int64_t full = now_year - now_year % 100 + *year;
  if (full > now_year + 50) full -= 100;
  parts.year = full;
  parts.month = *month + 1;
  parts.day = *day;
  return parts;
}

// This form has the year last and names no zone. After the month one blank is taken; a second
// blank announces a one-digit day, so "Nov  6" and "Nov 16" both read.
std::optional<DateParts> AsctimeDate(std::string_view text) {
  DateReader in(text);
  DateParts parts;
  if (!in.OneOf(kDayNames) || !in.Literal(" ")) return std::nullopt;
  auto month = in.OneOf(kMonthNames);
  if (!month || !in.Literal(" ")) return std::nullopt;
  // The day as two digits or a blank and one.
  std::optional<unsigned> day = in.Literal(" ") ? in.Digits(1) : in.Digits(2);
  if (!day || !in.Literal(" ") || !TimeOfDay(in, parts) || !in.Literal(" ")) return std::nullopt;
  auto year = in.Digits(4);
  if (!year || !in.done()) return std::nullopt;
  parts.year = *year;
  parts.month = *month + 1;
  parts.day = *day;
  return parts;
}

// Seconds before 1970 round down to their day: -1 becomes day -1 and so 1969, where plain division
// would give day 0 and 1970.
std::int64_t YearOf(std::int64_t seconds) {
  // Days to a civil year, the inverse of DaysFromCivil (Hinnant's
  // civil_from_days), the year alone.
  std::int64_t days = (seconds >= 0 ? seconds : seconds - 86399) / 86400 + 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto day_of_era = static_cast<unsigned>(days - era * 146097);
  // Takes the leap days out first so that dividing by 365 gives the right year: for day 144155 of
  // an era, (144155 - 98 + 3 - 0) / 365 = 394.
  const unsigned year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const unsigned mp = (5 * day_of_year + 2) / 153;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so their calendar year is one higher. Era 4,
  // year 394 and month 11 give 1994.
  return static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
}

}  // namespace

// Tries the three forms in turn; their separators keep a text from matching more than one. `now`
// matters only to the two-digit year of the second form.
std::optional<std::int64_t> ParseHttpDate(std::string_view value, std::int64_t now) {
  std::optional<DateParts> parts = ImfFixdate(value);
  if (!parts) parts = Rfc850Date(value, YearOf(now));
  if (!parts) parts = AsctimeDate(value);
  // The day is checked here for all three forms, which refuses "31 Feb" and day 00. It must come
  // before DaysFromCivil, which would turn such a day into a date in another month.
  if (!parts || parts->day < 1 || parts->day > DaysInMonth(parts->year, parts->month)) return std::nullopt;
  return DaysFromCivil(parts->year, parts->month, parts->day) * 86400 + parts->hour * 3600 + parts->minute * 60 +
         parts->second;
}

Response File(const Request& request, const std::filesystem::path& path) {
  std::error_code ec;
  // The error-code overload makes a failed lookup return false instead of throwing, so a missing
  // path and a folder both end as 404.
  if (!std::filesystem::is_regular_file(path, ec)) return Text(404, "404 page not found");
  // The file is read in full before the preconditions, so a 412 or 304 costs the read as well.
  common::Result<std::string> read = platform::ReadWholeFile(path);
  if (!read) return Text(404, "404 page not found");
  std::string body = std::move(*read);
  std::optional<std::int64_t> modified;
  // When the time cannot be read, `modified` stays empty: the date preconditions are skipped and
  // no Last-Modified is sent.
  if (auto when = std::filesystem::last_write_time(path, ec); !ec) modified = UnixSeconds(when);
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));

  // Preconditions in HTTP's order: If-Unmodified-Since, then If-Modified-Since.
  if (auto since = request.headers.Get("If-Unmodified-Since"); since && modified) {
    // A date that does not parse is ignored, and the request goes on as if the header were absent.
    if (auto date = ParseHttpDate(*since, now); date && *modified > *date) return Empty(412);
  }
  const bool get = request.method == "GET" || request.method == "HEAD";
  if (auto since = request.headers.Get("If-Modified-Since"); get && since && modified) {
    // Equal times count as unchanged, which is the usual case when a client sends back the
    // Last-Modified it was given.
    if (auto date = ParseHttpDate(*since, now); date && *modified <= *date) {
      Response response = Empty(304);
      response.headers.Set("Last-Modified", HttpDate(*modified));
      return response;
    }
  }

  std::string_view type = TypeByExtension(platform::PathToUtf8(path.extension()));
  // Only the first 512 bytes are examined, so a control byte further in does not change the type.
  if (type.empty()) type = SniffType(std::string_view(body).substr(0, 512));
  const std::uint64_t size = body.size();
  // Starts with an empty body; the range branch or the end of the function fills it, and both
  // share the headers set here.
  Response response = Bytes(200, type, {});
  if (modified) response.headers.Set("Last-Modified", HttpDate(*modified));
  response.headers.Set("Accept-Ranges", "bytes");

  auto range = request.headers.Get("Range");
  if (range && request.method == "GET") {
    // If-Range by date: the range holds only while the file is unchanged
    // since then; an entity tag never matches, as no answer carries one.
    if (auto if_range = request.headers.Get("If-Range"); if_range) {
      auto date = ParseHttpDate(*if_range, now);
      // The dates must be equal; a later one does not match either. Dropping the range means the
      // client gets the whole file with 200, so it cannot join pieces of two versions.
      if (!date || !modified || *date != *modified) range.reset();
    }
  }
  if (range && request.method == "GET") {
    ByteRange part;
    switch (ReadRange(*range, size, part)) {
      case RangeOutcome::Unsatisfiable: {
        Response refused = Text(416, "invalid range: failed to overlap");
        refused.headers.Set("Content-Range", "bytes */" + std::to_string(size));
        return refused;
      }
      case RangeOutcome::Part:
        response.status = 206;
        response.headers.Set("Content-Range", "bytes " + std::to_string(part.first) + "-" + std::to_string(part.last) +
                                                  "/" + std::to_string(size));
        // Both ends are inclusive, hence the + 1: 0 to 499 is 500 bytes, announced as "bytes
        // 0-499/1000".
        response.body = body.substr(part.first, part.last - part.first + 1);
        response.headers.Set("Content-Length", std::to_string(response.body.size()));
        return response;
      case RangeOutcome::Whole: break;
    }
  }
  // The body is moved only now because the type check, the size and the range copy above all read
  // it.
  response.body = std::move(body);
  response.headers.Set("Content-Length", std::to_string(response.body.size()));
  return response;
}

}  // namespace vesk::http
