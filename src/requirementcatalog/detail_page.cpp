/*
 * Answers a request for one requirement's detail page. The handler checks the identifier, loads
 * the requirement from the service and has the page written as one string of HTML cards, which the
 * shared shell then wraps. Plain text is escaped where it enters the HTML, so the helpers differ
 * in what they take: some want raw text, others finished markup. The appendix is walked twice,
 * first for the description shown near the top and then for the remaining entries in their order.
 */
#include <fmt/format.h>

#include <vector>

#include "common/text.hpp"
#include "common/unicode.hpp"
#include "json/writer.hpp"
#include "pageui/pageui.hpp"
#include "requirementcatalog/handler.hpp"
#include "requirementcatalog/handler_internal.hpp"

namespace vesk::requirementcatalog {

using json::JsonValue;

namespace {

// This page writes the double quote as "&quot;".
std::string Esc(std::string_view text) { return pageui::Text(text, common::QuoteStyle::Named).str(); }

bool Blank(std::string_view text) { return common::Trim(text).empty(); }

// Text that is not blank comes back untouched, with the spaces around it.
std::string OrNA(std::string_view text) { return Blank(text) ? "N/A" : std::string(text); }

// Forgives case and outer spaces in `name` only; `wanted` has to come without spaces around it.
bool NameIs(std::string_view name, std::string_view wanted) { return common::EqualFold(common::Trim(name), wanted); }

// Puts its arguments in as they are: the heading and the body must already be escaped, or be
// markup on purpose.
std::string Card(std::string_view heading, std::string_view body_class, std::string_view body_html) {
  return fmt::format("<article class=\"card\"><h2>{}</h2><div class=\"{}\">{}</div></article>\n", heading, body_class,
                     body_html);
}

// Takes raw text for both arguments and escapes it; text escaped before would show its entities on
// the page.
std::string TextCard(std::string_view heading, std::string_view text) { return Card(Esc(heading), "text", Esc(text)); }

// Takes raw text and leaves out blank items. If none remain, as with {"", " "}, a single N/A chip
// fills the card.
std::string detailChipList(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    std::string_view trimmed = common::Trim(item);
    if (!trimmed.empty()) out += fmt::format("<span class=\"chip\">{}</span>", Esc(trimmed));
  }
  return out.empty() ? "<span class=\"chip\">N/A</span>" : out;
}

// Strings as they are, null as nothing, anything else as indented JSON.
std::string ValueText(const JsonValue& v) {
  // Returned directly, since the JSON writer would add quotes and escapes to the string.
  if (v.kind() == JsonValue::Kind::String) return v.AsString();
  if (v.IsNull()) return {};
  json::JsonWriter w(json::JsonOptions{.indent = "  "});
  requirementfile::WriteAppendixValue(w, v);
  return std::move(w).str();
}

// At each place the longest of the four words, so "Controls" is not read as "Control" + "s".
std::string appendixLabel(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kWords[] = {{"Controls", "Requirements"},
                                                                             {"Control", "Requirement"},
                                                                             {"controls", "requirements"},
                                                                             {"control", "requirement"}};
  std::string out;
  // The loop head has no step of its own: a match moves past the whole word and anything else by
  // one character, so replaced text is not scanned again.
  for (std::size_t i = 0; i < name.size();) {
    bool replaced = false;
    for (const auto& [from, to] : kWords) {
      if (name.substr(i).starts_with(from)) {
        out += to;
        i += from.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += name[i++];
  }
  return out;
}

// Cuts a text into items at line ends and semicolons, trims them and drops the blank ones: "a;
// b\r\n\r\nc" gives a, b and c.
std::vector<std::string> functionalRequirementBullets(std::string_view text) {
  std::string unified;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A carriage return counts as a line end with or without a line feed after it; the pair
    // becomes one.
    if (text[i] == '\r') {
      unified += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      unified += text[i];
    }
  }
  std::vector<std::string> items;
  std::size_t start = 0;
  // Runs one step past the last character, so that a final piece without a separator after it is
  // kept too.
  for (std::size_t i = 0; i <= unified.size(); ++i) {
    if (i == unified.size() || unified[i] == '\n' || unified[i] == ';') {
      std::string_view piece = common::Trim(std::string_view(unified).substr(start, i - start));
      if (!piece.empty()) items.emplace_back(piece);
      start = i + 1;
    }
  }
  return items;
}

// Makes a card of the first appendix entry with this name, or returns an empty string when there
// is none, so that the page has no such card.
std::string detailTopDescriptionCard(const requirementfile::Appendix& appendix) {
  for (const auto& [name, value] : appendix) {
    if (!NameIs(name, "Control Description")) continue;
    std::string text = ValueText(value);
    // Only real strings are trimmed; the indented JSON of other values stays as written.
    if (value.kind() == JsonValue::Kind::String) text = std::string(common::Trim(text));
    return TextCard("Requirement Description", Blank(text) || value.IsNull() ? "N/A" : text);
  }
  return {};
}

// Writes the cards after the linked NFRs: the discussion, then the appendix in its order, with the
// requirements card fitted in between or at the end.
std::string detailNISTCardsHTML(const Requirement& r) {
  std::string out = TextCard("NIST Discussion", OrNA(r.Discussion));
  // Guards against a second requirements card: the loop may write it, and the check after the loop
  // writes it only if that did not happen.
  bool requirements_written = false;
  auto requirements_card = [&] {
    requirements_written = true;
    out += TextCard("NIST Requirements", OrNA(r.Requirements));
  };
  for (const auto& [name, value] : r.Appendix) {
    // detailTopDescriptionCard shows this entry further up the page.
    if (NameIs(name, "Control Description")) continue;
    // The requirement's own text goes just before the related ones. Without such an entry it comes
    // last.
    if (NameIs(name, "Related NIST Controls") && !requirements_written) requirements_card();
    // Escaped here because both Card and the list's markup below take the heading as finished
    // HTML.
    std::string heading = Esc(appendixLabel(name));
    if (NameIs(name, "Functional Requirements")) {
      std::vector<std::string> items = functionalRequirementBullets(ValueText(value));
      // A null value, or a text of separators alone such as " ; ", leaves no items; N/A then
      // stands in place of an empty list.
      if (items.empty()) {
        out += Card(heading, "text", "N/A");
        continue;
      }
      std::string list = "<ul style=\"margin:0 0 0 20px;padding:0;\">";
      for (const std::string& item : items)
        list += fmt::format("<li class=\"text\" style=\"margin:0 0 6px 0;\">{}</li>", Esc(item));
      list += "</ul>";
      // Written out without Card, which would put the list inside a further div.
      out += fmt::format("<article class=\"card\"><h2>{}</h2>{}</article>\n", heading, list);
    } else {
      out += Card(heading, "text", Esc(ValueText(value)));
    }
  }
  if (!requirements_written) requirements_card();
  return out;
}

std::string Status(std::string_view text) { return Blank(text) ? "N/A" : std::string(text); }

}  // namespace

// The shell is the same for each requirement, so it is built once, at the first call, and shared.
// C++ makes that first construction safe across threads.
const pageui::Shell& detailShell() {
  static const pageui::Shell shell(
      {.styles = {"pages/requirement_detail.css"},
       .body_scripts = {"js/page_common.js", "js/requirement_common.js", "pages/requirement_detail.js"},
       // The bar marks the same tab for every identifier.
       .nav = "/requirements/detail/",
       .quotes = common::QuoteStyle::Named});
  return shell;
}

std::string renderDetailPage(const Requirement& r) {
  std::string label = TypeLabel(r.Type);
  // The line breaks are markup, so the three values are escaped one by one and the whole goes to
  // Card; TextCard would show the "<br>" as text.
  std::string cia = fmt::format("Confidentiality: {}<br>Integrity: {}<br>Availability: {}",
                                Esc(Status(r.Confidentiality)), Esc(Status(r.Integrity)), Esc(Status(r.Availability)));
  std::string out;
  out += fmt::format("\n<h1>{} - {}</h1>\n", Esc(r.ID), Esc(r.Name));
  // The type's label may be blank and then shows as N/A.
  out += fmt::format("<p class=\"meta\">Family {} | Type {}</p>\n", Esc(r.Family), Esc(OrNA(label)));
  out += "<section class=\"summary-grid\">\n";
  out += Card("Baselines", "chips", detailChipList(r.Baselines));
  out += Card("CIA Classification", "text", cia);
  out += Card("Mapped Threats", "chips", detailChipList(r.Threats));
  out += "</section>\n";
  // Adds nothing when the appendix has no description.
  out += detailTopDescriptionCard(r.Appendix);
  // Only a placeholder is written here; the linked NFRs are not looked up while the page is
  // rendered.
  out +=
      "<article class=\"card linked-card\"><h2>Linked Security NFRs</h2>"
      "<div class=\"text\" id=\"linkedNFRs\">Loading linked Security NFRs...</div></article>\n";
  out += detailNISTCardsHTML(r);
  out += TextCard("Justification", OrNA(r.Justification));
  // The identifier also goes along as a data attribute, where scripts on the page can read it.
  return detailShell().Page("Requirement Detail", pageui::Markup(std::move(out)), {{"data-requirement-id", r.ID}});
}

// A missing or blank identifier gives 400 before the service is asked, an unknown one 404 and any
// other failure 500.
http::Response Handler::DetailPage(http::Request& request) {
  std::string_view id = common::Trim(request.Param("requirementID"));
  if (id.empty()) return http::Text(400, "requirementID is required");
  auto found = service_.Get(id);
  // Both statuses carry the same general words, so the error's own text does not reach the client.
  if (!found)
    return http::Text(found.error().Is(ErrRequirementNotFound) ? 404 : 500, "failed to load requirement detail");
  return http::Html(200, renderDetailPage(*found));
}

}  // namespace vesk::requirementcatalog
