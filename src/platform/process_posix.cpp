// The POSIX half of this program, other programs, and the process's limits.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

#include "common/cancel.hpp"
#include "platform/platform.hpp"
#include "platform/platform_internal.hpp"
#include "platform/posix.hpp"

// Starts other programs and follows them to their end, reads facts about running processes from
// /proc, and adjusts this process's open-file limit and memory behaviour. StartChild and
// RunForOutput both build file actions, signal attributes and an Argv, then call posix_spawn with
// this process's environment. StartChild returns at once with a Child that the caller waits on or
// kills; RunForOutput keeps the child to itself and works against a time limit and a stop token.
// Both turn the wait status into a result through ExitOutcome.
extern char** environ;

namespace vesk::platform {

using internal::Descriptor;
using internal::LeftMs;
using internal::StillRunning;
using internal::SystemFailure;

Result<std::filesystem::path> ExecutablePath() {
  std::string path(4096, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0) return Error::New(std::string("readlink /proc/self/exe: ") + std::strerror(errno));
    // readlink cuts a long target without an error and adds no terminator, so a result that fills
    // the buffer may be incomplete. Only a shorter one is accepted: 4096 bytes in a 4096-byte
    // buffer leads to another try with 8192.
    if (static_cast<std::size_t>(n) < path.size()) {
      path.resize(static_cast<std::size_t>(n));
      break;
    }
    path.resize(path.size() * 2);
  }
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::canonical(path, ec);
  // The link's text is still returned when it can't be resolved, for instance because the file has
  // since been deleted.
  if (ec) return std::filesystem::path(path);
  return resolved;
}

std::string_view BuildPlatformName() {
#if defined(__linux__) && defined(__x86_64__)
  return "linux-amd64";
#elif defined(__linux__) && defined(__aarch64__)
  return "linux-arm64";
#else
#error "no update platform name for this build target"
#endif
}

bool TrustsNativeCertificateStore() { return false; }

std::vector<std::string> CommandLineArguments() {
  // An unreadable list names no arguments.
  Result<std::string> read = ReadWholeFile("/proc/self/cmdline");
  if (!read) return {};
  const std::string& all = *read;
  std::vector<std::string> out;
  std::size_t start = 0;
  // Each argument ends in a NUL, so empty ones are kept: "a\0-v\0\0" gives "a", "-v" and "", and
  // start then equals the size, which ends the loop without an extra entry.
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    out.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (!out.empty()) out.erase(out.begin());
  return out;
}

// Keeps argv[0], unlike CommandLineArguments, which drops the program's name.
std::vector<std::string> ProgramArguments(int argc, char** argv) {
  if (argc <= 0 || argv == nullptr) return {};
  return std::vector<std::string>(argv, argv + argc);
}

// A variable set to nothing gives an empty string; only an unset one gives nullopt. The value is
// copied, so later changes to the environment don't reach it.
std::optional<std::string> EnvironmentValue(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

namespace {

// A child's end: "exit status 3", "signal: Killed".
Status ExitOutcome(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return Ok();
    return Error::New(fmt::format("exit status {}", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return Error::New(fmt::format("signal: {}", strsignal(WTERMSIG(status))));
  return Error::New("ended abnormally");
}

// argv for posix_spawn: the program, then `args`; the strings are owned.
struct Argv {
  Argv(const std::filesystem::path& program, std::span<const std::string> args) {
    owned.reserve(args.size() + 1);
    owned.push_back(program.string());
    owned.insert(owned.end(), args.begin(), args.end());
    // Pointers are taken only once `owned` is complete: adding strings afterwards could move them
    // and leave these pointers dangling.
    for (auto& a : owned) pointers.push_back(a.data());
    // The list carries no count; posix_spawn finds its end by this null.
    pointers.push_back(nullptr);
  }
  std::vector<std::string> owned;
  std::vector<char*> pointers;
};

// Ties the action list to a scope, so the early returns after a failed spawn release it too.
struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};
struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

// An empty signal mask and every signal at its default action.
void ResetSignals(posix_spawnattr_t& attr, short more_flags) {
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  // The mask and the default set are ignored unless their flags are set. This call replaces all
  // flags, so the caller's extra ones must be joined in here. Without the reset, a child would
  // inherit blocked and ignored signals across exec.
  posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | more_flags));
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
}

}  // namespace

