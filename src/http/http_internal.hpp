// Helpers shared by the sources of the HTTP module.
#pragma once

#include <string_view>

namespace vesk::http {

inline char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// ASCII case-insensitive equality, as header names and tokens compare.
bool EqualFoldASCII(std::string_view a, std::string_view b);

}  // namespace vesk::http
