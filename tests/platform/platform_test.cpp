// The platform seam on real processes, files, clocks and loopback sockets.
// The same cases run against either half (POSIX here, Windows under Wine or
// on Windows); the first block holds what only POSIX has.
#include "platform/platform.hpp"
#include "common/text.hpp"
#include "platform/reserved_names.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/write.hpp>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#endif

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/cancel.hpp"
#include "support/environment.hpp"
#include "support/held_file.hpp"

namespace vesk::platform {
namespace {

using common::ErrCanceled;
using common::Quote;
using common::Result;
using common::Status;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#ifndef _WIN32

// The id of a process that has ended and been reaped.
ProcessID EndedProcessID() {
  // The child leaves through _exit, which skips exit handlers and the flushing of stream buffers
  // copied from the test process. A plain exit could print buffered test output twice.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  // The wait below reaps the child. Without it the child would stay a zombie that still owns its
  // id, and kill(2) would report the id as present.
  int status = 0;
  ::waitpid(child, &status, 0);
  return static_cast<ProcessID>(child);
}

// Owns a folder made by mkdtemp and removes it with its contents at the end of the test, also when
// an ASSERT returns early.
class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "vesk-platform-test-XXXXXX").string();
    // mkdtemp replaces the six X's in the buffer it is given, so the pattern must be a writable
    // string, and afterwards it holds the real path.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = pattern;
  }
  ~Scratch() {
    // The error code overload keeps remove_all from throwing on a file system error, which in a
    // destructor would end the program.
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
  // The first process usually belongs to another user, so a signal probe is answered with a
  // refusal, not with "no such process"; it must still count as running. The rows after the ended
  // child must be turned away or found unused, since zero and negative ids mean groups of
  // processes to kill(2).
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
    // Masking with perms::all leaves the permission bits to compare: read, write and search for
    // the owner, nothing for group and others, which is mode 0700.
    EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all);
  }
  // The parent folder is missing, so no name gets made, and the error shows the pattern with its
  // X's still in place.
  auto nowhere = MakeUniqueFolder(scratch.dir() / "missing", "x-");
  ASSERT_FALSE(nowhere);
  EXPECT_TRUE(
      nowhere.error().Message().starts_with("mkdir " + (scratch.dir() / "missing" / "x-XXXXXX").string() + ": "))
      << nowhere.error().Message();
}

