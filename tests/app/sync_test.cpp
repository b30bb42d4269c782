// The one-shot copy as a user runs it: the real executable with -sync-to or
// -sync-from, its log on the standard error and its exit status.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>

#include "app/app_internal.hpp"
#include "dbsync/dbsync.hpp"
#include "nfrlink/nfrlink.hpp"
#include "support/managed_rows.hpp"
#include "support/process.hpp"
#include "support/temp_database.hpp"

namespace vesk::app {
namespace {

using testing::Engine;
using testing::ProcessOptions;
using testing::RunProcess;
using testing::TempDatabase;

TEST(SyncTableLine, PadsTheNameAndWidensTheCountInsteadOfCuttingIt) {
  struct Case {
    dbsync::TableResult result;
    std::string line;
  } cases[] = {
      {{"vesk_controls", 0}, "  vesk_controls                     0 rows"},
      {{"security_nfr_control_links", 123456}, "  security_nfr_control_links   123456 rows"},
      {{"security_nfr_control_links", 1234567}, "  security_nfr_control_links   1234567 rows"},
      {{"a_table_name_of_exactly_28__", 12}, "  a_table_name_of_exactly_28__     12 rows"},
      {{"stored_json_documents", 3, 1}, "  stored_json_documents             3 rows (1 given a new id)"},
      {{"stored_json_documents", 3, 2}, "  stored_json_documents             3 rows (2 given new ids)"},
      {{"stored_json_documents", 1234567, 1234567},
       "  stored_json_documents        1234567 rows (1234567 given new ids)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(syncTableLine(c.result), c.line);
  }
}

std::unique_ptr<db::Conn> MustOpen(const std::string& name) {
  auto opened = db::Open(name);
  EXPECT_TRUE(opened.ok()) << opened.error().Message();
  return opened.ok() ? std::move(*opened) : nullptr;
}

void MustExec(db::Conn& c, std::string_view sql, const db::Args& args = {}) {
  auto done = c.Exec(sql, args);
  ASSERT_TRUE(done.ok()) << sql << ": " << done.error().Message();
}

void Requirement(db::Conn& c, const std::string& id) {
  MustExec(c,
           "INSERT INTO vesk_controls (control_id, name, family, mapping_baselines_json, threats_json) "
           "VALUES (?, ?, ?, '{}', '[]')",
           {id, "Requirement " + id, id.substr(0, 2)});
}

void NFR(db::Conn& c, const std::string& key, const std::string& mapping) {
  MustExec(c, "INSERT INTO security_nfrs (record_key, nfr_id, summary, nist_mapping) VALUES (?, ?, ?, ?)",
           {key, "NFR-" + key, "summary " + key, mapping});
}

// Two requirements and two Security NFRs (one naming an identifier outside
// the catalog, one naming none) with their rebuilt link table: 7 rows.
void SeedSource(db::Conn& c) {
  Requirement(c, "AC-1");
  Requirement(c, "AC-2");
  NFR(c, "1", "AC-1, ZZ-9");
  NFR(c, "3", "");
  nfrlink::Service links(c);
  auto s = links.Rebuild();
  ASSERT_TRUE(s.ok()) << s.error().Message();
}

// The log lines without their time prefix.
std::vector<std::string> LogLines(const std::string& err) {
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> out;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    EXPECT_TRUE(std::regex_search(line, prefix)) << line;
    out.push_back(std::regex_replace(line, prefix, ""));
  }
  return out;
}

std::vector<std::string> LinkKeys(db::Conn& c) {
  std::vector<std::string> out;
  auto rows = c.Query("SELECT nfr_key || ':' || mapping_control_id FROM security_nfr_control_links ORDER BY 1");
  EXPECT_TRUE(rows.ok()) << rows.error().Message();
  while (rows.ok() && rows->Next()) {
    std::string key;
    EXPECT_TRUE(rows->Scan(key).ok());
    out.push_back(key);
  }
  return out;
}

class SyncRun : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = std::make_unique<TempDatabase>(Engine::SQLite); }

