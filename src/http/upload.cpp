#include <fmt/format.h>

#include "common/json.hpp"
#include "common/unicode.hpp"
#include "http/http.hpp"

namespace vesk::http {
namespace {

// The text the server gives a body read past its limit.
constexpr std::string_view kBodyTooLarge = "http: request body too large";

// Any multipart type counts, so that a multipart/mixed body is refused rather
// than taken whole as the file.
bool IsMultipart(const Request& request) {
  return ParseMediaType(request.headers.Value("Content-Type")).type.starts_with("multipart/");
}

}  // namespace

std::variant<std::string, UploadError> ReadCatalogUpload(const Request& request) {
  // The server stops reading at the cap; a request served without it (a test,
  // a future transport) is held to the same cap here.
  if (request.body.size() > kCatalogUploadMaxBytes) {
    std::string_view context = IsMultipart(request) ? "no catalog file was uploaded" : "failed to read the uploaded file";
    return UploadError{413, fmt::format("{}: {}", context, kBodyTooLarge)};
  }
  std::string bytes;
  auto part = FormFile(request, "file");
  if (part) {
    bytes = std::move(part->body);
  } else if (IsMultipart(request)) {
    return UploadError{400, fmt::format("no catalog file was uploaded: {}", part.error().Message())};
  } else {
    bytes = request.body;
  }
  if (common::Trim(bytes).empty()) return UploadError{400, "the uploaded file is empty"};
  return bytes;
}

BodyLimit CatalogUploadLimit() {
  return BodyLimit{.max_bytes = kCatalogUploadMaxBytes,
                   .answer = Json(413, common::ErrorJson(fmt::format("failed to read the uploaded file: {}",
                                                                     kBodyTooLarge))),
                   .unreadable = [](std::string_view cause) {
                     return Json(400, common::ErrorJson(fmt::format("failed to read the uploaded file: {}", cause)));
                   }};
}

}  // namespace vesk::http
