// The swap of a staged download, the rollback, the removal of the previous
// program and the restart's watch, with the small programs of
// update_child.cpp. Every health address is 127.0.0.1 at a port of the test's.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "support/process.hpp"
#include "update/update.hpp"
#include "update/update_internal.hpp"

namespace vesk::update {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class Folder {
 public:
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "vesk-swap-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path operator/(std::string_view name) const { return path_ / name; }

 private:
  fs::path path_;
};

void Write(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void CopyProgram(const std::string& from, const fs::path& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms::owner_all);
}

// What a child wrote about itself; waits for the file (the child writes it
// first thing).
struct ChildReport {
  int pid = -1;
  std::string fds;
};
ChildReport AwaitReport(const fs::path& path) {
  for (int i = 0; i < 500 && !fs::exists(path); ++i) std::this_thread::sleep_for(10ms);
  std::istringstream in(Read(path));
  ChildReport out;
  std::string word;
  in >> word >> out.pid;
  std::getline(in, word);
  std::getline(in, out.fds);
  return out;
}

// Stops a child that a successful watch left running.
void Stop(const ChildReport& child) {
  if (child.pid > 0) ::kill(child.pid, SIGKILL);
}

TEST(Swap, PutsTheDownloadInPlaceAndKeepsTheProgramAtTheOldPath) {
  for (bool leftover : {false, true}) {
    SCOPED_TRACE(leftover ? "with a leftover .old" : "without a leftover .old");
    Folder dir;
    Write(dir / "veskapp", "old program");
    Write(dir / ".veskapp-update-1", "new program");
    if (leftover) Write(dir / "veskapp.old", "from an earlier update");
    Staged staged{
        .path = (dir / ".veskapp-update-1").string(), .executable = (dir / "veskapp").string(), .version = "1.0.1"};

    auto swapped = staged.Swap();
    ASSERT_TRUE(swapped) << swapped.error().Message();
    EXPECT_EQ(swapped->Executable, (dir / "veskapp").string());
    EXPECT_EQ(swapped->Previous, (dir / "veskapp.old").string());
    EXPECT_EQ(swapped->Version, "1.0.1");
    EXPECT_EQ(Read(dir / "veskapp"), "new program");
    EXPECT_EQ(Read(dir / "veskapp.old"), "old program");
    EXPECT_FALSE(fs::exists(dir / ".veskapp-update-1"));
    EXPECT_TRUE(staged.path.empty()) << "a later Discard must remove nothing";
  }
}

TEST(Swap, AFailedRenameLeavesTheProgramInPlace) {
  Folder dir;
  Write(dir / "veskapp", "old program");
  Staged staged{
      .path = (dir / ".veskapp-update-gone").string(), .executable = (dir / "veskapp").string(), .version = "1.0.1"};
  auto swapped = staged.Swap();
  ASSERT_FALSE(swapped);
  EXPECT_TRUE(swapped.error().Message().starts_with("put the new program in place: rename "))
      << swapped.error().Message();
  EXPECT_EQ(Read(dir / "veskapp"), "old program");
  EXPECT_FALSE(staged.path.empty());
}

TEST(Swap, AMissingProgramCannotBeMovedAside) {
  Folder dir;
  Write(dir / ".veskapp-update-1", "new program");
  Staged staged{
      .path = (dir / ".veskapp-update-1").string(), .executable = (dir / "veskapp").string(), .version = "1.0.1"};
  auto swapped = staged.Swap();
  ASSERT_FALSE(swapped);
  EXPECT_TRUE(swapped.error().Message().starts_with("move the running program aside: ")) << swapped.error().Message();
  EXPECT_EQ(Read(dir / ".veskapp-update-1"), "new program");
}

TEST(Swap, RollbackPutsThePreviousProgramBack) {
  Folder dir;
  Write(dir / "veskapp", "old program");
  Write(dir / ".veskapp-update-1", "new program");
  Staged staged{
      .path = (dir / ".veskapp-update-1").string(), .executable = (dir / "veskapp").string(), .version = "1.0.1"};
  auto swapped = staged.Swap();
  ASSERT_TRUE(swapped);
  ASSERT_TRUE(swapped->Rollback());
  EXPECT_EQ(Read(dir / "veskapp"), "old program");
  EXPECT_FALSE(fs::exists(dir / "veskapp.old"));

  auto again = swapped->Rollback();
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Message().starts_with("restore the previous program: ")) << again.error().Message();
  EXPECT_EQ(Read(dir / "veskapp"), "old program");
}

