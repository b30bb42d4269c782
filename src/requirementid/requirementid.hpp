// Requirement identifiers: the canonical written form and the catalog's
// natural order.
//
//   Normalize(" ac-2.1 ") == "AC-2(1)";   Family("AC-2(1)") == "AC"
//   Less("AC-2", "AC-2(1)") && Less("AC-2(1)", "AC-2(10)") && Less("AC-2(10)", "AC-10")
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vesk::requirementid {

// Upper-cased, trimmed, the part after the first dot put in parentheses:
// "ac-2.1" -> "AC-2(1)". No pattern test; an all-blank text gives "".
std::string Normalize(std::string_view id);

// Normalize until no dot is left: "x.y.z" -> "X(Y(Z))". The form a record
// is stored and looked up under, so that a stored identifier finds itself
// again; equal to Normalize for every identifier with at most one dot.
std::string Canonical(std::string_view id);

// The trimmed text before the first hyphen ("AC-2" -> "AC"), letter case kept.
std::string Family(std::string_view id);

// -1, 0 or 1 in natural order; 0 only for byte-for-byte equal texts.
int Compare(std::string_view a, std::string_view b);

// True when `a` comes before `b` in natural order; a strict total order.
bool Less(std::string_view a, std::string_view b);

// Sorts `ids` in natural order.
void Sort(std::vector<std::string>& ids);

}  // namespace vesk::requirementid
