// The utilities endpoints through the router, on SQLite and PostgreSQL: the
// data-set file downloaded and uploaded again, the refusals of a bad upload,
// the SQLite backup and the integrity check.
#include "app/utilities.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "app/app_internal.hpp"
#include "app/page_router.hpp"
#include "common/text.hpp"
#include "common/time_format.hpp"
#include "dbsync/dbsync_internal.hpp"
#include "http/http_client.hpp"
#include "json/writer.hpp"
#include "nfrlink/nfrlink.hpp"
#include "platform/platform.hpp"
#include "support/environment.hpp"
#include "support/golden.hpp"
#include "support/managed_rows.hpp"
#include "support/temp_database.hpp"

namespace vesk::app {
namespace {

namespace fs = std::filesystem;
using testing::AllRows;
using testing::Engine;
using testing::Rows;
using testing::Table;
using testing::TempDatabase;

// 2026-12-16T10:11:12Z.
const std::chrono::system_clock::time_point kNow = std::chrono::system_clock::from_time_t(1797415872);

// Tables stand in alphabetical order here, which is not the order in which the import handles and
// reports them. The text ends at the closing brace without a line break, and the export is
// compared with it byte for byte.
constexpr std::string_view kEmptyExport = R"({
  "version": 1,
  "exported_at": "2026-12-16T10:11:12Z",
  "tables": {
    "nfr_control_link_overrides": [],
    "security_nfr_control_links": [],
    "security_nfrs": [],
    "stored_json_documents": [],
    "vesk_controls": []
  }
})";

// The order in which the import answers list the tables. The tests also use it to empty the tables
// one after the other.
const std::vector<std::string> kTables = {"vesk_controls", "security_nfrs", "nfr_control_link_overrides",
                                          "stored_json_documents", "security_nfr_control_links"};

// A failed ASSERT leaves just this function: the failure is recorded and the calling test goes on.
// ASSERT needs a function returning void, so the seeding helpers built on this one return nothing
// either.
void MustExec(db::Conn& c, std::string_view sql, const db::Args& args = {}) {
  auto done = c.Exec(sql, args);
  ASSERT_TRUE(done.ok()) << sql << ": " << done.error().Message();
}

// Puts v into each text column but the id, with a different word beside it in most, so that values
// landing in the wrong column show up. The four flags get n to n + 3 for the same reason: n = 1
// gives in_low 1, in_moderate 2, in_high 3 and in_privacy 4. Angle brackets, quotes, a line break,
// an accented letter and U+2028 are there for the JSON escaping.
void Control(db::Conn& c, const std::string& id, const std::string& v, int n) {
  MustExec(c,
           "INSERT INTO vesk_controls (source_key, control_id, control_type, name, family, in_low, in_moderate, "
           "in_high, in_privacy, mapping_baselines_json, threats_json, confidentiality_status, integrity_status, "
           "availability_status, justification, potentially_common_inheritable, requirements, discussion, "
           "appendix_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
           {"key " + v, id, "type " + v, "name <&> " + v, "family " + v, n, n + 1, n + 2, n + 3,
            "{\"High\":[\"" + v + "\"]}", "[\"" + v + "\"]", "C " + v, "I " + v, "A " + v, "why\n\"" + v + "\"",
            "inherit " + v, "shall é " + v, "discussion \u2028 " + v, "{\"" + v + "\":1}"});
}

// The schema's default weight is 3, so passing some other number shows whether a weight was really
// stored or just filled in.
void NFR(db::Conn& c, const std::string& key, const std::string& v, int weight) {
  MustExec(c,
           "INSERT INTO security_nfrs (record_key, nfr_id, summary, issue_type, description, nist_mapping, "
           "additional_details, implementation, domain, weight) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
           {key, "ID " + v, "summary " + v, "type " + v, "description " + v, "AC-1 " + v, "details " + v,
            "implementation " + v, "domain " + v, weight});
}

void Override(db::Conn& c, const std::string& nfr, const std::string& mapping, const std::string& to, int matched) {
  MustExec(c,
           "INSERT INTO nfr_control_link_overrides (nfr_key, mapping_control_id, override_control_id, matched) "
           "VALUES (?, ?, ?, ?)",
           {nfr, mapping, to, matched});
}

// Sets the id itself, which the other helpers leave to the database, because document ids must
// survive an export and import.
void Document(db::Conn& c, int id, const std::string& name, const std::string& content) {
  MustExec(c, "INSERT INTO stored_json_documents (id, name, source, content_json, created_at) VALUES (?, ?, ?, ?, ?)",
           {id, name, "jira", content, "2026-01-02T03:04:05Z"});
}

// The control columns are fixed and v varies, so two links of the same requirement remain distinct
// rows.
void Link(db::Conn& c, const std::string& nfr, const std::string& v) {
  MustExec(c,
           "INSERT INTO security_nfr_control_links (nfr_key, nfr_id, nfr_summary, nfr_domain, nist_mapping_raw, "
           "mapping_control_id, control_id, control_name, control_family, matched) "
           "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
           {nfr, "ID " + v, "summary " + v, "domain " + v, "AC-1 " + v, "AC-1", "AC-1", "name " + v, "AC", 1});
}

// Rows in every managed table, with texts that JSON must escape.
void Seed(db::Conn& c) {
  // Two controls, two requirements, one override, two documents and three links: ten rows, the
  // total that the round-trip test expects. The document ids 3 and 17 leave a gap, so that
  // renumbering them would be noticed.
  Control(c, "AC-1", "one", 1);
  Control(c, "AC-2", "two", 0);
  NFR(c, "1", "one", 5);
  NFR(c, "2", "two", 1);
  Override(c, "1", "AC-1", "AC-2", 1);
  Document(c, 3, "three", "{\"issues\":[1,2,{\"k\":\"<v>\"}]}");
  Document(c, 17, "seventeen", "{}");
  Link(c, "1", "one");
  Link(c, "1", "one again");
  Link(c, "2", "two");
}

// The table name goes into the SQL by formatting because a name can't be a bound parameter; the
// callers pass fixed names. If the query fails, the failure is recorded and the list comes back
// empty, since the loop checks rows.ok() before it touches the rows.
std::vector<std::int64_t> IDs(db::Conn& c, std::string_view table) {
  std::vector<std::int64_t> out;
  auto rows = c.Query(fmt::format("SELECT id FROM {} ORDER BY id", table));
  EXPECT_TRUE(rows.ok());
  while (rows.ok() && rows->Next()) {
    std::int64_t id = 0;
    EXPECT_TRUE(rows->Scan(id).ok());
    out.push_back(id);
  }
  return out;
}

std::string Header(const http::Response& r, std::string_view name) { return std::string(r.headers.Value(name)); }

// Builds a form with a single part. The boundary XyZ must be the same in the request's
// Content-Type, the blank line ends the part's headers, and the two dashes after the last boundary
// close the form.
std::string Multipart(std::string_view part_name, std::string_view content) {
  return fmt::format(
      "--XyZ\r\nContent-Disposition: form-data; name=\"{}\"; filename=\"data.json\"\r\n"
      "Content-Type: application/json\r\n\r\n{}\r\n--XyZ--\r\n",
      part_name, content);
}

