// The exceptions workbook download: GET and POST
// "/reports/exceptions-workbook/download" answer the exercise of the address
// as an .xlsx attachment; a POST also carries the descriptions of partial
// exceptions as URL-encoded form fields.
//
//   router.Get(kWorkbookDownloadPath, exceptionsWorkbookDownload(services));
//   router.Post(kWorkbookDownloadPath, exceptionsWorkbookDownload(services), descriptionFormLimit());
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "app/exceptions_data.hpp"
#include "common/error.hpp"
#include "http/http.hpp"

namespace vesk::app {

inline constexpr std::string_view kWorkbookDownloadPath = "/reports/exceptions-workbook/download";
// The largest description form body read, in bytes (2 MiB).
inline constexpr std::uint64_t kDescriptionFormMaxBytes = std::uint64_t{2} << 20;
// The most code points one description may hold after cleaning.
inline constexpr std::size_t kMaxDescriptionChars = 1000;
inline constexpr std::string_view kXlsxType = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

// The handler of both download routes over the three catalog services; only POST reads a form.
http::Handler exceptionsWorkbookDownload(CatalogServices services);

// The POST route's body cap: a longer body answers 400 "the descriptions could not be read".
http::BodyLimit descriptionFormLimit();

// True when the query names a "scope" parameter, or none of "scope", "key" and "partial".
bool downloadScoped(const http::Values& query);

// Cleaned descriptions by Security NFR key: none for a method other than POST;
// for POST the form's fields, or the error whose message the 400 answer carries.
[[nodiscard]] common::Result<std::map<std::string, std::string>> exceptionDescriptions(const http::Request& request);

// A Security NFR key fit for a field name: 1 to 256 bytes of valid UTF-8, no
// white space at either end, no control character.
bool validDescriptionKey(std::string_view key);

// A description after cleaning; `ok` is false for invalid UTF-8 or more than
// kMaxDescriptionChars code points, and `text` is then empty.
struct CleanedDescription {
  std::string text;
  bool ok = false;
};

// Line ends as LF, control characters other than TAB and LF removed, white space trimmed.
CleanedDescription cleanDescription(std::string_view text);

// "veskapp-exceptions-workbook-2025-03-07.xlsx": the local date of `now` (TZ applies).
std::string workbookFileName(std::chrono::system_clock::time_point now);

}  // namespace vesk::app
