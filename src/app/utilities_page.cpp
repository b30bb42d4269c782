/*
 * Builds the page object once, when the handler is made; the handler shares that one constant page
 * and answers requests from it with status 200.
 */
#include <memory>

#include "app/utilities.hpp"
#include "pageui/pageui.hpp"

namespace vesk::app {

http::Handler utilitiesPage() {
  auto page = std::make_shared<const pageui::StaticPage>("Utilities", "utilities", "/utilities",
                                                         pageui::SharedAssets{.scripts = {"js/page_common.js"}});
  return [page](http::Request&) { return http::Html(200, page->Page()); };
}

}  // namespace vesk::app
