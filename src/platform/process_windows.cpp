// The Windows half of this program, other programs, and the process's limits.
#include "platform/windows.hpp"

#include <shellapi.h>

#include <fmt/format.h>

#include <cstdlib>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "common/cancel.hpp"
#include "platform/platform_internal.hpp"

namespace vesk::platform {

using internal::Handle;
using internal::LastFailure;
using internal::Left;
using internal::LeftMs;
using internal::RandomHex;
using internal::ReasonFor;
using internal::StillRunning;
using internal::Utf8;
using internal::Wide;

namespace {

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

}  // namespace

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

std::string_view BuildPlatformName() {
#if defined(_M_X64) || defined(__x86_64__)
  return "windows-amd64";
#else
#error "no update platform name for this build target"
#endif
}

bool TrustsNativeCertificateStore() { return true; }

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
  const std::wstring name = Wide(fmt::format("\\\\.\\pipe\\veskapp-run-{}-{}", ::GetCurrentProcessId(), RandomHex(16)));
  Handle read_end(
      ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                         PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 64 * 1024, 0, nullptr));
  if (!read_end.valid()) return Error::New("pipe: " + ReasonFor(::GetLastError()));
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle write_end(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, 0, nullptr));
  if (!write_end.valid()) return Error::New("pipe: " + ReasonFor(::GetLastError()));
  Handle null_in(
      ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));
  Handle null_err(
      ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));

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

// ---- Open files

std::optional<std::uint64_t> OpenFileLimit() { return std::nullopt; }

std::uint64_t RaiseOpenFileLimit() { return UINT64_MAX; }

bool SetOpenFileLimit(std::uint64_t) { return false; }

// ---- Memory

void AdviseLargePages(void*, std::size_t) {}

// The heap gives blocks past its virtual-allocation threshold (some 512 KiB)
// back to the system when they are freed.
void ReturnLargeFreedBlocks() {}

}  // namespace vesk::platform
