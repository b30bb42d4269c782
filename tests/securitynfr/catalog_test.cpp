// The Security NFR repository and service on both engines.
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
#include "securitynfr/securitynfr.hpp"
#include "support/database_fixture.hpp"
#include "support/golden.hpp"

namespace vesk::securitynfr {
namespace {

using testing::Engine;
using Texts = std::vector<std::string>;

// Builds a record with just the fields most tests need. The weight of 3 matches what the service
// gives a new record; pass 0 to ask an update to keep the stored weight.
NFR Make(std::string key, std::string summary, std::int64_t weight = 3) {
  NFR n;
  n.Key = std::move(key);
  n.Summary = std::move(summary);
  n.Weight = weight;
  return n;
}

// Keeps the order of the records, so comparing the result with a list of keys checks the sorting
// as well as the content.
Texts Keys(const std::vector<NFR>& records) {
  Texts out;
  for (const NFR& n : records) out.push_back(n.Key);
  return out;
}

// Runs `during` right after the first read of stored records (by key or as
// a list), to put another writer between a change's read and its write.
class ReadHook final : public Repository {
 public:
  // Both arguments are held by reference and must outlive the hook. This also lets a test fill in
  // `during` after the hook has been handed to a service.
  ReadHook(Repository& inner, std::function<void()>& during) : inner_(inner), during_(during) {}
  common::Status DeleteByKey(std::string_view key) override { return inner_.DeleteByKey(key); }
  common::Result<NFR> GetByKey(std::string_view key) override {
    auto read = inner_.GetByKey(key);
    // The function is emptied before it runs, so it fires for one read only and a later read
    // passes straight through.
    if (auto run = std::exchange(during_, nullptr)) run();
    return read;
  }
  common::Result<std::vector<NFR>> List(std::string_view search, std::string_view domain) override {
    auto read = inner_.List(search, domain);
    if (auto run = std::exchange(during_, nullptr)) run();
    return read;
  }
  common::Result<ReplaceCounts> ReplaceAll(const std::vector<NFR>& records) override {
    return inner_.ReplaceAll(records);
  }
  common::Status SetWeight(std::string_view key, std::int64_t weight) override { return inner_.SetWeight(key, weight); }
  // A change may do its reading inside the transaction, on `tx` and not on the outer repository.
  // Wrapping `tx` in a second hook catches those reads too, and because both hooks refer to the
  // same `during`, it still fires once.
  common::Status Write(const std::function<common::Status(Repository& tx)>& work) override {
    return inner_.Write([&](Repository& tx) {
      ReadHook bound(tx, during_);
      return work(bound);
    });
  }
  common::Status Upsert(const NFR& nfr) override { return inner_.Upsert(nfr); }

 private:
  Repository& inner_;
  std::function<void()>& during_;
};

// Gives each test an open database for the engine under test, with a repository and a service on
// top. The service shares the repository, so a test can prepare or inspect rows directly and skip
// the service's trimming and checks.
class NFRStorage : public testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // Without a connection there is nothing to build on, and dereferencing it below would crash.
    if (!conn_) return;
    repo_ = NewSQLiteRepository(*conn_);
    service_ = std::make_unique<Service>(repo_);
  }

  // Writes through the repository, so keys and weights are stored without the service's rules. A
  // failed assertion leaves this helper only, not the test that called it.
  void Store(const std::vector<NFR>& records) {
    for (const NFR& n : records) ASSERT_TRUE(repo_->Upsert(n).ok()) << n.Key;
  }

  // A failed read is recorded as a test failure before the empty list is returned, so a test that
  // expects no keys cannot pass because of it.
  Texts StoredKeys() {
    auto all = repo_->List("", "");
    EXPECT_TRUE(all.ok()) << all.error().Message();
    return all.ok() ? Keys(*all) : Texts{};
  }

  // Makes every later write of `key` fail inside the engine.
  void FailWritesOf(std::string_view key) {
    // SQLite gets a trigger that aborts the insert, the other engine a check constraint. The
    // constraint is also tested against rows already present, so `key` must not be stored yet. It
    // is pasted between quotes and must not contain one.
    std::string sql =
        GetParam() == Engine::SQLite
            ? fmt::format(
                  "CREATE TRIGGER injected BEFORE INSERT ON security_nfrs WHEN NEW.record_key = '{}' "
                  "BEGIN SELECT RAISE(ABORT, 'injected failure'); END",
                  key)
            : fmt::format("ALTER TABLE security_nfrs ADD CONSTRAINT injected CHECK (record_key <> '{}')", key);
    auto done = conn_->Exec(sql);
    ASSERT_TRUE(done.ok()) << done.error().Message();
  }

