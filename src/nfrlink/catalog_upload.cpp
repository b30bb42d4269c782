/*
 * Takes the catalog file out of a request and words the refusals: ReadCatalogUpload and
 * CatalogUploadLimit share one size cap and the kUnreadable prefix, so an oversized body gets the
 * same 413 text from either.
 */
#include "nfrlink/catalog_upload.hpp"

#include "common/json.hpp"
#include "common/unicode.hpp"

namespace vesk::nfrlink {
namespace {

constexpr std::string_view kNotUploaded = "no catalog file was uploaded: ";
constexpr std::string_view kUnreadable = "failed to read the uploaded file: ";

}  // namespace

std::variant<std::string, UploadRefusal> ReadCatalogUpload(const http::Request& request) {
  auto upload = http::ReadUpload(request, "file", kCatalogUploadMaxBytes);
  if (auto* failed = std::get_if<http::UploadFailure>(&upload)) {
    int status = failed->cause.Is(http::ErrBodyTooLarge) ? 413 : 400;
    std::string_view context = failed->fault == http::UploadFault::kNotInForm ? kNotUploaded : kUnreadable;
    return UploadRefusal{status, std::string(context) + failed->cause.Message()};
  }
  std::string& bytes = std::get<std::string>(upload);
  if (common::Trim(bytes).empty()) return UploadRefusal{400, "the uploaded file is empty"};
  // The bytes go out as uploaded, surrounding blanks included, since trimming only served the
  // emptiness test; the move spares a copy of up to 32 MiB.
  return std::move(bytes);
}

http::BodyLimit CatalogUploadLimit() {
  return http::BodyLimit{
      .max_bytes = kCatalogUploadMaxBytes,
      .answer = http::JsonError(413, std::string(kUnreadable) + http::ErrBodyTooLarge.Message()),
      .unreadable = [](std::string_view cause) { return http::JsonError(400, std::string(kUnreadable) + std::string(cause)); }};
}

}  // namespace vesk::nfrlink
