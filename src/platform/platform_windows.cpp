// The Windows half of the platform seam. Paths and texts arrive as UTF-8 and
// reach the system as UTF-16 (the W calls); what the system answers goes back
// as UTF-8.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <aclapi.h>
#include <io.h>
#include <sddl.h>
#include <shellapi.h>
#include <restartmanager.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <iomanip>
#include <limits>
#include <locale>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/cancel.hpp"
#include "platform/platform.hpp"
#include "platform/platform_internal.hpp"
#include "platform/reserved_names.hpp"
#include "platform/time_zone.hpp"

namespace vesk::platform {

using common::Error;
using common::Result;
using common::Status;
using common::ErrCanceled;

using internal::RandomHex;
using internal::RandomLettersAndDigits;
using internal::StillRunning;

static_assert(std::is_same_v<NativeSocket, SOCKET>, "NativeSocket must be the system's SOCKET");

struct FileAccess {
  static File Make(HANDLE handle) { return File(reinterpret_cast<std::intptr_t>(handle)); }
};

namespace {

std::wstring Wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int size = static_cast<int>(utf8.size());
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, out.data(), n);
  return out;
}

std::string Utf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int size = static_cast<int>(wide.size());
  int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, out.data(), n, nullptr, nullptr);
  return out;
}

// ERROR_DIRECTORY_NOT_SUPPORTED, which mingw's headers lack: what a folder
// opened as a file stands for (Windows itself says "Access denied").
constexpr DWORD kErrorIsFolder = 336;

// The system's English words for `code` and the code ("The network path
// was not found (Windows error 53)"), whatever the user's language; the code
// alone where Windows has no English text.
std::string EnglishReason(DWORD code) {
  wchar_t* text = nullptr;
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                             reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  if (n == 0 || text == nullptr) return fmt::format("Windows error {}", code);
  std::wstring reason(text, n);
  ::LocalFree(text);
  while (!reason.empty() &&
         (reason.back() == L'\r' || reason.back() == L'\n' || reason.back() == L' ' || reason.back() == L'.')) {
    reason.pop_back();
  }
  if (reason.empty()) return fmt::format("Windows error {}", code);
  return fmt::format("{} (Windows error {})", Utf8(reason), code);
}

// The words for `code`: Linux's for the conditions the program names, so
// that both systems say the same, else the system's English ones.
std::string ReasonFor(DWORD code) {
  using namespace internal;
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
      return std::string(kNotFoundText);
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return std::string(kExistsText);
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
      return std::string(kAccessDeniedText);
    case kErrorIsFolder:
      return std::string(kIsFolderText);
    case ERROR_DIRECTORY:
      return std::string(kNotFolderText);
    case ERROR_DIR_NOT_EMPTY:
      return std::string(kFolderNotEmptyText);
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return std::string(kNoSpaceText);
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_USER_MAPPED_FILE:
      return std::string(kInUseText);
    default:
      return EnglishReason(code);
  }
}

Error SystemFailure(DWORD code) {
  return Error::WithDetail(ReasonFor(code), SystemError{static_cast<int>(code)});
}

Error SystemFailure(std::string_view doing, DWORD code) {
  return Error::WithDetail(fmt::format("{}: {}", doing, ReasonFor(code)), SystemError{static_cast<int>(code)});
}

Error LastFailure() { return SystemFailure(::GetLastError()); }
Error LastSocketFailure() { return SystemFailure(static_cast<DWORD>(::WSAGetLastError())); }

int CodeOf(const Error& error) {
  const SystemError* system = error.As<SystemError>();
  return system == nullptr ? 0 : system->code;
}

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

