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
#include "app/catalog_router.hpp"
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
#include "support/html_page.hpp"
#include "support/temp_database.hpp"

namespace vesk::app {
namespace {

using common::HtmlEscape;
using testing::Engine;
using testing::HtmlPage;
using testing::TempDatabase;

// The key holds a slash, a space, an ampersand and angle brackets, so it needs escaping as a path
// segment, as a query value and as markup.
constexpr std::string_view kAwkwardKey = "a/b c&<x>";
// The same key in form encoding, for queries: the space is a plus sign and the ampersand is %26.
// In a detail page's path the same key reads a%2Fb%20c&%3Cx%3E instead, so the two spellings
// cannot be swapped.
constexpr std::string_view kAwkwardKeyQuery = "a%2Fb+c%26%3Cx%3E";
constexpr std::string_view kUnread = "The catalogs could not be read, so there is nothing to report.";
// This and the next constant are only the openings of their sentences; they are compared with
// starts_with, so the wording after them is free to change.
constexpr std::string_view kSetSentence = "For the scope and the exceptions set on the";
constexpr std::string_view kUnsetSentence = "No scope or exceptions are set:";

// Reads a fixture file byte for byte. VESK_SOURCE_DIR from the environment wins over the directory
// compiled in. A file that cannot be opened gives an empty string, with no error raised here.
std::string Fixture(std::string_view name) {
  const char* source = std::getenv("VESK_SOURCE_DIR");
  std::filesystem::path root = source != nullptr ? source : VESK_TEST_SOURCE_DIR;
  std::ifstream in(root / "tests" / "e2e" / "fixtures" / name, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// An XPath string literal for `text`, whichever quotes it holds.
std::string Literal(std::string_view text) {
  // XPath 1.0 literals have no escape character, so the delimiter has to be a quote that the text
  // does not hold. Single quotes are tried first, then double quotes.
  if (text.find('\'') == std::string_view::npos) return "'" + std::string(text) + "'";
  if (text.find('"') == std::string_view::npos) return "\"" + std::string(text) + "\"";
  // With both kinds of quote in the text, it is cut at the single quotes and joined again by
  // concat. For a'b"c the result is concat('a', "'", 'b"c').
  std::string out = "concat(";
  // The bound includes text.size(), so a text ending in a single quote still gets its last, empty
  // piece; without it the quote at the end would be lost.
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t quote = text.find('\'', start);
    if (start > 0) out += ", \"'\", ";
    // After the last quote, the length is npos minus start, which substr cuts down to the rest of
    // the text.
    out += "'" + std::string(text.substr(start, quote - start)) + "'";
    if (quote == std::string_view::npos) break;
    start = quote + 1;
  }
  return out + ")";
}

// The cells of the figure row labelled `label` on the page, label first.
std::vector<std::string> FigureRow(const HtmlPage& page, std::string_view label) {
  // Only rows with a td as their first cell can match, so heading rows made of th are passed over.
  // A label that is not on the page gives an empty vector, and the callers' at(1) then throws and
  // fails the test.
  return page.Texts("//div[@class='reports']//tr[td[1][normalize-space()=" + Literal(label) + "]]/td");
}

// The cell texts of the list card headed `heading`.
std::vector<std::vector<std::string>> CardRows(const HtmlPage& page, std::string_view heading) {
  return page.Rows("//section[h2[normalize-space()=" + Literal(heading) + "]]");
}

// Runs against the router with both fixture catalogs imported. Call gives the page as served,
// while Catalogs and ReportOf work out the same report from the handlers' services, so a test can
// set one against the other.
class ReportPages : public CatalogRouterTest {
 protected:
  // The numbers written out in the tests, such as four Security NFRs in scope, are those of these
  // two files; a record added to either can change them.
  void SetUp() override { Open(Fixture("nist_requirements.json"), Fixture("security_nfrs.json")); }

  // Reads the catalogs afresh at each call, so it sees what the database holds at that moment. The
  // function returns a value, which rules out ASSERT; a failed read is recorded by EXPECT and
  // empty data is returned.
  ExceptionsWorkbookData Catalogs() {
    CatalogServices services = catalogServicesOf(handlers_);
    auto data = loadExceptionsWorkbookData(services);
    EXPECT_TRUE(data.ok());
    return data.ok() ? **data : ExceptionsWorkbookData{};
  }

  // Takes the raw query text, the same string a test puts after the question mark, so the page and
  // the expected report start from one exercise.
  exceptionbook::ExerciseReport ReportOf(std::string_view query) {
    ExceptionsWorkbookData data = Catalogs();
    auto exercise = exceptionbook::ExerciseFromQuery(http::Values::Parse(query).Pairs());
    return exceptionbook::ReportFor(data.nfrs, data.links, data.requirements, exercise);
  }
};

// Compares the page with the computed report and not with fixed numbers, so an error in the
// calculation itself would pass here. ReadTheScopeFromTheAddress pins the counts.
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
    // Stops at a wrong status, since the checks below would otherwise report a mismatch for each
    // figure of an error page.
    ASSERT_EQ(got.status, 200);
    EXPECT_EQ(got.headers.Value("Content-Type"), http::kHtmlType);
    exceptionbook::ExerciseReport report = ReportOf(query);
    HtmlPage page(got.body);
    for (const auto& section : exceptionbook::Summary(report.Result)) {
      EXPECT_EQ(page.Count("//div[@class='reports']/section//th[1][normalize-space()=" + Literal(section.Title) + "]"),
                1u)
          << section.Title;
      for (const auto& row : section.Rows) {
        std::vector<std::string> want = {row.Label};
        want.insert(want.end(), row.Values.begin(), row.Values.end());
        std::vector<std::string> shown = FigureRow(page, row.Label);
        // Table rows are padded with blank cells up to the widest row, so the shown row may be
        // longer than the label and its values. Cutting it drops that padding; a missing row grows
        // to blanks instead, and then fails on its label.
        shown.resize(want.size());
        EXPECT_EQ(shown, want) << row.Label;
      }
    }
    auto exceptions = CardRows(page, "Exceptions, by weight");
    // The sizes must agree before the loop, which uses one index for both lists. The order is
    // compared too, as row i must show entry i.
    ASSERT_EQ(exceptions.size(), report.Exceptions.size());
    for (std::size_t i = 0; i < exceptions.size(); ++i) {
      EXPECT_EQ(exceptions[i].front(), report.Exceptions[i].ID.empty() ? "-" : report.Exceptions[i].ID);
    }
    auto missed = CardRows(page, "Missed requirements");
    ASSERT_EQ(missed.size(), report.Missed.size());
    for (std::size_t i = 0; i < missed.size(); ++i) EXPECT_EQ(missed[i].front(), report.Missed[i].ID);
    EXPECT_EQ(page.Text("//section[h2='Exceptions, by weight']/p[@class='muted']"),
              report.Exceptions.empty() ? "No Security NFR has an exception." : "<none>");
    EXPECT_EQ(page.Text("//section[h2='Missed requirements']/p[@class='muted']"),
              report.Missed.empty() ? "No requirement is missed." : "<none>");
  }
}

// Pins how a query turns into a scope and a selection. An absent scope means the whole catalog,
// four NFRs, while an empty one means none. A key outside the scope is not counted: scope=2&key=1
// gives one in scope and zero selected, though the page still says that something is set.
TEST_P(ReportPages, ReadTheScopeFromTheAddress) {
  struct Case {
    std::string name;
    std::string query;
    std::int64_t in_scope;
    std::int64_t selected;
    std::string_view sentence;
  };
  const std::string awkward(kAwkwardKeyQuery);
  // Plus signs decode to spaces, so scope=+1+ arrives as " 1 " and matches key 1 only after
  // trimming.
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
    // The expected counts are checked twice, against the computed report and against the page,
    // which tells a wrong calculation from a wrong display.
    exceptionbook::ExerciseReport report = ReportOf(c.query);
    EXPECT_EQ(report.Result.InScope, c.in_scope);
    EXPECT_EQ(report.Result.Selected, c.selected);
    HtmlPage page(got.body);
    EXPECT_EQ(FigureRow(page, "Security NFRs in scope").at(1), std::to_string(c.in_scope));
    EXPECT_EQ(FigureRow(page, "Exceptions").at(1), std::to_string(c.selected));
    EXPECT_TRUE(page.Text("//main/p[@class='muted']").starts_with(c.sentence)) << page.Text("//main/p[@class='muted']");
  }
}