TEST(Platform, OwnFolderIsAFolderOfThisUserAndNotALinkToOne) {
  Scratch scratch;
  const fs::path folder = scratch.dir() / "folder";
  fs::create_directory(folder);
  std::ofstream(scratch.dir() / "file") << "x";
  // The link leads to a folder that would pass by itself, so this row fails if the check follows
  // links instead of looking at the link.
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

#endif  // _WIN32

// Whether process `pid` has ended; on POSIX an unreaped one counts, whose
// parent is gone and whose reaper may take its time.
bool Ended(ProcessID pid) {
  // A reaped process is settled here. What follows on POSIX deals with a zombie, which still has
  // an id although it no longer runs.
  if (!ProcessRunning(pid)) return true;
#ifdef _WIN32
  return false;
#else
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The line reads "4711 (name) Z ...", and the name may itself hold spaces and parentheses.
  // Searching for the last ")" skips it, and the state letter stands two characters further on.
  const std::size_t close = line.rfind(')');
  // If the process vanished before the file was opened, the line is empty and the answer is false.
  // A caller that polls gets true on its next look, from the check at the top.
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
#endif
}

// The helper program of these tests (platform_child.cpp).
fs::path ChildProgram() { return *PathFromUtf8(PLATFORM_CHILD); }

// A folder of the test's own, with a name no other system would spell the
// same: its path must reach the system as written.
class Folder {
 public:
  // Makes two nested folders with letters from different scripts, so that no single ANSI code page
  // covers the path. The random number keeps runs side by side apart.
  Folder() {
    std::random_device device;
    path_ = fs::temp_directory_path() / *PathFromUtf8("vesk-platform-" + std::to_string(device()) + "-Müller") /
            *PathFromUtf8("データ");
    fs::create_directories(path_);
  }
  ~Folder() {
    std::error_code ec;
    // Removes the parent, the folder with the random number, because removing path_ alone would
    // leave that outer folder behind.
    fs::remove_all(path_.parent_path(), ec);
  }
  // Takes UTF-8 and converts it, since std::filesystem reads a narrow string in the ANSI code page
  // on Windows. The result is a plain fs::path, so further parts beyond ASCII need PathFromUtf8
  // again. The name must be valid UTF-8, as the result is dereferenced unchecked.
  fs::path operator/(std::string_view name) const { return path_ / *PathFromUtf8(name); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Binary mode keeps line ends as they are on Windows. A file that cannot be opened reads as empty
// text, so callers that care about its existence check that separately.
std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Truncates an existing file. The stream is a temporary that closes at the end of the statement,
// so the content has left its buffer before the next line runs.
void Write(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

// Waits up to ten seconds for `ready` to hold, looking every 10 ms.
template <class Ready>
bool Eventually(Ready ready) {
  for (int i = 0; i < 1000; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One more look after the last pause, so that a condition met during those final 10 ms still
  // counts.
  return ready();
}

// The defaults allow 20 seconds and keep up to 1 << 20 = 1,048,576 bytes of output. Tests of the
// limit, the stop or the cut-off pass their own values.
Result<std::string> RunChild(std::vector<std::string> args, std::chrono::milliseconds limit = 20s,
                             const std::stop_token& stop = {}, std::size_t max_output = 1 << 20) {
  return RunForOutput(ChildProgram(), args, limit, stop, max_output);
}

TEST(Platform, MakesAPathOfUtf8AloneAndReadsItBack) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"plain", true},
      {"", true},
      {"J\xC3\xB6rg M\xC3\xBCller/\xE3\x83\x87\xE3\x83\xBC\xE3\x82\xBF", true},
      {"\xF0\x9F\x98\x80.db", true},  // beyond the first 65,536: a surrogate pair on Windows
      {"J\xF6rg.db", false},          // Latin-1, as an ANSI code page writes it
      {"\xFF", false},
      {"a\xC3", false},             // cut short
      {"\xC0\xAF", false},          // an overlong slash
      {"\xED\xA0\x80", false},      // a surrogate on its own
      {"\xF4\x90\x80\x80", false},  // beyond U+10FFFF
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Quote(c.text));
    auto path = PathFromUtf8(c.text);
    if (!c.valid) {
      ASSERT_FALSE(path);
      EXPECT_TRUE(path.error().Is(ErrNotUtf8));
      EXPECT_EQ(path.error().Message(), Quote(c.text) + ": not valid UTF-8");
      continue;
    }
    ASSERT_TRUE(path) << path.error().Message();
    std::string back = PathToUtf8(*path);
#ifdef _WIN32
    // Windows may hand the path back with backslashes, while the cases are written with slashes.
    // Changing them lets one table serve both systems.
    std::replace(back.begin(), back.end(), '\\', '/');
#endif
    EXPECT_EQ(back, c.text);
  }
}

TEST(Platform, HandsAChildItsArgumentsWhole) {
  // A Windows process receives one command line and splits it itself, so blanks, quotes,
  // backslashes before a quote and empty arguments need careful quoting to survive. "*?" would
  // show it if wildcards were expanded on the way.
  const std::vector<std::string> cases = {
      "plain",
      "two words",
      "",
      "a \"quoted\" word",
      "back\\slash",
      "trailing\\",
      "\\\"",
      "tab\there",
      "Müller データ",
      "*?",
      "--flag=value with spaces",
      // letters outside every ANSI code page's reach at once, and a path of them
      "-sqlite-path=C:\\Users\\Jörg Müller\\データ\\v.db",
      "Jörg Müller/データ",
  };
  // Both ways the program reads them: the seam's own, and main()'s argv as
  // the entry point hands it on.
  for (std::string mode : {"args", "main-args"}) {
    SCOPED_TRACE(mode);
    std::vector<std::string> args = {mode};
    args.insert(args.end(), cases.begin(), cases.end());
    auto out = RunChild(args);
    ASSERT_TRUE(out) << out.error().Message();
    std::vector<std::string> got;
    // The child ends every argument with a NUL instead of separating them, so an empty one is not
    // lost: the bytes "a", NUL, NUL, "b", NUL give "a", "" and "b".
    for (std::size_t start = 0; start < out->size();) {
      std::size_t end = out->find('\0', start);
      // Must stop the test here: with npos, end + 1 wraps round to 0 and the loop would start over
      // without end.
      ASSERT_NE(end, std::string::npos);
      got.push_back(out->substr(start, end - start));
      start = end + 1;
    }
    EXPECT_EQ(got, cases);
  }
}

TEST(Platform, KnowsItsExecutablePathUnderAFolderOfAnyNameAndThroughALink) {
  Folder dir;
  // Keeps the helper's extension, which Windows programs conventionally need and which is empty on
  // systems without one.
  const fs::path copy = dir / ("child" + PathToUtf8(ChildProgram().extension()));
  fs::copy_file(ChildProgram(), copy);
  fs::permissions(copy, fs::perms::owner_all);
  struct Case {
    std::string why;
    fs::path run;
  };
  std::vector<Case> cases = {{"the copy itself", copy}};
  std::error_code ec;
  fs::create_symlink(copy, dir / "link", ec);
  // Windows makes links for the privileged only; elsewhere this row holds.
  if (!ec) cases.push_back({"a link to it, resolved", dir / "link"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto out = RunForOutput(c.run, std::vector<std::string>{"exe"}, 20s, {}, 4096);
    ASSERT_TRUE(out) << out.error().Message();
    // Both rows expect the copy's resolved path. canonical is needed even for the copy itself,
    // because the temporary folder may be reached through a link.
    EXPECT_EQ(*out, PathToUtf8(fs::canonical(copy)));
  }
}

TEST(Platform, GivesAChildTheEnvironmentAndReadsItAsUtf8) {
  struct Case {
    std::string why;
    // With no value the variable is unset, which must stay distinct from an empty one: this
    // process reads nullopt, and the child prints "(none)".
    std::optional<std::string> value;
    std::string printed;
  };
  const Case cases[] = {
      {"a plain value", "plain", "plain"},
      {"letters beyond ASCII", "Müller データ", "Müller データ"},
      {"a path outside the ANSI code page", "C:\\Users\\Jörg Müller\\データ", "C:\\Users\\Jörg Müller\\データ"},
      {"not set", std::nullopt, "(none)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    testing::ScopedVariable variable("VESK_PLATFORM_TEST", c.value);
    // Read in this process first and then in a child, so a failure tells whether the reading or
    // the passing on went wrong.
    EXPECT_EQ(EnvironmentValue("VESK_PLATFORM_TEST"), c.value);
    auto out = RunChild({"env", "VESK_PLATFORM_TEST"});
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(*out, c.printed);
  }
}

TEST(Platform, TellsAProcessByItsStartFromALaterOneOfTheSameId) {
  const std::optional<std::uint64_t> own = ProcessStartTime(CurrentProcessID());
  ASSERT_TRUE(own);
  EXPECT_EQ(ProcessStartTime(CurrentProcessID()), own) << "the same for the process's life";
  EXPECT_EQ(ProcessStartTime(0), std::nullopt);
  // Lives outside the block because the id is looked up again after the child object is gone.
  ProcessID id = 0;
  {
    auto child = StartChild(ChildProgram(), std::vector<std::string>{"sleep"});
    ASSERT_TRUE(child) << child.error().Message();
    id = child->id();
    const std::optional<std::uint64_t> childs = ProcessStartTime(id);
    ASSERT_TRUE(childs);
    // Not strictly greater: start times have a limited resolution, and two processes started close
    // together can share a value.
    EXPECT_GE(*childs, *own) << "a later start counts higher";
    child->Kill();
    (void)child->Wait();
  }  // the last handle on it goes here
  EXPECT_TRUE(Eventually([&] { return !ProcessStartTime(id); })) << "none once it is gone";
}

#ifdef _WIN32
// A scanner opens a fresh file for a moment: the move and the removal wait
// for it, and say who held it when it holds on.
TEST(Platform, WaitsForAFileAnotherProgramHoldsForAMoment) {
  Folder dir;
  Write(dir / "fresh.exe", "new");
  Write(dir / "program.exe", "old");
  {
    // Held for 200 ms, so the rename succeeds only if it tries again after the first refusal
    // instead of giving up.
    testing::HeldFile scanner(dir / "fresh.exe", 200ms);
    ASSERT_TRUE(scanner.held());
    Status moved = RenameReplacing(dir / "fresh.exe", dir / "program.exe");
    EXPECT_TRUE(moved) << moved.error().Message();
  }
  EXPECT_EQ(Read(dir / "program.exe"), "new");
  {
    // This time the destination is held, where the round before held the source. Either one can
    // block a replacement on Windows.
    testing::HeldFile scanner(dir / "program.exe", 200ms);  // the file replaced
    ASSERT_TRUE(scanner.held());
    Write(dir / "fresh.exe", "newer");
    Status moved = RenameReplacing(dir / "fresh.exe", dir / "program.exe");
    EXPECT_TRUE(moved) << moved.error().Message();
  }
  EXPECT_EQ(Read(dir / "program.exe"), "newer");

  fs::create_directories(dir / "backup" / "inner");
  Write(dir / "backup" / "backup.db", "SQLite format 3");
  Write(dir / "backup" / "inner" / "more", "x");
  {
    // The held file sits inside the folder, so the wait must also cover the entries removed on the
    // way, not just the folder named in the call.
    testing::HeldFile scanner(dir / "backup" / "backup.db", 200ms);
    ASSERT_TRUE(scanner.held());
    Status removed = RemoveAll(dir / "backup");
    EXPECT_TRUE(removed) << removed.error().Message();
  }
  EXPECT_FALSE(fs::exists(dir / "backup"));
  EXPECT_TRUE(RemoveAll(dir / "backup")) << "a missing one is no failure";
}

TEST(Platform, SaysAFileIsInUseWhenAnotherProgramHoldsOnToIt) {
  Folder dir;
  Write(dir / "fresh.exe", "new");
  // No duration is given, so the file stays held through both attempts below, and they have to end
  // in an error.
  testing::HeldFile scanner(dir / "fresh.exe");
  ASSERT_TRUE(scanner.held());
  Status moved = RenameReplacing(dir / "fresh.exe", dir / "program.exe");
  ASSERT_FALSE(moved);
  EXPECT_TRUE(moved.error().Message().starts_with("the file is in use by another program")) << moved.error().Message();
  // A failed move leaves the source in place, so the caller can try again.
  EXPECT_TRUE(fs::exists(dir / "fresh.exe"));
  Status removed = RemoveAll(dir / "fresh.exe");
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().Message().starts_with("the file is in use by another program"))
      << removed.error().Message();
}

// A console of code page 437 or 850 would show UTF-8 as "JÃ¶rg".
TEST(Platform, ShowsUtf8OnTheConsoleWhileTheGuardLivesAndPutsTheEarlierCodePageBack) {
  if (::GetConsoleOutputCP() == 0) {
    // Wine lends a console its code page only on a terminal: ctest runs this
    // case once more under script(1), which lends it one, with VESK_TERMINAL.
    if (std::getenv("VESK_TERMINAL") == nullptr) GTEST_SKIP() << "no console code page off a terminal";
    FAIL() << "no console code page on a terminal";
  }
  const UINT outer = ::GetConsoleOutputCP();
  // Sets a page other than UTF-8 first. Otherwise a console that already used UTF-8 would look the
  // same before, during and after the guard.
  ASSERT_TRUE(::SetConsoleOutputCP(850));
  {
    Utf8Console console;
    EXPECT_EQ(::GetConsoleOutputCP(), static_cast<UINT>(CP_UTF8));
  }
  EXPECT_EQ(::GetConsoleOutputCP(), 850u) << "put back";
  {
    Utf8Console console;
    // After this the guard's destructor leaves the UTF-8 page set, unlike in the block above,
    // where 850 came back.
    console.Keep();  // handed on to a program on the same console
  }
  EXPECT_EQ(::GetConsoleOutputCP(), static_cast<UINT>(CP_UTF8)) << "kept";
  ::SetConsoleOutputCP(outer);
}
#endif

// The update manifest finds this build's program by the name, and only the
// Windows build needs TLS told to use the system's certificate store.
TEST(Platform, NamesItsBuildAsTheUpdateManifestDoes) {
  const std::string name(BuildPlatformName());
  const std::vector<std::string> known = {"linux-amd64", "linux-arm64", "windows-amd64"};
  EXPECT_NE(std::find(known.begin(), known.end(), name), known.end()) << name;
  // Compares in both directions: a Windows build must trust the native store, and a Linux build
  // must not claim to.
  EXPECT_EQ(TrustsNativeCertificateStore(), name.starts_with("windows-")) << name;
}

TEST(Platform, WritesAStreamsBytesUnchanged) {
  // No line break grows a carriage return, as a text-mode stream would add.
  const std::string text = "one\ntwo\r\nthree\n\n";
  auto out = RunChild({"write", text});
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, text);
}

TEST(Platform, StartsAChildWithTheStandardStreamsAloneAndTellsHowItEnded) {
  Folder dir;
  // Something this process holds open that a child could inherit.
#ifdef _WIN32
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // Opened as inheritable on purpose. A handle that is not inheritable would stay out of the child
  // anyway and the check would prove nothing.
  HANDLE stray_handle = ::CreateFileW((dir / "stray").c_str(), GENERIC_WRITE, 0, &inherit, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(stray_handle, INVALID_HANDLE_VALUE);
  const std::string stray = std::to_string(reinterpret_cast<std::uintptr_t>(stray_handle));
#else
  // Opened without O_CLOEXEC, so exec would keep it open. If the child finds it closed, that is
  // the doing of StartChild.
  const int stray_fd = ::open((dir / "stray").c_str(), O_CREAT | O_WRONLY, 0600);
  // Numbers 0 to 2 are the standard streams. A stray file in one of those places would be mistaken
  // for a stream the child is meant to have.
  ASSERT_GE(stray_fd, 3);
  const std::string stray = std::to_string(stray_fd);
#endif
  const std::string report = PathToUtf8(dir / "report");
  auto child = StartChild(ChildProgram(), std::vector<std::string>{"streams", report, stray});
  ASSERT_TRUE(child) << child.error().Message();
  EXPECT_NE(child->id(), 0u);
  Status ended = child->Wait();
#ifdef _WIN32
  ::CloseHandle(stray_handle);
#else
  ::close(stray_fd);
#endif
  // Wait reports a status other than 0 as an error whose text carries the number. The helper ends
  // its "streams" mode with 3, so this failure is the expected outcome.
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().Message(), "exit status 3");
  // The helper adds "open " or "closed " for input, output and error in turn, then the word on the
  // stray one.
  EXPECT_EQ(Read(dir / "report"), "open open open stray closed");

  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> error;  // none: status 0
  };
  const Case cases[] = {
      {{"exit", "0"}, std::nullopt},
      {{"exit", "7"}, "exit status 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto started = StartChild(ChildProgram(), c.args);
    ASSERT_TRUE(started) << started.error().Message();
    Status waited = started->Wait();
    // Turns success into nullopt and failure into its message, so both rows go through one
    // comparison.
    EXPECT_EQ(waited.ok() ? std::nullopt : std::optional(waited.error().Message()), c.error);
  }
}

TEST(Platform, KillsAChildAtOnceAndForgetsItOnceItHasEnded) {
  auto child = StartChild(ChildProgram(), std::vector<std::string>{"sleep"});
  ASSERT_TRUE(child) << child.error().Message();
  const ProcessID id = child->id();
  EXPECT_TRUE(ProcessRunning(id));
  EXPECT_TRUE(ProcessRunning(CurrentProcessID()));
  EXPECT_FALSE(ProcessRunning(0));
  child->Kill();
  // The wait also reaps the child on POSIX. Before that, its id would still be taken, and the last
  // check of this test could find it running.
  Status ended = child->Wait();
  ASSERT_FALSE(ended);
#ifdef _WIN32
  EXPECT_EQ(ended.error().Message(), "exit status 1");
#else
  EXPECT_EQ(ended.error().Message(), "signal: Killed");
#endif
  EXPECT_FALSE(ProcessRunning(id));
}

TEST(Platform, RefusesToStartAProgramThatIsNotThere) {
  Folder dir;
  auto child = StartChild(dir / "missing", std::vector<std::string>{});
  ASSERT_FALSE(child);
  // A missing program is reported by StartChild itself. On POSIX the failure arises in exec, after
  // the fork, so it has to travel back instead of showing up as a child that ended badly.
  EXPECT_TRUE(IsNotFound(child.error())) << child.error().Message();

  auto run = RunForOutput(dir / "missing", std::vector<std::string>{}, 5s, {}, 16);
  ASSERT_FALSE(run);
  EXPECT_TRUE(run.error().Message().starts_with("fork/exec " + PathToUtf8(dir / "missing") + ": "))
      << run.error().Message();
}

TEST(Platform, RunsAProgramForItsOutputAndTellsHowItEnded) {
  struct Case {
    std::string why;
    std::vector<std::string> args;
    std::size_t max_output;
    std::string output;  // when it ends with status 0
    std::string error;   // else
  };
  // The flood of 300,000 bytes is more than a pipe normally buffers. If reading stopped at the
  // 1,000 bytes kept, the child would block in its write and run into the time limit; with the
  // rest drained it ends with status 0.
  const Case cases[] = {
      {"a version line", {"write", "1.2.3\n"}, 64, "1.2.3\n", ""},
      {"more than is kept: the rest drained", {"flood", "300000"}, 1000, std::string(1000, 'x'), ""},
      {"nothing printed", {"exit", "0"}, 64, "", ""},
      {"a failing status", {"exit", "3"}, 64, "", "exit status 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto out = RunChild(c.args, 20s, {}, c.max_output);
    if (c.error.empty()) {
      ASSERT_TRUE(out) << out.error().Message();
      EXPECT_EQ(*out, c.output);
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().Message(), c.error);
    }
  }
}

TEST(Platform, StopsARunAtItsLimitAndAtAStopWithWhateverItStarted) {
  Folder dir;
  const std::string report = PathToUtf8(dir / "grandchild");
  {
    SCOPED_TRACE("at the limit");
    // The helper starts a second process that shares its output, and then sleeps. Stopping just
    // the direct child would leave that one running with the pipe open.
    auto out = RunChild({"grandchild", report}, 5s);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Message(), "still running after 5s; stopped");
    ASSERT_TRUE(fs::exists(dir / "grandchild")) << "the child started its own child first";
    // The helper writes the id under a temporary name and renames it, so a report that exists is
    // complete.
    const ProcessID grandchild = static_cast<ProcessID>(std::stoul(Read(dir / "grandchild")));
    EXPECT_TRUE(Eventually([&] { return Ended(grandchild); })) << "the child's own child ended too";
  }
  {
    SCOPED_TRACE("at a stop");
    std::stop_source stop;
    std::thread stopper([&] {
      std::this_thread::sleep_for(300ms);
      stop.request_stop();
    });
    // The limit of 60 s lies far beyond the 300 ms after which the stop comes, so the run can only
    // end in time by the stop.
    auto out = RunChild({"sleep"}, 60s, stop.get_token());
    // Joined before the assertions: a failing ASSERT returns from the test, and destroying a
    // std::thread that is still joinable terminates the program.
    stopper.join();
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().Is(ErrCanceled)) << out.error().Message();
  }
  {
    SCOPED_TRACE("stopped before it began");
    std::stop_source stop;
    stop.request_stop();
    // The token is already stopped, so no later event will wake the run. It has to look at the
    // token's state itself, or it would sleep for the full limit.
    auto out = RunChild({"sleep"}, 60s, stop.get_token());
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().Is(ErrCanceled)) << out.error().Message();
  }
}

