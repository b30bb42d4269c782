// The record's members as the API's JSON form names them, shared by the
// answers that write a record and the update body that reads one.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "securitynfr/securitynfr.hpp"

namespace vesk::securitynfr {

// The text members after the key, in the order the JSON form lists them; the
// key names the record in the path and the weight is a number, so neither is here.
inline constexpr std::array<std::pair<std::string_view, std::string NFR::*>, 8> kTextMembers = {{
    {"id", &NFR::ID},
    {"summary", &NFR::Summary},
    {"issue_type", &NFR::IssueType},
    {"description", &NFR::Description},
    {"nist_mapping", &NFR::NISTMapping},
    {"additional_details", &NFR::AdditionalDetails},
    {"implementation", &NFR::Implementation},
    {"domain", &NFR::Domain},
}};

}  // namespace vesk::securitynfr
