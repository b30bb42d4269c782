// The POSIX half of the platform seam.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include "common/cancel.hpp"
#include "platform/platform.hpp"
#include "platform/platform_internal.hpp"
#include "platform/reserved_names.hpp"

// Turns Linux and POSIX system calls into the program's own functions for processes, files, time,
// sockets and shutdown. A failed call's errno mostly goes through SystemFailure into a
// SystemError, which IsNotFound and its neighbours read back through CodeOf; some failures carry
// text alone. Descriptors sit in an owner that closes them, and ConnectSocket hands its socket on
// only once connected. A child comes either from StartChild, whose caller must Wait for it, or
// from RunForOutput, which reaps its own. Apart from EndRequests, which runs a signal thread until
// Release, little is kept between calls.
extern char** environ;

namespace vesk::platform {

using common::Ok;

using common::Error;
using common::Result;
using common::Status;
using common::ErrCanceled;

using internal::RandomHex;
using internal::StillRunning;

// Lets functions outside File build one from a descriptor and read the descriptor back. Make
// passes ownership on: the File closes fd from then on.
struct FileAccess {
  static File Make(int fd) { return File(fd); }
  static int Descriptor(const File& file) { return static_cast<int>(file.native_); }
};

namespace {

// The system's words for `code`; a program holding the file in its own
// words, which Windows shares.
std::string Reason(int code) {
  // ETXTBSY is what Linux answers when a program file that is being executed is opened for
  // writing.
  if (code == ETXTBSY) return std::string(internal::kInUseText);
  return std::strerror(code);
}

// The system's reason for `code`, carrying the code.
Error SystemFailure(int code) { return Error::WithDetail(Reason(code), SystemError{code}); }

// The same with what was being done in front: "open PATH: reason".
Error SystemFailure(std::string_view doing, int code) {
  return Error::WithDetail(fmt::format("{}: {}", doing, Reason(code)), SystemError{code});
}

// An error without a SystemError gives 0, which no errno value equals, so the Is... questions
// answer false for it.
int CodeOf(const Error& error) {
  const SystemError* system = error.As<SystemError>();
  return system == nullptr ? 0 : system->code;
}

// The milliseconds left until `deadline`, at least 0.
int LeftMs(std::chrono::steady_clock::time_point deadline) {
  // Whole milliseconds, rounded down: with 0.9 ms left the answer is already 0, which callers take
  // as time up.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // The lower bound matters because poll takes a negative time-out as "wait for ever"; the upper
  // one keeps a distant deadline from overflowing int.
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, std::numeric_limits<int>::max()));
}

// A child's end: "exit status 3", "signal: Killed".
Status ExitOutcome(int status) {
  // The exit code may be read only if WIFEXITED holds, and the signal number only if WIFSIGNALED
  // does, so the tests come first.
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return Ok();
    return Error::New(fmt::format("exit status {}", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return Error::New(fmt::format("signal: {}", strsignal(WTERMSIG(status))));
  return Error::New("ended abnormally");
}

// argv for posix_spawn: the program, then `args`; the strings are owned.
struct Argv {
  // The pointers lead into `owned`, so this object has to stay alive until posix_spawn has
  // returned.
  Argv(const std::filesystem::path& program, std::span<const std::string> args) {
    owned.reserve(args.size() + 1);
    owned.push_back(program.string());
    owned.insert(owned.end(), args.begin(), args.end());
    // Taken only after the last string is in place: a vector that grows moves its strings, and a
    // short string keeps its characters inside itself, so earlier pointers would dangle.
    for (auto& a : owned) pointers.push_back(a.data());
    // posix_spawn finds the end of the arguments by this null pointer.
    pointers.push_back(nullptr);
  }
  std::vector<std::string> owned;
  std::vector<char*> pointers;
};

// Ties init and destroy to a scope, so that the early returns after a failed spawn free the list
// too. SpawnAttr does the same for the attributes.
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
  // A blocked or ignored signal stays so across exec. Without the reset a child could start deaf
  // to signals that this program blocks or ignores.
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  // setflags replaces the whole set of flags, so the caller's extra ones must be joined in here
  // and not set in a second call.
  posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | more_flags));
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
}