// Every test runs in UTC+1, so that the download names' local time differs
// from the data set's UTC stamp.
// The download names' stamp of kNow in the zone the program runs in: TZ's
// one hour east where TZ is read; on Windows the system's zone, which Wine
// takes from the host as each process starts, so the stamp is the program's
// own reading of the same instant.
std::string LocalStamp() {
#ifdef _WIN32
  return common::FormatTime(std::chrono::system_clock::to_time_t(kNow), "{:%Y%m%d-%H%M%S}", common::Zone::Local);
#else
  // 10:11:12 UTC is 11:11:12 one hour to the east.
  return "20261216-111112";
#endif
}

class LocalZone {
 public:
  // POSIX counts TZ offsets westward, so "XYZ-1" is one hour east of Greenwich, UTC+1.
  LocalZone() : zone_("TZ", "XYZ-1") {}

 private:
  testing::ScopedVariable zone_;
};

// Gives each test a temporary database, a connection to it and a router with the utilities routes.
// The tests run once on SQLite and once on PostgreSQL; those about one engine's own features skip
// themselves on the other.
class Utilities : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    temp_ = std::make_unique<TempDatabase>(GetParam());
    // Skipping in SetUp also keeps the test body from running, so the bodies may take the
    // connection and the router for granted. The same goes for the assertion below.
    if (!temp_->available()) GTEST_SKIP() << temp_->skip_reason();
    conn_ = Open(*temp_);
    ASSERT_TRUE(conn_);
    router_ = RouterOver(*conn_);
  }

  // Gives a null pointer on failure, because ASSERT can't be used in a function that returns a
  // value. SetUp turns the null into a fatal failure.
  static std::unique_ptr<db::Conn> Open(const TempDatabase& temp) {
    auto opened = db::Open(temp.name());
    EXPECT_TRUE(opened.ok()) << opened.error().Message();
    return opened.ok() ? std::move(*opened) : nullptr;
  }

  // The routes get the connection by reference, so it must live longer than the router. The clock
  // passed in always answers kNow, which makes the file names and the export's stamp predictable.
  static std::shared_ptr<http::Router> RouterOver(db::Conn& conn) {
    Options options;
    options.ListenAddr = "127.0.0.1:8080";
    auto router = newRouter(options);
    registerUtilitiesRoutes(*router, conn, [] { return kNow; });
    return router;
  }

  // Takes the router as an argument so that a test can also question a second database, as the
  // backup test does with its downloaded copy. An empty content type means that the header isn't
  // set at all.
  static http::Response Call(http::Router& router, std::string method, std::string_view target, std::string body = "",
                             std::string_view content_type = "") {
    http::Request request = LoopbackRequest(std::move(method), target, std::move(body));
    if (!content_type.empty()) request.headers.Set("Content-Type", content_type);
    return router.Serve(request);
  }
  http::Response Call(std::string method, std::string_view target, std::string body = "",
                      std::string_view content_type = "") {
    return Call(*router_, std::move(method), target, std::move(body), content_type);
  }

  // Checks the status with EXPECT because the function returns a value; on a failure the caller
  // gets the error's body, which then fails its own comparison.
  std::string Export() {
    auto r = Call("GET", "/utilities/export");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body;
  }

  http::Response Import(std::string body) {
    return Call("POST", "/utilities/import", std::move(body), "application/json");
  }

  // The order of these members matters. They are destroyed from the last to the first: the router
  // before the connection it refers to, the connection before its database, and the time zone
  // last.
  LocalZone zone_;
  std::unique_ptr<TempDatabase> temp_;
  std::unique_ptr<db::Conn> conn_;
  std::shared_ptr<http::Router> router_;
};

INSTANTIATE_TEST_SUITE_P(Engines, Utilities, ::testing::Values(Engine::SQLite, Engine::Postgres),
                         [](const auto& p) { return std::string(testing::EngineName(p.param)); });

// Two clocks in one answer: the stamp inside the file is UTC, 10:11:12, while the download's name
// uses local time.
TEST_P(Utilities, ExportOfAnEmptyDatabaseIsTheGoldenFileNamedInLocalTime) {
  auto r = Call("GET", "/utilities/export");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, kEmptyExport);
  EXPECT_EQ(Header(r, "Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(Header(r, "Content-Disposition"),
            fmt::format("attachment; filename=\"veskapp-data-export-{}.json\"", LocalStamp()));
}

TEST_P(Utilities, ExportWritesEveryColumnInByteOrderWithTheValuesAsStored) {
  Control(*conn_, "AC-1", "one", 1);
  Document(*conn_, 3, "three", "{\"a\":\"<b>\"}");
  const std::string file = Export();
  EXPECT_NE(file.find(R"(    "stored_json_documents": [
      {
        "content_json": "{\"a\":\"\u003cb\u003e\"}",
        "created_at": "2026-01-02T03:04:05Z",
        "id": 3,
        "name": "three",
        "source": "jira"
      }
    ],)"),
            std::string::npos)
      << file;
  // Byte order puts in_high before in_low, so the numbers read 3, 1, 2, 4 for a control made with
  // n = 1.
  EXPECT_NE(file.find(R"(        "in_high": 3,
        "in_low": 1,
        "in_moderate": 2,
        "in_privacy": 4,
        "integrity_status": "I one",)"),
            std::string::npos)
      << file;
  EXPECT_NE(file.find(R"("discussion": "discussion \u2028 one")"), std::string::npos);
  EXPECT_NE(file.find(R"("name": "name \u003c\u0026\u003e one")"), std::string::npos);
  // vesk_controls is the last table in the file, so searching from its name to the end covers no
  // other table. The opening quote in the pattern keeps "control_id" from matching.
  EXPECT_EQ(file.find("\"id\": ", file.find("vesk_controls")), std::string::npos) << "a requirement's own id left out";
  // The import ignores what follows the data set, so a final line break would do no harm there,
  // but the export is expected to end at its brace.
  EXPECT_NE(file.back(), '\n');
}

TEST_P(Utilities, ExportThenImportRestoresTheRowsKeepingOnlyTheDocumentIDs) {
  Seed(*conn_);
  // Taken before the import, because the import replaces all these rows.
  const auto before = AllRows(*conn_);
  const auto control_ids = IDs(*conn_, "vesk_controls");
  const std::string file = Export();

  auto r = Import(file);
  ASSERT_EQ(r.status, 200) << r.body;
  // The tables come in import order, not in the file's alphabetical order. The total is 2 + 2 + 1
  // + 2 + 3 = 10.
  EXPECT_EQ(r.body, R"({"tables":[{"rows":2,"table":"vesk_controls"},{"rows":2,"table":"security_nfrs"},)"
                    R"({"rows":1,"table":"nfr_control_link_overrides"},{"rows":2,"table":"stored_json_documents"},)"
                    R"({"rows":3,"table":"security_nfr_control_links"}],"total":10})");
  // The rows match although the controls get new ids, so this comparison says nothing about ids.
  // That is why they are read separately, here and below.
  EXPECT_EQ(AllRows(*conn_), before);
  EXPECT_EQ(IDs(*conn_, "stored_json_documents"), (std::vector<std::int64_t>{3, 17}));
  auto new_ids = IDs(*conn_, "vesk_controls");
  ASSERT_EQ(new_ids.size(), 2u);
  // Even the smallest new id is above the largest old one: deleting the rows doesn't make the
  // database start counting again.
  EXPECT_GT(new_ids.front(), control_ids.back()) << "requirements get the database's new ids";
  // The second file equals the first byte for byte, which works because the clock stands still and
  // the changed control ids aren't part of the export.
  EXPECT_EQ(Export(), file);
}

