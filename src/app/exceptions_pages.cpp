#include "app/exceptions_pages.hpp"

#include <memory>
#include <string>
#include <string_view>

#include "pageui/pageui.hpp"

namespace vesk::app {

namespace {

// A fixed page: its body file after the bar, the same bytes for every request.
http::Handler fixedPage(const pageui::Shell& shell, std::string_view title, std::string_view body) {
  auto page =
      std::make_shared<const std::string>(shell.Page(title, pageui::Markup(std::string(pageui::RequireAsset(body)))));
  return [page](http::Request&) { return http::Html(200, *page); };
}

}  // namespace

http::Handler exceptionsPage() {
  // The catalogs are asked for from the head, through the shared page
  // helpers, so that their answers come while the body is read. One script
  // after the body, in this order: the page state and its element look-ups,
  // the shared exercise script (unchanged), the list functions, the scope
  // file with its SHA-256, then rendering and events.
  const pageui::Shell shell(
      {.styles = {"css/exceptions.css"},
       .head_scripts = {"js/page_common.js", "js/catalog_reader.js", "pages/exceptions_fetch.js"},
       .body_scripts = {"pages/exceptions_state.js", "js/exercise.js", "pages/exceptions_scope_list.js", "js/sha256.js",
                        "pages/exceptions_scope_file.js", "js/windowed_list.js", "js/lazy_cards.js",
                        "pages/exceptions.js"},
       .nav = "/exceptions"});
  return fixedPage(shell, "Exceptions", "pages/exceptions.html");
}

http::Handler exceptionsDetailPage() {
  // The opening defines `threatDisplayOrder`, which the shared exercise
  // script reads when the page's own script asks it for threat weights.
  const pageui::Shell shell(
      {.styles = {"css/exceptions.css", "pages/exception_detail.css"},
       .body_scripts = {"js/page_common.js", "pages/exception_detail_opening.js", "js/exercise.js", "js/lazy_cards.js",
                        "js/catalog_reader.js", "pages/exception_detail.js"},
       .nav = "/exceptions/detail"});
  return fixedPage(shell, "Exception Detail", "pages/exception_detail.html");
}

http::Handler exceptionsWorkbookPage() {
  const pageui::Shell shell({.styles = {"css/exceptions.css", "pages/exceptions_workbook.css"},
                             .body_scripts = {"js/page_common.js", "pages/exceptions_workbook_opening.js",
                                              "js/exercise.js", "pages/exceptions_workbook.js"},
                             .nav = "/reports/exceptions-workbook"});
  return fixedPage(shell, "Exceptions Workbook", "pages/exceptions_workbook.html");
}

}  // namespace vesk::app
