// The executable's start-up as a user meets it: command lines and
// environments in, exit status and the two output streams out.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "support/process.hpp"
#include "support/temp_database.hpp"

namespace vesk::app {
namespace {

namespace fs = std::filesystem;
using testing::ProcessOptions;
using testing::RunProcess;

struct Case {
  const char* name;
  std::vector<std::string> args;
  std::map<std::string, std::optional<std::string>> env;
  int exit_code;
  std::optional<std::string> out;          // exact standard output, when given
  std::vector<std::string> err_has;        // standard error contains each
  std::vector<std::string> err_lacks;      // and none of these
  std::optional<bool> creates_default_db;  // veskapp.db in the working folder
};

const std::string kLogPrefix = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

class CommandLine : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = std::make_unique<testing::TempDatabase>(testing::Engine::SQLite); }
  std::unique_ptr<testing::TempDatabase> dir_;
};

TEST_F(CommandLine, EndsWithTheRightStatusAndOutput) {
  // Variables a developer's shell may have set must not leak into the cases.
  const std::map<std::string, std::optional<std::string>> clean = {
      {"LISTEN_ADDR", std::nullopt},     {"SQLITE_PATH", std::nullopt}, {"DATABASE_URL", std::nullopt},
      {"SYNC_TO", std::nullopt},         {"SYNC_FROM", std::nullopt},   {"UPDATE_CHECK", std::nullopt},
      {"ALLOW_JSON_SAVE", std::nullopt}, {"DOCS_DIR", std::nullopt}};
  // One case to a row or two, its fields in the order of Case; the formatter
  // would give every field a line.
  // clang-format off
  const std::vector<Case> cases = {
      {"version", {"-version"}, {}, 0, "1.0.0\n", {}, {"Usage"}, false},
      {"version with two dashes", {"--version"}, {}, 0, "1.0.0\n", {}, {}, false},
      {"version before the sync conflict", {"-version", "-sync-to", "a.db", "-sync-from", "b.db"}, {}, 0, "1.0.0\n",
       {}, {"only one of"}, false},
      {"version=true", {"-version=true"}, {}, 0, "1.0.0\n", {}, {}, false},
      {"help", {"-h"}, {}, 0, "", {"Usage of ", "  -allow-json-save\n    \t", "  -version\n"}, {}, false},
      {"help with two dashes", {"--help"}, {}, 0, "", {"Usage of "}, {}, false},
      {"boolean that does not read", {"-update-check=maybe"}, {}, 2, "",
       {"invalid boolean value \"maybe\" for -update-check: parse error\nUsage of "}, {}, false},
      {"unknown flag", {"-nope"}, {}, 2, "", {"flag provided but not defined: -nope\nUsage of "}, {}, false},
      {"text flag without its value", {"-listen-addr"}, {}, 2, "", {"flag needs an argument: -listen-addr\n"}, {},
       false},
      {"three dashes", {"---version"}, {}, 2, "", {"bad flag syntax: ---version\n"}, {}, false},
      {"sync conflict from the environment", {}, {{"SYNC_TO", "a.db"}, {"SYNC_FROM", "b.db"}}, 1, "",
       {"only one of -sync-to / -sync-from may be set\n"}, {"Usage"}, false},
      {"sync opens the database first", {"-sync-to", "other.db"}, {}, 0, "",
       {"database sync complete: 0 rows across 5 tables\n"}, {}, true},
      {"empty sqlite path falls back to the default", {"-sqlite-path=", "-sync-to", "other.db"}, {}, 0, "",
       {"database sync complete: 0 rows across 5 tables\n"}, {}, true},
      {"empty SQLITE_PATH falls back to the default", {"-sync-to", "other.db"}, {{"SQLITE_PATH", ""}}, 0, "",
       {"database sync complete: 0 rows across 5 tables\n"}, {}, true},
      {"a text flag takes the next argument even if it looks like a flag",
       {"-sync-to", "other.db", "-listen-addr", "-version"}, {}, 0, "",
       {"database sync complete: 0 rows across 5 tables\n"}, {}, true},
      {"a listen address that is a flag's name is still an address", {"-listen-addr", "-version"}, {}, 1, std::nullopt,
       {"server failed: "}, {"1.0.0"}, true},
      {"two dashes end the flags", {"-sync-to", "other.db", "--", "-version"}, {}, 0, "",
       {"database sync complete: 0 rows across 5 tables\n"}, {}, true},
      {"the first non-flag ends the flags", {"-sync-to", "other.db", "stray", "-version"}, {}, 0, "",
       {"database sync complete: 0 rows across 5 tables\n"}, {}, true},
      {"a flag overrides the environment", {"-sqlite-path", "veskapp.db", "-sync-to", "other.db"},
       {{"SQLITE_PATH", "/nonexistent/x.db"}}, 0, "",
       {"database sync complete: 0 rows across 5 tables\n"}, {}, true},
      {"database that cannot be opened", {"-sqlite-path", "/nonexistent/dir/x.db"}, {}, 1, "",
       {"failed to initialize database: unable to open database file\n"}, {}, false},
      {"postgres that cannot be reached leaves SQLite alone", {},
       {{"DATABASE_URL", "postgres://u:s3cret@127.0.0.1:1/x?connect_timeout=2"}}, 1, "",
       {"failed to initialize database: failed to connect to postgres: "}, {"s3cret"}, false},
      {"usage masks a password from the environment", {"-h"},
       {{"DATABASE_URL", "postgres://u:s3cret@db.example:5432/x"}, {"SYNC_TO", "host=h password=hunter2 dbname=d"}},
       0, "",
       {"(default \"postgres://u:xxxxx@db.example:5432/x\")", "(default \"host=h password=xxxxx dbname=d\")"},
       {"s3cret", "hunter2"}, false},
      {"usage masks a password given as a query parameter", {"-h"},
       {{"DATABASE_URL", "postgres://u@db.example/x?sslmode=require&password=s3cret"},
        {"SYNC_FROM", "postgresql://u@db.example/x?pass%77ord=hunter2"}},
       0, "",
       {"(default \"postgres://u@db.example/x?sslmode=require&password=xxxxx\")",
        "(default \"postgresql://u@db.example/x?pass%77ord=xxxxx\")"},
       {"s3cret", "hunter2"}, false},
      {"postgres whose address libpq cannot read keeps the password out of its error", {},
       {{"DATABASE_URL", "postgres://u:s3cr%zzet@127.0.0.1:1/x"}}, 1, "",
       {"failed to initialize database: failed to connect to postgres: invalid percent-encoded token: \"xxxxx\"\n"},
       {"s3cr"}, false},
      {"a keyword DATABASE_URL keeps a password typed with a space out of its error", {},
       {{"DATABASE_URL", "host=127.0.0.1 port=1 password=s3cret hunter2"}}, 1, "",
       {"failed to initialize database: failed to connect to postgres: missing \"=\" after \"xxxxx\" in connection "
        "info string\n"},
       {"s3cret", "hunter2"}, false},
      {"usage masks an sslpassword, also in a SQLite path", {"-h"},
       {{"SQLITE_PATH", "host=h sslpassword=hunter2 dbname=d"},
        {"DATABASE_URL", "postgres://u@db.example/x?sslmode=require&sslpassword=s3cret"}},
       0, "",
       {"(default \"host=h sslpassword=xxxxx dbname=d\")",
        "(default \"postgres://u@db.example/x?sslmode=require&sslpassword=xxxxx\")"},
       {"s3cret", "hunter2"}, false},
      {"a keyword DATABASE_URL keeps an sslpassword typed with a space out of its error", {},
       {{"DATABASE_URL", "host=127.0.0.1 port=1 sslpassword=s3cret hunter2"}}, 1, "",
       {"failed to initialize database: failed to connect to postgres: missing \"=\" after \"xxxxx\" in connection "
        "info string\n"},
       {"s3cret", "hunter2"}, false},
      {"postgres whose address libpq cannot read keeps the sslpassword out of its error", {},
       {{"DATABASE_URL", "postgres://u@127.0.0.1:1/x?sslpassword=s3cr%zzet"}}, 1, "",
       {"failed to initialize database: failed to connect to postgres: invalid percent-encoded token: \"xxxxx\"\n"},
       {"s3cr"}, false},
      {"usage shows the environment's value as the default", {"-h"}, {{"LISTEN_ADDR", "127.0.0.1:9"}}, 0, "",
       {"HTTP listen address (default \"127.0.0.1:9\")\n"}, {}, false},
      {"UPDATE_CHECK=0 turns checks off", {"-h"}, {{"UPDATE_CHECK", "0"}}, 0, "", {"a build without one never asks\n"},
       {"never asks (default true)"}, false},
      {"UPDATE_CHECK that does not read keeps the default", {"-h"}, {{"UPDATE_CHECK", "maybe"}}, 0, "",
       {"never asks (default true)\n"}, {}, false},
      {"ALLOW_JSON_SAVE=true shows as the default", {"-h"}, {{"ALLOW_JSON_SAVE", "true"}}, 0, "",
       {"(/jira/json/export) (default true)\n"}, {}, false},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string work = dir_->dir() + "/" + std::to_string(&c - cases.data());
    fs::create_directories(work);
    ProcessOptions options;
    options.env = clean;
    for (const auto& [k, v] : c.env) options.env[k] = v;
    options.cwd = work;
    auto result = RunProcess(testing::VeskappPath(), c.args, options);
    ASSERT_FALSE(result.timed_out) << result.err;
    EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
    if (c.out) {
      EXPECT_EQ(result.out, *c.out);
    }
    for (const auto& want : c.err_has) EXPECT_NE(result.err.find(want), std::string::npos) << result.err;
    for (const auto& unwanted : c.err_lacks) EXPECT_EQ(result.err.find(unwanted), std::string::npos) << result.err;
    if (c.exit_code == 1) {
      // The error that ended the process is the last line, logged whole on one line.
      EXPECT_TRUE(std::regex_search(result.err, std::regex("(^|\n)" + kLogPrefix + "[^\n]+\n$")))
          << "one log line last: " << result.err;
    }
    if (c.creates_default_db) {
      EXPECT_EQ(fs::exists(work + "/veskapp.db"), *c.creates_default_db);
    }
  }
}