TEST_P(Utilities, ImportReadsEachTableAsTheFileNamesIt) {
  // The check runs after the import and looks at the database itself, because the answer's row
  // counts don't show what was stored.
  struct Case {
    std::string name;
    std::string file;
    std::string answer;
    std::function<void(db::Conn&)> check;
  };
  // The overrides and links are fixed at 0 since no case imports any. The four marks are filled in
  // by the lambda below.
  const std::string zero_but = R"({"tables":[{"rows":%1,"table":"vesk_controls"},{"rows":%2,"table":"security_nfrs"},)"
                               R"({"rows":0,"table":"nfr_control_link_overrides"},)"
                               R"({"rows":%3,"table":"stored_json_documents"},)"
                               R"({"rows":0,"table":"security_nfr_control_links"}],"total":%4})";
  auto answer = [&](int controls, int nfrs, int docs) {
    std::string a = zero_but;
    // Replaces a mark where it first occurs. The inserted digits can't form another mark, so the
    // order of the calls doesn't matter.
    auto put = [&](std::string_view mark, int n) { a.replace(a.find(mark), mark.size(), std::to_string(n)); };
    put("%1", controls);
    put("%2", nfrs);
    put("%3", docs);
    put("%4", controls + nfrs + docs);
    return a;
  };
  const std::vector<Case> cases = {
      {"a missing table is emptied and an unknown one ignored",
       R"({"version": 1, "tables": {"security_nfrs": [{"record_key": "9"}], "no_such_table": [{"x": 1}]}})",
       answer(0, 1, 0),
       [](db::Conn& c) {
         // These tables had seeded rows and aren't named in the file. An import replaces the whole
         // data set, so leaving a table out empties it.
         EXPECT_TRUE(Rows(c, "vesk_controls").empty());
         EXPECT_TRUE(Rows(c, "security_nfr_control_links").empty());
         ASSERT_EQ(Rows(c, "security_nfrs").size(), 1u);
         EXPECT_EQ(Rows(c, "security_nfrs")[0][0], "9");
         // Rows gives the columns in the order of the INSERT in NFR above: 0 is record_key, 2 is
         // summary and 9 is weight.
         EXPECT_EQ(Rows(c, "security_nfrs")[0][9], "3") << "a column left out takes the schema's default";
       }},
      {"a row naming no column is skipped and not counted",
       R"({"version": 1, "tables": {"security_nfrs": [{"nothing": 1}, {}, null, {"record_key": "9", "Weight": 1}]}})",
       answer(0, 1, 0),
       [](db::Conn& c) {
         // Four entries but one row: an unknown column, an empty object and null all leave nothing
         // to insert. The fourth counts for its record_key, while "Weight" with a capital is an
         // unknown column, so the weight falls back to 3.
         ASSERT_EQ(Rows(c, "security_nfrs").size(), 1u);
         EXPECT_EQ(Rows(c, "security_nfrs")[0][9], "3") << "column names match exactly";
       }},
      {"rows with different sets of columns each insert their own",
       R"({"version": 1, "tables": {"security_nfrs": [{"record_key": "a", "weight": 5}, {"summary": "s", "record_key": "b"},)"
       R"( {"record_key": "c", "weight": 2.0}, {"weight": 4, "record_key": "d"}]}})",
       answer(0, 4, 0),
       [](db::Conn& c) {
         // Each row is inserted with its own columns, whatever the row before it had. Row b has a
         // summary but no weight and so reads "b", "s", "3"; had it kept the columns of row a, the
         // summary would be lost.
         auto rows = Rows(c, "security_nfrs");
         ASSERT_EQ(rows.size(), 4u);
         EXPECT_EQ(rows[0][0] + rows[0][9], "a5");
         EXPECT_EQ(rows[1][0] + rows[1][2] + rows[1][9], "bs3");
         EXPECT_EQ(rows[3][0] + rows[3][9], "d4");
       }},
      {"top-level names in any case, a later duplicate winning; tables and columns exactly",
       R"({"VERSION": 7, "Version": 1, "TABLES": {"security_nfrs": [{"record_key": "lost"}]},)"
       R"( "tables": {"Security_NFRs": [{"record_key": "x"}], "security_nfrs": [{"record_key": "first"}],)"
       R"( "security_nfrs": [{"record_key": "a", "record_key": "b"}]}})",
       answer(0, 1, 0),
       [](db::Conn& c) {
         // Followed through: version 7 gives way to 1, the row "lost" to the later tables object,
         // "first" to the second security_nfrs list, and record_key "a" to "b". "Security_NFRs" is
         // simply an unknown table, because table names are matched exactly.
         ASSERT_EQ(Rows(c, "security_nfrs").size(), 1u);
         EXPECT_EQ(Rows(c, "security_nfrs")[0][0], "b");
       }},
      {"whatever follows the data set is not read",
       R"(  {"version": 1, "tables": {"stored_json_documents": [{"id": 40, "name": "n"}, {"id": 41, "name": "next"}]}} trailing [)",
       answer(0, 0, 2),
       [](db::Conn& c) {
         // Blanks before the data set and broken text after it are both accepted: reading ends
         // where the top-level value ends.
         EXPECT_EQ(IDs(c, "stored_json_documents"), (std::vector<std::int64_t>{40, 41}));
       }},
      {"true and false are stored as 1 and 0",
       R"({"version": 1, "tables": {"vesk_controls": [{"control_id": "AC-1", "family": "AC", "in_low": true,)"
       R"( "in_high": false, "mapping_baselines_json": "{}", "threats_json": "[]"}]}})",
       answer(1, 0, 0),
       [](db::Conn& c) {
         auto rows = Rows(c, "vesk_controls");
         ASSERT_EQ(rows.size(), 1u);
         // Two digits side by side, in_low 1 and in_high 0, not the number ten.
         EXPECT_EQ(rows[0][5] + rows[0][7], "10");
       }},
      {"an empty data set empties every table", R"({"version": 1})", answer(0, 0, 0),
       [](db::Conn& c) {
         for (const auto& t : kTables) EXPECT_TRUE(Rows(c, t).empty()) << t;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied first because Seed inserts documents under the fixed ids 3 and 17, which would clash
    // with those of the case before. Seeding again gives each case full tables, so that a table
    // left empty is the import's doing.
    for (const auto& t : kTables) MustExec(*conn_, "DELETE FROM " + t);
    Seed(*conn_);
    auto r = Import(c.file);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, c.answer);
    c.check(*conn_);
  }
}

TEST_P(Utilities, AnUploadedFormFileImportsLikeARawBody) {
  Seed(*conn_);
  const auto before = AllRows(*conn_);
  const std::string file = Export();
  // Takes some rows away so that the import has something to restore; otherwise the comparison
  // would hold even if the upload had done nothing.
  MustExec(*conn_, "DELETE FROM vesk_controls");
  auto r = Call("POST", "/utilities/import", Multipart("file", file), "multipart/form-data; boundary=XyZ");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(AllRows(*conn_), before);
}

// The server cuts a body that runs past the import's cap; the data set is
// judged by where its value ends within what arrived.
TEST_P(Utilities, AnImportCutAtTheCapIsJudgedByWhereItsDataSetEnds) {
  Seed(*conn_);
  const auto before = AllRows(*conn_);
  const std::string file = Export();
  MustExec(*conn_, "DELETE FROM vesk_controls");
  // Has no closing boundary on purpose: the cases add a file and stop somewhere after it, as a cut
  // upload would.
  const std::string form_head =
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"data.json\"\r\n"
      "Content-Type: application/json\r\n\r\n";
  struct Case {
    std::string why;
    std::string body;  // what arrived before the cut
    std::string content_type;
    int status;
    std::string error;  // for 400
  };
  // The cut is an error just when the data set itself is unfinished. A data set that is complete
  // is imported, even if the form's closing boundary never arrived. One that is already broken
  // before the cut keeps its own message: in {"version":1,,} the second comma is byte 14, counting
  // from 1, where a member name should stand.
  const Case cases[] = {
      {"a whole data set and blanks", file + "  \n\t ", "application/json", 200, ""},
      {"a whole data set and the start of something else", file + "{\"more", "application/json", 200, ""},
      {"a form's file cut after its data set", form_head + file + "\r\n\r\n  ", "multipart/form-data; boundary=XyZ",
       200, ""},
      {"a form's file cut inside the next boundary", form_head + file + "\r\n--Xy", "multipart/form-data; boundary=XyZ",
       200, ""},
      {"a data set cut inside a text", file.substr(0, file.size() / 2), "application/json", 400,
       "invalid data set file: http: request body too large"},
      {"a form's file cut inside its data set", form_head + file.substr(0, 40), "multipart/form-data; boundary=XyZ",
       400, "invalid data set file: http: request body too large"},
      {"a broken data set before the cut", R"({"version":1,,}   )", "application/json", 400,
       "invalid data set file: invalid JSON: expected a member name at byte 14"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    http::Request request = LoopbackRequest("POST", "/utilities/import", c.body);
    request.headers.Set("Content-Type", c.content_type);
    // Marks the body as cut by hand, so these cases need no upload as large as the cap. The test
    // over a socket at the end of the file sends the real amount.
    request.body_cut = true;
    auto r = router_->Serve(request);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      EXPECT_EQ(AllRows(*conn_), before);
      // Removes the controls again, so that the next case that succeeds also has to put them back.
      MustExec(*conn_, "DELETE FROM vesk_controls");
    } else {
      EXPECT_EQ(r.body, json::ErrorJson(c.error));
    }
  }
}

TEST_P(Utilities, ARefusedOrFailedImportLeavesEveryTableAsItWas) {
  struct Case {
    std::string name;
    std::string body;
    std::string_view content_type;
    int status;
    std::string error;  // the whole message, or its start when it ends in "..."
  };
  // A valid first table. Files that contain it and fail at a later one have rows written before
  // the failure, so the unchanged tables prove a rollback and not merely an import that never
  // began.
  const std::string controls =
      R"("vesk_controls": [{"control_id": "AC-9", "family": "AC", "mapping_baselines_json": "{}", "threats_json": "[]"}])";
  // 400 is for a file that is refused as a data set, 500 for one that fails while its rows are
  // being imported. Byte positions count from 1: the broken JSON is 44 bytes long, so its end is
  // reported at 45. In the nesting case the outer object is level 1 and the brackets start at byte
  // 21, so the 10000th bracket, at byte 10020, opens level 10001.
  const std::vector<Case> cases = {
      {"two documents with one id fail the fourth table",
       R"({"version": 1, "tables": {)" + controls +
           R"(, "security_nfrs": [{"record_key": "9"}], "nfr_control_link_overrides": [{"nfr_key": "9", "mapping_control_id": "AC-9"}],)"
           R"( "stored_json_documents": [{"id": 5, "name": "a"}, {"id": 5, "name": "b"}]}})",
       "application/json", 500, "import failed and was rolled back: import stored_json_documents: ..."},
      {"a list as a value", R"({"version": 1, "tables": {"security_nfrs": [{"record_key": ["9"]}]}})",
       "application/json", 500,
       "import failed and was rolled back: import security_nfrs: column record_key holds a list, which no column can "
       "store"},
      {"an object as a value",
       R"({"version": 1, "tables": {)" + controls + R"(, "security_nfrs": [{"record_key": {}}]}})", "application/json",
       500,
       "import failed and was rolled back: import security_nfrs: column record_key holds an object, which no column "
       "can store"},
      {"a row leaving out a column without a default",
       R"({"version": 1, "tables": {"vesk_controls": [{"control_id": "AC-9"}]}})", "application/json", 500,
       "import failed and was rolled back: import vesk_controls: ..."},
      {"a text holding NUL", R"({"version": 1, "tables": {"security_nfrs": [{"record_key": "a\u0000b"}]}})",
       "application/json", 500,
       "import failed and was rolled back: import security_nfrs: json: \"record_key\" holds a NUL character"},
      {"version 2", R"({"version": 2, "tables": {}})", "application/json", 400,
       "unsupported data set version 2 (this build can import versions 1 to 1)"},
      {"no version", R"({"tables": {"security_nfrs": []}})", "application/json", 400,
       "unsupported data set version 0 (this build can import versions 1 to 1)"},
      {"a version that is no whole number", R"({"version": 1.0})", "application/json", 400,
       "invalid data set file: ..."},
      {"a table that is no list", R"({"version": 1, "tables": {"security_nfrs": {}}})", "application/json", 400,
       "invalid data set file: ..."},
      {"a row that is no object", R"({"version": 1, "tables": {"security_nfrs": [1]}})", "application/json", 400,
       "invalid data set file: ..."},
      {"broken JSON", R"({"version": 1, "tables": {"security_nfrs": [)", "application/json", 400,
       "invalid data set file: invalid JSON: unexpected end of input at byte 45"},
      {"an empty body", "", "", 400, "invalid data set file: invalid JSON: unexpected end of input at byte 1"},
      {"a form without a file part", Multipart("other", R"({"version": 1})"), "multipart/form-data; boundary=XyZ", 400,
       "invalid data set file: invalid JSON: unexpected end of input at byte 1"},
      {"nesting past the reader's depth",
       "{\"version\": 1, \"x\": " + std::string(10001, '[') + std::string(10001, ']') + "}", "application/json", 400,
       "invalid data set file: invalid JSON: nested deeper than 10000 levels at byte 10020"},
  };
  // Seeded once, outside the loop. As no case may change anything, each one starts from the same
  // rows, and a change made by one would also show in those after it.
  Seed(*conn_);
  const auto before = AllRows(*conn_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Call("POST", "/utilities/import", c.body, c.content_type);
    EXPECT_EQ(r.status, c.status) << r.body;
    std::string body = r.body;
    // The three dots mark a message whose end isn't fixed here, so just its beginning is compared.
    // The expected text still goes through ErrorJson, so that quotes in it are escaped as they are
    // in the answer.
    if (c.error.ends_with("...")) {
      std::string start = json::ErrorJson(c.error.substr(0, c.error.size() - 3));
      start.resize(start.size() - 2);  // without the closing quote and brace
      EXPECT_TRUE(body.starts_with(start)) << body;
    } else {
      EXPECT_EQ(body, json::ErrorJson(c.error));
    }
    EXPECT_EQ(AllRows(*conn_), before);
  }
  // The document ids are checked on their own, as one of the cases tried to insert two documents
  // with the id 5.
  EXPECT_EQ(IDs(*conn_, "stored_json_documents"), (std::vector<std::int64_t>{3, 17}));
}

TEST_P(Utilities, AfterAnImportTheNextDocumentFollowsTheHighestImportedID) {
  Document(*conn_, 90, "old", "{}");
  // The highest id comes first in the file. Going by the last row instead of the highest would
  // make the next id 5, and after a few more inserts one would clash with 12.
  auto r = Import(R"({"version": 1, "tables": {"stored_json_documents": [{"id": 12, "name": "a"}, {"id": 4}]}})");
  ASSERT_EQ(r.status, 200) << r.body;
  // Leaves out the id, so the database picks the next one itself.
  auto id = conn_->Insert("INSERT INTO stored_json_documents (name) VALUES (?)", "next");
  ASSERT_TRUE(id.ok()) << id.error().Message();
  // SQLite's AUTOINCREMENT remembers 90; PostgreSQL's sequence is set to the file's highest.
  EXPECT_EQ(*id, GetParam() == Engine::Postgres ? 13 : 91);
}

TEST_P(Utilities, AnImportBesideRebuildsLeavesOneSetOfLinkRows) {
  // The rebuild derives one unmapped row per Security NFR; the file carries
  // three link rows of its own. Either set may be last, never both.
  Seed(*conn_);
  // Exported before the first rebuild, so it holds the three seeded links and not the derived
  // ones.
  const std::string file = Export();
  nfrlink::Service links(*conn_);
  ASSERT_TRUE(links.Rebuild().ok());
  // Measured rather than written down, so the test doesn't depend on how many rows the rebuild
  // derives.
  const std::size_t rebuilt = Rows(*conn_, "security_nfr_control_links").size();
  std::atomic<bool> stop{false};
  // Until the join below, the checks are EXPECT and not ASSERT: leaving the test early would
  // destroy a thread that is still joinable, and that ends the program.
  std::thread rebuilder([&] {
    while (!stop) EXPECT_TRUE(links.Rebuild().ok());
  });
  // Several rounds, to give the two writers many chances to overlap.
  for (int i = 0; i < 15; ++i) {
    auto r = Import(file);
    EXPECT_EQ(r.status, 200) << r.body;
  }
  stop = true;
  // The rows are counted after the join because a rebuild that had already begun may still replace
  // them.
  rebuilder.join();
  const std::size_t count = Rows(*conn_, "security_nfr_control_links").size();
  // Either writer may have finished last, so both counts are right. A count equal to their sum
  // would mean that one had added its rows without removing the other's.
  EXPECT_TRUE(count == 3 || count == rebuilt) << count;
}

TEST_P(Utilities, AnExportOfTextThatIsNotUTF8FailsRatherThanAlterIt) {
  if (GetParam() != Engine::SQLite) GTEST_SKIP() << "only a SQLite file can hold such a text";
  Control(*conn_, "AC-1", "one", 1);
  // The bytes are "a", 0xFF and "b", and 0xFF never occurs in UTF-8. The cast makes SQLite store
  // them as text without checking them.
  MustExec(*conn_, "UPDATE vesk_controls SET discussion = CAST(X'61FF62' AS TEXT)");
  auto r = Call("GET", "/utilities/export");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, json::ErrorJson("failed to export data set: export vesk_controls: column discussion holds "
                                    "bytes that are not UTF-8 text"));
  // A broken byte after a plain run, and in the bytes after the last one.
  for (std::string_view broken : {"abcdefghij\xFF", "abcdefgh\xC3"}) {
    // The first value has a byte that is never valid. The second ends with 0xC3, which opens a
    // two-byte character whose second byte is missing, so the check must not read past the end to
    // look for it. The cast to BLOB stores the bytes just as they are.
    MustExec(*conn_, "UPDATE vesk_controls SET discussion = CAST(? AS BLOB)", {std::string(broken)});
    EXPECT_EQ(Call("GET", "/utilities/export").status, 500) << common::Quote(broken);
  }
  // A BLOB of valid UTF-8 is text of the same bytes.
  MustExec(*conn_, "UPDATE vesk_controls SET discussion = X'68C3A9'");
  EXPECT_NE(Export().find("\"discussion\": \"h\xC3\xA9\""), std::string::npos);
}

