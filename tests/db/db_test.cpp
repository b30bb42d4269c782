#include "db/db.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "platform/reserved_names.hpp"
#include "support/temp_database.hpp"

namespace vesk::db {
namespace {

using testing::Engine;
using testing::TempDatabase;

TEST(Rebind, NumbersEveryQuestionMarkOnPostgresOnly) {
  struct Case {
    const char* sql;
    const char* postgres;
  } cases[] = {
      {"SELECT * FROM t WHERE a = ? AND b = ?", "SELECT * FROM t WHERE a = $1 AND b = $2"},
      {"SELECT '?' , ?", "SELECT '$1' , $2"},
      {"SELECT 1", "SELECT 1"},
      {"", ""},
      {"VALUES (?,?,?,?,?,?,?,?,?,?,?)", "VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(rebind(Dialect::Postgres, c.sql), c.postgres);
    EXPECT_EQ(rebind(Dialect::SQLite, c.sql), c.sql);
  }
}

TEST(ContainsPattern, KeepsWildcardsDoublesBackslashesAndLeavesCaseAlone) {
  struct Case {
    const char* text;
    const char* pattern;
  } cases[] = {
      {"", "%%"},       {"ac-2", "%ac-2%"},           {"50%", "%50%%"},           {"a_b", "%a_b%"},
      {"\\", "%\\\\%"}, {"C:\\t\\", "%C:\\\\t\\\\%"}, {"\\%\\_", "%\\\\%\\\\_%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ContainsPattern(c.text), c.pattern);
  }
}

TEST(ScanValue, RefusesNullOutsideOptional) {
  std::string text;
  auto s = ScanValue(Value(), text);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "converting NULL to string is unsupported");
  std::optional<std::string> maybe = "x";
  ASSERT_TRUE(ScanValue(Value(), maybe).ok());
  EXPECT_FALSE(maybe.has_value());
  std::int64_t n = 0;
  ASSERT_TRUE(ScanValue(Value("42"), n).ok());
  EXPECT_EQ(n, 42);
  EXPECT_FALSE(ScanValue(Value("42x"), n).ok());
}

TEST(Open, ChoosesTheEngineByTheExactPrefix) {
  TempDatabase dir(Engine::SQLite);
  // A capital P is not the PostgreSQL prefix: the text is a SQLite path, in
  // a folder that does not exist.
  auto wrong_case = Open("Postgres://127.0.0.1:1/x");
  ASSERT_FALSE(wrong_case.ok());
  EXPECT_EQ(wrong_case.error().Message(), "unable to open database file");

  auto unreachable = Open("postgresql://127.0.0.1:1/x?connect_timeout=2");
  ASSERT_FALSE(unreachable.ok());
  EXPECT_TRUE(unreachable.error().Message().starts_with("failed to connect to postgres: "))
      << unreachable.error().Message();
}

// Taken as a file name, a keyword connection string would make a new
// database in the working folder named after it, password and all.
TEST(OpenSQLite, RefusesAKeywordConnectionStringBeforeMakingAFile) {
  TempDatabase dir(Engine::SQLite);
  const std::filesystem::path was = std::filesystem::current_path();
  std::filesystem::current_path(dir.dir());
  auto names = [&] {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir.dir())) out.insert(e.path().filename().string());
    return out;
  };
  const std::set<std::string> before = names();
  struct Case {
    std::string path;
    std::string shown;
  } cases[] = {
      {"host=127.0.0.1 user=vesk password=S3cr3t dbname=vdb", "host=127.0.0.1 user=vesk password=xxxxx dbname=vdb"},
      {"dbname=vdb sslpassword=S3cr3t", "dbname=vdb sslpassword=xxxxx"},
  };
  for (const Case& c : cases) {
    for (const bool any_engine : {false, true}) {
      SCOPED_TRACE(c.path + (any_engine ? " by Open" : " by OpenSQLite"));
      auto opened = any_engine ? Open(c.path) : OpenSQLite(c.path);
      ASSERT_FALSE(opened.ok());
      EXPECT_EQ(opened.error().Message(),
                "\"" + c.shown +
                    "\" reads as a PostgreSQL keyword connection string, not a SQLite file path: give PostgreSQL as a "
                    "postgres:// URL, such as postgres://user:password@host:5432/dbname");
    }
  }
  EXPECT_EQ(names(), before) << "no file is made";
  std::filesystem::current_path(was);
}

// Windows answers a device for these names: SQLite would fail late there,
// or wait on the device for good, and a file made elsewhere would not open.
TEST(OpenSQLite, RefusesAWindowsDeviceNameBeforeMakingAFile) {
  TempDatabase dir(Engine::SQLite);
  const std::filesystem::path was = std::filesystem::current_path();
  std::filesystem::current_path(dir.dir());
  auto names = [&] {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir.dir())) out.insert(e.path().filename().string());
    return out;
  };
  const std::set<std::string> before = names();
  const std::string cases[] = {"NUL", "nul.db", "CON", "aux.db", "COM1.db", "lpt9.sqlite", "con./x.db", "x\\Aux\\v.db"};
  for (const std::string& path : cases) {
    for (const bool any_engine : {false, true}) {
      SCOPED_TRACE(path + (any_engine ? " by Open" : " by OpenSQLite"));
      auto opened = any_engine ? Open(path) : OpenSQLite(path);
      ASSERT_FALSE(opened.ok());
      EXPECT_TRUE(opened.error().Is(platform::ErrReservedName)) << opened.error().Message();
      EXPECT_TRUE(opened.error().Message().ends_with("\": the name is reserved for a device on Windows"))
          << opened.error().Message();
    }
  }
  EXPECT_EQ(names(), before) << "no file is made";
  std::filesystem::current_path(was);
}

