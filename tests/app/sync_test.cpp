// The one-shot copy as a user runs it: the real executable with -sync-to or
// -sync-from, its log on the standard error and its exit status.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "app/app_internal.hpp"
#include "dbsync/dbsync.hpp"
#include "nfrlink/nfrlink.hpp"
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
                                      "database sync failed: sync nfr_control_link_overrides: override refused"}));
  auto target = MustOpen(other);
  ASSERT_TRUE(target);
  EXPECT_TRUE(LinkKeys(*target).empty());  // no rebuild after a failed copy
}

TEST_F(SyncRun, AnUnreachableServerEndsWithTheOpenFailureAndTheMaskedAddress) {
  const std::string address = "postgres://u:secret@127.0.0.1:1/x";
  struct Case {
    const char* flag;
    const char* message;
  } cases[] = {
      {"-sync-to", "failed to open sync target \"postgres://u:xxxxx@127.0.0.1:1/x\": failed to connect to postgres: "},
      {"-sync-from",
       "failed to open sync source \"postgres://u:xxxxx@127.0.0.1:1/x\": failed to connect to postgres: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    auto result = RunProcess(testing::VeskappPath(), {"-sqlite-path", dir_->dir() + "/active.db", c.flag, address},
                             Options());
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 1) << result.err;
    auto lines = LogLines(result.err);
    ASSERT_EQ(lines.size(), 1u) << result.err;
    EXPECT_TRUE(lines[0].starts_with(c.message)) << lines[0];
    EXPECT_EQ(result.err.find("secret"), std::string::npos) << result.err;
  }
}

}  // namespace
}  // namespace vesk::app