// Plain text is copied eight bytes at a time: a byte that needs escaping (or
// is not ASCII) in any place of such a run, or in the bytes after the last
// whole run, must still be written as the JSON writer writes it.
TEST_P(Utilities, ExportEscapesEveryByteThatNeedsItWhereverItStands) {
  Control(*conn_, "AC-1", "one", 1);
  // Besides the characters that JSON escapes, the list has characters of two, three and four
  // bytes. Placed at offset 7 they begin in one run of eight and end in the next.
  const std::string_view specials[] = {
      "\"", "\\", "<", ">", "&", "\x01", "\n", "\t", "\x1f", "\x7f", "\xC3\xA9", "\xE2\x80\xA8", "\xF0\x9F\x98\x80"};
  const std::string plain = "abcdefghijklmnopq";  // two whole runs and one byte
  for (std::string_view special : specials) {
    // The places at and around the edges of the runs: 0 and 7 are the ends of the first, 8 and 15
    // those of the second, 16 is the byte left over and 17 the end of the text.
    for (std::size_t at : std::initializer_list<std::size_t>{0, 1, 7, 8, 9, 15, 16, 17}) {
      const std::string text = plain.substr(0, at) + std::string(special) + plain.substr(at);
      SCOPED_TRACE(::testing::Message() << common::Quote(text) << " at " << at);
      MustExec(*conn_, "UPDATE vesk_controls SET discussion = ?", {text});
      std::string want = "\"discussion\": ";
      // The JSON writer supplies the expected text, so the fast copy is held to the same output
      // instead of to a second list of escapes.
      json::AppendJsonString(want, text, true);
      // The comma and line break fix where the value ends, so extra bytes after it would be
      // noticed. They are there because discussion is not the last column in the row.
      EXPECT_NE(Export().find(want + ",\n"), std::string::npos) << want;
    }
  }
  // A plain text of whole runs only, and one shorter than a run.
  for (std::string text :
       {std::string("abcdefgh"), std::string("abcdefghABCDEFGH"), std::string("abc"), std::string()}) {
    // With whole runs only, nothing is left over after the last one; with "abc" and the empty
    // text, there is no whole run at all.
    MustExec(*conn_, "UPDATE vesk_controls SET discussion = ?", {text});
    EXPECT_NE(Export().find("\"discussion\": \"" + text + "\",\n"), std::string::npos) << text;
  }
}

