#include "pageui/pageui.hpp"
#include "requirementcatalog/handler.hpp"
#include "requirementcatalog/handler_internal.hpp"

namespace vesk::requirementcatalog {

namespace {

// Both pages share the palette, the request helpers, the list that draws
// only the rows in view, and the requirement rules.
pageui::SharedAssets shared() {
  return {.styles = {"css/requirement_pages.css"},
          .scripts = {"js/page_common.js", "js/windowed_list.js", "js/requirement_common.js"}};
}

}  // namespace

const pageui::StaticPage& databasePage() {
  static const pageui::StaticPage page("VESK Requirement Database", "requirements", "/requirements", shared());
  return page;
}

const pageui::StaticPage& editorPage() {
  static const pageui::StaticPage page("VESK Requirement Editor", "requirement_editor", "/requirements/manage",
                                       shared());
  return page;
}

http::Response Handler::Page(http::Request&) { return http::Html(200, databasePage().Page()); }

http::Response Handler::ManagePage(http::Request&) { return http::Html(200, editorPage().Page()); }

}  // namespace vesk::requirementcatalog
