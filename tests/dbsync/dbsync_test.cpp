// The copy of the managed tables, in all four directions between SQLite and
// PostgreSQL, against real databases.
#include "dbsync/dbsync.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "dbsync/dbsync_internal.hpp"
#include "support/managed_rows.hpp"
#include "support/temp_database.hpp"

namespace vesk::dbsync {
namespace {

using db::Conn;
using testing::AllRows;
using testing::Engine;
using testing::Rows;
using testing::Table;
using testing::TempDatabase;

// The tests index this list by position, so its order is a contract: entries 0 to 3 are the tables
// merged by key, with the documents at 3, and entry 4 is the one that is replaced. A copy that
// fails at entry i is expected to leave the entries before i committed and those from i on as they
// were.
const std::vector<std::string> kTableOrder = {"vesk_controls", "security_nfrs", "nfr_control_link_overrides",
                                              "stored_json_documents", "security_nfr_control_links"};

// Pins the table descriptions that the copy and buildInsertSQL work from. The order matters as
// much as the content, because a failure part-way commits the tables that come first.
TEST(ManagedTables, AreTheFiveTablesWithTheirKeysAndFlagsInOrder) {
  const auto& tables = managedTables();
  ASSERT_EQ(tables.size(), 5u);
  std::vector<std::string> names;
  for (const auto& t : tables) names.emplace_back(t.name);
  EXPECT_EQ(names, kTableOrder);
  using Keys = std::vector<std::string_view>;
  // These keys become the ON CONFLICT target of the insert, so they decide when a source row
  // overwrites a target row and when it is added next to it.
  EXPECT_EQ(tables[0].conflictKeys, Keys{"control_id"});
  EXPECT_EQ(tables[1].conflictKeys, Keys{"record_key"});
  // The parentheses around a two-element list keep the preprocessor from splitting it at the comma
  // into separate macro arguments.
  EXPECT_EQ(tables[2].conflictKeys, (Keys{"nfr_key", "mapping_control_id"}));
  EXPECT_EQ(tables[3].conflictKeys, Keys{"id"});
  // Without a key there is nothing to merge on, which fits the replace flag checked below for the
  // same table.
  EXPECT_TRUE(tables[4].conflictKeys.empty());
  for (std::size_t i = 0; i < tables.size(); ++i) {
    SCOPED_TRACE(tables[i].name);
    // Comparing each flag with an index checks both halves at once: the links are replaced and the
    // documents carry their own id, and no other table has either flag.
    EXPECT_EQ(tables[i].replace, i == 4);
    EXPECT_EQ(tables[i].serialID, i == 3);
  }
}

// Ties the column lists to the real schema: a column added, dropped or moved in one place but not
// in the other makes this test fail instead of being left out of a copy.
TEST(ManagedTables, SelectTheSchemasColumnsInItsOrderLeavingOutTheOwnIDs) {
  TempDatabase temp(Engine::SQLite);
  auto conn = db::Open(temp.name());
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  for (const auto& table : managedTables()) {
    SCOPED_TRACE(table.name);
    auto rows = (*conn)->Query(fmt::format("SELECT name FROM pragma_table_info('{}') ORDER BY cid", table.name));
    ASSERT_TRUE(rows.ok()) << rows.error().Message();
    std::vector<std::string> schema;
    while (rows->Next()) {
      std::string name;
      ASSERT_TRUE(rows->Scan(name).ok());
      // A table's own id is left out of the copy because the target numbers its rows itself. The
      // documents are the exception: their id is copied, so it has to appear in their column list.
      if (name != "id" || table.serialID) schema.push_back(name);
    }
    EXPECT_EQ(std::vector<std::string>(table.columns.begin(), table.columns.end()), schema);
  }
}

// Covers the three endings the statement can have: DO UPDATE for every column outside the key, DO
// NOTHING, and no conflict clause at all. The five real tables come first, then three made-up ones
// for combinations the real ones lack.
TEST(BuildInsertSQL, MergesOnTheKeysReplacesTheLinksAndKeepsWhatHasNothingToUpdate) {
  const auto& t = managedTables();
  // The table is held by reference, so the descriptions passed in must outlive the array. The
  // made-up ones are therefore named locals rather than temporaries.
  struct Case {
    const managedTable& table;
    std::string sql;
  };
  // Both columns are keys, so an update would have nothing to set. The statement must then end in
  // DO NOTHING, since an empty SET list is not valid SQL.
  const managedTable only_keys{"pairs", {"a", "b"}, {"a", "b"}, false, false};
  const managedTable keyless{"plain", {"a", "b"}, {}, false, false};
  // The replace flag wins over the keys: this table has a key, yet its insert carries no conflict
  // clause.
  const managedTable replaced_with_keys{"emptied", {"a", "b"}, {"a"}, true, false};
  // The documents at t[3] have four columns outside their key and still get DO NOTHING, unlike the
  // other keyed tables. An existing document is never overwritten, and an id clash has to be
  // settled before the insert.
  const Case cases[] = {
      {t[0],
       "INSERT INTO vesk_controls (source_key, control_id, control_type, name, family, in_low, in_moderate, in_high, "
       "in_privacy, mapping_baselines_json, threats_json, confidentiality_status, integrity_status, "
       "availability_status, justification, potentially_common_inheritable, requirements, discussion, appendix_json) "
       "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (control_id) DO UPDATE SET "
       "source_key = excluded.source_key, control_type = excluded.control_type, name = excluded.name, "
       "family = excluded.family, in_low = excluded.in_low, in_moderate = excluded.in_moderate, "
       "in_high = excluded.in_high, in_privacy = excluded.in_privacy, "
       "mapping_baselines_json = excluded.mapping_baselines_json, threats_json = excluded.threats_json, "
       "confidentiality_status = excluded.confidentiality_status, integrity_status = excluded.integrity_status, "
       "availability_status = excluded.availability_status, justification = excluded.justification, "
       "potentially_common_inheritable = excluded.potentially_common_inheritable, "
       "requirements = excluded.requirements, discussion = excluded.discussion, "
       "appendix_json = excluded.appendix_json"},
      {t[1],
       "INSERT INTO security_nfrs (record_key, nfr_id, summary, issue_type, description, nist_mapping, "
       "additional_details, implementation, domain, weight) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
       "ON CONFLICT (record_key) DO UPDATE SET nfr_id = excluded.nfr_id, summary = excluded.summary, "
       "issue_type = excluded.issue_type, description = excluded.description, nist_mapping = excluded.nist_mapping, "
       "additional_details = excluded.additional_details, implementation = excluded.implementation, "
       "domain = excluded.domain, weight = excluded.weight"},
      {t[2],
       "INSERT INTO nfr_control_link_overrides (nfr_key, mapping_control_id, override_control_id, matched) "
       "VALUES (?, ?, ?, ?) ON CONFLICT (nfr_key, mapping_control_id) DO UPDATE SET "
       "override_control_id = excluded.override_control_id, matched = excluded.matched"},
      {t[3],
       "INSERT INTO stored_json_documents (id, name, source, content_json, created_at) VALUES (?, ?, ?, ?, ?) "
       "ON CONFLICT (id) DO NOTHING"},
      {t[4],
       "INSERT INTO security_nfr_control_links (nfr_key, nfr_id, nfr_summary, nfr_domain, nist_mapping_raw, "
       "mapping_control_id, control_id, control_name, control_family, matched) "
       "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"},
      {only_keys, "INSERT INTO pairs (a, b) VALUES (?, ?) ON CONFLICT (a, b) DO NOTHING"},
      {keyless, "INSERT INTO plain (a, b) VALUES (?, ?)"},
      {replaced_with_keys, "INSERT INTO emptied (a, b) VALUES (?, ?)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table.name);
    EXPECT_EQ(buildInsertSQL(c.table), c.sql);
  }
}

// An empty report must give 0, and a table with no rows must add nothing: 3 + 0 + 1234567 =
// 1234570.
TEST(Report, TotalIsTheSumOfTheRows) {
  EXPECT_EQ(Report{}.Total(), 0);
  EXPECT_EQ((Report{{{"a", 3}, {"b", 0}, {"c", 1234567}}}.Total()), 1234570);
}

// --- the copy against real databases ---

struct Direction {
  Engine source;
  Engine target;
};

// The result becomes part of the test's name, which GoogleTest accepts only when it is unique and
// made of letters, digits and underscores. What EngineName returns has to keep to that.
std::string DirectionName(const ::testing::TestParamInfo<Direction>& p) {
  return std::string(testing::EngineName(p.param.source)) + "To" + testing::EngineName(p.param.target);
}

// A failed ASSERT returns from this function only, so the caller carries on with its next
// statement. Run therefore looks for a fatal failure after a case's setup before it starts the
// copy.
void MustExec(Conn& c, std::string_view sql, const db::Args& args = {}) {
  auto done = c.Exec(sql, args);
  ASSERT_TRUE(done.ok()) << sql << ": " << done.error().Message();
}

// A requirement whose every managed column derives from `v` and `n`.
void Control(Conn& c, const std::string& id, const std::string& v, int n) {
  // The four numeric columns get n, n + 1, n + 2 and n + 3, so with n = 1 they hold 1, 2, 3 and 4
  // and two swapped columns would show up. The text columns are told apart by their prefix in the
  // same way.
  MustExec(c,
           "INSERT INTO vesk_controls (source_key, control_id, control_type, name, family, in_low, in_moderate, "
           "in_high, in_privacy, mapping_baselines_json, threats_json, confidentiality_status, integrity_status, "
           "availability_status, justification, potentially_common_inheritable, requirements, discussion, "
           "appendix_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
           {"key " + v, id, "type " + v, "name " + v, "family " + v, n, n + 1, n + 2, n + 3,
            "{\"High\":[\"" + v + "\"]}", "[\"" + v + "\"]", "C " + v, "I " + v, "A " + v, "why " + v, "inherit " + v,
            "shall " + v, "discussion " + v, "{\"" + v + "\":1}"});
}

// Only the key comes from `key`; the remaining values come from `v` and `weight`. Two calls with
// the same key and another `v` thus collide on the key and differ in the other text columns,
// except for the constant part of each.
void NFR(Conn& c, const std::string& key, const std::string& v, int weight) {
  MustExec(c,
           "INSERT INTO security_nfrs (record_key, nfr_id, summary, issue_type, description, nist_mapping, "
           "additional_details, implementation, domain, weight) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
           {key, "ID " + v, "summary " + v, "type " + v, "description " + v, "AC-1 " + v, "details " + v,
            "implementation " + v, "domain " + v, weight});
}

// The first two values together form the key, and the last two are what a merge overwrites.
void Override(Conn& c, const std::string& nfr, const std::string& mapping, const std::string& to, int matched) {
  MustExec(c,
           "INSERT INTO nfr_control_link_overrides (nfr_key, mapping_control_id, override_control_id, matched) "
           "VALUES (?, ?, ?, ?)",
           {nfr, mapping, to, matched});
}

// The id is given explicitly. On PostgreSQL such an insert does not advance the sequence that
// hands out the next id, which is why the cases below check the next id after a copy.
void Document(Conn& c, int id, const std::string& name, const std::string& source, const std::string& content,
              const std::string& created) {
  MustExec(c, "INSERT INTO stored_json_documents (id, name, source, content_json, created_at) VALUES (?, ?, ?, ?, ?)",
           {id, name, source, content, created});
}

// The control columns are the same for every link, so links are told apart by `nfr` and `v`. The
// table's own id is not set, and it takes no part in comparisons between source and target.
void Link(Conn& c, const std::string& nfr, const std::string& v) {
  MustExec(c,
           "INSERT INTO security_nfr_control_links (nfr_key, nfr_id, nfr_summary, nfr_domain, nist_mapping_raw, "
           "mapping_control_id, control_id, control_name, control_family, matched) "
           "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
           {nfr, "ID " + v, "summary " + v, "domain " + v, "AC-1 " + v, "AC-1", "AC-1", "name " + v, "AC", 1});
}

// Drops the Renumbered count so that a whole report can be compared with a plain list of names and
// row counts in order. Cases that care about renumbering check that field themselves.
std::vector<std::pair<std::string, std::int64_t>> Entries(const Report& r) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (const auto& t : r.Tables) out.emplace_back(t.Table, t.Rows);
  return out;
}

// The error exists only when the status is a failure, so success has to be turned into an empty
// string before the error is read.
std::string Message(const common::Status& s) { return s ? "" : s.error().Message(); }

// Finds the next id by really inserting a document, so it changes the table and uses up that id.
// Call it after the table's rows have been compared. It returns a value, so it cannot use ASSERT;
// a failed insert is recorded and gives -1, which matches no expected id.
std::int64_t NextDocumentID(Conn& c) {
  auto id = c.Insert("INSERT INTO stored_json_documents (name) VALUES (?)", "after the copy");
  EXPECT_TRUE(id.ok()) << id.error().Message();
  return id.ok() ? *id : -1;
}

// Only refers to the fixture's connections and is valid for one case, because Run replaces both
// connections before the next one.
struct Databases {
  Conn& source;
  Conn& target;
  Direction direction;
};

// One scenario for Run, which calls `applies`, then `setup`, copies source to target, and hands
// the outcome to `check`. Since `check` receives the status unjudged, a case can expect the copy
// to fail.
struct Case {
  std::string name;
  std::function<bool(Direction)> applies;  // every direction when empty
  std::function<void(Databases&)> setup;
  // Called with the target's rows before the copy, the report and the outcome.
  std::function<void(Databases&, const std::map<std::string, Table>&, const Report&, const common::Status&)> check;
};

// Runs lists of cases for one pair of engines. SetUp creates the two databases once per test, and
// Run empties and reopens them before each case through Fresh, so cases share the databases but no
// rows. The connections live in the fixture and are lent to the case's lambdas through Databases.
class Copy : public ::testing::TestWithParam<Direction> {
 protected:
  // A skip here also keeps the test body from running, so a direction whose engine is not
  // available is reported as skipped rather than failed.
  void SetUp() override {
    source_db_ = std::make_unique<TempDatabase>(GetParam().source);
    target_db_ = std::make_unique<TempDatabase>(GetParam().target);
    if (!source_db_->available()) GTEST_SKIP() << source_db_->skip_reason();
    if (!target_db_->available()) GTEST_SKIP() << target_db_->skip_reason();
  }

