// The requirement catalog's routes through the real router over a real
// database: answer bytes, statuses and messages, uploads, exports, the detail
// page, and the link rebuild after every change.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <regex>
#include <string>

#include "db/db.hpp"
#include "http/http.hpp"
#include "nfrlink/handler.hpp"
#include "pageui/pageui.hpp"
#include "requirementcatalog/handler.hpp"
#include "requirementcatalog/handler_internal.hpp"
#include "requirementfile/requirementfile.hpp"
#include "securitynfr/handler.hpp"
#include "support/golden.hpp"
#include "support/html_page.hpp"
#include "support/router_fixture.hpp"

namespace vesk::requirementcatalog {
namespace {

using testing::Engine;

// Two requirements, with texts that every answer must escape or quote.
constexpr std::string_view kCatalog = R"({
  "1": {"nist": {"control_id": "AC-2", "name": "Account <Management> & more", "threats": ["Spoofing", "Tampering"],
        "baselines": {"low": true, "high": true}, "cia": {"confidentiality": true, "justification": "why"},
        "nist_requirements": "Manage accounts.", "nist_discussion": "Line one\nline two"},
        "appendix": {"Control Description": "  The description.  ", "Related NIST Controls": "AC-3",
                     "Control Enhancements": "More", "Supplemental Guidance": {"b": 1, "a": "<x>"}}},
  "2": {"nist": {"control_id": "ac-2.1", "name": "Automated Account Management"}},
  "3": {"nist": {"control_id": "SI-4", "name": " System Monitoring", "cia": {"integrity": true}}}
})";

// Four mappings in all. With kCatalog loaded, AC-2, AC-2(1) and SI-4 find their requirement and
// ZZ-9 doesn't, which is the 3 matched and 1 unmatched that the link tests start from.
constexpr std::string_view kNFRCatalog = R"({
  "1": {"Summary": "Manage accounts", "ID": 1, "Domain": "Access", "NIST Mapping": "AC-2, AC-2(1), ZZ-9"},
  "2": {"Summary": "Monitor", "ID": 2, "Domain": "Audit", "NIST Mapping": "SI-4"}
})";

// Drives the routes with whole requests against a database that starts empty for each test, so a
// test that needs records loads them first.
class RequirementHTTP : public testing::RouterTest {
 protected:
  // Loads the requirements first and then the NFRs that point at them. A failed ASSERT leaves only
  // this helper, so the body is printed to explain the failures that follow in the test.
  void ImportBoth() {
    http::Response r = Call("POST", "/requirements/import", std::string(kCatalog), "application/json");
    ASSERT_EQ(r.status, 200) << r.body;
    r = Call("POST", "/security-nfrs/import", std::string(kNFRCatalog), "application/json");
    ASSERT_EQ(r.status, 200) << r.body;
  }
};

// Writes a form with one file part. The boundary is fixed, so the request must be sent with
// boundary=XyZ, and the content may not hold that marker itself. The line ends have to be CRLF,
// and the two dashes after the last marker close the form.
std::string Multipart(std::string_view field, std::string_view content) {
  return fmt::format(
      "--XyZ\r\nContent-Disposition: form-data; name=\"{}\"; filename=\"nist.json\"\r\n"
      "Content-Type: application/json\r\n\r\n{}\r\n--XyZ--\r\n",
      field, content);
}

// Compares the answer byte for byte, so a new field, another member order or another way of
// escaping shows up here.
TEST_P(RequirementHTTP, AnswersOneRecordInItsExactJSONForm) {
  ImportBoth();
  // Lower case on purpose: the lookup normalizes the identifier, while the answer carries the
  // stored "AC-2".
  http::Response r = Call("GET", "/requirements/data/ac-2");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Value("Content-Type"), http::kJsonType);
  EXPECT_EQ(
      r.body,
      R"({"source_key":"1","id":"AC-2","type":"Control","name":"Account \u003cManagement\u003e \u0026 more",)"
      R"("family":"AC","baselines":["Low","High"],"threats":["Spoofing","Tampering"],)"
      R"("mapping_baselines":{"High":["AC-2"],"Low":["AC-2"],"Moderate":[],"Privacy":[]},)"
      R"("confidentiality":"Yes","integrity":"","availability":"","justification":"why",)"
      R"("potentially_common_inheritable":"","requirements":"Manage accounts.","discussion":"Line one\nline two",)"
      R"("appendix":{"Control Description":"  The description.  ","Control Enhancements":"More",)"
      R"("Related NIST Controls":"AC-3","Supplemental Guidance":{"a":"\u003cx\u003e","b":1}}})");
}

TEST_P(RequirementHTTP, LooksUpNormalisedIdentifiersAndNamesEachFailure) {
  ImportBoth();
  struct Case {
    // %20 is a blank. Around an identifier it is trimmed away; alone it leaves nothing to look up,
    // which is a 400 and not a 404.
    const char* target;
    int status;
    std::string want;  // the whole body, or the id the answer carries
  } cases[] = {
      {"/requirements/data/ac-2.1", 200, "AC-2(1)"},
      {"/requirements/data/%20AC-2%20", 200, "AC-2"},
      {"/requirements/data/XX-1", 404, R"({"error":"requirement not found"})"},
      {"/requirements/data/%20", 400, R"({"error":"requirementID is required"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    http::Response r = Call("GET", c.target);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      // A short check is enough for the found records, since the exact form of an answer is
      // covered by the test above.
      EXPECT_NE(r.body.find(fmt::format(R"("id":"{}")", c.want)), std::string::npos) << r.body;
    } else {
      EXPECT_EQ(r.body, c.want);
    }
  }
}

