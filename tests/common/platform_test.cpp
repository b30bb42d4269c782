// The POSIX half of the platform seam, on real processes and folders.
#include "common/platform.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

namespace vesk::common {
namespace {

namespace fs = std::filesystem;

// The id of a process that has ended and been reaped.
ProcessID EndedProcessID() {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return static_cast<ProcessID>(child);
}

class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "vesk-platform-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = pattern;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};

TEST(Platform, TellsRunningProcessesFromEndedOnesAndRefusesIdsThatNameGroups) {
  struct Case {
    std::string why;
    ProcessID pid;
    bool running;
  };
  const Case cases[] = {
      {"this process", CurrentProcessID(), true},
      {"its parent", static_cast<ProcessID>(::getppid()), true},
      {"the first process, of whatever user", 1, true},
      {"an ended child", EndedProcessID(), false},
      {"0, this process's group to kill(2)", 0, false},
      {"beyond what pid_t holds, a negative id to kill(2)", std::numeric_limits<ProcessID>::max(), false},
      {"the largest pid_t", static_cast<ProcessID>(std::numeric_limits<pid_t>::max()), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(ProcessRunning(c.pid), c.running);
  }
  EXPECT_EQ(CurrentProcessID(), static_cast<ProcessID>(::getpid()));
}

TEST(Platform, MakesAFreshPrivateFolderUnderTheGivenPrefixEachTime) {
  Scratch scratch;
  auto first = MakeUniqueFolder(scratch.dir(), "veskapp-backup-7-");
  auto second = MakeUniqueFolder(scratch.dir(), "veskapp-backup-7-");
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_NE(*first, *second);
  for (const fs::path& made : {*first, *second}) {
    SCOPED_TRACE(made.string());
    EXPECT_EQ(made.parent_path(), scratch.dir());
    EXPECT_TRUE(made.filename().string().starts_with("veskapp-backup-7-"));
    EXPECT_GT(made.filename().string().size(), std::string("veskapp-backup-7-").size());
    EXPECT_TRUE(fs::is_directory(made));
    EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all);
  }
  auto nowhere = MakeUniqueFolder(scratch.dir() / "missing", "x-");
  ASSERT_FALSE(nowhere);
  EXPECT_TRUE(nowhere.error().Message().starts_with("mkdir " + (scratch.dir() / "missing" / "x-XXXXXX").string() + ": "))
      << nowhere.error().Message();
}

TEST(Platform, OwnFolderIsAFolderOfThisUserAndNotALinkToOne) {
  Scratch scratch;
  const fs::path folder = scratch.dir() / "folder";
  fs::create_directory(folder);
  std::ofstream(scratch.dir() / "file") << "x";
  fs::create_directory_symlink(folder, scratch.dir() / "link");
  struct Case {
    std::string name;
    bool own;
  };
  std::vector<Case> cases = {{"folder", true}, {"file", false}, {"link", false}, {"missing", false}};
  if (::geteuid() == 0) {
    // Only root can give a folder away; elsewhere this row cannot be made.
    fs::create_directory(scratch.dir() / "given away");
    ASSERT_EQ(::chown((scratch.dir() / "given away").c_str(), 65534, 65534), 0);
    cases.push_back({"given away", false});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsOwnFolder(scratch.dir() / c.name), c.own);
  }
}

}  // namespace
}  // namespace vesk::common
