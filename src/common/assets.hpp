// Files of assets/ embedded at build time, by their path below assets/
// ("css/theme.css"). The bytes live for the whole process.
#pragma once

#include <optional>
#include <string_view>

namespace vesk::common {

std::optional<std::string_view> Asset(std::string_view path);

}  // namespace vesk::common
