#include <string>

#include "nfrlink/handler.hpp"
#include "pageui/pageui.hpp"

namespace vesk::nfrlink {

const std::string& linkPage() {
  static const std::string page = [] {
    pageui::Shell shell({.styles = {"pages/link_page.css"},
                         // The link rows are asked for from the head, so that their answer
                         // comes while the body is read.
                         .head_scripts = {"js/page_common.js", "js/catalog_reader.js", "pages/link_page_fetch.js"},
                         .body_scripts = {"js/windowed_list.js", "pages/link_page.js"},
                         .nav = "/security-nfrs/links"});
    return shell.Page("Security NFR ↔ Requirement Links", pageui::FillSlots("pages/link_page.html", {}),
                      {{"class", "link-page"}});
  }();
  return page;
}

http::Response Handler::Page(http::Request&) { return http::Html(200, linkPage()); }

}  // namespace vesk::nfrlink
