// The Security NFR catalog: the organisation's own security requirements,
// their record-key order and their entries in the Security NFR catalog file.
//
//   std::stable_sort(nfrs.begin(), nfrs.end(), [](auto& a, auto& b) { return keyLess(a.Key, b.Key); });
//   file[nfr.Key] = FileEntry(nfr);   // the export
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "nfrfile/nfrfile.hpp"

namespace vesk::securitynfr {

// The weight bounds and the weight of a Security NFR that was given none.
inline constexpr std::int64_t kMinWeight = 1;
inline constexpr std::int64_t kMaxWeight = 5;
inline constexpr std::int64_t kDefaultWeight = 3;

// One Security NFR; members in the order its JSON form lists them.
struct NFR {
  std::string Key;  // the record key, unique, trimmed
  std::string ID;
  std::string Summary;
  std::string IssueType;
  std::string Description;
  std::string NISTMapping;
  std::string AdditionalDetails;
  std::string Implementation;
  std::string Domain;
  std::int64_t Weight = 0;  // 1 to 5 when stored; 0 in a request means "keep the stored weight"
};

// True exactly for the weights 1 to 5.
constexpr bool ValidWeight(std::int64_t weight) { return weight >= kMinWeight && weight <= kMaxWeight; }

// True when key `a` comes before key `b`: whole numbers by value, other keys
// byte by byte, in one total order fit for std::stable_sort.
bool keyLess(std::string_view a, std::string_view b);

// The entry that the export writes for `nfr` under its key; the id goes out
// as a JSON number only where the import reads it back unchanged.
nfrfile::Entry FileEntry(const NFR& nfr);

// The "ID" value for an id: null when blank, a number when IDToString of that
// number gives the trimmed id back ("7", "1.5"), else the trimmed text
// ("007", "1e3", "nan").
nfrfile::IDValue parseID(std::string_view id);

// The record that the import makes of an accepted entry under `key`: texts
// trimmed, the id through IDToString, the file's weight, else `stored_weight`
// when valid, else 3.
NFR nfrFromEntry(std::string_view key, const nfrfile::Entry& entry, std::int64_t stored_weight);

}  // namespace vesk::securitynfr