TEST(UtilitiesAcrossEngines, SQLitesExportImportsIntoPostgreSQLAndBack) {
  LocalZone zone;
  // Two SQLite databases, so that the rows return to a fresh file and can't be mistaken for those
  // they came from.
  TempDatabase lite_db(Engine::SQLite), pg_db(Engine::Postgres), back_db(Engine::SQLite);
  if (!pg_db.available()) GTEST_SKIP() << pg_db.skip_reason();
  auto lite = db::Open(lite_db.name());
  auto pg = db::Open(pg_db.name());
  auto back = db::Open(back_db.name());
  // All three are checked here because the lines below dereference them.
  ASSERT_TRUE(lite.ok() && pg.ok() && back.ok());
  Seed(**lite);
  // Builds the router for each of the three databases, the PostgreSQL one included. The connection
  // is passed by reference and has to outlive the router.
  auto lite_router = [&](db::Conn& c) {
    Options options;
    options.ListenAddr = "127.0.0.1:8080";
    auto router = newRouter(options);
    registerUtilitiesRoutes(*router, c, [] { return kNow; });
    return router;
  };
  // Sets no Content-Type, so this also shows that the import accepts a plain body without one.
  auto call = [](http::Router& router, std::string method, std::string_view target, std::string body = "") {
    http::Request request = LoopbackRequest(std::move(method), target, std::move(body));
    return router.Serve(request);
  };
  auto from_lite = lite_router(**lite);
  auto into_pg = lite_router(**pg);
  auto into_back = lite_router(**back);
  const std::string file = call(*from_lite, "GET", "/utilities/export").body;
  ASSERT_EQ(call(*into_pg, "POST", "/utilities/import", file).status, 200);
  EXPECT_EQ(AllRows(**pg), AllRows(**lite));
  // Exported again from PostgreSQL instead of reusing the first file, so the way back tests what
  // PostgreSQL writes.
  const std::string pg_file = call(*into_pg, "GET", "/utilities/export").body;
  ASSERT_EQ(call(*into_back, "POST", "/utilities/import", pg_file).status, 200);
  EXPECT_EQ(AllRows(**back), AllRows(**lite));
  // Ids are compared on their own, as they must survive two exports and two imports.
  EXPECT_EQ(IDs(**back, "stored_json_documents"), (std::vector<std::int64_t>{3, 17}));
}