TEST_P(ReportPages, WithNothingSetShowZeroSelectionAndBothEmptyTexts) {
  HtmlPage page(Call("GET", "/reports").body);
  EXPECT_EQ(FigureRow(page, "Weight of the selection").at(1), "0");
  // With nothing selected there is no average to form, so the cell holds a dash, while the total
  // weight is a plain 0.
  EXPECT_EQ(FigureRow(page, "Average weight of a selected NFR").at(1), "-");
  EXPECT_EQ(page.Text("//section[h2='Exceptions, by weight']/p[@class='muted']"), "No Security NFR has an exception.");
  EXPECT_EQ(page.Text("//section[h2='Missed requirements']/p[@class='muted']"), "No requirement is missed.");
}

// The detail page has no tab of its own: it marks the DORA tab, and it is the one page of the
// three that must not carry the exercise script.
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
  // The assets are looked for in the body as whole texts, so the pages have to inline them
  // unchanged; a link to the file would not satisfy the check.
  const std::string script = std::string(*common::Asset("js/exercise.js"));
  const std::string style = std::string(*common::Asset("pages/reports.css"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    http::Response got = Call("GET", c.target);
    ASSERT_EQ(got.status, 200);
    EXPECT_EQ(got.headers.Value("Content-Type"), http::kHtmlType);
    HtmlPage page(got.body);
    EXPECT_EQ(page.Text("//title"), c.title);
    // The bar is the first child of main, with the page's tab marked.
    EXPECT_EQ(page.Attribute("//main/*[1]", "class"), "tabs");
    // The spaces around the class list make this match the whole word active, also among several
    // classes, and not a longer name that contains it.
    EXPECT_EQ(page.Attribute("//main/nav[1]//a[contains(concat(' ', @class, ' '), ' active ')]", "href"),
              pageui::bestMatch(c.nav_path));
    EXPECT_EQ(page.Count("//main/*[2][self::h1]"), 1u);
    EXPECT_TRUE(Contains(got.body, style));
    EXPECT_EQ(Contains(got.body, script), c.script);
    EXPECT_EQ(Contains(got.body, "exceptions.exercise"), c.script);
    // The global UI layer found both tags.
    EXPECT_EQ(page.Count("//head/style[@id='global-theme-style']"), 1u);
    EXPECT_EQ(page.Count("//head/style[@id='global-layout-style']"), 1u);
    EXPECT_EQ(page.Count("//body/style[@id='global-side-nav-style']"), 1u);
    EXPECT_EQ(page.Count("//body/button[@id='global-text-lift']"), 1u);
  }
}

