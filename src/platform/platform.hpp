// What the program asks of the operating system beyond the standard library.
// Each concept has one half per platform, chosen by CMake: process_posix.cpp
// and process_windows.cpp, and likewise files, time, sockets, console, peers
// and error; what both halves share is written once. Paths are UTF-8 in the
// program (a std::string, or a std::filesystem::path made with PathFromUtf8)
// and take the platform's own form, UTF-16 on Windows, only inside a half. A
// failed call reads as the system's reason ("No such file or directory") and
// carries the system's code as a SystemError; the caller says what it was
// doing.
//
//   auto folder = MakeUniqueFolder(std::filesystem::temp_directory_path(), "veskapp-backup-42-");
//   if (!ProcessRunning(owner)) ...;   // the folder's maker is gone
//   auto made = CreateUniqueFile(dir, ".veskapp-update-", ".exe");
//   if (!made) return IsAccessDenied(made.error()) ? ... : Error::New("open " + ...);
//   made->file.Write(bytes); made->file.Flush(); made->file.Close();
//   RenameReplacing(made->path, dir / "veskapp.exe");
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace vesk::platform {

// ---- Paths and errors --------------------------------------------------

// "not valid UTF-8": the cause when PathFromUtf8 refuses a text.
extern const common::Error ErrNotUtf8;

// `utf8` as a path of this system (no change on POSIX, UTF-16 on Windows);
// "%q: not valid UTF-8" (ErrNotUtf8) on every system alike for bytes that
// are not UTF-8, which Windows could not name and POSIX would name
// differently from the text that was shown.
common::Result<std::filesystem::path> PathFromUtf8(std::string_view utf8);
// `path` as UTF-8 text.
std::string PathToUtf8(const std::filesystem::path& path);

// The code behind a failed call: errno on POSIX; GetLastError or
// WSAGetLastError on Windows. Read it with Error::As<SystemError>().
struct SystemError {
  int code = 0;
};
// Whether `error` (or its cause) is the system's "no such file or folder".
bool IsNotFound(const common::Error& error);
// Whether `error` (or its cause) is the system's "the name is taken".
bool IsAlreadyExists(const common::Error& error);
// Whether `error` (or its cause) is a refusal for lack of rights.
bool IsAccessDenied(const common::Error& error);

// "i/o timeout": a wait on the network outlasted its limit.
extern const common::Error ErrTimedOut;

// ---- This program ------------------------------------------------------

// The path of the running executable with symbolic links resolved (the path
// as the system gives it when resolving fails).
common::Result<std::filesystem::path> ExecutablePath();

// This process's command-line arguments after the program name, as UTF-8.
std::vector<std::string> CommandLineArguments();

// The command line main() was given, the program's name first, as UTF-8:
// `argv` itself on POSIX; on Windows the command line as the system holds
// it (UTF-16), since main()'s `argv` comes in the ANSI code page, which has
// no letter for most of the world's names ("Jörg", "データ").
std::vector<std::string> ProgramArguments(int argc, char** argv);

// The environment variable `name` as UTF-8; none when it is not set.
std::optional<std::string> EnvironmentValue(const char* name);

// The system and processor this program was built for, as the update
// manifest names a build: "linux-amd64", "linux-arm64", "windows-amd64".
std::string_view BuildPlatformName();

// Whether TLS must be told to trust the certificates of the system's own
// store (Windows keeps them apart from OpenSSL's files: libcurl's
// CURLSSLOPT_NATIVE_CA); elsewhere OpenSSL's default files are the system's.
bool TrustsNativeCertificateStore();

// While it lives, the console this program writes to shows its UTF-8 as
// UTF-8: on Windows the console's output code page is 65001 (CP_UTF8) and
// the earlier one is put back when it goes, unless Keep was called (a
// program started on the same console has set it for itself). Nothing on
// POSIX, where the terminal reads the bytes as they come. Streams redirected
// to files or pipes get the same bytes either way.
class Utf8Console {
 public:
  Utf8Console();
  ~Utf8Console();
  Utf8Console(const Utf8Console&) = delete;
  Utf8Console& operator=(const Utf8Console&) = delete;

  // Leaves the code page as it is when the guard goes.
  void Keep() { earlier_ = 0; }

 private:
  unsigned earlier_ = 0;  // 0: nothing to put back
};

// Writes all of `bytes` to the open C descriptor `stream` (1 the standard
// output, 2 the standard error) unchanged, in one write where the system
// takes it whole; stops silently at a failure.
void WriteAll(int stream, std::string_view bytes);

// ---- Processes ---------------------------------------------------------

// A process id as the system numbers processes (pid_t, a Windows DWORD).
using ProcessID = std::uint32_t;

// The id of this process.
ProcessID CurrentProcessID();

// Whether a process with id `pid` exists now, of whatever user. An id the
// system cannot hold names no process.
bool ProcessRunning(ProcessID pid);

// When the process `pid` started, as a number the system keeps for the
// process's life and that a later process of the same id does not share:
// clock ticks since the boot on Linux, the creation time in 100 ns steps on
// Windows; none when the process is gone or the system does not tell.
std::optional<std::uint64_t> ProcessStartTime(ProcessID pid);

// A started program. Neither waits for it nor ends it when it goes.
class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  ProcessID id() const { return id_; }
  // Waits for the child to end: none for status 0, else "exit status %d" or
  // "signal: %s"; "wait: %s" when the system cannot tell.
  common::Status Wait();
  // Ends the child at once (SIGKILL; TerminateProcess on Windows).
  void Kill();

 private:
  friend common::Result<Child> StartChild(const std::filesystem::path& program, std::span<const std::string> args);
  Child(ProcessID id, std::intptr_t handle) : id_(id), handle_(handle) {}
  ProcessID id_ = 0;
  std::intptr_t handle_ = 0;  // the process handle on Windows
};