std::chrono::milliseconds Left(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

DWORD LeftMs(std::chrono::steady_clock::time_point deadline, std::int64_t at_most) {
  return static_cast<DWORD>(std::min<std::int64_t>(Left(deadline).count(), at_most));
}

// ---- The user this process runs as

// The token's user and its default owner (an elevated administrator's new
// files belong to the Administrators group).
struct TokenSids {
  std::vector<std::uint8_t> user;
  std::vector<std::uint8_t> owner;
};

const TokenSids& OwnSids() {
  static const TokenSids sids = [] {
    TokenSids out;
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return out;
    Handle token(raw);
    auto read = [&](TOKEN_INFORMATION_CLASS what) {
      DWORD size = 0;
      ::GetTokenInformation(token.get(), what, nullptr, 0, &size);
      std::vector<std::uint8_t> buffer(size);
      if (size == 0 || !::GetTokenInformation(token.get(), what, buffer.data(), size, &size)) buffer.clear();
      return buffer;
    };
    auto copy_sid = [](PSID sid) {
      std::vector<std::uint8_t> bytes;
      if (sid == nullptr || !::IsValidSid(sid)) return bytes;
      bytes.resize(::GetLengthSid(sid));
      ::CopySid(static_cast<DWORD>(bytes.size()), bytes.data(), sid);
      return bytes;
    };
    std::vector<std::uint8_t> user = read(TokenUser);
    if (!user.empty()) out.user = copy_sid(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
    std::vector<std::uint8_t> owner = read(TokenOwner);
    if (!owner.empty()) out.owner = copy_sid(reinterpret_cast<TOKEN_OWNER*>(owner.data())->Owner);
    return out;
  }();
  return sids;
}

// A security descriptor that lets only this user in, nothing inherited from
// the folder above.
class PrivateSecurity {
 public:
  PrivateSecurity() {
    const TokenSids& sids = OwnSids();
    if (sids.user.empty()) return;
    wchar_t* user = nullptr;
    if (!::ConvertSidToStringSidW(const_cast<std::uint8_t*>(sids.user.data()), &user)) return;
    std::wstring sddl = L"D:P(A;OICI;FA;;;" + std::wstring(user) + L")";
    ::LocalFree(user);
    ::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor_, nullptr);
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = descriptor_;
    attributes_.bInheritHandle = FALSE;
  }
  ~PrivateSecurity() {
    if (descriptor_ != nullptr) ::LocalFree(descriptor_);
  }
  PrivateSecurity(const PrivateSecurity&) = delete;
  PrivateSecurity& operator=(const PrivateSecurity&) = delete;
  // None when the descriptor could not be made: the folder's own rules hold.
  SECURITY_ATTRIBUTES* get() { return descriptor_ != nullptr ? &attributes_ : nullptr; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

// ---- Command lines

// `arg` as the C runtime's argument parser (and CommandLineToArgvW) reads
// it back: quoted when it holds a blank or a quote or is empty, a quote
// escaped, backslashes doubled only before a quote.
void AppendQuoted(std::wstring& line, std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line += arg;
    return;
  }
  line += L'"';
  for (std::size_t i = 0;; ++i) {
    std::size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      line.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    line += arg[i];
  }
  line += L'"';
}

// The program's name is read by other rules (no escapes): it is quoted
// whole, and a Windows path holds no quote.
std::wstring CommandLine(const std::filesystem::path& program, std::span<const std::string> args) {
  std::wstring line = L"\"" + program.native() + L"\"";
  for (const std::string& arg : args) {
    line += L' ';
    AppendQuoted(line, Wide(arg));
  }
  return line;
}

// An inheritable copy of `h` for a child, or none for a stream this
// process does not have.
Handle InheritableCopy(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return Handle();
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return Handle();
  }
  return Handle(copy);
}

// The three standard handles given to a child, and nothing else it could
// inherit: the handle list names exactly these.
class ChildStreams {
 public:
  ChildStreams(Handle in, Handle out, Handle err) : in_(std::move(in)), out_(std::move(out)), err_(std::move(err)) {
    for (const Handle* h : {&in_, &out_, &err_}) {
      if (h->valid()) list_.push_back(h->get());
    }
    std::memset(&info_, 0, sizeof info_);
    // The extended size only with the handle list that needs it.
    info_.StartupInfo.cb = sizeof info_.StartupInfo;
    info_.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    info_.StartupInfo.hStdInput = in_.get();
    info_.StartupInfo.hStdOutput = out_.get();
    info_.StartupInfo.hStdError = err_.get();
    if (list_.empty()) return;
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attributes_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes_.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      attributes_.clear();
      return;
    }
    if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list_.data(),
                                     list_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      ::DeleteProcThreadAttributeList(list);
      attributes_.clear();
      return;
    }
    info_.lpAttributeList = list;
    info_.StartupInfo.cb = sizeof info_;
  }
  ~ChildStreams() {
    if (info_.lpAttributeList != nullptr) ::DeleteProcThreadAttributeList(info_.lpAttributeList);
  }
  ChildStreams(const ChildStreams&) = delete;
  ChildStreams& operator=(const ChildStreams&) = delete;

  // Without a handle list nothing may be inherited at all.
  BOOL inherit() const { return info_.lpAttributeList != nullptr ? TRUE : FALSE; }
  STARTUPINFOW* info() { return &info_.StartupInfo; }

 private:
  Handle in_, out_, err_;
  std::vector<HANDLE> list_;
  std::vector<std::uint8_t> attributes_;
  STARTUPINFOEXW info_;
};

// The child's end: "exit status 3".
Status ExitOutcome(HANDLE process) {
  DWORD code = 0;
  if (!::GetExitCodeProcess(process, &code)) return Error::New("wait: " + ReasonFor(::GetLastError()));
  if (code == 0) return Ok();
  return Error::New(fmt::format("exit status {}", code));
}

// ---- Sockets

void StartWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    (void)::WSAStartup(MAKEWORD(2, 2), &data);
  });
}

// What Linux allows an address text, so that both systems refuse the same.
constexpr std::size_t kMaxAddressText = 46;

std::optional<NetAddress> FromSockaddr(const sockaddr* sa) {
  NetAddress out;
  if (sa->sa_family == AF_INET) {
    std::memcpy(out.bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return out;
  }
  if (sa->sa_family == AF_INET6) {
    out.v4 = false;
    std::memcpy(out.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    return out;
  }
  return std::nullopt;
}

struct SocketAddress {
  sockaddr_storage storage{};
  int length = 0;
};

SocketAddress ToSocketAddress(const NetEndpoint& to) {
  SocketAddress out;
  if (to.address.v4) {
    auto* in = reinterpret_cast<sockaddr_in*>(&out.storage);
    in->sin_family = AF_INET;
    in->sin_port = ::htons(to.port);
    std::memcpy(&in->sin_addr, to.address.bytes.data(), 4);
    out.length = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = ::htons(to.port);
    std::memcpy(&in6->sin6_addr, to.address.bytes.data(), 16);
    out.length = sizeof(sockaddr_in6);
  }
  return out;
}

timeval Timeval(DWORD ms) {
  timeval tv{};
  tv.tv_sec = static_cast<long>(ms / 1000);
  tv.tv_usec = static_cast<long>((ms % 1000) * 1000);
  return tv;
}

// Waits until `socket` can be written (or, with `read`, read) or its
// connection failed; 0 at the time-out.
int WaitReady(SOCKET socket, bool read, DWORD ms) {
  fd_set ready;
  FD_ZERO(&ready);
  FD_SET(socket, &ready);
  fd_set failed;
  FD_ZERO(&failed);
  FD_SET(socket, &failed);
  timeval tv = Timeval(ms);
  return ::select(0, read ? &ready : nullptr, read ? nullptr : &ready, &failed, &tv);
}

// What one look at a socket's next byte tells, without taking it.
enum class Peek { Nothing, Data, End, Reset };

// A MSG_PEEK receive that neither blocks nor reaches the completion port
// the socket may belong to (the event's low bit keeps it away from the
// port): a pending one is cancelled at once.
Peek PeekOne(SOCKET socket) {
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) return Peek::Nothing;
  Handle owned(event);
  WSAOVERLAPPED overlapped{};
  overlapped.hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<std::uintptr_t>(event) | 1);
  char byte = 0;
  WSABUF buffer{1, &byte};
  DWORD received = 0;
  DWORD flags = MSG_PEEK;
  int rc = ::WSARecv(socket, &buffer, 1, &received, &flags, &overlapped, nullptr);
  int error = rc == 0 ? 0 : ::WSAGetLastError();
  if (error == WSA_IO_PENDING) {
    ::CancelIoEx(reinterpret_cast<HANDLE>(socket), &overlapped);
    DWORD ignored_flags = 0;
    BOOL done = ::WSAGetOverlappedResult(socket, &overlapped, &received, TRUE, &ignored_flags);
    error = done ? 0 : ::WSAGetLastError();
    if (error == WSA_OPERATION_ABORTED) return Peek::Nothing;
  }
  if (error == 0) return received > 0 ? Peek::Data : Peek::End;
  switch (error) {
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAENETRESET:
    case WSAESHUTDOWN:
    case WSAETIMEDOUT:
      return Peek::Reset;
    default:
      return Peek::Nothing;
  }
}

