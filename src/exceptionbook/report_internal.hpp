// The report figures' texts, which the workbook writes too, and the sort
// that the report shares with the DORA model.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "exceptionbook/exceptionbook.hpp"

namespace vesk::exceptionbook {

// "Scope: 12 of 40 Security NFRs".
std::string ScopeLine(const Result& result);

// "Linked Requirements: 7 | C: 3 | I: 2 | A: 1".
std::string CIALine(const Result& result);

// The shortest text that reads back as `weight`, never with an exponent: 7.5, 12, 0.
std::string weightText(double weight);

// The excepted weight per selected Security NFR to the hundredth, halves
// going up; 0 with nothing selected.
double AverageWeight(const Result& result);

// The weight table: labels "1" to "5", values the scope and selection counts.
std::vector<SummaryRow> weightRows(const Result& result);

}  // namespace vesk::exceptionbook

namespace vesk::exceptionbook::internal {

// Sorts the positions `order` stably by ids[position] in the natural text order.
void SortByNaturalID(std::vector<std::size_t>& order, const std::vector<std::string>& ids);
}  // namespace vesk::exceptionbook::internal
