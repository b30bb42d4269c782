// The Security NFR routes through the real router over a real database:
// answer bytes, statuses and messages, uploads, the rebuild after each change
// (and none after a weight change), and the detail page.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <regex>
#include <string>

#include "db/db.hpp"
#include "http/http.hpp"
#include "nfrlink/handler.hpp"
#include "requirementcatalog/handler.hpp"
#include "securitynfr/handler.hpp"
#include "support/html_page.hpp"
#include "support/router_fixture.hpp"

namespace vesk::securitynfr {
namespace {

using testing::Engine;

constexpr std::string_view kRequirements = R"({"1": {"nist": {"control_id": "AC-2", "name": "Accounts"}},
  "2": {"nist": {"control_id": "AC-3", "name": "Access"}}})";

// The mappings are chosen for their link figures. AC-3 and AC-2 match the requirements above, ZZ-1
// matches none, and the empty text and "none" count as unmapped, giving 2 matched, 1 unmatched and
// 2 unmapped. Without the requirements, all three names are unmatched. The spaces around one
// domain, the markup in one summary and the numeric ID serve other tests.
constexpr std::string_view kCatalog = R"({
  "10": {"Summary": "Second <b>", "ID": 12, "Domain": " Access Control ", "NIST Mapping": "AC-3", "Weight": 5},
  "2": {"Summary": "First", "ID": "A-7", "Domain": "Access Control", "NIST Mapping": "AC-2, ZZ-1",
        "Description": "Line one\nline two"},
  "3": {"Summary": "Third", "Domain": "", "NIST Mapping": ""},
  "4": {"Summary": "Fourth", "Domain": "Audit", "NIST Mapping": "none"}
})";

// Sends requests through the router of the base fixture, on a database of the engine under test.
class NFRHTTP : public testing::RouterTest {
 protected:
  // The requirements go in first, so that the links built by the second import find AC-2 and AC-3.
  // Tests that use this start from link figures of 2, 1 and 2.
  void ImportBoth() {
    ASSERT_EQ(Call("POST", "/requirements/import", std::string(kRequirements), "application/json").status, 200);
    http::Response r = Call("POST", "/security-nfrs/import", std::string(kCatalog), "application/json");
    ASSERT_EQ(r.status, 200) << r.body;
  }
};

TEST_P(NFRHTTP, ImportsAndAnswersTheFiguresWithTheLinkCounts) {
  ASSERT_EQ(Call("POST", "/requirements/import", std::string(kRequirements), "application/json").status, 200);
  // The body is written by hand, so its line ends must be CRLF and its delimiter must be the
  // header's boundary with two hyphens in front. The last delimiter has two more at its end.
  std::string multipart = fmt::format(
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"n.json\"\r\n\r\n{}\r\n--XyZ--\r\n", kCatalog);
  http::Response r = Call("POST", "/security-nfrs/import", multipart, "multipart/form-data; boundary=XyZ");
  EXPECT_EQ(r.status, 200);
  // Links are counted by mapped name and not by record: record 2 adds one match and one miss.
  EXPECT_EQ(r.body, R"({"added":4,"imported":4,"links":{"matched":2,"unmatched":1,"unmapped":2},"removed":0})");
}