TEST_P(RequirementHTTP, ListsWithFiltersAndSendsSlimCopiesOnlyForSlimOne) {
  ImportBoth();
  // No match is still a 200 with an empty JSON array, not null and not an error.
  http::Response empty = Call("GET", "/requirements/data?search=ZZ");
  EXPECT_EQ(empty.body, "[]");
  struct Case {
    // Only the exact value 1 asks for slim copies; "true" and "01" get the full records. The cia
    // letter is taken in either case.
    const char* query;
    const char* ids;  // the ids in order
    bool slim;
  } cases[] = {
      {"", "AC-2,AC-2(1),SI-4", false},
      {"?slim=1", "AC-2,AC-2(1),SI-4", true},
      {"?slim=true", "AC-2,AC-2(1),SI-4", false},
      {"?slim=01", "AC-2,AC-2(1),SI-4", false},
      {"?search=SI", "SI-4", false},
      {"?cia=C", "AC-2", false},
      {"?cia=i&slim=1", "SI-4", true},
      {"?baseline=Low", "AC-2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    http::Response r = Call("GET", std::string("/requirements/data") + c.query);
    ASSERT_EQ(r.status, 200);
    std::string ids;
    // The quote before id keeps the pattern from matching inside longer member names.
    std::regex id(R"re("id":"([^"]*)")re");
    // Joins the identifiers as they appear in the body, so the comparison also covers the order of
    // the list.
    for (auto it = std::sregex_iterator(r.body.begin(), r.body.end(), id); it != std::sregex_iterator(); ++it) {
      ids += (ids.empty() ? "" : ",") + (*it)[1].str();
    }
    EXPECT_EQ(ids, c.ids);
    // Tells a full record from a slim one by the justification, a field that a slim copy doesn't
    // carry in this form.
    bool has_long_texts = r.body.find(R"("justification":"why")") != std::string::npos ||
                          r.body.find(R"("integrity":"Yes","availability":"","justification":"")") != std::string::npos;
    // A slim answer may hold neither an appendix object nor the requirements text.
    if (c.slim) {
      EXPECT_EQ(r.body.find(R"("appendix":{)"), std::string::npos);
      EXPECT_EQ(r.body.find("Manage accounts."), std::string::npos);
    } else if (std::string(c.ids).starts_with("AC-2")) {
      EXPECT_TRUE(has_long_texts) << r.body;
    }
  }
}

// Family names come with the family list, while family-json gives records in the shape of the
// catalog file, keyed by source key.
TEST_P(RequirementHTTP, ListsFamiliesAndTheFileShapedFamilyObject) {
  ImportBoth();
  EXPECT_EQ(Call("GET", "/requirements/families").body,
            R"([{"family":"AC","name":"Access Control"},{"family":"SI","name":"System and Information Integrity"}])");
  // The family is trimmed and upper-cased: " si " finds SI.
  http::Response family = Call("GET", "/requirements/family-json/data?family=%20si%20");
  EXPECT_EQ(family.status, 200);
  // The stored forms are turned back into those of the file: "Yes" into true, an empty flag into
  // false, and baseline lists into four flags. A record without an appendix gets null. The name
  // was trimmed on import, so its leading blank is gone.
  EXPECT_EQ(family.body,
            R"({"3":{"nist":{"control_id":"SI-4","type":"Control","name":"System Monitoring","threats":[],)"
            R"("baselines":{"high":false,"low":false,"moderate":false,"privacy":false},)"
            R"("cia":{"confidentiality":false,"integrity":true,"availability":false,"justification":""},)"
            R"("nist_requirements":"","nist_discussion":""},"appendix":null}})");
  // Without a family the object holds the whole catalog.
  http::Response all = Call("GET", "/requirements/family-json/data");
  // Six characters are just enough to see that the object opens with key "1".
  EXPECT_EQ(all.body.substr(0, 6), R"({"1":{)");
  EXPECT_NE(all.body.find(R"(,"3":{)"), std::string::npos);
}

TEST_P(RequirementHTTP, ExportsTheCatalogFileWithItsHeadersOrRefusesAnEmptyCatalog) {
  // Asked before anything is imported, because this route refuses an empty catalog, although the
  // service itself would export one.
  http::Response empty = Call("GET", "/requirements/export/json");
  EXPECT_EQ(empty.status, 404);
  EXPECT_EQ(empty.body, R"({"error":"the requirement catalog is empty: there is nothing to export"})");
  // With this header a browser would save the error text as a file.
  EXPECT_FALSE(empty.headers.Has("Content-Disposition"));

  ImportBoth();
  http::Response r = Call("GET", "/requirements/export/json");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Value("Content-Type"), http::kJsonType);
  // The digits in the file name change from one request to the next, so only their pattern can be
  // compared.
  EXPECT_TRUE(std::regex_match(std::string(r.headers.Value("Content-Disposition")),
                               std::regex(R"(attachment; filename="nist_requirements-\d{8}-\d{6}\.json")")))
      << r.headers.Value("Content-Disposition");
  // Gives the number of records, so a client needn't parse the file to learn it.
  EXPECT_EQ(r.headers.Value("X-Record-Count"), "3");
  EXPECT_EQ(r.headers.Value("Cache-Control"), "no-store");
  // A second service over the same connection must give the same bytes, which shows that the route
  // sends the export unchanged.
  auto file = Service(NewSQLiteRepository(*conn_)).ExportJSON();
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(r.body, file->Bytes);
}

TEST_P(RequirementHTTP, ImportsAnUploadOrRefusesItWithTheRightStatus) {
  // One byte over the limit and nothing but blanks. If the size weren't checked first, the answer
  // would be 400 for an empty file and not 413.
  std::string big(catalogfile::kMaxUploadBytes + 1, ' ');
  // The cases share one database and depend on their order: the first import adds three records,
  // and the second overwrites the same three and reports none added.
  struct Case {
    const char* name;
    std::string body;
    std::string content_type;
    int status;
    std::string want;  // the body, or a prefix of the error for 400
  } cases[] = {
      {"multipart file part", Multipart("file", kCatalog), "multipart/form-data; boundary=XyZ", 200,
       R"({"added":3,"imported":3,"links":{"matched":0,"unmatched":0,"unmapped":0},"removed":0})"},
      {"raw JSON body", std::string(kCatalog), "application/json", 200,
       R"({"added":0,"imported":3,"links":{"matched":0,"unmatched":0,"unmapped":0},"removed":0})"},
      {"multipart without the file field", Multipart("other", kCatalog), "multipart/form-data; boundary=XyZ", 400,
       R"({"error":"no catalog file was uploaded: )"},
      {"multipart of another kind", std::string(kCatalog), "multipart/mixed; boundary=XyZ", 400,
       R"({"error":"no catalog file was uploaded: )"},
      {"only blanks and line breaks", " \n\r\n\t ", "text/plain", 400, R"({"error":"the uploaded file is empty"})"},
      {"an empty file part", Multipart("file", "  \n"), "multipart/form-data; boundary=XyZ", 400,
       R"({"error":"the uploaded file is empty"})"},
      {"not a catalog", "[1,2]", "application/json", 400, R"({"error":"not a NIST requirement catalog file: )"},
      {"32 MiB and one byte raw", big, "application/octet-stream", 413,
       R"({"error":"failed to read the uploaded file: http: request body too large"})"},
      {"32 MiB and one byte multipart", big, "multipart/form-data; boundary=XyZ", 413,
       R"({"error":"no catalog file was uploaded: http: request body too large"})"},
  };
  // Not const, because each body is moved into its request; a case can be used only once.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response r = Call("POST", "/requirements/import", std::move(c.body), c.content_type);
    EXPECT_EQ(r.status, c.status);
    // Refusals are JSON as well, whatever type the request had.
    EXPECT_EQ(r.headers.Value("Content-Type"), http::kJsonType);
    // An expected text without a closing brace is only the beginning of the message, so the
    // details after it may vary.
    if (c.status == 400 && !c.want.ends_with("}")) {
      EXPECT_TRUE(r.body.starts_with(c.want)) << r.body;
    } else {
      EXPECT_EQ(r.body, c.want);
    }
  }
  // The refusals changed nothing.
  EXPECT_EQ(Call("GET", "/requirements/families").body.find("SI"),
            std::string("[{\"family\":\"AC\",\"name\":\"Access Control\"},{\"family\":\"").size());
}

// The media type and the parameter name may be written in any case, but the boundary value must
// match the body exactly. It may also stand in quotes.
TEST_P(RequirementHTTP, ReadsAMultipartUploadWhateverTheCaseOfItsMediaType) {
  struct Case {
    const char* content_type;
    std::string body;
    int status;
    // Each expected text here is the whole body. The second upload adds nothing, because the first
    // has already stored the same three records.
    std::string want;  // the body, or a prefix of the error for 400
  } cases[] = {
      {"Multipart/Form-Data; boundary=XyZ", Multipart("file", kCatalog), 200,
       R"({"added":3,"imported":3,"links":{"matched":0,"unmatched":0,"unmapped":0},"removed":0})"},
      {"MULTIPART/FORM-DATA; BOUNDARY=\"XyZ\"", Multipart("file", kCatalog), 200,
       R"({"added":0,"imported":3,"links":{"matched":0,"unmatched":0,"unmapped":0},"removed":0})"},
      // Neither is taken whole as the file.
      {"Multipart/Form-Data; boundary=XyZ", Multipart("other", kCatalog), 400,
       R"({"error":"no catalog file was uploaded: http: no such file"})"},
      {"Multipart/Mixed; boundary=XyZ", std::string(kCatalog), 400,
       R"({"error":"no catalog file was uploaded: request Content-Type isn't multipart/form-data"})"},
  };
  // The body is moved out of the case, as in the test above.
  for (Case& c : cases) {
    SCOPED_TRACE(c.content_type);
    http::Response r = Call("POST", "/requirements/import", std::move(c.body), c.content_type);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.want);
  }
}

TEST_P(RequirementHTTP, TheRouteCapsTheBodyBeforeItIsRead) {
  // Looks at the registered route itself, without sending a request, since the limit has to be
  // known to the router before a handler sees the body.
  http::Router::Match match = router_->Find("POST", "/requirements/import");
  ASSERT_NE(match.route, nullptr);
  // 32 MiB: 32 x 1024 x 1024 = 33554432 bytes.
  EXPECT_EQ(match.route->limit.max_bytes, 33554432u);
  EXPECT_EQ(match.route->limit.answer.status, 413);
}

// Follows the link counts, written as matched/unmatched/unmapped, through a deletion, a creation
// and an import. Each count is read right after the answer, so a rebuild that ran later would be
// missed.
TEST_P(RequirementHTTP, EveryChangeRebuildsTheLinksBeforeAnswering) {
  ImportBoth();
  EXPECT_EQ(LinkCounts(), "3/1/0");  // AC-2, AC-2(1), SI-4 matched; ZZ-9 not
  http::Response deleted = Call("DELETE", "/requirements/ac-2.1");
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.body, "");
  // The mapping to AC-2(1) has lost its requirement and moves from matched to unmatched: 3/1
  // becomes 2/2.
  EXPECT_EQ(LinkCounts(), "2/2/0");
  // PUT creates the record if it isn't there. The member "Confidentiality" is accepted with a
  // capital letter, and true is stored as "Yes".
  http::Response created = Call("PUT", "/requirements/ZZ-9", R"({"name": "Zed", "Confidentiality": true})");
  EXPECT_EQ(created.status, 200) << created.body;
  EXPECT_NE(created.body.find(R"("id":"ZZ-9","type":"Control","name":"Zed","family":"ZZ")"), std::string::npos);
  EXPECT_NE(created.body.find(R"("confidentiality":"Yes")"), std::string::npos);
  // ZZ-9 now exists, so its mapping matches, while AC-2(1) is still missing.
  EXPECT_EQ(LinkCounts(), "3/1/0");
  // Brings back AC-2(1), which counts as added, and drops ZZ-9, which the file doesn't hold. The
  // links swap accordingly and the counts stay at three and one.
  http::Response reimported = Call("POST", "/requirements/import", std::string(kCatalog), "application/json");
  EXPECT_EQ(reimported.body,
            R"({"added":1,"imported":3,"links":{"matched":3,"unmatched":1,"unmapped":0},"removed":1})");
}