TEST(OpenPostgres, KeepsThePasswordOutOfLibpqsErrorText) {
  // Every address is refused on parsing or by a closed loopback port; libpq
  // quotes the address or a piece of it in several of these errors.
  struct Case {
    std::string address;
    std::string message;  // the whole error, when it is known exactly
  } cases[] = {
      {"postgres://u:secret@127.0.0.1:1/x", ""},
      {"postgres://u@127.0.0.1:1/x?sslmode=disable&password=secret", ""},
      {"postgres://u:sec%zzret@127.0.0.1:1/x",
       R"(failed to connect to postgres: invalid percent-encoded token: "xxxxx")"},
      {"postgres://u@127.0.0.1:1/x?password=sec%zzret",
       R"(failed to connect to postgres: invalid percent-encoded token: "xxxxx")"},
      {"postgres://u@127.0.0.1:1/x?pass%77ord=secret%00",
       R"(failed to connect to postgres: forbidden value %00 in percent-encoded value: "xxxxx")"},
      {"postgres://u:secret@[::1:1/x",
       "failed to connect to postgres: end of string reached when looking for matching \"]\" in IPv6 host address "
       "in URI: \"postgres://u:xxxxx@[::1:1/x\""},
      {"host=127.0.0.1 port=1 password=my secret",
       R"(failed to connect to postgres: missing "=" after "xxxxx" in connection info string)"},
      {"host=127.0.0.1 port=1 password='my secret'", ""},
      // The passphrase of a client key is a password too.
      {"postgres://u@127.0.0.1:1/x?sslmode=disable&sslpassword=secret", ""},
      {"postgres://u@127.0.0.1:1/x?sslpassword=sec%zzret",
       R"(failed to connect to postgres: invalid percent-encoded token: "xxxxx")"},
      {"host=127.0.0.1 port=1 sslpassword=my secret",
       R"(failed to connect to postgres: missing "=" after "xxxxx" in connection info string)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto opened = OpenPostgres(c.address);
    ASSERT_FALSE(opened.ok());
    const std::string message = opened.error().Message();
    EXPECT_TRUE(message.starts_with("failed to connect to postgres: ")) << message;
    if (!c.message.empty()) {
      EXPECT_EQ(message, c.message);
    }
    EXPECT_EQ(message.find("secret"), std::string::npos) << message;
  }
}

class Storage : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    temp_ = std::make_unique<TempDatabase>(GetParam());
    if (!temp_->available()) GTEST_SKIP() << temp_->skip_reason();
    auto opened = Open(temp_->name());
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    conn_ = std::move(*opened);
    ASSERT_EQ(conn_->Dialect(), GetParam() == Engine::SQLite ? Dialect::SQLite : Dialect::Postgres);
    // The key/value table is these tests' scratch table; the schema's only
    // row in it, the catalogs' change count, has tests of its own.
    ASSERT_TRUE(conn_->Exec("DELETE FROM app_state").ok());
  }

  std::int64_t Count(std::string_view table) {
    std::int64_t n = -1;
    auto s = conn_->QueryRow("SELECT COUNT(*) FROM " + std::string(table)).Scan(n);
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return n;
  }

  // "table.column" lines of every index of the schema, engine-neutral.
  std::set<std::string> Indexes() {
    std::set<std::string> out;
    std::string sql = GetParam() == Engine::SQLite
                          ? "SELECT name, tbl_name, sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"
                          : "SELECT indexname, tablename, indexdef FROM pg_indexes WHERE schemaname = 'public' "
                            "AND indexname LIKE 'idx_%'";
    auto rows = conn_->Query(sql);
    EXPECT_TRUE(rows.ok()) << rows.error().Message();
    while (rows && rows->Next()) {
      std::string name, table, def;
      EXPECT_TRUE(rows->Scan(name, table, def).ok());
      auto open = def.rfind('(');
      std::string columns = def.substr(open);
      // PostgreSQL writes "USING btree (a, b)"; SQLite keeps the script's text.
      out.insert(name + " " + table + " " + columns);
    }
    return out;
  }

  std::set<std::string> Tables() {
    std::set<std::string> out;
    std::string sql = GetParam() == Engine::SQLite
                          ? "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"
                          : "SELECT tablename FROM pg_tables WHERE schemaname = 'public'";
    auto rows = conn_->Query(sql);
    EXPECT_TRUE(rows.ok());
    while (rows && rows->Next()) {
      std::string name;
      EXPECT_TRUE(rows->Scan(name).ok());
      out.insert(name);
    }
    return out;
  }

  std::unique_ptr<TempDatabase> temp_;
  std::unique_ptr<Conn> conn_;
};