  std::shared_ptr<Repository> repo_;
  std::unique_ptr<Service> service_;
};

// Runs each test of the fixture once per engine, with the engine's name in the test name.
INSTANTIATE_TEST_SUITE_P(Engines, NFRStorage, testing::kBothEngines, testing::EngineParamName);

// An update without a weight keeps the stored one; an import committed
// between that read and the write must not lose the weight it set.
TEST_P(NFRStorage, AnUpdateKeepingTheWeightNeverUndoesAConcurrentImport) {
  Store({Make("1", "One", 3)});
  std::function<void()> during;
  // The hook sits only under the updater. The import goes through the plain service, so its own
  // reads do not set off the hook.
  auto hooked = std::make_shared<ReadHook>(*repo_, during);
  Service updater(hooked);
  std::future<common::Result<ImportCounts>> import;
  during = [&] {
    import = std::async(std::launch::async, [&] {
      // The import runs on its own thread because it may have to wait for the update's
      // transaction. Called directly from the hook it would wait for an update that is itself
      // waiting for the hook.
      return service_->Import(R"({"1": {"Summary": "Imported", "Weight": 5}})");
    });
  // Time for the import to commit here, were nothing holding it back.
  (void)import.wait_for(std::chrono::milliseconds(300));
};
// Weight 0 asks to keep the stored weight, which forces the read that sets off the hook.
auto updated = updater.Update("1", Make("1", "Edited", 0));
ASSERT_TRUE(updated.ok()) << updated.error().Message();
EXPECT_EQ(updated->Weight, 3) << "the update read the weight before the import";
// Waits for the import to finish, which may happen only after the update has released the
// database. Reading the row sooner could show the update's result instead.
auto imported = import.get();
ASSERT_TRUE(imported.ok()) << imported.error().Message();
auto stored = repo_->GetByKey("1");
ASSERT_TRUE(stored.ok());
// The update writes 3 and the import then writes 5. Had the import committed between the update's
// read and write, the row would end as "Edited" with weight 3.
EXPECT_EQ(stored->Weight, 5) << "the import's acknowledged weight was lost";
EXPECT_EQ(stored->Summary, "Imported");
}

// And the other way round: a weight set while an import reads the stored
// weights is kept, not overwritten by the weight the import read.
TEST_P(NFRStorage, AnImportKeepingStoredWeightsNeverUndoesAConcurrentWeightChange) {
  Store({Make("1", "One", 3)});
  std::function<void()> during;
  auto hooked = std::make_shared<ReadHook>(*repo_, during);
  Service importer(hooked);
  std::future<common::Result<NFR>> weighed;
  // The weight change also runs on another thread and gets 300 milliseconds to slip in. If the
  // import holds it back, the wait runs out and the import goes on.
  during = [&] {
    weighed = std::async(std::launch::async, [&] { return service_->SetWeight("1", 4); });
    (void)weighed.wait_for(std::chrono::milliseconds(300));
  };
  // The entry has no Weight, so the import must read the stored 3 in order to keep it. That read
  // is the moment the hook uses.
  auto imported = importer.Import(R"({"1": {"Summary": "Imported"}})");
  ASSERT_TRUE(imported.ok()) << imported.error().Message();
  auto set = weighed.get();
  ASSERT_TRUE(set.ok()) << set.error().Message();
  auto stored = repo_->GetByKey("1");
  ASSERT_TRUE(stored.ok());
  // The import writes 3 and the waiting change then sets 4, while the summary stays the imported
  // one. Weight 3 here would mean that the import wrote back a value it had read too early.
  EXPECT_EQ(stored->Weight, 4) << "the acknowledged weight change was lost";
  EXPECT_EQ(stored->Summary, "Imported");
}

