/*
 * Builds the help page once, when the handler is made, and answers each request from that one
 * text, shared by the handler's copies.
 */
#include <memory>

#include "app/docs.hpp"
#include "pageui/pageui.hpp"

namespace vesk::app {

http::Handler helpPage() {
  static const pageui::Shell shell({.styles = {"css/shell_page.css", "pages/help.css"}, .nav = "/help"});
  auto page = std::make_shared<const std::string>(
      shell.Page("Help", pageui::Markup(std::string(pageui::RequireAsset("pages/help.html")))));
  return [page](http::Request&) { return http::Html(200, *page); };
}

}  // namespace vesk::app