TEST(Platform, CreatesFilesOfUniqueNamesAndWritesThemToTheDisk) {
  Folder dir;
  auto first = CreateUniqueFile(dir.path(), ".veskapp-update-", ".exe");
  auto second = CreateUniqueFile(dir.path(), ".veskapp-update-", ".exe");
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_NE(first->path, second->path);
  // Points into the two results instead of copying them, since the files they own are still needed
  // open below.
  for (NewFile* made : {&*first, &*second}) {
    const std::string name = PathToUtf8(made->path.filename());
    SCOPED_TRACE(name);
    EXPECT_EQ(made->path.parent_path(), dir.path());
    // 16 characters of prefix, 16 of random name and 4 of ".exe" make 36. The prefix happens to be
    // as long as the random part, which is why the check below takes substr(16, 16).
    ASSERT_EQ(name.size(), std::string(".veskapp-update-").size() + 16 + 4);
    EXPECT_TRUE(name.starts_with(".veskapp-update-") && name.ends_with(".exe"));
    EXPECT_EQ(name.substr(16, 16).find_first_not_of("0123456789abcdef"), std::string::npos);
#ifndef _WIN32
    // Read and write for the owner alone, mode 0600, regardless of how open the folder is.
    EXPECT_EQ(fs::status(made->path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
  }
  ASSERT_TRUE(first->file.Write("program "));
  ASSERT_TRUE(first->file.Write("bytes\n"));
  ASSERT_TRUE(first->file.Flush());
  ASSERT_TRUE(first->file.Close());
  // A second Close reports a failure instead of closing a descriptor number that may by then
  // belong to another file.
  EXPECT_FALSE(first->file.Close()) << "closed once only";
  EXPECT_EQ(Read(first->path), "program bytes\n");

  auto nowhere = CreateUniqueFile(dir / "missing", "x-", "");
  ASSERT_FALSE(nowhere);
  EXPECT_TRUE(IsNotFound(nowhere.error())) << nowhere.error().Message();
  EXPECT_TRUE(nowhere.error().Message().starts_with("open " + PathToUtf8(dir / "missing")))
      << nowhere.error().Message();
  EXPECT_TRUE(nowhere.error().Message().ends_with(": No such file or directory")) << nowhere.error().Message();
}

TEST(Platform, ReadsAWholeFileAndTellsAMissingOneFromAnUnreadableOne) {
  Folder dir;
  const std::string big(200000, 'b');
  Write(dir / "file", big);
  fs::create_directory(dir / "folder");
  auto read = ReadWholeFile(dir / "file");
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(*read, big);
  // Each in the same words on every system, whatever the user's language.
  auto missing = ReadWholeFile(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error())) << missing.error().Message();
  EXPECT_EQ(missing.error().Message(), "No such file or directory");
  // Here a folder on the way is missing, not the file itself. Windows has a separate error code
  // for that, and both must come out as not found.
  auto below = ReadWholeFile(dir / "missing" / "file");
  ASSERT_FALSE(below);
  EXPECT_TRUE(IsNotFound(below.error())) << below.error().Message();
  EXPECT_EQ(below.error().Message(), "No such file or directory");
  // Systems differ here: POSIX opens a folder and fails on the read, while Windows normally
  // refuses the open as access denied. The caller must see neither "missing" nor "denied".
  auto folder = ReadWholeFile(dir / "folder");
  ASSERT_FALSE(folder);
  EXPECT_FALSE(IsNotFound(folder.error())) << folder.error().Message();
  EXPECT_FALSE(IsAccessDenied(folder.error())) << folder.error().Message();
  EXPECT_EQ(folder.error().Message(), "Is a directory");
  // Windows answers these names with a device, read as empty or never
  // ending; refused on every system, also where such a file exists.
#ifndef _WIN32
  Write(dir / "nul", "a file of that name");
#endif
  // The names mix upper and lower case and carry extensions, because "CON.txt" means the device
  // just as "con" does.
  for (std::string_view device : {"nul", "CON.txt", "aux", "com1.json"}) {
    SCOPED_TRACE(device);
    auto got = ReadWholeFile(dir / device);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(ErrReservedName)) << got.error().Message();
  }
}