// Covers the checks an upload passes in turn: finding the file, its content, its shape and its
// size. Only the size answers 413; the rest are 400.
TEST_P(NFRHTTP, RefusesUploadsWithTheRightStatus) {
  struct Case {
    const char* name;
    std::string body;
    const char* content_type;
    int status;
    std::string want;  // whole body, or prefix when it ends without a brace
  } cases[] = {
      {"multipart without file", "--XyZ\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n{}\r\n--XyZ--\r\n",
       "multipart/form-data; boundary=XyZ", 400, R"({"error":"no catalog file was uploaded: )"},
      {"blanks", "  \n \r\n", "application/json", 400, R"({"error":"the uploaded file is empty"})"},
      {"not a catalog", "[]", "application/json", 400, R"({"error":"not a Security NFR catalog file)"},
      {"over the cap", std::string(catalogfile::kMaxUploadBytes + 1, '{'), "application/json", 413,
       R"({"error":"failed to read the uploaded file: http: request body too large"})"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The body is moved because one of them is as large as the upload limit. This is why the loop
    // takes the cases by non-const reference, and a case cannot be sent twice.
    http::Response r = Call("POST", "/security-nfrs/import", std::move(c.body), c.content_type);
    EXPECT_EQ(r.status, c.status);
    // Where the tail of a message is not pinned, the expected text stops early and only the start
    // is compared.
    if (c.want.ends_with("}")) {
      EXPECT_EQ(r.body, c.want);
    } else {
      EXPECT_TRUE(r.body.starts_with(c.want)) << r.body;
    }
  }
  // No refused upload may leave a record behind.
  EXPECT_EQ(Call("GET", "/security-nfrs/data").body, "[]");
}

// Media type and parameter names are matched without regard to case, but the boundary's value
// keeps its case and may be quoted. The cases share one database and depend on their order: the
// first adds four records, so the second, with the same file, adds none.
TEST_P(NFRHTTP, ReadsAMultipartUploadWhateverTheCaseOfItsMediaType) {
  // The field name is the part that varies: the handler looks for "file", so the same content
  // under "other" counts as no upload.
  auto multipart = [](std::string_view field) {
    return fmt::format(
        "--XyZ\r\nContent-Disposition: form-data; name=\"{}\"; filename=\"n.json\"\r\n\r\n{}\r\n--XyZ--\r\n", field,
        kCatalog);
  };
  struct Case {
    const char* content_type;
    std::string body;
    int status;
    std::string want;
  } cases[] = {
      {"Multipart/Form-Data; boundary=XyZ", multipart("file"), 200,
       R"({"added":4,"imported":4,"links":{"matched":0,"unmatched":3,"unmapped":2},"removed":0})"},
      {"MULTIPART/FORM-DATA; BOUNDARY=\"XyZ\"", multipart("file"), 200,
       R"({"added":0,"imported":4,"links":{"matched":0,"unmatched":3,"unmapped":2},"removed":0})"},
      // Neither is taken whole as the file.
      {"Multipart/Form-Data; boundary=XyZ", multipart("other"), 400,
       R"({"error":"no catalog file was uploaded: http: no such file"})"},
      {"Multipart/Mixed; boundary=XyZ", std::string(kCatalog), 400,
       R"({"error":"no catalog file was uploaded: request Content-Type isn't multipart/form-data"})"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.content_type);
    http::Response r = Call("POST", "/security-nfrs/import", std::move(c.body), c.content_type);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.want);
  }
}

// An empty catalog must answer an empty array, not null, as a client will loop over it.
TEST_P(NFRHTTP, ListsInRecordKeyOrderWithFilters) {
  EXPECT_EQ(Call("GET", "/security-nfrs/data").body, "[]");
  ImportBoth();
  // A-7 occurs only as an ID, so this shows that the search covers that field. The full body also
  // pins the order of the fields and the weight of 3 given to an entry without one.
  http::Response one = Call("GET", "/security-nfrs/data?search=A-7");
  EXPECT_EQ(
      one.body,
      R"([{"key":"2","id":"A-7","summary":"First","issue_type":"","description":"Line one\nline two",)"
      R"("nist_mapping":"AC-2, ZZ-1","additional_details":"","implementation":"","domain":"Access Control","weight":3}])");
  std::string all = Call("GET", "/security-nfrs/data").body;
  // As plain text "10" would sort before "2"; the list orders such keys by number.
  EXPECT_LT(all.find(R"("key":"2")"), all.find(R"("key":"10")"));
  EXPECT_NE(all.find(R"("summary":"Second \u003cb\u003e")"), std::string::npos);
  EXPECT_NE(Call("GET", "/security-nfrs/data?domain=audit").body.find(R"("key":"4")"), std::string::npos);
}

TEST_P(NFRHTTP, ListsDistinctTrimmedDomainsAndTheFileShapedObject) {
  ImportBoth();
  // Two records share a domain once the spaces are trimmed, and the record with an empty domain
  // adds nothing, so four records give two names.
  EXPECT_EQ(Call("GET", "/security-nfrs/domains").body, R"(["Access Control","Audit"])");
  EXPECT_EQ(Call("GET", "/security-nfrs/json/data?domain=Audit").body,
            R"({"4":{"Summary":"Fourth","ID":"","Issue Type":"","Description":"","NIST Mapping":"none",)"
            R"("Additional Details":"","Implementation":"","Domain":"Audit","Weight":3}})");
  std::string all = Call("GET", "/security-nfrs/json/data").body;
  // Object keys follow text order, so "10" comes first here, unlike in the list. The ID is always
  // text in this answer, while the exported file below writes the same ID as a number.
  EXPECT_TRUE(all.starts_with(R"({"10":{"Summary":"Second \u003cb\u003e","ID":"12",)")) << all;
  http::Response exported = Call("GET", "/security-nfrs/export/json");
  EXPECT_NE(exported.body.find(R"("ID": 12,)"), std::string::npos) << exported.body;
}

// An empty catalog answers 404 with a reason, so that nobody saves a file that holds nothing.
TEST_P(NFRHTTP, ExportsTheCatalogFileWithItsHeadersOrRefusesAnEmptyCatalog) {
  http::Response empty = Call("GET", "/security-nfrs/export/json");
  EXPECT_EQ(empty.status, 404);
  EXPECT_EQ(empty.body, R"({"error":"the Security NFR catalog is empty: there is nothing to export"})");
  ImportBoth();
  http::Response r = Call("GET", "/security-nfrs/export/json");
  EXPECT_EQ(r.status, 200);
  // The name carries eight digits, a hyphen and six digits that change with each call, so the
  // header is matched by pattern. The match must cover the whole value.
  EXPECT_TRUE(std::regex_match(std::string(r.headers.Value("Content-Disposition")),
                               std::regex(R"(attachment; filename="security_nfrs-\d{8}-\d{6}\.json")")));
  EXPECT_EQ(r.headers.Value("X-Record-Count"), "4");
  EXPECT_EQ(r.headers.Value("Cache-Control"), "no-store");
  EXPECT_EQ(r.headers.Value("Content-Type"), http::kJsonType);
  // A second service on the same connection produces the expected file, which shows that the route
  // sends those bytes unchanged.
  auto file = Service(NewSQLiteRepository(*conn_)).ExportJSON();
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(r.body, file->Bytes);
}

TEST_P(NFRHTTP, UpdatesDeletesAndRebuildsTheLinksButNotForAWeight) {
  ImportBoth();
  // The figures read matched, unmatched and unmapped, as left by the shared catalog.
  EXPECT_EQ(LinkCounts(), "2/1/2");
  // The key comes from the path, and a PUT to an unused key creates the record. Its one mapping to
  // AC-2 raises the matched figure from 2 to 3.
  http::Response created = Call("PUT", "/security-nfrs/17", R"({"summary": "New", "nist_mapping": "AC-2"})");
  EXPECT_EQ(created.status, 200);
  EXPECT_EQ(created.body,
            R"({"key":"17","id":"","summary":"New","issue_type":"","description":"","nist_mapping":"AC-2",)"
            R"("additional_details":"","implementation":"","domain":"","weight":3})");
  EXPECT_EQ(LinkCounts(), "3/1/2");
  http::Response weighted = Call("PUT", "/security-nfrs/17/weight", R"({"weight": 4})");
  EXPECT_EQ(weighted.status, 200);
  EXPECT_NE(weighted.body.find(R"("weight":4})"), std::string::npos);
  // The body has no weight, so the 4 just set must survive instead of falling back to 3.
  http::Response kept = Call("PUT", "/security-nfrs/17", R"({"summary": "New", "nist_mapping": "AC-2"})");
  EXPECT_NE(kept.body.find(R"("weight":4})"), std::string::npos);
  http::Response deleted = Call("DELETE", "/security-nfrs/17");
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.body, "");
  // Deleting the record must take its link along, which brings the figures back to where they
  // began.
  EXPECT_EQ(LinkCounts(), "2/1/2");
}

