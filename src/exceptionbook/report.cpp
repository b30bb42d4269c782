/*
 * Turns an evaluation into the exercise report and into the texts and tables of its figures.
 * ReportFor evaluates the input and hands the outcome to ReportOf, which copies out the selected
 * NFRs and the missed requirements and sorts both. Summary, the line functions and weightRows
 * start from a finished Result and only format it. Shares and averages all go through
 * HalfUpPercent, so a figure rounds the same way wherever it is shown.
 */
#include <algorithm>
#include <charconv>
#include <numeric>

#include "common/unicode.hpp"
#include "exceptionbook/evaluation_internal.hpp"
#include "exceptionbook/exceptionbook.hpp"
#include "exceptionbook/order_internal.hpp"
#include "exceptionbook/report_internal.hpp"

namespace vesk::exceptionbook {

namespace {

using internal::NotBlank;

std::string Trimmed(std::string_view text) { return std::string(internal::TrimFast(text)); }

std::string Text(std::int64_t n) { return std::to_string(n); }

std::string Percent(const WeightedCoverage& w) { return Text(w.Share()) + "%"; }

// Every excepted weight is a sum of whole and half weights, so the share and
// the average are worked out in integers on twice that weight: a float
// quotient can land just below a half and round the wrong way.
std::int64_t HalfUpPercent(double excepted, std::int64_t denominator) {
  // The denominator must not be 0 here; both callers return early when theirs is 0 or less.
  double twice = excepted * 2;
  // Within these bounds, just under 2^53, a double holds whole numbers exactly and the cast is
  // defined. The bounds are tested before the cast, as converting a double beyond the range of the
  // integer is undefined. The last test rejects weights that are not whole or half, such as 0.25.
  if (twice > -9e15 && twice < 9e15 && twice == static_cast<double>(static_cast<std::int64_t>(twice))) {
    // The product halves * 100 stays below 2^63, but twice a large denominator might not, so the
    // sum is done in 128 bits.
    __extension__ using Wide = __int128;
    Wide halves = static_cast<std::int64_t>(twice);
    Wide den = denominator;
    // Adding den before dividing by 2 * den rounds a half up. For 2.5 of 20, halves is 5 and (500
    // + 20) / 40 gives 13, from 12.5 percent.
    return static_cast<std::int64_t>((halves * 100 + den) / (2 * den));
  }
  // Weights with finer fractions take the plain floating-point way, where the rounding of a half
  // is not exact.
  return static_cast<std::int64_t>(excepted * 100 / static_cast<double>(denominator) + 0.5);
}

// A percentage of the selected count is the average in hundredths: 7.5 over 2 NFRs has halves 15,
// and (1500 + 2) / 4 gives 375, that is 3.75.
std::int64_t AverageHundredths(const Result& result) {
  return result.Selected <= 0 ? 0 : HalfUpPercent(result.Total.Excepted, result.Selected);
}

// Shows "-" with nothing selected, where AverageWeight gives 0. The text is put together from
// whole hundredths, so no second rounding takes place.
std::string AverageText(const Result& result) {
  if (result.Selected <= 0) return "-";
  std::int64_t hundredths = AverageHundredths(result);
  std::string sign = hundredths < 0 ? "-" : "";
  // The negation is done unsigned because the lowest signed value has no positive counterpart.
  std::uint64_t magnitude =
      hundredths < 0 ? 0 - static_cast<std::uint64_t>(hundredths) : static_cast<std::uint64_t>(hundredths);
  // One-digit cents need a leading zero: 108 hundredths give "8", then "08", and the text is
  // "1.08", not "1.8".
  std::string cents = std::to_string(magnitude % 100);
  if (cents.size() < 2) cents.insert(0, "0");
  return sign + std::to_string(magnitude / 100) + "." + cents;
}

// The values stand in the order of CoverageColumns; change both together or figures appear under
// the wrong head.
SummaryRow CoverageRow(std::string label, const WeightedCoverage& w, std::int64_t missed) {
  return SummaryRow{std::move(label), {Text(w.Scope), weightText(w.Excepted), Percent(w), Text(missed)}};
}

// Built on the first call and then shared; the sections take copies of it.
const std::vector<std::string>& CoverageColumns() {
  static const std::vector<std::string> columns = {"Scope weight", "Excepted weight", "Share", "Missed Requirements"};
  return columns;
}

// The missed requirement of an excepted link row, from its requirement row when listed.
MissedRequirement MissedFrom(const evaluation& ev, const linkRow& link) {
  MissedRequirement missed;
  missed.ID = link.requirement;
  // Without a requirement row there are no ratings to read, so just the name and family noted on
  // the link are taken over and the function returns before Listed is set.
  if (link.requirementPosition == kNoRow) {
    missed.Name = link.record->RequirementName;
    missed.Family = link.record->RequirementFamily;
    return missed;
  }
  const requirementcatalog::Requirement& requirement = *ev.requirements[link.requirementPosition].record;
  missed.Name = requirement.Name;
  missed.Family = requirement.Family;
  // A rating counts when it has anything but white space, whatever the text says.
  missed.Confidentiality = NotBlank(requirement.Confidentiality);
  missed.Integrity = NotBlank(requirement.Integrity);
  missed.Availability = NotBlank(requirement.Availability);
  missed.Listed = true;
  return missed;
}

// The report of an evaluation already made.
ExerciseReport ReportOf(const evaluation& ev) {
  ExerciseReport report;
  report.Result = ev.result;
  for (const nfrRow& row : ev.nfrs) {
    // NFRs in scope but not selected are left out along with those out of scope.
    if (!row.selected) continue;
    const securitynfr::NFR& nfr = *row.record;
    report.Exceptions.push_back(Exception{
        .Key = std::string(row.key),
        .ID = Trimmed(nfr.ID),
        .Summary = nfr.Summary,
        .Domain = Trimmed(nfr.Domain),
        .Weight = nfr.Weight,
        .Partial = row.partial,
    });
  }
  // Heaviest first. The sort is stable, so NFRs of equal weight keep the order they have in the
  // evaluation.
  std::stable_sort(report.Exceptions.begin(), report.Exceptions.end(),
                   [](const Exception& a, const Exception& b) { return a.Weight > b.Weight; });

  std::vector<MissedRequirement> missed;
  // A separate copy of the IDs, index for index with missed, because SortByNaturalID takes plain
  // strings.
  std::vector<std::string> ids;
  for (const linkRow& link : ev.links) {
    if (!link.isNew) continue;
    missed.push_back(MissedFrom(ev, link));
    ids.push_back(missed.back().ID);
  }
  // Positions are sorted instead of the rows. Each position occurs once in order, so every row can
  // be moved out in the loop below without being read again.
  std::vector<std::size_t> order(missed.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  internal::SortByNaturalID(order, ids);
  report.Missed.reserve(missed.size());
  for (std::size_t i : order) report.Missed.push_back(std::move(missed[i]));
  return report;
}

}  // namespace

// A whole percentage, halves going up; an empty scope gives 0 instead of a division by zero.
std::int64_t WeightedCoverage::Share() const { return Scope <= 0 ? 0 : HalfUpPercent(Excepted, Scope); }

namespace internal {

// The comparison texts are made once per ID, not once per comparison. They view ids, which must
// stay unchanged during the sort, and every position in order must be below ids.size().
void SortByNaturalID(std::vector<std::size_t>& order, const std::vector<std::string>& ids) {
  std::vector<NaturalText> texts;
  texts.reserve(ids.size());
  for (const std::string& id : ids) texts.emplace_back(id);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return NaturalCompare(texts[a].view(), texts[b].view()) < 0; });
}

}  // namespace internal