// ---- Console control

// The catcher that takes the console's events now, if any.
struct Catcher {
  std::stop_source stop;
  bool fired = false;
};
std::mutex end_requests_mu;
Catcher* end_requests_active = nullptr;  // under end_requests_mu

}  // namespace

bool IsNotFound(const Error& error) {
  const int code = CodeOf(error);
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}
bool IsAlreadyExists(const Error& error) {
  const int code = CodeOf(error);
  return code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS;
}
bool IsAccessDenied(const Error& error) { return CodeOf(error) == ERROR_ACCESS_DENIED; }

// ---- This program

Result<std::filesystem::path> ExecutablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return Error::New("GetModuleFileName: " + ReasonFor(::GetLastError()));
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::canonical(std::filesystem::path(path), ec);
  if (ec) return std::filesystem::path(path);
  return resolved;
}

std::vector<std::string> CommandLineArguments() {
  int count = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> out;
  if (argv == nullptr) return out;
  for (int i = 1; i < count; ++i) out.push_back(Utf8(argv[i]));
  ::LocalFree(argv);
  return out;
}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) {
    if (argc <= 0 || argv == nullptr) return {};
    return std::vector<std::string>(argv, argv + argc);
  }
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) out.push_back(Utf8(wide[i]));
  ::LocalFree(wide);
  return out;
}

std::optional<std::string> EnvironmentValue(const char* name) {
  // The system's own block: the C runtime's copy of it was made in the ANSI
  // code page.
  const std::wstring wide_name = Wide(name);
  std::wstring value(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    DWORD n = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return Utf8(value);
    }
    value.resize(n);  // the size it needs, its end included
  }
}

Utf8Console::Utf8Console() {
  const UINT now = ::GetConsoleOutputCP();
  // No console (0), or one that shows UTF-8 already: nothing to change.
  if (now == 0 || now == CP_UTF8) return;
  if (::SetConsoleOutputCP(CP_UTF8)) earlier_ = now;
}

Utf8Console::~Utf8Console() {
  if (earlier_ != 0) ::SetConsoleOutputCP(earlier_);
}

void WriteAll(int stream, std::string_view bytes) {
  // The descriptor's own handle: the C runtime's text mode would turn each
  // line break into two bytes.
  HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(stream));
  if (h == INVALID_HANDLE_VALUE || h == nullptr) return;
  while (!bytes.empty()) {
    DWORD written = 0;
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    if (!::WriteFile(h, bytes.data(), chunk, &written, nullptr) || written == 0) return;
    bytes.remove_prefix(written);
  }
}

// ---- Processes

ProcessID CurrentProcessID() { return static_cast<ProcessID>(::GetCurrentProcessId()); }

bool ProcessRunning(ProcessID pid) {
  // 0 is the idle process, never one of ours.
  if (pid == 0) return false;
  HANDLE raw = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (raw == nullptr) return ::GetLastError() == ERROR_ACCESS_DENIED;  // another user's
  Handle process(raw);
  // A process that has ended lives on as long as a handle names it.
  return ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

std::optional<std::uint64_t> ProcessStartTime(ProcessID pid) {
  if (pid == 0) return std::nullopt;
  HANDLE raw = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (raw == nullptr) return std::nullopt;
  Handle process(raw);
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetProcessTimes(process.get(), &created, &exited, &kernel, &user)) return std::nullopt;
  const std::uint64_t ticks = (std::uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
  if (ticks == 0) return std::nullopt;
  return ticks;
}

Child::Child(Child&& other) noexcept : id_(std::exchange(other.id_, 0)), handle_(std::exchange(other.handle_, 0)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (handle_ != 0) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    id_ = std::exchange(other.id_, 0);
    handle_ = std::exchange(other.handle_, 0);
  }
  return *this;
}

