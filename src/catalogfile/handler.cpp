/*
 * Turns the outcomes of catalog uploads, imports, exports and changes into HTTP answers. An import
 * passes through ReadUpload, then the catalog's service, then ImportAnswer, which rebuilds the
 * link table before it counts the rows. The rebuild comes after the catalog change, and nothing
 * here undoes that change when the rebuild fails: the 500 then concerns the links alone.
 */
#include "catalogfile/handler.hpp"

#include <fmt/format.h>

#include "common/time_format.hpp"
#include "common/unicode.hpp"

namespace vesk::catalogfile {
namespace {

constexpr std::string_view kNotUploaded = "no catalog file was uploaded: ";
constexpr std::string_view kUnreadable = "failed to read the uploaded file: ";
constexpr std::string_view kRebuildFailed = "failed to rebuild NFR-requirement links";

}  // namespace

std::variant<std::string, UploadRefusal> ReadUpload(const http::Request& request) {
  auto upload = http::ReadUpload(request, "file", kMaxUploadBytes);
  if (auto* failed = std::get_if<http::UploadFailure>(&upload)) {
    // Status and wording are chosen separately: the cause decides between 413 and 400, the fault
    // decides which text goes before it.
    int status = failed->cause.Is(http::ErrBodyTooLarge) ? 413 : 400;
    std::string_view context = failed->fault == http::UploadFault::kNotInForm ? kNotUploaded : kUnreadable;
    return UploadRefusal{status, std::string(context) + failed->cause.Message()};
  }
  std::string& bytes = std::get<std::string>(upload);
  // Trim only tests for blanks; the bytes go on untrimmed, moved out of the variant to spare a
  // copy of a file that may be 32 MiB.
  if (common::Trim(bytes).empty()) return UploadRefusal{400, "the uploaded file is empty"};
  return std::move(bytes);
}

http::BodyLimit UploadLimit() {
  return http::BodyLimit{.max_bytes = kMaxUploadBytes,
                         .answer = http::JsonError(413, std::string(kUnreadable) + http::ErrBodyTooLarge.Message()),
                         .unreadable = [](std::string_view cause) {
                           return http::JsonError(400, std::string(kUnreadable) + std::string(cause));
                         }};
}

http::Response ImportAnswer(const common::Result<ImportCounts>& imported, linkBuilder* links,
                            const CatalogTexts& texts) {
  if (!imported) {
    // A refusal is the sender's to correct, so its message goes out alone with 400; other errors
    // are answered 500.
    if (imported.error().Is(*texts.refusal)) return http::JsonError(400, imported.error().Message());
    return http::JsonError(500, "import failed and was rolled back: " + imported.error().Message());
  }
  // Stays empty without a link table. Otherwise the fragment brings its own trailing comma, so
  // that the object below is valid JSON both ways: {"added":2,"imported":5,"removed":1}, or the
  // same with "links":{...} before "removed".
  std::string links_json;
  if (links != nullptr) {
    if (auto s = links->Rebuild(); !s) {
      return http::JsonError(500, std::string(texts.linking_failed) + s.error().Message());
    }
    auto counts = links->Counts();
    if (!counts) return http::JsonError(500, std::string(texts.counting_failed) + counts.error().Message());
    links_json = fmt::format(R"("links":{{"matched":{},"unmatched":{},"unmapped":{}}},)", counts->Matched,
                             counts->Unmatched, counts->Unmapped);
  }
  return http::Json(200, fmt::format(R"({{"added":{},"imported":{},{}"removed":{}}})", imported->Added,
                                     imported->Imported, links_json, imported->Removed));
}

http::Response ExportAnswer(common::Result<ExportedFile> file, const CatalogTexts& texts) {
  // The answer carries only the catalog's fixed text; the error's own message is not passed on.
  if (!file) return http::JsonError(500, std::string(texts.export_failed));
  // Decided by the record count, not by the bytes, since a file without entries still holds its
  // braces.
  if (file->Count == 0) return http::JsonError(404, std::string(texts.export_empty));
  // Only Bytes is moved from, so Count can still be read for the header below.
  http::Response response = http::Json(200, std::move(file->Bytes));
  response.headers.Set("Content-Disposition", fmt::format("attachment; filename=\"{}-{}.json\"", texts.file_stem,
                                                          common::FormatNow("{:%Y%m%d-%H%M%S}", common::Zone::Local)));
  response.headers.Set("X-Record-Count", std::to_string(file->Count));
  response.headers.Set("Cache-Control", "no-store");
  return response;
}

http::Response RebuiltAnswer(linkBuilder* links, http::Response answer) {
  if (links != nullptr) {
    // A failed rebuild replaces the prepared answer, although the change that led to it is already
    // stored.
    if (auto s = links->Rebuild(); !s) return http::JsonError(500, kRebuildFailed);
  }
  return answer;
}

}  // namespace vesk::catalogfile