// Sole owner of one descriptor; -1 means none. The result of a failed open or socket call may be
// put in directly, and the caller then tests fd().
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { Close(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int fd() const { return fd_; }
  // Gives the descriptor to the caller, who must close it; the destructor then finds -1 and does
  // nothing.
  int Release() { return std::exchange(fd_, -1); }
  void Close() {
    // The field is cleared as the number is taken, so a second Close cannot hit an unrelated file
    // that has since been given the same number.
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_;
};

// Copies the address bytes in network order, 4 or 16 of them. Only the IPv6 branch sets v4, so a
// new NetAddress has to start out as IPv4. Other families give nullopt.
std::optional<NetAddress> FromSockaddr(const sockaddr* sa) {
  NetAddress out;
  if (sa->sa_family == AF_INET) {
    std::memcpy(out.bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return out;
  }
  if (sa->sa_family == AF_INET6) {
    out.v4 = false;
    std::memcpy(out.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    return out;
  }
  return std::nullopt;
}

struct SocketAddress {
  // Large enough and aligned for both families. Zeroed, so that the fields ToSocketAddress leaves
  // alone, such as the IPv6 scope, are 0.
  sockaddr_storage storage{};
  socklen_t length = 0;
};

SocketAddress ToSocketAddress(const NetEndpoint& to) {
  SocketAddress out;
  if (to.address.v4) {
    auto* in = reinterpret_cast<sockaddr_in*>(&out.storage);
    in->sin_family = AF_INET;
    // Ports are kept in host order in NetEndpoint and turned to network order here; EndpointOf
    // turns them back.
    in->sin_port = htons(to.port);
    std::memcpy(&in->sin_addr, to.address.bytes.data(), 4);
    out.length = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(to.port);
    std::memcpy(&in6->sin6_addr, to.address.bytes.data(), 16);
    out.length = sizeof(sockaddr_in6);
  }
  return out;
}

}  // namespace

bool IsNotFound(const Error& error) { return CodeOf(error) == ENOENT; }
bool IsAlreadyExists(const Error& error) { return CodeOf(error) == EEXIST; }
bool IsAccessDenied(const Error& error) {
  const int code = CodeOf(error);
  // Linux uses EACCES for missing file permissions and EPERM for operations the user may not do at
  // all; callers see one condition.
  return code == EACCES || code == EPERM;
}

// ---- This program

Result<std::filesystem::path> ExecutablePath() {
  std::string path(4096, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0) return Error::New(std::string("readlink /proc/self/exe: ") + std::strerror(errno));
    // readlink cuts a long path without an error and adds no terminator. A result that fills the
    // buffer may be cut, so it is read again at twice the size, 4096 and then 8192; only a shorter
    // one is known to be whole.
    if (static_cast<std::size_t>(n) < path.size()) {
      path.resize(static_cast<std::size_t>(n));
      break;
    }
    path.resize(path.size() * 2);
  }
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::canonical(path, ec);
  // canonical fails when the file no longer exists under that name, for instance after it was
  // deleted while running; the link's text is then the best answer.
  if (ec) return std::filesystem::path(path);
  return resolved;
}

// Splits at the zero byte that ends each argument, so empty arguments survive: "prog\0a\0\0b\0"
// gives "prog", "a", "", "b", and the result is "a", "", "b". If the file cannot be read the list
// is empty.
std::vector<std::string> CommandLineArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    out.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (!out.empty()) out.erase(out.begin());
  return out;
}

// Unlike CommandLineArguments, this keeps the program's name as the first element.
std::vector<std::string> ProgramArguments(int argc, char** argv) {
  if (argc <= 0 || argv == nullptr) return {};
  return std::vector<std::string>(argv, argv + argc);
}

std::optional<std::string> EnvironmentValue(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable gives nullopt, one set to nothing gives an empty string. The value is copied
  // because a later change of the environment may invalidate the pointer.
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The console needs no switching here, so both ends of its life do nothing.
Utf8Console::Utf8Console() = default;
Utf8Console::~Utf8Console() = default;

// Carries on after partial writes and interruptions. Any other failure ends it silently: the rest
// of the bytes is dropped and the caller is not told.
void WriteAll(int stream, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(stream, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// ---- Processes

ProcessID CurrentProcessID() { return static_cast<ProcessID>(::getpid()); }

bool ProcessRunning(ProcessID pid) {
  // 0 and the negative forms would name process groups, not one process.
  if (pid == 0 || pid > static_cast<ProcessID>(std::numeric_limits<pid_t>::max())) return false;
  // Signal 0 sends nothing; a process of another user answers EPERM.
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  // EPERM means that the process exists but may not be signalled; ESRCH means there is none. A
  // child that has ended but is not yet reaped still counts as running.
  return errno == EPERM;
}

// The start is counted in clock ticks since boot, so values compare only within one boot. With the
// pid it tells a process from a later one that was given the same number.
std::optional<std::uint64_t> ProcessStartTime(ProcessID pid) {
  if (pid == 0 || pid > static_cast<ProcessID>(std::numeric_limits<pid_t>::max())) return std::nullopt;
  std::ifstream in(fmt::format("/proc/{}/stat", pid), std::ios::binary);
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The name in parentheses may hold blanks and parentheses: the fields
  // count from the last ')'; the start is the 22nd field, the 20th after it.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::size_t at = close + 1;
  // The first round finds the blank right after ')' and lands on field 3, the state; the twentieth
  // lands on field 22.
  for (int field = 0; field < 20; ++field) {
    at = stat.find(' ', at);
    if (at == std::string::npos) return std::nullopt;
    ++at;
  }
  std::uint64_t ticks = 0;
  const char* end = stat.data() + stat.size();
  auto [stop, ec] = std::from_chars(stat.data() + at, end, ticks);
  // from_chars stops at the blank behind the number, so only a missing number or one too large for
  // 64 bits is refused.
  if (ec != std::errc() || stop == stat.data() + at) return std::nullopt;
  return ticks;
}

// Id 0 stands for no child; the moved-from object keeps that, so its Kill does nothing.
Child::Child(Child&& other) noexcept : id_(std::exchange(other.id_, 0)), handle_(std::exchange(other.handle_, 0)) {}

Child& Child::operator=(Child&& other) noexcept {
  id_ = std::exchange(other.id_, 0);
  handle_ = std::exchange(other.handle_, 0);
  return *this;
}

// Dropping a Child neither stops nor reaps the process: without Wait it stays behind as a zombie
// once it has ended, for as long as this program runs.
Child::~Child() = default;

// Blocks without a limit and reaps the child, so it can succeed only once; another call finds no
// such child and returns an error.
Status Child::Wait() {
  int status = 0;
  const pid_t pid = static_cast<pid_t>(id_);
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) break;
    if (errno == EINTR) continue;
    return Error::New(fmt::format("wait: {}", std::strerror(errno)));
  }
  return ExitOutcome(status);
}

void Child::Kill() {
  // The test for 0 is vital: kill(0, ...) would hit this program's own process group. The signal
  // reaches just the one process, not its children, and Wait is still needed to reap it.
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
  // posix_spawn returns the error number and leaves errno out of it. It uses `program` as a path
  // and does not search PATH.
  if (int rc = posix_spawn(&pid, program.c_str(), &files.actions, &attr.attr, argv.pointers.data(), environ);
      rc != 0) {
    return SystemFailure(rc);
  }
  return Child(static_cast<ProcessID>(pid), 0);
}

// Runs the program with its standard output on a pipe, reads that to its end, then waits for the
// exit. The limit covers both phases. A non-zero exit or a signal gives an error, and the output
// read so far is dropped.
Result<std::string> RunForOutput(const std::filesystem::path& program, std::span<const std::string> args,
                                 std::chrono::milliseconds limit, const std::stop_token& cancel,
                                 std::size_t max_output) {
  int pipe_fds[2];
  // O_CLOEXEC keeps both pipe ends out of the child, and out of others started meanwhile; the copy
  // that dup2 makes on standard output lacks the flag and so survives exec.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return Error::New(fmt::format("pipe: {}", std::strerror(errno)));
  Descriptor read_end(pipe_fds[0]);
  Descriptor write_end(pipe_fds[1]);

  FileActions files;
  posix_spawn_file_actions_addopen(&files.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&files.actions, write_end.fd(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&files.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  SpawnAttr attr;
  ResetSignals(attr.attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child leader of a new group whose id is its own pid. The stop below can then
  // signal the child and its descendants without touching this program's group.
  posix_spawnattr_setpgroup(&attr.attr, 0);
  Argv argv(program, args);
  pid_t pid = -1;
  if (int rc = posix_spawn(&pid, program.c_str(), &files.actions, &attr.attr, argv.pointers.data(), environ);
      rc != 0) {
    return Error::New(fmt::format("fork/exec {}: {}", program.string(), std::strerror(rc)));
  }
  // Must come before reading: the pipe reports its end only when no write end is open, and this
  // program's own copy would hold it open for good.
  write_end.Close();

  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Kills the whole group, then reaps the child so that no zombie remains. A cancel that has been
  // requested wins over the time-out as the reason.
  auto stop = [&]() -> Error {
    ::kill(-pid, SIGKILL);
    int ignored = 0;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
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
    // Nothing to read in this slice, or an interruption. The limit and the cancel are looked at
    // only here, so as long as output keeps coming the reading goes on.
    if (ready <= 0) {
      if (LeftMs(deadline) == 0 || cancel.stop_requested()) return stop();
      continue;
    }
    ssize_t n = ::read(read_end.fd(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the end of the output (or a broken pipe: the same)
    // Output beyond max_output is read but thrown away, so that the child does not block on a full
    // pipe. With a maximum of 10, 8 bytes held and 4096 read, keep is min(4096, 10 - 8) = 2; after
    // that it is 0.
    std::size_t keep = std::min(static_cast<std::size_t>(n), max_output - std::min(out.size(), max_output));
    out.append(buffer, keep);
  }
  // The end of the output is not the end of the child: it may close its output and run on. So the
  // exit is polled every 5 ms, under the same deadline and cancel, instead of waiting without a
  // limit.
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (Status ended = ExitOutcome(status); !ended) return ended.error();
      return out;
    }
    if (done < 0 && errno != EINTR) return Error::New(fmt::format("wait: {}", std::strerror(errno)));
    if (LeftMs(deadline) == 0 || cancel.stop_requested()) return stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// ---- Files and folders

Result<std::filesystem::path> MakeUniqueFolder(const std::filesystem::path& parent, std::string_view prefix) {
  const std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
  std::string made = pattern;
  // mkdtemp replaces the six X in place and creates the folder for the owner alone (0700). The
  // message uses `pattern` because `made` may have been altered by the failed try.
  if (::mkdtemp(made.data()) == nullptr) return Error::New("mkdir " + pattern + ": " + std::strerror(errno));
  return std::filesystem::path(made);
}

bool IsOwnFolder(const std::filesystem::path& path) {
  struct stat info {};
  // lstat does not follow a link, so a symbolic link to a folder of one's own answers false, as
  // does a path that does not exist.
  if (::lstat(path.c_str(), &info) != 0) return false;
  return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid();
}

Status MakeFolders(const std::filesystem::path& dir, std::filesystem::perms mode) {
  std::filesystem::path at;
  // Walks down from the top: "/a/b" tries "/", "/a" and "/a/b". The mode, less the umask, goes to
  // each folder made on the way; folders already there keep theirs.
  for (const auto& part : dir) {
    at /= part;
    if (::mkdir(at.c_str(), static_cast<mode_t>(mode)) == 0) continue;
    if (errno != EEXIST) return SystemFailure(errno);
    struct stat st {};
    // EEXIST says only that the name is taken. stat follows links, so a link to a folder is
    // accepted, while a plain file gives ENOTDIR.
    if (::stat(at.c_str(), &st) != 0) return SystemFailure(errno);
    if (!S_ISDIR(st.st_mode)) return SystemFailure(ENOTDIR);
  }
  return Ok();
}

File::File(File&& other) noexcept : native_(std::exchange(other.native_, -1)) {}

File& File::operator=(File&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its number.
  if (this != &other) {
    if (native_ >= 0) ::close(static_cast<int>(native_));
    native_ = std::exchange(other.native_, -1);
  }
  return *this;
}

File::~File() {
  if (native_ >= 0) ::close(static_cast<int>(native_));
}

// One write may take only part of the bytes, so it repeats with the rest. After an error, an
// unknown part may already be in the file.
Status File::Write(std::string_view bytes) {
  const int fd = static_cast<int>(native_);
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemFailure(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

Status File::Flush() {
  // Covers the file's contents, not its name in the folder; for a new or renamed file SyncFolder
  // does that part.
  if (::fsync(static_cast<int>(native_)) != 0) return SystemFailure(errno);
  return Ok();
}

Status File::Close() {
  // Given up before the call, even if close fails: Linux frees the number either way, and the
  // destructor must not close it again. The result matters because some file systems report a
  // failed write only here.
  const int fd = static_cast<int>(std::exchange(native_, -1));
  if (::close(fd) != 0) return SystemFailure(errno);
  return Ok();
}

Result<NewFile> CreateUniqueFile(const std::filesystem::path& folder, std::string_view prefix,
                                 std::string_view suffix) {
  for (int attempt = 0;; ++attempt) {
    std::filesystem::path path = folder / (std::string(prefix) + RandomHex(16) + std::string(suffix));
    // O_EXCL makes the test and the creation one step, so an existing file or link is never
    // opened. 0600 keeps the file to its owner.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return NewFile{FileAccess::Make(fd), std::move(path)};
    const int err = errno;
    // Only a name clash is tried again, with new random digits: attempts 0 to 99 may repeat, the
    // 101st clash is returned as the error.
    if (err == EEXIST && attempt < 100) continue;
    return SystemFailure("open " + path.string(), err);
  }
}

Result<std::string> ReadWholeFile(const std::filesystem::path& path) {
  // A device would read as an empty file, or never end.
  if (Status portable = CheckReservedName(PathToUtf8(path.filename())); !portable) return portable.error();
  Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd() < 0) return SystemFailure(errno);
  std::string out;
  // Read in place at the size the file has now: a catalog of megabytes is
  // then not copied through a buffer that doubles its way up. A file that
  // grows meanwhile is read to its end all the same.
  struct stat info {};
  std::size_t size = 0;
  // The size is only a hint. Files under /proc report 0, so they start with a 1-byte buffer and
  // grow as they are read.
  if (::fstat(file.fd(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    size = static_cast<std::size_t>(info.st_size);
  }
  // The extra byte leaves room for the read that finds the end: a file of 100 bytes fills 100 of
  // 101, the next read returns 0, and the buffer never has to grow.
  out.resize(size + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) out.resize(out.size() + std::max<std::size_t>(out.size(), 64 * 1024));
    ssize_t n = ::read(file.fd(), out.data() + used, out.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SystemFailure(errno);
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  out.resize(used);
  return out;
}

Status MakeExecutable(const std::filesystem::path& path) {
  if (::chmod(path.c_str(), 0755) != 0) return SystemFailure(errno);
  return Ok();
}

Status RenameReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  // The switch is atomic: others see the old file or the new one under `to`, never a gap. Both
  // paths must lie on the same file system, or it fails with EXDEV.
  if (::rename(from.c_str(), to.c_str()) != 0) return SystemFailure(errno);
  return Ok();
}

Status RemoveAll(const std::filesystem::path& path) {
  std::error_code ec;
  // A path that does not exist is no error, so removing twice succeeds. A failure midway leaves
  // the rest in place.
  std::filesystem::remove_all(path, ec);
  if (ec) return SystemFailure(ec.value());
  return Ok();
}

// A rename over a running program changes only what the name leads to; the process keeps the old
// file until it ends.
bool RunningProgramReplaceable() { return true; }

Status HardLink(const std::filesystem::path& existing, const std::filesystem::path& link) {
  // Never replaces: a name already taken gives EEXIST. Both names must be on one file system.
  if (::link(existing.c_str(), link.c_str()) != 0) return SystemFailure(errno);
  return Ok();
}

void SyncFolder(const std::filesystem::path& folder) {
  // An empty folder, as the parent path of a bare file name, means the current one. Failures are
  // ignored: syncing is a best effort.
  Descriptor dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd() < 0) return;
  (void)::fsync(dir.fd());
}

// ---- Time

std::optional<std::tm> UtcTime(std::time_t when) {
  std::tm parts{};
  // Fails only if the year does not fit into an int.
  if (::gmtime_r(&when, &parts) == nullptr) return std::nullopt;
  return parts;
}

std::optional<std::tm> LocalTime(std::time_t when) {
  // localtime_r keeps the zone glibc first read unless TZ is read again.
  ::tzset();
  std::tm parts{};
  if (::localtime_r(&when, &parts) == nullptr) return std::nullopt;
  return parts;
}

long LocalOffsetSeconds(std::time_t when) {
  ::tzset();
  std::tm parts{};
  if (::localtime_r(&when, &parts) == nullptr) return 0;
  // Seconds east of UTC at that moment, summer time included: 7200 for two hours ahead. A failed
  // conversion gives 0, the same as UTC.
  return parts.tm_gmtoff;
}

std::string LocalZoneAbbreviation(std::time_t when) {
  ::tzset();
  std::tm parts{};
  if (::localtime_r(&when, &parts) == nullptr) return "";
  char zone[64] = {};
  if (std::strftime(zone, sizeof zone, "%Z", &parts) == 0) return "";
  return zone;
}

std::time_t TimeFromUtc(const std::tm& utc) {
  // timegm writes normalised fields back, turning 32 January into 1 February, so it works on a
  // copy.
  std::tm copy = utc;
  return ::timegm(&copy);
}

std::optional<std::time_t> ParseUtcTime(std::string_view text, const char* format) {
  // strptime needs a terminated string, which a string_view does not promise.
  const std::string copy(text);
  std::tm parts{};
  const char* end = ::strptime(copy.c_str(), format, &parts);
  // The format must use up the whole text: with "%Y-%m-%d", "2024-01-02x" is refused.
  if (end == nullptr || *end != '\0') return std::nullopt;
  return ::timegm(&parts);
}

// ---- Open files

std::optional<std::uint64_t> OpenFileLimit() {
  rlimit limit{};
  // This is the soft limit, the one in force. No limit and a failed query both give nullopt.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

// Lifts the soft limit to the hard one, which needs no privilege: 1024 of 4096 becomes 4096. If
// the system refuses, the old limit is returned; 0 means it could not be read, UINT64_MAX that
// there is none.
std::uint64_t RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(limit.rlim_cur);
}

// ---- Sockets

std::optional<NetAddress> ParseNetAddress(const std::string& text) {
  // INET6_ADDRSTRLEN is room for the longest address in text form, so anything longer cannot be
  // valid.
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  NetAddress out;
  if (text.find(':') == std::string::npos) {
    // inet_pton takes only the dotted quad: no "0x7f.1", no "2130706433".
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) != 1) return std::nullopt;
    std::memcpy(out.bytes.data(), &v4, 4);
    return out;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return std::nullopt;
  out.v4 = false;
  std::memcpy(out.bytes.data(), &v6, 16);
  return out;
}

std::string FormatNetAddress(const NetAddress& address) {
  // Holds the longest form of either family with its terminator, so inet_ntop does not run out of
  // space.
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(address.v4 ? AF_INET : AF_INET6, address.bytes.data(), text, sizeof text);
  return text;
}

std::optional<NetEndpoint> EndpointOf(const void* sockaddr_bytes, std::size_t length) {
  if (sockaddr_bytes == nullptr) return std::nullopt;
  const auto* sa = static_cast<const sockaddr*>(sockaddr_bytes);
  // The length is checked before the port and address are read, since a short buffer may end ahead
  // of them. With the family known, FromSockaddr has a value.
  if (sa->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    return NetEndpoint{*FromSockaddr(sa), ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port)};
  }
  if (sa->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    return NetEndpoint{*FromSockaddr(sa), ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port)};
  }
  return std::nullopt;
}

Result<std::vector<NetAddress>> LookUpHost(const std::string& host, bool numeric_only) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo would list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  // Accepts only addresses written as numbers, so no name server is asked; a name then gives
  // EAI_NONAME.
  if (numeric_only) hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); status != 0) {
    // The code is a getaddrinfo status, not an errno. In glibc these are negative, so IsNotFound
    // does not match it.
    if (status == EAI_NONAME) return Error::WithDetail("no such host", SystemError{status});
    return Error::WithDetail(::gai_strerror(status), SystemError{status});
  }
  std::vector<NetAddress> out;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (auto address = FromSockaddr(ai->ai_addr)) out.push_back(*address);
  }
  ::freeaddrinfo(found);
  return out;
}

// Returns a connected socket that the caller must close. It stays non-blocking, which is why
// SendAll and ReceiveSome poll first and try again on EAGAIN.
Result<NativeSocket> ConnectSocket(const NetEndpoint& to, std::chrono::milliseconds timeout,
                                   const std::stop_token& stop) {
  if (stop.stop_requested()) return ErrCanceled;
  SocketAddress sa = ToSocketAddress(to);
  Descriptor socket(::socket(to.address.v4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket.fd() < 0) return SystemFailure(errno);
  if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&sa.storage), sa.length) == 0) return socket.Release();
  if (errno != EINPROGRESS) return SystemFailure(errno);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The wait is cut into slices so that a stop is seen soon.
  constexpr std::int64_t kSliceMs = 50;
  while (true) {
    if (stop.stop_requested()) return ErrCanceled;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ErrTimedOut;
    pollfd pfd{socket.fd(), POLLOUT, 0};
    // The count was rounded down, so 1 is added to keep poll from waking just short of the
    // deadline. With 120 ms left it waits 50, with 3.7 ms left 3 + 1 = 4.
    int ready = ::poll(&pfd, 1, static_cast<int>(std::min<std::int64_t>(left.count() + 1, kSliceMs)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return SystemFailure(errno);
    if (ready == 0) continue;
    int error = 0;
    socklen_t length = sizeof error;
    // A failed connect makes the socket writable too; only SO_ERROR tells success (0) from, say, a
    // refusal.
    if (::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return SystemFailure(errno);
    if (error != 0) return SystemFailure(error);
    return socket.Release();
  }
}

// The deadline is for all the bytes together. Once it has passed poll still looks once without
// waiting, so a socket that is ready goes on sending. After an error part of the bytes may have
// gone out.
Status SendAll(NativeSocket socket, std::string_view bytes, std::chrono::steady_clock::time_point deadline) {
  while (!bytes.empty()) {
    pollfd p{socket, POLLOUT, 0};
    int ready = ::poll(&p, 1, LeftMs(deadline));
    if (ready == 0) return ErrTimedOut;
    if (ready < 0) return SystemFailure(errno);
    // If the peer has closed, MSG_NOSIGNAL gives EPIPE as an error here instead of a SIGPIPE that
    // would end the program.
    ssize_t n = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return SystemFailure(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

Result<std::size_t> ReceiveSome(NativeSocket socket, std::span<char> into,
                                std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    pollfd p{socket, POLLIN, 0};
    int ready = ::poll(&p, 1, LeftMs(deadline));
    if (ready == 0) return ErrTimedOut;
    if (ready < 0) return SystemFailure(errno);
    ssize_t n = ::recv(socket, into.data(), into.size(), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return SystemFailure(errno);
    // Possibly fewer bytes than asked for. With a non-empty `into`, 0 means that the peer has
    // ended its stream.
    return static_cast<std::size_t>(n);
  }
}

// Must be called before bind to have effect. It lets a restarted server take its port while old
// connections still linger in TIME_WAIT; on Linux it does not let two live listeners share one.
Status HoldListenAddress(NativeSocket socket) {
  int on = 1;
  if (::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return SystemFailure(errno);
  return Ok();
}

// Ends the traffic but keeps the descriptor, so CloseSocket is still needed. Any value other than
// Receive shuts both directions.
void ShutdownSocket(NativeSocket socket, SocketWays ways) {
  ::shutdown(socket, ways == SocketWays::Receive ? SHUT_RD : SHUT_RDWR);
}

Status CloseSocket(NativeSocket socket) {
  if (::close(socket) != 0) return SystemFailure(errno);
  return Ok();
}

std::vector<bool> PeersGone(std::span<const PeerWatch> watched) {
  std::vector<bool> gone(watched.size(), false);
  std::vector<pollfd> fds;
  fds.reserve(watched.size());
  for (const PeerWatch& w : watched) {
    // POLLRDHUP reports the end of the client's stream without reading,
    // also behind unread bytes; errors and resets come unasked.
    fds.push_back(pollfd{w.socket, static_cast<short>(w.end_counts ? POLLRDHUP : 0), 0});
  }
  // A time-out of 0 only looks and does not wait. If nothing has happened or poll fails, all count
  // as present.
  if (fds.empty() || ::poll(fds.data(), fds.size(), 0) <= 0) return gone;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    // fds was filled in the order of `watched`, so index i means the same peer in both.
    gone[i] = (fds[i].revents & (POLLRDHUP | POLLERR | POLLHUP)) != 0;
  }
  return gone;
}

// ---- Ending the program

// SIGINT and SIGTERM are caught on a thread of their own until Release,
// which gives both back to their default action.
struct EndRequests::State {
  boost::asio::io_context ioc;
  // Built on ioc, so it must be declared after it: members are destroyed in reverse order.
  boost::asio::signal_set signals{ioc, SIGINT, SIGTERM};
  std::thread thread;

  // cancel ends the pending wait with an error code, which leaves the io_context without work, so
  // run() returns; clear puts the signals back to their default action.
  void Clear() {
    boost::system::error_code ec;
    signals.cancel(ec);
    signals.clear(ec);
  }
};

EndRequests::EndRequests(std::stop_source stop) : state_(std::make_unique<State>()) {
  State* state = state_.get();
  // Queued before the thread starts, because run() returns at once when it has no work. The
  // handler keeps a bare pointer, valid because Release joins the thread before the State is
  // destroyed.
  state->signals.async_wait([state, stop](const boost::system::error_code& ec, int) mutable {
    // An error code means that Clear cancelled the wait, not that a signal came, so no stop is
    // requested.
    if (!ec) {
      stop.request_stop();
      // From the first signal on, a second one ends the process at once.
      state->Clear();
    }
  });
  state->thread = std::thread([state] { state->ioc.run(); });
}

EndRequests::~EndRequests() { Release(); }

void EndRequests::Release() {
  // Makes repeated calls harmless, such as the destructor's after an explicit Release.
  if (!state_->thread.joinable()) return;
  State* state = state_.get();
  // Clear is posted to run on the signal thread, since a signal_set must not be used from two
  // threads at once. If a signal came first, run() has ended, the handler has already cleared, and
  // the join returns without this task.
  boost::asio::post(state->ioc, [state] { state->Clear(); });
  state->thread.join();
}

// ---- Memory

void AdviseLargePages([[maybe_unused]] void* data, [[maybe_unused]] std::size_t size) {
#ifdef MADV_HUGEPAGE
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) return;
  // Works because a page size is a power of two: 4096 gives the mask 4095.
  const auto mask = static_cast<std::uintptr_t>(page) - 1;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  // madvise needs a start on a page boundary. Rounding the start up and the end down keeps to
  // pages wholly inside the block: with 4096-byte pages, start 5000 and size 10000 give 8192 to
  // 12288, one page.
  const std::uintptr_t first = (start + mask) & ~mask;
  const std::uintptr_t end = (start + size) & ~mask;
  // A block that holds no whole page has nothing to advise; without this test end - first could
  // wrap round to a huge length.
  if (end <= first) return;
  (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#endif
}

}  // namespace vesk::platform
