// What the program asks of the operating system beyond the standard library.
// One half per platform, chosen by CMake: platform_posix.cpp, with a
// platform_windows.cpp to sit beside it. Paths are UTF-8 here and take the
// platform's own form only inside a half.
//
//   auto folder = MakeUniqueFolder(std::filesystem::temp_directory_path(), "veskapp-backup-42-");
//   if (!ProcessRunning(owner)) ...;   // the folder's maker is gone
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace vesk::common {

// A process id as the system numbers processes (pid_t, a Windows DWORD).
using ProcessID = std::uint32_t;

// The path of the running executable with symbolic links resolved (the path
// as the system gives it when resolving fails).
Result<std::string> ExecutablePath();

// The id of this process.
ProcessID CurrentProcessID();

// Whether a process with id `pid` exists now, of whatever user. An id the
// system cannot hold names no process.
bool ProcessRunning(ProcessID pid);

// A new folder inside `parent` named `prefix` followed by a random part,
// open to this user alone; its path. Never reuses an existing name.
Result<std::filesystem::path> MakeUniqueFolder(const std::filesystem::path& parent, std::string_view prefix);

// Whether the entry at `path` is a folder (not a link to one) that belongs
// to the user this process runs as.
bool IsOwnFolder(const std::filesystem::path& path);

}  // namespace vesk::common
