// A server killed while it makes a SQLite backup leaves its temporary folder
// behind; the next start removes it and keeps what a running process owns:
// the real executable, its temporary folder pointed at one of the test's.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/served_program.hpp"

namespace vesk::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Engine;
using testing::TempDatabase;

class BackupKill : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::VeskappPath().empty()) GTEST_SKIP() << "VESKAPP is not set";
    tmp_ = fs::path(temp_.dir()) / "tmp";
    fs::create_directory(tmp_);
    // 48 MiB for the backup to copy and read back: its folder stays on disk
    // long enough to be seen.
    auto conn = db::Open(temp_.name());
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    auto made = (*conn)->Exec(
        "CREATE TABLE filler (bytes BLOB); "
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 48) "
        "INSERT INTO filler SELECT randomblob(1048576) FROM n");
    ASSERT_TRUE(made.ok()) << made.error().Message();
    ASSERT_TRUE((*conn)->Close().ok());
  }

  void Start() {
    server_ = std::make_unique<testing::ServedProgram>(
        temp_, Engine::SQLite, std::map<std::string, std::optional<std::string>>{{"TMPDIR", tmp_.string()}});
    if (server_->up()) return;
    std::string log = server_->Stop(SIGKILL);
    server_.reset();
    FAIL() << "the server did not come up: " << log;
  }

  void Kill() {
    server_->Stop(SIGKILL);
    server_.reset();
  }

  std::vector<std::string> BackupFolders() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(tmp_, ec)) {
      std::string name = e.path().filename().string();
      if (name.starts_with("veskapp-backup-")) out.push_back(std::move(name));
    }
    return out;
  }

  TempDatabase temp_{Engine::SQLite};
  fs::path tmp_;
  std::unique_ptr<testing::ServedProgram> server_;
};

TEST_F(BackupKill, TheFolderOfAServerKilledInTheMiddleIsGoneAfterTheNextStart) {
  // The kill comes as soon as the folder shows; should the backup have
  // finished in that instant, the next try catches it.
  std::vector<std::string> left;
  int server_pid = 0;
  for (int attempt = 0; attempt < 5 && left.empty(); ++attempt) {
    ASSERT_NO_FATAL_FAILURE(Start());
    server_pid = server_->pid();
    auto client = server_->Send("GET", "/utilities/backup", "");
    for (int polls = 0; polls < 600000 && BackupFolders().empty(); ++polls) std::this_thread::sleep_for(100us);
    Kill();
    left = BackupFolders();
  }
  ASSERT_EQ(left.size(), 1u) << "no kill came while the backup's folder was there";
  EXPECT_TRUE(left[0].starts_with(fmt::format("veskapp-backup-{}-", server_pid))) << left[0];

  // Another server's folder: this test process stands in for it.
  const std::string running = fmt::format("veskapp-backup-{}-Live00", ::getpid());
  fs::create_directory(tmp_ / running);

  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(BackupFolders(), std::vector<std::string>{running});
  Kill();
}

}  // namespace
}  // namespace vesk::app