// Normalize turns only the first dot into parentheses; an identifier with
// more dots is stored with all of them turned, and every path finds it.
TEST_P(RequirementHTTP, StoresAndFindsIdentifiersWithSeveralDots) {
  ImportBoth();
  struct Case {
    // The identifier as typed, as stored, and as stored but percent-encoded for a path, where %28
    // and %29 are the parentheses. For example x.y.z first becomes X(Y.Z) and then X(Y(Z)).
    std::string_view given, stored, encoded;
  };
  const Case cases[] = {
      {"x.y.z", "X(Y(Z))", "X%28Y%28Z%29%29"},
      {"a.b.c.d", "A(B(C(D)))", "A%28B%28C%28D%29%29%29"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    http::Response created =
        Call("PUT", "/requirements/" + std::string(c.given), R"({"name": "Dotted", "type": "Custom"})");
    // Stops the test at the first failure, since the lookups below need the record.
    ASSERT_EQ(created.status, 200) << created.body;
    EXPECT_NE(created.body.find(fmt::format(R"j("id":"{}","type":"Custom","name":"Dotted")j", c.stored)),
              std::string::npos)
        << created.body;
    // A second update finds the stored record: the blank type is kept.
    http::Response again = Call("PUT", "/requirements/" + std::string(c.given), R"({"name": "Dotted again"})");
    // The request names no type, so "Custom" in the answer can only come from the stored record.
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_NE(again.body.find(fmt::format(R"j("id":"{}","type":"Custom","name":"Dotted again")j", c.stored)),
              std::string::npos)
        << again.body;
    // The typed and the stored form must both lead to the record, in the data route as well as on
    // the detail page.
    for (std::string path :
         {"/requirements/data/" + std::string(c.given), "/requirements/data/" + std::string(c.encoded),
          "/requirements/detail/" + std::string(c.encoded)}) {
      SCOPED_TRACE(path);
      EXPECT_EQ(Call("GET", path).status, 200);
    }
  }
  // The link rebuild ran and an override reaches the dotted requirement.
  http::Response overridden = Call(
      "PUT", "/security-nfrs/links/overrides",
      R"({"nfr_key": "1", "mapping_requirement_id": "ZZ-9", "override_requirement_id": "x.y.z", "matched": true})");
  // The mapping of NFR "1" to ZZ-9 now points at the dotted requirement.
  ASSERT_EQ(overridden.status, 204) << overridden.body;
  // ZZ-9 was the one unmatched mapping, so with the override 3/1 becomes 4/0.
  EXPECT_EQ(LinkCounts(), "4/0/0");
  EXPECT_NE(Call("GET", "/security-nfrs/links/data")
                .body.find(R"j("requirement_id":"X(Y(Z))","requirement_name":"Dotted again")j"),
            std::string::npos);
  // The override goes first and then the requirements, which brings the links back to where they
  // started.
  EXPECT_EQ(Call("DELETE", "/security-nfrs/links/overrides/1/ZZ-9").status, 204);
  EXPECT_EQ(Call("DELETE", "/requirements/x.y.z").status, 204);
  EXPECT_EQ(Call("GET", "/requirements/data/X%28Y%28Z%29%29").status, 404);
  EXPECT_EQ(Call("DELETE", "/requirements/A%28B%28C%28D%29%29%29").status, 204);
  // Same counts as after the import, so the dotted records and the override have left nothing
  // behind in the links.
  EXPECT_EQ(LinkCounts(), "3/1/0");
}

// Shows that a refused request doesn't rebuild the links, by planting a change that only a rebuild
// would bring out.
TEST_P(RequirementHTTP, RefusesBadUpdatesAndMissingDeletionsWithoutTouchingTheLinks) {
  ImportBoth();
  nfrlink::Override off;
  off.NFRKey = "1";
  off.MappingRequirementID = "AC-2";
  // Set through the service and not through its route, so no rebuild follows.
  ASSERT_TRUE(nfrlink::Service(*conn_).SetOverride(off).ok());
  // Not rebuilt yet: the override shows only once a change rebuilds the table.
  struct Case {
    const char* method;
    const char* target;
    // An empty body, an array, a number as the name and a text in place of the threats list all
    // get the same message. A blank name is well-formed JSON and gets its own.
    const char* body;
    int status;
    const char* want;
  } cases[] = {
      {"PUT", "/requirements/AC-2", "", 400, R"({"error":"invalid JSON body"})"},
      {"PUT", "/requirements/AC-2", "[]", 400, R"({"error":"invalid JSON body"})"},
      {"PUT", "/requirements/AC-2", R"({"name": 5})", 400, R"({"error":"invalid JSON body"})"},
      {"PUT", "/requirements/AC-2", R"({"name": "x", "threats": "one"})", 400, R"({"error":"invalid JSON body"})"},
      {"PUT", "/requirements/AC-2", R"({"name": "  "})", 400, R"({"error":"name is required"})"},
      {"DELETE", "/requirements/XX-1", "", 404, R"({"error":"requirement not found"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.body);
    http::Response r = Call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.want);
  }
  // Still the counts from before the override: had one of the refused requests rebuilt the table,
  // the override would show here.
  EXPECT_EQ(LinkCounts(), "3/1/0");
}

// PostgreSQL would store the text cut at the NUL and answer success; every
// engine refuses it instead, naming the entry and the field, and stores nothing.
TEST_P(RequirementHTTP, RefusesATextHoldingANulOnImportAndUpdateAndStoresNothing) {
  http::Response imported =
      Call("POST", "/requirements/import",
           R"({"1": {"nist": {"control_id": "AC-1", "name": "Policy\u0000Hidden tail"}}})", "application/json");
  EXPECT_EQ(imported.status, 400);
  EXPECT_EQ(
      imported.body,
      R"({"error":"not a NIST requirement catalog file: entry \"1\": json: \"nist.name\" holds a NUL character"})");
  // Asked before ImportBoth, so the empty list proves that the refused file stored nothing.
  EXPECT_EQ(Call("GET", "/requirements/data").body, "[]");

  ImportBoth();
  // Kept as a whole, so that any change to any record shows in the comparison at the end.
  std::string before = Call("GET", "/requirements/data").body;
  struct Case {
    const char* target;
    // The NUL sits in a different place each time: a text, a list item, a baseline list, a nested
    // appendix value and a member name. In the last case it is in the path, written as %00.
    const char* body;
    // The message gives the path to the text, with list positions counted from zero: threats[1] is
    // the second threat. A baseline is named as it is stored, "Low", even though the body says
    // "low". Where a name itself holds the NUL, it is shown as \x00.
    const char* want;
  } cases[] = {
      {"/requirements/AC-2", R"({"name": "Policy\u0000Hidden tail"})",
       R"({"error":"entry \"AC-2\": json: \"name\" holds a NUL character"})"},
      {"/requirements/ZZ-1", R"({"name": "New", "source_key": "k\u0000"})",
       R"({"error":"entry \"ZZ-1\": json: \"source_key\" holds a NUL character"})"},
      {"/requirements/AC-2", R"({"name": "x", "threats": ["Spoofing", "Tam\u0000pering"]})",
       R"({"error":"entry \"AC-2\": json: \"threats[1]\" holds a NUL character"})"},
      {"/requirements/AC-2", R"({"name": "x", "mapping_baselines": {"low": ["AC-2\u0000"]}})",
       R"({"error":"entry \"AC-2\": json: \"mapping_baselines.Low[0]\" holds a NUL character"})"},
      {"/requirements/AC-2", R"({"name": "x", "discussion": "\u0000"})",
       R"({"error":"entry \"AC-2\": json: \"discussion\" holds a NUL character"})"},
      {"/requirements/AC-2", R"({"name": "x", "appendix": {"Levels": [{"a": "b\u0000"}]}})",
       R"({"error":"entry \"AC-2\": json: \"appendix.Levels[0].a\" holds a NUL character"})"},
      {"/requirements/AC-2", R"({"name": "x", "appendix": {"Lev\u0000els": 1}})",
       R"({"error":"entry \"AC-2\": json: the member name \"Lev\\x00els\" in \"appendix\" holds a NUL character"})"},
      {"/requirements/AC-2%00x", R"({"name": "x"})",
       R"({"error":"entry \"AC-2\\x00x\": the requirementID holds a NUL character"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.body);
    http::Response r = Call("PUT", c.target, c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, c.want);
  }
  EXPECT_EQ(Call("GET", "/requirements/data").body, before);
}