TEST(Platform, ReadsEveryByteOfAFileWhateverItsSize) {
  Folder dir;
  std::string varied;
  // The term i / 251 shifts the pattern slowly: at i = 251 the byte is (1757 + 1) % 256 = 222, not
  // 221. Without it the bytes would repeat every 256, and a block read twice or out of order would
  // go unnoticed.
  for (int i = 0; i < 200003; ++i) varied.push_back(static_cast<char>((i * 7 + i / 251) % 256));
  // Covers an empty file, a single byte, exactly 65,536 bytes and one more, where a reader that
  // works in blocks could drop or repeat the tail.
  const std::string sizes[] = {"", "x", std::string(65536, 'c'), std::string(65537, 'd'), varied};
  for (const std::string& content : sizes) {
    SCOPED_TRACE(content.size());
    Write(dir / "file", content);
    auto read = ReadWholeFile(dir / "file");
    ASSERT_TRUE(read) << read.error().Message();
    EXPECT_EQ(*read, content);
  }
#ifdef __linux__
  // A file that reports no size until it is read.
  auto status = ReadWholeFile("/proc/self/status");
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_TRUE(status->starts_with("Name:")) << *status;
  EXPECT_TRUE(status->ends_with("\n"));
#endif
}

TEST(Platform, ReplacesAFileByRenameAndLinksASecondName) {
  Folder dir;
  struct Case {
    std::string why;
    bool target_exists;
  };
  // The second round writes "old" to the target first, so reading "new" afterwards proves a
  // replacement and not a leftover of the first round.
  for (const Case& c : {Case{"to a free name", false}, Case{"over an existing file", true}}) {
    SCOPED_TRACE(c.why);
    Write(dir / "new", "new");
    if (c.target_exists) Write(dir / "target", "old");
    ASSERT_TRUE(RenameReplacing(dir / "new", dir / "target"));
    EXPECT_EQ(Read(dir / "target"), "new");
    EXPECT_FALSE(fs::exists(dir / "new"));
  }
  auto from_missing = RenameReplacing(dir / "missing", dir / "target");
  ASSERT_FALSE(from_missing);
  EXPECT_TRUE(IsNotFound(from_missing.error())) << from_missing.error().Message();

  ASSERT_TRUE(HardLink(dir / "target", dir / "second"));
  // Removes the first name. With a hard link the data stays for as long as one name remains,
  // whereas a symbolic link would now lead nowhere.
  fs::remove(dir / "target");
  EXPECT_EQ(Read(dir / "second"), "new") << "the content lives on under the second name";
  Write(dir / "taken", "x");
  // Unlike RenameReplacing, a link must not overwrite, so a taken name is an error that callers
  // can tell from others.
  auto taken = HardLink(dir / "second", dir / "taken");
  ASSERT_FALSE(taken);
  EXPECT_TRUE(IsAlreadyExists(taken.error())) << taken.error().Message();
  EXPECT_TRUE(MakeExecutable(dir / "second"));
  SyncFolder(dir.path());
}