// Starts `program` with `args` after the program name, the parent's
// environment and its three standard streams and nothing else it holds
// open, with an empty signal mask and default signal actions.
common::Result<Child> StartChild(const std::filesystem::path& program, std::span<const std::string> args);

// Runs `program` with `args`, its standard input and error the null device,
// for at most `limit` or until `stop` fires, and answers the first
// `max_output` bytes of its standard output (the rest is read and dropped)
// once it has ended with status 0. The child leads a group of its own (a job
// on Windows), so that ending it ends whatever it started. Errors: "pipe: %s",
// "fork/exec %s: %s", "still running after 30s; stopped", ErrCanceled at a
// stop, and the child's own end as Child::Wait words it.
common::Result<std::string> RunForOutput(const std::filesystem::path& program, std::span<const std::string> args,
                                         std::chrono::milliseconds limit, const std::stop_token& stop,
                                         std::size_t max_output);

// ---- Files and folders -------------------------------------------------

// A new folder inside `parent` named `prefix` followed by a random part of
// letters and digits, open to this user alone; its path. Never reuses an
// existing name. "mkdir PARENT/PREFIXXXXXXX: %s".
common::Result<std::filesystem::path> MakeUniqueFolder(const std::filesystem::path& parent, std::string_view prefix);

// Whether the entry at `path` is a folder (not a link to one) that belongs
// to the user this process runs as.
bool IsOwnFolder(const std::filesystem::path& path);

// Creates `dir` and its missing parents, each new one with `mode` less the
// process's umask (where the system has modes); an existing folder is fine,
// anything else in the way fails.
common::Status MakeFolders(const std::filesystem::path& dir, std::filesystem::perms mode);

// A file this process opened for writing; closed when it goes.
class File {
 public:
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Writes all of `bytes` at the current position.
  common::Status Write(std::string_view bytes);
  // Puts what was written on the disk (fsync; FlushFileBuffers).
  common::Status Flush();
  // Closes the file now, with the system's verdict; later calls fail.
  common::Status Close();

 private:
  friend struct FileAccess;
  explicit File(std::intptr_t native) : native_(native) {}
  std::intptr_t native_;  // a descriptor; a HANDLE on Windows
};

// A file made by CreateUniqueFile and where it is.
struct NewFile {
  File file;
  std::filesystem::path path;
};
// A new, empty file in `folder` named `prefix`, 16 random hexadecimal digits
// and `suffix`, open for writing; a name already taken is never opened.
// Readable by this user alone (0600) where files have modes; on Windows it
// takes the folder's permissions. "open PATH: %s".
common::Result<NewFile> CreateUniqueFile(const std::filesystem::path& folder, std::string_view prefix,
                                         std::string_view suffix);

// A file for this process alone that the system removes once it closes or
// the process ends, whichever comes first, so that nothing is left for
// anyone to clear away: unlinked as soon as it is made on POSIX, deleted on
// close by Windows. Room outside the heap for bytes that wait long: written
// at its end, read at any offset, by one thread at a time.
class ScratchFile {
 public:
  // A new, empty one in `folder`. "open PATH: %s".
  static common::Result<ScratchFile> Create(const std::filesystem::path& folder);

  ScratchFile(ScratchFile&& other) noexcept;
  ScratchFile& operator=(ScratchFile&& other) noexcept;
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  ~ScratchFile();