// A weight of the wrong form, such as "3" in quotes or 3.0, makes the body invalid, while a whole
// number out of range gets the weight message. An explicit 0 is refused here, although leaving the
// weight out is allowed. On the weight route a missing or null value counts as out of range.
TEST_P(NFRHTTP, RefusesBadChangesWithTheirMessages) {
  ImportBoth();
  const std::string weight_message = R"({"error":"weight must be a whole number from 1 to 5"})";
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    int status;
    std::string want;
  } cases[] = {
      {"PUT", "/security-nfrs/17", "", 400, R"({"error":"invalid JSON body"})"},
      {"PUT", "/security-nfrs/17", R"({"summary": "x", "weight": "3"})", 400, R"({"error":"invalid JSON body"})"},
      {"PUT", "/security-nfrs/17", R"({"summary": "x", "weight": 3.0})", 400, R"({"error":"invalid JSON body"})"},
      {"PUT", "/security-nfrs/17", R"({"summary": "x", "weight": 6})", 400, weight_message},
      {"PUT", "/security-nfrs/17", R"({"summary": "x", "weight": 0})", 400, weight_message},
      {"PUT", "/security-nfrs/17", R"({"summary": "  "})", 400, R"({"error":"summary is required"})"},
      {"PUT", "/security-nfrs/2/weight", "{}", 400, weight_message},
      {"PUT", "/security-nfrs/2/weight", R"({"weight": null})", 400, weight_message},
      {"PUT", "/security-nfrs/2/weight", R"({"weight": 9})", 400, weight_message},
      {"PUT", "/security-nfrs/2/weight", "nope", 400, R"({"error":"invalid JSON body"})"},
      {"PUT", "/security-nfrs/17/weight", R"({"weight": 2})", 404, R"({"error":"security NFR not found"})"},
      {"DELETE", "/security-nfrs/17", "", 404, R"({"error":"security NFR not found"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body);
    http::Response r = Call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.want);
  }
  // Several cases aimed at key 17, which did not exist; none of them may have created it.
  EXPECT_EQ(Call("GET", "/security-nfrs/data?search=17").body, "[]");
}

