// The navigation bar that every HTML page but "/docs" puts first inside its
// `main`: the site's pages grouped by section, the current one marked.
//
//   body += vesk::pageui::Nav("/requirements");
#pragma once

#include <string>
#include <string_view>

namespace vesk::pageui {

// The bar for the page at `path` (trimmed first) as one line of HTML; the
// tab whose href best matches the path carries the class "active".
std::string Nav(std::string_view path);

// The href of the entry `path` falls under ("/reports/dora/x" ->
// "/reports/dora"), or empty text when none does; the view points into the
// program's fixed table.
std::string_view bestMatch(std::string_view path);

}  // namespace vesk::pageui