// A value wrapped in the given number of lists: depth 2 gives [[1]].
std::string NestedLists(std::size_t depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); }

// Every written form of an appendix indents each level, so it grows with the
// square of the depth: a value nested 64 levels is taken, 65 refused.
TEST_P(RequirementHTTP, TakesAnAppendixNested64LevelsAndRefuses65) {
  // Loads AC-2 first, so the updates below change an existing record.
  ImportBoth();
  http::Response taken =
      Call("PUT", "/requirements/AC-2", R"({"name": "Deep", "appendix": {"Deep": )" + NestedLists(64) + "}}");
  EXPECT_EQ(taken.status, 200) << taken.body;
  // The answer writes the lists without blanks, so the same text can be searched for in it.
  EXPECT_NE(taken.body.find(NestedLists(64)), std::string::npos);

  http::Response refused =
      Call("PUT", "/requirements/AC-2", R"({"name": "Deeper", "appendix": {"Deep": )" + NestedLists(65) + "}}");
  EXPECT_EQ(refused.status, 400);
  // The limit counts from the appendix member, so neither the request object nor the appendix
  // around it uses up a level.
  EXPECT_EQ(refused.body, R"({"error":"entry \"AC-2\": json: \"appendix.Deep\" is nested deeper than 64 levels"})");
  // The refused update also carried a new name, so "Deep" shows that no part of it was stored.
  http::Response stored = Call("GET", "/requirements/data/AC-2");
  EXPECT_NE(stored.body.find(R"("name":"Deep")"), std::string::npos) << stored.body;

  // The export of the stored 64 levels imports again; a file with 65 (or
  // 9,990) is refused whole.
  http::Response exported = Call("GET", "/requirements/export/json");
  ASSERT_EQ(exported.status, 200);
  EXPECT_EQ(Call("POST", "/requirements/import", exported.body, "application/json").status, 200);
  // 65 is the first depth over the limit. 9990 is far beyond it and must end in the same answer,
  // not in another error or a crash.
  for (std::size_t depth : {65u, 9990u}) {
    SCOPED_TRACE(depth);
    // The lists are closed by three braces here, one more than in an update, because the entry
    // sits in the file object.
    std::string file =
        R"({"1": {"nist": {"control_id": "AC-2", "name": "Deep"}, "appendix": {"Deep": )" + NestedLists(depth) + "}}}";
    http::Response r = Call("POST", "/requirements/import", file, "application/json");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(
        r.body,
        R"({"error":"not a NIST requirement catalog file: entry \"1\": json: \"appendix.Deep\" is nested deeper than 64 levels"})");
  }
  // Equal bytes mean that neither refused file has changed a record.
  EXPECT_EQ(Call("GET", "/requirements/export/json").body, exported.body);
}