  // Writes all of `bytes` after what the file holds.
  common::Status Append(std::string_view bytes);
  // Up to into.size() bytes from `offset`; fewer only at the end, 0 past it.
  common::Result<std::size_t> ReadAt(std::uint64_t offset, std::span<char> into) const;
  // The bytes appended so far.
  std::uint64_t Size() const { return size_; }

 private:
  explicit ScratchFile(std::intptr_t native) : native_(native) {}
  std::intptr_t native_;  // a descriptor; a HANDLE on Windows
  std::uint64_t size_ = 0;
};

// The whole content of the file at `path`; a file name that Windows keeps
// for a device is refused on every system (ErrReservedName).
common::Result<std::string> ReadWholeFile(const std::filesystem::path& path);

// Lets anyone run the file at `path` and its owner change it (0755; nothing
// on Windows, where the name makes a program).
common::Status MakeExecutable(const std::filesystem::path& path);

// Renames `from` to `to` in one step, replacing a file at `to`
// (MoveFileEx with replace on Windows; rename(2) elsewhere). Not named
// ReplaceFile: windows.h makes that a macro. On Windows a file that another
// program holds open (a virus scanner looking at a fresh file) is tried
// again for up to 800 ms in steps of 20 ms; then the error says "the file is
// in use by another program" and, where Windows can tell, which one.
common::Status RenameReplacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes the file or folder at `path` with everything in it; a missing one
// is no failure. Waits for files held by another program as
// RenameReplacing does.
common::Status RemoveAll(const std::filesystem::path& path);

// Whether a rename may replace the file of a program that is running (not
// on Windows, where a running program's file can only be renamed aside).
bool RunningProgramReplaceable();

// Gives the file at `existing` the second name `link`, which must be free.
common::Status HardLink(const std::filesystem::path& existing, const std::filesystem::path& link);

// Puts the entries of `folder` (renames, new names) on the disk; a failure
// is ignored (nothing to do on Windows).
void SyncFolder(const std::filesystem::path& folder);

// ---- Time --------------------------------------------------------------

// `when` broken down in UTC; none beyond what std::tm holds.
std::optional<std::tm> UtcTime(std::time_t when);
// `when` broken down in the local time zone, the zone read afresh: on POSIX
// TZ, then the system's setting; on Windows the system's zone and its rules
// for that date alone (the C runtime would read TZ in a form of its own,
// wrong for "Europe/Berlin"); none beyond what std::tm holds.
std::optional<std::tm> LocalTime(std::time_t when);
// The local zone's offset east of UTC at `when`, in seconds.
long LocalOffsetSeconds(std::time_t when);
// The local zone's abbreviation at `when` ("CET", "CEST", "IST"; "+0530" for
// a zone without one), UTF-8; empty when the system names none.
std::string LocalZoneAbbreviation(std::time_t when);
// The instant that the UTC broken-down time `utc` names (timegm).
std::time_t TimeFromUtc(const std::tm& utc);
// `text` read whole by the strptime `format` ("%a, %d %b %Y %H:%M:%S GMT")
// as a UTC time; none when it does not match.
std::optional<std::time_t> ParseUtcTime(std::string_view text, const char* format);

// ---- Open files --------------------------------------------------------

// This process's limit of open files, sockets included; none when there is
// none (Windows) or it cannot be read.
std::optional<std::uint64_t> OpenFileLimit();
// Raises the limit to the most this process may have and answers the limit
// then in force: UINT64_MAX for none, 0 when it cannot be read.
std::uint64_t RaiseOpenFileLimit();
// Sets the limit this process holds itself to (at most the most it may have);
// false when the system has no such limit or refuses.
bool SetOpenFileLimit(std::uint64_t limit);

// ---- Sockets -----------------------------------------------------------

// A socket as the system names it: a descriptor; a SOCKET on Windows. The
// socket calls here start Winsock themselves where it needs starting.
#ifdef _WIN32
using NativeSocket = std::uintptr_t;
inline constexpr NativeSocket kNoSocket = ~NativeSocket{0};
#else
using NativeSocket = int;
inline constexpr NativeSocket kNoSocket = -1;
#endif

// An IPv4 or IPv6 address as its bytes: the first 4 for IPv4, all 16 for IPv6.
struct NetAddress {
  bool v4 = true;
  std::array<std::uint8_t, 16> bytes{};
  friend bool operator==(const NetAddress&, const NetAddress&) = default;
};
// An address with a port.
struct NetEndpoint {
  NetAddress address;
  std::uint16_t port = 0;
  friend bool operator==(const NetEndpoint&, const NetEndpoint&) = default;
};

