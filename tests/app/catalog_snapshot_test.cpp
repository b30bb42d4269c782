// The catalogs the report pages read: one committed state per read, kept
// while the database does not change and read again as soon as anything
// changes it, in this process or another. Real databases on both engines,
// and two real servers on one PostgreSQL database.
#include "app/exceptions_data.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/app_internal.hpp"
#include "app/catalog_router.hpp"
#include "db/db.hpp"
#include "http/http.hpp"
#include "http/http_client.hpp"
#include "support/process.hpp"
#include "support/temp_database.hpp"

namespace vesk::app {
namespace {

using namespace std::chrono_literals;
using testing::Engine;
using testing::TempDatabase;

constexpr std::string_view kRequirements = R"({
  "AC-1": {"nist": {"control_id": "AC-1", "name": "Policy and Procedures"}},
  "AC-2": {"nist": {"control_id": "AC-2", "name": "Account Management"}},
  "SC-7": {"nist": {"control_id": "SC-7", "name": "Boundary Protection"}}
})";

// `count` Security NFRs, the n-th mapped to one requirement, with `id` as
// the ID of the first.
std::string NFRFile(int count, std::string_view id = "NFR-1") {
  static constexpr std::string_view kMappings[] = {"AC-1", "AC-2", "SC-7"};
  std::string out = "{";
  for (int i = 1; i <= count; ++i) {
    if (i > 1) out += ",";
    out += fmt::format(R"("{}": {{"ID": "{}", "Summary": "summary {}", "NIST Mapping": "{}"}})", i,
                       i == 1 ? std::string(id) : fmt::format("NFR-{}", i), i, kMappings[(i - 1) % 3]);
  }
  return out + "}";
}

class CatalogSnapshotTest : public CatalogRouterTest {
 protected:
  void SetUp() override { Open(std::string(kRequirements), NFRFile(2)); }

  std::shared_ptr<const ExceptionsWorkbookData> Load() {
    auto data = loadExceptionsWorkbookData(catalogServicesOf(handlers_));
    EXPECT_TRUE(data.ok()) << data.error().Message();
    return data.ok() ? *data : std::make_shared<const ExceptionsWorkbookData>();
  }
};

// Every link row names a Security NFR of the same read, as a rebuild leaves them.
void ExpectOneState(const ExceptionsWorkbookData& data, std::size_t nfrs) {
  EXPECT_EQ(data.nfrs.size(), nfrs);
  EXPECT_EQ(data.links.size(), nfrs);
  std::set<std::string> keys;
  for (const auto& nfr : data.nfrs) keys.insert(nfr.Key);
  for (const auto& link : data.links) EXPECT_TRUE(keys.contains(link.NFRKey)) << link.NFRKey;
  EXPECT_EQ(data.requirements.size(), 3u);
}

TEST_P(CatalogSnapshotTest, ReadsOneStateWhenAnImportCommitsBetweenTheLists) {
  for (std::string_view between : {"security NFRs", "NFR-requirement links"}) {
    SCOPED_TRACE(between);
    ASSERT_EQ(Call("POST", "/security-nfrs/import", NFRFile(2)).status, 200);
    bool imported = false;
    handlers_.snapshots->SetReadHook([&](std::string_view list) {
      if (list != between || imported) return;
      imported = true;
      // Another connection of the pool: the import and its rebuild commit
      // while the read's transaction is open.
      EXPECT_EQ(Call("POST", "/security-nfrs/import", NFRFile(3)).status, 200);
    });
    auto during = Load();
    handlers_.snapshots->SetReadHook(nullptr);
    ASSERT_TRUE(imported);
    ExpectOneState(*during, 2);
    // The report page read during the import is the same state as its data.
    ExpectOneState(*Load(), 3);
  }
}

