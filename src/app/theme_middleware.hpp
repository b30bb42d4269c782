// The global UI layer: every HTML answer gets the shared head and body
// inserts, and every answer that passes the layer gets its Content-Length.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "http/http.hpp"

namespace vesk::app {

// The middleware: holds the handler's answer, splices HTML, sets Content-Length.
http::Middleware themeMiddleware();

// `body` with the head insert before the first "</head>" and the body
// insert before the last "</body>".
std::string injectGlobalUI(std::string_view body);

// `body` with `head` before the first "</head>" and `tail` before the last
// "</body>"; a missing tag skips its insert, and so does a last "</body>"
// standing before the first "</head>" for the tail.
std::string spliceGlobalUI(std::string_view body, std::string_view head, std::string_view tail);

// The first position of `tag` in `body` with ASCII letters compared without
// case, or -1; an empty tag or one longer than the body is never found.
std::ptrdiff_t indexFoldASCII(std::string_view body, std::string_view tag);
// The last such position, or -1.
std::ptrdiff_t lastIndexFoldASCII(std::string_view body, std::string_view tag);
// True when `tag` stands at `pos` of `body`, ASCII letters compared without case.
bool matchFoldASCII(std::string_view body, std::size_t pos, std::string_view tag);

}  // namespace vesk::app
