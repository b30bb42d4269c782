// The Windows half of files and folders.
#include "platform/windows.hpp"

#include <aclapi.h>
#include <restartmanager.h>
#include <sddl.h>

#include <fmt/format.h>

#include <initializer_list>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/platform_internal.hpp"
#include "platform/reserved_names.hpp"

namespace vesk::platform {

using internal::Handle;
using internal::kErrorIsFolder;
using internal::LastFailure;
using internal::RandomHex;
using internal::RandomLettersAndDigits;
using internal::ReasonFor;
using internal::SystemFailure;
using internal::Utf8;

namespace {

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

}  // namespace

struct FileAccess {
  static File Make(HANDLE handle) { return File(reinterpret_cast<std::intptr_t>(handle)); }
};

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

Result<ScratchFile> ScratchFile::Create(const std::filesystem::path& folder) {
  for (int attempt = 0;; ++attempt) {
    std::filesystem::path path = folder / *PathFromUtf8(".veskapp-scratch-" + RandomHex(16));
    // Delete on close: the system removes the file with its last handle,
    // also when the process ends without closing it. Temporary: its bytes
    // stay in the cache where memory allows.
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h != INVALID_HANDLE_VALUE) return ScratchFile(reinterpret_cast<std::intptr_t>(h));
    const DWORD error = ::GetLastError();
    if ((error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) && attempt < 100) continue;
    return SystemFailure("open " + PathToUtf8(path), error);
  }
}

ScratchFile::ScratchFile(ScratchFile&& other) noexcept
    : native_(std::exchange(other.native_, -1)), size_(std::exchange(other.size_, 0)) {}

ScratchFile& ScratchFile::operator=(ScratchFile&& other) noexcept {
  if (this != &other) {
    if (native_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(native_));
    native_ = std::exchange(other.native_, -1);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

ScratchFile::~ScratchFile() {
  if (native_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(native_));
}

namespace {

// Where a positioned read or write of a synchronous handle begins.
OVERLAPPED At(std::uint64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return at;
}

}  // namespace

Status ScratchFile::Append(std::string_view bytes) {
  HANDLE h = reinterpret_cast<HANDLE>(native_);
  while (!bytes.empty()) {
    DWORD written = 0;
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    OVERLAPPED at = At(size_);
    if (!::WriteFile(h, bytes.data(), chunk, &written, &at)) return LastFailure();
    bytes.remove_prefix(written);
    size_ += written;
  }
  return Ok();
}

Result<std::size_t> ScratchFile::ReadAt(std::uint64_t offset, std::span<char> into) const {
  HANDLE h = reinterpret_cast<HANDLE>(native_);
  std::size_t got = 0;
  while (got < into.size()) {
    DWORD read = 0;
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(into.size() - got, 1u << 30));
    OVERLAPPED at = At(offset + got);
    if (!::ReadFile(h, into.data() + got, chunk, &read, &at)) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_HANDLE_EOF) break;
      return SystemFailure(error);
    }
    if (read == 0) break;
    got += read;
  }
  return got;
}

Result<std::string> ReadWholeFile(const std::filesystem::path& path) {
  // A device would read as an empty file, or never end.
  if (Status portable = CheckReservedName(PathToUtf8(path.filename())); !portable) return portable.error();
  Handle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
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
  const DWORD error = RetryWhileHeld(
      [&] { return ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0; });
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

}  // namespace vesk::platform
