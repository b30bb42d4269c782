// The page layer: the one document shell every page uses, the list card,
// the navigation bar, and the escaping of text into markup, in one place.
//
//   static const pageui::Shell shell({.styles = {"pages/reports.css"}, .nav = "/reports"});
//   pageui::Html body = pageui::Markup("\n<h1>Reports</h1>\n");
//   body += pageui::Render(pageui::ListCard{.heading = "Exceptions", .columns = {{"NFR ID", true}}, .rows = rows});
//   return http::Html(200, shell.Page("Reports", body));
//
// Page files are real files under assets/ (assets/pages/NAME.html, .css,
// .js), embedded at build time; a Shell looks its assets up when it is
// made, so a page whose asset is missing fails the start, not a request.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/text.hpp"

namespace vesk::pageui {

// Markup that may stand in a page as it is: text this layer escaped, or
// fixed markup of the program's own.
class Html {
 public:
  Html() = default;
  const std::string& str() const { return markup_; }
  bool empty() const { return markup_.empty(); }
  Html& operator+=(const Html& more) {
    markup_ += more.markup_;
    return *this;
  }
  friend Html operator+(Html a, const Html& b) { return a += b; }

 private:
  friend Html Markup(std::string markup);
  std::string markup_;
};

// Fixed markup written in the program: never text from a request or a catalog.
Html Markup(std::string markup);

// `text` escaped: & ' < > and " as character references (the quote as
// "&#34;", or as "&quot;" where a page's rules say so).
Html Text(std::string_view text, common::QuoteStyle quotes = common::QuoteStyle::Numeric);

// A link to `href` around `content`; the address is escaped here. With
// `new_tab` it opens in a new tab without opener or referrer.
Html Link(std::string_view href, const Html& content, bool new_tab = false);

// One column of a list card; `number` cells carry the class "number".
struct Column {
  std::string heading = {};
  bool number = false;
};

// A cell of a list card: text, which the layer escapes, or markup built
// with the layer's helpers.
using Cell = std::variant<std::string, Html>;

// A card of one list: its heading, then the rows as a table, or the empty
// text when there are no rows and one is given.
struct ListCard {
  std::string heading = {};
  std::optional<std::string> empty = {};
  std::vector<Column> columns = {};
  std::vector<std::vector<Cell>> rows = {};
};

// <section class="card"><h2>heading</h2> and the table or the empty text.
Html Render(const ListCard& card);

// What a page's document holds besides its content.
struct Document {
  std::vector<std::string> styles = {};                     // asset paths, inlined in order in one <style>
  std::vector<std::string> head_scripts = {};               // asset paths, inlined in order in one <script> in the head
  std::vector<std::string> body_scripts = {};               // asset paths, inlined in one <script> after `main`
  std::string nav = {};                                     // the path whose navigation bar comes first in `main`
  common::QuoteStyle quotes = common::QuoteStyle::Numeric;  // for the title and attributes
  bool bar = true;  // false: no navigation bar (and so no side navigation from the chrome)
};

// The one document shell: doctype, head with the title, the style and the
// head scripts, `main` with the navigation bar first, the body scripts.
class Shell {
 public:
  // Looks every asset up; throws std::logic_error naming a missing one.
  explicit Shell(Document document);

  // The whole page: `title` (text; " · VESK" follows it), then `content`
  // after the bar. `main_attributes` are name and text value pairs.
  std::string Page(std::string_view title, const Html& content,
                   const std::vector<std::pair<std::string, std::string>>& main_attributes = {}) const;

 private:
  Document document_;
  std::string style_;
  std::string head_script_;
  std::string body_script_;
};

// Files under assets/css and assets/js that several fixed pages carry:
// inlined before the page's own NAME.css and NAME.js, in the order given.
struct SharedAssets {
  std::vector<std::string> styles = {};
  std::vector<std::string> scripts = {};
};

// A page that is one fixed document whose data comes through its script:
// assets/pages/NAME.html is what follows the bar in `main`, with NAME.css
// and NAME.js beside it.
class StaticPage {
 public:
  // Throws std::logic_error naming a missing asset.
  StaticPage(std::string title, std::string name, std::string nav, SharedAssets shared = {});
  // The same page for every request.
  const std::string& Page() const { return page_; }

 private:
  std::string page_;
};

// The embedded page file `path` as markup, each "<!--slot:NAME-->" in it
// replaced by the markup given for NAME (figures the server writes into a
// fixed page). Throws std::logic_error when the file is not embedded or a
// slot given does not occur in it exactly once.
Html FillSlots(std::string_view path, const std::vector<std::pair<std::string, Html>>& slots);

// The bytes of an embedded asset; throws std::logic_error when the build
// embedded none under `path`.
std::string_view RequireAsset(std::string_view path);

// The bar for the page at `path` (trimmed first) as one line of HTML; the
// tab whose href best matches the path carries the class "active".
std::string Nav(std::string_view path);

// The href of the entry `path` falls under ("/reports/dora/x" ->
// "/reports/dora"), or empty text when none does; the view points into the
// program's fixed table.
std::string_view bestMatch(std::string_view path);

}  // namespace vesk::pageui