// PostgreSQL would store "Policy" and answer success; every engine refuses a
// text holding a NUL instead, naming the entry and the field, and stores nothing.
TEST_P(NFRHTTP, RefusesATextHoldingANulOnImportAndUpdateAndStoresNothing) {
  http::Response imported = Call("POST", "/security-nfrs/import",
                                 R"({"1": {"Summary": "Policy\u0000Hidden tail", "ID": 1}})", "application/json");
  EXPECT_EQ(imported.status, 400);
  EXPECT_EQ(imported.body,
            R"({"error":"not a Security NFR catalog file: entry \"1\": json: \"Summary\" holds a NUL character"})");
  EXPECT_EQ(Call("GET", "/security-nfrs/data").body, "[]");

  // The refused import is checked on an empty catalog first. The updates then need stored records
  // and links that they could damage.
  ImportBoth();
  // Whole answers are kept for comparison, so a change to any listed field would show, not just a
  // new or lost key.
  std::string before = Call("GET", "/security-nfrs/data").body;
  std::string links = LinkCounts();
  struct Case {
    const char* target;
    const char* body;
    const char* want;
  } cases[] = {
      {"/security-nfrs/2", R"({"summary": "Policy\u0000Hidden tail"})",
       R"({"error":"entry \"2\": json: \"summary\" holds a NUL character"})"},
      {"/security-nfrs/17", R"({"summary": "New", "ID": "A\u0000"})",
       R"({"error":"entry \"17\": json: \"id\" holds a NUL character"})"},
      {"/security-nfrs/17", R"({"summary": "New", "nist_mapping": "AC-2\u0000, AC-3"})",
       R"({"error":"entry \"17\": json: \"nist_mapping\" holds a NUL character"})"},
      {"/security-nfrs/17", R"({"summary": "New", "domain": "\u0000"})",
       R"({"error":"entry \"17\": json: \"domain\" holds a NUL character"})"},
      {"/security-nfrs/2%00x", R"({"summary": "New"})",
       R"({"error":"entry \"2\\x00x\": the key holds a NUL character"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.body);
    http::Response r = Call("PUT", c.target, c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, c.want);
  }
  EXPECT_EQ(Call("GET", "/security-nfrs/data").body, before);
  EXPECT_EQ(LinkCounts(), links);
}

