// The entry writer of the Security NFR catalog file, reached by the tests.
#pragma once

#include <string>

#include "common/error.hpp"
#include "nfrfile/nfrfile.hpp"

namespace vesk::nfrfile {

// One entry as JSON without HTML escaping: one line per member six spaces
// deep, the closing brace four deep, the first line unindented.
[[nodiscard]] common::Result<std::string> marshalEntry(const Entry& entry);

}  // namespace vesk::nfrfile