  ProcessOptions Options(std::map<std::string, std::optional<std::string>> env = {}) {
    ProcessOptions options;
    options.env = {{"LISTEN_ADDR", std::nullopt}, {"SQLITE_PATH", std::nullopt}, {"DATABASE_URL", std::nullopt},
                   {"SYNC_TO", std::nullopt},     {"SYNC_FROM", std::nullopt},   {"UPDATE_CHECK", "false"}};
    for (auto& [k, v] : env) options.env[k] = v;
    options.cwd = dir_->dir();
    options.timeout = std::chrono::seconds(60);
    return options;
  }

  std::unique_ptr<TempDatabase> dir_;
};

const std::vector<std::string> kCopiedLines = {
    "  vesk_controls                     2 rows", "  security_nfrs                     2 rows",
    "  nfr_control_link_overrides        0 rows", "  stored_json_documents             0 rows",
    "  security_nfr_control_links        3 rows"};

TEST_F(SyncRun, SyncToCopiesTheActiveSQLiteDatabaseIntoPostgresAndRebuildsItsLinks) {
  TempDatabase pg(Engine::Postgres);
  if (!pg.available()) GTEST_SKIP() << pg.skip_reason();
  const std::string active = dir_->dir() + "/active.db";
  {
    auto source = MustOpen(active);
    ASSERT_TRUE(source);
    SeedSource(*source);
  }
  {
    // A Security NFR only the target holds: the copied link rows know nothing of it.
    auto target = MustOpen(pg.name());
    ASSERT_TRUE(target);
    NFR(*target, "2", "AC-2");
  }
  auto result = RunProcess(testing::VeskappPath(), {"-sqlite-path", active, "-sync-to", pg.name()}, Options());
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  std::vector<std::string> want = {"database sync starting (active -> " + pg.name() + ")"};
  want.insert(want.end(), kCopiedLines.begin(), kCopiedLines.end());
  want.push_back("  links rebuilt on the target: 2 matched, 1 unmatched, 1 unmapped");
  want.push_back("database sync complete: 7 rows across 5 tables");
  EXPECT_EQ(LogLines(result.err), want);
  EXPECT_EQ(result.out, "");
  auto target = MustOpen(pg.name());
  ASSERT_TRUE(target);
  EXPECT_EQ(LinkKeys(*target), (std::vector<std::string>{"1:AC-1", "1:ZZ-9", "2:AC-2", "3:"}));
}

TEST_F(SyncRun, SyncFromCopiesASQLiteFileIntoTheActivePostgresDatabase) {
  TempDatabase pg(Engine::Postgres);
  if (!pg.available()) GTEST_SKIP() << pg.skip_reason();
  const std::string other = dir_->dir() + "/other file.db";
  {
    auto source = MustOpen(other);
    ASSERT_TRUE(source);
    SeedSource(*source);
  }
  auto result = RunProcess(testing::VeskappPath(), {"-sync-from", other}, Options({{"DATABASE_URL", pg.name()}}));
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  std::vector<std::string> want = {"database sync starting (" + other + " -> active)"};
  want.insert(want.end(), kCopiedLines.begin(), kCopiedLines.end());
  want.push_back("  links rebuilt on the target: 1 matched, 1 unmatched, 1 unmapped");
  want.push_back("database sync complete: 7 rows across 5 tables");
  EXPECT_EQ(LogLines(result.err), want);
  EXPECT_FALSE(std::filesystem::exists(dir_->dir() + "/veskapp.db"));
  auto target = MustOpen(pg.name());
  ASSERT_TRUE(target);
  EXPECT_EQ(LinkKeys(*target), (std::vector<std::string>{"1:AC-1", "1:ZZ-9", "3:"}));
}

