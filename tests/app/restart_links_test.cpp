// The link table across processes, through the real executable: a restart
// rebuilds it only when the last completed rebuild did not see the catalogs
// as they stand, and two servers on one PostgreSQL database keep one table.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <csignal>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "db/db.hpp"
#include "json/reader.hpp"
#include "support/served_program.hpp"

namespace vesk::app {
namespace {

using namespace std::chrono_literals;
using testing::Engine;
using testing::TempDatabase;

constexpr std::string_view kLinkedLine = "catalog files: linked ";

constexpr std::string_view kRequirements =
    R"({"AC-2": {"nist": {"control_id": "AC-2", "name": "Account Management"}},
        "AC-3": {"nist": {"control_id": "AC-3", "name": "Access Enforcement"}},
        "SC-7": {"nist": {"control_id": "SC-7", "name": "Boundary Protection"}},
        "AU-6": {"nist": {"control_id": "AU-6", "name": "Audit Review"}}})";

// 2,000 Security NFRs naming known, unknown and repeated identifiers: enough
// that a rebuild lasts long enough for two to overlap.
std::string NFRFile(std::string_view summary) {
  static constexpr std::string_view kMappings[] = {"AC-2, SC-7(3)", "AU-6, ZZ-9", "", "IA-2(1), IA-2.1, AC-3",
                                                   "SC-7; RA-5"};
  std::string out = "{";
  for (int i = 1; i <= 2000; ++i) {
    if (i > 1) out += ",";
    out += fmt::format(R"("{}": {{"Summary": "{} {}", "Domain": "D{}", "NIST Mapping": "{}"}})", i, summary, i, i % 7,
                       kMappings[i % 5]);
  }
  return out + "}";
}

using Served = testing::ServedProgram;

class RestartLinks : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    if (testing::VeskappPath().empty()) GTEST_SKIP() << "VESKAPP is not set";
    temp_ = std::make_unique<TempDatabase>(GetParam());
    if (!temp_->available()) GTEST_SKIP() << temp_->skip_reason();
  }

  std::unique_ptr<Served> Start() {
    auto served = std::make_unique<Served>(*temp_, GetParam());
    EXPECT_TRUE(served->up()) << "the server did not come up";
    return served;
  }

  // A first start, then both catalogs imported and linked through the server.
  std::unique_ptr<Served> StartWithCatalogs() {
    auto served = Start();
    if (!served->up()) return served;
    EXPECT_EQ(served->Call("POST", "/requirements/import", kRequirements).result_int(), 200);
    auto nfrs = served->Call("POST", "/security-nfrs/import", NFRFile("First"));
    EXPECT_EQ(nfrs.result_int(), 200) << nfrs.body();
    return served;
  }

  std::unique_ptr<db::Conn> Open() {
    auto opened = db::Open(temp_->name());
    EXPECT_TRUE(opened.ok()) << opened.error().Message();
    return opened.ok() ? std::move(*opened) : nullptr;
  }

  // The links as a restart left them equal those of a rebuild asked for now.
  static void ExpectLinksMatchAFreshRebuild(const Served& served, const std::string& after_restart) {
    EXPECT_EQ(served.Call("POST", "/security-nfrs/links/rebuild").result_int(), 200);
    EXPECT_TRUE(after_restart == served.Links()) << "the links after the restart differ from a fresh rebuild";
  }

  std::unique_ptr<TempDatabase> temp_;
};

INSTANTIATE_TEST_SUITE_P(Engines, RestartLinks, ::testing::Values(Engine::SQLite, Engine::Postgres),
                         [](const ::testing::TestParamInfo<Engine>& p) { return testing::EngineName(p.param); });

TEST_P(RestartLinks, ARestartAfterACompletedRebuildDoesNotRebuild) {
  // However the process ended once its rebuild had answered.
  for (int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal == SIGTERM ? "stopped" : "killed");
    temp_ = std::make_unique<TempDatabase>(GetParam());
    auto first = StartWithCatalogs();
    ASSERT_TRUE(first->up());
    const std::string links = first->Links();
    first->Stop(signal);

    auto second = Start();
    ASSERT_TRUE(second->up());
    EXPECT_TRUE(links == second->Links()) << "the restart changed the links";
    std::string log = second->Stop(SIGTERM);
    EXPECT_EQ(log.find(kLinkedLine), std::string::npos) << log;
  }
}