INSTANTIATE_TEST_SUITE_P(Engines, Storage, ::testing::Values(Engine::SQLite, Engine::Postgres),
                         [](const ::testing::TestParamInfo<Engine>& p) { return testing::EngineName(p.param); });

TEST_P(Storage, CreatesTheSixTablesAndSixIndexes) {
  EXPECT_EQ(Tables(), (std::set<std::string>{"app_state", "nfr_control_link_overrides", "security_nfr_control_links",
                                             "security_nfrs", "stored_json_documents", "vesk_controls"}));
  EXPECT_EQ(Indexes(), (std::set<std::string>{
                           "idx_security_nfr_links_control_match security_nfr_control_links (control_id, matched)",
                           "idx_security_nfr_links_nfr_key security_nfr_control_links (nfr_key, mapping_control_id)",
                           "idx_security_nfrs_domain security_nfrs (domain)",
                           "idx_stored_json_documents_created_at stored_json_documents (created_at DESC)",
                           "idx_vesk_controls_control_id vesk_controls (control_id)",
                           "idx_vesk_controls_family_type vesk_controls (family, control_type)",
                       }));
}

TEST_P(Storage, ReopeningKeepsRowsAndCreatesNothing) {
  ASSERT_TRUE(conn_->Exec("INSERT INTO app_state (key, value) VALUES (?, ?)", "k", "v").ok());
  auto tables = Tables();
  auto indexes = Indexes();
  ASSERT_TRUE(conn_->Close().ok());
  auto again = Open(temp_->name());
  ASSERT_TRUE(again.ok()) << again.error().Message();
  conn_ = std::move(*again);
  EXPECT_EQ(Tables(), tables);
  EXPECT_EQ(Indexes(), indexes);
  std::string value;
  ASSERT_TRUE(conn_->QueryRow("SELECT value FROM app_state WHERE key = 'k'").Scan(value).ok());
  EXPECT_EQ(value, "v");
}

// Another server on the same database may hold catalogs read at some count:
// a start that set the count back would let that count name another state.
TEST_P(Storage, CountsEveryCatalogChangeAndAReopenKeepsTheCount) {
  ASSERT_TRUE(conn_->Close().ok());
  auto opened = Open(temp_->name());
  ASSERT_TRUE(opened.ok());
  conn_ = std::move(*opened);
  auto count = [&] {
    auto version = CatalogVersion(*conn_);
    EXPECT_TRUE(version.ok() && version->has_value());
    return version.ok() && version->has_value() ? **version : -1;
  };
  std::int64_t last = count();
  const std::string changes[] = {
      "INSERT INTO vesk_controls (control_id, family, mapping_baselines_json, threats_json) VALUES ('AC-1', 'AC', '{}', '[]')",
      "UPDATE vesk_controls SET name = 'Policy'",
      "INSERT INTO security_nfrs (record_key) VALUES ('1')",
      "INSERT INTO nfr_control_link_overrides (nfr_key, mapping_control_id) VALUES ('1', 'AC-1')",
      "DELETE FROM nfr_control_link_overrides",
      "DELETE FROM security_nfrs",
      "DELETE FROM vesk_controls",
  };
  for (const std::string& change : changes) {
    SCOPED_TRACE(change);
    ASSERT_TRUE(conn_->Exec(change).ok());
    std::int64_t now = count();
    EXPECT_GT(now, last);
    last = now;
  }
  // The link table's writers count on SQLite, its trigger on PostgreSQL.
  for (std::string_view change :
       {"INSERT INTO security_nfr_control_links (nfr_key) VALUES ('1')", "DELETE FROM security_nfr_control_links"}) {
    SCOPED_TRACE(change);
    auto tx = conn_->Begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->Exec(change).ok());
    ASSERT_TRUE(CountCatalogChange(*tx).ok());
    ASSERT_TRUE(tx->Commit().ok());
    std::int64_t now = count();
    EXPECT_EQ(now, last + 1) << "one change, counted once";
    last = now;
  }
  ASSERT_TRUE(conn_->Exec("INSERT INTO stored_json_documents (name) VALUES ('not a catalog')").ok());
  EXPECT_EQ(count(), last);
  ASSERT_TRUE(conn_->Close().ok());
  auto again = Open(temp_->name());
  ASSERT_TRUE(again.ok());
  conn_ = std::move(*again);
  EXPECT_EQ(count(), last);
}

