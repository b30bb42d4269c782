#include "app/exceptions_pages.hpp"

#include <memory>
#include <string>

#include "pageui/pageui.hpp"

namespace vesk::app {

http::Handler exceptionsPage() {
  // One script after the body, in this order: the page state and its
  // element look-ups, the shared exercise script (unchanged), the list
  // functions, the scope file with its SHA-256, then rendering and events.
  // The shared page helpers come first, as every later part uses them.
  const pageui::Shell shell({.styles = {"css/exceptions.css"},
                             .body_scripts = {"js/page_common.js", "pages/exceptions_state.js", "js/exercise.js",
                                              "pages/exceptions_scope_list.js", "js/sha256.js",
                                              "pages/exceptions_scope_file.js", "pages/exceptions.js"},
                             .nav = "/exceptions"});
  auto page = std::make_shared<const std::string>(
      shell.Page("Exceptions", pageui::Markup(std::string(pageui::RequireAsset("pages/exceptions.html")))));
  return [page](http::Request&) { return http::Html(200, *page); };
}

}  // namespace vesk::app