TEST_P(CatalogSnapshotTest, KeepsTheCatalogsUntilAnyoneChangesThem) {
  auto first = Load();
  EXPECT_EQ(Load(), first) << "an unchanged database is read again";
  {
    auto tx = conn_->Begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->Exec("UPDATE security_nfrs SET summary = 'rolled back'").ok());
    ASSERT_TRUE(tx->Rollback().ok());
  }
  EXPECT_EQ(Load(), first) << "a change rolled back counts as one";

  // Another handle stands for another process on the same database.
  auto other = db::Open(temp_->name());
  ASSERT_TRUE(other.ok()) << other.error().Message();
  struct Case {
    std::string what;
    std::function<void()> change;
    std::function<bool(const ExceptionsWorkbookData&)> seen;
  };
  auto nfr = [](const ExceptionsWorkbookData& d, std::string_view key) {
    return *std::find_if(d.nfrs.begin(), d.nfrs.end(), [&](const auto& n) { return n.Key == key; });
  };
  std::vector<Case> cases = {
      {"a weight set through the catalog",
       [&] { ASSERT_EQ(Call("PUT", "/security-nfrs/1/weight", R"({"weight": 5})").status, 200); },
       [&](const auto& d) { return nfr(d, "1").Weight == 5; }},
      {"a Security NFR changed by another handle",
       [&] {
         ASSERT_TRUE((*other)->Exec("UPDATE security_nfrs SET summary = 'elsewhere' WHERE record_key = '2'").ok());
       },
       [&](const auto& d) { return nfr(d, "2").Summary == "elsewhere"; }},
      {"a requirement changed by another handle",
       [&] { ASSERT_TRUE((*other)->Exec("UPDATE vesk_controls SET name = 'renamed' WHERE control_id = 'SC-7'").ok()); },
       [&](const auto& d) {
         return std::any_of(d.requirements.begin(), d.requirements.end(),
                            [](const auto& r) { return r.Name == "renamed"; });
       }},
      {"an override written by another handle",
       [&] {
         ASSERT_TRUE((*other)
                         ->Exec("INSERT INTO nfr_control_link_overrides (nfr_key, mapping_control_id, "
                                "override_control_id, matched) VALUES ('1', 'AC-1', 'AC-1', 1)")
                         .ok());
       },
       [&](const auto& d) {
         return std::any_of(d.links.begin(), d.links.end(), [](const auto& l) { return l.OverrideApplied; });
       }},
      {"a rebuild after another handle emptied the catalog's mappings",
       [&] {
         ASSERT_TRUE((*other)->Exec("UPDATE security_nfrs SET nist_mapping = ''").ok());
         ASSERT_EQ(Call("POST", "/security-nfrs/links/rebuild").status, 200);
       },
       [&](const auto& d) {
         return std::none_of(d.links.begin(), d.links.end(), [](const auto& l) { return l.Matched; });
       }},
  };
  if (GetParam() == Engine::Postgres) {
    // On SQLite only the link table's own writers count their change.
    cases.push_back({"the links deleted by another handle",
                     [&] { ASSERT_TRUE((*other)->Exec("DELETE FROM security_nfr_control_links").ok()); },
                     [&](const auto& d) { return d.links.empty(); }});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto before = Load();
    ASSERT_FALSE(c.seen(*before));
    c.change();
    auto after = Load();
    EXPECT_NE(after, before);
    EXPECT_TRUE(c.seen(*after));
  }
  EXPECT_TRUE((*other)->Close().ok());
}

TEST_P(CatalogSnapshotTest, ReadsAgainWhenTheChangeCountIsGone) {
  auto first = Load();
  ASSERT_TRUE(conn_->Exec("DELETE FROM app_state WHERE key = 'catalog_version'").ok());
  auto second = Load();
  EXPECT_NE(second, first);
  EXPECT_NE(Load(), second) << "without a count nothing can be kept";
  ExpectOneState(*Load(), 2);
}

// What a report can tell apart of the three lists.
std::string Fingerprint(const ExceptionsWorkbookData& d) {
  std::string out;
  for (const auto& n : d.nfrs) out += fmt::format("{}|{}|{}|{};", n.Key, n.ID, n.Summary, n.Weight);
  for (const auto& l : d.links) {
    out += fmt::format("{}|{}|{}|{};", l.NFRKey, l.RequirementID, l.Matched, l.OverrideApplied);
  }
  for (const auto& r : d.requirements) out += fmt::format("{}|{};", r.ID, r.Name);
  return out;
}

