/*
 * Renders the printable page of one record on the server. DetailPage looks the record up by the
 * key of the route, RenderDetail joins heading, meta line and cards into one body, and the shared
 * shell wraps it. That body is handed over as finished markup, so record texts go through Esc
 * before they enter it.
 */
#include <fmt/format.h>

#include "common/text.hpp"
#include "common/unicode.hpp"
#include "pageui/pageui.hpp"
#include "securitynfr/handler.hpp"
#include "securitynfr/handler_internal.hpp"

namespace vesk::securitynfr {

namespace {

// This page writes the double quote as "&quot;".
std::string Esc(std::string_view text) { return pageui::Text(text, common::QuoteStyle::Named).str(); }

// Only the test trims: "   " becomes "N/A", while " a " comes back with its spaces.
std::string orNA(std::string_view text) { return common::Trim(text).empty() ? "N/A" : std::string(text); }

// The heading goes in unescaped, so it must be a fixed text without markup characters.
std::string Card(std::string_view heading, std::string_view text) {
  return fmt::format("<article class=\"card\"><h2>{}</h2><div class=\"text\">{}</div></article>\n", heading, Esc(text));
}

std::string RenderDetail(const NFR& n) {
  std::string out;
  out += fmt::format("\n<h1>{}</h1>\n", Esc(n.Summary));
  out += fmt::format("<p class=\"meta\">Key {} | {} | {} | Weight {} of {}</p>\n", Esc(n.Key), Esc(n.IssueType),
                     Esc(n.Domain), n.Weight, kMaxWeight);
  out += "<section class=\"grid\">\n";
  out += Card("NIST Mapping", n.NISTMapping);
  out += Card("Description", orNA(n.Description));
  out += Card("Additional Details", orNA(n.AdditionalDetails));
  out += Card("Implementation", orNA(n.Implementation));
  out += "</section>\n";
  return detailShell().Page("Security NFR Detail", pageui::Markup(std::move(out)));
}

}  // namespace

// One shell serves every key, since record texts enter only through Page. Its quote style has to
// match the one in Esc.
const pageui::Shell& detailShell() {
  static const pageui::Shell shell({.styles = {"pages/nfr_detail.css"},
                                    // The bar marks the same tab for every key.
                                    .nav = "/security-nfrs/detail/",
                                    .quotes = common::QuoteStyle::Named});
  return shell;
}

http::Response Handler::DetailPage(http::Request& request) {
  auto found = service_.Get(common::Trim(request.Param("key")));
  if (!found) return http::Text(found.error().Is(ErrNFRNotFound) ? 404 : 500, "Security NFR not found");
  return http::Html(200, RenderDetail(*found));
}

}  // namespace vesk::securitynfr