TEST_F(SyncRun, AFailedCopyLogsTheTablesItReachedAndEndsWithStatus1) {
  const std::string active = dir_->dir() + "/active.db";
  const std::string other = dir_->dir() + "/other.db";
  {
    auto source = MustOpen(active);
    ASSERT_TRUE(source);
    SeedSource(*source);
    MustExec(*source, "INSERT INTO nfr_control_link_overrides (nfr_key, mapping_control_id) VALUES ('1', 'AC-1')");
    auto target = MustOpen(other);
    ASSERT_TRUE(target);
    MustExec(*target,
             "CREATE TRIGGER refuse_override BEFORE INSERT ON nfr_control_link_overrides "
             "BEGIN SELECT RAISE(ABORT, 'override refused'); END");
  }
  auto result = RunProcess(testing::VeskappPath(), {"-sqlite-path", active, "-sync-to", other}, Options());
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 1) << result.err;
  EXPECT_EQ(LogLines(result.err),
            (std::vector<std::string>{"database sync starting (active -> " + other + ")", kCopiedLines[0],
                                      kCopiedLines[1], "  nfr_control_link_overrides        0 rows",
                                      "  links rebuilt on the target: 1 matched, 1 unmatched, 1 unmapped",
                                      "database sync failed: sync nfr_control_link_overrides: override refused"}));
  auto target = MustOpen(other);
  ASSERT_TRUE(target);
  // The two catalogs went in, so their links did too.
  EXPECT_EQ(LinkKeys(*target), (std::vector<std::string>{"1:AC-1", "1:ZZ-9", "3:"}));
}

TEST_F(SyncRun, ALinkRebuildThatFailsAfterAFailedTableIsLoggedAndTheTablesFailureEndsTheRun) {
  const std::string active = dir_->dir() + "/active.db";
  const std::string other = dir_->dir() + "/other.db";
  {
    auto source = MustOpen(active);
    ASSERT_TRUE(source);
    SeedSource(*source);
    MustExec(*source, "INSERT INTO stored_json_documents (id, name) VALUES (1, 'refused')");
    auto target = MustOpen(other);
    ASSERT_TRUE(target);
    NFR(*target, "2", "AC-2");
    nfrlink::Service links(*target);
    ASSERT_TRUE(links.Rebuild().ok());
    MustExec(*target,
             "CREATE TRIGGER refuse_document BEFORE INSERT ON stored_json_documents "
             "BEGIN SELECT RAISE(ABORT, 'document refused'); END; "
             "CREATE TRIGGER refuse_link BEFORE INSERT ON security_nfr_control_links "
             "BEGIN SELECT RAISE(ABORT, 'link refused'); END");
  }
  auto result = RunProcess(testing::VeskappPath(), {"-sqlite-path", active, "-sync-to", other}, Options());
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 1) << result.err;
  EXPECT_EQ(LogLines(result.err),
            (std::vector<std::string>{"database sync starting (active -> " + other + ")", kCopiedLines[0],
                                      kCopiedLines[1], kCopiedLines[2], "  stored_json_documents             0 rows",
                                      "  links not rebuilt on the target: link refused",
                                      "database sync failed: sync stored_json_documents: document refused"}));
  auto target = MustOpen(other);
  ASSERT_TRUE(target);
  EXPECT_EQ(LinkKeys(*target), (std::vector<std::string>{"2:AC-2"}));  // the rebuild rolled back whole
}

TEST_F(SyncRun, ATableRefusedAtItsThirdRowInPostgresLogsTheTwoRowsBeforeIt) {
  TempDatabase pg(Engine::Postgres);
  if (!pg.available()) GTEST_SKIP() << pg.skip_reason();
  const std::string active = dir_->dir() + "/active.db";
  {
    auto source = MustOpen(active);
    ASSERT_TRUE(source);
    for (const char* key : {"1", "2", "3", "4", "5"}) NFR(*source, key, "AC-1");
    // A trigger that counts its runs in a sequence, which the resend of a
    // refused batch does not take back: the resend is refused at once.
    auto target = MustOpen(pg.name());
    ASSERT_TRUE(target);
    MustExec(*target, "CREATE SEQUENCE third_row_runs");
    MustExec(*target,
             "CREATE FUNCTION refuse_third_row() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
             "IF nextval('third_row_runs') >= 3 THEN RAISE EXCEPTION 'third row refused'; END IF; RETURN NEW; END $$");
    MustExec(
        *target,
        "CREATE TRIGGER third_row BEFORE INSERT ON security_nfrs FOR EACH ROW EXECUTE FUNCTION refuse_third_row()");
  }
  auto result = RunProcess(testing::VeskappPath(), {"-sqlite-path", active, "-sync-to", pg.name()}, Options());
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 1) << result.err;
  const auto lines = LogLines(result.err);
  ASSERT_GE(lines.size(), 3u) << result.err;
  EXPECT_EQ(lines[1], "  vesk_controls                     0 rows");
  EXPECT_EQ(lines[2], "  security_nfrs                     2 rows");
  EXPECT_TRUE(lines.back().starts_with("database sync failed: sync security_nfrs: ERROR: third row refused"))
      << lines.back();
}

