// The POSIX half of the platform seam.
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>

#include "common/platform.hpp"

namespace vesk::common {

Result<std::string> ExecutablePath() {
  std::string path(4096, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0) return Error::New(std::string("readlink /proc/self/exe: ") + std::strerror(errno));
    if (static_cast<std::size_t>(n) < path.size()) {
      path.resize(static_cast<std::size_t>(n));
      break;
    }
    path.resize(path.size() * 2);
  }
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::canonical(path, ec);
  if (ec) return path;
  return resolved.string();
}

ProcessID CurrentProcessID() { return static_cast<ProcessID>(::getpid()); }

bool ProcessRunning(ProcessID pid) {
  // 0 and the negative forms would name process groups, not one process.
  if (pid == 0 || pid > static_cast<ProcessID>(std::numeric_limits<pid_t>::max())) return false;
  // Signal 0 sends nothing; a process of another user answers EPERM.
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

Result<std::filesystem::path> MakeUniqueFolder(const std::filesystem::path& parent, std::string_view prefix) {
  const std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
  std::string made = pattern;
  if (::mkdtemp(made.data()) == nullptr) return Error::New("mkdir " + pattern + ": " + std::strerror(errno));
  return std::filesystem::path(made);
}

bool IsOwnFolder(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return false;
  return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid();
}

}  // namespace vesk::common