TEST(Platform, ReplacesARunningProgramsFileExactlyWhereItSaysItCan) {
  Folder dir;
  const fs::path program = dir / ("running" + PathToUtf8(ChildProgram().extension()));
  // Works on a copy, since the file is about to be replaced and the other tests still need the
  // helper.
  fs::copy_file(ChildProgram(), program);
  fs::permissions(program, fs::perms::owner_all);
  auto child = StartChild(program, std::vector<std::string>{"sleep"});
  ASSERT_TRUE(child) << child.error().Message();
  Write(dir / "new", "new program");
  Status replaced = RenameReplacing(dir / "new", program);
  // Holds both ways: where the function says yes the rename must succeed, and where it says no the
  // rename must fail.
  EXPECT_EQ(replaced.ok(), RunningProgramReplaceable()) << (replaced ? "" : replaced.error().Message());
  // Renamed aside, it frees its name everywhere.
  if (!replaced) {
    // A system that refuses to overwrite a running program may still let it be renamed, which
    // frees the name for the new file. By now program may have been moved, but the child keeps
    // running from it.
    EXPECT_TRUE(RenameReplacing(program, dir / "aside"));
    EXPECT_TRUE(RenameReplacing(dir / "new", program));
  }
  EXPECT_EQ(Read(program), "new program");
  // Ended and awaited before the folder is cleaned up, because Windows does not delete the file of
  // a running program.
  child->Kill();
  (void)child->Wait();
}