TEST_F(SyncRun, NoFormOfAPasswordInTheOtherAddressReachesTheLog) {
  // Nothing listens on port 1 of the loopback address; the unparsable
  // addresses never reach the network at all. A keyword string is no
  // PostgreSQL address here, and no SQLite path either: it is refused.
  struct Case {
    std::string address;
    std::string shown;
    std::string cause;  // how the open failure's cause begins; empty: refused before anything is opened
  } cases[] = {
      {"postgres://u:secret@127.0.0.1:1/x", "postgres://u:xxxxx@127.0.0.1:1/x", "failed to connect to postgres: "},
      {"postgres://u@127.0.0.1:1/x?password=secret", "postgres://u@127.0.0.1:1/x?password=xxxxx",
       "failed to connect to postgres: "},
      {"postgresql://u@127.0.0.1:1/x?sslmode=disable&pass%77ord=secret&password=secret",
       "postgresql://u@127.0.0.1:1/x?sslmode=disable&pass%77ord=xxxxx&password=xxxxx",
       "failed to connect to postgres: "},
      {"postgres://u:pa?secret@127.0.0.1:1/x", "postgres://u:xxxxx@127.0.0.1:1/x", "failed to connect to postgres: "},
      {"postgres://u:sec%zzret@127.0.0.1:1/x", "postgres://u:xxxxx@127.0.0.1:1/x",
       R"(failed to connect to postgres: invalid percent-encoded token: "xxxxx")"},
      {"postgres://u:secret@[::1:1/x", "postgres://u:xxxxx@[::1:1/x",
       R"(failed to connect to postgres: end of string reached when looking for matching "]" in IPv6 host )"
       R"(address in URI: "postgres://u:xxxxx@[::1:1/x")"},
      {"postgres://u@127.0.0.1:1/x?sslpassword=secret&sslmode=require",
       "postgres://u@127.0.0.1:1/x?sslpassword=xxxxx&sslmode=require", "failed to connect to postgres: "},
      {"postgres://u:secret@127.0.0.1:1/x?sslpassword=s%zzecret", "postgres://u:xxxxx@127.0.0.1:1/x?sslpassword=xxxxx",
       R"(failed to connect to postgres: invalid percent-encoded token: "xxxxx")"},
      {"host=127.0.0.1 port=1 password='a secret'", "host=127.0.0.1 port=1 password=xxxxx", ""},
      {"host=127.0.0.1 port=1 sslpassword=secret", "host=127.0.0.1 port=1 sslpassword=xxxxx", ""},
  };
  for (const auto& c : cases) {
    for (const char* flag : {"-sync-to", "-sync-from"}) {
      SCOPED_TRACE(std::string(flag) + " " + c.address);
      const bool to = std::string_view(flag) == "-sync-to";
      const std::string active = dir_->dir() + "/" + std::to_string(&c - cases) + flag + ".db";
      auto result = RunProcess(testing::VeskappPath(), {"-sqlite-path", active, flag, c.address}, Options());
      ASSERT_FALSE(result.timed_out);
      EXPECT_EQ(result.err.find("secret"), std::string::npos) << result.err;
      auto lines = LogLines(result.err);
      EXPECT_EQ(result.exit_code, 1) << result.err;
      ASSERT_EQ(lines.size(), 1u) << result.err;
      if (c.cause.empty()) {
        EXPECT_TRUE(lines[0].starts_with(std::string(flag) + ": \"" + c.shown + "\" reads as a PostgreSQL keyword "))
            << lines[0];
        EXPECT_FALSE(std::filesystem::exists(active)) << "refused before the active database is opened";
        continue;
      }
      const std::string open =
          std::string("failed to open sync ") + (to ? "target" : "source") + " \"" + c.shown + "\": " + c.cause;
      EXPECT_TRUE(lines[0].starts_with(open)) << lines[0] << "\nwant the start: " << open;
    }
  }
}