// One edit that gives a record another record's identifier as source key
// must not take away the export of the whole catalog.
TEST_P(RequirementHTTP, ExportsEveryRecordWhenASourceKeyIsAnotherRecordsIdentifier) {
  // QA-1 is stored under its own identifier and QA-3 under the key "x", so there is no conflict
  // yet.
  ASSERT_EQ(Call("POST", "/requirements/import",
                 R"({"QA-1": {"nist": {"control_id": "QA-1", "name": "One"}},
                     "x": {"nist": {"control_id": "QA-3", "name": "Three"}}})",
                 "application/json")
                .status,
            200);
  // Creates QA-2 with a key that is already both the key and the identifier of QA-1. The edit is
  // accepted as it stands; sorting the keys out is left to the export.
  http::Response edited = Call("PUT", "/requirements/QA-2", R"({"name": "Two", "source_key": "QA-1"})");
  ASSERT_EQ(edited.status, 200) << edited.body;
  EXPECT_NE(edited.body.find(R"("source_key":"QA-1","id":"QA-2")"), std::string::npos) << edited.body;
  // Makes a chain: QA-3 now has the identifier of QA-2 as its key, while QA-2 has that of QA-1.
  ASSERT_EQ(Call("PUT", "/requirements/QA-3", R"({"name": "Three", "source_key": "QA-2"})").status, 200);

  http::Response first = Call("GET", "/requirements/export/json");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.headers.Value("X-Record-Count"), "3");
  auto file = requirementfile::ReadBytes(first.body);
  ASSERT_TRUE(file.ok());
  // Maps each identifier to the key it was exported under, so the comparison doesn't depend on the
  // order of the file.
  std::map<std::string, std::string> key_of;
  for (const auto& [key, entry] : *file) key_of[entry.NIST.ControlID] = key;
  // Each record ends up under its own identifier, the one name that no other record can claim.
  EXPECT_EQ(key_of, (std::map<std::string, std::string>{{"QA-1", "QA-1"}, {"QA-2", "QA-2"}, {"QA-3", "QA-3"}}));

  http::Response reimported = Call("POST", "/requirements/import", first.body, "application/json");
  EXPECT_EQ(reimported.status, 200);
  // No NFRs are loaded in this test, so the link counts are all zero.
  EXPECT_EQ(reimported.body,
            R"({"added":0,"imported":3,"links":{"matched":0,"unmatched":0,"unmapped":0},"removed":0})");
  for (const char* id : {"QA-1", "QA-2", "QA-3"})
    EXPECT_EQ(Call("GET", std::string("/requirements/data/") + id).status, 200) << id;
  // The import stored the exported keys as source keys, so the second export finds them free of
  // conflicts and writes the same file.
  EXPECT_EQ(Call("GET", "/requirements/export/json").body, first.body);
}

TEST_P(RequirementHTTP, AFailedRebuildAnswers500AndKeepsTheChange) {
  // Builds a second router whose requirement handler gets links that fail, next to the fixture's
  // own router. Both use the same database.
  app::Handlers handlers;
  handlers.requirements = NewHandler(Service(NewSQLiteRepository(*conn_)), std::make_shared<testing::FailingLinks>());
  handlers.nfrs = securitynfr::NewHandler(securitynfr::Service(securitynfr::NewSQLiteRepository(*conn_)), nullptr);
  handlers.links = nfrlink::NewHandler(std::make_shared<nfrlink::Service>(*conn_));
  http::Router router;
  app::registerCatalogRoutes(router, handlers, false);

  // The last argument sends the request through this router and not the fixture's.
  http::Response imported = Call("POST", "/requirements/import", std::string(kCatalog), "application/json", &router);
  EXPECT_EQ(imported.status, 500);
  // The import says that the records are in and gives the cause. An update and a deletion answer
  // with a general message.
  EXPECT_EQ(imported.body,
            R"({"error":"the requirements were imported, but linking the NFRs to them failed: links are down"})");
  // The record is there in spite of the 500: the change is stored before the rebuild starts and
  // isn't taken back when it fails.
  EXPECT_EQ(Call("GET", "/requirements/data/SI-4", "", "", &router).status, 200);

  http::Response updated = Call("PUT", "/requirements/SI-4", R"({"name": "Renamed"})", "", &router);
  EXPECT_EQ(updated.status, 500);
  EXPECT_EQ(updated.body, R"({"error":"failed to rebuild NFR-requirement links"})");
  EXPECT_NE(Call("GET", "/requirements/data/SI-4", "", "", &router).body.find("Renamed"), std::string::npos);

  http::Response deleted = Call("DELETE", "/requirements/SI-4", "", "", &router);
  EXPECT_EQ(deleted.status, 500);
  EXPECT_EQ(deleted.body, R"({"error":"failed to rebuild NFR-requirement links"})");
  // The same holds for a deletion: the answer was an error, but the record is gone.
  EXPECT_EQ(Call("GET", "/requirements/data/SI-4", "", "", &router).status, 404);
}

// Texts that CSV and XML writers get wrong: separators, quotes, line breaks,
// leading blanks, "\.", markup, a tab, a control byte and invalid UTF-8.
constexpr std::string_view kAwkward = R"({
  "a": {"nist": {"control_id": "AC-1", "name": "Comma, \"quote\" <tag> & 'apos'", "threats": ["A", "B"],
        "baselines": {"moderate": true, "privacy": true}, "cia": {"availability": true, "justification": "\\."},
        "nist_requirements": "line\r\nbreak\ttab\u0001ctl", "nist_discussion": " leading blank"},
        "appendix": {"z": [1, "<b>"], "a": {"y": true, "x": null}}},
  "b": {"nist": {"control_id": "AC-3", "name": "\u00a0nbsp first", "nist_discussion": "=1+2"}}
})";

