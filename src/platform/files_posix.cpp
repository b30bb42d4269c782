// The POSIX half of files and folders.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/platform.hpp"
#include "platform/platform_internal.hpp"
#include "platform/posix.hpp"
#include "platform/reserved_names.hpp"

namespace vesk::platform {

using internal::Descriptor;
using internal::RandomHex;
using internal::SystemFailure;

// Gives the free functions of this file, such as CreateUniqueFile, a way to wrap a descriptor in a
// File and to read it back.
struct FileAccess {
  static File Make(int fd) { return File(fd); }
  static int Descriptor(const File& file) { return static_cast<int>(file.native_); }
};

Result<std::filesystem::path> MakeUniqueFolder(const std::filesystem::path& parent, std::string_view prefix) {
  const std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp overwrites the six X's in place, so it works on a copy and `pattern` stays whole for
  // the error message.
  std::string made = pattern;
  if (::mkdtemp(made.data()) == nullptr) return Error::New("mkdir " + pattern + ": " + std::strerror(errno));
  return std::filesystem::path(made);
}

bool IsOwnFolder(const std::filesystem::path& path) {
  struct stat info {};
  // lstat does not follow a link, so a symbolic link to a folder answers false even when the
  // folder belongs to this user.
  if (::lstat(path.c_str(), &info) != 0) return false;
  return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid();
}

Status MakeFolders(const std::filesystem::path& dir, std::filesystem::perms mode) {
  std::filesystem::path at;
  // Makes one level at a time: "a/b" makes "a", then "a/b". Folders that exist keep their mode,
  // and new ones get `mode` less the umask. On failure the levels already made stay.
  for (const auto& part : dir) {
    at /= part;
    if (::mkdir(at.c_str(), static_cast<mode_t>(mode)) == 0) continue;
    if (errno != EEXIST) return SystemFailure(errno);
    struct stat st {};
    // EEXIST also comes when a file has the name, so the kind is checked. stat follows links, so a
    // link to a folder will do.
    if (::stat(at.c_str(), &st) != 0) return SystemFailure(errno);
    if (!S_ISDIR(st.st_mode)) return SystemFailure(ENOTDIR);
  }
  return Ok();
}

// The source is left with -1, which its destructor skips, so each descriptor has one owner.
File::File(File&& other) noexcept : native_(std::exchange(other.native_, -1)) {}

File& File::operator=(File&& other) noexcept {
  // Without this test, moving a file onto itself would close the descriptor it is to keep.
  if (this != &other) {
    if (native_ >= 0) ::close(static_cast<int>(native_));
    native_ = std::exchange(other.native_, -1);
  }
  return *this;
}

File::~File() {
  if (native_ >= 0) ::close(static_cast<int>(native_));
}

Status File::Write(std::string_view bytes) {
  const int fd = static_cast<int>(native_);
  while (!bytes.empty()) {
    // write may take fewer bytes than given, so the rest is offered again. After a failure the
    // file can hold part of the bytes.
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemFailure(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

Status File::Flush() {
  if (::fsync(static_cast<int>(native_)) != 0) return SystemFailure(errno);
  return Ok();
}

Status File::Close() {
  // Given up before the close, so the destructor does not close the number again, even when close
  // fails; by then it could belong to another file. A second Close fails with EBADF.
  const int fd = static_cast<int>(std::exchange(native_, -1));
  if (::close(fd) != 0) return SystemFailure(errno);
  return Ok();
}

Result<NewFile> CreateUniqueFile(const std::filesystem::path& folder, std::string_view prefix,
                                 std::string_view suffix) {
  for (int attempt = 0;; ++attempt) {
    std::filesystem::path path = folder / (std::string(prefix) + RandomHex(16) + std::string(suffix));
    // O_EXCL makes open fail when the name exists, even as a dangling link, so the file is always
    // a new one. 0600 leaves it to this user alone.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return NewFile{FileAccess::Make(fd), std::move(path)};
    // Saved at once, since building the message could change errno.
    const int err = errno;
    // Only a name already taken is worth another try, with fresh random digits; after 101 tries in
    // all the error is returned.
    if (err == EEXIST && attempt < 100) continue;
    return SystemFailure("open " + path.string(), err);
  }
}

Result<ScratchFile> ScratchFile::Create(const std::filesystem::path& folder) {
  for (int attempt = 0;; ++attempt) {
    std::filesystem::path path = folder / (".veskapp-scratch-" + RandomHex(16));
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // The open descriptor keeps the bytes; no name is left to clear away.
      ::unlink(path.c_str());
      return ScratchFile(fd);
    }
    const int err = errno;
    if (err == EEXIST && attempt < 100) continue;
    return SystemFailure("open " + path.string(), err);
  }
}

ScratchFile::ScratchFile(ScratchFile&& other) noexcept
    : native_(std::exchange(other.native_, -1)), size_(std::exchange(other.size_, 0)) {}

ScratchFile& ScratchFile::operator=(ScratchFile&& other) noexcept {
  if (this != &other) {
    if (native_ >= 0) ::close(static_cast<int>(native_));
    native_ = std::exchange(other.native_, -1);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

ScratchFile::~ScratchFile() {
  if (native_ >= 0) ::close(static_cast<int>(native_));
}

Status ScratchFile::Append(std::string_view bytes) {
  const int fd = static_cast<int>(native_);
  while (!bytes.empty()) {
    // Writes at size_, whatever the descriptor's own position. size_ moves on with each part
    // written, so after a failure it still tells how many bytes are in place.
    ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(size_));
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemFailure(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    size_ += static_cast<std::uint64_t>(n);
  }
  return Ok();
}

Result<std::size_t> ScratchFile::ReadAt(std::uint64_t offset, std::span<char> into) const {
  const int fd = static_cast<int>(native_);
  std::size_t got = 0;
  // Goes on until `into` is full or the file ends, so a count below into.size() means the end was
  // reached; an offset at or past the end gives 0. pread leaves the file position alone.
  while (got < into.size()) {
    ssize_t n = ::pread(fd, into.data() + got, into.size() - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemFailure(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

Result<std::string> ReadWholeFile(const std::filesystem::path& path) {
  // A device would read as an empty file, or never end.
  if (Status portable = CheckReservedName(PathToUtf8(path.filename())); !portable) return portable.error();
  Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd() < 0) return SystemFailure(errno);
  std::string out;
  // Read in place at the size the file has now: a catalog of megabytes is
  // then not copied through a buffer that doubles its way up. A file that
  // grows meanwhile is read to its end all the same.
  struct stat info {};
  std::size_t size = 0;
  // Otherwise size stays 0, and the loop below finds the length by reading.
  if (::fstat(file.fd(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    size = static_cast<std::size_t>(info.st_size);
  }
  // The spare byte lets the last read see the end: a file of 1000 bytes fills 1000 of 1001, and
  // the next read returns 0 without the buffer having grown.
  out.resize(size + 1);
  std::size_t used = 0;
  for (;;) {
    // A full buffer must grow first, as a read of 0 bytes returns 0 and would pass for the end.
    // From 1 byte it goes to 65537, and from then on it doubles.
    if (used == out.size()) out.resize(out.size() + std::max<std::size_t>(out.size(), 64 * 1024));
    ssize_t n = ::read(file.fd(), out.data() + used, out.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SystemFailure(errno);
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  out.resize(used);
  return out;
}

Status MakeExecutable(const std::filesystem::path& path) {
  // Unlike the mode given to open, this one is not cut by the umask.
  if (::chmod(path.c_str(), 0755) != 0) return SystemFailure(errno);
  return Ok();
}

Status RenameReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Replaces `to` in one step, so others see the old file or the new one. Both have to be on one
  // file system; otherwise it fails with EXDEV.
  if (::rename(from.c_str(), to.c_str()) != 0) return SystemFailure(errno);
  return Ok();
}

Status RemoveAll(const std::filesystem::path& path) {
  std::error_code ec;
  // A path that does not exist is no error: remove_all then removes nothing and leaves ec clear.
  std::filesystem::remove_all(path, ec);
  if (ec) return SystemFailure(ec.value());
  return Ok();
}

// A rename swaps only the directory entry; the running process keeps the old file until it ends.
bool RunningProgramReplaceable() { return true; }

Status HardLink(const std::filesystem::path& existing, const std::filesystem::path& link) {
  // Never replaces: when `link` exists, this fails with EEXIST, which IsAlreadyExists recognises.
  if (::link(existing.c_str(), link.c_str()) != 0) return SystemFailure(errno);
  return Ok();
}

void SyncFolder(const std::filesystem::path& folder) {
  // A new or renamed entry is sure to outlast a power cut only once its folder is synced too. The
  // parent path of a bare file name is empty and stands for the current folder, hence ".".
  // Failures are not reported.
  Descriptor dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd() < 0) return;
  (void)::fsync(dir.fd());
}

}  // namespace vesk::platform