Child::~Child() {
  if (handle_ != 0) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

Status Child::Wait() {
  HANDLE process = reinterpret_cast<HANDLE>(handle_);
  if (::WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0) {
    return Error::New("wait: " + ReasonFor(::GetLastError()));
  }
  return ExitOutcome(process);
}

void Child::Kill() {
  if (handle_ != 0) ::TerminateProcess(reinterpret_cast<HANDLE>(handle_), 1);
}

Result<Child> StartChild(const std::filesystem::path& program, std::span<const std::string> args) {
  ChildStreams streams(InheritableCopy(::GetStdHandle(STD_INPUT_HANDLE)),
                       InheritableCopy(::GetStdHandle(STD_OUTPUT_HANDLE)),
                       InheritableCopy(::GetStdHandle(STD_ERROR_HANDLE)));
  std::wstring line = CommandLine(program, args);
  PROCESS_INFORMATION made{};
  const DWORD flags = CREATE_UNICODE_ENVIRONMENT | (streams.inherit() ? EXTENDED_STARTUPINFO_PRESENT : 0);
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, streams.inherit(), flags, nullptr, nullptr,
                        streams.info(), &made)) {
    return LastFailure();
  }
  ::CloseHandle(made.hThread);
  return Child(static_cast<ProcessID>(made.dwProcessId), reinterpret_cast<std::intptr_t>(made.hProcess));
}

Result<std::string> RunForOutput(const std::filesystem::path& program, std::span<const std::string> args,
                                 std::chrono::milliseconds limit, const std::stop_token& cancel,
                                 std::size_t max_output) {
  // A named pipe, so that this end can be read with a time limit
  // (overlapped); the child's end is an ordinary inheritable handle.
  const std::wstring name =
      Wide(fmt::format("\\\\.\\pipe\\veskapp-run-{}-{}", ::GetCurrentProcessId(), RandomHex(16)));
  Handle read_end(::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                     PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 64 * 1024, 0,
                                     nullptr));
  if (!read_end.valid()) return Error::New("pipe: " + ReasonFor(::GetLastError()));
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle write_end(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, 0, nullptr));
  if (!write_end.valid()) return Error::New("pipe: " + ReasonFor(::GetLastError()));
  Handle null_in(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                               nullptr));
  Handle null_err(::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                                nullptr));

  // The job holds the child and whatever it starts, so that a stop ends them all.
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  std::wstring line = CommandLine(program, args);
  PROCESS_INFORMATION made{};
  {
    ChildStreams streams(std::move(null_in), std::move(write_end), std::move(null_err));
    const DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP |
                        (streams.inherit() ? EXTENDED_STARTUPINFO_PRESENT : 0);
    if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, streams.inherit(), flags, nullptr, nullptr,
                          streams.info(), &made)) {
      return Error::New(fmt::format("fork/exec {}: {}", PathToUtf8(program), ReasonFor(::GetLastError())));
    }
  }  // this process's copies of the child's ends are closed here
  Handle process(made.hProcess);
  Handle thread(made.hThread);
  const bool in_job = job.valid() && ::AssignProcessToJobObject(job.get(), process.get());
  ::ResumeThread(thread.get());

  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto stop = [&]() -> Error {
    if (in_job) {
      ::TerminateJobObject(job.get(), 1);
    } else {
      ::TerminateProcess(process.get(), 1);
    }
    ::WaitForSingleObject(process.get(), INFINITE);
    if (cancel.stop_requested()) return ErrCanceled;
    return Error::New(StillRunning(limit));
  };
  auto over = [&] { return Left(deadline).count() == 0 || cancel.stop_requested(); };
  // Waits are cut into slices so that a stop is seen soon.
  constexpr std::int64_t kSliceMs = 50;

  Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event.valid()) return stop();
  std::string out;
  char buffer[4096];
  for (bool ended = false; !ended;) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.get();
    DWORD n = 0;
    bool got = ::ReadFile(read_end.get(), buffer, sizeof buffer, &n, &overlapped);
    DWORD error = got ? 0 : ::GetLastError();
    if (error == ERROR_IO_PENDING) {
      for (;;) {
        DWORD waited = ::WaitForSingleObject(event.get(), LeftMs(deadline, kSliceMs));
        if (waited == WAIT_OBJECT_0) break;
        if (over()) {
          ::CancelIoEx(read_end.get(), &overlapped);
          ::GetOverlappedResult(read_end.get(), &overlapped, &n, TRUE);
          return stop();
        }
      }
      got = ::GetOverlappedResult(read_end.get(), &overlapped, &n, FALSE);
      error = got ? 0 : ::GetLastError();
    }
    if (error != 0) {
      // The end of the output (every writer gone) or a broken pipe: the same.
      ended = true;
      continue;
    }
    std::size_t keep = std::min<std::size_t>(n, max_output - std::min(out.size(), max_output));
    out.append(buffer, keep);
  }
  for (;;) {
    DWORD waited = ::WaitForSingleObject(process.get(), LeftMs(deadline, kSliceMs));
    if (waited == WAIT_OBJECT_0) {
      if (Status ended = ExitOutcome(process.get()); !ended) return ended.error();
      return out;
    }
    if (waited == WAIT_FAILED) return Error::New("wait: " + ReasonFor(::GetLastError()));
    if (over()) return stop();
  }
}

// ---- Files and folders

Result<std::filesystem::path> MakeUniqueFolder(const std::filesystem::path& parent, std::string_view prefix) {
  auto shown = PathFromUtf8(std::string(prefix) + "XXXXXX");
  if (!shown) return Error::WithCause("mkdir " + shown.error().Message(), shown.error());
  const std::string pattern = PathToUtf8(parent / *shown);
  PrivateSecurity security;
  for (int attempt = 0;; ++attempt) {
    // A valid prefix and letters stay valid UTF-8.
    std::filesystem::path path = parent / *PathFromUtf8(std::string(prefix) + RandomLettersAndDigits(6));
    if (::CreateDirectoryW(path.c_str(), security.get())) return path;
    const DWORD error = ::GetLastError();
    if (error == ERROR_ALREADY_EXISTS && attempt < 100) continue;
    return Error::New("mkdir " + pattern + ": " + ReasonFor(error));
  }
}

