// The requirement repository and service on both engines.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "db/db.hpp"
#include "requirementcatalog/record_internal.hpp"
#include "requirementcatalog/requirementcatalog.hpp"
#include "requirementfile/requirementfile.hpp"
#include "support/database_fixture.hpp"
#include "support/golden.hpp"

namespace vesk::requirementcatalog {
namespace {

using testing::Engine;
using Texts = std::vector<std::string>;

// Builds a record in normalized form from only its id, name and baseline lists. Fields a test sets
// on the result afterwards are stored as the test wrote them, so it must write them in their
// stored form or normalize again.
Requirement Make(std::string id, std::string name, Baselines baselines = {}) {
  Requirement r;
  r.ID = std::move(id);
  r.Name = std::move(name);
  r.MappingBaselines = std::move(baselines);
  // Has to come last, because it works on the fields filled in above.
  normalizeRequirement(r);
  return r;
}

// Keeps the order of the records, so comparing the result with a fixed list checks the sort order
// as well as the content.
Texts IDs(const std::vector<Requirement>& records) {
  Texts out;
  for (const Requirement& r : records) out.push_back(r.ID);
  return out;
}

// One catalog-file entry with an identifier and a name.
std::string Entry(std::string_view key, std::string_view id, std::string_view name) {
  // Doubled braces are fmt's way to write one literal brace. The three texts go in without JSON
  // escaping, so a caller may not pass a quote or a backslash.
  return fmt::format(R"("{}": {{"nist": {{"control_id": "{}", "name": "{}"}}}})", key, id, name);
}

// Joins the entries into one JSON object. No entries give "{}", and the comma goes before each
// entry but the first, so none is left trailing.
std::string File(const Texts& entries) {
  std::string out = "{";
  for (std::size_t i = 0; i < entries.size(); ++i) out += (i > 0 ? ", " : "") + entries[i];
  return out + "}";
}

// Runs `during` right after the first read of one stored record, to put
// another writer between an update's read and its write.
class ReadHook final : public Repository {
 public:
  // Holds references only: the wrapped repository and the function must both outlive the hook.
  // Since the function is shared, a caller may fill it in after building the hook, and nested
  // hooks see the same one.
  ReadHook(Repository& inner, std::function<void()>& during) : inner_(inner), during_(during) {}
  common::Status DeleteByRequirementID(std::string_view id) override { return inner_.DeleteByRequirementID(id); }
  // The record is read before the hook runs and returned unchanged after it, so the caller goes on
  // with a value that may be out of date by then.
  common::Result<Requirement> GetByRequirementID(std::string_view id) override {
    auto read = inner_.GetByRequirementID(id);
    // Taking the function out of the shared slot before calling it makes it run once, whichever
    // hook sees the first read. Later reads find the slot empty and pass straight through.
    if (auto run = std::exchange(during_, nullptr)) run();
    return read;
  }
  common::Result<std::vector<Requirement>> List(std::string_view search, std::string_view baseline,
                                                std::string_view cia) override {
    return inner_.List(search, baseline, cia);
  }
  common::Result<std::vector<Requirement>> ListByFamily(std::string_view code) override {
    return inner_.ListByFamily(code);
  }
  common::Result<std::vector<std::string>> ListFamilies() override { return inner_.ListFamilies(); }
  common::Result<ReplaceCounts> ReplaceAll(const std::vector<Requirement>& records) override {
    return inner_.ReplaceAll(records);
  }
  // Work inside a transaction gets its own repository, so that one is wrapped too, with the same
  // shared function. Without the wrapping, a read made inside the transaction would bypass the
  // hook.
  common::Status Write(const std::function<common::Status(Repository& tx)>& work) override {
    return inner_.Write([&](Repository& tx) {
      // Lives only as long as this call, so the work must not keep a pointer to it.
      ReadHook bound(tx, during_);
      return work(bound);
    });
  }
  common::Status Upsert(const Requirement& requirement) override { return inner_.Upsert(requirement); }

 private:
  Repository& inner_;
  std::function<void()>& during_;
};

// Gives each test a repository and a service over the same connection, so a test can change data
// through one and check it through the other.
class RequirementStorage : public testing::DatabaseTest {
 protected:
  void SetUp() override {
    // The base class comes first, because the connection tested on the next line is its member.
    DatabaseTest::SetUp();
    // Without a connection, repo_ and service_ stay null.
    if (!conn_) return;
    // Used for both engines in spite of its name: the suite runs the same constructor with each
    // engine parameter.
    repo_ = NewSQLiteRepository(*conn_);
    service_ = std::make_unique<Service>(repo_);
  }

