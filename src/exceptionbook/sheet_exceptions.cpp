/*
 * Writes the input sheet of the workbook, one row per Security NFR, where the user chooses scope
 * and exceptions. Hidden columns to the right turn the choices into flags, a weight factor and a
 * running order, and find out through the Links sheet which ratings and threats an NFR touches.
 * Other sheets read these columns, so their positions matter beyond this one. planExceptions sets
 * up the layout, and putExceptions writes the cells from the top down.
 */
#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "common/unicode.hpp"
#include "exceptionbook/exceptionbook.hpp"
#include "exceptionbook/workbook_internal.hpp"
#include "xlsx/xlsx.hpp"

namespace vesk::exceptionbook {
namespace {

using xlsx::Col;
using xlsx::Ref;

// The running sum in writeRow and the highlight rule in planExceptions have row 6 written into
// their formulas, so they must change along with this.
constexpr int kFirstRow = 6;
constexpr int kHeadRow = 5;

// Links columns that the working formulas read.
constexpr int kLinkKey = 1;
constexpr int kLinkLinked = 9;
constexpr int kLinkConfidentiality = 13;
// From here on there is one column per threat, in the order of threatList.
constexpr int kLinkFirstThreat = 17;

void writeHeading(xlsx::Cells& out, const Result& result) {
  out.Text(1, 1, kExceptionsSheet, xlsx::StyleTitle);
  out.FormulaText(2, 1, "\"Scope: \"&" + summaryCell(5) + "&\" of \"&" + summaryCell(8) + "&\" Security NFRs\"",
                  ScopeLine(result), xlsx::StyleBold);
  auto mark = [](int row) { return xlsx::SheetRef(kSummarySheet, xlsx::Abs(5, row)); };
  // The fixed words repeat those of CIALine, which supplies the stored text; reword both together.
  out.FormulaText(3, 1,
                  "\"Exceptions: \"&" + summaryCell(6) + "&\" | Linked Requirements: \"&" + summaryCell(7) +
                      "&\" | C: \"&" + mark(11) + "&\" | I: \"&" + mark(12) + "&\" | A: \"&" + mark(13),
                  "Exceptions: " + std::to_string(result.Selected) + " | " + CIALine(result), xlsx::StyleBold);
  out.Text(4, 1,
           "Choose Yes in column " + Col(1) +
               " to put a Security NFR in the scope of the exercise, and Full or Partial in column " + Col(2) +
               " to put an NFR of the scope in the exception set. The filter buttons on the header row "
               "search and filter by domain.",
           xlsx::StyleNote);

  // Heads for the 18 columns every workbook has; putExceptions adds those of the threats from
  // column 19.
  static const char* const heads[] = {"Scope",          "Exception", "Summary",
                                      "Domain",         "Weight",    "Linked Requirements",
                                      "NIST Mapping",   "Comments",  "Additional Details",
                                      "Implementation", "Key",       "In scope",
                                      "Selected",       "Factor",    "Order",
                                      "Touches C",      "Touches I", "Touches A"};
  int col = 1;
  for (const char* head : heads) out.Text(kHeadRow, col++, head, xlsx::StyleHeader);
}

// The ranges of Links that every row's formulas read, made once for the sheet.
struct linkRanges {
  std::string key;
  std::string linked;
  std::array<std::string, 3> rated;  // (LEN(TRIM(<rating column>))>0)
  std::vector<std::string> threats;
};

linkRanges linkRangesOf(const layout& lay, const evaluation& ev) {
  linkRanges l;
  l.key = lay.lk(kLinkKey);
  l.linked = lay.lk(kLinkLinked);
  // Comparing gives TRUE or FALSE per row, which counts as 1 or 0 once multiplied in anyLinked. A
  // rating of nothing but spaces counts as none.
  for (int m = 0; m < 3; ++m) l.rated[m] = "(LEN(TRIM(" + lay.lk(kLinkConfidentiality + m) + "))>0)";
  for (int t = 0; t < static_cast<int>(ev.threatList.size()); ++t) l.threats.push_back(lay.lk(kLinkFirstThreat + t));
  return l;
}

// IF(SUMPRODUCT(EXACT(<keys>,K6)*<linked>[*extra])>0,1,0) into `f`.
void anyLinked(std::string& f, const linkRanges& l, std::string_view key, std::string_view extra) {
  // Replaces what f held, so one string can serve for all formulas of a row. The extra factor must
  // cover the same rows as the keys.
  f.assign("IF(SUMPRODUCT(EXACT(");
  f += l.key;
  f += ',';
  f += key;
  f += ")*";
  f += l.linked;
  if (!extra.empty()) {
    f += '*';
    f += extra;
  }
  f += ")>0,1,0)";
}

void writeRow(xlsx::Cells& out, const linkRanges& links, const evaluation& ev, const nfrRow& nfr, int r) {
  const securitynfr::NFR& record = *nfr.record;
  const std::string rs = std::to_string(r);
  const std::string key = Ref(11, r);
  // An NFR out of scope gets an empty text in the input style, so the cell still looks like one to
  // fill in.
  out.Text(r, 1, nfr.inScope ? "Yes" : "", xlsx::StyleInput);
  out.Text(r, 2, nfr.mark(), xlsx::StyleInput);
  out.Text(r, 3, record.Summary);
  out.Text(r, 4, common::Trim(record.Domain));
  out.Number(r, 5, static_cast<double>(record.Weight));
  // Counts the linked rows of Links with exactly this key; EXACT heeds letter case, which = would
  // not.
  out.Formula(r, 6, "SUMPRODUCT(EXACT(" + links.key + "," + key + ")*" + links.linked + ")",
              static_cast<double>(nfr.linked));
  out.Text(r, 7, record.NISTMapping);
  out.Text(r, 8, nfr.comments());
  out.Text(r, 9, record.AdditionalDetails);
  out.Text(r, 10, record.Implementation);
  out.Text(r, 11, nfr.key);
  // Tests for the word that the validation list offers; the two have to stay the same.
  out.Formula(r, 12, "IF(A" + rs + "=\"Yes\",1,0)", flag(nfr.inScope));
  // Full or Partial counts only together with the scope flag, so a mark left on an NFR out of
  // scope selects nothing.
  out.Formula(r, 13, "IF(AND(OR(B" + rs + "=\"Full\",B" + rs + "=\"Partial\"),L" + rs + "=1),1,0)", flag(nfr.selected));
  // 0 when not selected, 0.5 for a partial exception and 1 for a full one.
  out.Formula(r, 14, "IF(M" + rs + "=1,IF(B" + rs + "=\"Partial\"," + weightText(0.5) + ",1),0)", nfr.factor());
  // The sum starts at the fixed row 6 and ends at this row, which numbers the selected NFRs: flags
  // 1, 0, 1 in M6 to M8 give 1, 0, 2.
  out.Formula(r, 15, "IF(M" + rs + "=1,SUM(M$6:M" + rs + "),0)", static_cast<double>(nfr.order));
  std::string f;
  // In the order of links.rated, as the loop pairs them by index.
  const bool touches[] = {nfr.touchC, nfr.touchI, nfr.touchA};
  for (int m = 0; m < 3; ++m) {
    anyLinked(f, links, key, links.rated[static_cast<std::size_t>(m)]);
    out.Formula(r, 16 + m, f, flag(touches[m]));
  }
  for (int t = 0; t < static_cast<int>(ev.threatList.size()); ++t) {
    anyLinked(f, links, key, links.threats[static_cast<std::size_t>(t)]);
    // The binary search needs touchThreats sorted byte by byte, which is not the threat order,
    // where the STRIDE names come first.
    out.Formula(
        r, 19 + t, f,
        flag(std::binary_search(nfr.touchThreats.begin(), nfr.touchThreats.end(), std::string_view(ev.threatList[t]))));
  }
}

}  // namespace

void planExceptions(xlsx::Sheet& sheet, const layout& lay) {
  std::vector<double> widths = {8, 11, 62, 30, 8, 10, 22, 50, 50, 50, 7, 9, 9, 8, 7, 10, 10, 10};
  // The threat columns follow the fixed 18 and are all 12 wide.
  widths.resize(widths.size() + static_cast<std::size_t>(lay.threatCount), 12);
  sheet.Widths(std::move(widths));
  // From the key onwards the columns are working data; hidden cells still feed the formulas.
  sheet.HideColumns(11, lay.exLastCol());
  sheet.Freeze(3, 5);
  sheet.AutoFilter(xlsx::Range(1, kHeadRow, lay.exLastCol(), lay.exLast));
  sheet.ListValidation(xlsx::Range(1, kFirstRow, 1, lay.exLast), {"Yes"});
  sheet.ListValidation(xlsx::Range(2, kFirstRow, 2, lay.exLast), {"Full", "Partial"});
  // The row in $M6 is relative to the top of the range, so each row is highlighted by its own
  // Selected flag.
  sheet.Highlight(xlsx::Range(3, kFirstRow, 10, lay.exLast), "$M6=1");
  sheet.TextNumbers(xlsx::Range(11, kFirstRow, 11, lay.exLast));
}

// The 18 fixed columns plus one per threat, the same span that the heads and writeRow fill.
xlsx::Sheet::Extent exceptionsExtent(const layout& lay, const evaluation& ev) {
  return {.rows = lay.exLast, .cols = 18 + static_cast<int>(ev.threatList.size())};
}

void putExceptions(xlsx::Cells& out, const layout& lay, const evaluation& ev) {
  writeHeading(out, ev.result);
  // These heads belong to row 5, so they are written before the first data row.
  for (int t = 0; t < static_cast<int>(ev.threatList.size()); ++t) {
    out.Text(kHeadRow, 19 + t, "Touches " + ev.threatList[t], xlsx::StyleHeader);
  }
  const linkRanges links = linkRangesOf(lay, ev);
  for (std::size_t i = 0; i < ev.nfrs.size(); ++i)
    writeRow(out, links, ev, ev.nfrs[i], kFirstRow + static_cast<int>(i));
  if (ev.nfrs.empty()) {
    // The one-row input range still shows as input cells.
    out.Text(kFirstRow, 1, "", xlsx::StyleInput);
    out.Text(kFirstRow, 2, "", xlsx::StyleInput);
  }
}

}  // namespace vesk::exceptionbook
