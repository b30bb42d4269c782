#include "app/theme_middleware.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "pageui/pageui.hpp"

namespace vesk::app {

namespace {

constexpr std::string_view kHeadTag = "</head>";
constexpr std::string_view kBodyTag = "</body>";

unsigned char FoldASCII(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// One piece of an insert: an asset between its element's tags.
struct Piece {
  std::string_view open;
  std::string_view asset;  // empty for a piece that is its markup alone
  std::string_view close;
};

constexpr Piece kHeadPieces[] = {
    {"<style id=\"global-theme-style\">\n", "chrome/theme.css", "</style>\n"},
    {"<script id=\"global-theme-init\">\n", "chrome/theme_init.js", "</script>\n"},
    {"<script id=\"global-text-lift-init\">\n", "chrome/text_lift_init.js", "</script>\n"},
    {"<style id=\"global-layout-style\">\n", "chrome/layout.css", "</style>\n"},
    // The side navigation moves the whole content into its column, which
    // throws away any layout made before; holding the first frame until the
    // parser is past its script (the palette follows it) lays a long page
    // out once instead of twice.
    {"<link rel=\"expect\" href=\"#global-command-palette\" blocking=\"render\">\n", "", ""},
};

constexpr Piece kBodyPieces[] = {
    {"<style id=\"global-side-nav-style\">\n", "chrome/side_nav.css", "</style>\n"},
    {"<script>\n", "chrome/side_nav.js", "</script>\n"},
    {"", "chrome/palette.html", ""},
    {"<style id=\"global-command-palette-style\">\n", "chrome/palette.css", "</style>\n"},
    {"<script>\n", "chrome/palette.js", "</script>\n"},
    {"<button id=\"global-text-lift\" type=\"button\" aria-label=\"Text contrast\" title=\"Text contrast\">Aa</button>\n",
     "", ""},
    {"<style id=\"global-text-lift-style\">\n", "chrome/text_lift.css", "</style>\n"},
    {"<script>\n", "chrome/text_lift.js", "</script>\n"},
    // Behind the page and hidden until a theme's engine starts on one.
    {"<canvas id=\"matrix-rain\" class=\"theme-backdrop\" aria-hidden=\"true\" hidden></canvas>\n", "", ""},
    {"<canvas id=\"light-cycles\" class=\"theme-backdrop\" aria-hidden=\"true\" hidden></canvas>\n", "", ""},
    {"<script>\n", "chrome/theme_switcher.js", "</script>\n"},
};

// An asset holding its own element's closing tag would end that element
// early and spill the rest into the page as markup.
void requireNoEarlyClose(std::string_view asset, std::string_view text, std::string_view close) {
  if (close.empty()) return;
  std::string_view tag = close.substr(0, close.find('>'));  // "</style" or "</script"
  if (indexFoldASCII(text, tag) >= 0) {
    throw std::logic_error(fmt::format("the chrome asset {} holds {}>, which would end its element early", asset, tag));
  }
}

template <std::size_t N>
std::string joinPieces(const Piece (&pieces)[N]) {
  std::string out;
  for (const Piece& piece : pieces) {
    out += piece.open;
    if (!piece.asset.empty()) {
      std::string_view text = pageui::RequireAsset(piece.asset);
      requireNoEarlyClose(piece.asset, text, piece.close);
      out += text;
      if (!text.empty() && text.back() != '\n') out += '\n';
    }
    out += piece.close;
  }
  return out;
}

// Joined once, when the first router is made at start: a build without a
// piece fails then, not on a page.
std::string_view headInsertTag() {
  static const std::string text = joinPieces(kHeadPieces);
  return text;
}

std::string_view bodyInsertTag() {
  static const std::string text = joinPieces(kBodyPieces);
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