// The address as the log shows it comes from the same masking as the open
// failures: here a copy that runs, to a server that asks for no password.
TEST_F(SyncRun, ACopyToPostgresLogsItsAddressWithThePasswordAndTheKeyPassphraseMasked) {
  TempDatabase pg(Engine::Postgres);
  if (!pg.available()) GTEST_SKIP() << pg.skip_reason();
  // "postgres://user@host:port/db?sslmode=disable" with a password in the
  // user info and, unused without TLS, the passphrase of a client key.
  std::string address = pg.name();
  const std::size_t at = address.find('@');
  ASSERT_NE(at, std::string::npos) << address;
  address.insert(at, ":S3cr3t");
  std::string shown = pg.name();
  shown.insert(at, ":xxxxx");
  address += (address.find('?') == std::string::npos ? "?" : "&") + std::string("sslpassword=K3yS3cr3t");
  shown += (shown.find('?') == std::string::npos ? "?" : "&") + std::string("sslpassword=xxxxx");
  for (const char* flag : {"-sync-to", "-sync-from"}) {
    SCOPED_TRACE(flag);
    const bool to = std::string_view(flag) == "-sync-to";
    auto result =
        RunProcess(testing::VeskappPath(), {"-sqlite-path", dir_->dir() + "/active.db", flag, address}, Options());
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err.find("S3cr3t"), std::string::npos) << result.err;
    auto lines = LogLines(result.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], to ? "database sync starting (active -> " + shown + ")"
                           : "database sync starting (" + shown + " -> active)");
    EXPECT_EQ(lines.back(), "database sync complete: 0 rows across 5 tables");
  }
}

// --- stored documents and links across installations ---

struct Direction {
  Engine source;
  Engine target;
  bool sync_from;  // the target is the active database, else the source
};

std::string DirectionName(const ::testing::TestParamInfo<Direction>& p) {
  return std::string(testing::EngineName(p.param.source)) + "To" + testing::EngineName(p.param.target) +
         (p.param.sync_from ? "BySyncFrom" : "BySyncTo");
}

void Document(db::Conn& c, int id, const std::string& name, const std::string& content) {
  MustExec(c, "INSERT INTO stored_json_documents (id, name, source, content_json, created_at) VALUES (?, ?, ?, ?, ?)",
           {id, name, "jira", content, "2026-01-0" + std::to_string(id) + "T00:00:00Z"});
}

std::vector<std::string> DocumentRow(int id, const std::string& name, const std::string& content, int day) {
  return {std::to_string(id), name, "jira", content, "2026-01-0" + std::to_string(day) + "T00:00:00Z"};
}

// Two installations that each kept catalogs and saved documents: the source
// has requirements AC-1 and AC-2, NFRs 1 and 3 and an override with its
// links; the target has requirement AC-3 and NFR 2 with its links.
// Documents: #1 is the same on both sides, #2 and #4 are different ones,
// #3 only the source has, #5 only the target.
void SeedInstallations(db::Conn& source, db::Conn& target, const std::string& third_name) {
  SeedSource(source);
  MustExec(source,
           "INSERT INTO nfr_control_link_overrides (nfr_key, mapping_control_id, override_control_id, matched) "
           "VALUES ('1', 'ZZ-9', 'AC-2', 1)");
  nfrlink::Service source_links(source);
  ASSERT_TRUE(source_links.Rebuild().ok());
  Document(source, 1, "shared", "{\"a\":1}");
  Document(source, 2, "source two", "{\"s\":2}");
  Document(source, 3, third_name, "{\"s\":3}");
  Document(source, 4, "source four", "{\"s\":4}");

  Requirement(target, "AC-3");
  NFR(target, "2", "AC-2, XY-7");
  nfrlink::Service target_links(target);
  ASSERT_TRUE(target_links.Rebuild().ok());
  Document(target, 1, "shared", "{\"a\":1}");
  Document(target, 2, "target two", "{\"t\":2}");
  Document(target, 4, "target four", "{\"t\":4}");
  Document(target, 5, "target five", "{\"t\":5}");
}