TEST_P(NFRHTTP, AFailedRebuildAnswers500AndKeepsTheChange) {
  // A second set of handlers is built by hand, so that the NFR handler gets links that fail while
  // the rest works on the same database.
  app::Handlers handlers;
  handlers.requirements = requirementcatalog::NewHandler(
      requirementcatalog::Service(requirementcatalog::NewSQLiteRepository(*conn_)), nullptr);
  handlers.nfrs = NewHandler(Service(NewSQLiteRepository(*conn_)), std::make_shared<testing::FailingLinks>());
  handlers.links = nfrlink::NewHandler(std::make_shared<nfrlink::Service>(*conn_));
  // This router is separate from the fixture's, so each call below must pass it. A call without it
  // would reach handlers whose links work.
  http::Router router;
  app::registerCatalogRoutes(router, handlers, false);
  http::Response imported = Call("POST", "/security-nfrs/import", std::string(kCatalog), "application/json", &router);
  // The records are committed before the links are rebuilt, so a 500 here does not mean that
  // nothing was stored. The message says which half succeeded.
  EXPECT_EQ(imported.status, 500);
  EXPECT_EQ(
      imported.body,
      R"({"error":"the Security NFRs were imported, but linking them to the requirements failed: links are down"})");
  http::Response updated = Call("PUT", "/security-nfrs/3", R"({"summary": "Renamed"})", "", &router);
  EXPECT_EQ(updated.status, 500);
  EXPECT_EQ(updated.body, R"({"error":"failed to rebuild NFR-requirement links"})");
  // The new summary can be found, so the update stayed in place although its answer was 500.
  EXPECT_NE(Call("GET", "/security-nfrs/data?search=Renamed", "", "", &router).body.find(R"("key":"3")"),
            std::string::npos);
  // With links that always fail, a 200 is the proof that changing a weight does not rebuild them.
  EXPECT_EQ(Call("PUT", "/security-nfrs/3/weight", R"({"weight": 1})", "", &router).status, 200);
  // Deletion follows the same rule: the answer is 500, but the next search no longer finds the
  // record.
  EXPECT_EQ(Call("DELETE", "/security-nfrs/3", "", "", &router).status, 500);
  EXPECT_EQ(Call("GET", "/security-nfrs/data?search=Renamed", "", "", &router).body, "[]");
}

TEST_P(NFRHTTP, RendersThePrintableDetailPage) {
  ImportBoth();
  // %20 is an encoded space, so the key arrives as " 10 " and must be trimmed before the lookup.
  http::Response r = Call("GET", "/security-nfrs/detail/%2010%20");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Value("Content-Type"), http::kHtmlType);
  testing::HtmlPage page(r.body);
  EXPECT_EQ(page.Text("//title"), "Security NFR Detail · VESK");
  // The page is parsed, so this is the text a reader sees. The summary's tag must come out as
  // characters, and the next check makes sure that it did not become an element.
  EXPECT_EQ(page.Text("//h1"), "Second <b>");
  EXPECT_EQ(page.Count("//h1/b"), 0u);
  // An empty value keeps its separator, which leaves two bars in a row.
  EXPECT_EQ(page.Text("//p[@class='meta']"), "Key 10 | | Access Control | Weight 5 of 5");
  EXPECT_EQ(page.Texts("//section[@class='grid']/article/h2"),
            (std::vector<std::string>{"NIST Mapping", "Description", "Additional Details", "Implementation"}));
  // Missing texts show as N/A, but an empty NIST mapping stays blank, as record 3 shows further
  // down.
  EXPECT_EQ(page.Texts("//section[@class='grid']/article/div[@class='text']"),
            (std::vector<std::string>{"AC-3", "N/A", "N/A", "N/A"}));
  EXPECT_EQ(page.Attribute("//main/*[1]", "class"), "tabs");
  http::Response empty_mapping = Call("GET", "/security-nfrs/detail/3");
  EXPECT_EQ(testing::HtmlPage(empty_mapping.body).Text("//article[h2='NIST Mapping']/div[@class='text']"), "");
  // An unknown key answers in plain text, although the page itself is HTML.
  http::Response missing = Call("GET", "/security-nfrs/detail/99");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.headers.Value("Content-Type"), http::kTextType);
  EXPECT_EQ(missing.body, "Security NFR not found");
}

