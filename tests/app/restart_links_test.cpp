// The link table across processes, through the real executable: two
// servers on one PostgreSQL database keep one table.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/json_read.hpp"
#include "http/http_client.hpp"
#include "support/process.hpp"
#include "support/temp_database.hpp"

namespace vesk::app {
namespace {

using namespace std::chrono_literals;
using testing::Engine;
using testing::TempDatabase;
using Answer = boost::beast::http::response<boost::beast::http::string_body>;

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

// One running veskapp on a database; its log is what it wrote to stderr.
class Served {
 public:
  Served(const TempDatabase& database, Engine engine) : port_(vesk::testing::FreeLoopbackPort()) {
    testing::ProcessOptions options;
    options.env = {{"LISTEN_ADDR", "127.0.0.1:" + std::to_string(port_)},
                   {"UPDATE_CHECK", "false"},
                   {"SYNC_TO", std::nullopt},
                   {"SYNC_FROM", std::nullopt}};
    if (engine == Engine::SQLite) {
      options.env["SQLITE_PATH"] = database.name();
      options.env["DATABASE_URL"] = std::nullopt;
    } else {
      options.env["DATABASE_URL"] = database.name();
    }
    options.stdout_path = "/dev/null";
    process_ = std::make_unique<testing::RunningProcess>(testing::VeskappPath(), std::vector<std::string>{}, options);
    for (int tries = 0; tries < 3000; ++tries) {
      try {
        if (Get("/health").result_int() == 200) {
          up_ = true;
          return;
        }
      } catch (const boost::system::system_error&) {
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  bool up() const { return up_; }

  // Ends the process with `signal` and returns what it logged.
  std::string Stop(int signal) { return process_->Stop(signal, 10s).err; }

  std::unique_ptr<http::testing::Client> Send(std::string_view method, std::string_view path,
                                              std::string_view body) const {
    auto client = std::make_unique<http::testing::Client>(port_);
    client->Send(fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
                             "Content-Length: {}\r\n\r\n{}",
                             method, path, port_, body.size(), body));
    return client;
  }

  Answer Call(std::string_view method, std::string_view path, std::string_view body = "") const {
    return Send(method, path, body)->Read();
  }

  Answer Get(std::string_view path) const { return Call("GET", path); }

  std::string Links() const {
    auto res = Get("/security-nfrs/links/data");
    EXPECT_EQ(res.result_int(), 200) << res.body();
    return res.body();
  }

 private:
  std::uint16_t port_;
  std::unique_ptr<testing::RunningProcess> process_;
  bool up_ = false;
};

// The (NFR key, mapping identifier) pairs of a link list that occur more
// than once; one rebuild makes each pair once.
std::vector<std::string> RepeatedPairs(const std::string& links) {
  auto doc = common::ParseJson(links);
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
