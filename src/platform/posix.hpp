// What the POSIX files of the platform seam share, private to them.
#pragma once

#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "platform/platform.hpp"
#include "platform/platform_internal.hpp"

namespace vesk::platform::internal {

// The system's words for `code`; a program holding the file in its own
// words, which Windows shares.
std::string Reason(int code);
// The system's reason for `code`, carrying the code.
common::Error SystemFailure(int code);
// The same with what was being done in front: "open PATH: reason".
common::Error SystemFailure(std::string_view doing, int code);
// The code a SystemError carries; 0 for none.
int CodeOf(const common::Error& error);
// The milliseconds left until `deadline`, at least 0.
int LeftMs(std::chrono::steady_clock::time_point deadline);

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { Close(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int fd() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }
  void Close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_;
};

}  // namespace vesk::platform::internal