TEST(RemovePrevious, StopsAfterTheFirstTryWithoutAnOldFile) {
  Folder dir;
  std::vector<std::chrono::milliseconds> slept;
  removeSchedule schedule{.sleep = [&](std::chrono::milliseconds d) { slept.push_back(d); }};
  EXPECT_EQ(removePrevious((dir / "veskapp").string(), schedule), 1);
  EXPECT_EQ(slept, std::vector<std::chrono::milliseconds>{65000ms}) << "only the wait before the first try";
}

TEST(RemovePrevious, DeletesTheOldFile) {
  Folder dir;
  Write(dir / "veskapp.old", "old program");
  removeSchedule schedule{.sleep = [](std::chrono::milliseconds) {}};
  EXPECT_EQ(removePrevious((dir / "veskapp").string(), schedule), 1);
  EXPECT_FALSE(fs::exists(dir / "veskapp.old"));
}

TEST(RemovePrevious, TriesThirtyTimesTwoSecondsApart) {
  Folder dir;
  // A non-empty folder at the ".old" path cannot be removed.
  fs::create_directories(dir / "veskapp.old" / "inside");
  std::vector<std::chrono::milliseconds> slept;
  removeSchedule schedule{.sleep = [&](std::chrono::milliseconds d) { slept.push_back(d); }};
  EXPECT_EQ(removePrevious((dir / "veskapp").string(), schedule), 30);
  ASSERT_EQ(slept.size(), 31u);
  EXPECT_EQ(slept.front(), 65000ms);
  for (std::size_t i = 1; i < slept.size(); ++i) EXPECT_EQ(slept[i], 2000ms);
}

