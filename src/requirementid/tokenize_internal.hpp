// The runs an identifier is cut into for natural ordering; shared with the tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vesk::requirementid {

struct token {
  std::string value;
  bool numeric = false;  // a run of Unicode decimal digits
};

// Alternating digit and non-digit runs that join back into `id`.
std::vector<token> tokenize(std::string_view id);

}  // namespace vesk::requirementid
