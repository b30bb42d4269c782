// The exceptions pages (the exceptions page, the exception detail page and
// the exceptions workbook page) as the router serves them, read as a
// browser parses them: the document's parts in their order, the controls
// the scripts look up, and the one script after the body carrying the
// shared exercise script unchanged. What the scripts do is tested in
// Chromium (tests/e2e).
#include "app/exceptions_pages.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "app/app_internal.hpp"
#include "app/page_router.hpp"
#include "common/assets.hpp"
#include "http/http.hpp"
#include "support/html_page.hpp"

namespace vesk::app {
namespace {

using testing::HtmlPage;

// The pages with the report routes, whose places the exception pages share.
http::Response Get(std::string_view target) {
  auto router = PageRouter();
  registerReportRoutes(*router, CatalogServices{});
  http::Request request = LoopbackRequest("GET", target);
  return router->Serve(request);
}

std::string Asset(std::string_view path) {
  auto bytes = common::Asset(path);
  EXPECT_TRUE(bytes.has_value()) << path;
  return bytes ? std::string(*bytes) : std::string();
}

TEST(ExceptionsPage, IsOneDocumentWithTheBarFirstAndItsStyleSheet) {
  http::Response response = Get("/exceptions?scope=1&key=1");
  ASSERT_EQ(response.status, 200);
  EXPECT_EQ(response.headers.Get("Content-Type").value_or(""), http::kHtmlType);
  HtmlPage page(response.body);
  EXPECT_EQ(page.Text("//title"), "Exceptions · VESK");
  EXPECT_EQ(page.Attribute("//main/*[1]", "class"), "tabs");
  EXPECT_EQ(page.Attribute("//main/nav//a[contains(concat(' ', @class, ' '), ' active ')]", "href"), "/exceptions");
  EXPECT_EQ(page.Count("//body/main"), 1u);
  EXPECT_NE(response.body.find(Asset("css/exceptions.css")), std::string::npos) << "the page's style sheet";
  // The server reads nothing of the request: the same page for any address.
  EXPECT_EQ(Get("/exceptions").body, response.body);
}

TEST(ExceptionsPage, HoldsTheControlsInPageOrderWithTheirFirstTexts) {
  HtmlPage page(Get("/exceptions").body);
  const std::vector<std::string> ids = {
      "scopeStepBtn",     "exceptionsStepBtn", "scopeSummary",   "searchInput",     "domainFilter", "selectFilteredBtn",
      "clearFilteredBtn", "exportScopeBtn",    "importScopeBtn", "importScopeFile", "status",       "nfrList",
      "selectedBar",      "selectedCount",     "openDetailsBtn", "printDetailsBtn", "clearAllBtn",  "selectedList",
  };
  EXPECT_EQ(page.Attributes("//main//*[@id][not(self::h2)]", "id"), ids);

  const std::vector<std::pair<std::string, std::string>> texts = {
      {"//main/header/h1", "Exceptions"},
      {"//main/header/p",
       "Set the scope of the exercise, then select the Security NFRs of that scope that make up the exception set."},
      {"//section[1]//h2", "Security NFR Catalog"},
      {"//section[2]//h2", "Selected Security NFRs"},
      {"//*[@id='scopeStepBtn']", "1. Scope"},
      {"//*[@id='exceptionsStepBtn']", "2. Exceptions"},
      {"//*[@id='scopeSummary']", "Scope: loading..."},
      {"//*[@id='domainFilter']/option[1]", "All Domains"},
      {"//*[@id='selectFilteredBtn']", "Select All"},
      {"//*[@id='clearFilteredBtn']", "Clear Filtered"},
      {"//*[@id='exportScopeBtn']", "Export Scope"},
      {"//*[@id='importScopeBtn']", "Import Scope"},
      {"//*[@id='status']", "Loading Security NFRs..."},
      {"//*[@id='selectedCount']", "0 selected"},
      {"//*[@id='openDetailsBtn']", "Open Details"},
      {"//*[@id='printDetailsBtn']", "Print Details"},
      {"//*[@id='clearAllBtn']", "Clear All"},
      {"//*[@id='selectedList']", "No Security NFRs selected."},
  };
  for (const auto& [xpath, text] : texts) EXPECT_EQ(page.Text(xpath), text) << xpath;
  EXPECT_EQ(page.Count("//*[@id='domainFilter']/option"), 1u);
  EXPECT_EQ(page.Attribute("//*[@id='searchInput']", "placeholder"), "Search NFR ID, summary, domain, or key");
  EXPECT_EQ(page.Attribute("//*[@id='importScopeFile']", "type"), "file");
  EXPECT_EQ(page.Attribute("//*[@id='importScopeFile']", "accept"), ".json,application/json");
  EXPECT_EQ(page.Count("//*[@id='importScopeFile'][@hidden]"), 1u);
  EXPECT_EQ(page.Count("//*[@id='selectedBar'][@hidden]"), 1u) << "the bar shows on the exceptions step only";
}

TEST(ExceptionsPage, RunsOneScriptAfterTheBodyWithTheSharedExerciseScriptUnchanged) {
  std::string body = Get("/exceptions").body;
  HtmlPage page(body);
  // The global UI layer's body insert opens with its side navigation style;
  // the page has one script of its own before it, and one in the head: the
  // shared page helpers, the catalog reader and the request for the catalogs.
  ASSERT_EQ(page.Count("//body/style[@id='global-side-nav-style']"), 1u);
  ASSERT_EQ(page.Count("//main/following-sibling::script[following-sibling::style[@id='global-side-nav-style']]"), 1u);
  ASSERT_EQ(page.Count("//head/script[not(@id)]"), 1u);
  const std::size_t head_script = body.find("<script>\n" + Asset("js/page_common.js") + Asset("js/catalog_reader.js") +
                                            Asset("pages/exceptions_fetch.js") + "</script>\n");
  EXPECT_NE(head_script, std::string::npos);
  EXPECT_LT(head_script, body.find("<body"));
  std::string script;
  for (std::string_view path :
       {"pages/exceptions_state.js", "js/exercise.js", "pages/exceptions_scope_list.js", "js/sha256.js",
        "pages/exceptions_scope_file.js", "js/windowed_list.js", "js/lazy_cards.js", "pages/exceptions.js"}) {
    std::string part = Asset(path);
    // A script inlined in the page must not end its own element early.
    EXPECT_EQ(part.find("</script"), std::string::npos) << path;
    EXPECT_EQ(part.find("<!--"), std::string::npos) << path;
    script += part;
  }
  EXPECT_NE(body.find("</main>\n<script>\n" + script + "</script>\n"), std::string::npos)
      << "the parts are not in their order, or one was changed on the way";
}

TEST(ExceptionsPage, IsRegisteredAfterTheHealthRouteAndTheStartRedirectsToIt) {
  auto router = PageRouter();
  std::vector<std::string> paths;
  for (const auto& [method, path] : router->Routes()) paths.push_back(method + " " + path);
  ASSERT_GE(paths.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(paths.begin(), paths.begin() + 2),
            (std::vector<std::string>{"GET /", "GET /health"}));
  EXPECT_NE(std::find(paths.begin() + 2, paths.end(), "GET /exceptions"), paths.end());
  http::Response root = Get("/");
  EXPECT_EQ(root.status, 302);
  EXPECT_EQ(root.headers.Get("Location").value_or(""), "/exceptions");
}

// The text that follows `main` when `parts` are inlined in that order, unchanged.
std::string BodyScript(const std::vector<std::string_view>& parts) {
  std::string script;
  for (std::string_view path : parts) {
    std::string part = Asset(path);
    // A script inlined in the page must not end its own element early.
    EXPECT_EQ(part.find("</script"), std::string::npos) << path;
    EXPECT_EQ(part.find("<!--"), std::string::npos) << path;
    script += part;
  }
  return "</main>\n<script>\n" + script + "</script>\n";
}

TEST(ExceptionDetailPage, IsOneDocumentWithTheBarFirstAndBothStyleSheets) {
  http::Response response = Get("/exceptions/detail?key=1&scope=1&print=1");
  ASSERT_EQ(response.status, 200);
  EXPECT_EQ(response.headers.Get("Content-Type").value_or(""), http::kHtmlType);
  HtmlPage page(response.body);
  EXPECT_EQ(page.Text("//title"), "Exception Detail · VESK");
  EXPECT_EQ(page.Attribute("//main/*[1]", "class"), "tabs");
  EXPECT_EQ(page.Count("//body/main"), 1u);
  EXPECT_NE(response.body.find(Asset("css/exceptions.css") + Asset("pages/exception_detail.css")), std::string::npos)
      << "the exceptions pages' sheet, then the page's own with its print rules";
  EXPECT_EQ(Get("/exceptions/detail").body, response.body) << "the server reads nothing of the request";
}

TEST(ExceptionDetailPage, HoldsTheTopBarAndTheLoadingCard) {
  HtmlPage page(Get("/exceptions/detail").body);
  EXPECT_EQ(page.Attributes("//main//*[@id]", "id"),
            (std::vector<std::string>{"backLink", "printBtn", "summary", "detailList"}));
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"//main/header//h1", "Exception Detail"},
      {"//main/header//p", "Detailed view of the selected Security NFR exception set."},
      {"//*[@id='backLink']", "Back to Exceptions"},
      {"//*[@id='printBtn']", "Print"},
      {"//*[@id='summary']/article/h2", "Status"},
      {"//*[@id='summary']/article/div", "Loading exception details..."},
      {"//*[@id='detailList']", ""},
  };
  for (const auto& [xpath, text] : texts) EXPECT_EQ(page.Text(xpath), text) << xpath;
  EXPECT_EQ(page.Attribute("//*[@id='backLink']", "href"), "/exceptions");
  EXPECT_EQ(page.Attribute("//*[@id='printBtn']", "type"), "button");
  EXPECT_EQ(page.Count("//*[@id='summary']/article"), 1u);
}