TEST_P(Storage, ColumnDefaultsFillWhatAnInsertLeavesOut) {
  ASSERT_TRUE(conn_
                  ->Exec("INSERT INTO vesk_controls (control_id, family, mapping_baselines_json, threats_json) "
                         "VALUES (?, ?, ?, ?)",
                         "AC-1", "AC", "{}", "[]")
                  .ok());
  std::string source_key, type, name, conf, appendix;
  std::int64_t low = -1, privacy = -1;
  ASSERT_TRUE(conn_
                  ->QueryRow("SELECT source_key, control_type, name, confidentiality_status, appendix_json, in_low, "
                             "in_privacy FROM vesk_controls WHERE control_id = ?",
                             "AC-1")
                  .Scan(source_key, type, name, conf, appendix, low, privacy)
                  .ok());
  EXPECT_EQ(source_key + type + name + conf, "");
  EXPECT_EQ(appendix, "null");
  EXPECT_EQ(low, 0);
  EXPECT_EQ(privacy, 0);

  ASSERT_TRUE(conn_->Exec("INSERT INTO security_nfrs (record_key) VALUES (?)", "12").ok());
  std::int64_t weight = 0;
  ASSERT_TRUE(conn_->QueryRow("SELECT weight FROM security_nfrs WHERE record_key = ?", "12").Scan(weight).ok());
  EXPECT_EQ(weight, 3);

  std::string content;
  ASSERT_TRUE(conn_->Exec("INSERT INTO stored_json_documents (name) VALUES (?)", "doc").ok());
  ASSERT_TRUE(conn_->QueryRow("SELECT content_json FROM stored_json_documents").Scan(content).ok());
  EXPECT_EQ(content, "{}");
}

TEST_P(Storage, KeysAndUniquenessHoldAsDeclared) {
  const char* override_sql =
      "INSERT INTO nfr_control_link_overrides (nfr_key, mapping_control_id, override_control_id) VALUES (?, ?, ?)";
  ASSERT_TRUE(conn_->Exec(override_sql, "1", "AC-2", "AC-3").ok());
  EXPECT_FALSE(conn_->Exec(override_sql, "1", "AC-2", "AC-4").ok()) << "an override pair is unique";

  const char* link_sql = "INSERT INTO security_nfr_control_links (nfr_key, mapping_control_id) VALUES (?, ?)";
  ASSERT_TRUE(conn_->Exec(link_sql, "1", "AC-2").ok());
  EXPECT_TRUE(conn_->Exec(link_sql, "1", "AC-2").ok()) << "link rows may repeat";

  EXPECT_FALSE(conn_
                   ->Exec("INSERT INTO vesk_controls (control_id, family, mapping_baselines_json, threats_json) "
                          "VALUES ('AC-1', 'AC', '{}', '[]'), ('AC-1', 'AC', '{}', '[]')")
                   .ok())
      << "control_id is unique";
  EXPECT_FALSE(conn_->Exec("INSERT INTO security_nfrs (record_key, summary) VALUES (?, NULL)", "x").ok())
      << "NOT NULL columns refuse NULL";
}

TEST_P(Storage, InsertReturnsTheNewKeyThatIsNeverHandedOutAgain) {
  const char* sql = "INSERT INTO stored_json_documents (name, source, content_json, created_at) VALUES (?, ?, ?, ?)";
  auto first = conn_->Insert(sql, "a", "test", "{}", "2026-01-01T00:00:00Z");
  auto second = conn_->Insert(sql, "b", "test", "{}", "2026-01-01T00:00:00Z");
  ASSERT_TRUE(first.ok()) << first.error().Message();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, *first + 1);
  ASSERT_TRUE(conn_->Exec("DELETE FROM stored_json_documents WHERE id = ?", *second).ok());
  auto third = conn_->Insert(sql, "c", "test", "{}", "");
  ASSERT_TRUE(third.ok());
  EXPECT_GT(*third, *second);

  // Without an id column only SQLite has something to return.
  auto no_id = conn_->Insert("INSERT INTO app_state (key, value) VALUES (?, ?)", "k", "v");
  EXPECT_EQ(no_id.ok(), GetParam() == Engine::SQLite);
}

TEST_P(Storage, NullsTravelBothWays) {
  std::optional<std::string> absent = "not null";
  std::optional<std::string> present;
  ASSERT_TRUE(conn_->QueryRow("SELECT CAST(? AS TEXT), CAST(? AS TEXT)", nullptr, std::optional<std::string>("v"))
                  .Scan(absent, present)
                  .ok());
  EXPECT_FALSE(absent.has_value());
  EXPECT_EQ(present, "v");
}

