// The report figures' texts, which the workbook writes too, and the report
// pieces that the DORA model shares.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "exceptionbook/evaluation_internal.hpp"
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

// The missed requirement of an excepted link row, from its requirement row when listed.
MissedRequirement MissedFrom(const evaluation& ev, const linkRow& link);

// How much of the listed records an evaluation carries: `full` is what
// evaluate returns; `figures` fills the figures and flags alike but copies
// only the fields that the report reads (the Security NFR's key and weight,
// and the ID, summary and domain of the selected ones; the requirement's ID,
// name, family and marks; the link's requirement name and family), keeps
// only the link rows that are new to their requirement, and leaves
// touchThreats and the requirement rows' threat sets empty.
enum class Detail { full, figures };

evaluation Evaluate(const std::vector<securitynfr::NFR>& nfrs, const std::vector<nfrlink::LinkRow>& links,
                    const std::vector<requirementcatalog::Requirement>& requirements, const Exercise& exercise,
                    Detail detail);

// The report of an evaluation already made.
ExerciseReport ReportOf(const evaluation& ev);

}  // namespace vesk::exceptionbook::internal
