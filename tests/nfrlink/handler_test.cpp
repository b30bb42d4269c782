// The link-table routes through the real router over a real database: rows
// and their filters, overrides with their refusals, deletion and the rebuild.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "db/db.hpp"
#include "http/http.hpp"
#include "support/html_page.hpp"
#include "support/router_fixture.hpp"

namespace vesk::nfrlink {
namespace {

using testing::Engine;

// Each test runs once per database engine, through the parameter that the instantiation at the end
// supplies.
class LinkHTTP : public testing::RouterTest {
 protected:
  // Leaves three link rows: NFR 12 with AC-2(1), NFR 12 with XY-9, which no requirement bears, and
  // NFR 13 without an identifier. Nothing here asks for a rebuild; the tests that read rows
  // straight afterwards rely on the imports to bring the table up to date. The raw strings need
  // the delimiter j because an id such as "AC-2(1)" contains the sequence that would end a plain
  // one.
  void ImportBoth() {
    ASSERT_EQ(Call("POST", "/requirements/import",
                   R"j({"1": {"nist": {"control_id": "AC-2(1)", "name": "Auto <accounts>"}},
                       "2": {"nist": {"control_id": "AC-3", "name": "Access"}}})j")
                  .status,
              200);
    ASSERT_EQ(Call("POST", "/security-nfrs/import",
                   R"j({"12": {"Summary": "Accounts", "ID": 12, "Domain": "Access", "NIST Mapping": "AC-2.1, XY-9"},
                       "13": {"Summary": "Nothing mapped", "ID": 13}})j")
                  .status,
              200);
  }
};

