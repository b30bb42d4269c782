// Helpers shared by the sources of the HTTP module.
#pragma once

#include <string_view>
#include <vector>

#include "http/http.hpp"

namespace vesk::http {

inline char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// ASCII case-insensitive equality, as header names and tokens compare.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// ParseMultipart for a Content-Type already taken apart. A `cut` body
// (Request::body_cut) may stop inside its last part, which then holds what
// arrived of it.
common::Result<std::vector<Part>> ParseMultipartBody(const MediaType& content_type, std::string_view body,
                                                     bool cut = false);
// The first part called `name`; ErrMissingFile when there is none.
common::Result<Part> FindPart(const MediaType& content_type, std::string_view body, std::string_view name,
                              bool cut = false);

}  // namespace vesk::http