// Checks the markup as served, before any script has run, so the texts are the starting ones. The
// ids are looked up one by one and must stay stable.
TEST_P(NFRHTTP, ServesTheListPageWithItsControlsAndTheWeightMaximum) {
  http::Response r = Call("GET", "/security-nfrs");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Value("Content-Type"), http::kHtmlType);
  testing::HtmlPage page(r.body);
  EXPECT_EQ(page.Text("//title"), "Security NFRs · VESK");
  EXPECT_EQ(page.Attribute("//main/*[1]", "class"), "tabs");
  // Padding the class list with spaces matches "active" as a whole word, so a class that merely
  // contains it does not count.
  EXPECT_EQ(page.Attribute("//main/nav//a[contains(concat(' ', @class, ' '), ' active ')]", "href"), "/security-nfrs");
  // The limit is compared with the constant, so the page cannot drift away from the range the
  // service enforces.
  EXPECT_EQ(page.Attribute("//main", "data-weight-max"), std::to_string(kMaxWeight));
  EXPECT_EQ(page.Text("//main/h1"), "Security NFRs");
  EXPECT_EQ(page.Text("//*[@id='filtersToggle']/*[@class='filters-label']"), "Search & Domain");
  EXPECT_EQ(page.Attribute("//*[@id='filtersToggle']", "aria-controls"), "filtersBody");
  EXPECT_EQ(page.Attribute("//*[@id='searchInput']", "placeholder"), "Search key, ID, or summary");
  struct Case {
    std::string_view id;
    std::string_view text;
  };
  for (const Case& c : std::initializer_list<Case>{{"resetBtn", "Reset"},
                                                   {"status", "Loading security NFRs..."},
                                                   {"selection", "No NFR selected"},
                                                   {"editBtn", "Edit"},
                                                   {"detailToggleLabel", "Hide"},
                                                   {"detail", "Select an NFR row to inspect details."}}) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(page.Text(fmt::format("//*[@id='{}']", c.id)), c.text);
  }
  // Nothing is selected when the page loads, so there is nothing to edit yet.
  EXPECT_EQ(page.Count("//*[@id='editBtn'][@disabled]"), 1u);
  EXPECT_EQ(page.Count("//*[@id='layout']//*[@id='rows']"), 1u);
  EXPECT_EQ(page.Count("//*[@id='filtersBody']//*[@id='domainChips']"), 1u);
}

