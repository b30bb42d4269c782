// The requirement catalog: one NIST SP 800-53 requirement per record, always
// handed on in canonical form, and its conversions to and from entries of
// the requirement catalog file.
//
//   auto [key, entry] = FileEntry(requirement);   // key: the source key, or the id
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "requirementfile/requirementfile.hpp"

namespace vesk::requirementcatalog {

// Per mapping baseline, the requirement identifiers listed under it.
struct Baselines {
  std::vector<std::string> High;
  std::vector<std::string> Low;
  std::vector<std::string> Moderate;
  std::vector<std::string> Privacy;
};

// One requirement; members in the order its JSON form lists them.
struct Requirement {
  std::string SourceKey;  // the member name in the file it came from; may be empty
  std::string ID;         // canonical identifier, the storage key
  std::string Type;
  std::string Name;
  std::string Family;                  // always the family code of ID
  std::vector<std::string> Baselines;  // derived from MappingBaselines: "Low", "Moderate", "High", "Privacy"
  std::vector<std::string> Threats;
  requirementcatalog::Baselines MappingBaselines;
  std::string Confidentiality;  // "Yes" or empty
  std::string Integrity;        // "Yes" or empty
  std::string Availability;     // "Yes" or empty
  std::string Justification;
  std::string PotentiallyCommonInheritable;
  std::string Requirements;
  std::string Discussion;
  requirementfile::Appendix Appendix;  // empty: absent, written as null
};

// A family of the catalog as the families list shows it.
struct Family {
  std::string Family;  // the family code
  std::string Name;    // from requirementFamilyName
};

// The type as pages and sheets show it: trimmed, a leading "control" (any
// case) of a text longer than six bytes becoming "Requirement".
std::string TypeLabel(std::string_view type);

// The record key and the file entry that an export writes for `requirement`.
std::pair<std::string, requirementfile::Entry> FileEntry(const Requirement& requirement);

}  // namespace vesk::requirementcatalog