// The edit is stored, its rebuild fails (a refusing constraint stands in for
// a database that goes away between the two), and the process is killed: the
// next start finds the links built from other catalogs and rebuilds them.
TEST_P(RestartLinks, ARebuildThatFailedAfterItsChangeIsRepairedAtTheNextStart) {
  auto first = StartWithCatalogs();
  ASSERT_TRUE(first->up());
  const std::string before = first->Links();
  auto conn = Open();
  ASSERT_NE(conn, nullptr);
  const bool sqlite = GetParam() == Engine::SQLite;
  ASSERT_TRUE(conn->Exec(sqlite ? "CREATE TRIGGER injected BEFORE INSERT ON security_nfr_control_links "
                                  "BEGIN SELECT RAISE(ABORT, 'injected failure'); END"
                                : "ALTER TABLE security_nfr_control_links ADD CONSTRAINT injected "
                                  "CHECK (nfr_key = '') NOT VALID")
                  .ok());
  auto edit = first->Call("PUT", "/security-nfrs/1", R"({"summary": "Edited", "nist_mapping": "AU-6"})");
  ASSERT_EQ(edit.result_int(), 500) << edit.body();
  first->Stop(SIGKILL);
  ASSERT_TRUE(
      conn->Exec(sqlite ? "DROP TRIGGER injected" : "ALTER TABLE security_nfr_control_links DROP CONSTRAINT injected")
          .ok());
  (void)conn->Close();

  auto second = Start();
  ASSERT_TRUE(second->up());
  const std::string after = second->Links();
  EXPECT_NE(after, before);
  EXPECT_NE(after.find(R"("nfr_summary":"Edited")"), std::string::npos);
  ExpectLinksMatchAFreshRebuild(*second, after);
  std::string log = second->Stop(SIGTERM);
  EXPECT_NE(log.find(kLinkedLine), std::string::npos) << log;
}

