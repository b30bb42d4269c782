// What the program asks of the operating system beyond the standard library.
#pragma once

#include <string>

#include "common/error.hpp"

namespace vesk::common {

// The path of the running executable with symbolic links resolved (the path
// as the system gives it when resolving fails).
Result<std::string> ExecutablePath();

}  // namespace vesk::common