TEST_P(LinkHTTP, ListsRowsInTheirExactJSONFormWithFilters) {
  // An empty table must come out as an empty list, not as null.
  EXPECT_EQ(Call("GET", "/security-nfrs/links/data").body, "[]");
  ImportBoth();
  EXPECT_EQ(
      Call("GET", "/security-nfrs/links/data?search=ac-2").body,
      R"j([{"nfr_key":"12","nfr_id":"12","nfr_summary":"Accounts","nfr_domain":"Access",)j"
      R"j("nist_mapping_raw":"AC-2.1, XY-9","mapping_requirement_id":"AC-2(1)","requirement_id":"AC-2(1)",)j"
      R"j("requirement_name":"Auto \u003caccounts\u003e","requirement_family":"AC","matched":true,"override_applied":false}])j");
  // Of the three rows, XY-9 and the unmapped NFR 13 are unmatched, which gives 2. The flag accepts
  // "true" in other letter cases, but "1" does not switch it on, so all 3 rows return. Adding the
  // search XY drops NFR 13 and leaves 1.
  struct Case {
    const char* query;
    int rows;
  } cases[] = {{"", 3},
               {"?onlyUnmatched=True", 2},
               {"?onlyUnmatched=TRUE", 2},
               {"?onlyUnmatched=1", 3},
               {"?onlyUnmatched=true&search=XY", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    std::string body = Call("GET", std::string("/security-nfrs/links/data") + c.query).body;
    std::size_t rows = 0;
    // Counts rows by the quoted member name, which occurs once in each row; searching again from
    // one byte further on keeps the loop moving.
    for (std::size_t at = body.find("\"nfr_key\""); at != std::string::npos; at = body.find("\"nfr_key\"", at + 1))
      ++rows;
    EXPECT_EQ(rows, static_cast<std::size_t>(c.rows));
  }
}

TEST_P(LinkHTTP, SetsOverridesRebuildsAndRefusesBadOnes) {
  ImportBoth();
  EXPECT_EQ(Call("GET", "/security-nfrs/links/overrides").body, "[]");
  // The padded key and the dotted, lower-case identifier are stored in their normalised form, as
  // the list of overrides shows below. Without that, the override would not meet the link row for
  // AC-2(1).
  http::Response off = Call("PUT", "/security-nfrs/links/overrides",
                            R"j({"nfr_key": " 12 ", "mapping_requirement_id": "ac-2.1", "matched": false})j");
  EXPECT_EQ(off.status, 204);
  EXPECT_EQ(off.body, "");
  EXPECT_EQ(Call("GET", "/security-nfrs/links/overrides").body,
            R"j([{"nfr_key":"12","mapping_requirement_id":"AC-2(1)","override_requirement_id":"","matched":false}])j");
  // No rebuild is requested between the two calls, so storing an override has to refresh the rows
  // itself. An override with matched false empties the requirement fields even though AC-2(1)
  // exists.
  std::string rows = Call("GET", "/security-nfrs/links/data?search=AC-2").body;
  EXPECT_NE(
      rows.find(
          R"j("requirement_id":"","requirement_name":"","requirement_family":"","matched":false,"override_applied":true)j"),
      std::string::npos)
      << rows;

  // XY-9 names no requirement, yet the override links it to AC-3, and the name and family in the
  // row come from that target.
  http::Response to = Call(
      "PUT", "/security-nfrs/links/overrides",
      R"j({"nfr_key": "12", "mapping_requirement_id": "XY-9", "override_requirement_id": "ac-3", "matched": true})j");
  EXPECT_EQ(to.status, 204);
  rows = Call("GET", "/security-nfrs/links/data?search=XY").body;
  EXPECT_NE(
      rows.find(
          R"j("mapping_requirement_id":"XY-9","requirement_id":"AC-3","requirement_name":"Access","requirement_family":"AC","matched":true,"override_applied":true)j"),
      std::string::npos)
      << rows;

  // A missing body and a number in place of the key both fail as unreadable JSON, before any field
  // is judged. An absent "matched" counts as false, so the fourth case reports only the missing
  // identifier. SC-7 is well formed but was not imported, so it cannot be a target.
  struct Case {
    const char* body;
    int status;
    const char* want;
  } cases[] = {
      {"", 400, R"j({"error":"invalid JSON body"})j"},
      {R"j({"nfr_key": 12})j", 400, R"j({"error":"invalid JSON body"})j"},
      {R"j({"mapping_requirement_id": "AC-2"})j", 400, R"j({"error":"nfr_key is required"})j"},
      {R"j({"nfr_key": "12"})j", 400, R"j({"error":"mapping_requirement_id is required"})j"},
      {R"j({"nfr_key": "12", "mapping_requirement_id": "AC-2", "matched": true})j", 400,
       R"j({"error":"override_requirement_id is required when matched is true"})j"},
      {R"j({"nfr_key": "12", "mapping_requirement_id": "AC-2", "override_requirement_id": "SC-7", "matched": true})j",
       400, R"j({"error":"override_requirement_id does not exist"})j"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    http::Response r = Call("PUT", "/security-nfrs/links/overrides", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.want);
  }
}

TEST_P(LinkHTTP, DeletesAnOverrideByItsNormalisedPairAndRebuilds) {
  ImportBoth();
  // Without "matched" the override unlinks the pair. This has to succeed, because the deletion and
  // the restored match below depend on it.
  ASSERT_EQ(Call("PUT", "/security-nfrs/links/overrides", R"j({"nfr_key": "12", "mapping_requirement_id": "AC-2(1)"})j")
                .status,
            204);
  // NFR 12 has an override, but not for AC-3: both halves of the pair must agree, and the missing
  // row becomes a 404.
  http::Response missing = Call("DELETE", "/security-nfrs/links/overrides/12/AC-3");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"j({"error":"sql: no rows in result set"})j");
  http::Response deleted = Call("DELETE", "/security-nfrs/links/overrides/12/ac-2.1");
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(Call("GET", "/security-nfrs/links/overrides").body, "[]");
  // Once the override is gone the link returns to its own match, again with no rebuild requested.
  EXPECT_NE(
      Call("GET", "/security-nfrs/links/data?search=AC-2").body.find(R"j("matched":true,"override_applied":false)j"),
      std::string::npos);
}

TEST_P(LinkHTTP, RebuildsOnRequest) {
  // Rebuilding from empty catalogs is a success that leaves no rows, not an error.
  http::Response empty = Call("POST", "/security-nfrs/links/rebuild");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, R"j({"ok":true})j");
  EXPECT_EQ(Call("GET", "/security-nfrs/links/data").body, "[]");
  ImportBoth();
  // A change behind the handlers' back shows only after the rebuild.
  ASSERT_TRUE(conn_->Exec("DELETE FROM vesk_controls WHERE control_id = ?", "AC-2(1)").ok());
  // The stored row still says matched although its requirement is gone, since reading the rows
  // does not recompute them.
  EXPECT_NE(Call("GET", "/security-nfrs/links/data?search=AC-2").body.find(R"j("matched":true)j"), std::string::npos);
  EXPECT_EQ(Call("POST", "/security-nfrs/links/rebuild").status, 200);
  EXPECT_EQ(Call("GET", "/security-nfrs/links/data?search=AC-2").body.find(R"j("matched":true)j"), std::string::npos);
}

