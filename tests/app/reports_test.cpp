// The report page and the DORA pages through the real router, over a small
// fixture catalog imported into a real database (SQLite, and PostgreSQL when
// a test cluster is named).
#include "app/reports.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/app_internal.hpp"
#include "app/exceptions_data.hpp"
#include "common/assets.hpp"
#include "common/text.hpp"
#include "db/db.hpp"
#include "exceptionbook/exceptionbook.hpp"
#include "http/http.hpp"
#include "nfrlink/handler.hpp"
#include "pageui/pageui.hpp"
#include "requirementcatalog/handler.hpp"
#include "securitynfr/handler.hpp"
#include "support/temp_database.hpp"

namespace vesk::app {
namespace {

using common::HtmlEscape;
using testing::Engine;
using testing::TempDatabase;

constexpr std::string_view kAwkwardKey = "a/b c&<x>";
constexpr std::string_view kAwkwardKeyQuery = "a%2Fb+c%26%3Cx%3E";
constexpr std::string_view kUnread = "The catalogs could not be read, so there is nothing to report.";
constexpr std::string_view kSetSentence = "For the scope and the exceptions set on the";
constexpr std::string_view kUnsetSentence = "No scope or exceptions are set:";

std::string Fixture(std::string_view name) {
  const char* source = std::getenv("VESK_SOURCE_DIR");
  std::filesystem::path root = source != nullptr ? source : VESK_TEST_SOURCE_DIR;
  std::ifstream in(root / "tests" / "e2e" / "fixtures" / name, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The HTML row of a summary line as a page must hold it, written here on its own.
std::string ExpectedRow(const exceptionbook::SummaryRow& row) {
  std::string out = "<tr><td>" + HtmlEscape(row.Label) + "</td>";
  for (const std::string& value : row.Values) out += "<td>" + HtmlEscape(value) + "</td>";
  return out;
}

class ReportPages : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    temp_ = std::make_unique<TempDatabase>(GetParam());
    if (!temp_->available()) GTEST_SKIP() << temp_->skip_reason();
    auto opened = db::Open(temp_->name());
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    conn_ = std::move(*opened);
    auto handlers = buildHandlers(*conn_);
    ASSERT_TRUE(handlers.ok());
    handlers_ = *handlers;
    Options options;
    options.ListenAddr = "127.0.0.1:8080";
    router_ = newRouter(options);
    registerCatalogRoutes(*router_, handlers_, false);
    ASSERT_EQ(Call("POST", "/requirements/import", Fixture("nist_requirements.json")).status, 200);
    ASSERT_EQ(Call("POST", "/security-nfrs/import", Fixture("security_nfrs.json")).status, 200);
  }

  http::Response Call(std::string method, std::string_view target, std::string body = "") {
    http::Request request = http::MakeRequest(std::move(method), target);
    request.headers.Set("Host", "127.0.0.1:8080");
    request.peer = "127.0.0.1:40000";
    request.body = std::move(body);
    return router_->Serve(request);
  }

  ExceptionsWorkbookData Catalogs() {
    CatalogServices services = catalogServicesOf(handlers_);
    auto data = loadExceptionsWorkbookData(services.nfrs.get(), services.links.get(), services.requirements.get());
    EXPECT_TRUE(data.ok());
    return data.ok() ? *data : ExceptionsWorkbookData{};
  }

  exceptionbook::ExerciseReport ReportOf(std::string_view query) {
    ExceptionsWorkbookData data = Catalogs();
    auto exercise = exceptionbook::ExerciseFromQuery(http::Values::Parse(query).Pairs());
    return exceptionbook::ReportFor(data.nfrs, data.links, data.requirements, exercise);
  }

  std::unique_ptr<TempDatabase> temp_;
  std::unique_ptr<db::Conn> conn_;
  Handlers handlers_;
  std::shared_ptr<http::Router> router_;
};

TEST_P(ReportPages, ShowTheFiguresOfReportForTheSameExercise) {
  const std::string awkward(kAwkwardKeyQuery);
  const std::vector<std::string> queries = {
      "",
      "scope=",
      "key=1",
      "key=1&partial=1",
      "scope=1&scope=2&scope=" + awkward + "&key=1&key=" + awkward + "&partial=1",
      "scope=2&key=1",
      "key=nobody",
      "other=1",
  };
  for (const std::string& query : queries) {
    SCOPED_TRACE(query);
    http::Response got = Call("GET", query.empty() ? "/reports" : "/reports?" + query);
    ASSERT_EQ(got.status, 200);
    EXPECT_EQ(got.headers.Value("Content-Type"), http::kHtmlType);
    exceptionbook::ExerciseReport report = ReportOf(query);
    for (const auto& section : exceptionbook::Summary(report.Result)) {
      EXPECT_TRUE(Contains(got.body, "<th>" + HtmlEscape(section.Title) + "</th>")) << section.Title;
      for (const auto& row : section.Rows) EXPECT_TRUE(Contains(got.body, ExpectedRow(row))) << row.Label;
    }
    for (const auto& exception : report.Exceptions) {
      EXPECT_TRUE(Contains(got.body, "<td class=\"number\">" + HtmlEscape(exception.ID) + "</td>"));
    }
    for (const auto& missed : report.Missed) {
      EXPECT_TRUE(Contains(got.body, ">" + HtmlEscape(missed.ID) + "</a></td>")) << missed.ID;
    }
    EXPECT_EQ(Contains(got.body, "No Security NFR has an exception."), report.Exceptions.empty());
    EXPECT_EQ(Contains(got.body, "No requirement is missed."), report.Missed.empty());
  }
}

TEST_P(ReportPages, ReadTheScopeFromTheAddress) {
  struct Case {
    std::string name;
    std::string query;
    std::int64_t in_scope;
    std::int64_t selected;
    std::string_view sentence;
  };
  const std::string awkward(kAwkwardKeyQuery);
  const std::vector<Case> cases = {
      {"no query: the whole catalog, nothing selected", "", 4, 0, kUnsetSentence},
      {"an empty scope alone: nothing in scope", "scope=", 0, 0, kSetSentence},
      {"other parameters only: as no query", "other=1&print=1", 4, 0, kUnsetSentence},
      {"keys without scope: everything in scope", "key=1&key=2", 4, 2, kSetSentence},
      {"a key outside the scope is ignored", "scope=2&key=1", 1, 0, kSetSentence},
      {"keys are trimmed", "scope=+1+&key=1+", 1, 1, kSetSentence},
      {"an awkward key in scope and selected", "scope=" + awkward + "&key=" + awkward, 1, 1, kSetSentence},
      {"a partial value alone sets the exercise", "partial=1", 4, 0, kSetSentence},
      {"a key naming no Security NFR selects nothing", "key=nobody", 4, 0, kSetSentence},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response got = Call("GET", c.query.empty() ? "/reports" : "/reports?" + c.query);
    ASSERT_EQ(got.status, 200);
    exceptionbook::ExerciseReport report = ReportOf(c.query);
    EXPECT_EQ(report.Result.InScope, c.in_scope);
    EXPECT_EQ(report.Result.Selected, c.selected);
    EXPECT_TRUE(Contains(got.body, fmt::format("<tr><td>Security NFRs in scope</td><td>{}</td>", c.in_scope)));
    EXPECT_TRUE(Contains(got.body, fmt::format("<tr><td>Exceptions</td><td>{}</td>", c.selected)));
    EXPECT_TRUE(Contains(got.body, "<p class=\"muted\">" + std::string(c.sentence)));
  }
}

TEST_P(ReportPages, WithNothingSetShowZeroSelectionAndBothEmptyTexts) {
  http::Response got = Call("GET", "/reports");
  EXPECT_TRUE(Contains(got.body, "<tr><td>Weight of the selection</td><td>0</td>"));
  EXPECT_TRUE(Contains(got.body, "<tr><td>Average weight of a selected NFR</td><td>-</td>"));
  EXPECT_TRUE(Contains(got.body, "<p class=\"muted\">No Security NFR has an exception.</p>"));
  EXPECT_TRUE(Contains(got.body, "<p class=\"muted\">No requirement is missed.</p>"));
}

TEST_P(ReportPages, CarryTheNavigationBarFirstInMainAndTheSharedHead) {
  struct Case {
    std::string target;
    std::string title;
    std::string nav_path;
    bool script;
  };
  const std::vector<Case> cases = {
      {"/reports", "Reports · VESK", "/reports", true},
      {"/reports/dora", "DORA · VESK", "/reports/dora", true},
      {"/reports/dora/detail?regulation=DORA&article=Article+28&show=nfrs", "DORA Article 28 · VESK", "/reports/dora",
       false},
  };
  const std::string script = std::string(*common::Asset("js/exercise.js"));
  const std::string style = std::string(*common::Asset("css/reports.css"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    http::Response got = Call("GET", c.target);
    ASSERT_EQ(got.status, 200);
    EXPECT_EQ(got.headers.Value("Content-Type"), http::kHtmlType);
    EXPECT_TRUE(Contains(got.body, "<title>" + c.title + "</title>"));
    EXPECT_TRUE(Contains(got.body, "<main>\n" + pageui::Nav(c.nav_path) + "\n<h1>"));
    EXPECT_TRUE(Contains(got.body, style));
    EXPECT_EQ(Contains(got.body, script), c.script);
    EXPECT_EQ(Contains(got.body, "exceptions.exercise"), c.script);
    // The global UI layer found both tags.
    EXPECT_TRUE(Contains(got.body, "id=\"vesk-global-head\""));
    EXPECT_TRUE(Contains(got.body, "id=\"vesk-global-body\""));
  }
}

TEST_P(ReportPages, EscapeAwkwardKeysAndNamesInTextAndLinks) {
  const std::string awkward(kAwkwardKeyQuery);
  http::Response got = Call("GET", "/reports?key=" + awkward + "&key=1");
  ASSERT_EQ(got.status, 200);
  EXPECT_TRUE(Contains(got.body,
                       "<a href=\"/security-nfrs/detail/a%2Fb%20c&amp;%3Cx%3E\" target=\"_blank\" "
                       "rel=\"noopener noreferrer\">Tom &amp; &#34;Jerry&#34; &lt;b&gt;bold&lt;/b&gt;</a>"));
  EXPECT_TRUE(Contains(got.body, "<td>Account &lt;Management&gt; &amp; &#34;Review&#34;</td>"));
  EXPECT_FALSE(Contains(got.body, "<b>bold</b>"));
  EXPECT_FALSE(Contains(got.body, "<Management>"));
  // A blank domain shows as "-".
  EXPECT_TRUE(Contains(got.body, "</a></td><td>-</td><td class=\"number\">2</td><td>Full</td>"));
}

TEST_P(ReportPages, DoraLinksCarryTheExerciseInFormEncoding) {
  const std::string awkward(kAwkwardKeyQuery);
  http::Response got = Call("GET", "/reports/dora?key=" + awkward + "&scope=" + awkward + "&scope=1&scope=&other=x");
  ASSERT_EQ(got.status, 200);
  EXPECT_TRUE(Contains(got.body,
                       "<a href=\"/reports/dora/detail?article=Article+9&amp;key=a%2Fb+c%26%3Cx%3E&amp;regulation=DORA"
                       "&amp;scope=a%2Fb+c%26%3Cx%3E&amp;scope=1&amp;scope=&amp;show=nfrs\">2</a>"));
  EXPECT_TRUE(Contains(got.body, "show=requirements\">"));
  EXPECT_FALSE(Contains(got.body, "other=x"));
}

TEST_P(ReportPages, DoraDetailAnswersByTheCitationAndTheScope) {
  struct Case {
    std::string name;
    std::string query;
    int status;
    std::string heading;
    std::string lead;
  };
  const std::vector<Case> cases = {
      {"nfrs of an article in scope", "regulation=DORA&article=Article+28&show=nfrs", 200, "DORA Article 28",
       "Third-party risk. 1 Security NFRs in scope are linked to a requirement that cites this; 0 of them are "
       "exceptions."},
      {"requirements with an exception", "key=1&regulation=DORA&article=Article+9&show=requirements", 200,
       "DORA Article 9",
       "Protection and prevention. 2 requirements cite this and are linked to a Security NFR in scope; 1 of them are "
       "missed."},
      {"reached in scope", "scope=4&regulation=DORA&article=Article+30&show=nfrs", 200, "DORA Article 30",
       "Key contractual provisions. 1 Security NFRs in scope are linked to a requirement that cites this; 0 of them "
       "are exceptions."},
      {"reached only out of scope", "scope=1&scope=2&regulation=DORA&article=Article+30&show=nfrs", 404, "DORA",
       "No Security NFR in this scope reaches a requirement that cites this."},
      {"cited by nobody", "regulation=DORA&article=Article+99&show=nfrs", 404, "DORA",
       "No Security NFR in this scope reaches a requirement that cites this."},
      {"no show", "regulation=DORA&article=Article+28", 404, "DORA",
       "Choose a figure on the DORA page to see what it counts."},
      {"a bad show", "regulation=DORA&article=Article+28&show=all", 404, "DORA",
       "Choose a figure on the DORA page to see what it counts."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response got = Call("GET", "/reports/dora/detail?" + c.query);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.headers.Value("Content-Type"), http::kHtmlType);
    EXPECT_TRUE(Contains(got.body, "<h1>" + HtmlEscape(c.heading) + "</h1>"));
    EXPECT_TRUE(Contains(got.body, "<p class=\"lead\">" + HtmlEscape(c.lead) + "</p>"));
    EXPECT_TRUE(Contains(got.body, ">Back to DORA</a>"));
  }
}

TEST_P(ReportPages, DoraDetailListsEscapeAndMarkTheExceptions) {
  const std::string awkward(kAwkwardKeyQuery);
  http::Response got =
      Call("GET", "/reports/dora/detail?key=" + awkward + "&regulation=DORA&article=Article+9&show=nfrs&scope=");
  // An empty scope reaches nothing.
  EXPECT_EQ(got.status, 404);
  EXPECT_TRUE(Contains(got.body, "<a href=\"/reports/dora?key=a%2Fb+c%26%3Cx%3E&amp;scope=\">Back to DORA</a>"));

  got = Call("GET", "/reports/dora/detail?key=" + awkward + "&regulation=DORA&article=Article+9&show=nfrs");
  ASSERT_EQ(got.status, 200);
  EXPECT_TRUE(Contains(got.body,
                       "<a href=\"/security-nfrs/detail/a%2Fb%20c&amp;%3Cx%3E\" target=\"_blank\" "
                       "rel=\"noopener noreferrer\">Tom &amp; &#34;Jerry&#34; &lt;b&gt;bold&lt;/b&gt;</a>"));
  EXPECT_TRUE(Contains(got.body, "<td>-</td><td class=\"number\">2</td><td>Full</td>"));
  EXPECT_TRUE(Contains(got.body, "<td>Identity</td><td class=\"number\">5</td><td>-</td>"));
}

TEST_P(ReportPages, ShowTheCatalogReadFailureInsteadOfTheFigures) {
  ASSERT_TRUE(conn_->Exec("DROP TABLE security_nfrs").ok());
  for (std::string_view target : {"/reports", "/reports?key=1", "/reports/dora"}) {
    SCOPED_TRACE(target);
    http::Response got = Call("GET", target);
    EXPECT_EQ(got.status, 200);
    EXPECT_TRUE(
        Contains(got.body, "<div class=\"reports\">\n<p class=\"muted\">" + std::string(kUnread) + "</p></div>"));
    EXPECT_TRUE(Contains(got.body, "<div class=\"lists\">\n</div>"));
  }
  http::Response detail = Call("GET", "/reports/dora/detail?regulation=DORA&article=Article+28&show=nfrs");
  EXPECT_EQ(detail.status, 500);
  EXPECT_TRUE(
      Contains(detail.body, "<p class=\"lead\">The catalogs could not be read, so there is nothing to list.</p>"));
}

TEST_P(ReportPages, NameTheCatalogThatCouldNotBeRead) {
  struct Case {
    std::string table;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"vesk_controls", "requirements: "},
      {"security_nfr_control_links", "NFR-requirement links: "},
      {"security_nfrs", "security NFRs: "},
  };
  // Each table dropped leaves the reads before it intact, so the failures come last to first.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    ASSERT_TRUE(conn_->Exec("DROP TABLE " + c.table).ok());
    CatalogServices services = catalogServicesOf(handlers_);
    auto data = loadExceptionsWorkbookData(services.nfrs.get(), services.links.get(), services.requirements.get());
    ASSERT_FALSE(data.ok());
    EXPECT_TRUE(data.error().Message().starts_with(c.prefix)) << data.error().Message();
  }
}

TEST_P(ReportPages, ServeAnExerciseOfTwoThousandKeys) {
  std::string query;
  for (int i = 0; i < 2000; ++i) query += fmt::format("scope=nfr-{}&key=nfr-{}&", i, i);
  query += "scope=1&key=1";
  http::Response got = Call("GET", "/reports?" + query);
  EXPECT_EQ(got.status, 200);
  EXPECT_TRUE(Contains(got.body, "<tr><td>Security NFRs in scope</td><td>1</td>"));
  EXPECT_TRUE(Contains(got.body, "<tr><td>Exceptions</td><td>1</td>"));
}

INSTANTIATE_TEST_SUITE_P(Engines, ReportPages, ::testing::Values(Engine::SQLite, Engine::Postgres),
                         [](const auto& param_info) { return std::string(testing::EngineName(param_info.param)); });

TEST(ReportData, RefusesMissingCatalogServices) {
  auto data = loadExceptionsWorkbookData(nullptr, nullptr, nullptr);
  ASSERT_FALSE(data.ok());
  EXPECT_EQ(data.error().Message(), "the catalog services are not available");
  Handlers none;
  CatalogServices services = catalogServicesOf(none);
  EXPECT_EQ(services.nfrs, nullptr);
  EXPECT_EQ(services.links, nullptr);
  EXPECT_EQ(services.requirements, nullptr);
}

TEST(ReportPage, WithoutCatalogServicesStillAnswers200) {
  http::Request request = http::MakeRequest("GET", "/reports?key=1");
  http::Response got = reportsPage(CatalogServices{})(request);
  EXPECT_EQ(got.status, 200);
  EXPECT_TRUE(Contains(got.body, kUnread));
  request = http::MakeRequest("GET", "/reports/dora/detail?show=nfrs");
  EXPECT_EQ(doraDetailPage(CatalogServices{})(request).status, 500);
}

TEST(ReportHTML, WritesRatingLettersInOrder) {
  struct Case {
    bool c, i, a;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{false, false, false, ""},
                                         {true, false, false, "C"},
                                         {false, true, true, "I | A"},
                                         {true, false, true, "C | A"},
                                         {true, true, true, "C | I | A"}}) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(ratingLetters(c.c, c.i, c.a), c.want);
  }
}