class SyncBetweenInstallations : public ::testing::TestWithParam<Direction> {
 protected:
  void SetUp() override {
    source_db_ = std::make_unique<TempDatabase>(GetParam().source);
    target_db_ = std::make_unique<TempDatabase>(GetParam().target);
    if (!source_db_->available()) GTEST_SKIP() << source_db_->skip_reason();
    if (!target_db_->available()) GTEST_SKIP() << target_db_->skip_reason();
  }

  const TempDatabase& active() const { return GetParam().sync_from ? *target_db_ : *source_db_; }

  testing::ProcessResult RunSync() {
    ProcessOptions options;
    options.env = {{"LISTEN_ADDR", std::nullopt}, {"SQLITE_PATH", std::nullopt}, {"DATABASE_URL", std::nullopt},
                   {"SYNC_TO", std::nullopt},     {"SYNC_FROM", std::nullopt},   {"UPDATE_CHECK", "false"}};
    options.cwd = work_.dir();
    options.timeout = std::chrono::seconds(60);
    std::vector<std::string> args;
    if (active().name().find("://") == std::string::npos) {
      args = {"-sqlite-path", active().name()};
    } else {
      options.env["DATABASE_URL"] = active().name();
    }
    if (GetParam().sync_from) {
      args.insert(args.end(), {"-sync-from", source_db_->name()});
    } else {
      args.insert(args.end(), {"-sync-to", target_db_->name()});
    }
    return RunProcess(testing::VeskappPath(), args, options);
  }

  // How the log names the other database.
  std::string Label() const {
    return GetParam().sync_from ? source_db_->name() + " -> active" : "active -> " + target_db_->name();
  }

  TempDatabase work_{Engine::SQLite};  // the working folder
  std::unique_ptr<TempDatabase> source_db_, target_db_;
};

// The target's link table is what a rebuild from its own catalogs and
// overrides makes now.
void ExpectLinksOfItsOwnCatalogs(db::Conn& target) {
  auto links = testing::Rows(target, "security_nfr_control_links");
  nfrlink::Service service(target);
  ASSERT_TRUE(service.Rebuild().ok());
  EXPECT_EQ(links, testing::Rows(target, "security_nfr_control_links"));
  EXPECT_EQ(LinkKeys(target), (std::vector<std::string>{"1:AC-1", "1:ZZ-9", "2:AC-2", "2:XY-7", "3:"}));
}

// The three catalog tables hold the rows of both sides (their keys differ).
void ExpectCatalogsMerged(db::Conn& target, const std::map<std::string, testing::Table>& source,
                          const std::map<std::string, testing::Table>& target_before) {
  for (const char* table : {"vesk_controls", "security_nfrs", "nfr_control_link_overrides"}) {
    testing::Table both = target_before.at(table);
    for (const auto& row : source.at(table)) both.push_back(row);
    std::sort(both.begin(), both.end());
    EXPECT_EQ(testing::Rows(target, table), both) << table;
  }
}