// The strict text forms: a dotted quad ("203.0.113.10", no "0x7f.1" nor
// "2130706433") without a ':', else IPv6 ("2001:db8::1"); none otherwise.
std::optional<NetAddress> ParseNetAddress(const std::string& text);
// "203.0.113.10", "2001:db8::1" (RFC 5952 form).
std::string FormatNetAddress(const NetAddress& address);
// The address and port of a system socket address (a sockaddr of
// `length` bytes, as libcurl hands one over); none for another family.
std::optional<NetEndpoint> EndpointOf(const void* sockaddr, std::size_t length);

// The addresses of `host` for stream sockets, in the system's order; with
// `numeric_only` a name is refused without asking any resolver. Blocks for
// as long as the system's lookup takes. "no such host", else the resolver's reason.
common::Result<std::vector<NetAddress>> LookUpHost(const std::string& host, bool numeric_only);

// A non-blocking TCP socket connected to `to` within `timeout`; `stop` ends
// the attempt early (ErrCanceled), the limit with ErrTimedOut. Kept from
// child processes.
common::Result<NativeSocket> ConnectSocket(const NetEndpoint& to, std::chrono::milliseconds timeout,
                                           const std::stop_token& stop = {});
// Sends all of `bytes` on the non-blocking `socket` before `deadline`.
common::Status SendAll(NativeSocket socket, std::string_view bytes, std::chrono::steady_clock::time_point deadline);
// Receives what has arrived on the non-blocking `socket`, waiting until
// `deadline`: the number of bytes put in `into`, 0 at the end of the stream.
common::Result<std::size_t> ReceiveSome(NativeSocket socket, std::span<char> into,
                                        std::chrono::steady_clock::time_point deadline);

// Waits at most `wait` until the connected `socket` has room to send more or
// its connection has failed (a send then tells how); false when the wait
// ran out first.
bool WaitWritable(NativeSocket socket, std::chrono::milliseconds wait);

// Makes the unbound `socket` a listener that holds its address alone: on
// POSIX it may take a port whose earlier connections linger (SO_REUSEADDR);
// on Windows no other socket may bind the port while it holds it
// (SO_EXCLUSIVEADDRUSE; SO_REUSEADDR there would let two servers share it).
common::Status HoldListenAddress(NativeSocket socket);

// Which ways a shutdown closes: a read blocked in another thread returns.
enum class SocketWays { Receive, Both };
void ShutdownSocket(NativeSocket socket, SocketWays ways);
// Closes `socket`, with the system's verdict.
common::Status CloseSocket(NativeSocket socket);

// A connection whose peer is watched while its request is answered.
struct PeerWatch {
  NativeSocket socket = kNoSocket;
  // Whether the peer's end of stream counts as gone: not while a pipelined
  // next request waits, whose sender may half-close.
  bool end_counts = true;
};
// For each of `watched`, without waiting or reading: whether its peer reset
// the connection or, where `end_counts`, ended its stream, also behind bytes
// not yet read where the system tells that (Linux does; Windows when it
// reports the hang-up).
std::vector<bool> PeersGone(std::span<const PeerWatch> watched);

// ---- Ending the program ------------------------------------------------

// Catches the requests to end the program from construction until Release:
// SIGINT and SIGTERM; on Windows Ctrl+C, Ctrl+Break and the closing of the
// console window. The first fires `stop`; the next ones, and all after
// Release, end the process as if nothing caught them. A closed console
// window waits (as long as Windows lets it) for the process to end by itself.
class EndRequests {
 public:
  explicit EndRequests(std::stop_source stop);
  ~EndRequests();
  EndRequests(const EndRequests&) = delete;
  EndRequests& operator=(const EndRequests&) = delete;

  void Release();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// ---- Memory ------------------------------------------------------------

// Asks the system to back the memory at `data` (`size` bytes, not yet
// written) with large pages where it can, so that writing it through takes
// a few page faults instead of one per small page; a hint only, which costs
// nothing where there are none (Windows gives them only to privileged
// accounts).
void AdviseLargePages(void* data, std::size_t size);

// Makes the allocator give every freed block of 128 KiB or more back to the
// system at once. glibc otherwise raises that size to the largest block
// freed and keeps blocks up to it in each thread's arena, so that long
// answers built and freed on many connections' threads stay resident as if
// still held. Nothing where the allocator gives such blocks back anyway
// (the Windows heap does past about 512 KiB).
void ReturnLargeFreedBlocks();

}  // namespace vesk::platform