TEST_P(Storage, TypesReadBackAsWritten) {
  std::int64_t big = 0;
  double half = 0;
  std::string text;
  ASSERT_TRUE(conn_->QueryRow("SELECT CAST(? AS BIGINT) + 0, ? * 1.0, ?", std::int64_t{1} << 40, 0.5, "é\n'\"")
                  .Scan(big, half, text)
                  .ok());
  EXPECT_EQ(big, std::int64_t{1} << 40);
  EXPECT_EQ(half, 0.5);
  EXPECT_EQ(text, "é\n'\"");
}

// A borrowed text is bound where it stands: a piece of a larger text, with
// no NUL after it, is stored as exactly its own bytes on both engines, in a
// plain statement, a prepared one and a query; a NUL in it is refused on
// PostgreSQL like an owned text's.
TEST_P(Storage, ABorrowedTextIsStoredAsExactlyItsBytes) {
  const std::string whole = R"({"content":{"a":[1,2]},"tail":"not stored"})";
  const std::string_view piece = std::string_view(whole).substr(11, 11);  // {"a":[1,2]}
  const char* insert = "INSERT INTO stored_json_documents (name, content_json) VALUES (?, ?)";
  auto first = conn_->Insert(insert, "plain", Value::Borrow(piece));
  ASSERT_TRUE(first.ok()) << first.error().Message();
  {
    auto tx = conn_->Begin();
    ASSERT_TRUE(tx.ok());
    auto stmt = tx->Prepare(insert);
    ASSERT_TRUE(stmt.ok());
    ASSERT_TRUE(stmt->Exec("prepared", Value::Borrow(piece.substr(1, 5))).ok());
    ASSERT_TRUE(tx->Commit().ok());
  }
  std::string content;
  ASSERT_TRUE(
      conn_->QueryRow("SELECT content_json FROM stored_json_documents WHERE id = ?", *first).Scan(content).ok());
  EXPECT_EQ(content, "{\"a\":[1,2]}");
  ASSERT_TRUE(
      conn_->QueryRow("SELECT content_json FROM stored_json_documents WHERE name = ?", Value::Borrow("prepared"))
          .Scan(content)
          .ok());
  EXPECT_EQ(content, "\"a\":[");
  const std::string nul("x\0y", 3);
  auto with_nul = conn_->Insert(insert, "nul", Value::Borrow(nul));
  EXPECT_EQ(with_nul.ok(), GetParam() == Engine::SQLite);
}

// libpq takes texts as C strings and would send this one cut at the NUL, so
// the PostgreSQL driver refuses the statement, naming the parameter, and runs
// nothing; SQLite stores every byte.
TEST_P(Storage, ATextHoldingANulIsRefusedOnPostgresAndKeptWholeOnSQLite) {
  const std::string nul("Policy\0Hidden tail", 18);
  const char* insert = "INSERT INTO security_nfrs (record_key, summary) VALUES (?, ?)";
  auto done = conn_->Exec(insert, "1", nul);
  if (GetParam() == Engine::SQLite) {
    ASSERT_TRUE(done.ok()) << done.error().Message();
    std::string summary;
    ASSERT_TRUE(conn_->QueryRow("SELECT summary FROM security_nfrs WHERE record_key = ?", "1").Scan(summary).ok());
    EXPECT_EQ(summary, nul);
    return;
  }
  const std::string refused =
      "postgres: parameter $2 holds a NUL character at byte 7, which a PostgreSQL text cannot hold";
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().Message(), refused);
  EXPECT_EQ(Count("security_nfrs"), 0);

  // The same for a query, an insert that returns its key, and a prepared
  // statement inside a transaction, which stays usable.
  ASSERT_TRUE(conn_->Exec(insert, "2", "Policy").ok());
  std::int64_t n = 0;
  auto looked_up =
      conn_->QueryRow("SELECT COUNT(*) FROM security_nfrs WHERE record_key = ? AND summary = ?", "2", nul).Scan(n);
  ASSERT_FALSE(looked_up.ok());
  EXPECT_EQ(looked_up.error().Message(), refused);
  auto inserted = conn_->Insert("INSERT INTO stored_json_documents (name, content_json) VALUES (?, ?)",
                                std::string("a\0", 2), "{}");
  ASSERT_FALSE(inserted.ok());
  EXPECT_EQ(inserted.error().Message(),
            "postgres: parameter $1 holds a NUL character at byte 2, which a PostgreSQL text cannot hold");
  {
    auto tx = conn_->Begin();
    ASSERT_TRUE(tx.ok());
    auto stmt = tx->Prepare(insert);
    ASSERT_TRUE(stmt.ok()) << stmt.error().Message();
    auto refused_in_tx = stmt->Exec("3", nul);
    ASSERT_FALSE(refused_in_tx.ok());
    EXPECT_EQ(refused_in_tx.error().Message(), refused);
    ASSERT_TRUE(stmt->Exec("4", "Whole").ok());
    ASSERT_TRUE(tx->Commit().ok());
  }
  EXPECT_EQ(Count("security_nfrs"), 2);
  EXPECT_EQ(Count("stored_json_documents"), 0);
  EXPECT_FALSE(conn_->Exec(std::string("SELECT 1\0; DROP TABLE app_state", 31)).ok());
  EXPECT_EQ(Tables().count("app_state"), 1u);
}