  // Upserts the records one at a time. A failed ASSERT leaves only this helper, not the test that
  // called it.
  void Store(const std::vector<Requirement>& records) {
    for (const Requirement& r : records) ASSERT_TRUE(repo_->Upsert(r).ok()) << r.ID;
  }

  // Three empty filters list the whole catalog. A failed read is recorded as a test failure before
  // the empty list is returned, so a test that expects an empty catalog can't pass by accident.
  Texts StoredIDs() {
    auto all = repo_->List("", "", "");
    EXPECT_TRUE(all.ok()) << all.error().Message();
    return all.ok() ? IDs(*all) : Texts{};
  }

  // Makes every later write of `id` fail inside the engine.
  void FailWritesOf(std::string_view id) {
    // SQLite gets a trigger that aborts the insert, PostgreSQL a check constraint. The constraint
    // is also tested against rows already stored, so `id` must not be in the table yet. The abort
    // undoes only the failing statement, which leaves it to the repository's transaction to undo
    // the earlier ones. `id` is pasted into the SQL and may hold no quote.
    std::string sql =
        GetParam() == Engine::SQLite
            ? fmt::format(
                  "CREATE TRIGGER injected BEFORE INSERT ON vesk_controls WHEN NEW.control_id = '{}' "
                  "BEGIN SELECT RAISE(ABORT, 'injected failure'); END",
                  id)
            : fmt::format("ALTER TABLE vesk_controls ADD CONSTRAINT injected CHECK (control_id <> '{}')", id);
    auto done = conn_->Exec(sql);
    ASSERT_TRUE(done.ok()) << done.error().Message();
  }

