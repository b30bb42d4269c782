// The utilities page as the router serves it, read as a browser parses it:
// the title, the bar first, the five panels, the two download links, the
// import form, the elements the script looks up with their first texts and
// states, and the page's place among the utilities routes. What the script
// does is tested in Chromium (tests/e2e/utilities.test.mjs).
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "app/app_internal.hpp"
#include "app/page_router.hpp"
#include "app/utilities.hpp"
#include "db/db.hpp"
#include "http/http.hpp"
#include "support/html_page.hpp"
#include "support/temp_database.hpp"

namespace vesk::app {
namespace {

using testing::HtmlPage;

// Puts the page on a router made by newRouter, so the answer passes through whatever that router
// wraps around its routes. Just the page's own route is added by hand, which lets these tests do
// without a database.
http::Response GetUtilitiesPage() {
  Options options;
  options.ListenAddr = "127.0.0.1:8080";
  auto router = newRouter(options);
  router->Handle("GET", "/utilities", utilitiesPage());
  http::Request request = LoopbackRequest("GET", "/utilities");
  return router->Serve(request);
}

// Compares the whole list, so an added, removed or moved route fails here. No request is served;
// the connection is needed just because registration takes one.
TEST(UtilitiesPage, IsTheFirstOfTheUtilitiesRoutes) {
  testing::TempDatabase temp(testing::Engine::SQLite);
  // Declared after the temporary database and before the router, so that on leaving the test the
  // router goes first, then the connection, then the database it has open.
  auto conn = db::Open(temp.name());
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  http::Router router;
  registerUtilitiesRoutes(router, **conn);
  std::vector<std::string> paths;
  for (const auto& [method, path] : router.Routes()) paths.push_back(method + " " + path);
  EXPECT_EQ(paths, (std::vector<std::string>{"GET /utilities", "GET /utilities/export", "POST /utilities/import",
                                             "GET /utilities/backup", "GET /utilities/integrity-check"}));
}

TEST(UtilitiesPage, ServesItsDocumentWithTheBarFirstAndFivePanels) {
  http::Response response = GetUtilitiesPage();
  // Stops here on a failure, so that an error answer isn't parsed as the page and reported as many
  // missing elements.
  ASSERT_EQ(response.status, 200);
  EXPECT_EQ(response.headers.Get("Content-Type"), "text/html; charset=utf-8");
  HtmlPage page(response.body);
  EXPECT_EQ(page.Text("//title"), "Utilities · VESK");
  EXPECT_EQ(page.Count("//main"), 1u);
  EXPECT_EQ(page.Attribute("//main/*[1]", "class"), "tabs");
  // Blanks around both the class list and the word make this match "active" as a whole word. A
  // plain contains() would also accept a class such as "inactive".
  EXPECT_EQ(page.Attribute("//main/nav//a[contains(concat(' ', @class, ' '), ' active ')]", "href"), "/utilities");
  EXPECT_EQ(page.Text("//main//h1"), "Utilities");
  EXPECT_EQ(page.Text("//main//p[contains(@class, 'lede')]"),
            "Back up this server's database, move an entire data set between two disconnected deployments, verify "
            "that the database is not corrupted before relying on a backup, or install a newer version.");
  // The titles come in document order, so this fixes the order of the panels as well as their
  // number.
  EXPECT_EQ(page.Texts("//main//section[contains(@class, 'panel')]/*[contains(@class, 'panel-header')]"),
            (std::vector<std::string>{"Full database backup", "Database integrity check", "Export full data set",
                                      "Import & overwrite database", "Updates"}));
  // This counts the notes over the whole page, to agree with the five panels listed above.
  EXPECT_EQ(page.Count("//main//section[contains(@class, 'panel')]/div[@class='panel-body']/p[contains(@class, "
                       "'note')]"),
            5u);
}

TEST(UtilitiesPage, OffersTheTwoDownloadsAsButtonLinks) {
  HtmlPage page(GetUtilitiesPage().body);
  const std::vector<std::pair<std::string, std::string>> links = {
      {"Download database backup", "/utilities/backup"},
      {"Download data set", "/utilities/export"},
  };
  for (const auto& [label, href] : links) {
    SCOPED_TRACE(label);
    // normalize-space trims the link's text, so line breaks in the markup around a label don't
    // matter. The label stands between single quotes in the XPath, so it can't contain one.
    const std::string xpath = "//main//a[normalize-space(.)='" + label + "']";
    EXPECT_EQ(page.Count(xpath), 1u);
    EXPECT_EQ(page.Attribute(xpath, "href"), href);
    EXPECT_EQ(page.Attribute(xpath, "class"), "button-link");
  }
}

TEST(UtilitiesPage, HoldsEveryElementTheScriptUsesInItsFirstState) {
  HtmlPage page(GetUtilitiesPage().body);
  // Each id must occur exactly once: a script looking up an id gets one element, and with a
  // duplicate it could be the wrong one. Renaming an id in the page means changing the script and
  // this list too.
  for (const char* id : {"integrityBtn", "integrityStatus", "integrityReport", "importForm", "fileInput", "importBtn",
                         "status", "report", "updateStatus", "updateBtn"}) {
    EXPECT_EQ(page.Count(std::string("//*[@id='") + id + "']"), 1u) << id;
  }
  // Status lines: their first texts and the one class; the report boxes start hidden.
  const std::vector<std::pair<std::string, std::string>> statuses = {{"integrityStatus", "Not run yet."},
                                                                     {"status", "No import run yet."},
                                                                     {"updateStatus", "Checking for updates..."}};
  // The class is compared as a whole, so a line that already carried a second class for success or
  // failure would fail.
  for (const auto& [id, text] : statuses) {
    EXPECT_EQ(page.Text("//*[@id='" + id + "']"), text) << id;
    EXPECT_EQ(page.Attribute("//*[@id='" + id + "']", "class"), "status") << id;
  }
  for (const char* id : {"integrityReport", "report"}) {
    EXPECT_EQ(page.Attribute(std::string("//*[@id='") + id + "']", "class"), "report") << id;
    // Hidden and empty are two checks, because a hidden box could still hold leftover text that
    // appears once the script shows it.
    EXPECT_EQ(page.Count(std::string("//*[@id='") + id + "'][@hidden]"), 1u) << id;
    EXPECT_EQ(page.Text(std::string("//*[@id='") + id + "']"), "") << id;
  }
  EXPECT_EQ(page.Text("//button[@id='integrityBtn']"), "Run integrity check");
  EXPECT_EQ(page.Text("//button[@id='updateBtn']"), "Install update");
  // The button has its label from the start but stays out of sight until something removes the
  // attribute.
  EXPECT_EQ(page.Count("//button[@id='updateBtn'][@hidden]"), 1u);
}

TEST(UtilitiesPage, ImportFormAsksForOneJsonFileBehindAWarning) {
  HtmlPage page(GetUtilitiesPage().body);
  // The path runs through the form, because a file input outside it would not be sent when the
  // form is submitted.
  const std::string field = "//form[@id='importForm']//input[@id='fileInput']";
  EXPECT_EQ(page.Attribute(field, "type"), "file");
  // The name must stay "file": the import endpoint reads the form part of that name and treats an
  // upload without it as empty.
  EXPECT_EQ(page.Attribute(field, "name"), "file");
  EXPECT_EQ(page.Attribute(field, "accept"), "application/json,.json");
  EXPECT_EQ(page.Count(field + "[@required]"), 1u);
  EXPECT_EQ(page.Text("//form[@id='importForm']//button[@id='importBtn']"), "Import & overwrite");
  EXPECT_EQ(page.Attribute("//button[@id='importBtn']", "type"), "submit");
  EXPECT_EQ(page.Attribute("//button[@id='importBtn']", "class"), "danger");
  // Looks for three phrases instead of the full sentence, so the wording around them can change as
  // long as the warning still says what is lost and what to do first.
  std::string warning = page.Text("//form[@id='importForm']//*[contains(@class, 'warn')]");
  for (const char* words : {"overwrites the current database", "permanently deleted", "backup first"}) {
    EXPECT_NE(warning.find(words), std::string::npos) << words;
  }
}

}  // namespace
}  // namespace vesk::app