ProcessID CurrentProcessID() { return static_cast<ProcessID>(::getpid()); }

// A child that has ended but has not been waited for still counts as running, because its id
// remains in use.
bool ProcessRunning(ProcessID pid) {
  // 0 and the negative forms would name process groups, not one process.
  if (pid == 0 || pid > static_cast<ProcessID>(std::numeric_limits<pid_t>::max())) return false;
  // Signal 0 sends nothing; a process of another user answers EPERM.
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

std::optional<std::uint64_t> ProcessStartTime(ProcessID pid) {
  if (pid == 0 || pid > static_cast<ProcessID>(std::numeric_limits<pid_t>::max())) return std::nullopt;
  Result<std::string> read = ReadWholeFile(fmt::format("/proc/{}/stat", pid));
  if (!read) return std::nullopt;
  const std::string& stat = *read;
  // The name in parentheses may hold blanks and parentheses: the fields
  // count from the last ')'; the start is the 22nd field, the 20th after it.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::size_t at = close + 1;
  // `at` begins on the blank after ')'. The first pass moves it to the 3rd field and the twentieth
  // to the 22nd.
  for (int field = 0; field < 20; ++field) {
    at = stat.find(' ', at);
    if (at == std::string::npos) return std::nullopt;
    ++at;
  }
  std::uint64_t ticks = 0;
  const char* end = stat.data() + stat.size();
  auto [stop, ec] = std::from_chars(stat.data() + at, end, ticks);
  if (ec != std::errc() || stop == stat.data() + at) return std::nullopt;
  return ticks;
}

// The source is left with id 0, which makes Kill on it do nothing.
Child::Child(Child&& other) noexcept : id_(std::exchange(other.id_, 0)), handle_(std::exchange(other.handle_, 0)) {}

Child& Child::operator=(Child&& other) noexcept {
  id_ = std::exchange(other.id_, 0);
  handle_ = std::exchange(other.handle_, 0);
  return *this;
}

// Destruction neither kills nor waits: the program runs on, and its exit status is collected only
// if Wait was called.
Child::~Child() = default;

Status Child::Wait() {
  int status = 0;
  const pid_t pid = static_cast<pid_t>(id_);
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) break;
    // A signal handled in this process can interrupt the wait while the child is still running.
    if (errno == EINTR) continue;
    return Error::New(fmt::format("wait: {}", std::strerror(errno)));
  }
  return ExitOutcome(status);
}

void Child::Kill() {
  if (id_ != 0) ::kill(static_cast<pid_t>(id_), SIGKILL);
}

Result<Child> StartChild(const std::filesystem::path& program, std::span<const std::string> args) {
  FileActions files;
  // The server's listening socket and database files must not live on in
  // the child: a kept listener would hold the port the child wants.
  posix_spawn_file_actions_addclosefrom_np(&files.actions, STDERR_FILENO + 1);
  SpawnAttr attr;
  ResetSignals(attr.attr, 0);
  Argv argv(program, args);
  pid_t pid = -1;
  // posix_spawn returns its error number instead of setting errno, so `rc` is what gets reported.
  // The path is used as given, without a search through PATH.
  if (int rc = posix_spawn(&pid, program.c_str(), &files.actions, &attr.attr, argv.pointers.data(), environ); rc != 0) {
    return SystemFailure(rc);
  }
  return Child(static_cast<ProcessID>(pid), 0);
}

