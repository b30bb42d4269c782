/*
 * Turns text, markup and embedded assets into HTML, with the type Html marking what may go in
 * unescaped. Plain strings pass through common::HtmlEscape on their way in, while Html values are
 * copied as they are. A Shell reads and joins its assets once in its constructor, so Page only
 * strings finished parts together around the content. StaticPage goes one step further and keeps
 * the whole page. Each asset lookup here goes through RequireAsset, which throws when there is
 * none.
 */
#include <fmt/format.h>

#include <stdexcept>

#include "common/assets.hpp"
#include "pageui/pageui.hpp"

namespace vesk::pageui {

namespace {

// Nothing is put between the files, so each should end with a line break: a script ending in a
// line comment would otherwise swallow the start of the next.
std::string Joined(const std::vector<std::string>& assets) {
  std::string out;
  for (const std::string& path : assets) out += RequireAsset(path);
  return out;
}

void AppendCell(std::string& out, const Cell& cell) {
  if (const auto* text = std::get_if<std::string>(&cell)) {
    out += common::HtmlEscape(*text);
  } else {
    out += std::get<Html>(cell).str();
  }
}

std::size_t CellSize(const Cell& cell) {
  // A guess at the escaped size: 400 bytes of text count as 500. It only feeds the reserve in
  // Render, so text that escapes to more costs a regrowth and nothing else.
  if (const auto* text = std::get_if<std::string>(&cell)) return text->size() + text->size() / 4;
  return std::get<Html>(cell).str().size();
}

}  // namespace

// As a friend of Html this can set markup_ directly. Nothing is escaped or checked here, so the
// caller answers for the string.
Html Markup(std::string markup) {
  Html html;
  html.markup_ = std::move(markup);
  return html;
}

Html Text(std::string_view text, common::QuoteStyle quotes) { return Markup(common::HtmlEscape(text, quotes)); }

Html Link(std::string_view href, const Html& content, bool new_tab) {
  return Markup(fmt::format("<a href=\"{}\"{}>{}</a>", common::HtmlEscape(href),
                            new_tab ? " target=\"_blank\" rel=\"noopener noreferrer\"" : "", content.str()));
}

Html Render(const ListCard& card) {
  std::string out = fmt::format("<section class=\"card\"><h2>{}</h2>", common::HtmlEscape(card.heading));
  // Without an empty text, a card with no rows goes on to the table and shows its column headings
  // alone.
  if (card.rows.empty() && card.empty) {
    return Markup(out + fmt::format("<p class=\"muted\">{}</p></section>\n", common::HtmlEscape(*card.empty)));
  }
  // A card may hold megabytes (links that carry a whole exercise): it is
  // written once into room made for it.
  std::size_t size = out.size() + 64;
  for (const Column& column : card.columns) size += column.heading.size() + 16;
  for (const auto& row : card.rows) {
    size += 16;
    // 24 is the longer opening tag, <td class="number"> (19), and </td> (5).
    for (const Cell& cell : row) size += CellSize(cell) + 24;
  }
  out.reserve(size);
  out += "<table><thead><tr>";
  for (const Column& column : card.columns) out += fmt::format("<th>{}</th>", common::HtmlEscape(column.heading));
  out += "</tr></thead><tbody>";
  for (const auto& row : card.rows) {
    out += "<tr>";
    for (std::size_t i = 0; i < row.size(); ++i) {
      // A row may hold more cells than there are columns; the extra ones are written as plain
      // cells.
      bool number = i < card.columns.size() && card.columns[i].number;
      out += number ? "<td class=\"number\">" : "<td>";
      AppendCell(out, row[i]);
      out += "</td>";
    }
    out += "</tr>";
  }
  out += "</tbody></table></section>\n";
  return Markup(std::move(out));
}

std::string_view RequireAsset(std::string_view path) {
  auto bytes = common::Asset(path);
  if (!bytes) throw std::logic_error(fmt::format("the page asset {} is not embedded in this build", path));
  return *bytes;
}

// The members are initialised in the order the class declares them, so document_ must stay first:
// the joins read from it, and the parameter has been moved from by then.
Shell::Shell(Document document)
    : document_(std::move(document)),
      style_(Joined(document_.styles)),
      head_script_(Joined(document_.head_scripts)),
      body_script_(Joined(document_.body_scripts)) {}

std::string Shell::Page(std::string_view title, const Html& content,
                        const std::vector<std::pair<std::string, std::string>>& main_attributes) const {
  std::string out;
  out.reserve(style_.size() + head_script_.size() + body_script_.size() + content.str().size() + 4096);
  out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  out += fmt::format("<title>{} · VESK</title>\n", common::HtmlEscape(title, document_.quotes));
  out += "<style>\n";
  out += style_;
  out += "</style>\n";
  // The list decides, not the joined text: with no scripts listed there is no script element at
  // all.
  if (!document_.head_scripts.empty()) {
    out += "<script>\n";
    out += head_script_;
    out += "</script>\n";
  }
  out += "</head>\n<body>\n<main";
  for (const auto& [name, value] : main_attributes) {
    // Only the value is escaped. The name goes in as given and so has to be a fixed, valid
    // attribute name.
    out += fmt::format(" {}=\"{}\"", name, common::HtmlEscape(value, document_.quotes));
  }
  out += ">\n";
  if (document_.bar) out += Nav(document_.nav);
  out += content.str();
  out += "</main>\n";
  if (!document_.body_scripts.empty()) {
    out += "<script>\n";
    out += body_script_;
    out += "</script>\n";
  }
  out += "</body>\n</html>\n";
  return out;
}

Html FillSlots(std::string_view path, const std::vector<std::pair<std::string, Html>>& slots) {
  std::string markup(RequireAsset(path));
  // Slots are filled one after another in the same string, so a marker inside an inserted value
  // counts when a later slot is looked for. A marker in the file for which no slot is given stays
  // there as an HTML comment.
  for (const auto& [name, value] : slots) {
    std::string marker = fmt::format("<!--slot:{}-->", name);
    std::size_t at = markup.find(marker);
    // The second search starts just past the first hit, so any further hit means the slot occurs
    // twice.
    if (at == std::string::npos || markup.find(marker, at + marker.size()) != std::string::npos) {
      throw std::logic_error(fmt::format("the page file {} must hold the slot {} exactly once", path, name));
    }
    markup.replace(at, marker.size(), value.str());
  }
  return Markup(std::move(markup));
}

StaticPage::StaticPage(std::string title, std::string name, std::string nav, SharedAssets shared) {
  // Added behind the shared files, so at equal specificity the page's own rules override the
  // shared ones. The name "help" gives pages/help.css, pages/help.js and pages/help.html.
  shared.styles.push_back("pages/" + name + ".css");
  shared.scripts.push_back("pages/" + name + ".js");
  // The shell is needed only for this one page; page_ keeps its own copy of everything.
  Shell shell({.styles = std::move(shared.styles), .body_scripts = std::move(shared.scripts), .nav = std::move(nav)});
  page_ = shell.Page(title, Markup(std::string(RequireAsset("pages/" + name + ".html"))));
}

}  // namespace vesk::pageui