// A libpq keyword string where a SQLite path is read would become a new
// database file named after it, password and all: it is refused before the
// active database is opened, by a message that masks the password and names
// the postgres:// form.
TEST_F(CommandLine, RefusesASQLitePathThatReadsAsAKeywordConnectionStringBeforeMakingAnyFile) {
  const std::string keyword = "host=127.0.0.1 user=vesk password=S3cr3t dbname=vdb";
  const std::string shown = "\"host=127.0.0.1 user=vesk password=xxxxx dbname=vdb\"";
  const std::string tls = "host=127.0.0.1 sslpassword=S3cr3t dbname=vdb";
  const std::string tls_shown = "\"host=127.0.0.1 sslpassword=xxxxx dbname=vdb\"";
  const std::string advice =
      " reads as a PostgreSQL keyword connection string, not a SQLite file path: give PostgreSQL as a postgres:// "
      "URL, such as postgres://user:password@host:5432/dbname\n";
  auto device = [](std::string_view name) {
    return "\"" + std::string(name) + "\": the name is reserved for a device on Windows\n";
  };
  struct Refused {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::string err;  // how the one line after the time ends, or a part of it
  };
  const Refused cases[] = {
      {"-sqlite-path", {"-sqlite-path", keyword}, {}, "-sqlite-path: " + shown + advice},
      {"SQLITE_PATH", {}, {{"SQLITE_PATH", keyword}}, "-sqlite-path: " + shown + advice},
      {"-sync-to", {"-sync-to", keyword}, {}, "-sync-to: " + shown + advice},
      {"SYNC_TO", {}, {{"SYNC_TO", keyword}}, "-sync-to: " + shown + advice},
      {"-sync-from", {"-sync-from", keyword}, {}, "-sync-from: " + shown + advice},
      {"SYNC_FROM", {}, {{"SYNC_FROM", keyword}}, "-sync-from: " + shown + advice},
      {"-sync-to with an sslpassword", {"-sync-to=" + tls}, {}, "-sync-to: " + tls_shown + advice},
      {"SQLITE_PATH with an sslpassword",
       {"-sync-from", "other.db"},
       {{"SQLITE_PATH", tls}},
       "-sqlite-path: " + tls_shown + advice},
      // Device names of Windows, refused alike on every system.
      {"-sqlite-path NUL", {"-sqlite-path", "NUL"}, {}, "-sqlite-path: " + device("NUL")},
      {"-sqlite-path nul.db", {"-sqlite-path", "nul.db"}, {}, "-sqlite-path: " + device("nul.db")},
      {"-sqlite-path aux.db", {"-sqlite-path=aux.db"}, {}, "-sqlite-path: " + device("aux.db")},
      {"-sqlite-path COM1.db", {"-sqlite-path", "COM1.db"}, {}, "-sqlite-path: " + device("COM1.db")},
      {"-sqlite-path in a folder CON", {"-sqlite-path", "CON/v.db"}, {}, "-sqlite-path: " + device("CON")},
      {"SQLITE_PATH lpt1", {}, {{"SQLITE_PATH", "lpt1"}}, "-sqlite-path: " + device("lpt1")},
      {"-sync-to con.", {"-sync-to", "con."}, {}, "-sync-to: " + device("con.")},
      {"SYNC_FROM prn.db", {}, {{"SYNC_FROM", "prn.db"}}, "-sync-from: " + device("prn.db")},
      {"-docs-dir aux", {"-docs-dir", "docs/aux"}, {}, "-docs-dir: " + device("aux")},
      {"DOCS_DIR Nul", {}, {{"DOCS_DIR", "Nul"}}, "-docs-dir: " + device("Nul")},
      // With -database-url the SQLite path is not read at all.
      {"SQLITE_PATH beside DATABASE_URL",
       {},
       {{"SQLITE_PATH", keyword}, {"DATABASE_URL", "postgres://u@127.0.0.1:1/x?connect_timeout=2"}},
       "failed to initialize database: failed to connect to postgres: "},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string work = dir_->dir() + "/" + std::to_string(&c - cases);
    fs::create_directories(work);
    ProcessOptions options;
    options.env = {{"LISTEN_ADDR", std::nullopt}, {"SQLITE_PATH", std::nullopt}, {"DATABASE_URL", std::nullopt},
                   {"SYNC_TO", std::nullopt},     {"SYNC_FROM", std::nullopt},   {"UPDATE_CHECK", "false"},
                   {"DOCS_DIR", std::nullopt}};
    for (const auto& [k, v] : c.env) options.env[k] = v;
    options.cwd = work;
    auto result = RunProcess(testing::VeskappPath(), c.args, options);
    ASSERT_FALSE(result.timed_out) << result.err;
    EXPECT_EQ(result.exit_code, 1) << result.err;
    EXPECT_TRUE(std::regex_match(result.err, std::regex(kLogPrefix + "[^\n]+\n"))) << "one line: " << result.err;
    const bool whole = c.err.ends_with("\n");
    const std::size_t at = result.err.find(c.err);
    EXPECT_TRUE(at != std::string::npos && (!whole || at + c.err.size() == result.err.size())) << result.err;
    EXPECT_EQ(result.err.find("S3cr3t"), std::string::npos) << result.err;
    EXPECT_TRUE(fs::is_empty(work)) << "nothing is made in the working folder";
  }
}

