// What ParseJson falls back on, for the tests that hold the two readers
// to one result.
#pragma once

#include <string_view>

#include "common/json_read.hpp"

namespace vesk::common {

// ParseJson through nlohmann's parser alone: every text ParseJson refuses
// gets this function's message, and every text both take the same tree.
Result<JsonValue> ParseJsonThroughNlohmann(std::string_view text);

}  // namespace vesk::common