// Rows of a stream as texts, NULL as "NULL", for comparing whole results.
std::vector<std::string> RowTexts(const std::vector<Value>& row) {
  std::vector<std::string> out;
  for (const auto& v : row) {
    std::string text = "NULL";
    if (!v.IsNull()) {
      EXPECT_TRUE(ScanValue(v, text).ok());
    }
    out.push_back(text);
  }
  return out;
}

TEST_P(Storage, AStreamHandsOverEveryRowInOrderWithItsTypes) {
  ASSERT_TRUE(conn_->Exec("INSERT INTO app_state (key, value) VALUES ('a', '1'), ('b', '2'), ('c', '3')").ok());
  auto cursor =
      conn_->Stream("SELECT key, value, LENGTH(value), NULL FROM app_state WHERE key <> ? ORDER BY key", {"b"});
  ASSERT_TRUE(cursor.ok()) << cursor.error().Message();
  std::vector<std::vector<std::string>> seen;
  auto s = cursor->Each([&](const std::vector<Value>& row) -> Status {
    EXPECT_NE(row[2].Int(), nullptr);
    EXPECT_TRUE(row[3].IsNull());
    seen.push_back(RowTexts(row));
    return {};
  });
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(seen, (std::vector<std::vector<std::string>>{{"a", "1", "1", "NULL"}, {"c", "3", "1", "NULL"}}));

  auto empty = conn_->Stream("SELECT key FROM app_state WHERE key = 'none'");
  ASSERT_TRUE(empty.ok());
  int calls = 0;
  EXPECT_TRUE(empty->Each([&](const std::vector<Value>&) -> Status { return ++calls, Status{}; }).ok());
  EXPECT_EQ(calls, 0);
}

// A cursor reads each row into the values of the row before: a text that is
// shorter, longer, empty or follows a number or a NULL must hold only its own bytes.
TEST_P(Storage, AStreamRowHoldsOnlyItsOwnValuesWhateverTheRowBeforeHeld) {
  const std::vector<std::string> values = {
      "a long text of forty bytes, more or less", "short", "", "a longer text than short", "7", "NULL", "after a null"};
  std::vector<std::string> selects;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // A number where SQLite lets a column's values differ in kind.
    const bool number = values[i] == "7" && GetParam() == Engine::SQLite;
    std::string value = values[i] == "NULL" ? "NULL" : number ? "7" : "'" + values[i] + "'";
    selects.push_back(fmt::format("SELECT {} AS n, {} AS v", i, value));
  }
  auto cursor = conn_->Stream(fmt::format("SELECT v FROM ({}) t ORDER BY n", fmt::join(selects, " UNION ALL ")));
  ASSERT_TRUE(cursor.ok()) << cursor.error().Message();
  std::vector<std::string> seen;
  auto s = cursor->Each([&](const std::vector<Value>& row) -> Status {
    seen.push_back(RowTexts(row)[0]);
    return {};
  });
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(seen, values);
}

TEST_P(Storage, AStreamThatStopsEarlyGivesItsErrorAndLeavesTheHandleUsable) {
  std::string many =
      GetParam() == Engine::SQLite
          ? "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 100000) SELECT x FROM c"
          : "SELECT g FROM generate_series(1, 100000) g";
  const Error stop = Error::New("enough");
  // More than once, so that a connection left in the middle of a query would
  // come back from the pool and fail the next statement.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto cursor = conn_->Stream(many);
    ASSERT_TRUE(cursor.ok()) << cursor.error().Message();
    int calls = 0;
    auto s = cursor->Each([&](const std::vector<Value>&) -> Status { return ++calls == 3 ? Status(stop) : Status{}; });
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().Is(stop));
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(Count("app_state"), 0);
    ASSERT_TRUE(conn_->Exec("INSERT INTO app_state (key) VALUES (?)", "k").ok());
    ASSERT_TRUE(conn_->Exec("DELETE FROM app_state").ok());
  }
  // A cursor dropped without Each, and one closed twice, give their connection back too.
  {
    auto dropped = conn_->Stream(many);
    ASSERT_TRUE(dropped.ok());
  }
  auto closed = conn_->Stream(many);
  ASSERT_TRUE(closed.ok());
  closed->Close();
  closed->Close();
  EXPECT_FALSE(closed->Each([](const std::vector<Value>&) -> Status { return {}; }).ok());
  EXPECT_EQ(Count("app_state"), 0);
  EXPECT_TRUE(conn_->Close().ok());  // waits for connections in use: none is left out
}

