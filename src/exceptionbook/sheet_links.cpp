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

using xlsx::Ref;

// Exceptions and Requirements columns that the working formulas read.
constexpr int kExKey = 11;
constexpr int kExSelected = 13;
constexpr int kReqID = 1;
constexpr int kReqConfidentiality = 6;
constexpr int kReqThreats = 9;
constexpr int kReqFirstThreat = 10;

// A copy of the requirement's cell in column `col` of the Requirements sheet.
std::string lookup(const layout& lay, int col, int row) {
  return "INDEX(" + lay.ct(col) + ",MATCH(" + Ref(5, row) + "," + lay.ct(kReqID) + ",0))";
}

void writeRow(xlsx::Sheet& sheet, const layout& lay, const evaluation& ev, const linkRow& link, int r) {
  const nfrlink::LinkRow& record = *link.record;
  const std::string rs = std::to_string(r);
  sheet.Set(r, 1, xlsx::Text(std::string(link.key)));
  sheet.Set(r, 2, xlsx::Text(std::string(common::Trim(record.NFRID))));
  sheet.Set(r, 3, xlsx::Text(record.NFRSummary));
  sheet.Set(r, 4, xlsx::Text(record.MappingRequirementID));
  sheet.Set(r, 5, xlsx::Text(std::string(link.requirement)));
  sheet.Set(r, 6, xlsx::Text(record.RequirementName));
  sheet.Set(r, 7, xlsx::Text(record.RequirementFamily));
  sheet.Set(r, 8, xlsx::Int(record.Matched ? 1 : 0));
  // EXACT on the keys: the evaluation pairs them byte for byte, = would not.
  sheet.Set(r, 9,
            xlsx::FormulaNumber("IF(AND(H" + rs + "=1,A" + rs + "<>\"\",E" + rs + "<>\"\",SUMPRODUCT(EXACT(A$2:A" +
                                    rs + ",A" + rs + ")*(E$2:E" + rs + "=E" + rs + ")*(H$2:H" + rs + "=1))=1),1,0)",
                                flag(link.linked)));
  sheet.Set(r, 10,
            xlsx::FormulaNumber("IF(I" + rs + "=1,SUMPRODUCT(EXACT(" + lay.ex(kExKey) + ",A" + rs + ")*" +
                                    lay.ex(kExSelected) + "),0)",
                                flag(link.excepted)));
  sheet.Set(r, 11,
            xlsx::FormulaNumber("IF(AND(J" + rs + "=1,SUMPRODUCT((E$2:E" + rs + "=E" + rs + ")*(J$2:J" + rs +
                                    "=1))=1),1,0)",
                                flag(link.isNew)));
  sheet.Set(r, 12, xlsx::FormulaNumber("IF(J" + rs + "=1,SUM(J$2:J" + rs + "),0)", static_cast<double>(link.order)));

  // A link to an identifier without a requirement row caches what the
  // lookups then give: blank texts and no threats.
  const requirementRow* requirement = linkedRequirement(ev, link);
  const std::array<std::string_view, 3> ratings = ratingsOf(requirement);
  for (int m = 0; m < 3; ++m) {
    sheet.Set(r, 13 + m, xlsx::FormulaText("IFERROR(" + lookup(lay, kReqConfidentiality + m, r) + "&\"\",\"\")",
                                           std::string(ratings[m])));
  }
  sheet.Set(r, 16, xlsx::FormulaText("IFERROR(" + lookup(lay, kReqThreats, r) + "&\"\",\"\")",
                                     requirement != nullptr ? threatText(*requirement) : ""));
  for (int t = 0; t < static_cast<int>(ev.threatList.size()); ++t) {
    const bool carries = requirement != nullptr && requirement->threats.count(ev.threatList[t]) > 0;
    sheet.Set(r, 17 + t, xlsx::FormulaNumber("IFERROR(" + lookup(lay, kReqFirstThreat + t, r) + ",0)", flag(carries)));
  }
}

}  // namespace

void writeLinks(xlsx::Sheet& sheet, const layout& lay, const evaluation& ev) {
  std::vector<double> widths = {8, 9, 50, 14, 12, 44, 9, 9, 8, 10, 12, 7, 16, 16, 16, 40};
  widths.resize(widths.size() + static_cast<std::size_t>(lay.threatCount), 12);
  sheet.Widths(std::move(widths));
  sheet.Freeze(0, 1);

  static const char* const heads[] = {"NFR Key",         "NFR ID",    "NFR Summary",     "Mapping",
                                      "Requirement ID",  "Requirement Name", "Family",   "Matched",
                                      "Linked",          "Excepted",  "New requirement", "Order",
                                      "Confidentiality", "Integrity", "Availability",    "Threats"};
  int col = 1;
  for (const char* head : heads) sheet.Set(1, col++, xlsx::Text(head).With(xlsx::StyleHeader));
  for (const std::string& threat : ev.threatList) sheet.Set(1, col++, xlsx::Text(threat).With(xlsx::StyleHeader));

  for (std::size_t i = 0; i < ev.links.size(); ++i) writeRow(sheet, lay, ev, ev.links[i], 2 + static_cast<int>(i));

  sheet.TextNumbers(xlsx::Range(1, 2, 2, lay.lkLast));
  sheet.Protect();
}

}  // namespace vesk::exceptionbook
