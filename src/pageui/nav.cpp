/*
 * Builds the navigation bar as one line of HTML from fixed tables of tabs. Nav trims the page path
 * and has bestMatch pick the one href that wins; that href then goes down through writeGroup to
 * writeTab, which marks a tab by plain equality. The choice is thus made once, before anything is
 * written, and the writers never see the path itself. The tables hold views of string literals, so
 * the view bestMatch returns stays valid for the whole run.
 */
#include "pageui/pageui.hpp"

#include <array>
#include <span>

#include "common/text.hpp"
#include "common/unicode.hpp"

namespace vesk::pageui {
namespace {

struct navTab {
  std::string_view href;
  std::string_view label;
};

struct navGroup {
  std::string_view label;
  std::span<const navTab> tabs;
};

constexpr navTab homeTab{"/", "Home"};

constexpr std::array exceptionsTabs{
    navTab{"/exceptions", "Exceptions"},
};
constexpr std::array reportingTabs{
    navTab{"/reports", "Reports"},
    navTab{"/reports/dora", "DORA"},
    navTab{"/reports/exceptions-workbook", "Exceptions Workbook"},
};
constexpr std::array catalogTabs{
    navTab{"/requirements", "Requirements"},
    navTab{"/requirements/manage", "Requirement Editor"},
    navTab{"/security-nfrs", "Security NFRs"},
    navTab{"/security-nfrs/manage", "Security NFR Editor"},
    navTab{"/security-nfrs/links", "NFR-Requirement Links"},
};
constexpr std::array experimentalTabs{
    navTab{"/jira/json", "Jira JSON"},
    navTab{"/jira/reports", "Jira Reports"},
    navTab{"/JSON_view", "JSON_view"},
};
constexpr std::array adminTabs{
    navTab{"/help", "Help"},
    navTab{"/utilities", "Utilities"},
    navTab{"/appearance", "Appearance"},
};

// The count is part of the type: a fifth group needs it raised, or the table does not compile.
constexpr std::array<navGroup, 4> navGroups{{
    {"Exceptions", exceptionsTabs},
    {"Reporting & Data", reportingTabs},
    {"Catalog", catalogTabs},
    {"Experimental", experimentalTabs},
}};
// Kept out of navGroups so that it stays last whatever is added above.
constexpr navGroup adminGroup{"Admin", adminTabs};

// "/" would otherwise prefix every path and mark Home everywhere.
bool matches(const navTab& tab, std::string_view path) {
  if (tab.href == "/") return path == "/";
  if (!path.starts_with(tab.href)) return false;
  // The prefix has to end where a path segment ends. "/reports" (8 characters) takes
  // "/reports/dora", whose character 8 is '/', but not "/reportsx". Sizes are compared first, so
  // the index is only used when path is longer.
  return path.size() == tab.href.size() || path[tab.href.size()] == '/';
}

void writeTab(std::string& out, const navTab& tab, std::string_view active) {
  std::string_view href = common::Trim(tab.href);
  std::string_view label = common::Trim(tab.label);
  // A tab with a blank href or label is left out. This also means an empty `active` marks no tab,
  // since href is not empty below.
  if (href.empty() || label.empty()) return;
  out += href == active ? "<a class=\"tab active\" href=\"" : "<a class=\"tab\" href=\"";
  out += common::HtmlEscape(href, common::QuoteStyle::Numeric);
  out += "\">";
  out += common::HtmlEscape(label, common::QuoteStyle::Numeric);
  out += "</a>";
}

void writeGroup(std::string& out, const navGroup& group, std::string_view active) {
  // The class hangs on the label text: with another label the admin group would be written as an
  // ordinary one.
  out += group.label == "Admin" ? "<div class=\"tab-group tab-group-admin\">" : "<div class=\"tab-group\">";
  out += "<p class=\"tab-group-label\">";
  out += common::HtmlEscape(group.label, common::QuoteStyle::Numeric);
  out += "</p>";
  for (const navTab& tab : group.tabs) writeTab(out, tab, active);
  out += "</div>";
}

}  // namespace

// The longest matching href wins, not the first: "/security-nfrs/manage" matches both
// "/security-nfrs" (14) and itself (21), so the editor's tab is chosen.
std::string_view bestMatch(std::string_view path) {
  std::string_view best;
  auto consider = [&](const navTab& tab) {
    // Strictly longer, so that of two equal hrefs the earlier one stays.
    if (matches(tab, path) && tab.href.size() > best.size()) best = tab.href;
  };
  consider(homeTab);
  for (const navGroup& group : navGroups) {
    for (const navTab& tab : group.tabs) consider(tab);
  }
  for (const navTab& tab : adminGroup.tabs) consider(tab);
  return best;
}

std::string Nav(std::string_view path) {
  std::string_view active = bestMatch(common::Trim(path));
  std::string out;
  out.reserve(2048);
  out += "<nav class=\"tabs\" aria-label=\"Primary\">";
  writeTab(out, homeTab, active);
  for (const navGroup& group : navGroups) writeGroup(out, group, active);
  writeGroup(out, adminGroup, active);
  out += "</nav>";
  return out;
}

}  // namespace vesk::pageui