TEST_P(Storage, AStreamReportsAFailingStatementAtOnceAndAFailingRowAfterTheRowsBeforeIt) {
  auto unknown = conn_->Stream("SELECT x FROM no_such_table");
  ASSERT_FALSE(unknown.ok());
  EXPECT_NE(unknown.error().Message().find("no_such_table"), std::string::npos) << unknown.error().Message();

  // The third row fails while it is computed: integer overflow on SQLite,
  // a division by zero on PostgreSQL.
  std::string failing = GetParam() == Engine::SQLite
                            ? "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 5) "
                              "SELECT CASE WHEN x = 3 THEN abs(-9223372036854775807 - 1) ELSE x END FROM c"
                            : "SELECT 10 / (3 - g) FROM generate_series(1, 5) g";
  auto cursor = conn_->Stream(failing);
  ASSERT_TRUE(cursor.ok()) << cursor.error().Message();
  int rows = 0;
  auto s = cursor->Each([&](const std::vector<Value>&) -> Status { return ++rows, Status{}; });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(rows, 2);
  EXPECT_NE(s.error().Message().find(GetParam() == Engine::SQLite ? "integer overflow" : "division by zero"),
            std::string::npos)
      << s.error().Message();
  EXPECT_EQ(Count("app_state"), 0);
}

TEST_P(Storage, MissingRowIsTheNamedNoRowsError) {
  std::string value;
  auto s = conn_->QueryRow("SELECT value FROM app_state WHERE key = ?", "absent").Scan(value);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Is(ErrNoRows));
  EXPECT_EQ(s.error().Message(), "sql: no rows in result set");

  auto bad = conn_->QueryRow("SELECT nope FROM app_state").Scan(value);
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(bad.error().Is(ErrNoRows));
}

TEST_P(Storage, TransactionsCommitRollBackAndEndTheirStatements) {
  {
    auto tx = conn_->Begin();
    ASSERT_TRUE(tx.ok()) << tx.error().Message();
    auto stmt = tx->Prepare("INSERT INTO app_state (key, value) VALUES (?, ?)");
    ASSERT_TRUE(stmt.ok()) << stmt.error().Message();
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(stmt->Exec(fmt::format("k{}", i), "v").ok());
    std::int64_t inside = 0;
    ASSERT_TRUE(tx->QueryRow("SELECT COUNT(*) FROM app_state").Scan(inside).ok());
    EXPECT_EQ(inside, 12);
    ASSERT_TRUE(tx->Commit().ok());
    EXPECT_FALSE(stmt->Exec("late", "v").ok()) << "a statement ends with its transaction";
    EXPECT_TRUE(tx->Commit().error().Is(ErrTxDone));
  }
  EXPECT_EQ(Count("app_state"), 12);
  {
    auto tx = conn_->Begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->Exec("DELETE FROM app_state").ok());
    ASSERT_TRUE(tx->Rollback().ok());
  }
  EXPECT_EQ(Count("app_state"), 12);
  {
    auto tx = conn_->Begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->Exec("DELETE FROM app_state").ok());
    // Leaving scope without Commit rolls back.
  }
  EXPECT_EQ(Count("app_state"), 12);
}

TEST_P(Storage, ScriptsRunAsOneExecution) {
  ASSERT_TRUE(conn_
                  ->Exec("INSERT INTO app_state (key, value) VALUES ('a', '1');\n"
                         "INSERT INTO app_state (key, value) VALUES ('b', '2');")
                  .ok());
  EXPECT_EQ(Count("app_state"), 2);
}

TEST_P(Storage, GroupConcatDistinctJoinsDistinctValues) {
  for (const char* v : {"x", "y", "x"}) {
    ASSERT_TRUE(conn_->Exec("INSERT INTO security_nfr_control_links (nfr_key, control_id) VALUES ('1', ?)", v).ok());
  }
  std::string joined;
  ASSERT_TRUE(conn_->QueryRow("SELECT " + conn_->GroupConcatDistinct("control_id") + " FROM security_nfr_control_links")
                  .Scan(joined)
                  .ok());
  EXPECT_TRUE(joined == "x,y" || joined == "y,x") << joined;
}

