// Windows only: a file held open by "another program" (a virus scanner, an
// indexer) for a while, as such programs open a fresh file for a moment:
// read and write sharing, no delete sharing, so that a rename or removal of
// the file fails with a sharing violation until it lets go.
//
//   testing::HeldFile scanner(path, 200ms);   // let go 200 ms from now
#pragma once

#ifdef _WIN32
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace vesk::testing {

class HeldFile {
 public:
  HeldFile(const std::filesystem::path& path, std::chrono::milliseconds hold)
      : handle_(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr)) {
    if (!held() || hold.count() < 0) return;
    thread_ = std::thread([h = handle_, hold] {
      std::this_thread::sleep_for(hold);
      ::CloseHandle(h);
    });
  }
  // Held until the guard goes.
  explicit HeldFile(const std::filesystem::path& path) : HeldFile(path, std::chrono::milliseconds(-1)) {}
  ~HeldFile() {
    if (thread_.joinable()) {
      thread_.join();
    } else if (held()) {
      ::CloseHandle(handle_);
    }
  }
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

  bool held() const { return handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_;
  std::thread thread_;
};

}  // namespace vesk::testing
#endif
