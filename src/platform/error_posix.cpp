// What the POSIX files of the platform seam share: the system's errors.
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "platform/platform.hpp"
#include "platform/platform_internal.hpp"
#include "platform/posix.hpp"

namespace vesk::platform {

namespace internal {

// strerror may reuse its buffer on the next call, so its text is copied into a string at once.
std::string Reason(int code) {
  if (code == ETXTBSY) return std::string(internal::kInUseText);
  return std::strerror(code);
}

// The code travels along as a SystemError detail; CodeOf reads it back, so callers can test the
// kind of failure without parsing the text.
Error SystemFailure(int code) { return Error::WithDetail(Reason(code), SystemError{code}); }

Error SystemFailure(std::string_view doing, int code) {
  return Error::WithDetail(fmt::format("{}: {}", doing, Reason(code)), SystemError{code});
}

int CodeOf(const Error& error) {
  const SystemError* system = error.As<SystemError>();
  // 0 is no errno value, so an error from elsewhere answers false to each of the tests below.
  return system == nullptr ? 0 : system->code;
}

int LeftMs(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // A deadline already past gives 0, never a negative number, which calls such as poll take as
  // waiting without limit. Part of a millisecond is dropped: 0.9 ms left gives 0.
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, std::numeric_limits<int>::max()));
}

}  // namespace internal

using internal::CodeOf;

bool IsNotFound(const Error& error) { return CodeOf(error) == ENOENT; }
bool IsAlreadyExists(const Error& error) { return CodeOf(error) == EEXIST; }
bool IsAccessDenied(const Error& error) {
  const int code = CodeOf(error);
  return code == EACCES || code == EPERM;
}

}  // namespace vesk::platform