TEST_P(LinkHTTP, ServesTheLinkPageWithBothViews) {
  http::Response r = Call("GET", "/security-nfrs/links");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Value("Content-Type"), http::kHtmlType);
  testing::HtmlPage page(r.body);
  EXPECT_EQ(page.Text("//title"), "Security NFR ↔ Requirement Links · VESK");
  EXPECT_EQ(page.Attribute("//main/*[1]", "class"), "tabs");
  // Padding the class list with blanks makes the test look for the whole word "active", so a class
  // such as "inactive" does not count.
  EXPECT_EQ(page.Attribute("//main/nav//a[contains(concat(' ', @class, ' '), ' active ')]", "href"),
            "/security-nfrs/links");
  EXPECT_EQ(page.Text("//h1"), "Security NFR ↔ Requirement Linking Table");
  EXPECT_EQ(page.Attribute("//*[@id='byNFRBtn']", "aria-pressed"), "true");
  EXPECT_EQ(page.Attribute("//*[@id='unlinkedBtn']", "aria-pressed"), "false");
  EXPECT_EQ(page.Attribute("//*[@id='searchInput']", "placeholder"),
            "Search NFR key, summary, mapped ID, or requirement ID");
  EXPECT_EQ(page.Text("//label[@id='onlyUnmatchedLabel']"), "Show unmatched only");
  EXPECT_EQ(page.Count("//label[@id='onlyUnmatchedLabel']/input[@id='onlyUnmatched'][@type='checkbox']"), 1u);
  EXPECT_EQ(page.Text("//*[@id='reloadBtn']"), "Rebuild & Reload");
  EXPECT_EQ(page.Text("//*[@id='status']"), "Loading link rows...");
  EXPECT_EQ(page.Texts("//*[@id='linksView']//thead//th"),
            (std::vector<std::string>{"Domain", "NFR Summary", "Linked Requirement ID", "Requirement Name", "Family"}));
  EXPECT_EQ(page.Texts("//*[@id='unlinkedView']//thead//th"),
            (std::vector<std::string>{"Requirement ID", "Requirement Name", "Family", "Type"}));
  // The two bodies must sit in their own views, and only the unlinked view starts hidden. That
  // agrees with the pressed state of the two buttons checked above.
  EXPECT_EQ(page.Count("//*[@id='linksView']//tbody[@id='rows']"), 1u);
  EXPECT_EQ(page.Count("//*[@id='unlinkedView']//tbody[@id='unlinkedRows']"), 1u);
  EXPECT_EQ(page.Count("//*[@id='unlinkedView'][@hidden]"), 1u);
  EXPECT_EQ(page.Count("//*[@id='linksView'][@hidden]"), 0u);
  // The path itself demands the hidden attribute, so this line checks both the wording and that
  // the note is not displayed at first.
  EXPECT_EQ(page.Text("//*[@id='empty'][@hidden]"), "No rows to display.");
  EXPECT_EQ(page.Text("//*[@id='unlinkedEmpty'][@hidden]"), "Every requirement is linked to a Security NFR.");
}

// Value-parameterised tests run only when instantiated; this line supplies the engines and the
// function that names each variant.
INSTANTIATE_TEST_SUITE_P(Engines, LinkHTTP, testing::kBothEngines, testing::EngineParamName);

}  // namespace
}  // namespace vesk::nfrlink