TEST(ExceptionDetailPage, RunsTheOpeningTheSharedExerciseScriptAndItsOwnScriptInThatOrder) {
  std::string body = Get("/exceptions/detail").body;
  HtmlPage page(body);
  // The page's own script is the one before the chrome's body insert.
  ASSERT_EQ(page.Count("//body/style[@id='global-side-nav-style']"), 1u);
  ASSERT_EQ(page.Count("//main/following-sibling::script[following-sibling::style[@id='global-side-nav-style']]"), 1u);
  EXPECT_EQ(page.Count("//head/script[not(@id)]"), 0u);
  EXPECT_NE(body.find(BodyScript({"js/page_common.js", "pages/exception_detail_opening.js", "js/exercise.js",
                                  "js/lazy_cards.js", "js/catalog_reader.js", "pages/exception_detail.js"})),
            std::string::npos)
      << "the parts are not in their order, or one was changed on the way";
}

TEST(ExceptionsWorkbookPage, IsOneDocumentWithTheBarFirstAndItsStyleSheets) {
  http::Response response = Get("/reports/exceptions-workbook?key=1");
  ASSERT_EQ(response.status, 200);
  EXPECT_EQ(response.headers.Get("Content-Type").value_or(""), http::kHtmlType);
  HtmlPage page(response.body);
  EXPECT_EQ(page.Text("//title"), "Exceptions Workbook · VESK");
  EXPECT_EQ(page.Attribute("//main/*[1]", "class"), "tabs");
  EXPECT_EQ(page.Attribute("//main/nav//a[contains(concat(' ', @class, ' '), ' active ')]", "href"),
            "/reports/exceptions-workbook");
  EXPECT_NE(response.body.find(Asset("css/exceptions.css") + Asset("pages/exceptions_workbook.css")),
            std::string::npos);
  EXPECT_EQ(Get("/reports/exceptions-workbook").body, response.body);
  EXPECT_NE(response.body.find(BodyScript({"js/page_common.js", "pages/exceptions_workbook_opening.js",
                                           "js/exercise.js", "pages/exceptions_workbook.js"})),
            std::string::npos);
}