ExerciseReport ReportFor(const std::vector<securitynfr::NFR>& nfrs, const std::vector<nfrlink::LinkRow>& links,
                         const std::vector<requirementcatalog::Requirement>& requirements, const Exercise& exercise) {
  return ReportOf(evaluate(nfrs, links, requirements, exercise));
}

// The sections come out in a fixed order, with the two weight tables last and marked Minor.
// Without threats the threat section is still there, with its columns and no rows.
std::vector<SummarySection> Summary(const Result& result) {
  std::vector<SummarySection> sections;
  sections.push_back(SummarySection{
      .Title = "Scope and selection",
      .Columns = {},
      .Rows = {{"Security NFRs in scope", {Text(result.InScope)}},
               {"Exceptions", {Text(result.Selected)}},
               {"Missed Requirements", {Text(result.MissedCount)}},
               {"Security NFRs in Catalog", {Text(result.Catalog)}}},
      .Minor = false,
  });
  sections.push_back(SummarySection{
      .Title = "CIA coverage",
      .Columns = CoverageColumns(),
      .Rows = {CoverageRow("Confidentiality (C)", result.C, result.MissedC),
               CoverageRow("Integrity (I)", result.I, result.MissedI),
               CoverageRow("Availability (A)", result.A, result.MissedA)},
      .Minor = false,
  });
  SummarySection threats{.Title = "Threat coverage", .Columns = CoverageColumns(), .Rows = {}, .Minor = false};
  for (const ThreatCount& threat : result.Threats) {
    threats.Rows.push_back(CoverageRow(threat.Threat, threat.Weight, threat.Requirements));
  }
  sections.push_back(std::move(threats));
  sections.push_back(SummarySection{
      .Title = "Total weight (minor)",
      .Columns = {},
      .Rows = {{"Weight of the selection", {weightText(result.Total.Excepted)}},
               {"Weight of the scope", {Text(result.Total.Scope)}},
               {"Share of the scope's weight", {Percent(result.Total)}},
               {"Average weight of a selected NFR", {AverageText(result)}}},
      .Minor = true,
  });
  sections.push_back(SummarySection{
      .Title = "Weight",
      .Columns = {"In the scope", "In the selection"},
      .Rows = weightRows(result),
      .Minor = true,
  });
  return sections;
}

std::string ScopeLine(const Result& result) {
  return "Scope: " + Text(result.InScope) + " of " + Text(result.Catalog) + " Security NFRs";
}

std::string CIALine(const Result& result) {
  return "Linked Requirements: " + Text(result.MissedCount) + " | C: " + Text(result.MissedC) +
         " | I: " + Text(result.MissedI) + " | A: " + Text(result.MissedA);
}

std::string weightText(double weight) {
  if (weight == 0) return "0";  // also -0
  char buffer[400];             // the longest fixed form of a double fits in 330 characters
  // With no precision given, to_chars writes the fewest digits that read back as the same double:
  // 7.5 gives "7.5" and 12.0 gives "12". It ignores the locale, so the decimal point also suits
  // worksheet formulas.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, weight, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buffer, end);
}

// Starts from the same rounded hundredths as AverageText, so the number and the text cannot
// disagree.
double AverageWeight(const Result& result) { return static_cast<double>(AverageHundredths(result)) / 100; }

// The two values of a row match the columns "In the scope" and "In the selection" that Summary
// sets, in that order.
std::vector<SummaryRow> weightRows(const Result& result) {
  std::vector<SummaryRow> rows;
  rows.reserve(result.Weights.size());
  for (const WeightCount& count : result.Weights) {
    rows.push_back(SummaryRow{Text(count.Weight), {Text(count.Scope), Text(count.Selected)}});
  }
  return rows;
}

}  // namespace vesk::exceptionbook
