/*
 * Writes the helper tables from which the DORA sheet is calculated: citations in A to J, NFR and
 * citation pairs in L to O, requirement and citation pairs in Q to T, and the NFRs that reach a
 * requirement in V to X. Flags flow from the Exceptions and Links sheets into the pairs, partly by
 * way of the reach table, and the citation rows sum the pairs that carry their number. Model
 * results are stored with the formulas.
 */
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "exceptionbook/exceptionbook.hpp"
#include "exceptionbook/workbook_internal.hpp"
#include "xlsx/xlsx.hpp"

namespace vesk::exceptionbook {
namespace {

using xlsx::Ref;

// Exceptions and Links columns that the flags read.
constexpr int kExKey = 11;
// This column and the next are the 0 or 1 flags that writeRow puts on the Exceptions sheet, in L
// and M.
constexpr int kExInScope = 12;
constexpr int kExSelected = 13;
constexpr int kLinkRequirement = 5;
constexpr int kLinkExcepted = 10;

// Column `col` of this sheet from row 2 to `last`, without a sheet name.
std::string here(int col, int last) { return xlsx::AbsRange(col, 2, col, last); }

// The four tables stand side by side on the same rows; a streamed sheet takes
// its rows in order, so each row gets its part of every table in turn.
struct tables {
  // The two Cite ranges hold the citation number of each pair; the four cite ranges after them
  // hold the flags that are summed where that number matches.
  std::string pairCite;
  std::string reqCite;
  std::string citeNFRs;
  std::string citeRequirements;
  std::string citeExceptions;
  std::string citeMissed;
  // These three lie on the Exceptions sheet, the last two of the struct on Links.
  std::string exKey;
  std::string exInScope;
  std::string exSelected;
  // Column V, which holds the requirement IDs of the reach table; its NFR keys are in column W.
  std::string reachKeys;
  std::string reachInScope;
  std::string linkRequirement;
  std::string linkExcepted;
};

// Ranges that are multiplied with each other have to be equally long, or SUMPRODUCT fails. Those
// of one table therefore share one last row.
tables tablesOf(const layout& lay, const doraModel& dora) {
  tables t;
  t.pairCite = here(13, pairsLast(dora));
  t.reqCite = here(18, requirementsLast(dora));
  t.citeNFRs = here(14, pairsLast(dora));
  t.citeRequirements = here(19, requirementsLast(dora));
  t.citeExceptions = here(15, pairsLast(dora));
  t.citeMissed = here(20, requirementsLast(dora));
  t.exKey = lay.ex(kExKey);
  t.exInScope = lay.ex(kExInScope);
  t.exSelected = lay.ex(kExSelected);
  t.reachKeys = here(22, reachLast(dora));
  t.reachInScope = here(24, reachLast(dora));
  t.linkRequirement = lay.lk(kLinkRequirement);
  t.linkExcepted = lay.lk(kLinkExcepted);
  return t;
}

// EXACT: the evaluation tells keys and identifiers apart byte for byte, = ignores letter case.
std::string exceptionsFlag(const tables& t, std::string_view key, const std::string& flagRange) {
  // The sum is not capped, so it is a 0 or 1 flag only as long as a key stands on one row of the
  // Exceptions sheet.
  return "SUMPRODUCT(EXACT(" + t.exKey + "," + std::string(key) + ")*" + flagRange + ")";
}

// The parameter order is the count of citations in scope up to and including this row; a row out
// of scope stores 0 instead.
void writeCitation(xlsx::Cells& out, const tables& t, const DORARow& row, std::size_t i, std::int64_t order) {
  const int r = 2 + static_cast<int>(i);
  const std::string a = Ref(1, r);
  const std::string rs = std::to_string(r);
  // The number that the pairs refer to; they write their zero-based citation plus 1 to match it.
  out.Number(r, 1, static_cast<double>(i + 1));
  out.Text(r, 2, row.Regulation);
  out.Text(r, 3, row.Reference);
  out.Text(r, 4, row.Title);
  out.Number(r, 5, row.RTS ? 2 : 1);
  auto sum = [&](const std::string& cite, const std::string& figures) {
    return "SUMPRODUCT((" + cite + "=" + a + ")*" + figures + ")";
  };
  // Every matching pair adds its flag, so an NFR paired twice with the same citation would count
  // twice.
  out.Formula(r, 6, sum(t.pairCite, t.citeNFRs), static_cast<double>(row.NFRsInScope));
  out.Formula(r, 7, sum(t.reqCite, t.citeRequirements), static_cast<double>(row.RequirementsInScope));
  out.Formula(r, 8, sum(t.pairCite, t.citeExceptions), static_cast<double>(row.Exceptions));
  out.Formula(r, 9, sum(t.reqCite, t.citeMissed), static_cast<double>(row.MissedRequirements));
  // Counts the rows with NFRs in scope from row 2 down to this one. With 3, 0 and 2 in F2 to F4,
  // column J gets 1, 0 and 2.
  out.Formula(r, 10, "IF(F" + rs + ">0,SUMPRODUCT((F$2:F" + rs + ">0)*1),0)",
              row.NFRsInScope > 0 ? static_cast<double>(order) : 0);
}

void writeNFRPair(xlsx::Cells& out, const tables& t, const doraPair& pair, int r) {
  const std::string key = Ref(12, r);
  out.Text(r, 12, pair.name);
  out.Number(r, 13, static_cast<double>(pair.citation) + 1);
  out.Formula(r, 14, exceptionsFlag(t, key, t.exInScope), flag(pair.inScope));
  out.Formula(r, 15, exceptionsFlag(t, key, t.exSelected), flag(pair.excepted));
}

// Several NFRs can lead to one requirement, so both sums are reduced to 1 when above 0; otherwise
// a citation would count links instead of requirements.
void writeRequirementPair(xlsx::Cells& out, const tables& t, const doraPair& pair, int r) {
  const std::string q = Ref(17, r);
  out.Text(r, 17, pair.name);
  out.Number(r, 18, static_cast<double>(pair.citation) + 1);
  out.Formula(r, 19, "IF(SUMPRODUCT(EXACT(" + t.reachKeys + "," + q + ")*" + t.reachInScope + ")>0,1,0)",
              flag(pair.inScope));
  out.Formula(r, 20, "IF(SUMPRODUCT(EXACT(" + t.linkRequirement + "," + q + ")*" + t.linkExcepted + ")>0,1,0)",
              flag(pair.excepted));
}

// Takes the scope flag of the row's NFR from the Exceptions sheet; writeRequirementPair then looks
// for a flagged row with its requirement.
void writeReach(xlsx::Cells& out, const tables& t, const doraReach& reach, int r) {
  out.Text(r, 22, reach.requirement);
  out.Text(r, 23, reach.key);
  out.Formula(r, 24, exceptionsFlag(t, Ref(23, r), t.exInScope), flag(reach.inScope));
}

}  // namespace

void planDORAData(xlsx::Sheet& sheet, const doraModel& dora) {
  // The three columns of width 3 are the gaps between the four tables.
  sheet.Widths({6, 38, 28, 50, 6, 10, 12, 10, 10, 7, 3, 8, 8, 8, 8, 3, 14, 8, 8, 8, 3, 14, 8, 8});
  sheet.Freeze(0, 1);
  sheet.TextNumbers(xlsx::Range(12, 2, 12, pairsLast(dora)));
  sheet.TextNumbers(xlsx::Range(23, 2, 23, reachLast(dora)));
  sheet.Protect();
}

namespace {

std::size_t longestTable(const doraModel& dora) {
  return std::max({dora.rows.size(), dora.nfrPairs.size(), dora.requirementPairs.size(), dora.reach.size()});
}

}  // namespace

// Has to agree with the rows putDORAData writes: the heads and one row for each entry of the
// longest table.
xlsx::Sheet::Extent doraDataExtent(const doraModel& dora) {
  // The head row reaches the last column of the reach table.
  return {.rows = 1 + static_cast<int>(longestTable(dora)), .cols = 24};
}

void putDORAData(xlsx::Cells& out, const layout& lay, const doraModel& dora) {
  static const struct {
    int col;
    const char* head;
  } heads[] = {
      {1, "#"},
      {2, "Regulation"},
      {3, "Article"},
      {4, "Title"},
      {5, "Kind"},
      {6, "NFRs in scope"},
      {7, "Requirements in scope"},
      {8, "Exceptions"},
      {9, "Missed Requirements"},
      {10, "Order"},
      {12, "NFR Key"},
      {13, "Cites #"},
      {14, "In scope"},
      {15, "Excepted"},
      {17, "Requirement ID"},
      {18, "Cites #"},
      {19, "In scope"},
      {20, "Excepted"},
      {22, "Requirement ID"},
      {23, "NFR Key"},
      {24, "In scope"},
  };
  // The column numbers are repeated in the write functions and in tablesOf, so a table cannot be
  // moved here alone.
  for (const auto& h : heads) out.Text(1, h.col, h.head, xlsx::StyleHeader);

  const tables t = tablesOf(lay, dora);
  std::int64_t order = 0;  // the citations in scope so far
  const std::size_t rows = longestTable(dora);
  for (std::size_t i = 0; i < rows; ++i) {
    const int r = 2 + static_cast<int>(i);
    // A table that has ended leaves its columns empty on the remaining rows.
    if (i < dora.rows.size()) {
      // Raised before the row is written, so that a citation in scope gets its own number and not
      // that of the one before.
      if (dora.rows[i].NFRsInScope > 0) ++order;
      writeCitation(out, t, dora.rows[i], i, order);
    }
    if (i < dora.nfrPairs.size()) writeNFRPair(out, t, dora.nfrPairs[i], r);
    if (i < dora.requirementPairs.size()) writeRequirementPair(out, t, dora.requirementPairs[i], r);
    if (i < dora.reach.size()) writeReach(out, t, dora.reach[i], r);
  }
}

}  // namespace vesk::exceptionbook