TEST_P(CatalogSnapshotTest, ServesReadersWhileEveryKindOfWriterRunsAndEndsOnTheLastState) {
  std::atomic<int> failures = 0;
  auto writer = [&](int times, std::function<http::Response(int)> write) {
    return std::thread([&, times, write] {
      for (int i = 0; i < times; ++i) {
        http::Response got = write(i);
        if (got.status != 200) {
          ++failures;
          ADD_FAILURE() << got.status << " " << got.body;
        }
      }
    });
  };
  std::vector<std::thread> threads;
  threads.push_back(writer(8, [&](int i) { return Call("POST", "/security-nfrs/import", NFRFile(2 + i % 2)); }));
  threads.push_back(writer(8, [&](int) { return Call("POST", "/requirements/import", std::string(kRequirements)); }));
  threads.push_back(writer(16, [&](int i) {
    return Call("PUT", "/security-nfrs/1/weight", fmt::format(R"({{"weight": {}}})", 1 + i % 5));
  }));
  threads.push_back(writer(8, [&](int) { return Call("POST", "/security-nfrs/links/rebuild"); }));
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto data = loadExceptionsWorkbookData(catalogServicesOf(handlers_));
        if (!data.ok()) {
          ++failures;
          ADD_FAILURE() << data.error().Message();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  CatalogSnapshots fresh(*conn_);
  auto read = fresh.Load();
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(Fingerprint(*Load()), Fingerprint(**read)) << "the kept catalogs are not the last state";
}

INSTANTIATE_TEST_SUITE_P(Engines, CatalogSnapshotTest, ::testing::Values(Engine::SQLite, Engine::Postgres),
                         [](const auto& param_info) { return std::string(testing::EngineName(param_info.param)); });

// Two servers on one PostgreSQL database: what one of them stores is in the
// other's next report, although the other has just read the catalogs.
class TwoServers : public ::testing::Test {
 protected:
  struct Server {
    std::uint16_t port = 0;
    std::unique_ptr<testing::RunningProcess> process;
  };

  void SetUp() override {
    program_ = testing::VeskappPath();
    if (program_.empty()) GTEST_SKIP() << "VESKAPP is not set";
    temp_ = std::make_unique<TempDatabase>(Engine::Postgres);
    if (!temp_->available()) GTEST_SKIP() << temp_->skip_reason();
  }

  Server Start() {
    Server server;
    server.port = testing::FreeLoopbackPort();
    testing::ProcessOptions options;
    options.env = {{"LISTEN_ADDR", "127.0.0.1:" + std::to_string(server.port)},
                   {"DATABASE_URL", temp_->name()},
                   {"UPDATE_CHECK", "false"},
                   {"SYNC_TO", std::nullopt},
                   {"SYNC_FROM", std::nullopt}};
    options.stdout_path = "/dev/null";
    server.process = std::make_unique<testing::RunningProcess>(program_, std::vector<std::string>{}, options);
    for (int tries = 0; tries < 1000; ++tries) {
      try {
        if (Send(server, "GET", "/health").result_int() == 200) return server;
      } catch (const boost::system::system_error&) {
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the server did not come up";
    return server;
  }

  static boost::beast::http::response<boost::beast::http::string_body> Send(const Server& server,
                                                                            std::string_view method,
                                                                            std::string_view path,
                                                                            const std::string& body = "") {
    http::testing::Client client(server.port);
    client.Send(fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
                            "Content-Length: {}\r\n\r\n",
                            method, path, server.port, body.size()) +
                body);
    return client.Read();
  }

  std::string program_;
  std::unique_ptr<TempDatabase> temp_;
};

TEST_F(TwoServers, OneSeesWhatTheOtherStoredInItsNextReport) {
  Server a = Start();
  Server b = Start();
  ASSERT_EQ(Send(a, "POST", "/requirements/import", std::string(kRequirements)).result_int(), 200);
  ASSERT_EQ(Send(a, "POST", "/security-nfrs/import", NFRFile(2, "NFR-OLD")).result_int(), 200);
  for (std::string_view id : {"NFR-OLD", "NFR-NEW", "NFR-NEWER"}) {
    SCOPED_TRACE(id);
    if (id != "NFR-OLD") {
      ASSERT_EQ(Send(a, "POST", "/security-nfrs/import", NFRFile(2, id)).result_int(), 200);
    }
    for (int read = 0; read < 2; ++read) {
      auto report = Send(b, "GET", "/reports?key=1");
      ASSERT_EQ(report.result_int(), 200);
      EXPECT_NE(report.body().find(fmt::format(">{}<", id)), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace vesk::app
