#include "common/log.hpp"

#include <string>

#include "common/time_format.hpp"
#include "platform/platform.hpp"

namespace vesk::common {

std::string LogTimestamp() { return FormatNow("{:%Y/%m/%d %H:%M:%S}", Zone::Local); }

void Log(std::string_view line) {
  std::string out = LogTimestamp();
  out.reserve(out.size() + line.size() + 2);
  out.push_back(' ');
  out.append(line);
  out.push_back('\n');
  platform::WriteAll(2, out);
}

}  // namespace vesk::common