TEST_F(CommandLine, UsageListsEveryFlagInNameOrderWithItsHelp) {
  ProcessOptions options;
  options.env = {{"LISTEN_ADDR", std::nullopt},  {"SQLITE_PATH", std::nullopt},     {"UPDATE_CHECK", std::nullopt},
                 {"DATABASE_URL", std::nullopt}, {"ALLOW_JSON_SAVE", std::nullopt}, {"SYNC_TO", std::nullopt},
                 {"SYNC_FROM", std::nullopt},    {"DOCS_DIR", std::nullopt}};
  auto result = RunProcess(testing::VeskappPath(), {"-help"}, options);
  const std::string program = testing::VeskappPath();
  EXPECT_EQ(
      result.err,
      "Usage of " + program +
          ":\n"
          "  -allow-json-save\n    \tenable the Jira JSON save endpoint (/jira/json/export)\n"
          "  -database-url string\n    \tPostgreSQL connection string (e.g. "
          "postgres://user:password@localhost:5432/vesk?sslmode=require); when set, uses Postgres instead of SQLite\n"
          "  -docs-dir string\n    \tdirectory holding CHANGELOG.md and the other markdown docs served by /changelog "
          "and /knowledge/*; when unset, the working directory, the binary's directory and the share directories "
          "are searched\n"
          "  -listen-addr string\n    \tHTTP listen address (default \"127.0.0.1:8080\")\n"
          "  -sqlite-path string\n    \tpath to SQLite database file (ignored when -database-url is set) (default "
          "\"veskapp.db\")\n"
          "  -sync-from string\n    \tone-shot: copy from this source (postgres:// URL or SQLite path) into the "
          "active database with upsert/merge, then exit\n"
          "  -sync-to string\n    \tone-shot: copy the active database up to this target (postgres:// URL or "
          "SQLite path) with upsert/merge, then exit\n"
          "  -update-check\n    \task the update server built into this binary for a newer release (Utilities "
          "shows it and installs it); a build without one never asks (default true)\n"
          "  -version\n    \tprint the version and exit\n");
}

}  // namespace
}  // namespace vesk::app
