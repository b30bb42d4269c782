// A server killed at any moment of a catalog import or a link rebuild comes
// back, on the same database, with links that match its catalogs: the real
// executable, SIGKILL at a spread of moments, then a restart.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "http/http_client.hpp"
#include "support/process.hpp"
#include "support/temp_database.hpp"

namespace vesk::app {
namespace {

using namespace std::chrono_literals;
using testing::Engine;
using testing::TempDatabase;

// 2,000 Security NFRs naming real, unknown and repeated identifiers, so that
// the import and its rebuild each take long enough to be cut in the middle.
std::string NFRFile(std::string_view summary) {
  static constexpr std::string_view kMappings[] = {"AC-2, SC-7(3)", "AU-6, ZZ-9", "", "IA-2(1), IA-2.1, CM-6",
                                                   "SI-4; RA-5"};
  std::string out = "{";
  for (int i = 1; i <= 2000; ++i) {
    if (i > 1) out += ",";
    out += fmt::format(R"("{}": {{"Summary": "{} {}", "Domain": "D{}", "NIST Mapping": "{}"}})", i, summary, i, i % 7,
                       kMappings[i % 5]);
  }
  return out + "}";
}

class KillRestart : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    program_ = testing::VeskappPath();
    if (program_.empty()) GTEST_SKIP() << "VESKAPP is not set";
    temp_ = std::make_unique<TempDatabase>(GetParam());
    if (!temp_->available()) GTEST_SKIP() << temp_->skip_reason();
    port_ = vesk::testing::FreeLoopbackPort();
  }

  void Start() {
    testing::ProcessOptions options;
    options.env = {{"LISTEN_ADDR", "127.0.0.1:" + std::to_string(port_)},
                   {"UPDATE_CHECK", "false"},
                   {"SYNC_TO", std::nullopt},
                   {"SYNC_FROM", std::nullopt}};
    if (GetParam() == Engine::SQLite) {
      options.env["SQLITE_PATH"] = temp_->name();
      options.env["DATABASE_URL"] = std::nullopt;
    } else {
      options.env["DATABASE_URL"] = temp_->name();
    }
    options.stdout_path = "/dev/null";
    server_ = std::make_unique<testing::RunningProcess>(program_, std::vector<std::string>{}, options);
    for (int tries = 0; tries < 1000; ++tries) {
      try {
        if (Get("/health").result_int() == 200) return;
      } catch (const boost::system::system_error&) {
      }
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "the server did not come up";
  }

  void Kill() {
    server_->Stop(SIGKILL, 5s);
    server_.reset();
  }

  // Sends `request` and returns without reading the answer.
  std::unique_ptr<http::testing::Client> Send(std::string_view method, std::string_view path, const std::string& body) {
    auto client = std::make_unique<http::testing::Client>(port_);
    client->Send(fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
                             "Content-Length: {}\r\n\r\n",
                             method, path, port_, body.size()) +
                 body);
    return client;
  }

  boost::beast::http::response<boost::beast::http::string_body> Get(std::string_view path) {
    http::testing::Client client(port_);
    client.Send(fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", path, port_));
    return client.Read();
  }

  std::string Links() {
    auto res = Get("/security-nfrs/links/data");
    EXPECT_EQ(res.result_int(), 200);
    return res.body();
  }

  // The links as they stand, and as a fresh rebuild makes them.
  void ExpectLinksMatchAFreshRebuild(std::string_view moment) {
    SCOPED_TRACE(moment);
    std::string after_restart = Links();
    {
      auto client = Send("POST", "/security-nfrs/links/rebuild", "");
      EXPECT_EQ(client->Read().result_int(), 200);
    }
    EXPECT_TRUE(after_restart == Links()) << "the links after the restart differ from a fresh rebuild";
  }

  std::string program_;
  std::unique_ptr<TempDatabase> temp_;
  std::uint16_t port_ = 0;
  std::unique_ptr<testing::RunningProcess> server_;
};

INSTANTIATE_TEST_SUITE_P(Engines, KillRestart, ::testing::Values(Engine::SQLite, Engine::Postgres),
                         [](const ::testing::TestParamInfo<Engine>& p) { return testing::EngineName(p.param); });

TEST_P(KillRestart, LeavesLinksMatchingTheCatalogsWhereverAnImportOrRebuildIsCut) {
  Start();
  {
    auto first = Send("POST", "/security-nfrs/import", NFRFile("First"));
    ASSERT_EQ(first->Read().result_int(), 200);
  }
  struct Step {
    std::string_view method, path;
    std::string body;
  };
  const Step steps[] = {
      {"POST", "/security-nfrs/import", NFRFile("Second")},
      {"POST", "/security-nfrs/import", NFRFile("Third")},
      {"POST", "/security-nfrs/links/rebuild", ""},
      {"PUT", "/security-nfrs/1", R"({"summary": "Edited", "nist_mapping": "AC-3"})"},
  };
  // From before the request is read to after it has been answered.
  for (const auto& step : steps) {
    for (auto delay : {0ms, 5ms, 15ms, 30ms, 50ms, 80ms, 120ms, 180ms, 260ms}) {
      std::string moment = fmt::format("{} {} killed after {} ms", step.method, step.path, delay.count());
      auto client = Send(step.method, step.path, step.body);
      std::this_thread::sleep_for(delay);
      Kill();
      Start();
      ExpectLinksMatchAFreshRebuild(moment);
    }
  }
}

}  // namespace
}  // namespace vesk::app
