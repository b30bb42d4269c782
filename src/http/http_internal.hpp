// Helpers shared by the sources of the HTTP module.
#pragma once

#include <cstdint>
#include <optional>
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

// The instant an HTTP-date names, in seconds since 1970 (negative before),
// by RFC 9110's grammar and on every system alike: the IMF-fixdate ("Sun, 06
// Nov 1994 08:49:37 GMT"), the obsolete RFC 850 form ("Sunday, 06-Nov-94
// 08:49:37 GMT") and asctime's ("Sun Nov  6 08:49:37 1994"). Names are case
// sensitive, as the grammar has them; any four-digit year counts; a
// two-digit year is the one of its last two digits that is not more than 50
// years after the year of `now` (seconds since 1970). None for anything else,
// a day its month lacks among them; the day's name is not checked against
// the date.
std::optional<std::int64_t> ParseHttpDate(std::string_view value, std::int64_t now);

}  // namespace vesk::http
