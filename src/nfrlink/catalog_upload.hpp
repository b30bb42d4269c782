// Catalog file uploads, read alike by the import endpoints of both catalogs.
// Both catalogs build on the link table and neither on the other, so the one
// reading they share lives here.
//
//   router.Post("/security-nfrs/import", import, nfrlink::CatalogUploadLimit());
//   auto upload = nfrlink::ReadCatalogUpload(request);
//   if (auto* refused = std::get_if<nfrlink::UploadRefusal>(&upload)) return Fail(refused->status, refused->message);
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "http/http.hpp"

namespace vesk::nfrlink {

// The largest catalog file an import takes: 32 MiB.
inline constexpr std::uint64_t kCatalogUploadMaxBytes = std::uint64_t{32} << 20;

// A refused upload: the status to answer and its message.
struct UploadRefusal {
  int status;
  std::string message;
};

// The uploaded catalog file: the multipart part "file", else the raw body of
// a request that is no multipart one. Refused with 413 past the cap, 400 for
// a multipart form without a readable "file" part or a file of only blanks.
std::variant<std::string, UploadRefusal> ReadCatalogUpload(const http::Request& request);

// The body rules of the import routes: 413 {"error": ...} past the cap,
// 400 {"error": "failed to read the uploaded file: ..."} for a broken body.
http::BodyLimit CatalogUploadLimit();

}  // namespace vesk::nfrlink