TEST(Platform, MakesMissingFoldersAndRefusesAFileInTheWay) {
  Folder dir;
  const fs::path nested = dir / "exports" / *PathFromUtf8("jira") / *PathFromUtf8("ü");
  ASSERT_TRUE(MakeFolders(nested, static_cast<fs::perms>(0750)));
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_TRUE(MakeFolders(nested, static_cast<fs::perms>(0750))) << "an existing folder is fine";
#ifndef _WIN32
  // umask can be read only by setting it, so it is set to 0 for a moment and put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // "exports" is a folder made on the way to the nested one, so this shows that intermediate
  // folders get the mode too. With a mask of 022 the result is 0750, with 077 it is 0700.
  EXPECT_EQ(static_cast<mode_t>(fs::status(dir / "exports").permissions()), 0750 & ~mask);
#endif
  Write(dir / "blocker", "x");
  // A file cannot hold a folder, so the call must fail instead of taking the existing name for a
  // folder already made.
  EXPECT_FALSE(MakeFolders(dir / "blocker" / *PathFromUtf8("below"), static_cast<fs::perms>(0750)));
}

TEST(Platform, MakesPrivateFoldersOfUniqueNamesAndKnowsItsOwn) {
  Folder dir;
  auto first = MakeUniqueFolder(dir.path(), "veskapp-backup-7-");
  auto second = MakeUniqueFolder(dir.path(), "veskapp-backup-7-");
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_NE(*first, *second);
  for (const fs::path& made : {*first, *second}) {
    const std::string name = PathToUtf8(made.filename());
    SCOPED_TRACE(name);
    EXPECT_EQ(made.parent_path(), dir.path());
    ASSERT_GT(name.size(), std::string("veskapp-backup-7-").size());
    // The prefix is 17 characters long, so the check starts at the random part and accepts nothing
    // but letters and digits.
    EXPECT_EQ(name.substr(17).find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
              std::string::npos);
    EXPECT_TRUE(IsOwnFolder(made));
    // What the folder holds is this user's alone too.
    Write(made / "inside", "x");
    EXPECT_EQ(Read(made / "inside"), "x");
  }
  Write(dir / "file", "x");
  EXPECT_FALSE(IsOwnFolder(dir / "file"));
  EXPECT_FALSE(IsOwnFolder(dir / "missing"));
  auto nowhere = MakeUniqueFolder(dir / "missing", "x-");
  ASSERT_FALSE(nowhere);
  // The message shows the X's of the pattern on both systems, even where the name is not made by
  // mkdtemp.
  EXPECT_TRUE(nowhere.error().Message().starts_with("mkdir " + PathToUtf8(dir / "missing" / "x-XXXXXX") + ": "))
      << nowhere.error().Message();
}

TEST(Platform, BreaksTimesDownInUtcAndInTheLocalZoneThatPosixReadsFromTZ) {
  const std::time_t t = 1700000000;  // 2023-11-14 22:13:20 UTC, a Tuesday
  auto utc = UtcTime(t);
  ASSERT_TRUE(utc);
  // tm counts years from 1900, months from 0 and weekdays from Sunday as 0, so 2023, November and
  // Tuesday become 123, 10 and 2.
  EXPECT_EQ((std::array<int, 7>{utc->tm_year, utc->tm_mon, utc->tm_mday, utc->tm_hour, utc->tm_min, utc->tm_sec,
                                utc->tm_wday}),
            (std::array<int, 7>{123, 10, 14, 22, 13, 20, 2}));
  EXPECT_EQ(TimeFromUtc(*utc), t);
  struct Case {
    const char* tz;
    // Seconds east of UTC, the opposite sign to TZ: "XYZ-5:30" lies east and gives 5 * 3600 + 30 *
    // 60 = 19800. Adding that to 22:13:20 on the 14th gives 03:43:20 on the 15th.
    long offset;
    std::array<int, 4> day_hour_min_sec;
  };
  // POSIX reads these forms, and a zone set between two calls must show;
  // Windows takes the zone from the system whatever TZ says.
  const Case cases[] = {
      {"XYZ-5:30", 19800, {15, 3, 43, 20}},
      {"ABC+3", -10800, {14, 19, 13, 20}},
      {"UTC0", 0, {14, 22, 13, 20}},
  };
#ifdef _WIN32
  // Taken before TZ is changed, so that the loop can show the Windows results staying the same for
  // all three settings.
  const auto system = LocalTime(t);
  ASSERT_TRUE(system);
  const long system_offset = LocalOffsetSeconds(t);
  const std::string system_zone = LocalZoneAbbreviation(t);
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    testing::ScopedVariable tz("TZ", c.tz);
    auto local = LocalTime(t);
    ASSERT_TRUE(local);
#ifdef _WIN32
    EXPECT_EQ((std::array<int, 4>{local->tm_mday, local->tm_hour, local->tm_min, local->tm_sec}),
              (std::array<int, 4>{system->tm_mday, system->tm_hour, system->tm_min, system->tm_sec}));
    EXPECT_EQ(LocalOffsetSeconds(t), system_offset);
    EXPECT_EQ(LocalZoneAbbreviation(t), system_zone);
#else
    EXPECT_EQ((std::array<int, 4>{local->tm_mday, local->tm_hour, local->tm_min, local->tm_sec}), c.day_hour_min_sec);
    EXPECT_EQ(LocalOffsetSeconds(t), c.offset);
    // The abbreviations in these rows are three letters long, so the front of the TZ text is the
    // expected name.
    EXPECT_EQ(LocalZoneAbbreviation(t), std::string(c.tz).substr(0, 3));
#endif
  }
}

