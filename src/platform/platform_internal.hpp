// What both halves of the platform seam share, private to them.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/cancel.hpp"
#include "common/error.hpp"

namespace vesk::platform {

// The error values every file of the seam answers with.
using common::ErrCanceled;
using common::Error;
using common::Ok;
using common::Result;
using common::Status;

}  // namespace vesk::platform

namespace vesk::platform::internal {

// The words both halves give for the conditions the program names, so that
// a message reads the same on every system (Linux's own words where it has
// them): the reason of a SystemError.
inline constexpr std::string_view kNotFoundText = "No such file or directory";
inline constexpr std::string_view kExistsText = "File exists";
inline constexpr std::string_view kAccessDeniedText = "Permission denied";
inline constexpr std::string_view kIsFolderText = "Is a directory";
inline constexpr std::string_view kNotFolderText = "Not a directory";
inline constexpr std::string_view kFolderNotEmptyText = "Directory not empty";
inline constexpr std::string_view kNoSpaceText = "No space left on device";
inline constexpr std::string_view kInUseText = "the file is in use by another program";

// `count` random hexadecimal digits in lower case, from the system's source.
std::string RandomHex(std::size_t count);
// `count` random letters and digits, from the system's source.
std::string RandomLettersAndDigits(std::size_t count);
// "30s", "1500ms": a limit as the run's time-out names it.
std::string FormatLimit(std::chrono::milliseconds limit);
// "still running after 30s; stopped".
std::string StillRunning(std::chrono::milliseconds limit);

}  // namespace vesk::platform::internal