bool IsOwnFolder(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return false;
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  std::wstring name = path.native();
  if (::GetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                              nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  const TokenSids& own = OwnSids();
  auto same = [&](const std::vector<std::uint8_t>& sid) {
    return !sid.empty() && ::EqualSid(owner, const_cast<std::uint8_t*>(sid.data()));
  };
  const bool mine = owner != nullptr && (same(own.user) || same(own.owner));
  ::LocalFree(descriptor);
  return mine;
}

Status MakeFolders(const std::filesystem::path& dir, std::filesystem::perms) {
  if (dir.empty()) return Ok();
  const DWORD attributes = ::GetFileAttributesW(dir.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return Ok();
    return SystemFailure(ERROR_DIRECTORY);
  }
  const std::filesystem::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (Status made = MakeFolders(parent, {}); !made) return made;
  }
  if (::CreateDirectoryW(dir.c_str(), nullptr)) return Ok();
  const DWORD error = ::GetLastError();
  if (error == ERROR_ALREADY_EXISTS) {
    const DWORD now = ::GetFileAttributesW(dir.c_str());
    if (now != INVALID_FILE_ATTRIBUTES && (now & FILE_ATTRIBUTE_DIRECTORY) != 0) return Ok();
  }
  return SystemFailure(error);
}

File::File(File&& other) noexcept : native_(std::exchange(other.native_, -1)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (native_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(native_));
    native_ = std::exchange(other.native_, -1);
  }
  return *this;
}

File::~File() {
  if (native_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(native_));
}

Status File::Write(std::string_view bytes) {
  HANDLE h = reinterpret_cast<HANDLE>(native_);
  while (!bytes.empty()) {
    DWORD written = 0;
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    if (!::WriteFile(h, bytes.data(), chunk, &written, nullptr)) return LastFailure();
    bytes.remove_prefix(written);
  }
  return Ok();
}

Status File::Flush() {
  if (!::FlushFileBuffers(reinterpret_cast<HANDLE>(native_))) return LastFailure();
  return Ok();
}

Status File::Close() {
  HANDLE h = reinterpret_cast<HANDLE>(std::exchange(native_, -1));
  if (h == INVALID_HANDLE_VALUE) return SystemFailure(ERROR_INVALID_HANDLE);
  if (!::CloseHandle(h)) return LastFailure();
  return Ok();
}

Result<NewFile> CreateUniqueFile(const std::filesystem::path& folder, std::string_view prefix,
                                 std::string_view suffix) {
  if (auto named = PathFromUtf8(std::string(prefix) + std::string(suffix)); !named) {
    return Error::WithCause("open " + named.error().Message(), named.error());
  }
  for (int attempt = 0;; ++attempt) {
    std::filesystem::path path = folder / *PathFromUtf8(std::string(prefix) + RandomHex(16) + std::string(suffix));
    // The folder's permissions hold: the file may become the program that
    // every user of the folder runs.
    // Delete sharing: a rename or removal of the file by this program goes
    // through while another (a scanner) reads it.
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) return NewFile{FileAccess::Make(h), std::move(path)};
    const DWORD error = ::GetLastError();
    if ((error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) && attempt < 100) continue;
    return SystemFailure("open " + PathToUtf8(path), error);
  }
}

Result<std::string> ReadWholeFile(const std::filesystem::path& path) {
  // A device would read as an empty file, or never end.
  if (Status portable = CheckReservedName(PathToUtf8(path.filename())); !portable) return portable.error();
  Handle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    const DWORD error = ::GetLastError();
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (error == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return SystemFailure(kErrorIsFolder);
    }
    return SystemFailure(error);
  }
  std::string out;
  // Read in place at the size the file has now (see the POSIX half).
  LARGE_INTEGER info{};
  std::size_t size = 0;
  if (::GetFileSizeEx(file.get(), &info) && info.QuadPart > 0) size = static_cast<std::size_t>(info.QuadPart);
  out.resize(size + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) out.resize(out.size() + std::max<std::size_t>(out.size(), 64 * 1024));
    const std::size_t room = std::min<std::size_t>(out.size() - used, 1u << 30);
    DWORD n = 0;
    if (!::ReadFile(file.get(), out.data() + used, static_cast<DWORD>(room), &n, nullptr)) return LastFailure();
    if (n == 0) break;
    used += n;
  }
  out.resize(used);
  return out;
}

Status MakeExecutable(const std::filesystem::path&) { return Ok(); }

