// Unicode helpers over UTF-8 text, backed by character property tables
// generated from the Unicode Character Database when building.
// Invalid UTF-8 bytes are kept as they are and count as no character class.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vesk::common {

// True for code points with the Unicode White_Space property.
bool IsSpace(char32_t c);
// True for decimal digits (general category Nd), any script.
bool IsDigit(char32_t c);

// The text without leading and trailing white space (White_Space property).
std::string_view Trim(std::string_view text);

// Simple (one code point to one code point) case mappings.
std::string ToUpper(std::string_view text);
std::string ToLower(std::string_view text);

// Equal under simple case folding ("Weight" == "WEIGHT" == "weight").
bool EqualFold(std::string_view a, std::string_view b);

// Decodes the code point at `text[pos]`; `size` receives its length in bytes
// (1 for an invalid byte, which decodes as U+FFFD; 0 at the end of `text`).
char32_t DecodeRune(std::string_view text, std::size_t pos, std::size_t& size);
// Appends the UTF-8 form of `c`.
void AppendRune(std::string& out, char32_t c);

}  // namespace vesk::common
