// Report pieces that the DORA model shares with the report figures.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "exceptionbook/exceptionbook.hpp"

namespace vesk::exceptionbook::internal {

// Sorts the positions `order` stably by ids[position] in the natural text order.
void SortByNaturalID(std::vector<std::size_t>& order, const std::vector<std::string>& ids);

// The missed requirement of an excepted link row, from its requirement row when listed.
MissedRequirement MissedFrom(const evaluation& ev, const linkRow& link);

// The report of an evaluation already made.
ExerciseReport ReportOf(const evaluation& ev);

}  // namespace vesk::exceptionbook::internal