  // A fresh, empty schema in `temp`, whatever an earlier case left there.
  static std::unique_ptr<Conn> Fresh(TempDatabase& temp, std::unique_ptr<Conn> old) {
    // A PostgreSQL database outlives its connection, so the tables are dropped through the old
    // connection before it closes. Triggers and constraints a case added go with their tables, but
    // functions and sequences stay behind. On the first case there is no old connection and
    // nothing to drop.
    if (old && old->Dialect() == db::Dialect::Postgres) {
      MustExec(*old,
               "DROP TABLE IF EXISTS vesk_controls, security_nfrs, security_nfr_control_links, "
               "nfr_control_link_overrides, stored_json_documents, app_state CASCADE");
    }
    // The connection has to close before the files are removed; otherwise SQLite would still be
    // using a deleted database, and some platforms refuse to delete an open file.
    old.reset();
    // A name with "://" is a PostgreSQL URL, and anything else is taken as a SQLite file path. The
    // -wal and -shm companions go too, since a leftover log could be applied to the new file.
    // Removing a file that does not exist is not an error.
    if (temp.name().find("://") == std::string::npos) {
      for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(temp.name() + suffix);
    }
    // The cases insert into the tables straight away, so opening has to create the schema again
    // after the drop or the deletion.
    auto opened = db::Open(temp.name());
    EXPECT_TRUE(opened.ok()) << opened.error().Message();
    // Null tells Run that the database could not be opened, and its ASSERT then ends the test.
    return opened.ok() ? std::move(*opened) : nullptr;
  }