TEST_P(Storage, AContainsPatternMatchesAlikeOnBothEngines) {
  for (auto [key, value] : {std::pair{"1", "C:\\temp"},
                            {"2", "C:temp"},
                            {"3", "50% off"},
                            {"4", "50 off"},
                            {"5", "a_b"},
                            {"6", "axb"},
                            {"7", ""}}) {
    ASSERT_TRUE(conn_->Exec("INSERT INTO app_state (key, value) VALUES (?, ?)", key, value).ok());
  }
  struct Case {
    const char* text;
    const char* keys;  // the matching rows
  } cases[] = {
      {"\\", "1"},                     // a backslash is itself, not an escape
      {"C:\\t", "1"},                  // and does not swallow the letter behind it
      {"C:t", "2"},    {"50%", "34"},  // "%" stays a wildcard
      {"a_b", "56"},                   // so does "_"
      {"_", "123456"},                 // any text of one character or more
      {"", "1234567"}, {"\\%", "1"},   // a "%" behind a backslash is still a wildcard
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto rows =
        conn_->Query("SELECT key FROM app_state WHERE value LIKE ? ESCAPE '\\' ORDER BY key", ContainsPattern(c.text));
    ASSERT_TRUE(rows.ok()) << rows.error().Message();
    std::string keys;
    while (rows->Next()) {
      std::string key;
      ASSERT_TRUE(rows->Scan(key).ok());
      keys += key;
    }
    EXPECT_EQ(keys, c.keys);
  }
}

TEST_P(Storage, ManyThreadsWriteAtOnceWithoutFailing) {
  constexpr int kThreads = 16, kRounds = 25;
  std::atomic<int> failures{0};
  std::string first_failure;
  std::mutex mu;
  auto fail = [&](const Error& e) {
    std::lock_guard lock(mu);
    if (failures++ == 0) first_failure = e.Message();
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        std::string key = std::to_string(t) + "-" + std::to_string(r);
        // A read-then-write transaction, the shape every catalog import has.
        auto tx = conn_->Begin();
        if (!tx) {
          fail(tx.error());
          continue;
        }
        std::int64_t n = 0;
        if (auto s = tx->QueryRow("SELECT COUNT(*) FROM app_state").Scan(n); !s) {
          fail(s.error());
          continue;
        }
        if (auto e = tx->Exec("INSERT INTO app_state (key, value) VALUES (?, ?)", key, "tx"); !e) {
          fail(e.error());
          continue;
        }
        if (auto c = tx->Commit(); !c) {
          fail(c.error());
          continue;
        }
        if (auto e = conn_->Exec("INSERT INTO app_state (key, value) VALUES (?, ?)", key + "-plain", "exec"); !e)
          fail(e.error());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0) << first_failure;
  EXPECT_EQ(Count("app_state"), kThreads * kRounds * 2);
}

// A writer of this process that waits longer than SQLite's five-second busy
// wait still succeeds: it queues behind the other writers, not in SQLite's
// lock. Reads go on meanwhile.
TEST_P(Storage, AWriteWaitsForALongTransactionOfThisProcessAndReadsGoOn) {
  if (GetParam() != Engine::SQLite) GTEST_SKIP() << "PostgreSQL writers of different rows do not wait for each other";
  auto tx = conn_->Begin();
  ASSERT_TRUE(tx.ok()) << tx.error().Message();
  ASSERT_TRUE(tx->Exec("INSERT INTO app_state (key, value) VALUES ('long', 'held')").ok());
  auto plain = std::async(std::launch::async,
                          [&] { return conn_->Exec("INSERT INTO app_state (key, value) VALUES ('plain', 'waited')"); });
  auto in_tx = std::async(std::launch::async, [&]() -> Status {
    auto other = conn_->Begin();
    if (!other) return other.error();
    if (auto e = other->Exec("INSERT INTO app_state (key, value) VALUES ('second', 'waited')"); !e) return e.error();
    return other->Commit();
  });
  auto read = std::async(std::launch::async, [&] { return Count("app_state"); });
  ASSERT_EQ(read.wait_for(std::chrono::seconds(3)), std::future_status::ready) << "a read waited for the writer";
  EXPECT_EQ(read.get(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(5500));
  ASSERT_TRUE(tx->Commit().ok());
  auto done = plain.get();
  EXPECT_TRUE(done.ok()) << done.error().Message();
  auto second = in_tx.get();
  EXPECT_TRUE(second.ok()) << second.error().Message();
  EXPECT_EQ(Count("app_state"), 3);
}

TEST_P(Storage, CloseWaitsForConnectionsInUse) {
  auto tx = conn_->Begin();
  ASSERT_TRUE(tx.ok());
  std::atomic<bool> committed{false};
  std::thread holder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(tx->Exec("INSERT INTO app_state (key, value) VALUES ('held', 'v')").ok());
    committed = true;
    EXPECT_TRUE(tx->Commit().ok());
  });
  ASSERT_TRUE(conn_->Close().ok());
  EXPECT_TRUE(committed.load()) << "Close returned while a transaction still held its connection";
  holder.join();
  std::string value;
  auto after = conn_->QueryRow("SELECT value FROM app_state").Scan(value);
  ASSERT_FALSE(after.ok());
  EXPECT_TRUE(after.error().Is(ErrConnDone));
  EXPECT_TRUE(conn_->Close().ok()) << "closing twice is harmless";
}

}  // namespace
}  // namespace vesk::db