TEST(Platform, ReadsTheThreeHttpDateFormsWholeAsUtc) {
  constexpr const char* kImf = "%a, %d %b %Y %H:%M:%S GMT";
  // The year has two digits here. By the POSIX rule for %y, 69 to 99 belong to the 1900s, so 94 is
  // read as 1994.
  constexpr const char* kRfc850 = "%A, %d-%b-%y %H:%M:%S GMT";
  constexpr const char* kAsctime = "%a %b %e %H:%M:%S %Y";
  struct Case {
    const char* text;
    const char* format;
    std::optional<std::time_t> want;
  };
  // The first three rows spell the same instant in three ways and must give one number. The
  // refused rows show that text left over after the format, or a missing part such as the seconds,
  // is an error and not a partial result.
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", kImf, 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", kRfc850, 784111777},
      {"Sun Nov  6 08:49:37 1994", kAsctime, 784111777},
      {"Thu, 01 Jan 1970 00:00:00 GMT", kImf, 0},
      {"Tue, 14 Nov 2023 22:13:20 GMT", kImf, 1700000000},
      {"Sun, 06 Nov 1994 08:49:37 GMT and more", kImf, std::nullopt},
      {"Sun, 06 Nov 1994 08:49 GMT", kImf, std::nullopt},
      {"yesterday", kImf, std::nullopt},
      {"", kImf, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseUtcTime(c.text, c.format), c.want);
  }
}

TEST(Platform, ReadsAndWritesAddressesInTheirStrictForms) {
  struct Case {
    std::string text;
    std::optional<std::string> written;  // none: refused
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"203.0.113.10", "203.0.113.10"},
      {"::1", "::1"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"0x7f.1", std::nullopt},
      {"2130706433", std::nullopt},
      {"127.1", std::nullopt},
      {"1.2.3.4:80", std::nullopt},
      {"[::1]", std::nullopt},
      {"fe80::1%1", std::nullopt},
      {"", std::nullopt},
      {std::string(47, '1'), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = ParseNetAddress(c.text);
    ASSERT_EQ(parsed.has_value(), c.written.has_value());
    if (parsed) {
      EXPECT_EQ(FormatNetAddress(*parsed), *c.written);
    }
  }
  boost::asio::ip::tcp::endpoint v6(boost::asio::ip::make_address("2001:db8::1"), 443);
  auto endpoint = EndpointOf(v6.data(), v6.size());
  ASSERT_TRUE(endpoint);
  // The port is stored in network byte order inside the socket address, so getting 443 back shows
  // that it was converted.
  EXPECT_EQ(*endpoint, (NetEndpoint{*ParseNetAddress("2001:db8::1"), 443}));
  // In an IPv6 socket address the first 8 bytes hold the family, port and flow label, so the
  // address itself would lie beyond the given length.
  EXPECT_FALSE(EndpointOf(v6.data(), 8)) << "too short for its family";
  EXPECT_FALSE(EndpointOf(nullptr, 0));
}

TEST(Platform, LooksUpANumericHostWithoutAskingAResolver) {
  for (bool numeric_only : {true, false}) {
    SCOPED_TRACE(numeric_only ? "numeric only" : "any host");
    auto v4 = LookUpHost("127.0.0.1", numeric_only);
    ASSERT_TRUE(v4) << v4.error().Message();
    ASSERT_FALSE(v4->empty());
    EXPECT_EQ(v4->front(), *ParseNetAddress("127.0.0.1"));
  }
  // The name is refused because it is not a number. The .invalid domain is reserved, so it would
  // not resolve either, and the test leaves that lookup out.
  EXPECT_FALSE(LookUpHost("veskapp.invalid", true)) << "a name is never looked up when only numbers may be";
}

// A loopback listener and the connections it accepted.
class Loopback {
 public:
  // Port 0 lets the system choose a free one, which port() then reports, so tests running side by
  // side do not collide.
  Loopback() : acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {}
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  boost::asio::ip::tcp::socket Accept() { return acceptor_.accept(); }
  // Can be called before Accept on the same thread: the system completes the connection into the
  // listener's queue, and Accept picks it up later.
  boost::asio::ip::tcp::socket Client() {
    boost::asio::ip::tcp::socket client(ioc_);
    client.connect({boost::asio::ip::make_address("127.0.0.1"), port()});
    return client;
  }

 private:
  // Declared before the acceptor, which uses it, so it is built first and destroyed last. Sockets
  // from Accept and Client use it as well and must not outlive this object.
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
};

NetEndpoint LoopbackAt(std::uint16_t port) { return {*ParseNetAddress("127.0.0.1"), port}; }

TEST(Platform, ConnectsToALoopbackListenerAndSpeaksOverIt) {
  Loopback listener;
  auto connected = ConnectSocket(LoopbackAt(listener.port()), 10s);
  ASSERT_TRUE(connected) << connected.error().Message();
  boost::asio::ip::tcp::socket server = listener.Accept();
  // A fixed point in time shared by the calls below, so the wait does not start afresh with each
  // of them.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  ASSERT_TRUE(SendAll(*connected, "ping", deadline));
  char got[4];
  boost::asio::read(server, boost::asio::buffer(got));
  EXPECT_EQ(std::string(got, 4), "ping");

  char buffer[16];
  // Nothing has been sent yet, so this must run out. The exchange after it shows that a timeout
  // leaves the connection usable.
  auto nothing = ReceiveSome(*connected, buffer, std::chrono::steady_clock::now() + 100ms);
  ASSERT_FALSE(nothing);
  EXPECT_TRUE(nothing.error().Is(ErrTimedOut));
  boost::asio::write(server, boost::asio::buffer(std::string_view("pong")));
  std::string answer;
  // TCP keeps no message borders, so the four bytes may arrive in several pieces and are collected
  // until complete.
  while (answer.size() < 4) {
    auto n = ReceiveSome(*connected, buffer, deadline);
    ASSERT_TRUE(n) << n.error().Message();
    ASSERT_GT(*n, 0u);
    answer.append(buffer, *n);
  }
  EXPECT_EQ(answer, "pong");
  server.close();
  // The end of the stream is a success with zero bytes, which callers can tell from the timeout
  // above, an error.
  auto end = ReceiveSome(*connected, buffer, deadline);
  ASSERT_TRUE(end) << end.error().Message();
  EXPECT_EQ(*end, 0u) << "the end of the stream";
  EXPECT_TRUE(CloseSocket(*connected));
}

