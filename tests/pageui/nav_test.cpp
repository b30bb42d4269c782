/*
 * Checks the navigation bar's HTML and the path matching behind it. One test compares the whole
 * bar with a literal for a single path. The next strips the active mark from that bar and expects
 * the same stripped text for a table of other paths, so a long literal is needed just once. The
 * active tab is read back from the raw HTML by two text helpers that depend on the exact spelling
 * and order of the anchor's attributes. The last tests call the matcher directly, where the path
 * is not trimmed first.
 */
#include "pageui/pageui.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace vesk::pageui {
namespace {

// Ends right after the opening quote of the href, so the link's address begins where a match ends.
// It relies on class being written before href.
constexpr std::string_view kActive = "<a class=\"tab active\" href=\"";

// The href of the one tab marked active, or empty text when none is; fails
// the test when more than one is marked.
std::string ActiveHref(const std::string& bar) {
  auto at = bar.find(kActive);
  if (at == std::string::npos) return "";
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
  // The first href is still returned after the failure.
  EXPECT_EQ(bar.find(kActive, at + 1), std::string::npos) << "more than one active tab";
  auto start = at + kActive.size();
  return bar.substr(start, bar.find('"', start) - start);
}

// The closing quote is part of the search but not of the erasure, so class="tab active" becomes
// class="tab". Each pass removes one mark and searches again from the start.
std::string WithoutActive(std::string bar) {
  for (auto at = bar.find(" active\""); at != std::string::npos; at = bar.find(" active\"")) {
    bar.erase(at, std::string_view(" active").size());
  }
  return bar;
}

TEST(Nav, WritesTheWholeBarOnOneLineWithTheCurrentTabMarked) {
  EXPECT_EQ(Nav("/reports/dora"),
            "<nav class=\"tabs\" aria-label=\"Primary\">"
            "<a class=\"tab\" href=\"/\">Home</a>"
            "<div class=\"tab-group\"><p class=\"tab-group-label\">Exceptions</p>"
            "<a class=\"tab\" href=\"/exceptions\">Exceptions</a></div>"
            "<div class=\"tab-group\"><p class=\"tab-group-label\">Reporting &amp; Data</p>"
            "<a class=\"tab\" href=\"/reports\">Reports</a>"
            "<a class=\"tab active\" href=\"/reports/dora\">DORA</a>"
            "<a class=\"tab\" href=\"/reports/exceptions-workbook\">Exceptions Workbook</a></div>"
            "<div class=\"tab-group\"><p class=\"tab-group-label\">Catalog</p>"
            "<a class=\"tab\" href=\"/requirements\">Requirements</a>"
            "<a class=\"tab\" href=\"/requirements/manage\">Requirement Editor</a>"
            "<a class=\"tab\" href=\"/security-nfrs\">Security NFRs</a>"
            "<a class=\"tab\" href=\"/security-nfrs/manage\">Security NFR Editor</a>"
            "<a class=\"tab\" href=\"/security-nfrs/links\">NFR-Requirement Links</a></div>"
            "<div class=\"tab-group\"><p class=\"tab-group-label\">Experimental</p>"
            "<a class=\"tab\" href=\"/jira/json\">Jira JSON</a>"
            "<a class=\"tab\" href=\"/jira/reports\">Jira Reports</a>"
            "<a class=\"tab\" href=\"/JSON_view\">JSON_view</a></div>"
            "<div class=\"tab-group tab-group-admin\"><p class=\"tab-group-label\">Admin</p>"
            "<a class=\"tab\" href=\"/help\">Help</a>"
            "<a class=\"tab\" href=\"/utilities\">Utilities</a>"
            "<a class=\"tab\" href=\"/appearance\">Appearance</a></div>"
            "</nav>");
}

TEST(Nav, MarksTheEntryWithTheLongestMatchingHrefAndChangesNothingElse) {
  // Checked literally above, so it stands for the whole bar.
  const std::string unmarked = WithoutActive(Nav("/reports/dora"));
  struct Case {
    std::string_view path;
    std::string_view active;
  };
  // "/reports/dora/detail" lies below both /reports and /reports/dora, and the longer one wins.
  // "/requirementsfoo" shares letters but not a whole path segment, so nothing is marked.
  // Surrounding blanks are dropped, Unicode ones too, while letter case and a query string count
  // as part of the path.
  const Case cases[] = {
      {"/", "/"},
      {"/exceptions/detail", "/exceptions"},
      {"/reports", "/reports"},
      {"/reports/dora/detail", "/reports/dora"},
      {"/requirements/detail/AC-2(1)", "/requirements"},
      {"/requirements/manage", "/requirements/manage"},
      {"/security-nfrs/links", "/security-nfrs/links"},
      {"/security-nfrs/detail/nfr-7", "/security-nfrs"},
      {"/JSON_view", "/JSON_view"},
      {"/appearance", "/appearance"},
      {"  /security-nfrs/manage \t\n", "/security-nfrs/manage"},
      {"\u00a0/help\u3000", "/help"},
      {"/changelog", ""},
      {"/requirementsfoo", ""},
      {"/reportsx/dora", ""},
      {"/json_view", ""},
      {"", ""},
      {"   ", ""},
      {"/exceptions?x=1", ""},
      {"requirements", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "path \"" << c.path << "\"");
    std::string bar = Nav(c.path);
    EXPECT_EQ(ActiveHref(bar), c.active);
    EXPECT_EQ(WithoutActive(bar), unmarked) << "the bar is complete and otherwise the same";
  }
}

// As a plain prefix "/" would fit every absolute path, so "/changelog" would light up Home. The
// root entry needs an exact match.
TEST(BestMatch, MatchesTheHomeEntryOnlyOnTheRootPath) {
  EXPECT_EQ(bestMatch("/"), "/");
  EXPECT_EQ(bestMatch("/changelog"), "");
  EXPECT_EQ(bestMatch("//"), "") << "the root entry does not take sub-paths";
}

TEST(BestMatch, LeavesTrimmingToTheCaller) {
  EXPECT_EQ(bestMatch(" /help"), "");
  // The slash ends the segment, so "/help/" counts as lying below "/help".
  EXPECT_EQ(bestMatch("/help/"), "/help");
}

}  // namespace
}  // namespace vesk::pageui