// Compares both table formats as whole files, so headings, column order and line ends are fixed as
// well as the escaping.
TEST_P(RequirementHTTP, ExportsCSVAndExcelXMLAsTheGoldenFiles) {
  http::Response imported = Call("POST", "/requirements/import", std::string(kAwkward), "application/json");
  ASSERT_EQ(imported.status, 200) << imported.body;

  // The format is trimmed and lower-cased, so " CSV " means csv.
  http::Response csv = Call("GET", "/requirements/export?format=%20CSV%20");
  EXPECT_EQ(csv.status, 200);
  EXPECT_EQ(csv.headers.Value("Content-Type"), "text/csv; charset=utf-8");
  // These names use underscores, unlike the dashes in the name of the JSON export.
  EXPECT_TRUE(std::regex_match(std::string(csv.headers.Value("Content-Disposition")),
                               std::regex(R"(attachment; filename="requirements_\d{8}_\d{6}\.csv")")));
  EXPECT_EQ(csv.body, testsupport::Golden(VESK_TESTDATA "/requirements.golden.csv", csv.body));

  // Leaving the parameter out selects the Excel XML. An empty one is refused, as the next test
  // shows.
  http::Response xml = Call("GET", "/requirements/export");
  EXPECT_EQ(xml.status, 200);
  EXPECT_EQ(xml.headers.Value("Content-Type"), "application/vnd.ms-excel; charset=utf-8");
  EXPECT_TRUE(std::regex_match(std::string(xml.headers.Value("Content-Disposition")),
                               std::regex(R"(attachment; filename="requirements_\d{8}_\d{6}\.xml")")));
  EXPECT_EQ(xml.body, testsupport::Golden(VESK_TESTDATA "/requirements.golden.xml", xml.body));
}

TEST_P(RequirementHTTP, ExportsInTheAskedFormatWithTheListFilters) {
  ImportBoth();
  struct Case {
    // The filters are those of the list route: "search=SI" and "cia=c" leave one record each. The
    // names xls, xml and excel all select the same spreadsheet.
    const char* query;
    int status;
    std::string_view type;
    int rows;  // data rows; -1 for the error
  } cases[] = {
      {"?format=csv", 200, "text/csv; charset=utf-8", 3},
      {"?format=csv&search=SI", 200, "text/csv; charset=utf-8", 1},
      {"?format=xls&cia=c", 200, "application/vnd.ms-excel; charset=utf-8", 1},
      {"?format=XML", 200, "application/vnd.ms-excel; charset=utf-8", 3},
      {"?format=excel", 200, "application/vnd.ms-excel; charset=utf-8", 3},
      {"?format=", 400, http::kJsonType, -1},
      {"?format=pdf", 400, http::kJsonType, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    http::Response r = Call("GET", std::string("/requirements/export") + c.query);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers.Value("Content-Type"), c.type);
    if (c.rows < 0) {
      EXPECT_EQ(r.body, R"({"error":"unsupported export format"})");
    } else if (c.type.starts_with("text/csv")) {
      // A record starts a line with its identifier. The heading line can't match, because no line
      // break comes before it, and neither can the second line of a text, unless it begins like an
      // identifier.
      std::regex row_start(R"(\n[A-Z]{2}-\d)");
      EXPECT_EQ(std::distance(std::sregex_iterator(r.body.begin(), r.body.end(), row_start), std::sregex_iterator()),
                c.rows);
    } else {
      std::size_t rows = 0;
      // Counts each opening tag, continuing one character after the last find so the loop moves
      // on.
      for (std::size_t at = r.body.find("<Row>"); at != std::string::npos; at = r.body.find("<Row>", at + 1)) ++rows;
      // One more than the records, for the heading row.
      EXPECT_EQ(rows, static_cast<std::size_t>(c.rows + 1));
    }
  }
}

TEST(RequirementExports, QuoteAndEscapeEachAwkwardText) {
  struct Case {
    const char* name;
    // A hex escape takes in as many hex digits as follow it, so "\x01" and "b" are written as two
    // literals; otherwise the b would become part of the number.
    std::string text;
    // Quoted if the text holds a comma, a quote or a line break, begins with a blank, or is
    // exactly "\."; quotes inside are doubled. A tab, a trailing blank and broken bytes pass
    // through as they are.
    std::string csv;  // the field as the CSV writes it
    // Markup, quotes, tabs and line breaks become character references. A control byte that XML
    // doesn't allow becomes U+FFFD, and so does each byte of invalid UTF-8: two bad bytes give two
    // marks.
    std::string xml;  // the cell text as the spreadsheet writes it
  } cases[] = {
      {"plain", "plain", "plain", "plain"},
      {"empty", "", "", ""},
      {"comma", "a,b", "\"a,b\"", "a,b"},
      {"quote", "say \"hi\"", "\"say \"\"hi\"\"\"", "say &#34;hi&#34;"},
      {"line breaks", "a\r\nb", "\"a\r\nb\"", "a&#xD;&#xA;b"},
      {"leading blank", " a", "\" a\"", " a"},
      {"leading no-break space", "\u00a0a", "\"\u00a0a\"", "\u00a0a"},
      {"trailing blank only", "a ", "a ", "a "},
      {"backslash dot", "\\.", "\"\\.\"", "\\."},
      {"backslash dot inside", "x\\.", "x\\.", "x\\."},
      {"markup", "<a href='x'>&</a>", "<a href='x'>&</a>", "&lt;a href=&#39;x&#39;&gt;&amp;&lt;/a&gt;"},
      {"tab", "a\tb", "a\tb", "a&#x9;b"},
      {"control byte",
       "a\x01"
       "b",
       "a\x01"
       "b",
       "a\uFFFD"
       "b"},
      {"invalid UTF-8",
       "a\xff\xfe"
       "b",
       "a\xff\xfe"
       "b",
       "a\uFFFD\uFFFD"
       "b"},
      {"formula", "=1+2", "=1+2", "=1+2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the name is filled in, which keeps the rest of the row predictable for the cuts below.
    Requirement r;
    r.Name = c.text;
    auto csv = buildRequirementsCSV({r});
    ASSERT_TRUE(csv.ok());
    // Skips the heading line. The record may itself hold line breaks, so everything after the
    // first one is kept.
    std::string row = csv->substr(csv->find('\n') + 1);
    // The row begins with the empty identifier, then the name, then further empty fields up to the
    // three flags. For "plain" the part before the marker is ",plain,".
    EXPECT_EQ(row.substr(0, row.find(",,,No,No,No")), "," + c.csv + ",");
    auto xml = buildRequirementsExcelXML({r});
    ASSERT_TRUE(xml.ok());
    std::string cell = "<Cell><Data ss:Type=\"String\">";
    // The name is the second cell of the last row. The search starts after the row tag, which is 5
    // characters long, and after the opening of the first cell, so the next match is the second
    // one. Adding the length again moves to the start of its text.
    std::size_t second = xml->find(cell, xml->rfind("<Row>") + 5 + cell.size()) + cell.size();
    EXPECT_EQ(xml->substr(second, xml->find("</Data>", second) - second), c.xml);
  }
}

// The headings of the page's cards in document order.
TEST_P(RequirementHTTP, RendersTheDetailPageWithItsCardsInOrder) {
  ImportBoth();
  http::Response r = Call("GET", "/requirements/detail/AC-2");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Value("Content-Type"), http::kHtmlType);
  testing::HtmlPage page(r.body);
  // The headings say "Requirement" where the stored names say "Control": "Control Description"
  // becomes "Requirement Description", and "Related NIST Controls" becomes "Related NIST
  // Requirements".
  EXPECT_EQ(page.Texts("//article[contains(@class, 'card')]/h2"),
            (std::vector<std::string>{"Baselines", "CIA Classification", "Mapped Threats", "Requirement Description",
                                      "Linked Security NFRs", "NIST Discussion", "Requirement Enhancements",
                                      "NIST Requirements", "Related NIST Requirements", "Supplemental Guidance",
                                      "Justification"}));
  EXPECT_EQ(page.Text("//title"), "Requirement Detail · VESK");
  EXPECT_EQ(page.Attribute("//main", "data-requirement-id"), "AC-2");
  // The parser has resolved the entities, so the name appears here as it was stored.
  EXPECT_EQ(page.Text("//h1"), "AC-2 - Account <Management> & more");
  // The stored type is "Control"; the page shows it as "Requirement".
  EXPECT_EQ(page.Text("//p[@class='meta']"), "Family AC | Type Requirement");
  // An empty flag is shown as N/A, not as "No" as in the table exports.
  EXPECT_EQ(page.Texts("//article[h2='CIA Classification']/div/text()"),
            (std::vector<std::string>{"Confidentiality: Yes", "Integrity: N/A", "Availability: N/A"}));
  // Three lines need two breaks, with none after the last.
  EXPECT_EQ(page.Count("//article[h2='CIA Classification']/div/br"), 2u);
  // The blanks around this text are kept in storage and trimmed only for the page.
  EXPECT_EQ(page.Text("//article[h2='Requirement Description']/div"), "The description.");
  EXPECT_EQ(page.Texts("//article[h2='Baselines']//span[@class='chip']"), (std::vector<std::string>{"Low", "High"}));
  // A nested appendix value shows as indented JSON text.
  EXPECT_NE(r.body.find("{\n  &quot;a&quot;: &quot;\\u003cx\\u003e&quot;,\n  &quot;b&quot;: 1\n}"), std::string::npos);
  // This is the text that the server sends; the list itself isn't part of the answer.
  EXPECT_EQ(page.Text("//div[@id='linkedNFRs']"), "Loading linked Security NFRs...");
  EXPECT_EQ(page.Attribute("//main/*[1]", "class"), "tabs");
  // Padding the class list with blanks finds "active" only as a whole word, and not inside a
  // longer class name.
  EXPECT_EQ(page.Attribute("//main/nav[1]//a[contains(concat(' ', @class, ' '), ' active ')]", "href"),
            pageui::bestMatch("/requirements/detail/AC-2"));
}

