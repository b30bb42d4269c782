/*
 * Writes the Links sheet, one row for each link of the evaluation. Columns 1 to 8 are plain data;
 * the rest are formulas stored with the result that the evaluation already has. Linked leads to
 * Excepted, and Excepted to New requirement and Order, while the ratings and threats are looked up
 * on the Requirements sheet. Other sheets read these columns by number, so a moved column has to
 * be changed there too.
 */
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
// Threat columns start here and follow the order of ev.threatList, as the Requirements sheet
// writes them.
constexpr int kReqFirstThreat = 10;

// The ranges that every row's formulas read, made once for the sheet.
struct ranges {
  std::string exKey;
  std::string exSelected;
  std::string reqID;
  std::array<std::string, 3> ratings;
  std::string threats;
  std::vector<std::string> threatFlags;
};

// Ratings take columns 6, 7 and 8, and threat t takes column 10 + t, so the third threat is read
// from column 12.
ranges rangesOf(const layout& lay, const evaluation& ev) {
  ranges g;
  g.exKey = lay.ex(kExKey);
  g.exSelected = lay.ex(kExSelected);
  g.reqID = lay.ct(kReqID);
  for (int m = 0; m < 3; ++m) g.ratings[static_cast<std::size_t>(m)] = lay.ct(kReqConfidentiality + m);
  g.threats = lay.ct(kReqThreats);
  for (int t = 0; t < static_cast<int>(ev.threatList.size()); ++t) g.threatFlags.push_back(lay.ct(kReqFirstThreat + t));
  return g;
}

// IFERROR(INDEX(<column>,MATCH(E2,<ids>,0))<tail>: a copy of the requirement's
// cell in a column of the Requirements sheet, into `f`.
void lookup(std::string& f, const ranges& g, const std::string& column, std::string_view id, std::string_view tail) {
  // The caller uses one string for a whole row of formulas, so the previous one has to be replaced
  // here and not appended to.
  f.assign("IFERROR(INDEX(");
  f += column;
  f += ",MATCH(";
  f += id;
  f += ',';
  f += g.reqID;
  f += ",0))";
  f += tail;
}

void writeRow(xlsx::Cells& out, const ranges& g, const evaluation& ev, const linkRow& link, int r) {
  const nfrlink::LinkRow& record = *link.record;
  const std::string rs = std::to_string(r);
  out.Text(r, 1, link.key);
  out.Text(r, 2, common::Trim(record.NFRID));
  out.Text(r, 3, record.NFRSummary);
  out.Text(r, 4, record.MappingRequirementID);
  out.Text(r, 5, link.requirement);
  out.Text(r, 6, record.RequirementName);
  out.Text(r, 7, record.RequirementFamily);
  // Stored as a number because the Linked formula compares it with 1. That formula counts equal
  // pairs from row 2 down to its own row: if rows 2 and 5 hold the same matched pair, row 2 counts
  // one and gets 1, row 5 counts two and gets 0.
  out.Number(r, 8, record.Matched ? 1 : 0);
  // EXACT on the keys: the evaluation pairs them byte for byte, = would not.
  out.Formula(r, 9,
              "IF(AND(H" + rs + "=1,A" + rs + "<>\"\",E" + rs + "<>\"\",SUMPRODUCT(EXACT(A$2:A" + rs + ",A" + rs +
                  ")*(E$2:E" + rs + "=E" + rs + ")*(H$2:H" + rs + "=1))=1),1,0)",
              flag(link.linked));
  // Adds up the selected flags of the Exceptions rows with this key. It relies on a key standing
  // there once, as two selected rows would give 2.
  out.Formula(r, 10, "IF(I" + rs + "=1,SUMPRODUCT(EXACT(" + g.exKey + ",A" + rs + ")*" + g.exSelected + "),0)",
              flag(link.excepted));
  // Marks the first excepted row of a requirement: on rows 3, 8 and 9 it gives 1, 0 and 0. The
  // column's sum is thus the number of distinct requirements.
  out.Formula(r, 11, "IF(AND(J" + rs + "=1,SUMPRODUCT((E$2:E" + rs + "=E" + rs + ")*(J$2:J" + rs + "=1))=1),1,0)",
              flag(link.isNew));
  // A running number: excepted rows 3, 4 and 7 get 1, 2 and 3. The Selected requirements sheet
  // finds its lines by it.
  out.Formula(r, 12, "IF(J" + rs + "=1,SUM(J$2:J" + rs + "),0)", static_cast<double>(link.order));

  // A link to an identifier without a requirement row caches what the
  // lookups then give: blank texts and no threats.
  const requirementRow* requirement = linkedRequirement(ev, link);
  const std::array<std::string_view, 3> ratings = ratingsOf(requirement);
  const std::string id = Ref(5, r);
  std::string f;
  for (int m = 0; m < 3; ++m) {
    // The tail joins an empty text to the cell, since INDEX would show a blank cell as 0.
    lookup(f, g, g.ratings[static_cast<std::size_t>(m)], id, "&\"\",\"\")");
    out.FormulaText(r, 13 + m, f, ratings[static_cast<std::size_t>(m)]);
  }
  lookup(f, g, g.threats, id, "&\"\",\"\")");
  out.FormulaText(r, 16, f, requirement != nullptr ? threatText(*requirement) : "");
  for (int t = 0; t < static_cast<int>(ev.threatList.size()); ++t) {
    const bool carries = requirement != nullptr && requirement->threats.count(ev.threatList[t]) > 0;
    // This tail keeps the flag a number, and gives 0 for an unknown requirement.
    lookup(f, g, g.threatFlags[static_cast<std::size_t>(t)], id, ",0)");
    out.Formula(r, 17 + t, f, flag(carries));
  }
}

}  // namespace

void planLinks(xlsx::Sheet& sheet, const layout& lay) {
  std::vector<double> widths = {8, 9, 50, 14, 12, 44, 9, 9, 8, 10, 12, 7, 16, 16, 16, 40};
  widths.resize(widths.size() + static_cast<std::size_t>(lay.threatCount), 12);
  sheet.Widths(std::move(widths));
  sheet.Freeze(0, 1);
  sheet.TextNumbers(xlsx::Range(1, 2, 2, lay.lkLast));
  sheet.Protect();
}

// Must cover what putLinks writes: 5 links and 7 threats make 6 rows and 23 columns.
xlsx::Sheet::Extent linksExtent(const evaluation& ev) {
  return {.rows = 1 + static_cast<int>(ev.links.size()), .cols = 16 + static_cast<int>(ev.threatList.size())};
}

void putLinks(xlsx::Cells& out, const layout& lay, const evaluation& ev) {
  static const char* const heads[] = {"NFR Key",         "NFR ID",           "NFR Summary",     "Mapping",
                                      "Requirement ID",  "Requirement Name", "Family",          "Matched",
                                      "Linked",          "Excepted",         "New requirement", "Order",
                                      "Confidentiality", "Integrity",        "Availability",    "Threats"};
  int col = 1;
  for (const char* head : heads) out.Text(1, col++, head, xlsx::StyleHeader);
  for (const std::string& threat : ev.threatList) out.Text(1, col++, threat, xlsx::StyleHeader);

  const ranges g = rangesOf(lay, ev);
  for (std::size_t i = 0; i < ev.links.size(); ++i) writeRow(out, g, ev, ev.links[i], 2 + static_cast<int>(i));
}

}  // namespace vesk::exceptionbook