TEST_P(ReportPages, EscapeAwkwardKeysAndNamesInTextAndLinks) {
  const std::string awkward(kAwkwardKeyQuery);
  http::Response got = Call("GET", "/reports?key=" + awkward + "&key=1");
  ASSERT_EQ(got.status, 200);
  HtmlPage page(got.body);
  // The path is compared after the page is parsed, when markup escaping has been undone. The
  // ampersand therefore stands bare here, as it is allowed to in a path segment, while the slash
  // is %2F so that it does not split the segment.
  const std::string link = "//a[@href='/security-nfrs/detail/a%2Fb%20c&%3Cx%3E']";
  EXPECT_EQ(page.Text(link), "Tom & \"Jerry\" <b>bold</b>");
  EXPECT_EQ(page.Attribute(link, "target"), "_blank");
  EXPECT_EQ(page.Attribute(link, "rel"), "noopener noreferrer");
  // The summary holds a b tag as text; a b element anywhere in main would mean that it was written
  // unescaped.
  EXPECT_EQ(page.Count("//main//b"), 0u) << "a summary became markup";
  EXPECT_EQ(page.Count("//td[normalize-space()='Account <Management> & \"Review\"']"), 1u);
  // A blank domain shows as "-".
  auto exceptions = CardRows(page, "Exceptions, by weight");
  ASSERT_FALSE(exceptions.empty());
  // The first cell is the record's ID, 7, and not its key, which appears only in the link. This
  // NFR is expected after the one selected by key=1.
  EXPECT_EQ(exceptions.back(), (std::vector<std::string>{"7", "Tom & \"Jerry\" <b>bold</b>", "-", "2", "Full"}));
}