namespace {

// How long a file another program holds is waited for, and how often it
// is tried meanwhile: a virus scanner or an indexer opens a fresh file for a
// moment, as most installers and LLVM's own rename allow for.
constexpr std::chrono::milliseconds kHeldFor(800);
constexpr DWORD kHeldStepMs = 20;

bool HeldByAnother(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION || error == ERROR_ACCESS_DENIED ||
         error == ERROR_USER_MAPPED_FILE;
}

// The programs that hold any of `paths` open, as the Restart Manager names
// them ("scanner.exe (pid 4242)"); empty when it cannot tell.
std::string Holders(std::initializer_list<const std::filesystem::path*> paths) {
  DWORD session = 0;
  wchar_t key[CCH_RM_SESSION_KEY + 1] = {};
  if (::RmStartSession(&session, 0, key) != ERROR_SUCCESS) return {};
  std::vector<LPCWSTR> names;
  for (const std::filesystem::path* p : paths) names.push_back(p->c_str());
  std::string out;
  if (::RmRegisterResources(session, static_cast<UINT>(names.size()), names.data(), 0, nullptr, 0, nullptr) ==
      ERROR_SUCCESS) {
    UINT needed = 0;
    UINT count = 0;
    DWORD reasons = 0;
    std::vector<RM_PROCESS_INFO> found;
    DWORD rc = ::RmGetList(session, &needed, &count, nullptr, &reasons);
    if (rc == ERROR_MORE_DATA && needed > 0) {
      found.resize(needed);
      count = needed;
      rc = ::RmGetList(session, &needed, &count, found.data(), &reasons);
    }
    if (rc == ERROR_SUCCESS) {
      for (UINT i = 0; i < count && i < found.size(); ++i) {
        if (!out.empty()) out += ", ";
        out += fmt::format("{} (pid {})", Utf8(found[i].strAppName), found[i].Process.dwProcessId);
      }
    }
  }
  ::RmEndSession(session);
  return out;
}

// The failure of a move or removal of `paths` that another program may hold:
// the system's words, and who holds them where Windows can say.
Error HeldFailure(DWORD error, std::initializer_list<const std::filesystem::path*> paths) {
  if (error != ERROR_SHARING_VIOLATION && error != ERROR_LOCK_VIOLATION && error != ERROR_USER_MAPPED_FILE) {
    return SystemFailure(error);
  }
  const std::string holders = Holders(paths);
  std::string reason = ReasonFor(error);
  if (!holders.empty()) reason += " (" + holders + ")";
  return Error::WithDetail(std::move(reason), SystemError{static_cast<int>(error)});
}

// Runs `step` (true when done; it leaves the system's error behind) until it
// succeeds, fails for another reason than a file held open elsewhere, or
// kHeldFor has passed; answers the last error, 0 on success.
template <class Step>
DWORD RetryWhileHeld(Step step, std::initializer_list<DWORD> also = {}) {
  const auto deadline = std::chrono::steady_clock::now() + kHeldFor;
  for (;;) {
    if (step()) return ERROR_SUCCESS;
    const DWORD error = ::GetLastError();
    const bool held = HeldByAnother(error) || std::find(also.begin(), also.end(), error) != also.end();
    if (!held || std::chrono::steady_clock::now() >= deadline) return error;
    ::Sleep(kHeldStepMs);
  }
}

}  // namespace

Status RenameReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Through to the disk before it returns: there is no folder to flush.
  const DWORD error = RetryWhileHeld([&] {
    return ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  });
  if (error != ERROR_SUCCESS) return HeldFailure(error, {&from, &to});
  return Ok();
}

Status RemoveAll(const std::filesystem::path& path) {
  // Deepest first: a folder goes once it is empty. A file another program
  // holds with delete sharing goes only when that program lets go, so its
  // folder is tried again meanwhile.
  std::error_code ec;
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return Ok();
    return SystemFailure(error);
  }
  std::vector<std::filesystem::path> entries;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    for (std::filesystem::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
      entries.push_back(it->path());
    }
    if (ec) return Error::New(ec.message());
  }
  std::reverse(entries.begin(), entries.end());
  entries.push_back(path);
  for (const std::filesystem::path& entry : entries) {
    const DWORD error = RetryWhileHeld(
        [&] {
          const DWORD kind = ::GetFileAttributesW(entry.c_str());
          if (kind == INVALID_FILE_ATTRIBUTES) {
            const DWORD gone = ::GetLastError();
            if (gone == ERROR_FILE_NOT_FOUND || gone == ERROR_PATH_NOT_FOUND) return true;
            ::SetLastError(gone);
            return false;
          }
          if ((kind & FILE_ATTRIBUTE_READONLY) != 0) {
            ::SetFileAttributesW(entry.c_str(), kind & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
          }
          if ((kind & FILE_ATTRIBUTE_DIRECTORY) != 0) return ::RemoveDirectoryW(entry.c_str()) != 0;
          return ::DeleteFileW(entry.c_str()) != 0;
        },
        {ERROR_DIR_NOT_EMPTY});
    if (error != ERROR_SUCCESS) return HeldFailure(error, {&entry});
  }
  return Ok();
}

bool RunningProgramReplaceable() { return false; }

Status HardLink(const std::filesystem::path& existing, const std::filesystem::path& link) {
  if (!::CreateHardLinkW(link.c_str(), existing.c_str(), nullptr)) return LastFailure();
  return Ok();
}

void SyncFolder(const std::filesystem::path&) {}

// ---- Time

std::optional<std::tm> UtcTime(std::time_t when) {
  std::tm parts{};
  if (::_gmtime64_s(&parts, &when) != 0) return std::nullopt;
  return parts;
}