TEST(Platform, IsRefusedByALoopbackPortNobodyListensOnAndStopsWhenAsked) {
  std::uint16_t closed_port = 0;
  {
    // Binds a port and gives it up again at the end of the block, which yields a number that very
    // likely has no listener.
    Loopback gone;
    closed_port = gone.port();
  }
  auto refused = ConnectSocket(LoopbackAt(closed_port), 20s);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().Is(ErrTimedOut)) << refused.error().Message();
  EXPECT_FALSE(refused.error().Is(ErrCanceled)) << refused.error().Message();
  EXPECT_NE(refused.error().As<SystemError>(), nullptr) << "the system's own reason";

  std::stop_source stop;
  stop.request_stop();
  Loopback listener;
  // The listener is there and would take the connection, so the error can only come from the stop
  // requested beforehand.
  auto stopped = ConnectSocket(LoopbackAt(listener.port()), 10s, stop.get_token());
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(ErrCanceled));
}

TEST(Platform, SeesAPeerGoneByItsEndOrAResetAndNotAHalfCloseBehindAPipelinedRequest) {
  using boost::asio::ip::tcp;
  Loopback listener;
  // Asks about one socket and returns its answer. end_counts says whether the end of the client's
  // stream alone is enough to call it gone. The const_cast is needed because native_handle is not
  // a const member.
  auto gone = [](const tcp::socket& server, bool end_counts) -> bool {
    const PeerWatch watch[] = {
        {static_cast<NativeSocket>(const_cast<tcp::socket&>(server).native_handle()), end_counts}};
    return PeersGone(watch)[0];
  };
  {
    SCOPED_TRACE("a quiet client");
    tcp::socket client = listener.Client();
    tcp::socket server = listener.Accept();
    EXPECT_FALSE(gone(server, true));
    EXPECT_FALSE(gone(server, false));
  }
  {
    SCOPED_TRACE("a client that sent more and stays");
    tcp::socket client = listener.Client();
    tcp::socket server = listener.Accept();
    boost::asio::write(client, boost::asio::buffer(std::string_view("GET /next HTTP/1.1\r\n")));
    // Waits for the bytes to arrive; otherwise the checks below might see a connection as quiet as
    // in the block before.
    ASSERT_TRUE(Eventually([&] { return server.available() > 0; }));
    EXPECT_FALSE(gone(server, true));
    EXPECT_FALSE(gone(server, false));
  }
  {
    SCOPED_TRACE("a closed client");
    tcp::socket client = listener.Client();
    tcp::socket server = listener.Accept();
    client.close();
    // The client's end takes a moment to arrive even on loopback, so the first look may come too
    // early.
    EXPECT_TRUE(Eventually([&] { return gone(server, true); }));
    EXPECT_FALSE(gone(server, false)) << "an end alone may be a pipelining client's half-close";
  }
  {
    SCOPED_TRACE("a reset");
    tcp::socket client = listener.Client();
    tcp::socket server = listener.Accept();
    // Lingering for zero seconds makes close send a reset instead of the normal end. A reset means
    // that the connection is dead in both directions, so it counts even when an end alone does
    // not.
    client.set_option(boost::asio::socket_base::linger(true, 0));
    client.close();
    EXPECT_TRUE(Eventually([&] { return gone(server, false); }));
    EXPECT_TRUE(gone(server, true));
  }
  {
    SCOPED_TRACE("a pipelined request, then a half-close");
    tcp::socket client = listener.Client();
    tcp::socket server = listener.Accept();
    boost::asio::write(client, boost::asio::buffer(std::string_view("GET /next HTTP/1.1\r\nHost: x\r\n\r\n")));
    client.shutdown(tcp::socket::shutdown_send);
    // The end behind unread bytes: Linux tells it; where the system cannot,
    // the watch waits for the handler's own read.
    const bool seen = Eventually([&] { return gone(server, true); });
#ifndef _WIN32
    EXPECT_TRUE(seen);
#endif
    if (seen) {
      EXPECT_FALSE(gone(server, false));
    }
    char next[8];
    // Takes at most 8 bytes and leaves the rest of the request unread, so the following check
    // still has data waiting in front of the end.
    server.read_some(boost::asio::buffer(next));
    EXPECT_FALSE(gone(server, false)) << "the pipelined request is still there";
  }
}

TEST(Platform, AShutdownEndsAReadBlockedOnAnotherThread) {
  using boost::asio::ip::tcp;
  Loopback listener;
  struct Case {
    const char* why;
    SocketWays ways;
  };
  for (const Case& c : {Case{"receive only", SocketWays::Receive}, Case{"both ways", SocketWays::Both}}) {
    SCOPED_TRACE(c.why);
    tcp::socket client = listener.Client();
    tcp::socket server = listener.Accept();
    // Runs on a thread of its own because the read blocks. The error code overload keeps an error
    // from being thrown through the future; whether the shutdown shows as an end or as an error,
    // the count is 0.
    auto read = std::async(std::launch::async, [&] {
      char byte;
      boost::system::error_code ec;
      return server.read_some(boost::asio::buffer(&byte, 1), ec);
    });
    std::this_thread::sleep_for(100ms);  // the read has begun, most likely
    ShutdownSocket(static_cast<NativeSocket>(server.native_handle()), c.ways);
    const bool ended = read.wait_for(10s) == std::future_status::ready;
    // A future from std::async waits for its thread when it is destroyed, so without this a failed
    // case would hang the whole test program.
    if (!ended) server.close();  // frees the thread: the case has failed
    EXPECT_TRUE(ended);
    EXPECT_EQ(read.get(), 0u);
  }
}

TEST(Platform, AnEndRequestStopsTheProgramThatCaughtIt) {
#ifdef _WIN32
  // Ctrl+C and Ctrl+Break reach every process of a console, this test's
  // runner too; the Windows half is tried by hand under Wine instead.
  GTEST_SKIP() << "needs a console of its own";
#endif
  Folder dir;
  const std::string report = PathToUtf8(dir / "ready");
  auto child = StartChild(ChildProgram(), std::vector<std::string>{"end", report});
  ASSERT_TRUE(child) << child.error().Message();
  // The signal must wait for this file. Before the child has set up its handling, SIGTERM would
  // end it by default, and the wait would report a signal instead of status 0.
  ASSERT_TRUE(Eventually([&] { return fs::exists(dir / "ready"); }));
#ifndef _WIN32
  ::kill(static_cast<pid_t>(child->id()), SIGTERM);
  EXPECT_TRUE(child->Wait()) << "ended with status 0 after its stop";
#endif
}

}  // namespace
}  // namespace vesk::platform