// The temporary folder of the process, pointed at a folder of the test's own
// so that other processes' files do not count.
class TempFolder {
 public:
  // The folder is made while the system's own temporary folder is still in force; after that the
  // variable is pointed at it.
  TempFolder() : dir_(MakeFolder()), variable_(testing::kTempFolderVariable, dir_) {}
  ~TempFolder() {
    std::error_code ec;
    // The overload with an error code doesn't throw, which matters in a destructor.
    fs::remove_all(dir_, ec);
  }
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    return out;
  }

 private:
  // Throws on failure because it runs while the object is being built, where ASSERT can't be used.
  static std::string MakeFolder() {
    auto made = platform::MakeUniqueFolder(fs::temp_directory_path(), "vesk-test-tmp-");
    if (!made) throw std::runtime_error(made.error().Message());
    return platform::PathToUtf8(*made);
  }
  // Must stay above variable_: members are initialized in the order they are declared, and
  // variable_ is built from this path.
  std::string dir_;
  testing::ScopedVariable variable_;
};

TEST_P(Utilities, BackupIsASQLiteFileWithTheSameRowsAndLeavesNoFolderBehind) {
  if (GetParam() != Engine::SQLite) GTEST_SKIP() << "a SQLite backup";
  TempFolder tmp;
  Seed(*conn_);
  auto first = Call("GET", "/utilities/backup");
  // A second backup at the same instant gets the same download name. Both must succeed, so the two
  // can't be getting in each other's way on disk.
  auto second = Call("GET", "/utilities/backup");
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(Header(first, "Content-Type"), "application/octet-stream");
  EXPECT_EQ(Header(first, "Content-Disposition"),
            fmt::format("attachment; filename=\"veskapp-sqlite-backup-{}.db\"", LocalStamp()));
  EXPECT_EQ(Header(second, "Content-Disposition"), Header(first, "Content-Disposition"));
  // Checked as soon as the answers are there: by then the file's bytes are in the body and the
  // folder must be gone.
  EXPECT_TRUE(tmp.Entries().empty()) << fmt::format("{}", fmt::join(tmp.Entries(), ", "));

  const std::string copy = temp_->name() + ".downloaded";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the file is opened as a database. Binary mode keeps Windows from changing line-break bytes.
  std::ofstream(copy, std::ios::binary) << first.body;
  auto opened = db::Open(copy);
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  EXPECT_EQ(AllRows(**opened), AllRows(*conn_));
  // Runs the integrity check on the downloaded copy through a router of its own, not on the
  // database it came from.
  auto check = Call(*RouterOver(**opened), "GET", "/utilities/integrity-check");
  EXPECT_EQ(check.body, R"({"foreign_key_issues":null,"integrity_check":["ok"],"ok":true})");
}