  std::shared_ptr<Repository> repo_;
  std::unique_ptr<Service> service_;
};

INSTANTIATE_TEST_SUITE_P(Engines, RequirementStorage, testing::kBothEngines, testing::EngineParamName);

// An update with a blank type and source key takes the stored ones; an
// import committed between that read and the write must not be undone.
TEST_P(RequirementStorage, AnUpdateKeepingBlankFieldsNeverUndoesAConcurrentImport) {
  // The values that a stale write would bring back: if the update won, the record would end with
  // "Old type" and "old".
  Requirement stored = Make("AC-1", "Policy");
  stored.Type = "Old type";
  stored.SourceKey = "old";
  Store({stored});
  // Still empty when the hook is built. The hook keeps a reference, so the function assigned
  // further down is the one it runs.
  std::function<void()> during;
  auto hooked = std::make_shared<ReadHook>(*repo_, during);
  // Only this service reads through the hook. The import below goes through service_, whose reads
  // don't trigger it.
  Service updater(hooked);
  // Declared outside the hook function so that the future outlives it and the import can be
  // collected after the update has returned.
  std::future<common::Result<ImportCounts>> import;
  // Starts the import on a second thread from within the update's read. The wait has to be
  // bounded: if the update's transaction holds the import back, the import can finish only after
  // this function returns, and waiting for its end here would never stop.
  during = [&] {
    import = std::async(std::launch::async, [&] {
      return service_->Import(R"({"new": {"nist": {"control_id": "AC-1", "name": "Imported", "type": "New type"}}})");
    });
  // Time for the import to commit here, were nothing holding it back.
  (void)import.wait_for(std::chrono::milliseconds(300));
};
// Type and source key stay blank, which makes the update depend on the record it reads.
Requirement edit;
edit.Name = "Edited";
auto updated = updater.Update("AC-1", edit);
ASSERT_TRUE(updated.ok()) << updated.error().Message();
// Collected only now, after the update is done. The hook must have run by this point, since get()
// needs a future that was assigned.
auto imported = import.get();
ASSERT_TRUE(imported.ok()) << imported.error().Message();
auto now = repo_->GetByRequirementID("AC-1");
ASSERT_TRUE(now.ok());
// The import has to be the last writer: either it waited for the update, or the update didn't
// overwrite it.
EXPECT_EQ(now->Name, "Imported") << "the import committed first and was overwritten";
EXPECT_EQ(now->Type, "New type");
EXPECT_EQ(now->SourceKey, "new");
}

// From AC-1 and AC-2 to AC-2 and AC-3: AC-3 is added and AC-1 removed. AC-2 is overwritten and
// counts in neither number.
TEST_P(RequirementStorage, ReplaceAllOverwritesAddsAndRemoves) {
  Store({Make("AC-1", "Policy"), Make("AC-2", "Old name")});
  auto counts = repo_->ReplaceAll({Make("AC-2", "Account Management"), Make("AC-3", "Access Enforcement")});
  ASSERT_TRUE(counts.ok()) << counts.error().Message();
  EXPECT_EQ(counts->Added, 1);
  EXPECT_EQ(counts->Removed, 1);
  EXPECT_EQ(StoredIDs(), (Texts{"AC-2", "AC-3"}));
  auto ac2 = repo_->GetByRequirementID("AC-2");
  ASSERT_TRUE(ac2.ok());
  EXPECT_EQ(ac2->Name, "Account Management");
}

TEST_P(RequirementStorage, ReplaceAllThatFailsOnTheThirdRecordChangesNothing) {
  Store({Make("AC-1", "Policy"), Make("AC-2", "Old name")});
  FailWritesOf("AC-3");
  // The failing record stands last on purpose: by then AC-2 has been overwritten and AC-4
  // inserted, so there is work to undo.
  auto counts = repo_->ReplaceAll({Make("AC-2", "New name"), Make("AC-4", "Information Flow"), Make("AC-3", "X")});
  ASSERT_FALSE(counts.ok());
  // Only the prefix is compared, because the rest of the text comes from the engine and differs
  // between the two.
  EXPECT_TRUE(counts.error().Message().starts_with("upsert AC-3: ")) << counts.error().Message();
  EXPECT_EQ(StoredIDs(), (Texts{"AC-1", "AC-2"}));
  // The list of identifiers alone wouldn't show an overwrite that survived, so the name is checked
  // too.
  EXPECT_EQ(repo_->GetByRequirementID("AC-2")->Name, "Old name");
}

TEST_P(RequirementStorage, StoredRecordsReadBackWhole) {
  Requirement r = Make("AC-2(1)", "Automated <Account> & Management",
                       Baselines{.High = {"AC-2(1)"}, .Low = {}, .Moderate = {"AC-2(1)"}, .Privacy = {}});
  r.SourceKey = "ac-2.1";
  // Given out of order on purpose; normalizing sorts them, and they are read back as T1, T2.
  r.Threats = {"T2", "T1"};
  r.Confidentiality = "Yes";
  r.Requirements = "Support the management\nof accounts.";
  auto appendix = json::ParseJson(R"({"b": {"z": 1, "a": [true, null]}, "a": "x"})");
  ASSERT_TRUE(appendix.ok());
  for (const auto& [name, value] : appendix->Members()) r.Appendix[name] = value;
  // Needed a second time, because the threats, the appendix and other fields were set after Make
  // had normalized the record.
  normalizeRequirement(r);
  Store({r});

  auto back = repo_->GetByRequirementID("AC-2(1)");
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->SourceKey, "ac-2.1");
  EXPECT_EQ(back->Type, "Control Enhancement");
  EXPECT_EQ(back->Family, "AC");
  EXPECT_EQ(back->Name, r.Name);
  // Derived from the non-empty mapping lists, High and Moderate here, and given in the order
  // Moderate, High and not by alphabet.
  EXPECT_EQ(back->Baselines, (Texts{"Moderate", "High"}));
  EXPECT_EQ(back->MappingBaselines.High, (Texts{"AC-2(1)"}));
  EXPECT_EQ(back->Threats, (Texts{"T1", "T2"}));
  EXPECT_EQ(back->Confidentiality, "Yes");
  EXPECT_EQ(back->Integrity, "");
  EXPECT_EQ(back->Requirements, r.Requirements);
  ASSERT_EQ(back->Appendix.size(), 2u);
  // Nested members come back sorted by name and without blanks: "z" was written before "a" in the
  // input.
  EXPECT_EQ(back->Appendix.at("b").Dump(), R"({"a":[true,null],"z":1})");