// Record 2 is in both sets, 1 is new and 3 is missing from the file, which gives two imported, one
// added and one removed. Record 2 keeps its weight of 5 because the file names none, and record 1
// gets the default of 3.
TEST_P(NFRStorage, ImportReplacesTheCatalogAndKeepsStoredWeights) {
  Store({Make("2", "Old two", 5), Make("3", "Three")});
  auto done = service_->Import(R"({"1": {"Summary": " One ", "ID": 1.5}, "2": {"Summary": "Two"}})");
  ASSERT_TRUE(done.ok()) << done.error().Message();
  EXPECT_EQ(done->Imported, 2);
  EXPECT_EQ(done->Added, 1);
  EXPECT_EQ(done->Removed, 1);
  EXPECT_EQ(StoredKeys(), (Texts{"1", "2"}));
  auto two = service_->Get("2");
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two->Weight, 5);
  EXPECT_EQ(two->Summary, "Two");
  auto one = service_->Get(" 1 ");
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->Summary, "One");
  // A numeric ID in the file is stored as text.
  EXPECT_EQ(one->ID, "1.5");
  EXPECT_EQ(one->Weight, 3);
}

TEST_P(NFRStorage, ImportRefusesBadFilesWithTheirMessages) {
  // Six bad entries go past the five that a message spells out, so the last is only counted as
  // "and 1 more". The good seventh entry is needed: with no usable entry at all, the file gets the
  // "none of its" message instead.
  std::string six_without_summary = "{";
  for (int i = 1; i <= 6; ++i) six_without_summary += fmt::format(R"("{}": {{"Summary": " "}}, )", i);
  six_without_summary += R"("7": {"Summary": "Good"}})";
  struct Case {
    std::string file;
    std::string message;
  } cases[] = {
      {six_without_summary,
       R"(entry "1" has no Summary; entry "2" has no Summary; entry "3" has no Summary; entry "4" has no Summary; )"
       R"(entry "5" has no Summary; and 1 more)"},
      {R"({"1": {"Summary": "A", "Weight": 7}})",
       "none of its 1 entries is a Security NFR with a Summary (is it the NIST requirement file?)"},
      {R"({"1": {"Summary": "A", "Weight": 7}, "2": {"Summary": "B"}})",
       R"(entry "1" has Weight 7; weight must be a whole number from 1 to 5)"},
      {R"({"7": {"Summary": "A"}, " 7": {"Summary": "B"}})", R"(entries " 7" and "7" are the same key)"},
      {R"({" ": {"Summary": "A"}, "x\"y": {"Summary": ""}, "2": {"Summary": "B"}})",
       R"(an entry has an empty key; entry "x\"y" has no Summary)"},
      {R"({"AC-1": {"nist": {"control_id": "AC-1", "name": "Policy"}}, "AC-2": {"nist": {}}})",
       "none of its 2 entries is a Security NFR with a Summary (is it the NIST requirement file?)"},
      {"{}", "it holds no Security NFRs"},
      {"null", "it holds no Security NFRs"},
  };
  // One record is stored first, so the check at the end can show that no refused file replaced or
  // emptied the catalog.
  Store({Make("9", "Stored")});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto got = service_->Import(c.file);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(ErrNotSecurityNFRFile));
    EXPECT_EQ(got.error().Message(), "not a Security NFR catalog file: " + c.message);
  }
  // A Summary of the wrong JSON type fails too and must count as the same kind of error. Its
  // wording is not pinned here.
  auto unreadable = service_->Import(R"({"1": {"Summary": 3}})");
  ASSERT_FALSE(unreadable.ok());
  EXPECT_TRUE(unreadable.error().Is(ErrNotSecurityNFRFile));
  EXPECT_EQ(StoredKeys(), (Texts{"9"}));
}

// The count of 424 comes from the data file, so the two must change together.
TEST_P(NFRStorage, TheNISTDataSetIsRefusedAsNoSecurityNFRFile) {
  auto got = service_->Import(testsupport::ReadFile(VESK_NIST_DATA));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(),
            "not a Security NFR catalog file: none of its 424 entries is a Security NFR with a Summary (is it the NIST "
            "requirement file?)");
}

TEST_P(NFRStorage, ImportThatFailsInStorageLeavesTheCatalogAsItWas) {
  Store({Make("1", "One", 4), Make("5", "Five")});
  // The fault is added after the stored records and hits just one of three new entries. The import
  // therefore fails partway through work that is otherwise valid.
  FailWritesOf("3");
  auto got = service_->Import(R"({"1": {"Summary": "New"}, "2": {"Summary": "B"}, "3": {"Summary": "C"}})");
  ASSERT_FALSE(got.ok());
  // A storage failure must not be reported as a bad file, since the caller answers the two
  // differently.
  EXPECT_FALSE(got.error().Is(ErrNotSecurityNFRFile));
  // Only the start is compared, because the rest is the engine's own text and differs between
  // engines.
  EXPECT_TRUE(got.error().Message().starts_with("upsert 3: ")) << got.error().Message();
  // Records 1 and 5 are both back: neither the removal of 5 nor the new entries may outlive the
  // failed import.
  EXPECT_EQ(StoredKeys(), (Texts{"1", "5"}));
  EXPECT_EQ(service_->Get("1")->Summary, "One");
}