namespace {

// The system's zone at one instant.
struct ZoneAt {
  long offset = 0;  // east of UTC, in seconds
  bool summer = false;
  std::wstring key;  // the registry's name of the zone; empty when it has none
};

std::optional<ZoneAt> SystemZoneAt(std::time_t when) {
  std::tm utc{};
  if (::_gmtime64_s(&utc, &when) != 0 || utc.tm_year + 1900 < 1601) return std::nullopt;
  SYSTEMTIME at{};
  at.wYear = static_cast<WORD>(utc.tm_year + 1900);
  at.wMonth = static_cast<WORD>(utc.tm_mon + 1);
  at.wDay = static_cast<WORD>(utc.tm_mday);
  at.wDayOfWeek = static_cast<WORD>(utc.tm_wday);
  at.wHour = static_cast<WORD>(utc.tm_hour);
  at.wMinute = static_cast<WORD>(utc.tm_min);
  at.wSecond = static_cast<WORD>(utc.tm_sec);
  // The zone's rules for the year in question, which differ from this
  // year's where a country moved its summer time; with automatic summer
  // time switched off the zone as it stands. (Wine lacks the Ex form of
  // the conversion, so the year's rules are looked up first.)
  DYNAMIC_TIME_ZONE_INFORMATION zone{};
  TIME_ZONE_INFORMATION rules{};
  ZoneAt out;
  if (::GetDynamicTimeZoneInformation(&zone) != TIME_ZONE_ID_INVALID && zone.TimeZoneKeyName[0] != L'\0' &&
      !zone.DynamicDaylightTimeDisabled && ::GetTimeZoneInformationForYear(at.wYear, &zone, &rules)) {
    out.key = zone.TimeZoneKeyName;
  } else if (::GetTimeZoneInformation(&rules) == TIME_ZONE_ID_INVALID) {
    return std::nullopt;
  } else if (zone.TimeZoneKeyName[0] != L'\0') {
    out.key = zone.TimeZoneKeyName;
  }
  SYSTEMTIME local{};
  if (!::SystemTimeToTzSpecificLocalTime(&rules, &at, &local)) return std::nullopt;
  std::tm reading{};
  reading.tm_year = local.wYear - 1900;
  reading.tm_mon = local.wMonth - 1;
  reading.tm_mday = local.wDay;
  reading.tm_hour = local.wHour;
  reading.tm_min = local.wMinute;
  reading.tm_sec = local.wSecond;
  // The local clock's reading taken as UTC, less the instant itself.
  out.offset = static_cast<long>(::_mkgmtime64(&reading) - when);
  out.summer = rules.DaylightDate.wMonth != 0 && rules.DaylightBias != rules.StandardBias &&
               out.offset == -(rules.Bias + rules.DaylightBias) * 60L;
  return out;
}

}  // namespace

std::optional<std::tm> LocalTime(std::time_t when) {
  std::optional<ZoneAt> zone = SystemZoneAt(when);
  if (!zone) return std::nullopt;
  const std::time_t reading = when + zone->offset;
  std::tm parts{};
  if (::_gmtime64_s(&parts, &reading) != 0) return std::nullopt;
  parts.tm_isdst = zone->summer ? 1 : 0;
  return parts;
}

long LocalOffsetSeconds(std::time_t when) {
  std::optional<ZoneAt> zone = SystemZoneAt(when);
  return zone ? zone->offset : 0;
}

std::string LocalZoneAbbreviation(std::time_t when) {
  std::optional<ZoneAt> zone = SystemZoneAt(when);
  if (!zone) return "";
  // Windows' own names are long, in the interface language and, through the
  // C runtime, in the ANSI code page: the IANA zone's abbreviation instead.
  return WindowsZoneAbbreviation(Utf8(zone->key), zone->offset);
}

std::time_t TimeFromUtc(const std::tm& utc) {
  std::tm copy = utc;
  return ::_mkgmtime64(&copy);
}

std::optional<std::time_t> ParseUtcTime(std::string_view text, const char* format) {
  // No strptime here: the C++ library's time_get reads the same formats.
  std::istringstream in{std::string(text)};
  in.imbue(std::locale::classic());
  std::tm parts{};
  in >> std::get_time(&parts, format);
  if (in.fail() || in.peek() != std::char_traits<char>::eof()) return std::nullopt;
  const std::time_t at = ::_mkgmtime64(&parts);
  if (at == -1) return std::nullopt;
  return at;
}

// ---- Open files

std::optional<std::uint64_t> OpenFileLimit() { return std::nullopt; }

std::uint64_t RaiseOpenFileLimit() { return UINT64_MAX; }

// ---- Sockets

std::optional<NetAddress> ParseNetAddress(const std::string& text) {
  if (text.empty() || text.size() > kMaxAddressText) return std::nullopt;
  StartWinsock();
  NetAddress out;
  if (text.find(':') == std::string::npos) {
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) != 1) return std::nullopt;
    std::memcpy(out.bytes.data(), &v4, 4);
    return out;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return std::nullopt;
  out.v4 = false;
  std::memcpy(out.bytes.data(), &v6, 16);
  return out;
}

std::string FormatNetAddress(const NetAddress& address) {
  StartWinsock();
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(address.v4 ? AF_INET : AF_INET6, address.bytes.data(), text, sizeof text);
  return text;
}

std::optional<NetEndpoint> EndpointOf(const void* sockaddr_bytes, std::size_t length) {
  if (sockaddr_bytes == nullptr) return std::nullopt;
  const auto* sa = static_cast<const sockaddr*>(sockaddr_bytes);
  if (sa->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    return NetEndpoint{*FromSockaddr(sa), ::ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port)};
  }
  if (sa->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    return NetEndpoint{*FromSockaddr(sa), ::ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port)};
  }
  return std::nullopt;
}

Result<std::vector<NetAddress>> LookUpHost(const std::string& host, bool numeric_only) {
  StartWinsock();
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (numeric_only) hints.ai_flags = AI_NUMERICHOST;
  ADDRINFOW* found = nullptr;
  if (int status = ::GetAddrInfoW(Wide(host).c_str(), nullptr, &hints, &found); status != 0) {
    if (status == WSAHOST_NOT_FOUND || status == WSANO_DATA) {
      return Error::WithDetail("no such host", SystemError{status});
    }
    return SystemFailure(static_cast<DWORD>(status));
  }
  std::vector<NetAddress> out;
  for (ADDRINFOW* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (auto address = FromSockaddr(ai->ai_addr)) out.push_back(*address);
  }
  ::FreeAddrInfoW(found);
  return out;
}

