#include "common/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

namespace vesk::common {

std::string FormatNow(const char* format, Zone zone) { return FormatTime(std::time(nullptr), format, zone); }

std::string FormatTime(std::time_t when, const char* format, Zone zone) {
  std::tm parts{};
  if (zone == Zone::Local) {
    localtime_r(&when, &parts);
  } else {
    gmtime_r(&when, &parts);
  }
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, format, &parts);
  return std::string(buf, n);
}

std::string LogTimestamp() { return FormatNow("%Y/%m/%d %H:%M:%S", Zone::Local); }

void Log(std::string_view line) {
  std::string out = LogTimestamp();
  out.reserve(out.size() + line.size() + 2);
  out.push_back(' ');
  out.append(line);
  out.push_back('\n');
  const char* p = out.data();
  std::size_t left = out.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace vesk::common
