// What the Windows files of the platform seam share: UTF-16 and the
// system's errors.
#include "platform/windows.hpp"

#include <fmt/format.h>

#include "platform/platform_internal.hpp"

namespace vesk::platform {

namespace internal {

std::wstring Wide(std::string_view utf8) {
  // The conversion call treats a length of 0 as an error, so empty text is answered here.
  if (utf8.empty()) return {};
  const int size = static_cast<int>(utf8.size());
  // The first call only counts the UTF-16 units, the second fills the string made to that size. As
  // the length is passed in, no closing null is counted. With flags 0, invalid bytes become
  // replacement characters instead of failing the call.
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, out.data(), n);
  return out;
}

std::string Utf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int size = static_cast<int>(wide.size());
  // Counted and then filled as in Wide. For CP_UTF8 the last two arguments have to be null.
  int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, out.data(), n, nullptr, nullptr);
  return out;
}

// The system's English words for `code` and the code ("The network path
// was not found (Windows error 53)"), whatever the user's language; the code
// alone where Windows has no English text.
std::string EnglishReason(DWORD code) {
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the system makes the buffer and stores its address in `text`, hence the
  // cast of &text; it has to go back through LocalFree. IGNORE_INSERTS leaves marks such as %1
  // alone, as there are no arguments to fill them.
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  if (n == 0 || text == nullptr) return fmt::format("Windows error {}", code);
  std::wstring reason(text, n);
  ::LocalFree(text);
  // System messages usually end in a full stop and a line break, which would split the text from
  // the code put after it.
  while (!reason.empty() &&
         (reason.back() == L'\r' || reason.back() == L'\n' || reason.back() == L' ' || reason.back() == L'.')) {
    reason.pop_back();
  }
  if (reason.empty()) return fmt::format("Windows error {}", code);
  return fmt::format("{} (Windows error {})", Utf8(reason), code);
}

// Groups codes by wording only, and more widely than the tests below: ERROR_BAD_NETPATH gets the
// not-found text here, yet IsNotFound answers false for it.
std::string ReasonFor(DWORD code) {
  using namespace internal;
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH: return std::string(kNotFoundText);
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return std::string(kExistsText);
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD: return std::string(kAccessDeniedText);
    case kErrorIsFolder: return std::string(kIsFolderText);
    case ERROR_DIRECTORY: return std::string(kNotFolderText);
    case ERROR_DIR_NOT_EMPTY: return std::string(kFolderNotEmptyText);
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return std::string(kNoSpaceText);
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_USER_MAPPED_FILE: return std::string(kInUseText);
    default: return EnglishReason(code);
  }
}

Error SystemFailure(DWORD code) { return Error::WithDetail(ReasonFor(code), SystemError{static_cast<int>(code)}); }

Error SystemFailure(std::string_view doing, DWORD code) {
  return Error::WithDetail(fmt::format("{}: {}", doing, ReasonFor(code)), SystemError{static_cast<int>(code)});
}

// Has to come directly after the failed call, since another system call in between may overwrite
// the thread's last error.
Error LastFailure() { return SystemFailure(::GetLastError()); }
Error LastSocketFailure() { return SystemFailure(static_cast<DWORD>(::WSAGetLastError())); }

int CodeOf(const Error& error) {
  const SystemError* system = error.As<SystemError>();
  // 0 is ERROR_SUCCESS, so an error without a system code matches none of the tests below.
  return system == nullptr ? 0 : system->code;
}

std::chrono::milliseconds Left(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // A deadline already past leaves zero, not a negative time.
  return std::max(left, std::chrono::milliseconds(0));
}

DWORD LeftMs(std::chrono::steady_clock::time_point deadline, std::int64_t at_most) {
  // The smaller value is taken in 64 bits, before narrowing: with 5000 ms left and at_most 1000
  // the result is 1000, with 200 ms left it is 200. at_most must not be negative and should stay
  // below INFINITE (0xFFFFFFFF), which wait calls take as no limit.
  return static_cast<DWORD>(std::min<std::int64_t>(Left(deadline).count(), at_most));
}

}  // namespace internal

using internal::CodeOf;

bool IsNotFound(const Error& error) {
  const int code = CodeOf(error);
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}
bool IsAlreadyExists(const Error& error) {
  const int code = CodeOf(error);
  return code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS;
}
bool IsAccessDenied(const Error& error) { return CodeOf(error) == ERROR_ACCESS_DENIED; }

}  // namespace vesk::platform
