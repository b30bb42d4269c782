// Pieces of the link table that the tests reach directly.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "nfrlink/nfrlink.hpp"

namespace vesk::nfrlink {

// The distinct requirement identifiers a mapping text names, normalised and
// in byte order: "AC-2, ac-2(1); SC-7." -> AC-2, AC-2(1), SC-7.
std::vector<std::string> extractMappingTokens(std::string_view mapping);

// The pairing of overrides and rows: trimmed NFR key, "|", normalised identifier.
std::string overrideKey(std::string_view nfr_key, std::string_view mapping_requirement_id);

// The list order: NFR ids by numeric value, then keys, then mapping and
// requirement identifiers. A strict total order for std::stable_sort.
bool linkRowLess(const LinkRow& a, const LinkRow& b);

}  // namespace vesk::nfrlink