// Killed while its rebuild waits, on PostgreSQL, for the link table's lock
// that another session holds: the edit is stored, its rebuild never
// committed, and the next start rebuilds.
TEST_P(RestartLinks, AKillInTheMiddleOfARebuildIsRepairedAtTheNextStart) {
  if (GetParam() != Engine::Postgres) GTEST_SKIP() << "a rebuild that waits for another session's lock";
  auto first = StartWithCatalogs();
  ASSERT_TRUE(first->up());
  auto conn = Open();
  ASSERT_NE(conn, nullptr);
  {
    auto holder = conn->Begin();
    ASSERT_TRUE(holder.ok()) << holder.error().Message();
    ASSERT_TRUE(holder->Query("SELECT pg_advisory_xact_lock(?::bigint)", db::kLinkTableLockKey).ok());
    auto edit = first->Send("PUT", "/security-nfrs/1", R"({"summary": "Edited", "nist_mapping": "AU-6"})");
    // Until the rebuild is seen waiting: its change committed before it began.
    bool waiting = false;
    for (int tries = 0; tries < 3000 && !waiting; ++tries) {
      std::int64_t n = 0;
      ASSERT_TRUE(conn->QueryRow("SELECT COUNT(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted AND "
                                 "database = (SELECT oid FROM pg_database WHERE datname = current_database())")
                      .Scan(n)
                      .ok());
      waiting = n > 0;
      if (!waiting) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(waiting) << "the rebuild never waited for the link table's lock";
    first->Stop(SIGKILL);
    ASSERT_TRUE(holder->Rollback().ok());
  }
  // The edit stayed, nothing of its rebuild did.
  std::string summary;
  ASSERT_TRUE(conn->QueryRow("SELECT summary FROM security_nfrs WHERE record_key = '1'").Scan(summary).ok());
  EXPECT_EQ(summary, "Edited");
  ASSERT_TRUE(
      conn->QueryRow("SELECT nfr_summary FROM security_nfr_control_links WHERE nfr_key = '1'").Scan(summary).ok());
  EXPECT_EQ(summary, "First 1");
  (void)conn->Close();

  auto second = Start();
  ASSERT_TRUE(second->up());
  const std::string after = second->Links();
  EXPECT_NE(after.find(R"("nfr_summary":"Edited")"), std::string::npos);
  ExpectLinksMatchAFreshRebuild(*second, after);
  std::string log = second->Stop(SIGTERM);
  EXPECT_NE(log.find(kLinkedLine), std::string::npos) << log;
}

// The (NFR key, mapping identifier) pairs of a link list that occur more
// than once; one rebuild makes each pair once.
std::vector<std::string> RepeatedPairs(const std::string& links) {
  auto doc = json::ParseJson(links);
  if (!doc) return {"unreadable links: " + doc.error().Message()};
  std::set<std::string> seen;
  std::vector<std::string> repeated;
  for (const auto& row : doc->Items()) {
    const auto* key = row.Find("nfr_key");
    const auto* id = row.Find("mapping_requirement_id");
    if (key == nullptr || id == nullptr) return {"a row without its key: " + row.Dump()};
    std::string pair = key->AsString() + "|" + id->AsString();
    if (!seen.insert(pair).second) repeated.push_back(pair);
  }
  return repeated;
}

// Two server processes on one PostgreSQL database, each rebuilding and
// editing at the same time: after every answer the table holds each pair
// once, and once all have answered it equals one rebuild.
TEST(SharedDatabase, TwoServersRebuildingAndEditingAtOnceKeepOneLinkTable) {
  if (testing::VeskappPath().empty()) GTEST_SKIP() << "VESKAPP is not set";
  TempDatabase database(Engine::Postgres);
  if (!database.available()) GTEST_SKIP() << database.skip_reason();
  Served one(database, Engine::Postgres);
  Served two(database, Engine::Postgres);
  ASSERT_TRUE(one.up() && two.up());
  ASSERT_EQ(one.Call("POST", "/requirements/import", kRequirements).result_int(), 200);
  ASSERT_EQ(two.Call("POST", "/security-nfrs/import", NFRFile("First")).result_int(), 200);

  struct Request {
    const Served* server;
    std::string method, path, body;
  };
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    const std::string mapping = round % 2 == 0 ? "AC-3, ZZ-1" : "SC-7";
    const std::vector<Request> requests = {
        {&one, "POST", "/security-nfrs/links/rebuild", ""},
        {&two, "POST", "/security-nfrs/links/rebuild", ""},
        {&one, "PUT", fmt::format("/security-nfrs/{}", 1 + round),
         fmt::format(R"({{"summary": "Edited {}", "nist_mapping": "{}"}})", round, mapping)},
        {&two, "PUT", fmt::format("/security-nfrs/{}", 100 + round),
         fmt::format(R"({{"summary": "Edited {}", "nist_mapping": "{}"}})", round, mapping)},
        {&two, "PUT", "/requirements/AC-2", fmt::format(R"({{"name": "Account Management {}"}})", round)},
        {&one, "PUT", "/security-nfrs/links/overrides",
         fmt::format(R"({{"nfr_key": "{}", "mapping_requirement_id": "AC-2", "matched": false}})", 1 + 5 * round)},
    };
    std::vector<std::string> failures(requests.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      threads.emplace_back([&, i] {
        const Request& r = requests[i];
        auto answer = r.server->Call(r.method, r.path, r.body);
        if (answer.result_int() / 100 != 2) {
          failures[i] = fmt::format("{} {} answered {}: {}", r.method, r.path, answer.result_int(), answer.body());
          return;
        }
        auto repeated = RepeatedPairs(r.server->Links());
        if (!repeated.empty()) {
          failures[i] = fmt::format("after {} {}: {} pairs twice, the first {}", r.method, r.path, repeated.size(),
                                    repeated.front());
        }
      });
    }
    for (auto& t : threads) t.join();
    for (const auto& f : failures) EXPECT_EQ(f, "");
    const std::string settled = two.Links();
    EXPECT_EQ(one.Call("POST", "/security-nfrs/links/rebuild").result_int(), 200);
    EXPECT_TRUE(settled == one.Links()) << "the table differs from one rebuild of the committed catalogs";
  }
}

}  // namespace
}  // namespace vesk::app
