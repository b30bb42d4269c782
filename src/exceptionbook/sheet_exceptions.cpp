#include <algorithm>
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

constexpr int kFirstRow = 6;
constexpr int kHeadRow = 5;

// Links columns that the working formulas read.
constexpr int kLinkKey = 1;
constexpr int kLinkLinked = 9;
constexpr int kLinkConfidentiality = 13;
constexpr int kLinkFirstThreat = 17;

// The row's linked links with `extra` as a further factor; EXACT because the
// evaluation tells keys apart by letter case and = does not.
std::string linkedSum(const layout& lay, int row, const std::string& extra) {
  std::string f = "SUMPRODUCT(EXACT(" + lay.lk(kLinkKey) + "," + Ref(11, row) + ")*" + lay.lk(kLinkLinked);
  if (!extra.empty()) f += "*" + extra;
  return f + ")";
}

std::string anyLinked(const layout& lay, int row, const std::string& extra) {
  return "IF(" + linkedSum(lay, row, extra) + ">0,1,0)";
}

void writeHeading(xlsx::Sheet& sheet, const Result& result) {
  sheet.Set(1, 1, xlsx::Text(std::string(kExceptionsSheet)).With(xlsx::StyleTitle));
  sheet.Set(2, 1,
            xlsx::FormulaText("\"Scope: \"&" + summaryCell(5) + "&\" of \"&" + summaryCell(8) + "&\" Security NFRs\"",
                              ScopeLine(result))
                .With(xlsx::StyleBold));
  auto mark = [](int row) { return xlsx::SheetRef(kSummarySheet, xlsx::Abs(5, row)); };
  sheet.Set(3, 1,
            xlsx::FormulaText("\"Exceptions: \"&" + summaryCell(6) + "&\" | Linked Requirements: \"&" +
                                  summaryCell(7) + "&\" | C: \"&" + mark(11) + "&\" | I: \"&" + mark(12) +
                                  "&\" | A: \"&" + mark(13),
                              "Exceptions: " + std::to_string(result.Selected) + " | " + CIALine(result))
                .With(xlsx::StyleBold));
  sheet.Set(4, 1,
            xlsx::Text("Choose Yes in column " + Col(1) +
                       " to put a Security NFR in the scope of the exercise, and Full or Partial in column " + Col(2) +
                       " to put an NFR of the scope in the exception set. The filter buttons on the header row "
                       "search and filter by domain.")
                .With(xlsx::StyleNote));

  static const char* const heads[] = {
      "Scope",      "Exception", "Summary",  "Domain", "Weight", "Linked Requirements",
      "NIST Mapping", "Comments", "Additional Details", "Implementation", "Key", "In scope",
      "Selected",   "Factor",    "Order",    "Touches C", "Touches I", "Touches A"};
  int col = 1;
  for (const char* head : heads) sheet.Set(kHeadRow, col++, xlsx::Text(head).With(xlsx::StyleHeader));
}

void writeRow(xlsx::Sheet& sheet, const layout& lay, const evaluation& ev, const nfrRow& nfr, int r) {
  const securitynfr::NFR& record = *nfr.record;
  const std::string rs = std::to_string(r);
  sheet.Set(r, 1, xlsx::Text(nfr.inScope ? "Yes" : "").With(xlsx::StyleInput));
  sheet.Set(r, 2, xlsx::Text(std::string(nfr.mark())).With(xlsx::StyleInput));
  sheet.Set(r, 3, xlsx::Text(record.Summary));
  sheet.Set(r, 4, xlsx::Text(std::string(common::Trim(record.Domain))));
  sheet.Set(r, 5, xlsx::Int(record.Weight));
  sheet.Set(r, 6, xlsx::FormulaNumber(linkedSum(lay, r, ""), static_cast<double>(nfr.linked)));
  sheet.Set(r, 7, xlsx::Text(record.NISTMapping));
  sheet.Set(r, 8, xlsx::Text(nfr.comments()));
  sheet.Set(r, 9, xlsx::Text(record.AdditionalDetails));
  sheet.Set(r, 10, xlsx::Text(record.Implementation));
  sheet.Set(r, 11, xlsx::Text(std::string(nfr.key)));
  sheet.Set(r, 12, xlsx::FormulaNumber("IF(A" + rs + "=\"Yes\",1,0)", flag(nfr.inScope)));
  sheet.Set(r, 13,
            xlsx::FormulaNumber("IF(AND(OR(B" + rs + "=\"Full\",B" + rs + "=\"Partial\"),L" + rs + "=1),1,0)",
                                flag(nfr.selected)));
  sheet.Set(r, 14,
            xlsx::FormulaNumber("IF(M" + rs + "=1,IF(B" + rs + "=\"Partial\"," + weightText(0.5) + ",1),0)",
                                nfr.factor()));
  sheet.Set(r, 15,
            xlsx::FormulaNumber("IF(M" + rs + "=1,SUM(M$6:M" + rs + "),0)", static_cast<double>(nfr.order)));
  const bool touches[] = {nfr.touchC, nfr.touchI, nfr.touchA};
  for (int m = 0; m < 3; ++m) {
    const std::string rated = "(LEN(TRIM(" + lay.lk(kLinkConfidentiality + m) + "))>0)";
    sheet.Set(r, 16 + m, xlsx::FormulaNumber(anyLinked(lay, r, rated), flag(touches[m])));
  }
  for (int t = 0; t < static_cast<int>(ev.threatList.size()); ++t) {
    sheet.Set(r, 19 + t,
              xlsx::FormulaNumber(anyLinked(lay, r, lay.lk(kLinkFirstThreat + t)),
                                  flag(std::binary_search(nfr.touchThreats.begin(), nfr.touchThreats.end(),
                                                          std::string_view(ev.threatList[t])))));
  }
}

}  // namespace

void writeExceptions(xlsx::Sheet& sheet, const layout& lay, const evaluation& ev) {
  std::vector<double> widths = {8, 11, 62, 30, 8, 10, 22, 50, 50, 50, 7, 9, 9, 8, 7, 10, 10, 10};
  widths.resize(widths.size() + static_cast<std::size_t>(lay.threatCount), 12);
  sheet.Widths(std::move(widths));

  writeHeading(sheet, ev.result);
  for (int t = 0; t < static_cast<int>(ev.threatList.size()); ++t) {
    sheet.Set(kHeadRow, 19 + t, xlsx::Text("Touches " + ev.threatList[t]).With(xlsx::StyleHeader));
  }
  for (std::size_t i = 0; i < ev.nfrs.size(); ++i) writeRow(sheet, lay, ev, ev.nfrs[i], kFirstRow + static_cast<int>(i));
  if (ev.nfrs.empty()) {
    // The one-row input range still shows as input cells.
    sheet.Set(kFirstRow, 1, xlsx::Text("").With(xlsx::StyleInput));
    sheet.Set(kFirstRow, 2, xlsx::Text("").With(xlsx::StyleInput));
  }

  sheet.HideColumns(11, lay.exLastCol());
  sheet.Freeze(3, 5);
  sheet.AutoFilter(xlsx::Range(1, kHeadRow, lay.exLastCol(), lay.exLast));
  sheet.ListValidation(xlsx::Range(1, kFirstRow, 1, lay.exLast), {"Yes"});
  sheet.ListValidation(xlsx::Range(2, kFirstRow, 2, lay.exLast), {"Full", "Partial"});
  sheet.Highlight(xlsx::Range(3, kFirstRow, 10, lay.exLast), "$M6=1");
  sheet.TextNumbers(xlsx::Range(11, kFirstRow, 11, lay.exLast));
}

}  // namespace vesk::exceptionbook
