// What the Windows files of the platform seam share, private to them.
// Winsock's headers come before windows.h, which would bring the old ones.
#pragma once

// Each in a block of its own, so that sorting keeps the order.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "platform/platform.hpp"
#include "platform/platform_internal.hpp"

namespace vesk::platform::internal {

// ERROR_DIRECTORY_NOT_SUPPORTED, which mingw's headers lack: what a folder
// opened as a file stands for (Windows itself says "Access denied").
constexpr DWORD kErrorIsFolder = 336;

// `utf8` as UTF-16 for the W calls.
std::wstring Wide(std::string_view utf8);
// What the system answers in UTF-16, as UTF-8.
std::string Utf8(std::wstring_view wide);
// The words for `code`: Linux's for the conditions the program names, so
// that both systems say the same, else the system's English ones.
std::string ReasonFor(DWORD code);
// The system's reason for `code` (Linux's words for the conditions the
// program names), carrying the code.
common::Error SystemFailure(DWORD code);
// The same with what was being done in front: "open PATH: reason".
common::Error SystemFailure(std::string_view doing, DWORD code);
// SystemFailure of GetLastError; of WSAGetLastError.
common::Error LastFailure();
common::Error LastSocketFailure();
// The code a SystemError carries; 0 for none.
int CodeOf(const common::Error& error);

// A kernel handle closed when it goes.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { Reset(); }
  Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      Reset();
      h_ = std::exchange(other.h_, nullptr);
    }
    return *this;
  }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE Release() { return std::exchange(h_, nullptr); }
  void Reset() {
    if (valid()) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// The time left until `deadline`, at least 0.
std::chrono::milliseconds Left(std::chrono::steady_clock::time_point deadline);
// The same in milliseconds, at most `at_most`.
DWORD LeftMs(std::chrono::steady_clock::time_point deadline, std::int64_t at_most);

}  // namespace vesk::platform::internal
