// An environment variable set (or, with nullopt, removed) for the life of a
// guard, its earlier value put back afterwards; the C runtime's time zone is
// read again both times, so that a TZ guard moves the local clock.
//
//   const testing::ScopedVariable zone("TZ", "XYZ-1");
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "platform/platform.hpp"

namespace vesk::testing {

class ScopedVariable {
 public:
  ScopedVariable(const char* name, std::optional<std::string> value)
      : name_(name), saved_(platform::EnvironmentValue(name)) {
    Set(value);
  }
  ~ScopedVariable() { Set(saved_); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  void Set(const std::optional<std::string>& value) {
#ifdef _WIN32
    // An empty value removes the variable on Windows; the wide call keeps
    // letters beyond ASCII.
    ::_wputenv_s(platform::PathFromUtf8(name_)->c_str(), value ? platform::PathFromUtf8(*value)->c_str() : L"");
    ::_tzset();
#else
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
    ::tzset();
#endif
  }
  const char* name_;
  std::optional<std::string> saved_;
};

// The variable that names the folder for temporary files: TMPDIR on POSIX,
// TMP on Windows (std::filesystem::temp_directory_path reads these first).
#ifdef _WIN32
inline constexpr const char* kTempFolderVariable = "TMP";
#else
inline constexpr const char* kTempFolderVariable = "TMPDIR";
#endif

}  // namespace vesk::testing