TEST_P(ReportPages, DoraLinksCarryTheExerciseInFormEncoding) {
  const std::string awkward(kAwkwardKeyQuery);
  http::Response got = Call("GET", "/reports/dora?key=" + awkward + "&scope=" + awkward + "&scope=1&scope=&other=x");
  ASSERT_EQ(got.status, 200);
  HtmlPage page(got.body);
  // Parameter names come in byte order, whatever the order of the request, but the three scope
  // values keep theirs. The empty scope value is carried along and the unknown parameter other is
  // dropped.
  EXPECT_EQ(page.Text("//a[@href='/reports/dora/detail?article=Article+9&key=a%2Fb+c%26%3Cx%3E&regulation=DORA"
                      "&scope=a%2Fb+c%26%3Cx%3E&scope=1&scope=&show=nfrs']"),
            "2");
  // XPath 1.0 has no ends-with. The text show=requirements is 17 characters long, so the substring
  // starts 16 before the last one.
  EXPECT_GT(page.Count("//a[substring(@href, string-length(@href) - 16) = 'show=requirements']"), 0u);
  EXPECT_FALSE(Contains(got.body, "other=x"));
}

// A citation that nothing in scope reaches gives 404, whether it is unknown or merely out of
// scope: Article 30 is found with scope=4 but not with scopes 1 and 2. A missing show and an
// unknown one share a different 404 text. The 404 pages fall back to the plain heading DORA.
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
    // The raw body is searched here, not the parsed page, so the expected text has to be escaped
    // first.
    EXPECT_TRUE(Contains(got.body, "<h1>" + HtmlEscape(c.heading) + "</h1>"));
    EXPECT_TRUE(Contains(got.body, "<p class=\"lead\">" + HtmlEscape(c.lead) + "</p>"));
    // Checked for the 404 answers as well, so that a reader who followed a stale address can still
    // get back.
    EXPECT_TRUE(Contains(got.body, ">Back to DORA</a>"));
  }
}

TEST_P(ReportPages, DoraDetailListsEscapeAndMarkTheExceptions) {
  const std::string awkward(kAwkwardKeyQuery);
  http::Response got =
      Call("GET", "/reports/dora/detail?key=" + awkward + "&regulation=DORA&article=Article+9&show=nfrs&scope=");
  // An empty scope reaches nothing.
  EXPECT_EQ(got.status, 404);
  // The way back keeps the exercise, including the empty scope, and leaves out regulation, article
  // and show, which belong to the detail page alone.
  EXPECT_EQ(HtmlPage(got.body).Text("//a[@href='/reports/dora?key=a%2Fb+c%26%3Cx%3E&scope=']"), "Back to DORA");

  got = Call("GET", "/reports/dora/detail?key=" + awkward + "&regulation=DORA&article=Article+9&show=nfrs");
  ASSERT_EQ(got.status, 200);
  HtmlPage page(got.body);
  const std::string link = "//a[@href='/security-nfrs/detail/a%2Fb%20c&%3Cx%3E']";
  EXPECT_EQ(page.Text(link), "Tom & \"Jerry\" <b>bold</b>");
  EXPECT_EQ(page.Attribute(link, "rel"), "noopener noreferrer");
  auto rows = CardRows(page, "Security NFRs in scope");
  std::vector<std::vector<std::string>> tails;
  // Keeps the last three cells of each row, which are enough to tell a selected NFR, marked Full,
  // from one in scope without an exception, marked with a dash. The iterator arithmetic needs rows
  // of at least three cells.
  for (auto row : rows) tails.push_back(std::vector<std::string>(row.end() - 3, row.end()));
  // The tails are searched for and not indexed, so this test does not depend on the order of the
  // rows.
  EXPECT_NE(std::find(tails.begin(), tails.end(), std::vector<std::string>{"-", "2", "Full"}), tails.end());
  EXPECT_NE(std::find(tails.begin(), tails.end(), std::vector<std::string>{"Identity", "5", "-"}), tails.end());
}