  void Run(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      // An empty std::function tests as false and would throw when called, so it is checked first
      // and means that the case runs in every direction.
      if (c.applies && !c.applies(GetParam())) continue;
      SCOPED_TRACE(c.name);
      // Fresh takes over the old connection and closes it, so the member is empty until the new
      // one is assigned.
      source_ = Fresh(*source_db_, std::move(source_));
      target_ = Fresh(*target_db_, std::move(target_));
      ASSERT_TRUE(source_ && target_);
      Databases dbs{*source_, *target_, GetParam()};
      c.setup(dbs);
      // An ASSERT inside setup leaves only the helper it stands in, so this stops a copy from
      // running on half-filled databases. The flag covers the whole test: a fatal failure in an
      // earlier case's check also ends the run here, after the next case's setup.
      if (::testing::Test::HasFatalFailure()) return;
      // Taken after setup and before the copy, so it holds the rows the case itself put into the
      // target.
      auto before = AllRows(*target_);
      Report report;
      // The status is not judged here because several cases expect a failure.
      auto s = Sync(*source_, *target_, report);
      c.check(dbs, before, report, s);
    }
  }

  // Members are destroyed in reverse order, so declaring the databases before the connections
  // closes the connections before the databases they use are cleaned up.
  std::unique_ptr<TempDatabase> source_db_, target_db_;
  std::unique_ptr<Conn> source_, target_;
};

// For cases that store bytes in a text column, which SQLite's loose typing allows and a PostgreSQL
// text column does not.
bool FromSQLite(Direction d) { return d.source == Engine::SQLite; }

// The four other tables as the target held them, and every table's entry.
void ExpectUnchanged(Conn& target, const std::map<std::string, Table>& before, std::string_view table) {
  // `at` throws for a name that is missing from the earlier rows, so a misspelt table cannot pass
  // as unchanged.
  EXPECT_EQ(Rows(target, table), before.at(std::string(table))) << table;
}

// Checks the rules of the copy on a few rows at a time: merge by key, replace the links, keep or
// renumber document ids, carry bytes as text, and commit table by table. The expected rows are the
// same in each direction except where a case states otherwise.
TEST_P(Copy, CopiesEveryManagedTableInEveryDirection) {
  using Entry = std::vector<std::pair<std::string, std::int64_t>>;
  std::vector<Case> cases = {
      {"an empty source empties the links and keeps the target's other rows",
       {},
       [](Databases& d) {
         // One row in each table of the target against an empty source shows the difference
         // between merging, which deletes nothing, and replacing, which empties the links even
         // when no row arrives.
         Control(d.target, "AC-1", "t", 1);
         NFR(d.target, "1", "t", 2);
         Override(d.target, "1", "AC-1", "AC-2", 1);
         Document(d.target, 4, "doc", "jira", "{}", "2026-01-02T03:04:05Z");
         Link(d.target, "1", "t");
       },
       [](Databases& d, const auto& before, const Report& r, const common::Status& s) {
         ASSERT_TRUE(s.ok()) << Message(s);
         // A table with nothing to copy still gets its entry with 0, so the report lists all five
         // tables after a successful copy.
         EXPECT_EQ(Entries(r), (Entry{{"vesk_controls", 0},
                                      {"security_nfrs", 0},
                                      {"nfr_control_link_overrides", 0},
                                      {"stored_json_documents", 0},
                                      {"security_nfr_control_links", 0}}));
         EXPECT_EQ(r.Total(), 0);
         for (int i = 0; i < 4; ++i) ExpectUnchanged(d.target, before, kTableOrder[i]);
         EXPECT_TRUE(Rows(d.target, "security_nfr_control_links").empty());
       }},
      {"a matching key takes every non-key column of the source",
       {},
       [](Databases& d) {
         Control(d.source, "AC-1", "s", 1);
         NFR(d.source, "1", "s", 5);
         Override(d.source, "1", "AC-1", "AC-9", 0);
         Control(d.target, "AC-1", "t", 0);
         NFR(d.target, "1", "t", 2);
         Override(d.target, "1", "AC-1", "AC-2", 1);
       },
       [](Databases& d, const auto&, const Report& r, const common::Status& s) {
         ASSERT_TRUE(s.ok()) << Message(s);
         EXPECT_EQ(Entries(r), (Entry{{"vesk_controls", 1},
                                      {"security_nfrs", 1},
                                      {"nfr_control_link_overrides", 1},
                                      {"stored_json_documents", 0},
                                      {"security_nfr_control_links", 0}}));
         // The target held only rows with matching keys, so comparing the whole tables proves that
         // every copied column was overwritten.
         for (int i = 0; i < 3; ++i) EXPECT_EQ(Rows(d.target, kTableOrder[i]), Rows(d.source, kTableOrder[i]));
       }},
      {"rows only the target holds stay; the links are the source's",
       {},
       [](Databases& d) {
         Control(d.source, "AC-1", "s", 1);
         NFR(d.source, "1", "s", 5);
         Override(d.source, "1", "AC-1", "AC-9", 0);
         Document(d.source, 4, "source doc", "jira", "{\"a\":1}", "2026-01-02T03:04:05Z");
         Link(d.source, "1", "s");
         Control(d.target, "AC-2", "t", 0);
         NFR(d.target, "2", "t", 2);
         Override(d.target, "2", "AC-2", "AC-3", 1);
         Document(d.target, 9, "target doc", "upload", "[]", "2026-02-02T03:04:05Z");
         Link(d.target, "2", "t");
         Link(d.target, "2", "t2");
       },
       [](Databases& d, const auto& before, const Report& r, const common::Status& s) {
         ASSERT_TRUE(s.ok()) << Message(s);
         // One source row in each of the five tables. The target's own rows and the links removed
         // from it are not counted.
         EXPECT_EQ(r.Total(), 5);
         for (int i = 0; i < 4; ++i) {
           // The keys on the two sides differ, so the result is the union of both. It is sorted
           // because the comparison goes by position and the source rows were appended at the end.
           Table both = before.at(kTableOrder[i]);
           for (auto& row : Rows(d.source, kTableOrder[i])) both.push_back(row);
           std::sort(both.begin(), both.end());
           EXPECT_EQ(Rows(d.target, kTableOrder[i]), both) << kTableOrder[i];
         }
         EXPECT_EQ(Rows(d.target, "security_nfr_control_links"), Rows(d.source, "security_nfr_control_links"));
       }},
      {"document ids are kept and the next id follows the highest",
       {},
       [](Databases& d) {
         // The gap between 3 and 7 shows that ids are carried over: fresh numbering would give 1
         // and 2.
         Document(d.source, 3, "three", "jira", "{}", "2026-01-01T00:00:00Z");
         Document(d.source, 7, "seven", "jira", "{}", "2026-01-01T00:00:00Z");
       },
       [](Databases& d, const auto&, const Report& r, const common::Status& s) {
         ASSERT_TRUE(s.ok()) << Message(s);
         EXPECT_EQ(r.Tables.at(3).Rows, 2);
         EXPECT_EQ(Rows(d.target, "stored_json_documents"), Rows(d.source, "stored_json_documents"));
         // The ids arrived explicitly, so on PostgreSQL the copy itself must move the sequence
         // past 7; otherwise it would hand out a low id and run into copied rows later.
         EXPECT_EQ(NextDocumentID(d.target), 8);
       }},
      {"the highest id may be one only the target holds",
       {},
       [](Databases& d) {
         Document(d.source, 3, "three", "jira", "{}", "2026-01-01T00:00:00Z");
         Document(d.target, 50, "fifty", "upload", "{}", "2026-01-01T00:00:00Z");
       },
       [](Databases& d, const auto&, const Report&, const common::Status& s) {
         ASSERT_TRUE(s.ok()) << Message(s);
         // The next id has to follow the highest in the whole table, here 50. Working from the
         // copied rows alone would give 4 and meet the target's document later.
         EXPECT_EQ(NextDocumentID(d.target), 51);
       }},
      {"an empty document table starts again at 1 on PostgreSQL and nothing is reset on SQLite",
       {},
       [](Databases& d) {
         // Draws ids 1 to 5 and then deletes the rows, so the table is empty while its numbering
         // has already moved on.
         for (int i = 0; i < 5; ++i) NextDocumentID(d.target);
         MustExec(d.target, "DELETE FROM stored_json_documents");
       },
       [](Databases& d, const auto&, const Report&, const common::Status& s) {
         ASSERT_TRUE(s.ok()) << Message(s);
         // With no documents left, the copy sets PostgreSQL back to 1. SQLite keeps the highest id
         // it ever gave, 5, and continues with 6.
         EXPECT_EQ(NextDocumentID(d.target), d.direction.target == Engine::Postgres ? 1 : 6);
       }},
      {"an identical document under the same id is accepted and counts as written",
       {},
       [](Databases& d) {
         Document(d.source, 3, "same", "jira", "{\"k\":[1,2]}", "2026-01-01T00:00:00Z");
         Document(d.target, 3, "same", "jira", "{\"k\":[1,2]}", "2026-01-01T00:00:00Z");
       },
       [](Databases& d, const auto& before, const Report& r, const common::Status& s) {
         ASSERT_TRUE(s.ok()) << Message(s);
         // The count is of source rows handled, not of rows changed, so a document the target
         // already has still counts as 1.
         EXPECT_EQ(r.Tables.at(3).Rows, 1);
         ExpectUnchanged(d.target, before, "stored_json_documents");
       }},
      {"a SQLite BLOB arrives as text of the same bytes", FromSQLite,
       [](Databases& d) {
         Control(d.source, "AC-1", "s", 1);
         // Stores raw bytes where the column normally holds text. The check expects the same bytes
         // back, including the two-byte character.
         MustExec(d.source, "UPDATE vesk_controls SET discussion = X'68C3A9' WHERE control_id = 'AC-1'");
         MustExec(d.source,
                  "INSERT INTO stored_json_documents (id, name, source, content_json, created_at) "
                  "VALUES (5, X'646F63', 'jira', X'7B2268C3A9223A317D', '2026-01-01T00:00:00Z')");
       },
       [](Databases& d, const auto&, const Report&, const common::Status& s) {
         ASSERT_TRUE(s.ok()) << Message(s);
         std::string discussion, name, content;
         ASSERT_TRUE(d.target.QueryRow("SELECT discussion FROM vesk_controls").Scan(discussion).ok());
         ASSERT_TRUE(
             d.target.QueryRow("SELECT name, content_json FROM stored_json_documents").Scan(name, content).ok());
         EXPECT_EQ(discussion, "h\xC3\xA9");
         EXPECT_EQ(name, "doc");
         EXPECT_EQ(content, "{\"h\xC3\xA9\":1}");
         // Reading into a string gives the same result for a BLOB and for a text, so only typeof
         // shows how the value was stored. The three type names are joined without a separator,
         // hence "texttexttext".
         if (d.direction.target == Engine::SQLite) {
           std::string types;
           ASSERT_TRUE(d.target
                           .QueryRow("SELECT typeof(name) || typeof(content_json) || "
                                     "(SELECT typeof(discussion) FROM vesk_controls) FROM stored_json_documents")
                           .Scan(types)
                           .ok());
           EXPECT_EQ(types, "texttexttext");
         }
       }},
      {"a text holding a NUL byte is refused on PostgreSQL, leaving that table as it was",
       [](Direction dir) { return dir.source == Engine::SQLite && dir.target == Engine::Postgres; },
       [](Databases& d) {
         Control(d.source, "AC-1", "s", 1);
         NFR(d.source, "1", "s", 5);
         NFR(d.source, "2", "s", 4);
         // Puts the NUL into the second of two rows, so one row has already been executed when the
         // refusal comes.
         MustExec(d.source, "UPDATE security_nfrs SET summary = 'a' || char(0) || 'b' WHERE record_key = '2'");
         NFR(d.target, "1", "t", 1);
         NFR(d.target, "7", "t", 1);
         Link(d.target, "7", "t");
       },
       [](Databases& d, const auto& before, const Report& r, const common::Status& s) {
         ASSERT_FALSE(s.ok());
         // The summary is the third column of the insert, which makes it parameter $3.
         EXPECT_TRUE(Message(s).starts_with("sync security_nfrs: postgres: parameter $3 holds a NUL character"))
             << Message(s);
         // The entry of the failing table counts the one row executed before the refusal, although
         // the rollback took that row back. The report therefore does not prove that rows are in
         // the target when the copy failed.
         EXPECT_EQ(Entries(r), (Entry{{"vesk_controls", 1}, {"security_nfrs", 1}}));
         EXPECT_EQ(Rows(d.target, "vesk_controls"), Rows(d.source, "vesk_controls"));
         // Starts at the failing table: its row "1" has the target's values again, and the links
         // were not emptied because the copy never got to them.
         for (int i = 1; i < 5; ++i) ExpectUnchanged(d.target, before, kTableOrder[i]);
       }},
      {"a text holding a NUL byte arrives whole on SQLite",
       [](Direction dir) { return dir.source == Engine::SQLite && dir.target == Engine::SQLite; },
       [](Databases& d) {
         NFR(d.source, "2", "s", 4);
         MustExec(d.source, "UPDATE security_nfrs SET summary = 'a' || char(0) || 'b' WHERE record_key = '2'");
       },
       [](Databases& d, const auto&, const Report&, const common::Status& s) {
         ASSERT_TRUE(s.ok()) << Message(s);
         std::string summary;
         ASSERT_TRUE(d.target.QueryRow("SELECT summary FROM security_nfrs").Scan(summary).ok());
         // The explicit length is needed because a string built from the literal alone would end
         // at the NUL and hold just "a".
         EXPECT_EQ(summary, std::string("a\0b", 3));
       }},
      {"a failure in the third table keeps the first two committed and the third as it was",
       {},
       [](Databases& d) {
         Control(d.source, "AC-1", "s", 1);
         NFR(d.source, "1", "s", 5);
         Override(d.source, "1", "AC-1", "AC-1", 1);
         // This is the row the target will refuse. The override before it is accepted, so the
         // entry for this table is expected to show 1.
         Override(d.source, "1", "AC-2", "XX-9", 1);
         Document(d.source, 3, "three", "jira", "{}", "2026-01-01T00:00:00Z");
         Override(d.target, "5", "AC-5", "AC-6", 0);
         Link(d.target, "5", "t");
         // Each engine refuses the row in its own way, so the check looks for the trigger's
         // message on SQLite and for the constraint's name on PostgreSQL.
         if (d.direction.target == Engine::SQLite) {
           MustExec(d.target,
                    "CREATE TRIGGER refuse_override BEFORE INSERT ON nfr_control_link_overrides "
                    "WHEN NEW.override_control_id = 'XX-9' BEGIN SELECT RAISE(ABORT, 'override refused'); END");
         } else {
           MustExec(d.target,
                    "ALTER TABLE nfr_control_link_overrides ADD CONSTRAINT override_refused "
                    "CHECK (override_control_id <> 'XX-9')");
         }
       },
       [](Databases& d, const auto& before, const Report& r, const common::Status& s) {
         ASSERT_FALSE(s.ok());
         EXPECT_TRUE(Message(s).starts_with("sync nfr_control_link_overrides: ")) << Message(s);
         EXPECT_NE(Message(s).find(d.direction.target == Engine::SQLite ? "override refused" : "override_refused"),
                   std::string::npos)
             << Message(s);
         EXPECT_EQ(Entries(r), (Entry{{"vesk_controls", 1}, {"security_nfrs", 1}, {"nfr_control_link_overrides", 1}}));
         EXPECT_EQ(Rows(d.target, "vesk_controls"), Rows(d.source, "vesk_controls"));
         EXPECT_EQ(Rows(d.target, "security_nfrs"), Rows(d.source, "security_nfrs"));
         // Tables 2 to 4 must match their earlier rows. The accepted override is rolled back with
         // its table, the document is not written, and the target's link remains.
         for (int i = 2; i < 5; ++i) ExpectUnchanged(d.target, before, kTableOrder[i]);
       }},
  };
  // A document the target holds under the same id with any one value of its
  // own is another document: both stay, the source's under a new id above
  // the highest id of either side, so that the source's later documents keep
  // theirs.
  const char* columns[] = {"name", "source", "content_json", "created_at"};
  for (int differing = 0; differing < 4; ++differing) {
    // The lambda copies `differing` because it runs after the loop has ended, when a reference to
    // the counter would no longer be valid.
    cases.push_back(
        {fmt::format("a document the target holds under the same id with another {} gets a new id", columns[differing]),
         {},
         [differing](Databases& d) {
           Control(d.source, "AC-1", "s", 1);
           Document(d.source, 2, "two", "jira", "{}", "2026-01-01T00:00:00Z");
           Document(d.source, 3, "three", "jira", "{}", "2026-01-01T00:00:00Z");
           Document(d.source, 5, "five", "jira", "{}", "2026-01-01T00:00:00Z");
           // Exactly one of the four values differs in each round, for example "other" instead of
           // "three" when `differing` is 0. The content "{ }" is the same JSON as "{}" but counts
           // as different, so contents are compared as text.
           Document(d.target, 3, differing == 0 ? "other" : "three", differing == 1 ? "upload" : "jira",
                    differing == 2 ? "{ }" : "{}", differing == 3 ? "2026-01-01T00:00:01Z" : "2026-01-01T00:00:00Z");
           Document(d.target, 4, "four", "upload", "[]", "2026-02-01T00:00:00Z");
           Link(d.target, "5", "t");
         },
         [](Databases& d, const auto& before, const Report& r, const common::Status& s) {
           ASSERT_TRUE(s.ok()) << Message(s);
           ASSERT_EQ(r.Tables.size(), 5u);
           EXPECT_EQ(r.Tables[3].Rows, 3);
           // Only the source's document 3 clashes. Documents 2 and 5 find their ids free, and all
           // three count as rows.
           EXPECT_EQ(r.Tables[3].Renumbered, 1);
           for (std::size_t i = 0; i < r.Tables.size(); ++i) {
             if (i != 3) {
               EXPECT_EQ(r.Tables[i].Renumbered, 0) << r.Tables[i].Table;
             }
           }
           // The target's documents 3 and 4 stay. The source's 2 and 5 keep their ids, and its 3
           // moves to 6, one above the highest id of either side, max(5, 4) + 1. Taking 5, the
           // next id free in the target, would displace the source's own document 5.
           Table want = before.at("stored_json_documents");
           want.push_back({"2", "two", "jira", "{}", "2026-01-01T00:00:00Z"});
           want.push_back({"5", "five", "jira", "{}", "2026-01-01T00:00:00Z"});
           want.push_back({"6", "three", "jira", "{}", "2026-01-01T00:00:00Z"});
           std::sort(want.begin(), want.end());
           EXPECT_EQ(Rows(d.target, "stored_json_documents"), want);
           EXPECT_EQ(Rows(d.target, "vesk_controls"), Rows(d.source, "vesk_controls"));
           // The next id must also clear the number given to the moved document, so 6 is followed
           // by 7.
           EXPECT_EQ(NextDocumentID(d.target), 7);
         }});
  }
  cases.push_back({"copying again writes no document twice",
                   {},
                   [](Databases& d) {
                     // Document 1 differs between the sides and document 2 is identical. The first
                     // copy therefore moves "source one" to 3, above the highest id of 2, and
                     // leaves "shared" alone.
                     Document(d.source, 1, "source one", "jira", "{\"s\":1}", "2026-01-01T00:00:00Z");
                     Document(d.source, 2, "shared", "jira", "{}", "2026-01-01T00:00:00Z");
                     Document(d.target, 1, "target one", "upload", "{\"t\":1}", "2026-01-02T00:00:00Z");
                     Document(d.target, 2, "shared", "jira", "{}", "2026-01-01T00:00:00Z");
                   },
                   [](Databases& d, const auto&, const Report& r, const common::Status& s) {
                     ASSERT_TRUE(s.ok()) << Message(s);
                     EXPECT_EQ(r.Tables.at(3).Renumbered, 1);
                     const Table want = {{"1", "target one", "upload", "{\"t\":1}", "2026-01-02T00:00:00Z"},
                                         {"2", "shared", "jira", "{}", "2026-01-01T00:00:00Z"},
                                         {"3", "source one", "jira", "{\"s\":1}", "2026-01-01T00:00:00Z"}};
                     EXPECT_EQ(Rows(d.target, "stored_json_documents"), want);
                     // And back: each side now holds the other's documents already.
                     for (auto [from, to] : {std::pair<Conn*, Conn*>{&d.source, &d.target}, {&d.target, &d.source}}) {
                       Report again;
                       auto copied = Sync(*from, *to, again);
                       ASSERT_TRUE(copied.ok()) << Message(copied);
                       // Towards the target nothing moves, because "source one" is already there
                       // under 3. Towards the source, "target one" clashes at 1 and moves to 4,
                       // above the target's highest id of 3, while "source one" is recognised
                       // under its other id and not written again.
                       EXPECT_EQ(again.Tables.at(3).Renumbered, from == &d.source ? 0 : 1);
                     }
                     EXPECT_EQ(Rows(d.target, "stored_json_documents"), want);
                     const Table source_want = {{"1", "source one", "jira", "{\"s\":1}", "2026-01-01T00:00:00Z"},
                                                {"2", "shared", "jira", "{}", "2026-01-01T00:00:00Z"},
                                                {"4", "target one", "upload", "{\"t\":1}", "2026-01-02T00:00:00Z"}};
                     EXPECT_EQ(Rows(d.source, "stored_json_documents"), source_want);
                     // The source now holds "target one" under 4 while the target has it under 1.
                     // A third copy must recognise it by its values, or the two sides would keep
                     // growing with each exchange.
                     Report third;
                     ASSERT_TRUE(Sync(d.source, d.target, third).ok());
                     EXPECT_EQ(third.Tables.at(3).Renumbered, 0);
                     EXPECT_EQ(Rows(d.target, "stored_json_documents"), want);
                   }});
  cases.push_back({"a document the source holds twice arrives twice",
                   {},
                   [](Databases& d) {
                     // The target's one copy is the counterpart of the source's document 1, so it
                     // cannot also stand for document 2. Matching by values alone would drop the
                     // second copy; here both arrive under their own ids.
                     Document(d.source, 1, "twice", "jira", "{}", "2026-01-01T00:00:00Z");
                     Document(d.source, 2, "twice", "jira", "{}", "2026-01-01T00:00:00Z");
                     Document(d.target, 1, "twice", "jira", "{}", "2026-01-01T00:00:00Z");
                   },
                   [](Databases& d, const auto&, const Report& r, const common::Status& s) {
                     ASSERT_TRUE(s.ok()) << Message(s);
                     EXPECT_EQ(r.Tables.at(3).Rows, 2);
                     EXPECT_EQ(r.Tables.at(3).Renumbered, 0);
                     EXPECT_EQ(Rows(d.target, "stored_json_documents"), Rows(d.source, "stored_json_documents"));
                   }});
  Run(cases);
}

// `count` Security NFRs keyed "k00000", "k00001", ... in one transaction,
// each with its values from `v` and its index; `summary_of` may name a
// summary of its own for an index.
void ManyNFRs(Conn& c, int count, const std::string& v, const std::function<std::string(int)>& summary_of = {}) {
  // One transaction and one prepared statement keep thousands of inserts quick, since the rows do
  // not each need a commit.
  auto tx = c.Begin();
  ASSERT_TRUE(tx.ok()) << tx.error().Message();
  auto stmt = tx->Prepare(
      "INSERT INTO security_nfrs (record_key, nfr_id, summary, issue_type, description, nist_mapping, "
      "additional_details, implementation, domain, weight) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  ASSERT_TRUE(stmt.ok()) << stmt.error().Message();
  for (int i = 0; i < count; ++i) {
    // An empty result means that the default summary is used, so a caller can single out one index
    // and return an empty string for the others. It follows that an empty summary cannot be
    // requested this way.
    std::string summary = summary_of ? summary_of(i) : "";
    if (summary.empty()) summary = fmt::format("summary {} {}", v, i);
    // Five digits with leading zeros make the text order of the keys equal to the index order up
    // to 99999, so an index tells which batch a row falls into. The weight runs from 1 to 5 and
    // starts again: index 4 gets 5 and index 5 gets 1.
    auto done = stmt->Exec({fmt::format("k{:05}", i), "ID " + v, summary, "", "description\t" + v, "AC-1", "", "",
                            "domain " + v, 1 + i % 5});
    ASSERT_TRUE(done.ok()) << done.error().Message();
  }
  ASSERT_TRUE(tx->Commit().ok());
}

void ManyLinks(Conn& c, int count, const std::string& v) {
  auto tx = c.Begin();
  ASSERT_TRUE(tx.ok()) << tx.error().Message();
  auto stmt = tx->Prepare(
      "INSERT INTO security_nfr_control_links (nfr_key, nfr_id, nfr_summary, nfr_domain, nist_mapping_raw, "
      "mapping_control_id, control_id, control_name, control_family, matched) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  ASSERT_TRUE(stmt.ok()) << stmt.error().Message();
  for (int i = 0; i < count; ++i) {
    // Every third link, at index 0, 3, 6 and so on, is an unmatched one with an empty control id
    // and 0. The line break in the summary is there for the bulk transfer to carry.
    auto done = stmt->Exec({fmt::format("k{:05}", i), "ID " + v, "summary\n" + v, "", "AC-1, AC-2", "AC-1",
                            i % 3 ? "AC-1" : "", "name " + v, "AC", i % 3 ? 1 : 0});
    ASSERT_TRUE(done.ok()) << done.error().Message();
  }
  ASSERT_TRUE(tx->Commit().ok());
}

bool ToPostgres(Direction d) { return d.target == Engine::Postgres; }

// Tables larger than a batch, and values that a bulk transfer must carry
// exactly: the copy writes what the row-by-row copy wrote, fails where it
// failed and leaves the failing table as it was.
TEST_P(Copy, SendsTablesInBatchesWithTheRowByRowResults) {
  using Entry = std::vector<std::pair<std::string, std::int64_t>>;
  // Sizes are derived from the copy's own constant, so the cases still straddle the batch
  // boundaries when that constant changes.
  const int batch = static_cast<int>(kBatchRows);
  // Carries a value from one case's setup to its check. Both lambdas capture it by reference,
  // which works because Run finishes before this function returns.
  std::int64_t changes_before = 0;
  // Besides the ordinary separators it holds sequences such as \N and \. that have a meaning of
  // their own in PostgreSQL's COPY text format, and characters of two, three and four bytes in
  // UTF-8.
  const std::string tricky =
      "tab\there, new\nline, carriage\rreturn, back\\slash \\N \\. \\\\t, \"double\" 'single' "
      "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x92";
  // A single value more than a megabyte over the byte limit of a batch, so the copy has to send a
  // row that does not fit the limit by itself.
  const std::string very_long = [] {
    std::string s;
    while (s.size() < kBatchBytes + (1u << 20)) s += "a line\twith\\escapes\r\nand caf\xC3\xA9 ";
    return s;
  }();
  std::vector<Case> cases = {
      {"tabs, newlines, backslashes, quotes, non-ASCII, empty and very long texts arrive exactly",
       {},
       [&](Databases& d) {
         Control(d.source, "AC-1", tricky, 1);
         Control(d.source, "AC-2", "", 0);
         Control(d.source, "AC-3", "long", 2);
         MustExec(d.source, "UPDATE vesk_controls SET requirements = ?, discussion = '' WHERE control_id = 'AC-3'",
                  {very_long});
         NFR(d.source, tricky, tricky, 3);
         // Empty texts, even as the key, must arrive as empty texts and not turn into NULL, which
         // a bulk format may write in a similar way.
         NFR(d.source, "", "", 1);
         Override(d.source, tricky, "AC-1\t", "\\AC-2\n", 1);
         Document(d.source, 7, tricky, "jira", "{\"t\":\"" + tricky + "\"}", "2026-01-01T00:00:00Z");
         Link(d.source, tricky, tricky);
         Link(d.source, "", "");
         Control(d.target, "AC-1", "t", 0);
       },
       [](Databases& d, const auto&, const Report& r, const common::Status& s) {
         ASSERT_TRUE(s.ok()) << Message(s);
         EXPECT_EQ(Entries(r), (Entry{{"vesk_controls", 3},
                                      {"security_nfrs", 2},
                                      {"nfr_control_link_overrides", 1},
                                      {"stored_json_documents", 1},
                                      {"security_nfr_control_links", 2}}));
         // The target's only earlier row has the key AC-1 and is overwritten, so each table must
         // equal the source's.
         for (const auto& table : kTableOrder) EXPECT_EQ(Rows(d.target, table), Rows(d.source, table)) << table;
       }},
      {"a table larger than a batch merges across the batch boundary as row by row",
       {},
       [&](Databases& d) {
         Control(d.source, "AC-1", "s", 1);
         // Two full batches and a remainder of 7 rows, which has to be sent although it does not
         // fill a batch.
         ManyNFRs(d.source, 2 * batch + 7, "s");
         ManyLinks(d.source, 2 * batch + 5, "s");
         // Refers to the first row, the last of the first batch, the first of the second, and the
         // last row overall.
         for (int i : {0, batch - 1, batch, 2 * batch + 6}) {
           Override(d.source, fmt::format("k{:05}", i), "AC-1", "AC-9", 1);
         }
         // Target rows on both sides of each boundary, and one of its own.
         for (int i : {batch - 1, batch, 2 * batch - 1, 2 * batch, 2 * batch + 6}) {
           NFR(d.target, fmt::format("k{:05}", i), "t", 2);
         }
         // A key the source does not have: the batched merge must leave this row alone, just as
         // the plain one does.
         NFR(d.target, "zz", "t", 4);
         Override(d.target, fmt::format("k{:05}", batch), "AC-1", "AC-2", 0);
         Override(d.target, "zz", "AC-1", "AC-2", 0);
         ManyLinks(d.target, batch + 3, "t");
         // Read at the end of setup, so that the statements which prepared the case are not
         // counted as the copy's.
         auto version = db::CatalogVersion(d.target);
         ASSERT_TRUE(version.ok() && version->has_value());
         changes_before = **version;
       },
       [&](Databases& d, const auto& before, const Report& r, const common::Status& s) {
         ASSERT_TRUE(s.ok()) << Message(s);
         EXPECT_EQ(Entries(r), (Entry{{"vesk_controls", 1},
                                      {"security_nfrs", 2 * batch + 7},
                                      {"nfr_control_link_overrides", 4},
                                      {"stored_json_documents", 0},
                                      {"security_nfr_control_links", 2 * batch + 5}}));
         for (const auto& table : {"security_nfrs", "nfr_control_link_overrides"}) {
           Table want = Rows(d.source, table);
           // The target's other rows share keys with the source and must now have the source's
           // values, so only the "zz" rows are added to the expectation. The key is the first
           // column in both tables.
           for (const auto& row : before.at(table)) {
             if (row[0] == "zz") want.push_back(row);
           }
           std::sort(want.begin(), want.end());
           EXPECT_EQ(Rows(d.target, table), want) << table;
         }
         EXPECT_EQ(Rows(d.target, "security_nfr_control_links"), Rows(d.source, "security_nfr_control_links"));
         // PostgreSQL counts catalog changes per statement: a few statements
         // per batch, where rows sent one at a time would count thousands.
         if (d.direction.target == Engine::Postgres) {
           auto version = db::CatalogVersion(d.target);
           ASSERT_TRUE(version.ok() && version->has_value());
           // The lower bound shows that the counter really moves during the copy, so the upper
           // bound below cannot pass merely because nothing was counted.
           EXPECT_GT(**version, changes_before);
           EXPECT_LT(**version - changes_before, 50);
         }
       }},
      {"a key the source holds twice, as a text and as bytes, ends with the later row as row by row", FromSQLite,
       [&](Databases& d) {
         ManyNFRs(d.source, 5, "s");
         // SQLite treats the text 'AC' and the bytes X'4143' as different keys and accepts both
         // rows. Both arrive as the text "AC" in the same batch, and PostgreSQL does not let one
         // ON CONFLICT DO UPDATE statement change the same row twice, so the copy has to settle
         // the duplicate itself.
         NFR(d.source, "AC", "first", 1);
         MustExec(d.source,
                  "INSERT INTO security_nfrs (record_key, nfr_id, summary, weight) VALUES (X'4143', 'second', "
                  "'the later row', 5)");
         Override(d.source, "AC", "AC-1", "first", 0);
         MustExec(d.source,
                  "INSERT INTO nfr_control_link_overrides (nfr_key, mapping_control_id, override_control_id, "
                  "matched) VALUES ('AC', X'41432D31', 'second', 1)");
       },
       [&](Databases& d, const auto&, const Report& r, const common::Status& s) {
         ASSERT_TRUE(s.ok()) << Message(s);
         // All 5 + 2 source rows are counted, although the two that share a key end as one and the
         // table holds 6.
         EXPECT_EQ(Entries(r), (Entry{{"vesk_controls", 0},
                                      {"security_nfrs", 7},
                                      {"nfr_control_link_overrides", 2},
                                      {"stored_json_documents", 0},
                                      {"security_nfr_control_links", 0}}));
         Table nfrs = Rows(d.target, "security_nfrs");
         ASSERT_EQ(nfrs.size(), 6u);
         // "AC" sorts before the "k" keys, so it comes first. The columns the later row left at
         // their defaults are empty, which shows that the later row replaced the whole first one
         // and not just the values it named.
         EXPECT_EQ(nfrs[0], (std::vector<std::string>{"AC", "second", "the later row", "", "", "", "", "", "", "5"}));
         EXPECT_EQ(Rows(d.target, "nfr_control_link_overrides"), (Table{{"AC", "AC-1", "second", "1"}}));
       }},
      {"a row refused after the first batch leaves the table as it was, with the row-by-row count",
       {},
       [&](Databases& d) {
         Control(d.source, "AC-1", "s", 1);
         // The refused row is number 200, counted from zero, of the second batch, so a complete
         // batch has been sent before the failure.
         ManyNFRs(d.source, batch + 500, "s",
                  [&](int i) { return i == batch + 200 ? std::string("refused") : std::string(); });
         // This key belongs to the first batch, so the row has already been overwritten when the
         // refusal comes, and the rollback must bring its old values back.
         NFR(d.target, "k00003", "t", 1);
         NFR(d.target, "zz", "t", 1);
         Link(d.target, "zz", "t");
         if (d.direction.target == Engine::SQLite) {
           MustExec(d.target,
                    "CREATE TRIGGER refuse_nfr BEFORE INSERT ON security_nfrs "
                    "WHEN NEW.summary = 'refused' BEGIN SELECT RAISE(ABORT, 'nfr refused'); END");
         } else {
           MustExec(d.target, "ALTER TABLE security_nfrs ADD CONSTRAINT nfr_refused CHECK (summary <> 'refused')");
         }
       },
       [&](Databases& d, const auto& before, const Report& r, const common::Status& s) {
         ASSERT_FALSE(s.ok());
         const std::string want = d.direction.target == Engine::SQLite
                                      ? "sync security_nfrs: nfr refused"
                                      : "sync security_nfrs: ERROR: new row for relation \"security_nfrs\" violates "
                                        "check constraint \"nfr_refused\" (SQLSTATE 23514)";
         // The whole message is compared, so nothing about batches or staging may find its way
         // into what the user reads.
         EXPECT_EQ(Message(s), want);
         // Rows 0 to batch + 199 come before the refused one, which gives batch + 200. Counting
         // whole batches would give another number.
         EXPECT_EQ(Entries(r), (Entry{{"vesk_controls", 1}, {"security_nfrs", batch + 200}}));
         EXPECT_EQ(Rows(d.target, "vesk_controls"), Rows(d.source, "vesk_controls"));
         for (int i = 1; i < 5; ++i) ExpectUnchanged(d.target, before, kTableOrder[i]);
       }},
      {"a text holding a NUL byte after the first batch is refused as row by row",
       [](Direction dir) { return dir.source == Engine::SQLite && dir.target == Engine::Postgres; },
       [&](Databases& d) {
         ManyNFRs(d.source, batch + 20, "s");
         MustExec(d.source, "UPDATE security_nfrs SET domain = 'a' || char(0) || 'b' WHERE record_key = ?",
                  {fmt::format("k{:05}", batch + 10)});
         NFR(d.target, "zz", "t", 1);
       },
       [&](Databases& d, const auto& before, const Report& r, const common::Status& s) {
         ASSERT_FALSE(s.ok());
         // The domain is the ninth column, hence $9, and the byte position counts from one: the
         // 'a' is byte 1 and the NUL byte 2.
         EXPECT_EQ(Message(s),
                   "sync security_nfrs: postgres: parameter $9 holds a NUL character at byte 2, which a PostgreSQL "
                   "text cannot hold");
         EXPECT_EQ(Entries(r), (Entry{{"vesk_controls", 0}, {"security_nfrs", batch + 10}}));
         ExpectUnchanged(d.target, before, "security_nfrs");
       }},
      {"a connection lost in the middle of a table leaves the table as it was", ToPostgres,
       [&](Databases& d) {
         Control(d.source, "AC-1", "s", 1);
         ManyNFRs(d.source, batch + 300, "s",
                  [&](int i) { return i == batch + 100 ? std::string("drop") : std::string(); });
         NFR(d.target, "zz", "t", 1);
         Link(d.target, "zz", "t");
         // The trigger function ends its own server session, which cuts the connection while the
         // batch is being written.
         MustExec(d.target,
                  "CREATE FUNCTION vesk_test_drop() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                  "PERFORM pg_terminate_backend(pg_backend_pid()); RETURN NEW; END $$");
         MustExec(d.target,
                  "CREATE TRIGGER drop_connection BEFORE INSERT ON security_nfrs FOR EACH ROW "
                  "WHEN (NEW.summary = 'drop') EXECUTE FUNCTION vesk_test_drop()");
       },
       [&](Databases& d, const auto& before, const Report& r, const common::Status& s) {
         ASSERT_FALSE(s.ok());
         EXPECT_TRUE(Message(s).starts_with("sync security_nfrs: ")) << Message(s);
         EXPECT_NE(Message(s).find("terminating connection due to administrator command"), std::string::npos)
             << Message(s);
         ASSERT_EQ(r.Tables.size(), 2u);
         // The rows sent before the loss, which the lost transaction took with it.
         EXPECT_LE(r.Tables[1].Rows, batch + 100);
         // The same connection object is queried after its session was ended, so this also relies
         // on it connecting again by itself.
         EXPECT_EQ(Rows(d.target, "vesk_controls"), Rows(d.source, "vesk_controls"));
         for (int i = 1; i < 5; ++i) ExpectUnchanged(d.target, before, kTableOrder[i]);
       }},
  };
  Run(cases);
}

// Triggers on the target that refuse a table's third row, whichever way
// that row arrives (plain, merged through a staged batch, or placed as a
// document): one that counts the rows the table holds, and one that counts
// its own runs in a sequence, which no rollback takes back, so that a row
// sent a second time is refused sooner.
enum class ThirdRow { Held, Drawn };

// Call this when the target's table is empty, since the limit assumes that the rows of the copy
// are the first ones. It prepares the refusal for one table and leaves the other four alone.
void RefuseTheThirdRow(Conn& target, std::string_view table, ThirdRow how) {
  if (target.Dialect() == db::Dialect::Postgres) {
    // The sequence survives the clean-up between cases, which drops only tables, so it is
    // recreated here to count from 1 again.
    MustExec(target, "DROP SEQUENCE IF EXISTS vesk_test_runs");
    MustExec(target, "CREATE SEQUENCE vesk_test_runs");
    // A row trigger of this kind sees the rows its own statement has already inserted. Within one
    // multi-row insert it therefore counts 0, then 1, then 2, and raises on the third row.
    MustExec(target,
             "CREATE OR REPLACE FUNCTION vesk_test_held() RETURNS trigger LANGUAGE plpgsql AS $$ "
             "DECLARE held bigint; BEGIN "
             "EXECUTE format('SELECT COUNT(*) FROM %I', TG_TABLE_NAME) INTO held; "
             "IF held >= 2 THEN RAISE EXCEPTION 'third row refused'; END IF; RETURN NEW; END $$");
    // Draws 1 and 2 for the first two rows and refuses at 3. If the copy rolled back and sent the
    // rows again to find the failing one, the retry would draw higher numbers and be refused at
    // its first row.
    MustExec(target,
             "CREATE OR REPLACE FUNCTION vesk_test_drawn() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
             "IF nextval('vesk_test_runs') >= 3 THEN RAISE EXCEPTION 'third row refused'; END IF; "
             "RETURN NEW; END $$");
    MustExec(target, fmt::format("CREATE TRIGGER third_row BEFORE INSERT ON {} FOR EACH ROW EXECUTE FUNCTION {}()",
                                 table, how == ThirdRow::Held ? "vesk_test_held" : "vesk_test_drawn"));
  } else {
    // SQLite only gets the version that counts the rows held; `how` is ignored here, and the cases
    // that count runs are limited to PostgreSQL targets.
    MustExec(target, fmt::format("CREATE TRIGGER third_row BEFORE INSERT ON {0} WHEN (SELECT COUNT(*) FROM {0}) >= 2 "
                                 "BEGIN SELECT RAISE(ABORT, 'third row refused'); END",
                                 table));
  }
}

// Moves the failure through all five tables in turn and checks that the failing table's entry is 2
// each time, whichever way its rows are written. The number has to come from what was executed,
// not from a second attempt or from the size of the batch.
TEST_P(Copy, AFailingRowLeavesTheRowsExecutedBeforeItInTheTablesEntry) {
  using Entry = std::vector<std::pair<std::string, std::int64_t>>;
  const auto five_of_each = [](Databases& d) {
    for (int i = 1; i <= 5; ++i) {
      const std::string v = std::to_string(i);
      Control(d.source, "AC-" + v, v, i);
      NFR(d.source, "k" + v, v, i);
      Override(d.source, "k" + v, "AC-" + v, "AC-9", 1);
      Document(d.source, i, "doc " + v, "jira", "{}", "2026-01-01T00:00:00Z");
      Link(d.source, "k" + v, v);
    }
  };
  std::vector<Case> cases;
  for (ThirdRow how : {ThirdRow::Held, ThirdRow::Drawn}) {
    for (std::size_t failing = 0; failing < kTableOrder.size(); ++failing) {
      const std::string table = kTableOrder[failing];
      // The lambdas copy the table name, the index and the kind of trigger, because they run only
      // after these loops have ended.
      cases.push_back({fmt::format("the third row of {} refused by a trigger counting {}", table,
                                   how == ThirdRow::Held ? "the rows held" : "its runs in a sequence"),
                       how == ThirdRow::Held ? std::function<bool(Direction)>{} : ToPostgres,
                       [=](Databases& d) {
                         five_of_each(d);
                         RefuseTheThirdRow(d.target, table, how);
                       },
                       [=](Databases& d, const auto& before, const Report& r, const common::Status& s) {
                         ASSERT_FALSE(s.ok());
                         EXPECT_TRUE(Message(s).starts_with("sync " + table + ": ")) << Message(s);
                         EXPECT_NE(Message(s).find("third row refused"), std::string::npos) << Message(s);
                         Entry want;
                         // Tables before the failing one were committed with all 5 rows; the
                         // failing one shows the 2 rows that went through before the third. Later
                         // tables have no entry.
                         for (std::size_t i = 0; i < failing; ++i) want.emplace_back(kTableOrder[i], 5);
                         want.emplace_back(table, 2);
                         EXPECT_EQ(Entries(r), want);
                         // The target started out empty, so the failing table and those after it
                         // must be empty again, including the 2 rows that were counted.
                         for (std::size_t i = failing; i < kTableOrder.size(); ++i) {
                           ExpectUnchanged(d.target, before, kTableOrder[i]);
                         }
                       }});
    }
  }
  Run(cases);
}

// All four pairings are listed because reading and writing differ by engine, and a copy within one
// engine takes the same path as one between two.
INSTANTIATE_TEST_SUITE_P(Directions, Copy,
                         ::testing::Values(Direction{Engine::SQLite, Engine::Postgres},
                                           Direction{Engine::Postgres, Engine::SQLite},
                                           Direction{Engine::Postgres, Engine::Postgres},
                                           Direction{Engine::SQLite, Engine::SQLite}),
                         DirectionName);

}  // namespace
}  // namespace vesk::dbsync