TEST(ExceptionsWorkbookPage, OffersBothDownloadsAndSaysWhatTheWorkbookHolds) {
  HtmlPage page(Get("/reports/exceptions-workbook").body);
  EXPECT_EQ(page.Text("//main/header/h1"), "Exceptions Workbook");
  EXPECT_EQ(page.Attribute("//main/header/p/a", "href"), "/exceptions");
  EXPECT_EQ(page.Text("//main/header/p/a"), "Exceptions");
  const std::vector<std::pair<std::string, std::string>> links = {
      {"download", "Download the workbook (.xlsx)"},
      {"sessionDownload", "Download with this session's scope and exceptions (.xlsx)"},
  };
  for (const auto& [id, text] : links) {
    EXPECT_EQ(page.Text("//a[@id='" + id + "']"), text) << id;
    EXPECT_EQ(page.Attribute("//a[@id='" + id + "']", "href"), "/reports/exceptions-workbook/download") << id;
  }
  EXPECT_EQ(page.Count("//a[@id='sessionDownload'][@hidden]"), 1u) << "hidden until an exercise is stored";
  EXPECT_EQ(page.Count("//a[@id='download'][@hidden]"), 0u);
  EXPECT_EQ(page.Text("//*[@id='counts']"), "");
  EXPECT_EQ(page.Text("//*[@id='sessionCounts']"), "");

  EXPECT_EQ(page.Texts("//section[1]/h2 | //section[2]/h2"),
            (std::vector<std::string>{"What is in it", "Good to know"}));
  EXPECT_EQ(page.Texts("//section[1]//thead/tr/th"), (std::vector<std::string>{"Sheet", "Holds"}));
  EXPECT_EQ(page.Texts("//section[1]//tbody/tr/td[1]"),
            (std::vector<std::string>{"How to use", "Exceptions", "Summary", "Selected NFRs", "Selected requirements",
                                      "DORA", "Links", "Requirements"}));
  EXPECT_EQ(page.Count("//section[2]//li"), 7u);
  EXPECT_EQ(page.Attribute("//section[2]//li/a", "href"), "/reports");
  EXPECT_EQ(page.Text("//section[2]//li/a"), "Reports");
}

TEST(ExceptionsPages, AreRegisteredAtTheirPlacesInTheRouteTable) {
  auto router = PageRouter();
  registerReportRoutes(*router, CatalogServices{});
  std::vector<std::string> paths;
  for (const auto& [method, path] : router->Routes()) paths.push_back(method + " " + path);
  EXPECT_EQ(paths, (std::vector<std::string>{"GET /",
                                             "GET /health",
                                             "GET /JSON_view",
                                             "GET /jira/json",
                                             "GET /jira/reports",
                                             "GET /knowledge/:name",
                                             "GET /changelog",
                                             "GET /exceptions",
                                             "GET /exceptions/detail",
                                             "GET /help",
                                             "GET /appearance",
                                             "GET /theme/matrix-rain.js",
                                             "GET /theme/lightcycles.js",
                                             "GET /docs",
                                             "GET /reports",
                                             "GET /reports/dora",
                                             "GET /reports/dora/detail",
                                             "GET /reports/exceptions-workbook",
                                             "GET /reports/exceptions-workbook/download",
                                             "POST /reports/exceptions-workbook/download"}));
}

}  // namespace
}  // namespace vesk::app
