// The program file: streamed to disk through SHA-256, then run once with
// "-version" before anything may put it in place.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "common/cancel.hpp"
#include "common/text.hpp"
#include "update/update_internal.hpp"

extern char** environ;

namespace vesk::update {

using common::Error;

namespace {

constexpr std::chrono::minutes kDownloadLimit{10};
// A version line is short; a program that prints more is wrong anyway, and
// its output is drained, not held.
constexpr std::size_t kMaxVersionOutput = 64 * 1024;

// Stops a transfer once size + 1 bytes have arrived; never reaches a caller.
const Error kEnough = Error::New("the stated size and one byte more have arrived");

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;
  int fd() const { return fd_; }
  // Closes now and reports the failure.
  common::Status Close() {
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return Error::New(fmt::format("close: {}", std::strerror(errno)));
    return common::Ok();
  }

 private:
  int fd_;
};

common::Status WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::New(fmt::format("write: {}", std::strerror(errno)));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return common::Ok();
}

std::string StatusLine(const httpclient::Response& head) {
  if (head.reason.empty()) return std::to_string(head.status);
  return fmt::format("{} {}", head.status, head.reason);
}

std::string Hex(const unsigned char* bytes, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", bytes[i]);
  return out;
}

std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::string FormatLimit(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{}s", limit.count() / 1000);
  return fmt::format("{}ms", limit.count());
}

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

// The child's end: "exit status 3", "signal: Killed".
common::Status ExitOutcome(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return common::Ok();
    return Error::New(fmt::format("exit status {}", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return Error::New(fmt::format("signal: {}", strsignal(WTERMSIG(status))));
  return Error::New("ended abnormally");
}

// Runs `path` with "-version", its output in `out`, for at most `limit`.
// The child leads a process group of its own, so that stopping it also
// stops whatever it started.
common::Status RunVersion(const std::string& path, std::chrono::milliseconds limit, const std::stop_token& cancel,
                          std::string& out) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return Error::New(fmt::format("pipe: {}", std::strerror(errno)));
  FileCloser read_end(pipe_fds[0]);
  FileCloser write_end(pipe_fds[1]);

  FileActions files;
  posix_spawn_file_actions_addopen(&files.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&files.actions, write_end.fd(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&files.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  SpawnAttr attr;
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setflags(&attr.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr.attr, 0);
  posix_spawnattr_setsigmask(&attr.attr, &none);
  posix_spawnattr_setsigdefault(&attr.attr, &all);

  std::string arg0 = path;
  std::string arg1 = "-version";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = -1;
  if (int rc = posix_spawn(&pid, path.c_str(), &files.actions, &attr.attr, argv, environ); rc != 0) {
    return Error::New(fmt::format("fork/exec {}: {}", path, std::strerror(rc)));
  }
  (void)write_end.Close();

  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto left_ms = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::max<std::int64_t>(left.count(), 0);
  };
  auto stop = [&]() -> common::Status {
    ::kill(-pid, SIGKILL);
    int ignored = 0;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    if (cancel.stop_requested()) return common::ErrCanceled;
    return Error::New(fmt::format("still running after {}; stopped", FormatLimit(limit)));
  };
  // Waits are cut into slices so that a stop is seen soon.
  constexpr std::int64_t kSliceMs = 50;

  char buffer[4096];
  for (;;) {
    pollfd p{read_end.fd(), POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left_ms(), kSliceMs)));
    if (ready < 0 && errno != EINTR) return stop();
    if (ready <= 0) {
      if (left_ms() == 0 || cancel.stop_requested()) return stop();
      continue;
    }
    ssize_t n = ::read(read_end.fd(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the end of the output (or a broken pipe: the same)
    std::size_t keep = std::min(static_cast<std::size_t>(n), kMaxVersionOutput - std::min(out.size(), kMaxVersionOutput));
    out.append(buffer, keep);
  }
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return ExitOutcome(status);
    if (done < 0 && errno != EINTR) return Error::New(fmt::format("wait: {}", std::strerror(errno)));
    if (left_ms() == 0 || cancel.stop_requested()) return stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

common::Status fetch(const httpclient::Client& client, int fd, const Release& release, const std::stop_token& stop) {
  FileCloser file(fd);
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> sha(EVP_MD_CTX_new());
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) return Error::New("SHA-256: out of memory");

  // Reading stops one byte past the stated size: enough to know it is wrong.
  const std::int64_t limit = release.Size + 1;
  std::int64_t copied = 0;
  std::optional<Error> failed;  // a failure of our own, final as it stands
  httpclient::Request request{.method = "GET", .url = release.URL};
  request.timeout = kDownloadLimit;
  request.stop = stop;
  request.sink = httpclient::BodySink{
      .head = [&](const httpclient::Response& head) -> common::Status {
        if (head.status == 200) return common::Ok();
        failed = Error::New(fmt::format("download {}: {}", release.Version, StatusLine(head)));
        return kEnough;
      },
      .chunk = [&](std::string_view chunk) -> common::Status {
        chunk = chunk.substr(0, static_cast<std::size_t>(std::min<std::int64_t>(
                                    static_cast<std::int64_t>(chunk.size()), limit - copied)));
        if (auto written = WriteAll(file.fd(), chunk); !written) {
          failed = Error::WithCause(fmt::format("download {}: {}", release.Version, written.error().Message()),
                                    written.error());
          return kEnough;
        }
        EVP_DigestUpdate(sha.get(), chunk.data(), chunk.size());
        copied += static_cast<std::int64_t>(chunk.size());
        if (copied >= limit) return kEnough;
        return common::Ok();
      },
  };
  auto got = client.Do(request);
  if (failed) return *failed;
  if (!got && !got.error().Is(kEnough)) {
    return Error::WithCause(fmt::format("download {}: {}", release.Version, got.error().Message()), got.error());
  }
  if (copied != release.Size) {
    return Error::New(fmt::format("download {}: {} bytes, the manifest says {}", release.Version, copied, release.Size));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  EVP_DigestFinal_ex(sha.get(), digest, &digest_size);
  if (digest_size != release.SHA256.size() || std::memcmp(digest, release.SHA256.data(), digest_size) != 0) {
    return Error::New(fmt::format("download {}: SHA-256 {} does not match the signed manifest", release.Version,
                                  Hex(digest, digest_size)));
  }
  if (::fsync(file.fd()) != 0) return Error::New(fmt::format("write the download: fsync: {}", std::strerror(errno)));
  return file.Close();
}

common::Status preflight(const std::string& path, std::string_view version, std::chrono::milliseconds limit,
                         const std::stop_token& stop) {
  std::string output;
  if (auto ran = RunVersion(path, limit, stop, output); !ran) {
    return Error::WithCause("the downloaded program does not start on this system: " + ran.error().Message(),
                            ran.error());
  }
  std::string_view said = TrimSpace(output);
  std::string_view bare = said.starts_with('v') ? said.substr(1) : said;
  if (bare == version) return common::Ok();
  return Error::New(fmt::format("the downloaded program says it is {}, the manifest says {}", common::Quote(said),
                                common::Quote(version)));
}

}  // namespace vesk::update