// The two overview pages answer 200 with a sentence in place of the figures, but the detail page
// answers 500 for the same failure.
TEST_P(ReportPages, ShowTheCatalogReadFailureInsteadOfTheFigures) {
  ASSERT_TRUE(conn_->Exec("DROP TABLE security_nfrs").ok());
  for (std::string_view target : {"/reports", "/reports?key=1", "/reports/dora"}) {
    SCOPED_TRACE(target);
    http::Response got = Call("GET", target);
    EXPECT_EQ(got.status, 200);
    HtmlPage page(got.body);
    // Comparing all children with a single sentence also proves that no figure table is left
    // beside it.
    EXPECT_EQ(page.Texts("//div[@class='reports']/*"), std::vector<std::string>{std::string(kUnread)});
    EXPECT_EQ(page.Count("//div[@class='lists']/*"), 0u);
  }
  http::Response detail = Call("GET", "/reports/dora/detail?regulation=DORA&article=Article+28&show=nfrs");
  EXPECT_EQ(detail.status, 500);
  EXPECT_EQ(HtmlPage(detail.body).Text("//p[@class='lead']"),
            "The catalogs could not be read, so there is nothing to list.");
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
    // The dropped tables stay dropped, so the order of the cases matters. In the second round both
    // the links and the requirements are unreadable, yet the links are named, because they are
    // read first. With security_nfrs dropped earlier, the later cases would all report that table.
    SCOPED_TRACE(c.table);
    ASSERT_TRUE(conn_->Exec("DROP TABLE " + c.table).ok());
    CatalogServices services = catalogServicesOf(handlers_);
    auto data = loadExceptionsWorkbookData(services);
    ASSERT_FALSE(data.ok());
    EXPECT_TRUE(data.error().Message().starts_with(c.prefix)) << data.error().Message();
  }
}

// The 2,000 generated keys name no record in the fixture, so they must add nothing to the counts;
// a query with 2,001 scopes and 2,001 keys still has to be read to its end, where the real key 1
// stands.
TEST_P(ReportPages, ServeAnExerciseOfTwoThousandKeys) {
  std::string query;
  // Each piece ends in an ampersand, so the last pair can be appended directly.
  for (int i = 0; i < 2000; ++i) query += fmt::format("scope=nfr-{}&key=nfr-{}&", i, i);
  query += "scope=1&key=1";
  http::Response got = Call("GET", "/reports?" + query);
  EXPECT_EQ(got.status, 200);
  HtmlPage page(got.body);
  EXPECT_EQ(FigureRow(page, "Security NFRs in scope").at(1), "1");
  EXPECT_EQ(FigureRow(page, "Exceptions").at(1), "1");
}

// Runs the ReportPages tests once for each engine and puts the engine's name into the test name.
// The plain TEST cases below need no database and run once.
INSTANTIATE_TEST_SUITE_P(Engines, ReportPages, ::testing::Values(Engine::SQLite, Engine::Postgres),
                         [](const auto& param_info) { return std::string(testing::EngineName(param_info.param)); });

// Handlers without catalogs give null services, and loading from such services must return an
// error before it uses them.
TEST(ReportData, RefusesMissingCatalogServices) {
  auto data = loadExceptionsWorkbookData(CatalogServices{});
  ASSERT_FALSE(data.ok());
  EXPECT_EQ(data.error().Message(), "the catalog services are not available");
  Handlers none;
  CatalogServices services = catalogServicesOf(none);
  EXPECT_EQ(services.nfrs, nullptr);
  EXPECT_EQ(services.links, nullptr);
  EXPECT_EQ(services.requirements, nullptr);
}

