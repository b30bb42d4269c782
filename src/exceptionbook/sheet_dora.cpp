/*
 * Writes the sheet that lists the cited DORA articles with a Security NFR in scope. All lines are
 * formulas: the order column of the DORA data table decides which citation a line shows, a
 * position column at the right holds where it stands, and the other columns look it up there.
 * Beside each formula goes the result worked out from the model, so formula and model have to
 * agree on order and fallbacks.
 */
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "exceptionbook/exceptionbook.hpp"
#include "exceptionbook/workbook_internal.hpp"
#include "xlsx/xlsx.hpp"

namespace vesk::exceptionbook {
namespace {

constexpr int kFirstLine = 5;
constexpr int kRowCol = 9;  // I
// DORA data columns of the citation table.
constexpr int kDDRegulation = 2;
// These numbers repeat the column layout that putDORAData writes; moving a column there means
// changing it here too.
constexpr int kDDReference = 3;
constexpr int kDDTitle = 4;
// Holds 1 for a DORA article and 2 for an RTS reference, as writeCitation sets it; figuresFormula
// counts by these values.
constexpr int kDDKind = 5;
constexpr int kDDNFRsInScope = 6;
constexpr int kDDRequirementsInScope = 7;
constexpr int kDDExceptions = 8;
constexpr int kDDMissed = 9;
// Numbers the citations in scope 1, 2, 3 and so on, and has 0 for the rest.
constexpr int kDDOrder = 10;

std::string figuresFormula(const doraModel& dora) {
  const int last = citationsLast(dora);
  // Counts the citations of one kind with a figure above 0. The two comparisons give 1 or 0 per
  // row, and their product is 1 only where both hold.
  auto count = [&](int kind, int col) {
    return "SUMPRODUCT((" + doraDataRange(kDDKind, last) + "=" + std::to_string(kind) + ")*(" +
           doraDataRange(col, last) + ">0))";
  };
  return "\"Security NFRs in scope: \"&" + summaryCell(5) + "&\" | Exceptions: \"&" + summaryCell(6) +
         "&\" | DORA references: \"&" + count(1, kDDNFRsInScope) + "&\" in scope, \"&" + count(1, kDDExceptions) +
         "&\" with exceptions | RTS references: \"&" + count(2, kDDNFRsInScope) + "&\" in scope, \"&" +
         count(2, kDDExceptions) + "&\" with exceptions\"";
}

}  // namespace

void writeDORA(xlsx::Sheet& sheet, const doraModel& dora) {
  sheet.Widths({5, 38, 28, 60, 12, 12, 12, 12, 7});
  sheet.Freeze(0, 4);
  sheet.FitPageWidth();
  sheet.Set(
      1, 1,
      xlsx::Text("DORA: the articles the requirements cite, and the exceptions against each").With(xlsx::StyleTitle));
  sheet.Set(2, 1,
            xlsx::Text("An NFR counts against an article when a requirement it is linked to cites that article in its "
                       "References. One NFR can count against several articles, so the Exceptions column does not add "
                       "up to the number of exceptions. A partial exception counts as one.")
                .With(xlsx::StyleNote));
  // The stored text comes from Line. If its wording and that of the formula differ, the line
  // changes as soon as the workbook recalculates.
  sheet.Set(3, 1, xlsx::FormulaText(figuresFormula(dora), Line(dora.report)));
  static const char* const heads[] = {"#",          "Regulation",          "Article",
                                      "Title",      "NFRs in scope",       "Requirements in scope",
                                      "Exceptions", "Missed Requirements", "Row"};
  int col = 1;
  for (const char* head : heads) sheet.Set(4, col++, xlsx::Text(head).With(xlsx::StyleHeader));

  // The lines follow the DORA data Order column, which numbers exactly the
  // rows with a Security NFR in scope, in the model's order.
  std::vector<std::size_t> shownRows;
  for (std::size_t e = 0; e < dora.rows.size(); ++e) {
    if (dora.rows[e].NFRsInScope > 0) shownRows.push_back(e);
  }
  const int last = citationsLast(dora);
  const std::string order = doraDataRange(kDDOrder, last);
  // Lines are planned for all citations, not only for those in scope now. When more NFRs are put
  // in scope in the workbook, the spare lines fill by themselves.
  const std::int64_t lines = rowsOrOne(static_cast<std::int64_t>(dora.rows.size()));
  for (std::int64_t k = 0; k < lines; ++k) {
    const int r = kFirstLine + static_cast<int>(k);
    const bool shown = k < static_cast<std::int64_t>(shownRows.size());
    // For an unshown line the 0 is a filler that detailLine does not use.
    const std::size_t e = shown ? shownRows[static_cast<std::size_t>(k)] : 0;
    // Stands in for the row of an unshown line, so dora.rows is not indexed when it may be empty.
    // Being static and const like the rows, it can be bound by reference without a copy.
    static const DORARow noRow;
    const DORARow& row = shown ? dora.rows[e] : noRow;
    detailLine(sheet, r, kRowCol, "MAX(" + order + ")", order, 2, shown, static_cast<std::int64_t>(e) + 1);

    const struct {
      int col;
      int ddCol;
      const char* fallback;
      const std::string& value;
    } texts[] = {
        {2, kDDRegulation, "", row.Regulation},
        {3, kDDReference, "-", row.Reference},
        {4, kDDTitle, "-", row.Title},
    };
    // The stored value uses the same fallback as the formula; a missing title shows "-" either
    // way, a missing regulation stays empty.
    for (const auto& t : texts) {
      sheet.Set(r, t.col,
                xlsx::FormulaText(lookup(r, kRowCol, doraDataRange(t.ddCol, last), t.fallback),
                                  shown ? orFallback(t.value, t.fallback) : ""));
    }

    const std::string at = "$" + xlsx::Col(kRowCol) + std::to_string(r);
    const struct {
      int col;
      int ddCol;
      std::int64_t value;
    } numbers[] = {
        {5, kDDNFRsInScope, row.NFRsInScope},
        {6, kDDRequirementsInScope, row.RequirementsInScope},
        {7, kDDExceptions, row.Exceptions},
        {8, kDDMissed, row.MissedRequirements},
    };
    for (const auto& n : numbers) {
      // Unlike lookup, this does not join "" to the entry, which would turn the figure into text.
      const std::string formula = "IF(" + at + "=\"\",\"\",INDEX(" + doraDataRange(n.ddCol, last) + "," + at + "))";
      // The formula of an unshown line yields an empty text, so its stored result has to be a text
      // as well, not the number 0.
      sheet.Set(r, n.col,
                (shown ? xlsx::FormulaNumber(formula, static_cast<double>(n.value)) : xlsx::FormulaText(formula, ""))
                    .With(xlsx::StyleCenter));
    }
  }
}

}  // namespace vesk::exceptionbook