Result<std::string> RunForOutput(const std::filesystem::path& program, std::span<const std::string> args,
                                 std::chrono::milliseconds limit, const std::stop_token& cancel,
                                 std::size_t max_output) {
  int pipe_fds[2];
  // Close-on-exec keeps both ends out of programs started meanwhile by other threads; a stray copy
  // of the write end would delay the end of the output.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return Error::New(fmt::format("pipe: {}", std::strerror(errno)));
  Descriptor read_end(pipe_fds[0]);
  Descriptor write_end(pipe_fds[1]);

  FileActions files;
  posix_spawn_file_actions_addopen(&files.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The duplicate doesn't inherit close-on-exec, so standard output stays open in the child.
  posix_spawn_file_actions_adddup2(&files.actions, write_end.fd(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&files.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  SpawnAttr attr;
  ResetSignals(attr.attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child leader of a new group numbered like its pid, so the kill of -pid in
  // `stop` also reaches programs it started in that group.
  posix_spawnattr_setpgroup(&attr.attr, 0);
  Argv argv(program, args);
  pid_t pid = -1;
  if (int rc = posix_spawn(&pid, program.c_str(), &files.actions, &attr.attr, argv.pointers.data(), environ); rc != 0) {
    return Error::New(fmt::format("fork/exec {}: {}", program.string(), std::strerror(rc)));
  }
  // While this process held a write end, the read loop would never see the end of the output.
  write_end.Close();

  // One deadline covers both reading the output and waiting for the exit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto stop = [&]() -> Error {
    ::kill(-pid, SIGKILL);
    int ignored = 0;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    // A requested stop takes precedence over the time limit when both apply.
    if (cancel.stop_requested()) return ErrCanceled;
    return Error::New(StillRunning(limit));
  };
  // Waits are cut into slices so that a stop is seen soon.
  constexpr int kSliceMs = 50;

  std::string out;
  char buffer[4096];
  for (;;) {
    pollfd p{read_end.fd(), POLLIN, 0};
    int ready = ::poll(&p, 1, std::min(LeftMs(deadline), kSliceMs));
    if (ready < 0 && errno != EINTR) return stop();
    if (ready <= 0) {
      if (LeftMs(deadline) == 0 || cancel.stop_requested()) return stop();
      continue;
    }
    ssize_t n = ::read(read_end.fd(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the end of the output (or a broken pipe: the same)
    // Output beyond the maximum is still read but dropped, so the child doesn't block on a full
    // pipe. With a maximum of 5000 and 4096 bytes held, the next 4096 add 904 and later reads add
    // 0. The inner min keeps the subtraction from wrapping.
    std::size_t keep = std::min(static_cast<std::size_t>(n), max_output - std::min(out.size(), max_output));
    out.append(buffer, keep);
  }
  // The output can end before the program does, since it may close standard output and run on. The
  // wait therefore doesn't block, and the deadline and stop token are checked between tries.
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      // A nonzero exit or a signal yields only the error; the collected output is discarded.
      if (Status ended = ExitOutcome(status); !ended) return ended.error();
      return out;
    }
    if (done < 0 && errno != EINTR) return Error::New(fmt::format("wait: {}", std::strerror(errno)));
    if (LeftMs(deadline) == 0 || cancel.stop_requested()) return stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// ---- Open files

std::optional<std::uint64_t> OpenFileLimit() {
  // nullopt stands for both an unreadable limit and no limit at all.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

// Returns the limit in force afterwards: the old one if raising fails, 0 if it can't be read,
// UINT64_MAX if there is none.
std::uint64_t RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  // A process may raise its soft limit up to the hard one without privileges.
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(limit.rlim_cur);
}

bool SetOpenFileLimit(std::uint64_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_max != RLIM_INFINITY && wanted > limit.rlim_max) return false;
  // Only the soft limit changes; the hard one is written back as read.
  limit.rlim_cur = static_cast<rlim_t>(wanted);
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// ---- Memory

void AdviseLargePages([[maybe_unused]] void* data, [[maybe_unused]] std::size_t size) {
#ifdef MADV_HUGEPAGE
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) return;
  const auto mask = static_cast<std::uintptr_t>(page) - 1;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  // madvise needs a page-aligned start, so the range shrinks inward to whole pages and
  // neighbouring memory is left out. With 4096-byte pages, start 0x1800 and size 0x3000 give
  // 0x2000 to 0x4000.
  const std::uintptr_t first = (start + mask) & ~mask;
  const std::uintptr_t end = (start + size) & ~mask;
  // A block that contains no whole page has nothing to advise.
  if (end <= first) return;
  (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#endif
}

// Large blocks then get their own mapping, which free hands straight back to the system. Without
// glibc this does nothing.
void ReturnLargeFreedBlocks() {
#if defined(__GLIBC__)
  // Fixed, the threshold also stops moving up with each large block freed.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

}  // namespace vesk::platform