TEST_P(SyncBetweenInstallations, KeepsEveryDocumentOfBothSidesAndTheTargetsOwnLinks) {
  std::map<std::string, testing::Table> source_rows, target_before;
  {
    auto source = MustOpen(source_db_->name());
    auto target = MustOpen(target_db_->name());
    ASSERT_TRUE(source && target);
    SeedInstallations(*source, *target, "source three");
    if (HasFatalFailure()) return;
    source_rows = testing::AllRows(*source);
    target_before = testing::AllRows(*target);
  }
  auto result = RunSync();
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(
      LogLines(result.err),
      (std::vector<std::string>{
          "database sync starting (" + Label() + ")", "  vesk_controls                     2 rows",
          "  security_nfrs                     2 rows", "  nfr_control_link_overrides        1 rows",
          "  stored_json_documents             4 rows (2 given new ids)", "  security_nfr_control_links        3 rows",
          "  links rebuilt on the target: 3 matched, 1 unmatched, 1 unmapped",
          "database sync complete: 12 rows across 5 tables"}));

  auto target = MustOpen(target_db_->name());
  ASSERT_TRUE(target);
  ExpectCatalogsMerged(*target, source_rows, target_before);
  // The source's #2 and #4 take the next ids above both sides' highest (5).
  testing::Table documents = {
      DocumentRow(1, "shared", "{\"a\":1}", 1),       DocumentRow(2, "target two", "{\"t\":2}", 2),
      DocumentRow(3, "source three", "{\"s\":3}", 3), DocumentRow(4, "target four", "{\"t\":4}", 4),
      DocumentRow(5, "target five", "{\"t\":5}", 5),  DocumentRow(6, "source two", "{\"s\":2}", 2),
      DocumentRow(7, "source four", "{\"s\":4}", 4)};
  std::sort(documents.begin(), documents.end());
  EXPECT_EQ(testing::Rows(*target, "stored_json_documents"), documents);
  auto next = target->Insert("INSERT INTO stored_json_documents (name) VALUES (?)", "saved after the copy");
  ASSERT_TRUE(next.ok()) << next.error().Message();
  EXPECT_EQ(*next, 8);
  ExpectLinksOfItsOwnCatalogs(*target);
}

TEST_P(SyncBetweenInstallations, ATableThatFailsMidwayLeavesTheEarlierOnesMergedAndTheLinksRebuilt) {
  std::map<std::string, testing::Table> source_rows, target_before;
  {
    auto source = MustOpen(source_db_->name());
    auto target = MustOpen(target_db_->name());
    ASSERT_TRUE(source && target);
    SeedInstallations(*source, *target, "refused");
    if (HasFatalFailure()) return;
    if (GetParam().target == Engine::SQLite) {
      MustExec(*target,
               "CREATE TRIGGER refuse_document BEFORE INSERT ON stored_json_documents WHEN NEW.name = 'refused' "
               "BEGIN SELECT RAISE(ABORT, 'document refused'); END");
    } else {
      MustExec(*target,
               "CREATE FUNCTION refuse_document() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
               "IF NEW.name = 'refused' THEN RAISE EXCEPTION 'document refused'; END IF; RETURN NEW; END $$; "
               "CREATE TRIGGER refuse_document BEFORE INSERT ON stored_json_documents FOR EACH ROW "
               "EXECUTE FUNCTION refuse_document()");
    }
    source_rows = testing::AllRows(*source);
    target_before = testing::AllRows(*target);
  }
  auto result = RunSync();
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 1) << result.err;
  const std::string cause =
      GetParam().target == Engine::SQLite ? "document refused" : "ERROR: document refused (SQLSTATE P0001)";
  // #1 is held already and #2 moved before #3 was refused; the table's
  // rollback undid them.
  EXPECT_EQ(LogLines(result.err),
            (std::vector<std::string>{
                "database sync starting (" + Label() + ")", "  vesk_controls                     2 rows",
                "  security_nfrs                     2 rows", "  nfr_control_link_overrides        1 rows",
                "  stored_json_documents             2 rows (1 given a new id)",
                "  links rebuilt on the target: 3 matched, 1 unmatched, 1 unmapped",
                "database sync failed: sync stored_json_documents: " + cause}));

  auto target = MustOpen(target_db_->name());
  ASSERT_TRUE(target);
  ExpectCatalogsMerged(*target, source_rows, target_before);
  EXPECT_EQ(testing::Rows(*target, "stored_json_documents"), target_before.at("stored_json_documents"));
  ExpectLinksOfItsOwnCatalogs(*target);
}

INSTANTIATE_TEST_SUITE_P(Directions, SyncBetweenInstallations,
                         ::testing::Values(Direction{Engine::SQLite, Engine::Postgres, false},
                                           Direction{Engine::Postgres, Engine::SQLite, true},
                                           Direction{Engine::SQLite, Engine::SQLite, false},
                                           Direction{Engine::Postgres, Engine::Postgres, true}),
                         DirectionName);

}  // namespace
}  // namespace vesk::app
