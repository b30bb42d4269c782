/*
 * Builds the list and editor pages, two complete HTML texts that are the same for every request
 * and hold no records. Each builder fills an HTML asset and wraps it in a shell with its styles,
 * scripts and navigation entry, adding weight limits as data attributes. The first call of
 * listPage or editorPage keeps the text in a static, which the handlers then answer with.
 */
#include <fmt/format.h>

#include <string>

#include "pageui/pageui.hpp"
#include "securitynfr/handler.hpp"
#include "securitynfr/handler_internal.hpp"

namespace vesk::securitynfr {

namespace {

// "1 - lowest", "2", "3 - default", "4", "5 - highest"; none is selected, so
// the script's choice is the only one the form shows.
pageui::Html WeightOptions() {
  std::string out;
  for (std::int64_t weight = kMinWeight; weight <= kMaxWeight; ++weight) {
    // The order decides if constants ever coincide: lowest wins over default, default over
    // highest.
    std::string_view note = weight == kMinWeight       ? " - lowest"
                            : weight == kDefaultWeight ? " - default"
                            : weight == kMaxWeight     ? " - highest"
                                                       : "";
    out += fmt::format("<option value=\"{}\">{}{}</option>", weight, weight, note);
  }
  return pageui::Markup(std::move(out));
}

// The shell can be local because the finished text is kept instead; detailShell keeps its shell,
// since that page differs by record.
std::string ListPageText() {
  pageui::Shell shell({.styles = {"css/nfr_pages.css"},
                       .body_scripts = {"js/page_common.js", "js/windowed_list.js", "pages/nfr_list.js"},
                       .nav = "/security-nfrs"});
  return shell.Page("Security NFRs", pageui::FillSlots("pages/nfr_list.html", {}),
                    {{"class", "nfr-page nfr-list-page"}, {"data-weight-max", std::to_string(kMaxWeight)}});
}

std::string EditorPageText() {
  pageui::Shell shell({.styles = {"css/nfr_pages.css"},
                       .body_scripts = {"js/page_common.js", "js/windowed_list.js", "pages/nfr_editor.js"},
                       .nav = "/security-nfrs/manage"});
  return shell.Page("Security NFR Editor",
                    pageui::FillSlots("pages/nfr_editor.html", {{"weightOptions", WeightOptions()}}),
                    {{"class", "nfr-page nfr-editor-page"},
                     {"data-weight-min", std::to_string(kMinWeight)},
                     {"data-weight-max", std::to_string(kMaxWeight)},
                     {"data-weight-default", std::to_string(kDefaultWeight)}});
}

}  // namespace

// The language initialises this static once even when threads call together; if the builder
// throws, the next call tries again.
const std::string& listPage() {
  static const std::string page = ListPageText();
  return page;
}

const std::string& editorPage() {
  static const std::string page = EditorPageText();
  return page;
}

http::Response Handler::Page(http::Request&) { return http::Html(200, listPage()); }

http::Response Handler::ManagePage(http::Request&) { return http::Html(200, editorPage()); }

}  // namespace vesk::securitynfr