// Calls the page handlers directly, without the router and its middleware, and with null services.
TEST(ReportPage, WithoutCatalogServicesStillAnswers200) {
  http::Request request = http::MakeRequest("GET", "/reports?key=1");
  http::Response got = reportsPage(CatalogServices{})(request);
  EXPECT_EQ(got.status, 200);
  EXPECT_TRUE(Contains(got.body, kUnread));
  // No citation is given, yet the answer is 500 and not 404: the failed read takes precedence over
  // an address that finds nothing.
  request = http::MakeRequest("GET", "/reports/dora/detail?show=nfrs");
  EXPECT_EQ(doraDetailPage(CatalogServices{})(request).status, 500);
}

// The separator belongs between two letters that are present: without C the result is "I | A",
// with no bar in front.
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

// Listed decides whether the ID becomes a link. In the path the space, the slash and the quotes
// are percent-encoded and the ampersand is kept. A blank name or family shows as a dash.
TEST(ReportHTML, LinksListedMissedRequirementsByTheirEscapedSegment) {
  exceptionbook::MissedRequirement listed;
  listed.ID = "AB-1 x/y&\"q\"";
  listed.Name = "";
  listed.Family = "AB";
  listed.Listed = true;
  exceptionbook::MissedRequirement unlisted;
  unlisted.ID = "ZZ-9 <b>";
  unlisted.Name = "from the link <row>";
  HtmlPage page(missedRequirementsHTML({listed, unlisted}).str());
  EXPECT_EQ(page.Rows("//section"),
            (std::vector<std::vector<std::string>>{{"AB-1 x/y&\"q\"", "-", "AB", ""},
                                                   {"ZZ-9 <b>", "from the link <row>", "-", ""}}));
  EXPECT_EQ(page.Attribute("//tr[1]/td[1]/a", "href"), "/requirements/detail/AB-1%20x%2Fy&%22q%22");
  EXPECT_EQ(page.Attribute("//tr[1]/td[1]/a", "target"), "_blank");
  EXPECT_EQ(page.Count("//tr[2]//a"), 0u) << "an unlisted requirement has no page to link to";
  EXPECT_EQ(page.Count("//tr[2]//b"), 0u);
}

// The table is as wide as its columns or its longest row, whichever is more. Two columns with a
// row of three values get one blank heading, and one column with a row of no values gets one blank
// cell.
TEST(ReportHTML, SizesSummaryCardsByTheirColumns) {
  std::vector<exceptionbook::SummarySection> sections = {
      {.Title = "One", .Columns = {}, .Rows = {{.Label = "a", .Values = {"1"}}}, .Minor = false},
      {.Title = "Wide <3>", .Columns = {"x", "y"}, .Rows = {{.Label = "b", .Values = {"1", "2", "3"}}}, .Minor = false},
      {.Title = "Small", .Columns = {"x"}, .Rows = {{.Label = "c", .Values = {}}}, .Minor = true},
  };
  HtmlPage page(summaryReportHTML(sections).str());
  EXPECT_EQ(page.Attributes("//section", "class"), (std::vector<std::string>{"card", "card wide", "card minor"}));
  EXPECT_EQ(page.Texts("//section[1]//th"), (std::vector<std::string>{"One", ""}));
  EXPECT_EQ(page.Texts("//section[2]//th"), (std::vector<std::string>{"Wide <3>", "x", "y", ""}));
  EXPECT_EQ(page.Rows("//section[2]"), (std::vector<std::vector<std::string>>{{"b", "1", "2", "3"}}));
  EXPECT_EQ(page.Texts("//section[3]//th"), (std::vector<std::string>{"Small", "x"}));
  EXPECT_EQ(page.Rows("//section[3]"), (std::vector<std::vector<std::string>>{{"c", ""}}));
}