  std::string stored;
  // Needs no condition, because the table holds just this one record.
  ASSERT_TRUE(conn_->QueryRow("SELECT mapping_baselines_json FROM vesk_controls").Scan(stored).ok());
  // All four lists are written, an empty one as [] and not left out.
  EXPECT_EQ(stored, R"j({"High":["AC-2(1)"],"Low":[],"Moderate":["AC-2(1)"],"Privacy":[]})j");
}

TEST_P(RequirementStorage, ListFiltersBySearchBaselineAndCia) {
  Requirement ac2 =
      Make("AC-2", "Account Management", Baselines{.High = {"AC-2"}, .Low = {"AC-2"}, .Moderate = {}, .Privacy = {}});
  ac2.Integrity = "Yes";
  Requirement sc7 =
      Make("SC-7", "Boundary Protection", Baselines{.High = {"SC-7"}, .Low = {}, .Moderate = {}, .Privacy = {}});
  sc7.Confidentiality = "Yes";
  Requirement au10 = Make("AU-10", "Non-repudiation");
  // Stored out of order, so the expected order must come from the listing. It sorts by number and
  // not by text, which puts AC-2 before AC-10.
  Store({sc7, au10, ac2, Make("AC-10", "Concurrent Session Control")});

  struct Case {
    // Matches without regard to case, and % and _ act as wildcards: "-1_" needs one more character
    // after "-1", so it finds AC-10 and AU-10 but not SC-7. A backslash stands for itself and
    // matches nothing here.
    const char* search;
    // Compared with exact case. An unknown value such as "low" is ignored and lists the whole
    // catalog; it doesn't give an empty answer.
    const char* baseline;
    // One of c, i or a; an unknown letter is ignored like an unknown baseline. Filters given
    // together must all hold: "High" leaves AC-2 and SC-7, and "i" then leaves AC-2.
    const char* cia;
    Texts want;
  } cases[] = {
      {"", "", "", {"AC-2", "AC-10", "AU-10", "SC-7"}},
      {"ac", "", "", {"AC-2", "AC-10"}},
      {"_", "", "", {"AC-2", "AC-10", "AU-10", "SC-7"}},
      {"-1_", "", "", {"AC-10", "AU-10"}},
      {"%7", "", "", {"SC-7"}},
      {"\\", "", "", {}},
      {"", "High", "", {"AC-2", "SC-7"}},
      {"", "Low", "", {"AC-2"}},
      {"", "low", "", {"AC-2", "AC-10", "AU-10", "SC-7"}},
      {"", "", "c", {"SC-7"}},
      {"", "", "i", {"AC-2"}},
      {"", "", "a", {}},
      {"", "", "x", {"AC-2", "AC-10", "AU-10", "SC-7"}},
      {"a", "High", "i", {"AC-2"}},
  };
  for (const Case& c : cases) {
    // The debug format prints quotes and escapes, so an empty filter or a lone backslash can be
    // seen in a failure message.
    SCOPED_TRACE(fmt::format("search {:?} baseline {:?} cia {:?}", c.search, c.baseline, c.cia));
    auto got = repo_->List(c.search, c.baseline, c.cia);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(IDs(*got), c.want);
  }
}

TEST_P(RequirementStorage, BackslashInTheSearchMatchesOnlyABackslash) {
  // The family column is the one stored text that can hold a backslash here.
  ASSERT_TRUE(conn_
                  ->Exec("INSERT INTO vesk_controls (control_id, name, family, mapping_baselines_json, threats_json) "
                         "VALUES (?, ?, ?, ?, ?)",
                         "AC-1", "x", "A\\C", "{}", "[]")
                  .ok());
  // The counterpart that must not match, as none of its texts holds a backslash.
  Store({Make("AC-2", "y")});
  EXPECT_EQ(IDs(*repo_->List("\\", "", "")), (Texts{"AC-1"}));
  // If the backslash were taken as an escape, the pattern would mean "AC" and find AC-2 as well.
  EXPECT_EQ(IDs(*repo_->List("A\\C", "", "")), (Texts{"AC-1"}));
}

TEST_P(RequirementStorage, HighColumnFiltersEvenWhenTheHighListIsEmpty) {
  Store({Make("AC-1", "Policy")});
  // Sets the flag behind the record's back, so the column and the stored list disagree.
  ASSERT_TRUE(conn_->Exec("UPDATE vesk_controls SET in_high = 1").ok());
  auto high = repo_->List("", "High", "");
  ASSERT_TRUE(high.ok());
  ASSERT_EQ(IDs(*high), (Texts{"AC-1"}));
  // The filter goes by the column, but the baselines of a record read back are derived from its
  // lists, which are still empty.
  EXPECT_TRUE((*high)[0].Baselines.empty());
}

TEST_P(RequirementStorage, ListByFamilyAndFamilies) {
  Store({Make("SC-7", "Boundary"), Make("AC-10", "Sessions"), Make("AC-2", "Accounts")});
  // The code is trimmed and upper-cased before the lookup.
  EXPECT_EQ(IDs(*service_->ListByFamily(" ac ")), (Texts{"AC-2", "AC-10"}));
  // A blank code means no filter, so all families are listed.
  EXPECT_EQ(IDs(*service_->ListByFamily("  ")), (Texts{"AC-2", "AC-10", "SC-7"}));
  // An unknown family is an empty list and not an error.
  EXPECT_TRUE(service_->ListByFamily("ZZ")->empty());
  auto families = service_->ListFamilies();
  ASSERT_TRUE(families.ok());
  // Three records but two families: AC is named once although two records belong to it.
  ASSERT_EQ(families->size(), 2u);
  EXPECT_EQ((*families)[0].Family, "AC");
  EXPECT_EQ((*families)[0].Name, "Access Control");
  EXPECT_EQ((*families)[1].Name, "System and Communications Protection");
}

TEST_P(RequirementStorage, GetAndDeleteNormaliseAndReportMissingIdentifiers) {
  Store({Make("AC-2(1)", "Automated")});
  // Trimmed, upper-cased, and the dot turned into parentheses: " ac-2.1 " becomes "AC-2(1)".
  EXPECT_EQ(service_->Get(" ac-2.1 ")->ID, "AC-2(1)");
  EXPECT_TRUE(service_->Get("AC-3").error().Is(ErrRequirementNotFound));
  // The repository reports the database's own missing-row error; the service turns it into the
  // catalog's error, as the next line shows.
  EXPECT_TRUE(repo_->DeleteByRequirementID("AC-3").error().Is(db::ErrNoRows));
  EXPECT_TRUE(service_->Delete("AC-3").error().Is(ErrRequirementNotFound));
  EXPECT_EQ(StoredIDs(), (Texts{"AC-2(1)"}));
  ASSERT_TRUE(service_->Delete("ac-2.1").ok());
  EXPECT_TRUE(StoredIDs().empty());
}

// The first update finds no record and creates one. The second leaves source key, type and
// appendix blank and must get them from the stored record.
TEST_P(RequirementStorage, UpdateCreatesThenKeepsWhatIsBlank) {
  Requirement first;
  first.Name = "Account Management";
  // Padded on purpose: the key is trimmed, but unlike the identifier it keeps its lower case.
  first.SourceKey = "  ac-2 ";
  first.Type = "Control";
  auto appendix = json::ParseJson(R"({"Related": "AC-3"})");
  first.Appendix["Related"] = appendix->Members()[0].second;
  auto created = service_->Update("ac-2", first);
  ASSERT_TRUE(created.ok()) << created.error().Message();
  EXPECT_EQ(created->ID, "AC-2");
  EXPECT_EQ(created->SourceKey, "ac-2");

  Requirement second;
  second.Name = "Account Management, renamed";
  second.Discussion = "";
  auto updated = service_->Update("AC-2", second);
  ASSERT_TRUE(updated.ok()) << updated.error().Message();
  EXPECT_EQ(updated->Name, "Account Management, renamed");
  EXPECT_EQ(updated->SourceKey, "ac-2");
  EXPECT_EQ(updated->Type, "Control");
  ASSERT_EQ(updated->Appendix.size(), 1u);
  EXPECT_EQ(updated->Appendix.at("Related").AsString(), "AC-3");

  Requirement enhancement;
  enhancement.Name = "Automated";
  // No record is stored under this identifier, so there is no type to keep and it is derived from
  // the shape of the identifier, AC-2(1).
  EXPECT_EQ(service_->Update("ac-2.1", enhancement)->Type, "Control Enhancement");
}

TEST_P(RequirementStorage, UpdateRefusesABlankNameOrIdentifierAndStoresNothing) {
  struct Case {
    const char* id;
    const char* name;
    // With both blank, as in the last case, the identifier is complained about first, which fixes
    // the order of the two checks.
    const char* message;
  } cases[] = {
      {"AC-2", "  ", "name is required"},
      {"  ", "Account Management", "requirementID is required"},
      {"", "", "requirementID is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Requirement r;
    r.Name = c.name;
    auto got = service_->Update(c.id, r);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.message);
  }
  EXPECT_TRUE(StoredIDs().empty());
}

TEST_P(RequirementStorage, ImportRefusesBadFilesWithTheirMessages) {
  // Entries a to g have no identifier and h is good. The message spells out five problems and
  // counts the other two. The good entry matters: with none at all, the file would get the "none
  // of its entries" message.
  std::string nine_entries =
      File({Entry("a", "", "x"), Entry("b", "", "x"), Entry("c", "", "x"), Entry("d", "", "x"), Entry("e", "", "x"),
            Entry("f", "", "x"), Entry("g", "", "x"), Entry("h", "AC-1", "Policy")});
  struct Case {
    std::string file;
    // Problems are listed in the order of the entries. Repeats are found after normalizing, so
    // "AC-2" and "ac-2" clash, while near misses such as "AC-2 (1)" count as no identifier. An
    // empty object and null share one message.
    std::string message;
  } cases[] = {
      {File({Entry("10", "AC-1", "Policy"), Entry("2", "", "Name"), Entry("x", "AC-3", "")}),
       R"(entry "2" has no requirement id such as AC-2 or AC-2(1); entry "x" (AC-3) has no name)"},
      {nine_entries,
       R"(entry "a" has no requirement id such as AC-2 or AC-2(1); entry "b" has no requirement id such as AC-2 or AC-2(1); )"
       R"(entry "c" has no requirement id such as AC-2 or AC-2(1); entry "d" has no requirement id such as AC-2 or AC-2(1); )"
       R"(entry "e" has no requirement id such as AC-2 or AC-2(1); and 2 more)"},
      {File({Entry("a", "AC-2", "One"), Entry("b", "ac-2", "Two")}), R"(entries "a" and "b" are both AC-2)"},
      {File({Entry("a", "AC-2(1)(a)", "One"), Entry("b", "AC-2 (1)", "Two"), Entry("c", "AC-1", "Policy")}),
       R"(entry "a" has no requirement id such as AC-2 or AC-2(1); entry "b" has no requirement id such as AC-2 or AC-2(1))"},
      {R"({"1": {"Summary": "Log in", "NIST Mapping": "AC-2"}, "2": {"Summary": "Log out"}})",
       "none of its 2 entries is a requirement with an id such as AC-2 and a name (is it the Security NFR file?)"},
      {"{}", "it holds no requirements"},
      {"null", "it holds no requirements"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto got = service_->Import(c.file);
    ASSERT_FALSE(got.ok());
    // Refusals of the content carry this error, which sets them apart from a failure in storage.
    EXPECT_TRUE(got.error().Is(ErrNotNISTRequirement));
    EXPECT_EQ(got.error().Message(), "not a NIST requirement catalog file: " + c.message);
  }
  // Valid JSON, but the entry is a number and not an object. Only the prefix of this message is
  // fixed here.
  auto unreadable = service_->Import("{\"AC-1\": 3}");
  ASSERT_FALSE(unreadable.ok());
  EXPECT_TRUE(unreadable.error().Is(ErrNotNISTRequirement));
  EXPECT_TRUE(unreadable.error().Message().starts_with("not a NIST requirement catalog file: "));
  EXPECT_TRUE(StoredIDs().empty());
}

TEST_P(RequirementStorage, ImportReplacesTheCatalogWithNormalisedIdentifiers) {
  Store({Make("AC-1", "Policy"), Make("SC-8", "Transmission")});
  // Only accepted entries claim an identifier: "a" has no name, so "b" is no repeat.
  std::string file = File({Entry("AC-1", "", "Policy and Procedures"), Entry("x", "ac-2.1", "Automated"),
                           R"("sc-7": {"nist": {"control_id": "", "name": "Boundary Protection"}})",
                           Entry("a", "AU-2", ""), Entry("b", "AU-2", "Event Logging")});
  // The nameless entry "a" refuses the whole file, though its other entries are good.
  auto bad = service_->Import(file);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), R"(not a NIST requirement catalog file: entry "a" (AU-2) has no name)");

