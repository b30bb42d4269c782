#include "http/http.hpp"
#include "http/http_internal.hpp"

namespace vesk::http {

const common::Error ErrBodyTooLarge = common::Error::New("http: request body too large");

std::variant<std::string, UploadFailure> ReadUpload(const Request& request, std::string_view part,
                                                    std::uint64_t max_bytes) {
  MediaType media = ParseMediaType(request.headers.Value("Content-Type"));
  // Any multipart type counts, so that a multipart/mixed body is refused
  // rather than taken whole as the file.
  bool multipart = media.type.starts_with("multipart/");
  // The server stops reading at the route's cap; a request served without it
  // (a test, another transport) is held to the same cap here.
  if (request.body.size() > max_bytes) {
    return UploadFailure{multipart ? UploadFault::kNotInForm : UploadFault::kUnreadable, ErrBodyTooLarge};
  }
  if (!multipart) return request.body;
  auto found = FindPart(media, request.body, part, request.body_cut);
  if (!found) return UploadFailure{UploadFault::kNotInForm, found.error()};
  return std::move(found->body);
}

}  // namespace vesk::http
