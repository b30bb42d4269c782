// A server killed at any moment of a catalog import or a link rebuild comes
// back, on the same database, with links that match its catalogs: the real
// executable, SIGKILL at a spread of moments, then a restart.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <csignal>
#include <memory>
#include <string>
#include <thread>

#include "support/served_program.hpp"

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
    if (testing::VeskappPath().empty()) GTEST_SKIP() << "VESKAPP is not set";
    temp_ = std::make_unique<TempDatabase>(GetParam());
    if (!temp_->available()) GTEST_SKIP() << temp_->skip_reason();
  }

  void Start() {
    server_ = std::make_unique<testing::ServedProgram>(*temp_, GetParam());
    ASSERT_TRUE(server_->up()) << "the server did not come up";
  }

  void Kill() {
    server_->Stop(SIGKILL);
    server_.reset();
  }

  // The links as they stand, and as a fresh rebuild makes them.
  void ExpectLinksMatchAFreshRebuild(std::string_view moment) {
    SCOPED_TRACE(moment);
    std::string after_restart = server_->Links();
    EXPECT_EQ(server_->Call("POST", "/security-nfrs/links/rebuild").result_int(), 200);
    EXPECT_TRUE(after_restart == server_->Links()) << "the links after the restart differ from a fresh rebuild";
  }

  std::unique_ptr<TempDatabase> temp_;
  std::unique_ptr<testing::ServedProgram> server_;
};

INSTANTIATE_TEST_SUITE_P(Engines, KillRestart, ::testing::Values(Engine::SQLite, Engine::Postgres),
                         [](const ::testing::TestParamInfo<Engine>& p) { return testing::EngineName(p.param); });

TEST_P(KillRestart, LeavesLinksMatchingTheCatalogsWhereverAnImportOrRebuildIsCut) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(server_->Call("POST", "/security-nfrs/import", NFRFile("First")).result_int(), 200);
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
      auto client = server_->Send(step.method, step.path, step.body);
      std::this_thread::sleep_for(delay);
      Kill();
      ASSERT_NO_FATAL_FAILURE(Start());
      ExpectLinksMatchAFreshRebuild(moment);
    }
  }
}

}  // namespace
}  // namespace vesk::app