TEST_P(NFRHTTP, ServesTheEditorWithTheWeightChoicesFromTheWeightRange) {
  http::Response r = Call("GET", "/security-nfrs/manage");
  EXPECT_EQ(r.status, 200);
  testing::HtmlPage page(r.body);
  EXPECT_EQ(page.Text("//title"), "Security NFR Editor · VESK");
  EXPECT_EQ(page.Attribute("//main/*[1]", "class"), "tabs");
  EXPECT_EQ(page.Attribute("//main/nav//a[contains(concat(' ', @class, ' '), ' active ')]", "href"),
            "/security-nfrs/manage");
  // The labels mark both ends of the range and the default; the plain values are checked apart
  // from them, since those are what the form sends.
  EXPECT_EQ(page.Texts("//select[@id='nfrWeight']/option"),
            (std::vector<std::string>{"1 - lowest", "2", "3 - default", "4", "5 - highest"}));
  EXPECT_EQ(page.Attributes("//select[@id='nfrWeight']/option", "value"),
            (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  // The markup preselects no weight, not even the default. The default is given in an attribute of
  // the main element instead.
  EXPECT_EQ(page.Count("//select[@id='nfrWeight']/option[@selected]"), 0u);
  EXPECT_EQ(page.Attribute("//main", "data-weight-min"), std::to_string(kMinWeight));
  EXPECT_EQ(page.Attribute("//main", "data-weight-max"), std::to_string(kMaxWeight));
  EXPECT_EQ(page.Attribute("//main", "data-weight-default"), std::to_string(kDefaultWeight));
  EXPECT_EQ(page.Attribute("//*[@id='searchInput']", "placeholder"), "Search by key, ID, summary, or domain");
  EXPECT_EQ(page.Attribute("//*[@id='importInput']", "accept"), "application/json,.json");
  EXPECT_EQ(page.Count("//*[@id='nfrSummary'][@required]"), 1u);
  // The key cannot be typed over in the form, since it names the record to be changed.
  EXPECT_EQ(page.Count("//*[@id='nfrKey'][@readonly]"), 1u);
  EXPECT_EQ(page.Attribute("//*[@id='saveBtn']", "type"), "submit");
  // Each field's label, in the form's order.
  EXPECT_EQ(page.Attributes("//form[@id='editorForm']//label", "for"),
            (std::vector<std::string>{"nfrKey", "nfrID", "nfrSummary", "nfrIssueType", "nfrDomain", "nfrNISTMapping",
                                      "nfrWeight", "nfrDescription", "nfrAdditionalDetails", "nfrImplementation"}));
  EXPECT_EQ(page.Texts("//form[@id='editorForm']//label"),
            (std::vector<std::string>{"Record Key", "NFR ID", "Summary", "Issue Type", "Domain", "NIST Mapping",
                                      "Weight", "Description", "Additional Details", "Implementation"}));
  // Only the first entry spells out its pair type. The compiler takes the list's type from it, so
  // the first entry must keep it.
  for (auto [id, text] :
       {std::pair{"reloadBtn", "Reload DB"},
        {"importBtn", "Import JSON"},
        {"exportBtn", "Export JSON"},
        {"listStatus", "Loading..."},
        {"saveStatus", "Select an NFR"},
        {"deleteBtn", "Delete NFR"},
        {"saveBtn", "Save To SQLite"},
        {"formMessage", "Changes are saved to the database. Export JSON to keep a copy of the catalog."}}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(page.Text(fmt::format("//*[@id='{}']", id)), text);
  }
}

// Each key is also the last part of another path under /security-nfrs. The method keeps them
// apart: PUT and DELETE must treat the word as a key, while GET on such a path still opens the
// page or data.
TEST_P(NFRHTTP, StoresWeighsAndDeletesKeysThatNameOtherRoutes) {
  ImportBoth();
  // The loop variable is a std::string because the paths below are joined with +, which does not
  // work on two C strings.
  for (std::string key : {"links", "import", "manage", "data"}) {
    SCOPED_TRACE(key);
    http::Response put = Call("PUT", "/security-nfrs/" + key, R"({"summary": "Named like a route", "weight": 2})");
    EXPECT_EQ(put.status, 200) << put.body;
    EXPECT_NE(put.body.find(fmt::format(R"("key":"{}")", key)), std::string::npos) << put.body;
    http::Response weight = Call("PUT", "/security-nfrs/" + key + "/weight", R"({"weight": 4})");
    EXPECT_EQ(weight.status, 200) << weight.body;
    EXPECT_NE(weight.body.find(R"("weight":4)"), std::string::npos) << weight.body;
    EXPECT_EQ(Call("DELETE", "/security-nfrs/" + key).status, 204);
    // The second deletion must find nothing, which proves that the first removed the record and
    // did not just answer 204.
    EXPECT_EQ(Call("DELETE", "/security-nfrs/" + key).status, 404);
  }
  // The pages of those paths are still the pages.
  EXPECT_EQ(testing::HtmlPage(Call("GET", "/security-nfrs/manage").body).Text("//title"), "Security NFR Editor · VESK");
}

// Supplies the engine for the tests above, so each runs once per engine on its own name.
INSTANTIATE_TEST_SUITE_P(Engines, NFRHTTP, testing::kBothEngines, testing::EngineParamName);

}  // namespace
}  // namespace vesk::securitynfr