TEST(HealthURL, AsksTheListenAddressOverLoopback) {
  struct Case {
    std::string listen;
    std::string host;
    std::optional<std::uint16_t> port;
    std::string authority;
  } cases[] = {
      {"127.0.0.1:8080", "127.0.0.1", 8080, "127.0.0.1:8080"},
      {":8080", "127.0.0.1", 8080, "127.0.0.1:8080"},
      {"0.0.0.0:9000", "127.0.0.1", 9000, "127.0.0.1:9000"},
      {"[::]:8080", "::1", 8080, "[::1]:8080"},
      {"[::1]:8080", "::1", 8080, "[::1]:8080"},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", 80, "[fe80::1%eth0]:80"},
      {"localhost:8080", "localhost", 8080, "localhost:8080"},
      {"localhost", "localhost", 80, "localhost"},
      {"a:b:c", "a:b:c", 80, "a:b:c"},
      {"", "", 80, ""},
      {"127.0.0.1:http", "127.0.0.1", std::nullopt, "127.0.0.1:http"},
      {"127.0.0.1:65536", "127.0.0.1", std::nullopt, "127.0.0.1:65536"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    const healthAddress got = healthURL(c.listen);
    EXPECT_EQ(got.host, c.host);
    EXPECT_EQ(got.port, c.port);
    EXPECT_EQ(got.authority, c.authority);
  }
}

TEST(Answers, CountsOnlyAnAnswer200) {
  Folder dir;
  const std::uint16_t port = testing::FreeLoopbackPort();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  EXPECT_FALSE(answers(healthClient{}, healthURL(listen))) << "nothing listens yet";
  auto started = startAndWait(CHILD_HEALTH, {(dir / "report").string(), listen}, healthURL(listen), 20s);
  ChildReport child = AwaitReport(dir / "report");
  ASSERT_TRUE(started) << started.error().Message();
  EXPECT_TRUE(answers(healthClient{}, healthURL(listen)));
  Stop(child);
}

TEST(StartAndWait, SucceedsOnceTheChildAnswersAndLeavesItOnlyTheStandardStreams) {
  Folder dir;
  // A descriptor of this process without close-on-exec must not reach the child.
  int stray = ::open((dir / "stray").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(stray, 3);
  const std::string listen = "127.0.0.1:" + std::to_string(testing::FreeLoopbackPort());
  auto started = startAndWait(CHILD_HEALTH, {(dir / "report").string(), listen}, healthURL(listen), 20s);
  ::close(stray);
  ChildReport child = AwaitReport(dir / "report");
  EXPECT_TRUE(started) << started.error().Message();
  EXPECT_EQ(child.fds, "fds 0 1 2");
  Stop(child);
}

TEST(StartAndWait, AChildThatEndsFirstFailsTheWait) {
  struct Case {
    const char* program;
    std::string want;
  } cases[] = {
      {CHILD_EXIT0, "the new program stopped before it answered: exited"},
      {CHILD_EXIT3, "the new program stopped before it answered: exit status 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    Folder dir;
    const std::string listen = "127.0.0.1:" + std::to_string(testing::FreeLoopbackPort());
    auto started = startAndWait(c.program, {(dir / "report").string(), listen}, healthURL(listen), 20s);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().Message(), c.want);
  }
}

TEST(StartAndWait, ASilentChildCountsAsStartedAtTheDeadline) {
  Folder dir;
  const std::string listen = "127.0.0.1:" + std::to_string(testing::FreeLoopbackPort());
  auto started = startAndWait(CHILD_SILENT, {(dir / "report").string(), listen}, healthURL(listen), 800ms);
  ChildReport child = AwaitReport(dir / "report");
  EXPECT_TRUE(started) << started.error().Message();
  ASSERT_GT(child.pid, 0);
  EXPECT_EQ(::kill(child.pid, 0), 0) << "the child keeps running after the wait";
  Stop(child);
}

TEST(StartAndWait, AProgramThatCannotStartFails) {
  Folder dir;
  auto started = startAndWait((dir / "missing").string(), {}, healthURL("127.0.0.1:1"), 1s);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Message(), "start " + (dir / "missing").string() + ": No such file or directory");
}

TEST(Restart, GoesBackToThePreviousProgramWhenTheNewOneEnds) {
  Folder dir;
  CopyProgram(CHILD_EXIT3, dir / "veskapp");
  CopyProgram(CHILD_HEALTH, dir / "veskapp.old");
  const Swap swap{
      .Executable = (dir / "veskapp").string(), .Previous = (dir / "veskapp.old").string(), .Version = "1.0.1"};
  const std::string listen = "127.0.0.1:" + std::to_string(testing::FreeLoopbackPort());
  auto restarted = restartWith(swap, listen, {(dir / "report").string(), listen}, 20s);
  ChildReport child = AwaitReport(dir / "report");
  EXPECT_TRUE(restarted) << restarted.error().Message();
  EXPECT_EQ(Read(dir / "veskapp"), Read(CHILD_HEALTH));
  EXPECT_FALSE(fs::exists(dir / "veskapp.old"));
  EXPECT_TRUE(answers(healthClient{}, healthURL(listen)));
  Stop(child);
}

TEST(Restart, FailsWhenThePreviousProgramEndsToo) {
  Folder dir;
  CopyProgram(CHILD_EXIT0, dir / "veskapp");
  CopyProgram(CHILD_EXIT3, dir / "veskapp.old");
  const Swap swap{
      .Executable = (dir / "veskapp").string(), .Previous = (dir / "veskapp.old").string(), .Version = "1.0.1"};
  const std::string listen = "127.0.0.1:" + std::to_string(testing::FreeLoopbackPort());
  auto restarted = restartWith(swap, listen, {(dir / "report").string(), listen}, 20s);
  ASSERT_FALSE(restarted);
  EXPECT_EQ(restarted.error().Message(), "the new program stopped before it answered: exit status 3");
  EXPECT_EQ(Read(dir / "veskapp"), Read(CHILD_EXIT3));
}

TEST(Restart, FailsWithBothCausesWhenThePreviousProgramIsGone) {
  Folder dir;
  CopyProgram(CHILD_EXIT0, dir / "veskapp");
  const Swap swap{
      .Executable = (dir / "veskapp").string(), .Previous = (dir / "veskapp.old").string(), .Version = "1.0.1"};
  const std::string listen = "127.0.0.1:" + std::to_string(testing::FreeLoopbackPort());
  auto restarted = restartWith(swap, listen, {(dir / "report").string(), listen}, 20s);
  ASSERT_FALSE(restarted);
  EXPECT_TRUE(restarted.error().Message().starts_with(
      "the new program stopped before it answered: exited; restore the previous program: rename "))
      << restarted.error().Message();
}

}  // namespace
}  // namespace vesk::update
