/*
 * Answers a download request with a freshly built workbook of the partial exceptions. The handler
 * loads the catalogs, reads the posted descriptions, turns the query into an exercise, and has the
 * workbook built and packed from these. Descriptions pass through two gates: validDescriptionKey
 * refuses a bad key, while cleanDescription repairs the text where it can and refuses it
 * otherwise. One bad field refuses the whole form, so a workbook is never made from part of what
 * was sent.
 */
#include "app/workbook_download.hpp"

#include <fmt/format.h>

#include <ctime>
#include <utility>

#include "common/time_format.hpp"
#include "common/unicode.hpp"
#include "exceptionbook/exceptionbook.hpp"
#include "json/writer.hpp"
#include "platform/platform.hpp"

namespace vesk::app {

namespace {

constexpr std::string_view kFormType = "application/x-www-form-urlencoded";
constexpr std::string_view kFieldPrefix = "description.";
constexpr std::size_t kMaxKeyBytes = 256;
constexpr std::string_view kBuildFailed = "failed to build the exceptions workbook";
constexpr std::string_view kNotAForm = "the descriptions are not sent as a form";
constexpr std::string_view kUnreadable = "the descriptions could not be read";
constexpr std::string_view kNotADescription =
    "the request has a field that is not a description of a partial exception";

using Descriptions = std::map<std::string, std::string>;

bool isControl(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// DecodeRune reads an invalid byte as U+FFFD of length 1; a real U+FFFD is three bytes long.
bool isInvalidAt(char32_t c, std::size_t size) { return c == 0xFFFD && size == 1; }

common::Error failure(std::string_view message) { return common::Error::New(std::string(message)); }

std::string tooLongMessage() {
  return fmt::format("a description is not text of at most {} characters", kMaxDescriptionChars);
}

}  // namespace

bool downloadScoped(const http::Values& query) {
  // "scope" wins over the other two: "?scope=x&key=7" is scoped, "?key=7" is not, and an address
  // without a query is. Only the presence of a name counts, not its value.
  if (query.Has("scope")) return true;
  return !query.Has("key") && !query.Has("partial");
}

bool validDescriptionKey(std::string_view key) {
  if (key.empty() || key.size() > kMaxKeyBytes) return false;
  // Trim is used only as a test: a key that would lose a byte is refused rather than shortened, so
  // the key stored is exactly the key sent.
  if (common::Trim(key).size() != key.size()) return false;
  for (std::size_t pos = 0; pos < key.size();) {
    std::size_t size = 0;
    char32_t c = common::DecodeRune(key, pos, size);
    if (isInvalidAt(c, size) || isControl(c)) return false;
    pos += size;
  }
  return true;
}

CleanedDescription cleanDescription(std::string_view text) {
  std::string out;
  // Each step below copies its bytes, drops them or shortens them, so the result never outgrows
  // the input and one reservation is enough.
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t size = 0;
    char32_t c = common::DecodeRune(text, pos, size);
    if (isInvalidAt(c, size)) return {};
    if (c == '\r') {
      out += '\n';
      // CR LF is consumed as a pair and gives one LF; a lone CR also gives one. "a\r\nb\rc"
      // becomes "a\nb\nc".
      pos += (pos + 1 < text.size() && text[pos + 1] == '\n') ? 2 : 1;
      continue;
    }
    if (!isControl(c) || c == '\t' || c == '\n') out.append(text.substr(pos, size));
    pos += size;
  }
  std::string_view trimmed = common::Trim(out);
  std::size_t chars = 0;
  // Counts code points by skipping UTF-8 continuation bytes (10xxxxxx): "é" is C3 A9 and counts
  // once. This holds because invalid sequences were refused in the loop above.
  for (unsigned char b : trimmed) chars += (b & 0xC0) != 0x80;
  // The limit applies to the trimmed text, so 1000 letters followed by blanks still pass.
  if (chars > kMaxDescriptionChars) return {};
  return {std::string(trimmed), true};
}

common::Result<Descriptions> exceptionDescriptions(const http::Request& request) {
  if (request.method != "POST") return Descriptions{};
  // Only the type and subtype count; parameters such as a charset are allowed.
  if (http::ParseMediaType(request.headers.Value("Content-Type")).type != kFormType) return failure(kNotAForm);
  // The server stops longer bodies at the route's limit; this holds for requests served in-process.
  if (request.body.size() > kDescriptionFormMaxBytes) return failure(kUnreadable);
  // A broken escape refuses the whole form, so that a damaged description is never half-read.
  auto fields = http::Values::ParseStrict(request.body);
  // The query is parsed here only to be checked and the result is dropped: a broken escape in the
  // address refuses a POST just as one in the body does.
  if (!fields || !http::Values::ParseStrict(request.raw_query)) return failure(kUnreadable);

  // Names are counted before a field is accepted, so a name sent twice refuses the form instead of
  // one of its values silently winning.
  std::map<std::string_view, int> seen;
  for (const auto& [name, value] : fields->Pairs()) ++seen[name];
  Descriptions out;
  for (const auto& [name, value] : fields->Pairs()) {
    // The min keeps substr within a name shorter than the 12-byte prefix, where it would otherwise
    // throw. "key" yields an empty rest and then fails starts_with; a bare "description." passes
    // starts_with but fails as an empty key.
    std::string_view key = std::string_view(name).substr(std::min(name.size(), kFieldPrefix.size()));
    if (!name.starts_with(kFieldPrefix) || !validDescriptionKey(key) || seen[name] != 1) {
      return failure(kNotADescription);
    }
    CleanedDescription cleaned = cleanDescription(value);
    if (!cleaned.ok) return failure(tooLongMessage());
    // A description that cleans to nothing is accepted but gets no entry, the same result as not
    // sending it.
    if (!cleaned.text.empty()) out.emplace(std::string(key), std::move(cleaned.text));
  }
  return out;
}

std::string workbookFileName(std::chrono::system_clock::time_point now) {
  return common::FormatTime(std::chrono::system_clock::to_time_t(now), "veskapp-exceptions-workbook-{:%Y-%m-%d}.xlsx",
                            common::Zone::Local);
}

http::BodyLimit descriptionFormLimit() {
  // Too long and unreadable bodies get the same status and text, matching what
  // exceptionDescriptions answers when it finds such a body itself.
  return http::BodyLimit{.max_bytes = kDescriptionFormMaxBytes,
                         .answer = http::JsonError(400, kUnreadable),
                         .unreadable = [](std::string_view) { return http::JsonError(400, kUnreadable); }};
}

http::Handler exceptionsWorkbookDownload(CatalogServices services) {
  return [services](http::Request& request) {
    // The catalogs come first, so a catalog failure answers 500 even for a faulty form.
    auto data = loadExceptionsWorkbookData(services);
    if (!data) return http::JsonError(500, kBuildFailed);
    auto descriptions = exceptionDescriptions(request);
    if (!descriptions) return http::JsonError(400, descriptions.error().Message());

    // One clock reading serves both the exercise and the file name, so the two cannot fall on
    // different days around midnight.
    const auto now = std::chrono::system_clock::now();
    exceptionbook::Exercise exercise = exceptionbook::ExerciseFromQuery(request.query.Pairs());
    // Set after the query has been turned into an exercise, so this value replaces whatever
    // ExerciseFromQuery put there.
    exercise.Scoped = downloadScoped(request.query);
    exercise.Descriptions = std::move(*descriptions);
    exercise.Now = now;
    // The long sheets put their rows while the package is written, so that
    // no sheet is ever held whole; the catalogs in `data` outlive the writing.
    exceptionbook::WorkbookBuild built =
        exceptionbook::BuildStreamed((*data)->nfrs, (*data)->links, (*data)->requirements, exercise);
    // The whole package is in memory before a response exists, so a failure while the sheets are
    // written can still be answered with 500.
    auto package = built.Workbook.Package();
    if (!package) return http::JsonError(500, kBuildFailed);

    http::Response response = http::Bytes(200, kXlsxType, std::move(*package));
    response.headers.Set("Content-Disposition", fmt::format("attachment; filename=\"{}\"", workbookFileName(now)));
    response.headers.Set("Cache-Control", "no-store");
    return response;
  };
}

}  // namespace vesk::app