Result<NativeSocket> ConnectSocket(const NetEndpoint& to, std::chrono::milliseconds timeout,
                                   const std::stop_token& stop) {
  if (stop.stop_requested()) return ErrCanceled;
  StartWinsock();
  SocketAddress sa = ToSocketAddress(to);
  SOCKET s = ::WSASocketW(to.address.v4 ? AF_INET : AF_INET6, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return LastSocketFailure();
  struct Closer {
    SOCKET s;
    ~Closer() {
      if (s != INVALID_SOCKET) ::closesocket(s);
    }
  } closer{s};
  u_long nonblocking = 1;
  if (::ioctlsocket(s, FIONBIO, &nonblocking) != 0) return LastSocketFailure();
  if (::connect(s, reinterpret_cast<const sockaddr*>(&sa.storage), sa.length) == 0) {
    return std::exchange(closer.s, INVALID_SOCKET);
  }
  if (::WSAGetLastError() != WSAEWOULDBLOCK) return LastSocketFailure();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The wait is cut into slices so that a stop is seen soon.
  constexpr std::int64_t kSliceMs = 50;
  while (true) {
    if (stop.stop_requested()) return ErrCanceled;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ErrTimedOut;
    int ready = WaitReady(s, false, static_cast<DWORD>(std::min<std::int64_t>(left.count() + 1, kSliceMs)));
    if (ready == SOCKET_ERROR) return LastSocketFailure();
    if (ready == 0) continue;
    int error = 0;
    int length = sizeof error;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) {
      return LastSocketFailure();
    }
    if (error != 0) return SystemFailure(static_cast<DWORD>(error));
    return std::exchange(closer.s, INVALID_SOCKET);
  }
}

Status SendAll(NativeSocket socket, std::string_view bytes, std::chrono::steady_clock::time_point deadline) {
  while (!bytes.empty()) {
    int ready = WaitReady(socket, false, LeftMs(deadline, std::numeric_limits<std::int32_t>::max()));
    if (ready == 0) return ErrTimedOut;
    if (ready == SOCKET_ERROR) return LastSocketFailure();
    int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 30));
    int n = ::send(socket, bytes.data(), chunk, 0);
    if (n == SOCKET_ERROR) {
      if (::WSAGetLastError() == WSAEWOULDBLOCK) continue;
      return LastSocketFailure();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

Result<std::size_t> ReceiveSome(NativeSocket socket, std::span<char> into,
                                std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    int ready = WaitReady(socket, true, LeftMs(deadline, std::numeric_limits<std::int32_t>::max()));
    if (ready == 0) return ErrTimedOut;
    if (ready == SOCKET_ERROR) return LastSocketFailure();
    int n = ::recv(socket, into.data(), static_cast<int>(std::min<std::size_t>(into.size(), 1 << 30)), 0);
    if (n == SOCKET_ERROR) {
      if (::WSAGetLastError() == WSAEWOULDBLOCK) continue;
      return LastSocketFailure();
    }
    return static_cast<std::size_t>(n);
  }
}

Status HoldListenAddress(NativeSocket socket) {
  BOOL on = TRUE;
  if (::setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    return LastSocketFailure();
  }
  return Ok();
}

void ShutdownSocket(NativeSocket socket, SocketWays ways) {
  ::shutdown(socket, ways == SocketWays::Receive ? SD_RECEIVE : SD_BOTH);
  // A shutdown alone leaves a blocked receive waiting here; cancelling the
  // socket's pending operations ends it.
  ::CancelIoEx(reinterpret_cast<HANDLE>(socket), nullptr);
}

Status CloseSocket(NativeSocket socket) {
  if (::closesocket(socket) != 0) return LastSocketFailure();
  return Ok();
}

std::vector<bool> PeersGone(std::span<const PeerWatch> watched) {
  std::vector<bool> gone(watched.size(), false);
  if (watched.empty()) return gone;
  std::vector<WSAPOLLFD> fds;
  fds.reserve(watched.size());
  for (const PeerWatch& w : watched) fds.push_back(WSAPOLLFD{w.socket, POLLRDNORM, 0});
  if (::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), 0) <= 0) return gone;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    const SHORT events = fds[i].revents;
    if ((events & POLLERR) != 0) {
      gone[i] = true;
      continue;
    }
    if ((events & (POLLHUP | POLLRDNORM)) == 0) continue;
    // There is no POLLRDHUP: the next byte tells an end from a reset, and
    // the hang-up Windows reports stands for an end behind unread bytes.
    switch (PeekOne(watched[i].socket)) {
      case Peek::Reset: gone[i] = true; break;
      case Peek::End: gone[i] = watched[i].end_counts; break;
      case Peek::Data: gone[i] = watched[i].end_counts && (events & POLLHUP) != 0; break;
      case Peek::Nothing: break;
    }
  }
  return gone;
}

// ---- Ending the program

struct EndRequests::State {
  Catcher catcher;
};

namespace {

BOOL WINAPI OnConsoleControl(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  std::stop_source stop;
  {
    std::lock_guard lock(end_requests_mu);
    // None caught, or one caught already: the system's own handling ends the process.
    if (end_requests_active == nullptr || end_requests_active->fired) return FALSE;
    end_requests_active->fired = true;
    stop = end_requests_active->stop;
  }
  stop.request_stop();
  if (event == CTRL_CLOSE_EVENT) {
    // Returning would end the process now; it ends by itself once the server
    // has stopped (Windows allows a few seconds).
    for (;;) ::Sleep(INFINITE);
  }
  return TRUE;
}

}  // namespace

EndRequests::EndRequests(std::stop_source stop) : state_(std::make_unique<State>()) {
  state_->catcher.stop = std::move(stop);
  std::lock_guard lock(end_requests_mu);
  end_requests_active = &state_->catcher;
  ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

EndRequests::~EndRequests() { Release(); }

void EndRequests::Release() {
  std::lock_guard lock(end_requests_mu);
  if (end_requests_active != &state_->catcher) return;
  end_requests_active = nullptr;
  ::SetConsoleCtrlHandler(OnConsoleControl, FALSE);
}

// ---- Memory

void AdviseLargePages(void*, std::size_t) {}

}  // namespace vesk::platform
