// The Jira JSON Connector, Jira Reports and JSON_view pages as the router
// serves them, read as a browser parses them: titles, headings, the
// controls the scripts look up with their first states, and the routes'
// place in the table. What the scripts do is tested in Chromium
// (tests/e2e/jira_pages.test.mjs).
#include "app/jira_pages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "app/app_internal.hpp"
#include "app/page_router.hpp"
#include "http/http.hpp"
#include "support/html_page.hpp"

namespace vesk::app {
namespace {

using testing::HtmlPage;

// Only the first five routes are compared, in order. A route added after them passes, while one
// inserted among them or a swap of two fails.
TEST(JiraPages, FollowHealthInTheRouteTable) {
  std::vector<std::string> paths;
  for (const auto& [method, path] : PageRouter()->Routes()) paths.push_back(std::string(path));
  // The min keeps the end iterator inside the vector. With three routes, head holds three paths
  // and the comparison below fails cleanly instead of reading past the end.
  std::vector<std::string> head(paths.begin(), paths.begin() + std::min<std::size_t>(5, paths.size()));
  EXPECT_EQ(head, (std::vector<std::string>{"/", "/health", "/JSON_view", "/jira/json", "/jira/reports"}));
}

// The cases fill this by position, so a field added or moved here must be added or moved in every
// initializer too. Four of the fields are plain strings, and swapping two of those would still
// compile.
struct PageCase {
  std::string path;
  std::string title;
  std::string heading;
  std::string lede;
  std::vector<std::string> ids;
};

TEST(JiraPages, ServeTheirDocumentsWithTheBarFirstAndEveryControl) {
  const std::vector<PageCase> cases = {
      {"/jira/json",
       "Jira JSON Connector · VESK",
       "Jira JSON Connector",
       "Connect to Jira Cloud REST APIs and view project/issue/search output as JSON. Export snapshots to static JSON "
       "files on this server.",
       {"baseUrl", "email", "token", "projectKey", "issueKey", "jql", "maxResults", "fileName", "includeChildren",
        "includeLinked", "selectAllFieldsBtn", "clearAllFieldsBtn", "testAuthBtn", "loadBtn", "exportBtn",
        "localLoadBtn", "localFile", "status", "output"}},
      {"/jira/reports",
       "Jira Reports · VESK",
       "Jira Reports (Read-Only)",
       "Run report/search presets inspired by common Jira reporting dashboards and integrations. Uses read-only Jira "
       "search patterns and returns JSON + tabular output.",
       {"baseUrl", "email", "token", "projectKey", "maxResults", "preset", "jql", "runBtn", "status",
        "storedJSONSelect", "loadStoredJSONBtn", "kpiTotal", "kpiTodo", "kpiInProgress", "kpiDone", "rows", "raw"}},
      {"/JSON_view",
       "JSON_view · VESK",
       "JSON_view",
       "Use one output panel for Security NFR JSON, Family JSON, or JSON documents saved into SQLite.",
       {"sourceSelect", "filterSelect", "filterLabel", "loadBtn", "status", "jsonOutput"}},
  };
  for (const PageCase& c : cases) {
    SCOPED_TRACE(c.path);
    http::Response response = GetPage(c.path);
    // ASSERT leaves the whole test, not just this round of the loop: after a page that isn't 200,
    // the later cases don't run. The EXPECT checks below let the loop go on.
    ASSERT_EQ(response.status, 200);
    EXPECT_EQ(response.headers.Get("Content-Type"), "text/html; charset=utf-8");
    HtmlPage page(response.body);
    EXPECT_EQ(page.Text("//title"), c.title);
    // `*[1]` takes the first element child of main, whatever its tag, so anything placed before
    // the bar fails here. The class must be exactly "tabs", with no second class beside it.
    EXPECT_EQ(page.Attribute("//main/*[1]", "class"), "tabs");
    // The spaces around the class list make this a whole-word match: "tab active" becomes " tab
    // active " and matches, "inactive" does not. The link found must point at the page being
    // served.
    EXPECT_EQ(page.Attribute("//main/nav//a[contains(concat(' ', @class, ' '), ' active ')]", "href"), c.path);
    EXPECT_EQ(page.Text("//main//h1"), c.heading);
    EXPECT_EQ(page.Text("//main//p[contains(@class, 'lede')]"), c.lede);
    // Exactly one, so a duplicated id fails as well as a missing one; a script's lookup by id
    // would reach only one of the duplicates.
    for (const std::string& id : c.ids) EXPECT_EQ(page.Count("//*[@id='" + id + "']"), 1u) << id;
  }
}

TEST(JiraPages, ConnectorStartsWithEightOfTwentyFourFieldsAndFifty) {
  HtmlPage page(GetPage("/jira/json").body);
  EXPECT_EQ(page.Count("//input[@name='jiraField']"), 24u);
  // `[@checked]` asks whether the attribute is present, whatever its value. Vector equality also
  // compares the order, so the same eight boxes listed in another order would fail.
  EXPECT_EQ(page.Attributes("//input[@name='jiraField'][@checked]", "value"),
            (std::vector<std::string>{"summary", "status", "assignee", "priority", "issuetype", "created", "updated",
                                      "reporter"}));
  // Each pair is an XPath and the text it must give. Paths ending in `/@name` select an attribute
  // and the last one selects an element, so one Text call serves both kinds.
  const std::vector<std::pair<std::string, std::string>> attributes = {
      {"//input[@id='maxResults']/@value", "50"},
      {"//input[@id='maxResults']/@min", "1"},
      {"//input[@id='maxResults']/@max", "200"},
      {"//input[@id='token']/@type", "password"},
      {"//input[@id='token']/@placeholder", "Atlassian API token"},
      {"//input[@id='projectKey']/@placeholder", "SEC"},
      {"//input[@id='issueKey']/@placeholder", "SEC-123"},
      {"//input[@id='fileName']/@placeholder", "jira_snapshot.json"},
      {"//input[@id='localFile']/@accept", ".json,application/json"},
      {"//pre[@id='output']", "{}"},
  };
  for (const auto& [xpath, want] : attributes) EXPECT_EQ(page.Text(xpath), want) << xpath;
}

TEST(JiraPages, ReportsStartWithAHundredZeroTilesAndEightColumns) {
  HtmlPage page(GetPage("/jira/reports").body);
  EXPECT_EQ(page.Attribute("//input[@id='maxResults']", "value"), "100");
  EXPECT_EQ(page.Attribute("//textarea[@id='jql']", "placeholder"), "Leave empty to use selected preset");
  // Tiles are found by id prefix, so a fifth element whose id starts with "kpi" would add an entry
  // and fail this, even if it showed "0".
  EXPECT_EQ(page.Texts("//*[starts-with(@id, 'kpi')]"), (std::vector<std::string>{"0", "0", "0", "0"}));
  // This gathers the header cells of every table on the page, so a second table with headers would
  // lengthen the list.
  EXPECT_EQ(page.Texts("//table//th"), (std::vector<std::string>{"Key", "Summary", "Status", "Category", "Priority",
                                                                 "Assignee", "Issue Type", "Updated"}));
  EXPECT_EQ(page.Text("//pre[@id='raw']"), "{}");
}

TEST(JiraPages, JsonViewOffersThreeDatasetsTheFirstChosen) {
  HtmlPage page(GetPage("/JSON_view").body);
  EXPECT_EQ(page.Attributes("//select[@id='sourceSelect']/option", "value"),
            (std::vector<std::string>{"security-nfr", "family-json", "stored-json"}));
  // Labels and values are compared in separate lists that pair up by position: the third option
  // sends "stored-json" and shows "Stored SQLite JSON".
  EXPECT_EQ(page.Texts("//select[@id='sourceSelect']/option"),
            (std::vector<std::string>{"Security NFR JSON", "Family JSON", "Stored SQLite JSON"}));
  // The attribute has to be in the markup. A browser would show the first option without it, but
  // this query would then find nothing.
  EXPECT_EQ(page.Attribute("//select[@id='sourceSelect']/option[@selected]", "value"), "security-nfr");
  EXPECT_EQ(page.Text("//*[@id='filterLabel']"), "Domain");
  // No script runs on the parsed body, so this is the status text as served, before any loading
  // has begun.
  EXPECT_EQ(page.Text("//*[@id='status']"), "Loading selectors...");
  EXPECT_EQ(page.Text("//pre[@id='jsonOutput']"), "{}");
}

}  // namespace
}  // namespace vesk::app
