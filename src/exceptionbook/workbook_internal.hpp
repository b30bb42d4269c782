// The workbook build's shared pieces: the layout that bounds every
// cross-sheet range, and the sheet writers that Build calls in tab order.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "exceptionbook/dora_internal.hpp"
#include "exceptionbook/evaluation_internal.hpp"
#include "exceptionbook/exceptionbook.hpp"
#include "exceptionbook/report_internal.hpp"
#include "xlsx/xlsx.hpp"

namespace vesk::exceptionbook {

// The tab names, in tab order.
inline constexpr std::string_view kGuideSheet = "How to use";
inline constexpr std::string_view kExceptionsSheet = "Exceptions";
inline constexpr std::string_view kSummarySheet = "Summary";
inline constexpr std::string_view kNFRDetailSheet = "Selected NFRs";
inline constexpr std::string_view kRequirementDetailSheet = "Selected requirements";
inline constexpr std::string_view kDORASheet = "DORA";
inline constexpr std::string_view kLinksSheet = "Links";
inline constexpr std::string_view kRequirementsSheet = "Requirements";
inline constexpr std::string_view kDORADataSheet = "DORA data";

// The last data rows and moving columns, fixed before the first sheet is
// written so that every formula's range is known up front.
struct layout {
  int exLast = 6;        // last data row of Exceptions: 5 + NFR rows, at least 6
  int lkLast = 2;        // last data row of Links: 1 + link rows, at least 2
  int ctLast = 2;        // last data row of Requirements: 1 + requirement rows, at least 2
  int exceptedCol = 16;  // the Requirements sheet's Excepted column: threatCount + 10
  int threatCount = 6;   // T, the length of the threat list

  // Column `col` of "Exceptions", rows 6 to exLast: Exceptions!$K$6:$K$45.
  std::string ex(int col) const;
  // Column `col` of "Links", rows 2 to lkLast.
  std::string lk(int col) const;
  // Column `col` of "Requirements", rows 2 to ctLast.
  std::string ct(int col) const;
  // The last column of the Exceptions sheet, 18 + T.
  int exLastCol() const { return 18 + threatCount; }
  // The Summary rows below the threat table.
  int smSelectedWeight() const { return threatCount + 18; }
  int smScopeWeight() const { return threatCount + 19; }
  int smShare() const { return threatCount + 20; }
  int smAverage() const { return threatCount + 21; }
  int smWeightTable() const { return threatCount + 23; }  // the weight table's head row
};

// The layout of an evaluation.
layout layoutOf(const evaluation& ev);

// Column B of `row` on the Summary sheet: Summary!$B$5.
std::string summaryCell(int row);

// A requirement row's threats in one line, in the threat order of the
// evaluation's threat list (the STRIDE threats first in their order, then
// the others by their lower-cased text, then their exact text), joined with ", ".
std::string threatText(const requirementRow& requirement);

// The requirement row of a link row's identifier; nothing for an identifier
// without one.
const requirementRow* linkedRequirement(const evaluation& ev, const linkRow& link);

// The confidentiality, integrity and availability texts of a requirement
// row as stored; blank texts for no row.
std::array<std::string_view, 3> ratingsOf(const requirementRow* requirement);

// 1 for true, 0 for false: the spreadsheet's form of a flag.
inline double flag(bool value) { return value ? 1 : 0; }

// A count of list rows that still leaves one row for an empty list.
inline std::int64_t rowsOrOne(std::int64_t rows) { return rows < 1 ? 1 : rows; }

// What the share cells cache: the report page's whole percentage (Share,
// worked out in integers) over 100, which their ROUND(...,2) formulas give
// too; 0 for a scope below 1. The fraction itself would not do: 11.5 of 20
// is held as 0.57499999..., which a 0% format shows as 57% against the
// page's 58%.
double shareOf(const WeightedCoverage& w);

// The fallback when `text` is empty after trimming white space, else `text` unchanged.
std::string orFallback(std::string_view text, std::string_view fallback);

// "TRUE" for a rating text that is not blank, else "-".
std::string rated(std::string_view rating);

// Writes the "#" cell in column A and the "Row" cell in `rowCol` of one
// detail line in `row`: the line shows while its ordinal is not above
// `total`, and its Row cell finds the ordinal in `order`, whose first row is
// `firstRow`. A shown line caches `rowValue`, the others the empty text.
void detailLine(xlsx::Cells& out, int row, int rowCol, const std::string& total, const std::string& order, int firstRow,
                bool shown, std::int64_t rowValue);

// The formula of a detail text cell that copies the entry of `range` at the
// line's Row cell, or `fallback` for a blank entry when a fallback is given.
std::string lookup(int row, int rowCol, const std::string& range, std::string_view fallback);

// The last rows of the four DORA data tables: entries plus 1, at least 2.
int citationsLast(const doraModel& dora);
int pairsLast(const doraModel& dora);
int requirementsLast(const doraModel& dora);
int reachLast(const doraModel& dora);

// "5 March 2025 14:07 CET": `when` in the local time zone, with English month
// names; in UTC, so named, where the system has no local time for `when`.
std::string localTimeText(std::chrono::system_clock::time_point when);

// The sheet writers, in tab order. Each fills the freshly added `sheet`.
void writeGuide(xlsx::Sheet& sheet, const evaluation& ev, const Exercise& exercise);
void writeSummary(xlsx::Sheet& sheet, const layout& lay, const evaluation& ev);
void writeDORA(xlsx::Sheet& sheet, const doraModel& dora);

// The long sheets come in three pieces, so that their rows can be streamed:
// plan* sets what the sheet part holds besides its cells, *Extent is the
// extent its cells fill, and put* puts the cells, row after row.
void planExceptions(xlsx::Sheet& sheet, const layout& lay);
xlsx::Sheet::Extent exceptionsExtent(const layout& lay, const evaluation& ev);
void putExceptions(xlsx::Cells& out, const layout& lay, const evaluation& ev);

void planNFRDetail(xlsx::Sheet& sheet);
xlsx::Sheet::Extent nfrDetailExtent(const evaluation& ev);
void putNFRDetail(xlsx::Cells& out, const layout& lay, const evaluation& ev);

void planRequirementDetail(xlsx::Sheet& sheet);
xlsx::Sheet::Extent requirementDetailExtent(const evaluation& ev);
void putRequirementDetail(xlsx::Cells& out, const layout& lay, const evaluation& ev);

void planLinks(xlsx::Sheet& sheet, const layout& lay);
xlsx::Sheet::Extent linksExtent(const evaluation& ev);
void putLinks(xlsx::Cells& out, const layout& lay, const evaluation& ev);

void planRequirements(xlsx::Sheet& sheet, const layout& lay);
xlsx::Sheet::Extent requirementsExtent(const layout& lay, const evaluation& ev);
void putRequirements(xlsx::Cells& out, const layout& lay, const evaluation& ev);

void planDORAData(xlsx::Sheet& sheet, const doraModel& dora);
xlsx::Sheet::Extent doraDataExtent(const doraModel& dora);
void putDORAData(xlsx::Cells& out, const layout& lay, const doraModel& dora);

}  // namespace vesk::exceptionbook