TEST_P(Utilities, BackupThatCannotBeWrittenAnswers500AndRemovesItsFolder) {
  if (GetParam() != Engine::SQLite) GTEST_SKIP() << "a SQLite backup";
  TempFolder tmp;
  // VACUUM INTO refuses to run inside an open transaction of its connection;
  // a closed handle fails every statement.
  ASSERT_TRUE(conn_->Close().ok());
  auto r = Call("GET", "/utilities/backup");
  EXPECT_EQ(r.status, 500);
  // Compares just the start, as the rest of the message is the database's own.
  EXPECT_TRUE(r.body.starts_with(R"({"error":"failed to snapshot database: )")) << r.body;
  EXPECT_TRUE(tmp.Entries().empty());
}

TEST_P(Utilities, IntegrityCheckOfAHealthyFileIsOk) {
  if (GetParam() != Engine::SQLite) GTEST_SKIP() << "a SQLite check";
  Seed(*conn_);
  auto r = Call("GET", "/utilities/integrity-check");
  ASSERT_EQ(r.status, 200) << r.body;
  // With no problems found, foreign_key_issues is null and not an empty list, whereas
  // integrity_check is a list even when it just says "ok".
  EXPECT_EQ(r.body, R"({"foreign_key_issues":null,"integrity_check":["ok"],"ok":true})");
}

TEST_P(Utilities, BackupAndCheckOnPostgreSQLAnswer400AndTouchNothing) {
  if (GetParam() != Engine::Postgres) GTEST_SKIP() << "the PostgreSQL refusals";
  TempFolder tmp;
  Seed(*conn_);
  const auto before = AllRows(*conn_);
  // Both requests are refused because of the engine in use. The checks at the end make sure that
  // neither leaves a folder behind or changes a row.
  auto backup = Call("GET", "/utilities/backup");
  EXPECT_EQ(backup.status, 400);
  EXPECT_EQ(backup.body, json::ErrorJson("raw database backup is only available for SQLite; this deployment is "
                                         "using PostgreSQL, so back it up with pg_dump against the configured "
                                         "connection instead"));
  auto check = Call("GET", "/utilities/integrity-check");
  EXPECT_EQ(check.status, 400);
  EXPECT_EQ(check.body, json::ErrorJson("integrity check is only available for SQLite"));
  EXPECT_TRUE(tmp.Entries().empty());
  EXPECT_EQ(AllRows(*conn_), before);
}

// A SQLite file with tables of its own beside the schema, made by a second
// connection that does not enforce foreign keys, as another tool would.
void AddTables(const std::string& path, std::string_view sql) {
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  char* error = nullptr;
  // SQLite keeps this setting per connection, so switching it off here lets in the broken rows
  // without changing how the connection under test behaves.
  const std::string script = "PRAGMA foreign_keys=OFF; " + std::string(sql);
  int rc = sqlite3_exec(other, script.c_str(), nullptr, nullptr, &error);
  EXPECT_EQ(rc, SQLITE_OK) << (error != nullptr ? error : "");
  // The message is allocated by SQLite and has to be released by it. Passing null, when there was
  // no error, does nothing.
  sqlite3_free(error);
  sqlite3_close(other);
}

TEST(UtilitiesIntegrityCheck, AFileWhoseRowsBreakTheirForeignKeysIsNotOk) {
  constexpr std::string_view kParent = "CREATE TABLE parent (id INTEGER PRIMARY KEY);";
  struct Case {
    std::string why;
    std::string sql;
    std::string answer;
  };
  // Parent 1 is the only parent in the first case, so children 7 and 2 are at fault and child 3 is
  // not; 2 is listed first although 7 was inserted first. A table without rowids has no number to
  // report. In the last case the NULL refers to nothing and so breaks no key.
  const Case cases[] = {
      {"rows naming parents that do not exist, in rowid order",
       std::string(kParent) + "CREATE TABLE child (id INTEGER PRIMARY KEY, parent_id INTEGER REFERENCES parent(id));"
                              "INSERT INTO parent VALUES (1); INSERT INTO child VALUES (7, 99), (2, 8), (3, 1);",
       R"({"foreign_key_issues":["child row 2 violates its foreign key to parent","child row 7 violates its foreign key to parent"],)"
       R"("integrity_check":["ok"],"ok":false})"},
      {"a table without rowids names no row",
       std::string(kParent) +
           "CREATE TABLE keyed (code TEXT PRIMARY KEY, parent_id INTEGER REFERENCES parent(id)) WITHOUT ROWID;"
           "INSERT INTO keyed VALUES ('x', 5);",
       R"({"foreign_key_issues":["keyed row without rowid violates its foreign key to parent"],"integrity_check":["ok"],"ok":false})"},
      {"a declared foreign key that every row keeps",
       std::string(kParent) + "CREATE TABLE child (id INTEGER PRIMARY KEY, parent_id INTEGER REFERENCES parent(id));"
                              "INSERT INTO parent VALUES (1); INSERT INTO child VALUES (3, 1), (4, NULL);",
       R"({"foreign_key_issues":null,"integrity_check":["ok"],"ok":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Each case gets a new database, because the table names are used again.
    TempDatabase temp(Engine::SQLite);
    auto conn = db::Open(temp.name());
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    AddTables(temp.name(), c.sql);
    Options options;
    options.ListenAddr = "127.0.0.1:8080";
    auto router = newRouter(options);
    registerUtilitiesRoutes(*router, **conn);
    http::Request request = LoopbackRequest("GET", "/utilities/integrity-check", "");
    auto r = router->Serve(request);
    // A check that finds problems has still done its work: the status is 200 and "ok" in the body
    // carries the verdict.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.answer);
  }
}

TEST(BackupFolders, NameTheirMakerOnlyInTheFormThisProgramWrites) {
  struct Case {
    std::string name;
    // Empty when the name isn't one this program writes. The second member of the owner is the
    // start of the process, which is left empty for names that don't carry it.
    std::optional<BackupFolderOwner> owner;
  };
  // The form is the prefix, the maker's process id, perhaps its start, and a part of letters and
  // digits, joined by dashes. So "42-1-123456" is id 42, start 1 and random part 123456, while a
  // lone "123456" has no id. Both numbers are tested at the largest value they can hold,
  // 4294967295 and 18446744073709551615, and one above it. Zero and leading zeros are refused, so
  // that each number has a single spelling.
  const Case cases[] = {
      {"veskapp-backup-4242-AbC123", BackupFolderOwner{4242, std::nullopt}},
      {"veskapp-backup-1-x", BackupFolderOwner{1, std::nullopt}},
      {"veskapp-backup-4294967295-zz", BackupFolderOwner{4294967295u, std::nullopt}},
      // with the maker's start
      {"veskapp-backup-4242-133801234567890123-AbC123", BackupFolderOwner{4242, 133801234567890123u}},
      {"veskapp-backup-7-18446744073709551615-z9", BackupFolderOwner{7, 18446744073709551615u}},
      {"veskapp-backup-42-1-123456", BackupFolderOwner{42, 1}},
      // an earlier build's name, and names of other makers
      {"veskapp-backup-AbC123", std::nullopt},
      {"veskapp-backup-123456", std::nullopt},
      {"Veskapp-Backup-42-AbC123", std::nullopt},
      {"veskapp-export-42-AbC123", std::nullopt},
      {"", std::nullopt},
      // ids this program never writes
      {"veskapp-backup--AbC123", std::nullopt},
      {"veskapp-backup-0-AbC123", std::nullopt},
      {"veskapp-backup-042-AbC123", std::nullopt},
      {"veskapp-backup-+42-AbC123", std::nullopt},
      {"veskapp-backup- 42-AbC123", std::nullopt},
      {"veskapp-backup-42x-AbC123", std::nullopt},
      {"veskapp-backup-4294967296-AbC123", std::nullopt},
      // starts it never writes
      {"veskapp-backup-42-0-AbC123", std::nullopt},
      {"veskapp-backup-42-012-AbC123", std::nullopt},
      {"veskapp-backup-42--AbC123", std::nullopt},
      {"veskapp-backup-42-12x-AbC123", std::nullopt},
      {"veskapp-backup-42-18446744073709551616-AbC123", std::nullopt},
      {"veskapp-backup-42-1-2-AbC123", std::nullopt},
      // random parts it never writes
      {"veskapp-backup-42", std::nullopt},
      {"veskapp-backup-42-", std::nullopt},
      {"veskapp-backup-42-7-", std::nullopt},
      {"veskapp-backup-42-Ab.c", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(backupFolderOwner(c.name), c.owner);
  }
}

// POSIX ids, owners and links: the init process, chown and folder links,
// which Windows has not or grants only to administrators.
#ifndef _WIN32
// The id of a process that has ended and been reaped.
platform::ProcessID EndedProcessID() {
  // The child leaves at once through _exit, which skips the exit handlers and buffered output it
  // inherited from the test program. Waiting for it matters: until it is reaped, an ended process
  // keeps its id and would still seem to exist.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return static_cast<platform::ProcessID>(child);
}

TEST(BackupFolders, AtStartOnlyThoseOfProcessesNoLongerRunningAreRemoved) {
  TempDatabase scratch(Engine::SQLite);
  // The temporary database is used just for its folder; no connection to it is opened.
  const fs::path dir = fs::path(scratch.dir()) / "tmp";
  fs::create_directory(dir);
  // The target of the link case below. Its file shows whether the cleanup followed the link and
  // deleted what lies behind it.
  const fs::path elsewhere = fs::path(scratch.dir()) / "elsewhere";
  fs::create_directory(elsewhere);
  std::ofstream(elsewhere / "keep.txt") << "x";

  const std::string ended = std::to_string(EndedProcessID());
  const std::string self = std::to_string(platform::CurrentProcessID());
  // The parent stands for another server that is running: it is alive during the test, and its id
  // differs from this process's own.
  const std::string parent = std::to_string(::getppid());
  const std::optional<std::uint64_t> parent_started = platform::ProcessStartTime(::getppid());
  // Stops here if the start can't be read, since the table below dereferences it.
  ASSERT_TRUE(parent_started);
  enum class Kind { Folder, File, Link, OtherUsersFolder };
  struct Case {
    std::string name;
    Kind kind;
    bool kept;
  };
  // A folder goes when its maker can't be running any more: the id has ended, the id is this
  // process's own, or the id is in use but with another start time. For the last, the parent's
  // start plus one stands for a dead maker whose id was given out again. Names that don't parse,
  // plain files and links stay, even with the id of an ended process.
  std::vector<Case> cases = {
      {"veskapp-backup-" + ended + "-AbC123", Kind::Folder, false},
      {"veskapp-backup-" + ended + "-Zz9", Kind::Folder, false},
      // nothing of this process exists at start: an earlier one had its id
      {"veskapp-backup-" + self + "-Self00", Kind::Folder, false},
      // a server running beside this one
      {"veskapp-backup-" + parent + "-Live00", Kind::Folder, true},
      {"veskapp-backup-" + parent + "-" + std::to_string(*parent_started) + "-Live01", Kind::Folder, true},
      // a process that got a dead maker's id again, started at another instant
      {"veskapp-backup-" + parent + "-" + std::to_string(*parent_started + 1) + "-Reuse0", Kind::Folder, false},
      {"veskapp-backup-" + self + "-1-Self01", Kind::Folder, false},
      {"veskapp-backup-" + ended + "-5-Gone00", Kind::Folder, false},
      {"veskapp-backup-1-Init00", Kind::Folder, true},
      // not a folder this program made
      {"veskapp-backup-" + ended + "-File00", Kind::File, true},
      {"veskapp-backup-" + ended + "-Link00", Kind::Link, true},
      {"veskapp-backup-AbC123", Kind::Folder, true},
      {"veskapp-backup-" + ended + "-", Kind::Folder, true},
      {"veskapp-backup-0" + ended + "-AbC123", Kind::Folder, true},
      {"other-" + ended + "-AbC123", Kind::Folder, true},
  };
  // Only root can give a folder away; elsewhere this row cannot be made.
  if (::geteuid() == 0) cases.push_back({"veskapp-backup-" + ended + "-Given0", Kind::OtherUsersFolder, true});
  for (const Case& c : cases) {
    const fs::path path = dir / c.name;
    switch (c.kind) {
      case Kind::Folder:
      case Kind::OtherUsersFolder:
        // Filled with files and a nested folder, so that removing it takes a recursive delete.
        fs::create_directories(path / "inner");
        std::ofstream(path / "backup.db") << "SQLite format 3";
        std::ofstream(path / "inner" / "more") << "x";
        if (c.kind == Kind::OtherUsersFolder) {
          ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        }
        break;
      case Kind::File: std::ofstream(path) << "x"; break;
      case Kind::Link: fs::create_directory_symlink(elsewhere, path); break;
    }
  }

  // The result lists what went wrong. Entries that are passed over are not errors, so it must be
  // empty here.
  EXPECT_EQ(removeStaleBackupFolders(dir), std::vector<std::string>{});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Looks at the entry itself. A plain exists() would follow the link and tell about its target
    // instead.
    EXPECT_EQ(fs::exists(fs::symlink_status(dir / c.name, ec)), c.kept);
  }
  EXPECT_TRUE(fs::exists(elsewhere / "keep.txt"));

  // A folder that can't be read gives one message naming it, not an exception, so the caller can
  // report it and carry on.
  auto missing = removeStaleBackupFolders(dir / "missing");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_TRUE(missing[0].starts_with("look for stale backup folders in " + (dir / "missing").string() + ": "))
      << missing[0];
}
#endif  // _WIN32

// Over a socket: a data set that runs past the cap is answered 400 once the
// cap has been read, without waiting for the rest of the body.
TEST(UtilitiesServed, AnUploadWhoseDataSetRunsPastTheCapIsAnswered400AtTheCap) {
  TempDatabase temp(Engine::SQLite);
  auto conn = db::Open(temp.name());
  ASSERT_TRUE(conn.ok());
  Options options;
  options.ListenAddr = "127.0.0.1:8080";
  auto router = newRouter(options);
  registerUtilitiesRoutes(*router, **conn);
  http::Server server(http::ServerConfig{.listen_addr = "127.0.0.1:0"}, router);
  ASSERT_TRUE(server.Listen().ok());
  // From here to the join the checks are EXPECT: returning early would destroy a thread that is
  // still running and end the program.
  std::thread serving([&] { (void)server.Serve(); });
  {
    http::testing::Client client(server.Port());
    // Ends inside an open string, so the letters sent after it keep the data set unfinished right
    // up to the cap.
    const std::string head = R"({"version": 1, "exported_at": ")";
    // The header promises 1 MiB more than the cap, but that last part is never sent. A server that
    // waited for the whole body would leave the read below without an answer.
    client.Send(
        fmt::format("POST /utilities/import HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nContent-Type: "
                    "application/json\r\nContent-Length: {}\r\n\r\n{}",
                    kDataSetMaxBytes + (std::size_t{1} << 20), head));
    // Together with the head already sent, this comes to exactly the cap.
    client.Send(std::string(kDataSetMaxBytes - head.size(), 'a'));
    auto answer = client.Read();
    EXPECT_EQ(answer.result_int(), 400);
    EXPECT_EQ(answer.body(), R"({"error":"invalid data set file: http: request body too large"})");
  }
  // A body of exactly the cap is read (and is no data set).
  {
    // A new connection, because the first one still owes the server the rest of its body.
    http::testing::Client client(server.Port());
    // Blanks alone are no JSON value, so reading goes to the end. The error names the byte after
    // the last blank, 134217728 + 1, and not a body that is too large, which shows that a body of
    // exactly the cap isn't treated as cut.
    std::string body(kDataSetMaxBytes, ' ');
    client.Send(fmt::format("POST /utilities/import HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nContent-Length: {}\r\n\r\n",
                            body.size()));
    client.Send(body);
    auto answer = client.Read();
    EXPECT_EQ(answer.result_int(), 400);
    EXPECT_EQ(answer.body(),
              R"({"error":"invalid data set file: invalid JSON: unexpected end of input at byte 134217729"})");
  }
  (void)server.Shutdown(std::chrono::seconds(5));
  // Shutdown comes first, because the thread stays in Serve until the server stops and the join
  // would otherwise wait for it.
  serving.join();
}

}  // namespace
}  // namespace vesk::app
