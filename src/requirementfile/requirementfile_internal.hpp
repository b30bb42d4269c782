// Pieces of the catalog file reader and writer that the tests reach directly.
#pragma once

#include <string>

#include "json/reader.hpp"
#include "requirementfile/requirementfile.hpp"

namespace vesk::requirementfile {

// The appendix of an "appendix" value: an object with at least one member;
// null, any other JSON type and an empty object give no appendix, never an error.
Appendix decodeAppendix(const json::JsonValue& value);

// One entry as indented JSON without HTML escaping: nested lines carry a prefix
// of two spaces plus two per level, the first line none, no final line break.
std::string marshalEntry(const Entry& entry);

}  // namespace vesk::requirementfile