  file = File({Entry("AC-1", "", "Policy and Procedures"), Entry("x", "ac-2.1", "Automated"),
               R"("sc-7": {"nist": {"control_id": "", "name": "Boundary Protection"}})"});
  auto done = service_->Import(file);
  ASSERT_TRUE(done.ok()) << done.error().Message();
  // AC-1 is overwritten, AC-2(1) and SC-7 are new, and SC-8 is removed because the file doesn't
  // hold it.
  EXPECT_EQ(done->Imported, 3);
  EXPECT_EQ(done->Added, 2);
  EXPECT_EQ(done->Removed, 1);
  EXPECT_EQ(StoredIDs(), (Texts{"AC-1", "AC-2(1)", "SC-7"}));
  // The entry has a blank control_id, so its key serves as the identifier. The identifier is
  // normalized, while the source key keeps the text of the file.
  EXPECT_EQ(service_->Get("SC-7")->SourceKey, "sc-7");
  EXPECT_EQ(service_->Get("AC-2(1)")->SourceKey, "x");
}

TEST_P(RequirementStorage, ImportThatFailsInStorageLeavesTheCatalogAsItWas) {
  Store({Make("AC-1", "Policy")});
  FailWritesOf("AC-3");
  auto got = service_->Import(
      File({Entry("AC-2", "AC-2", "Accounts"), Entry("AC-3", "AC-3", "Enforcement"), Entry("AC-4", "AC-4", "Flow")}));
  ASSERT_FALSE(got.ok());
  // A caller can tell a storage failure from a bad file by this error.
  EXPECT_FALSE(got.error().Is(ErrNotNISTRequirement));
  // AC-1 isn't in the file, so a replacement that was only half undone would have lost it or left
  // AC-2 behind.
  EXPECT_EQ(StoredIDs(), (Texts{"AC-1"}));
}

