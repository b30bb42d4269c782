#include "common/log.hpp"

#include <ctime>
#include <string>

#include "platform/platform.hpp"

namespace vesk::common {

std::string FormatNow(const char* format, Zone zone) { return FormatTime(std::time(nullptr), format, zone); }

std::string FormatTime(std::time_t when, const char* format, Zone zone) {
  std::tm parts = (zone == Zone::Local ? platform::LocalTime(when) : platform::UtcTime(when)).value_or(std::tm{});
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
  platform::WriteAll(2, out);
}

}  // namespace vesk::common