// The exercise gives scope before key, but the address sorts the names: article, key, regulation,
// scope, show. Repeated scopes stay in their given order. An empty reference is still written, as
// article= with no value.
TEST(ReportHTML, EncodesDetailAddressesWithNamesInByteOrder) {
  QueryPairs exercise = {{"scope", "N1"}, {"scope", "N2"}, {"key", "N1"}};
  EXPECT_EQ(doraDetailHref("nfrs", exercise, "DORA", "Chapter II (Articles 5-16)"),
            "/reports/dora/detail?article=Chapter+II+%28Articles+5-16%29&key=N1&regulation=DORA&"
            "scope=N1&scope=N2&show=nfrs");
  EXPECT_EQ(doraDetailHref("requirements", {{"scope", ""}}, "RTS on x", ""),
            "/reports/dora/detail?article=&regulation=RTS+on+x&scope=&show=requirements");
}

// The table puts each figure's address together from pieces of the exercise
// encoded once; every link must read as doraDetailHref's own address, also
// for names that sort before, between and after the three it adds and for
// values that need escaping in both the address and the markup.
TEST(ReportHTML, LinksEachDoraFigureToItsDetailAddress) {
  // The four counts differ, so the link texts 3, 4, 1, 2 checked at the end also prove which
  // figure each link belongs to. The dash in the reference is outside ASCII, which brings encoding
  // of several bytes into the address.
  exceptionbook::DORARow chapter;
  chapter.Regulation = "DORA";
  chapter.Reference = "Chapter II (Articles 5\u201316)";
  chapter.Title = "ICT risk";
  chapter.NFRsInScope = 3;
  chapter.RequirementsInScope = 4;
  exceptionbook::DORARow rts;
  rts.Regulation = "RTS on <ICT> & \"risk\"";
  rts.Reference = "";
  rts.NFRsInScope = 1;
  rts.RequirementsInScope = 2;
  // The last exercise surrounds the added article, regulation and show: a sorts before them, b and
  // s between them, shows and zz after. It also repeats those three names itself, so the order
  // among equal names has to match as well.
  const std::vector<QueryPairs> exercises = {
      {},
      {{"scope", ""}},
      {{"scope", "N1"}, {"key", "a/b c&<x>"}, {"partial", "a/b c&<x>"}, {"scope", "N2"}, {"key", "N1"}},
      {{"zz", "last"},
       {"a", "first"},
       {"article", "as given"},
       {"b", "x"},
       {"regulation", "r'q"},
       {"s", ""},
       {"show", "shown"},
       {"shows", "\"y\""},
       {"article", "again"}},
  };
  for (const QueryPairs& exercise : exercises) {
    SCOPED_TRACE(http::FormEncode(exercise));
    const std::string html = doraTableHTML({chapter, rts}, exercise).str();
    HtmlPage page(html);
    std::vector<std::string> want;
    for (const auto* row : {&chapter, &rts}) {
      for (std::string_view show : {"nfrs", "requirements"}) {
        want.push_back(doraDetailHref(show, exercise, row->Regulation, row->Reference));
        // Searching the raw markup checks the escaping of the attribute, which the parsed page can
        // no longer show.
        EXPECT_TRUE(Contains(html, "<a href=\"" + HtmlEscape(want.back()) + "\">"));
      }
    }
    // Comparing the full list shows that there are no further links and that they run row by row,
    // NFRs before requirements.
    EXPECT_EQ(page.Attributes("//a", "href"), want);
    EXPECT_EQ(page.Texts("//a"), (std::vector<std::string>{"3", "4", "1", "2"}));
  }
}

// With no rows the card keeps its heading, and the sentence takes the place of the whole table,
// headings included.
TEST(ReportHTML, ShowsAnEmptyDoraTableAsItsSentence) {
  HtmlPage page(doraTableHTML({}, {}).str());
  EXPECT_EQ(page.Text("//section/h2"), "Articles and the exceptions against them");
  EXPECT_EQ(page.Text("//section/p[@class='muted']"), "No requirement linked to an NFR in scope cites DORA or an RTS.");
  EXPECT_EQ(page.Count("//table"), 0u);
}

}  // namespace
}  // namespace vesk::app