TEST_P(RequirementStorage, TheNISTDataSetImportsWithItsCounts) {
  std::string bytes = testsupport::ReadFile(VESK_NIST_DATA);
  // Stops here if the data file yields nothing, before the counts below fail one after another.
  ASSERT_FALSE(bytes.empty());
  auto done = service_->Import(bytes);
  ASSERT_TRUE(done.ok()) << done.error().Message();
  // These numbers belong to the data file and change with it. The baseline counts add up to 908,
  // more than 424, because one requirement can be in several baselines.
  EXPECT_EQ(done->Imported, 424);
  EXPECT_EQ(done->Added, 424);
  EXPECT_EQ(service_->List("", "", "")->size(), 424u);
  EXPECT_EQ(service_->List("", "High", "")->size(), 370u);
  EXPECT_EQ(service_->List("", "Moderate", "")->size(), 287u);
  EXPECT_EQ(service_->List("", "Low", "")->size(), 149u);
  EXPECT_EQ(service_->List("", "Privacy", "")->size(), 102u);
  EXPECT_EQ(service_->ListFamilies()->size(), 20u);

  // Its own export imports again without a change.
  auto exported = service_->ExportJSON();
  ASSERT_TRUE(exported.ok()) << exported.error().Message();
  EXPECT_EQ(exported->Count, 424);
  auto again = service_->Import(exported->Bytes);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  // The identifiers are the same, so each record is overwritten and none is added or removed.
  EXPECT_EQ(again->Added, 0);
  EXPECT_EQ(again->Removed, 0);
  EXPECT_EQ(service_->ExportJSON()->Bytes, exported->Bytes);
}

