#include <fmt/format.h>

#include "common/assets.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"
#include "pageui/pageui.hpp"
#include "securitynfr/handler.hpp"

namespace vesk::securitynfr {

namespace {

std::string Esc(std::string_view text) { return common::HtmlEscape(text, common::QuoteStyle::Named); }

std::string orNA(std::string_view text) { return common::Trim(text).empty() ? "N/A" : std::string(text); }

std::string Card(std::string_view heading, std::string_view text) {
  return fmt::format("<article class=\"card\"><h2>{}</h2><div class=\"text\">{}</div></article>\n", heading, Esc(text));
}

std::string RenderDetail(const NFR& n) {
  std::string out;
  out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  out += "<title>Security NFR Detail · VESK</title>\n<style>\n";
  out += common::Asset("css/nfr_detail.css").value_or("");
  out += "</style>\n</head>\n<body>\n<main>\n";
  out += pageui::Nav("/security-nfrs/detail/" + n.Key);
  out += fmt::format("\n<h1>{}</h1>\n", Esc(n.Summary));
  out += fmt::format("<p class=\"meta\">Key {} | {} | {} | Weight {} of {}</p>\n", Esc(n.Key), Esc(n.IssueType),
                     Esc(n.Domain), n.Weight, kMaxWeight);
  out += "<section class=\"grid\">\n";
  out += Card("NIST Mapping", n.NISTMapping);
  out += Card("Description", orNA(n.Description));
  out += Card("Additional Details", orNA(n.AdditionalDetails));
  out += Card("Implementation", orNA(n.Implementation));
  out += "</section>\n</main>\n</body>\n</html>\n";
  return out;
}

}  // namespace

http::Response Handler::DetailPage(http::Request& request) {
  auto found = service_.Get(common::Trim(request.Param("key")));
  if (!found) return http::Text(found.error().Is(ErrNFRNotFound) ? 404 : 500, "Security NFR not found");
  return http::Html(200, RenderDetail(*found));
}

}  // namespace vesk::securitynfr