TEST_P(RequirementHTTP, DetailPageShowsNAForMissingValuesAndSplitsFunctionalRequirements) {
  Requirement policy;
  policy.Name = "Policy";
  // Two of the names differ only in case and must stay two fields. One of them is null, which
  // still gets a card.
  policy.Appendix = {{"Functional Requirements", json::ParseJson(R"("a; b\r\nc")").value()},
                     {"control notes", json::ParseJson("null").value()},
                     {"CONTROL NOTES", json::ParseJson(R"("x")").value()}};
  // Stored through the service, without a request, as only the page is under test here.
  ASSERT_TRUE(Service(NewSQLiteRepository(*conn_)).Update("CM-1", policy).ok());
  http::Response r = Call("GET", "/requirements/detail/cm-1");
  ASSERT_EQ(r.status, 200);
  testing::HtmlPage page(r.body);
  // The appendix cards are sorted with capitals before small letters, so "CONTROL NOTES" comes
  // first and "requirement notes" last. The name in all capitals keeps its word; the one in small
  // letters is reworded.
  EXPECT_EQ(page.Texts("//article[contains(@class, 'card')]/h2"),
            (std::vector<std::string>{"Baselines", "CIA Classification", "Mapped Threats", "Linked Security NFRs",
                                      "NIST Discussion", "CONTROL NOTES", "Functional Requirements",
                                      "requirement notes", "NIST Requirements", "Justification"}));
  // An empty list still shows one chip, so the card isn't blank.
  EXPECT_EQ(page.Texts("//article[h2='Baselines']//span[@class='chip']"), (std::vector<std::string>{"N/A"}));
  // Split at semicolons and at line breaks, with the parts trimmed: "a; b\r\nc" gives three items,
  // and the pair \r\n leaves no empty one between them.
  EXPECT_EQ(page.Texts("//article[h2='Functional Requirements']/ul/li[@class='text']"),
            (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(page.Text("//article[h2='NIST Discussion']/div[@class='text']"), "N/A");
}

// The data routes answer errors as JSON, but this address is opened as a page, so its errors are
// plain text.
TEST_P(RequirementHTTP, DetailPageAnswersPlainTextWhenItCannotShowTheRequirement) {
  struct Case {
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"/requirements/detail/XX-1", 404, "failed to load requirement detail"},
      {"/requirements/detail/%20", 400, "requirementID is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    http::Response r = Call("GET", c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers.Value("Content-Type"), http::kTextType);
    EXPECT_EQ(r.body, c.body);
  }
}

// The two list pages are fixed documents; what their scripts look up by id
// and what the user reads before any data arrives.
struct ListPageCase {
  std::string path;
  std::string title;
  std::string heading;
  std::string lede;
  std::vector<std::string> ids;  // in document order
  // An element's id and the hint shown in it while it is empty.
  std::vector<std::pair<std::string, std::string>> placeholders;
  std::vector<std::pair<std::string, std::string>> first_texts;  // id and the text it shows at first
  // The labels of all buttons inside main, in document order. A button added to the page has to be
  // added here too.
  std::vector<std::string> buttons;
};

// Fixes the wording and the ids of both pages, so renaming an element that a script looks up has
// to be done here as well.
const ListPageCase kListPages[] = {
    {.path = "/requirements",
     .title = "VESK Requirement Database · VESK",
     .heading = "VESK Requirement Database",
     .lede = "Unified SQLite view of the flat NIST requirement dataset, including names, baseline mappings, threats, "
             "and CIA classification.",
     .ids = {"searchInput", "chips", "ciaChips", "excelExportBtn", "csvExportBtn", "clearBtn", "status",
             "selectionSummary", "rows", "detail"},
     .placeholders = {{"searchInput", "Search requirement id or family, e.g. AC-2 or SI"}},
     .first_texts = {{"status", "Loading requirements..."},
                     {"selectionSummary", "No requirement selected"},
                     {"detail", "Choose a requirement to inspect the unified record."}},
     .buttons = {"All", "Low", "Moderate", "High", "Privacy", "All CIA", "C", "I", "A", "Export Excel", "Export CSV",
                 "Reset"}},
    {.path = "/requirements/manage",
     .title = "VESK Requirement Editor · VESK",
     .heading = "VESK Requirement Editor",
     .lede = "Edit the requirement catalog. Import JSON replaces the whole catalog with a NIST requirements file "
             "(nist_requirements.json) and links the Security NFRs to it again; Export JSON downloads the whole "
             "catalog in the same format.",
     .ids = {"searchInput",
             "reloadBtn",
             "importBtn",
             "importInput",
             "exportBtn",
             "listStatus",
             "rows",
             "saveStatus",
             "editorForm",
             "sourceKey",
             "requirementId",
             "requirementFamily",
             "requirementType",
             "requirementName",
             "requirementThreats",
             "baselineLow",
             "baselineModerate",
             "baselineHigh",
             "baselinePrivacy",
             "ciaC",
             "ciaI",
             "ciaA",
             "requirementJustification",
             "requirementText",
             "requirementDiscussion",
             "appendixRows",
             "addAppendixRowBtn",
             "formMessage",
             "deleteBtn",
             "saveBtn"},
     .placeholders = {{"searchInput", "Search requirement id, name, or family"},
                      {"requirementThreats", "Comma-separated threats"},
                      {"baselineLow", "Comma-separated requirement IDs"},
                      {"baselineModerate", "Comma-separated requirement IDs"},
                      {"baselineHigh", "Comma-separated requirement IDs"},
                      {"baselinePrivacy", "Comma-separated requirement IDs"},
                      {"requirementJustification", "Source justification"},
                      {"requirementText", "Requirement text"},
                      {"requirementDiscussion", "Requirement discussion text"}},
     .first_texts = {{"listStatus", "Loading..."},
                     {"saveStatus", "Select a requirement"},
                     {"formMessage",
                      "Changes are saved to the database. Export JSON keeps the catalog file, which does not keep the "
                      "identifiers listed under each baseline; Export full data set on Utilities keeps everything."}},
     .buttons = {"Reload DB", "Import JSON", "Export JSON", "Add Appendix Field", "Delete Requirement",
                 "Save To SQLite"}},
};

TEST_P(RequirementHTTP, ServesTheDatabaseAndEditorPagesAsFixedDocuments) {
  // Runs on an empty catalog: neither page needs a record to be served.
  for (const ListPageCase& c : kListPages) {
    SCOPED_TRACE(c.path);
    http::Response r = Call("GET", c.path);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.Value("Content-Type"), http::kHtmlType);
    testing::HtmlPage page(r.body);
    EXPECT_EQ(page.Text("//title"), c.title);
    EXPECT_EQ(page.Count("//main"), 1u);
    EXPECT_EQ(page.Attribute("//main/*[1]", "class"), "tabs");
    // The active tab must link to the page itself.
    EXPECT_EQ(page.Attribute("//main/nav[1]//a[contains(concat(' ', @class, ' '), ' active ')]", "href"), c.path);
    EXPECT_EQ(page.Text("//main//h1"), c.heading);
    EXPECT_EQ(page.Text("//main//p[@class='lede']"), c.lede);
    // Keeps only the ids that the case lists, in the order of the page. The page may hold other
    // ids, but a listed one that is absent, repeated or out of place makes the comparison fail.
    std::vector<std::string> ids;
    for (const std::string& id : page.Attributes("//main//*[@id]", "id")) {
      if (std::find(c.ids.begin(), c.ids.end(), id) != c.ids.end()) ids.push_back(id);
    }
    EXPECT_EQ(ids, c.ids);
    for (const auto& [id, placeholder] : c.placeholders) {
      EXPECT_EQ(page.Attribute(fmt::format("//*[@id='{}']", id), "placeholder"), placeholder) << id;
    }
    for (const auto& [id, text] : c.first_texts) EXPECT_EQ(page.Text(fmt::format("//*[@id='{}']", id)), text) << id;
    // Unlike the ids, the buttons aren't filtered, so an extra one fails too.
    EXPECT_EQ(page.Texts("//main//button"), c.buttons);
    // The shared scripts come first, in one script after main.
    EXPECT_EQ(page.Count("//body/script[contains(., 'const VeskPage') and contains(., 'const VeskRequirements')]"), 1u);
  }
}

TEST_P(RequirementHTTP, DatabasePageChipsCarryTheFilterValues) {
  testing::HtmlPage page(Call("GET", "/requirements").body);
  // These values go into the baseline filter, which compares exact case: with "low" for "Low" the
  // chip would list everything. The empty value of the first chip means no filter.
  EXPECT_EQ(page.Attributes("//*[@id='chips']/button", "data-value"),
            (std::vector<std::string>{"", "Low", "Moderate", "High", "Privacy"}));
  EXPECT_EQ(page.Attributes("//*[@id='ciaChips']/button", "data-value"), (std::vector<std::string>{"", "c", "i", "a"}));
  // Each of the two groups starts with its unfiltered chip selected.
  EXPECT_EQ(page.Texts("//button[contains(concat(' ', @class, ' '), ' active ')]"),
            (std::vector<std::string>{"All", "All CIA"}));
  EXPECT_EQ(page.Texts("//section[contains(@class, 'panel')]/div[contains(@class, 'panel-header')]/h2"),
            (std::vector<std::string>{"Requirements", "Requirement Record"}));
}

TEST_P(RequirementHTTP, EditorPageFormFieldsAreLabelledAndTheImportTakesJSONFiles) {
  testing::HtmlPage page(Call("GET", "/requirements/manage").body);
  EXPECT_EQ(page.Attribute("//input[@id='importInput']", "type"), "file");
  EXPECT_EQ(page.Attribute("//input[@id='importInput']", "accept"), "application/json,.json");
  EXPECT_NE(page.Attribute("//input[@id='importInput']", "hidden"), "<none>");
  EXPECT_EQ(page.Attribute("//button[@id='saveBtn']", "type"), "submit");
  EXPECT_NE(page.Attribute("//input[@id='requirementName']", "required"), "<none>");
  // These three fields are shown but can't be typed into; the type, checked below, stays open to
  // editing.
  for (const char* id : {"sourceKey", "requirementId", "requirementFamily"}) {
    EXPECT_NE(page.Attribute(fmt::format("//input[@id='{}']", id), "readonly"), "<none>") << id;
  }
  EXPECT_EQ(page.Attribute("//input[@id='requirementType']", "readonly"), "<none>");
  // Takes just the first text inside each label, so text from elements nested in it doesn't count.
  // The checkbox labels have their own class and are compared separately.
  EXPECT_EQ(page.Texts("//form[@id='editorForm']//label[not(contains(@class, 'check'))]/text()[1]"),
            (std::vector<std::string>{"Record Key", "Requirement ID", "Family", "Type", "Name", "Threats",
                                      "Low Baseline IDs", "Moderate Baseline IDs", "High Baseline IDs",
                                      "Privacy Baseline IDs", "Justification", "Requirements", "Discussion"}));
  EXPECT_EQ(page.Texts("//form[@id='editorForm']//label[contains(@class, 'check')]"),
            (std::vector<std::string>{"Confidentiality", "Integrity", "Availability"}));
  EXPECT_EQ(page.Texts("//form[@id='editorForm']//legend"), (std::vector<std::string>{"CIA Flags", "Appendix"}));
  EXPECT_EQ(page.Texts("//section[contains(@class, 'panel')]/div[contains(@class, 'panel-header')]/h2"),
            (std::vector<std::string>{"Requirements", "Edit Requirement"}));
}

// Runs each RequirementHTTP test once per engine. The RequirementExports test needs no database
// and runs only once.
INSTANTIATE_TEST_SUITE_P(Engines, RequirementHTTP, testing::kBothEngines, testing::EngineParamName);

}  // namespace
}  // namespace vesk::requirementcatalog