// The service exports an empty catalog as a readable file with no entries; refusing to download
// one is left to the HTTP route.
TEST_P(RequirementStorage, ExportOfAnEmptyCatalogHasNoEntries) {
  auto exported = service_->ExportJSON();
  ASSERT_TRUE(exported.ok()) << exported.error().Message();
  EXPECT_EQ(exported->Count, 0);
  EXPECT_TRUE(requirementfile::ReadBytes(exported->Bytes)->empty());
}

// Sets the source key after normalizing, so the cases can store just the keys they need.
Requirement Keyed(std::string source_key, std::string id, std::string name) {
  Requirement r = Make(std::move(id), std::move(name));
  r.SourceKey = std::move(source_key);
  return r;
}

// No source key ever takes away the export of the whole catalog: each case
// exports every record, imports again without adding or removing one, and
// exports the same file again.
TEST_P(RequirementStorage, ExportNeverFailsOnSourceKeysAndGivesEveryRecordBack) {
  struct Case {
    const char* name;
    // File keys must be unique, so the cases make records compete for one: the same key twice, a
    // key that is another record's identifier, and chains of these, open and closed.
    std::vector<Requirement> catalog;
  } cases[] = {
      {"AC-2 and AC-2(1) both keyed AC-2", {Keyed("AC-2", "AC-2", "a"), Keyed("AC-2", "AC-2(1)", "b")}},
      {"QA-2 keyed by QA-1, which has the key QA-1", {Keyed("QA-1", "QA-1", "a"), Keyed("QA-1", "QA-2", "b")}},
      {"QA-2 keyed by QA-1, which has no key", {Keyed("", "QA-1", "a"), Keyed("QA-1", "QA-2", "b")}},
      {"a chain", {Keyed("AC-2", "AC-1", "a"), Keyed("AC-3", "AC-2", "b"), Keyed("z", "AC-3", "c")}},
      {"a closed chain", {Keyed("AC-2", "AC-1", "a"), Keyed("AC-3", "AC-2", "b"), Keyed("AC-1", "AC-3", "c")}},
      {"a shared key", {Keyed("x", "AC-1", "a"), Keyed("x", "AC-5", "b"), Keyed("AC-1", "AC-9", "c")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replacing the catalog also clears the records of the case before.
    ASSERT_TRUE(repo_->ReplaceAll(c.catalog).ok());
    auto first = service_->ExportJSON();
    ASSERT_TRUE(first.ok()) << first.error().Message();
    EXPECT_EQ(first->Count, static_cast<std::int64_t>(c.catalog.size()));
    auto file = requirementfile::ReadBytes(first->Bytes);
    ASSERT_TRUE(file.ok());
    // Fewer entries than records would mean that two of them had ended up under one key.
    EXPECT_EQ(file->size(), c.catalog.size());

    auto again = service_->Import(first->Bytes);
    ASSERT_TRUE(again.ok()) << again.error().Message();
    EXPECT_EQ(again->Imported, static_cast<std::int64_t>(c.catalog.size()));
    EXPECT_EQ(again->Added, 0);
    EXPECT_EQ(again->Removed, 0);
    for (const Requirement& r : c.catalog) {
      auto stored = service_->Get(r.ID);
      ASSERT_TRUE(stored.ok()) << r.ID;
      // Identifier and name must survive. The source key isn't compared, because the export may
      // have to choose another one.
      EXPECT_EQ(stored->Name, r.Name);
    }
    auto second = service_->ExportJSON();
    ASSERT_TRUE(second.ok()) << second.error().Message();
    // One round settles the keys, so a second export has nothing left to change.
    EXPECT_EQ(second->Bytes, first->Bytes);
  }
}

// PostgreSQL would store the text cut at the NUL; every engine refuses the
// file instead and keeps the catalog as it was.
TEST_P(RequirementStorage, ImportRefusesATextHoldingANulAndStoresNothing) {
  Store({Make("AC-1", "Policy")});
  auto got = service_->Import(File({Entry("AC-2", "AC-2", "Accounts"),
                                    R"("AC-3": {"nist": {"control_id": "AC-3", "name": "Access"},
                                                "appendix": {"Related": ["AC-4", "AC-5\u0000"]}})"}));
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(ErrNotNISTRequirement));
  EXPECT_EQ(got.error().Message(),
            R"(not a NIST requirement catalog file: entry "AC-3": json: "appendix.Related[1]" holds a NUL character)");
  EXPECT_EQ(StoredIDs(), (Texts{"AC-1"}));
}

// Accepts two capital letters, a dash and ASCII digits, with at most one number in parentheses
// after them. Lower case is refused, so text from outside has to be normalized first, which is how
// an import can take "ac-2.1".
TEST(IsRequirementID, AcceptsOnlyTheTwoCanonicalShapes) {
  struct Case {
    const char* id;
    bool want;
  } cases[] = {
      {"AC-2", true},    {"AC-2(1)", true}, {"SC-12(10)", true}, {"AC-2(1)(A)", false}, {"AC-2 (1)", false},
      {"ac-2", false},   {"A-2", false},    {"ACX-2", false},    {"AC-", false},        {"AC-2()", false},
      {"AC-2(1", false}, {"AC-٢", false},   {"", false},         {"AC-2(1)x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(isRequirementID(c.id), c.want);
  }
}

}  // namespace
}  // namespace vesk::requirementcatalog