// The key comes from the first argument, trimmed, as the request itself carries none. With no
// weight given, a new record gets 3 and an existing one keeps its own.
TEST_P(NFRStorage, UpdateTrimsAndAppliesTheWeightRules) {
  NFR request;
  request.Summary = "  Log every login  ";
  request.Domain = " Access Control ";
  auto created = service_->Update(" 12 ", request);
  ASSERT_TRUE(created.ok()) << created.error().Message();
  EXPECT_EQ(created->Key, "12");
  EXPECT_EQ(created->Summary, "Log every login");
  EXPECT_EQ(created->Domain, "Access Control");
  EXPECT_EQ(created->Weight, 3);

  ASSERT_TRUE(service_->SetWeight("12", 5).ok());
  request.Summary = "Renamed";
  // Only the weight has this keep rule. An empty domain is taken as the new value and clears the
  // old one.
  request.Domain = "";
  auto kept = service_->Update("12", request);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->Weight, 5);
  EXPECT_EQ(kept->Domain, "");

  request.Weight = 2;
  EXPECT_EQ(service_->Update("12", request)->Weight, 2);
}

// A weight of 0 means "not given" here and is no range error, so the first case fails on its blank
// summary. Values such as -1 and 6 are refused.
TEST_P(NFRStorage, UpdateRefusesBadInputAndStoresNothing) {
  struct Case {
    const char* key;
    const char* summary;
    std::int64_t weight;
    common::Error want;
  } cases[] = {
      {"1", " ", 0, ErrSummaryRequired},
      {"1", "A", 6, ErrWeightOutOfRange},
      {"1", "A", -1, ErrWeightOutOfRange},
      {"  ", "A", 3, ErrKeyRequired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want.Message());
    NFR n;
    n.Summary = c.summary;
    n.Weight = c.weight;
    auto got = service_->Update(c.key, n);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(c.want));
  }
  // The loop compares errors by identity, so the wording that users see is pinned separately.
  EXPECT_EQ(ErrKeyRequired.Message(), "key is required");
  EXPECT_EQ(ErrWeightOutOfRange.Message(), "weight must be a whole number from 1 to 5");
  EXPECT_TRUE(StoredKeys().empty());
}

TEST_P(NFRStorage, SetWeightAndDeleteReportMissingKeys) {
  Store({Make("1", "One")});
  // Unlike an update, a direct weight change has no "keep" meaning for 0 and refuses it.
  EXPECT_TRUE(service_->SetWeight("1", 0).error().Is(ErrWeightOutOfRange));
  EXPECT_TRUE(service_->SetWeight("1", 6).error().Is(ErrWeightOutOfRange));
  EXPECT_TRUE(service_->SetWeight("2", 4).error().Is(ErrNFRNotFound));
  EXPECT_TRUE(service_->Get("2").error().Is(ErrNFRNotFound));
  EXPECT_TRUE(service_->Delete("2").error().Is(ErrNFRNotFound));
  auto set = service_->SetWeight(" 1 ", 4);
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(set->Weight, 4);
  EXPECT_EQ(set->Summary, "One");
  ASSERT_TRUE(service_->Delete(" 1 ").ok());
  EXPECT_TRUE(StoredKeys().empty());
}

// The row is stored through the repository because the service refuses an empty key on update.
// Delete trims "  " to the empty key and looks it up without that check, so such a row can still
// be removed.
TEST_P(NFRStorage, DeleteStillRemovesARowStoredUnderTheEmptyKey) {
  Store({Make("", "Stored before the key was required")});
  ASSERT_TRUE(service_->Delete("  ").ok());
  EXPECT_TRUE(StoredKeys().empty());
}

