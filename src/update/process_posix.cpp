// Starting and waiting for a program on POSIX systems: the one place that
// knows how a process is made here.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "update/update_internal.hpp"

// Starts a child process, waits for one to end and turns its outcome into a status, reads this
// process's own arguments from /proc and flushes a folder to disk. The pid that startChild returns
// is the only handle on the child: nothing here remembers it, so the caller must hand it to
// waitChild, which reaps it. The child inherits the environment as it stands at the spawn.
extern char** environ;

namespace vesk::update {

using common::Error;

common::Result<int> startChild(const std::string& program, const std::vector<std::string>& args) {
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  // The server's listening socket and database files must not live on in
  // the child: a kept listener would hold the port the child wants.
  posix_spawn_file_actions_addclosefrom_np(&files, STDERR_FILENO + 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  // The mask and default set below take effect only with these flags. Blocked and ignored signals
  // would otherwise survive the exec and leave the child deaf to them.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<std::string> owned;
  owned.reserve(args.size() + 1);
  owned.push_back(program);
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Taken only once `owned` is complete, because these pointers reach into its strings and must
  // stay valid until the spawn.
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &files, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&files);
  if (rc != 0) {
    // posix_spawn returns its error number, so the text comes from rc and not from errno.
    return Error::New(fmt::format("start {}: {}", program, std::strerror(rc)));
  }
  return static_cast<int>(pid);
}

common::Status waitChild(int pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) break;
    // A signal handler can interrupt the wait while the child still runs, so only other errors end
    // the loop.
    if (errno == EINTR) continue;
    return Error::New(fmt::format("wait: {}", std::strerror(errno)));
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return common::Ok();
    return Error::New(fmt::format("exit status {}", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return Error::New(fmt::format("signal: {}", strsignal(WTERMSIG(status))));
  return Error::New("ended abnormally");
}

std::vector<std::string> commandLineArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  std::size_t start = 0;
  // Each argument ends in a NUL: "veskd\0-x\0\0" gives "veskd", "-x" and an empty argument, and
  // the last NUL adds nothing more.
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    out.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  // Drops the program's own name, which startChild puts in front again. An unreadable file leaves
  // the list empty, hence the check.
  if (!out.empty()) out.erase(out.begin());
  return out;
}

void syncFolder(const std::string& folder) {
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace vesk::update