TEST(ReportHTML, LinksListedMissedRequirementsByTheirEscapedSegment) {
  exceptionbook::MissedRequirement listed;
  listed.ID = "AB-1 x/y&\"q\"";
  listed.Name = "";
  listed.Family = "AB";
  listed.Listed = true;
  exceptionbook::MissedRequirement unlisted;
  unlisted.ID = "ZZ-9 <b>";
  unlisted.Name = "from the link <row>";
  std::string html = missedRequirementsHTML({listed, unlisted});
  EXPECT_TRUE(Contains(html,
                       "<a href=\"/requirements/detail/AB-1%20x%2Fy&amp;%22q%22\" target=\"_blank\" "
                       "rel=\"noopener noreferrer\">AB-1 x/y&amp;&#34;q&#34;</a></td><td>-</td><td>AB</td>"
                       "<td class=\"number\"></td>"));
  EXPECT_TRUE(Contains(html, "<td class=\"number\">ZZ-9 &lt;b&gt;</td><td>from the link &lt;row&gt;</td><td>-</td>"));
}

TEST(ReportHTML, SizesSummaryCardsByTheirColumns) {
  std::vector<exceptionbook::SummarySection> sections = {
      {.Title = "One", .Columns = {}, .Rows = {{.Label = "a", .Values = {"1"}}}, .Minor = false},
      {.Title = "Wide <3>", .Columns = {"x", "y"}, .Rows = {{.Label = "b", .Values = {"1", "2", "3"}}}, .Minor = false},
      {.Title = "Small", .Columns = {"x"}, .Rows = {{.Label = "c", .Values = {}}}, .Minor = true},
  };
  std::string html = summaryReportHTML(sections);
  EXPECT_TRUE(Contains(html, "<section class=\"card\"><table><thead><tr><th>One</th><th></th></tr>"));
  EXPECT_TRUE(Contains(html,
                       "<section class=\"card wide\"><table><thead><tr><th>Wide &lt;3&gt;</th><th>x</th><th>y</th>"
                       "<th></th></tr></thead><tbody><tr><td>b</td><td>1</td><td>2</td><td>3</td></tr>"));
  EXPECT_TRUE(Contains(html,
                       "<section class=\"card minor\"><table><thead><tr><th>Small</th><th>x</th></tr></thead>"
                       "<tbody><tr><td>c</td><td></td></tr>"));
}

TEST(ReportHTML, EncodesDetailAddressesWithNamesInByteOrder) {
  QueryPairs exercise = {{"scope", "N1"}, {"scope", "N2"}, {"key", "N1"}};
  EXPECT_EQ(doraDetailHref("nfrs", exercise, "DORA", "Chapter II (Articles 5-16)"),
            "/reports/dora/detail?article=Chapter+II+%28Articles+5-16%29&amp;key=N1&amp;regulation=DORA&amp;"
            "scope=N1&amp;scope=N2&amp;show=nfrs");
  EXPECT_EQ(doraDetailHref("requirements", {{"scope", ""}}, "RTS on x", ""),
            "/reports/dora/detail?article=&amp;regulation=RTS+on+x&amp;scope=&amp;show=requirements");
}

TEST(ReportHTML, ShowsAnEmptyDoraTableAsItsSentence) {
  EXPECT_EQ(
      doraTableHTML({}, {}),
      "<section class=\"card\"><h2>Articles and the exceptions against them</h2><p class=\"muted\">No requirement "
      "linked to an NFR in scope cites DORA or an RTS.</p></section>\n");
}

}  // namespace
}  // namespace vesk::app