// Numeric keys come first by value and then text, so 2 stands before 10. A search looks in the ID
// as well as the key, which is why "12" also finds record 2 through "NFR-12". A domain must match
// whole, apart from case and outer spaces, so "access" finds nothing.
TEST_P(NFRStorage, ListFiltersBySearchAndDomainInRecordKeyOrder) {
  NFR a = Make("10", "Encrypt backups");
  a.Domain = "Access Control";
  NFR b = Make("2", "Review logs");
  b.ID = "NFR-12";
  NFR x = Make("x", "Rotate keys 100%");
  x.Domain = "Crypto";
  NFR d = Make("12", "Back\\slash");
  Store({a, b, x, d});
  struct Case {
    const char* search;
    const char* domain;
    Texts want;
  } cases[] = {
      {"", "", {"2", "10", "12", "x"}}, {"12", "", {"2", "12"}}, {" encrypt ", "", {"10"}},
      {"", " access control ", {"10"}}, {"", "access", {}},      {"_", "", {"2", "10", "12", "x"}},
      {"0%", "", {"10", "x"}},          {"\\", "", {"12"}},      {"e", "crypto", {"x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("search {:?} domain {:?}", c.search, c.domain));
    auto got = service_->List(c.search, c.domain);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(Keys(*got), c.want);
  }
}

// One ID is text with leading zeros and one is a number, so both forms go through the export and
// back.
TEST_P(NFRStorage, ExportImportsAgainUnchanged) {
  auto done = service_->Import(
      R"({"2": {"Summary": "B", "ID": "007", "Weight": 4}, "10": {"Summary": "A", "ID": 10, "NIST Mapping": "AC-2"}})");
  ASSERT_TRUE(done.ok()) << done.error().Message();
  auto exported = service_->ExportJSON();
  ASSERT_TRUE(exported.ok());
  EXPECT_EQ(exported->Count, 2);
  auto again = service_->Import(exported->Bytes);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(again->Added, 0);
  // Equal bytes mean that the export depends on the records alone; a time stamp inside the file
  // would break this.
  EXPECT_EQ(service_->ExportJSON()->Bytes, exported->Bytes);
  EXPECT_EQ(service_->Get("2")->ID, "007");
}

// PostgreSQL would store the text cut at the NUL; every engine refuses it
// instead, naming the entry and the field, and stores nothing.
TEST_P(NFRStorage, ImportRefusesATextHoldingANulAndStoresNothing) {
  Store({Make("9", "Stored")});
  // In the raw string the escape reaches the JSON parser as written and becomes a NUL only there.
  // Entry 1 is fine by itself but must not be stored either.
  auto got = service_->Import(R"({"1": {"Summary": "Fine"}, "2": {"Summary": "Policy\u0000Hidden tail"}})");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(ErrNotSecurityNFRFile));
  EXPECT_EQ(got.error().Message(),
            R"(not a Security NFR catalog file: entry "2": json: "Summary" holds a NUL character)");
  EXPECT_EQ(StoredKeys(), (Texts{"9"}));
  EXPECT_EQ(service_->Get("9")->Summary, "Stored");
}

// Every id comes back from the export unchanged; a number goes out only
// where its text is the id itself, so -0 and its neighbours stay texts.
TEST_P(NFRStorage, ExportKeepsEveryIdThroughAnImport) {
  const Texts ids = {"-0",  "-0.0", "0.0", "0", "-1", "1e0", "1", "007", "1.50", "-0.000001", "1000000000000000000000",
                     "nan", "A-12"};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Keys count up from 1, so the last loop can find each ID again by its position.
    NFR n = Make(std::to_string(i + 1), "s");
    n.ID = ids[i];
    Store({n});
  }
  auto exported = service_->ExportJSON();
  ASSERT_TRUE(exported.ok()) << exported.error().Message();
  // -0 must be quoted, since a reader of numbers may give it back as 0. -1 survives as a number
  // and goes out bare.
  EXPECT_NE(exported->Bytes.find(R"("ID": "-0",)"), std::string::npos) << exported->Bytes;
  EXPECT_EQ(exported->Bytes.find(R"("ID": -0,)"), std::string::npos) << exported->Bytes;
  EXPECT_NE(exported->Bytes.find(R"("ID": -1,)"), std::string::npos) << exported->Bytes;
  auto again = service_->Import(exported->Bytes);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(again->Added, 0);
  EXPECT_EQ(again->Removed, 0);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto n = service_->Get(std::to_string(i + 1));
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(n->ID, ids[i]);
  }
  EXPECT_EQ(service_->ExportJSON()->Bytes, exported->Bytes);
}

}  // namespace
}  // namespace vesk::securitynfr
