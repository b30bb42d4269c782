// The program that the platform seam's tests start, on either system. Its
// first argument picks what it does:
//   args                 prints each of its arguments after the first, each ended by a NUL
//   main-args            the same, read through ProgramArguments from main()'s own
//   exe                  prints its own path as ExecutablePath gives it
//   env NAME             prints the variable NAME, or "(none)"
//   write TEXT           prints TEXT unchanged
//   exit N               ends with status N
//   flood N              prints N bytes, then ends with status 0
//   sleep                keeps running until it is killed
//   grandchild REPORT    starts itself with "sleep" (its output goes there too),
//                        writes that child's id to REPORT, then sleeps
//   streams REPORT STRAY writes to REPORT whether its three standard streams are
//                        open and whether the handle or descriptor STRAY is, then
//                        ends with status 3
//   end REPORT           waits for a request to end, writing "ready" to REPORT
//                        once it catches them, and ends with status 0 when one came
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#endif

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/platform.hpp"

namespace {

using namespace vesk::common;
using namespace vesk::platform;

void Write(const std::string& path, const std::string& text) {
  std::filesystem::path final_path = *PathFromUtf8(path);
  std::filesystem::path temp = final_path;
  temp += ".tmp";
  {
    std::ofstream out(temp, std::ios::binary);
    out << text;
  }
  (void)RenameReplacing(temp, final_path);
}

[[noreturn]] void SleepForever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Whether the standard stream or stray handle `value` names something open.
bool IsOpen(std::uint64_t value, bool standard) {
#ifdef _WIN32
  HANDLE h = standard ? ::GetStdHandle(static_cast<DWORD>(value)) : reinterpret_cast<HANDLE>(value);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  DWORD flags = 0;
  if (::GetHandleInformation(h, &flags) == 0) return false;
  if (standard) return true;
  // A handle of the same number may be another one of this process's own.
  wchar_t name[1024];
  DWORD n = ::GetFinalPathNameByHandleW(h, name, 1024, 0);
  return n > 0 && n < 1024 && std::wstring_view(name, n).ends_with(L"stray");
#else
  (void)standard;
  return ::fcntl(static_cast<int>(value), F_GETFD) != -1;
#endif
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = CommandLineArguments();
  if (args.empty()) return 64;
  const std::string& mode = args[0];
  if (mode == "args") {
    std::string out;
    for (std::size_t i = 1; i < args.size(); ++i) out += args[i] + '\0';
    WriteAll(1, out);
    return 0;
  }
  if (mode == "main-args") {
    const std::vector<std::string> all = ProgramArguments(argc, argv);
    std::string out;
    for (std::size_t i = 2; i < all.size(); ++i) out += all[i] + '\0';
    WriteAll(1, out);
    return 0;
  }
  if (mode == "exe") {
    auto path = ExecutablePath();
    if (!path) return 65;
    WriteAll(1, PathToUtf8(*path));
    return 0;
  }
  if (mode == "env" && args.size() == 2) {
    WriteAll(1, EnvironmentValue(args[1].c_str()).value_or("(none)"));
    return 0;
  }
  if (mode == "write" && args.size() == 2) {
    WriteAll(1, args[1]);
    return 0;
  }
  if (mode == "exit" && args.size() == 2) return std::atoi(args[1].c_str());
  if (mode == "flood" && args.size() == 2) {
    WriteAll(1, std::string(std::stoul(args[1]), 'x'));
    return 0;
  }
  if (mode == "sleep") SleepForever();
  if (mode == "grandchild" && args.size() == 2) {
    auto self = ExecutablePath();
    if (!self) return 65;
    const std::string sleep[] = {"sleep"};
    auto child = StartChild(*self, sleep);
    if (!child) return 66;
    Write(args[1], std::to_string(child->id()));
    SleepForever();
  }
  if (mode == "streams" && args.size() == 3) {
#ifdef _WIN32
    const std::uint64_t standard[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
#else
    const std::uint64_t standard[] = {0, 1, 2};
#endif
    std::string report;
    for (std::uint64_t s : standard) report += IsOpen(s, true) ? "open " : "closed ";
    report += IsOpen(std::stoull(args[2]), false) ? "stray open" : "stray closed";
    Write(args[1], report);
    return 3;
  }
  if (mode == "end" && args.size() == 2) {
    std::stop_source stop;
    EndRequests requests(stop);
    Write(args[1], "ready");
    while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return 0;
  }
  return 64;
}
