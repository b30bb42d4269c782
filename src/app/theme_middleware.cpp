#include "app/theme_middleware.hpp"

#include "pageui/pageui.hpp"

namespace vesk::app {

namespace {

constexpr std::string_view kHeadTag = "</head>";
constexpr std::string_view kBodyTag = "</body>";

unsigned char FoldASCII(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + ('a' - 'A')) : c; }

// Looked up once, when the first router is made at start: a build without
// the inserts fails then, not on a page.
std::string_view headInsertTag() {
  static const std::string_view text = pageui::RequireAsset("chrome/head.html");
  return text;
}

std::string_view bodyInsertTag() {
  static const std::string_view text = pageui::RequireAsset("chrome/body.html");
  return text;
}

}  // namespace

bool matchFoldASCII(std::string_view body, std::size_t pos, std::string_view tag) {
  if (pos > body.size() || body.size() - pos < tag.size()) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    if (FoldASCII(static_cast<unsigned char>(body[pos + i])) != FoldASCII(static_cast<unsigned char>(tag[i]))) {
      return false;
    }
  }
  return true;
}

std::ptrdiff_t indexFoldASCII(std::string_view body, std::string_view tag) {
  if (tag.empty() || tag.size() > body.size()) return -1;
  for (std::size_t pos = 0; pos + tag.size() <= body.size(); ++pos) {
    if (matchFoldASCII(body, pos, tag)) return static_cast<std::ptrdiff_t>(pos);
  }
  return -1;
}

std::ptrdiff_t lastIndexFoldASCII(std::string_view body, std::string_view tag) {
  if (tag.empty() || tag.size() > body.size()) return -1;
  for (std::size_t pos = body.size() - tag.size() + 1; pos-- > 0;) {
    if (matchFoldASCII(body, pos, tag)) return static_cast<std::ptrdiff_t>(pos);
  }
  return -1;
}

std::string spliceGlobalUI(std::string_view body, std::string_view head, std::string_view tail) {
  std::ptrdiff_t h = indexFoldASCII(body, kHeadTag);
  std::ptrdiff_t b = tail.empty() ? -1 : lastIndexFoldASCII(body, kBodyTag);
  if (h < 0 && b < 0) return std::string(body);
  if (h >= 0 && b >= 0 && b < h) b = -1;

  std::size_t length = body.size() + (h >= 0 ? head.size() : 0) + (b >= 0 ? tail.size() : 0);
  std::string out;
  out.reserve(length);
  std::size_t from = 0;
  if (h >= 0) {
    out.append(body.substr(0, static_cast<std::size_t>(h)));
    out.append(head);
    from = static_cast<std::size_t>(h);
  }
  if (b >= 0) {
    out.append(body.substr(from, static_cast<std::size_t>(b) - from));
    out.append(tail);
    from = static_cast<std::size_t>(b);
  }
  out.append(body.substr(from));
  return out;
}

std::string injectGlobalUI(std::string_view body) { return spliceGlobalUI(body, headInsertTag(), bodyInsertTag()); }

http::Middleware themeMiddleware() {
  (void)headInsertTag();
  (void)bodyInsertTag();
  return [](http::Request& request, const http::Handler& next) {
    http::Response response = next(request);
    std::string type(response.headers.Value("Content-Type"));
    for (char& c : type) c = static_cast<char>(FoldASCII(static_cast<unsigned char>(c)));
    if (type.find("text/html") != std::string::npos) response.body = injectGlobalUI(response.body);
    response.headers.Set("Content-Length", std::to_string(response.body.size()));
    return response;
  };
}

}  // namespace vesk::app
