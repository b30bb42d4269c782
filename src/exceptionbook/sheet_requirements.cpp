/*
 * Writes the Requirements sheet, one row for each requirement, and holds the helpers that turn a
 * link into its requirement, ratings and threat text. The Links and Selected requirements sheets
 * cache values through these helpers, so what they store agrees with what their formulas read from
 * here. The data columns are plain values; the last column is a formula that looks back at the
 * Links sheet.
 */
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "exceptionbook/exceptionbook.hpp"
#include "exceptionbook/order_internal.hpp"
#include "exceptionbook/workbook_internal.hpp"
#include "requirementcatalog/requirementcatalog.hpp"
#include "xlsx/xlsx.hpp"

namespace vesk::exceptionbook {
namespace {

using xlsx::Ref;

// Links columns that the Excepted formula reads.
constexpr int kLinkRequirement = 5;
constexpr int kLinkExcepted = 10;

// The texts joined with ", ".
template <class Texts>
std::string joined(const Texts& texts) {
  std::string out;
  for (std::string_view text : texts) {
    // The test is on the text so far, so an empty first item brings no leading comma, while an
    // empty one in the middle leaves "Low, , High".
    if (!out.empty()) out += ", ";
    out += text;
  }
  return out;
}

}  // namespace

// The pointer leads into ev.requirements, so it is good only while that list stays alive and
// unchanged.
const requirementRow* linkedRequirement(const evaluation& ev, const linkRow& link) {
  return link.requirementPosition == kNoRow ? nullptr : &ev.requirements[link.requirementPosition];
}

std::array<std::string_view, 3> ratingsOf(const requirementRow* requirement) {
  // Three empty views let callers treat a missing requirement like one without ratings. Otherwise
  // the views borrow the record's strings.
  if (requirement == nullptr) return {};
  const requirementcatalog::Requirement& record = *requirement->record;
  return {record.Confidentiality, record.Integrity, record.Availability};
}

std::string threatText(const requirementRow& requirement) {
  // Views are sorted in place of the strings, which leaves the requirement's own set as it is.
  std::vector<std::string_view> threats(requirement.threats.begin(), requirement.threats.end());
  internal::SortThreats(threats);
  return joined(threats);
}

void planRequirements(xlsx::Sheet& sheet, const layout& lay) {
  std::vector<double> widths = {12, 50, 9, 14, 22, 16, 16, 16, 40};
  widths.resize(widths.size() + static_cast<std::size_t>(lay.threatCount), 14);
  // The Excepted column comes after the threats, so its width has to be added last.
  widths.push_back(10);
  sheet.Widths(std::move(widths));
  sheet.Freeze(2, 1);
  sheet.AutoFilter(xlsx::Range(1, 1, lay.exceptedCol, lay.ctLast));
  sheet.Protect();
}

xlsx::Sheet::Extent requirementsExtent(const layout& lay, const evaluation& ev) {
  // The Excepted column lies beyond the threat columns.
  return {.rows = 1 + static_cast<int>(ev.requirements.size()), .cols = lay.exceptedCol};
}

void putRequirements(xlsx::Cells& out, const layout& lay, const evaluation& ev) {
  static const char* const heads[] = {"Requirement ID",  "Name",      "Family",       "Type",   "Baselines",
                                      "Confidentiality", "Integrity", "Availability", "Threats"};
  int col = 1;
  for (const char* head : heads) out.Text(1, col++, head, xlsx::StyleHeader);
  for (const std::string& threat : ev.threatList) out.Text(1, col++, threat, xlsx::StyleHeader);
  out.Text(1, lay.exceptedCol, "Excepted", xlsx::StyleHeader);

  const std::string ids = lay.lk(kLinkRequirement);
  const std::string excepted = lay.lk(kLinkExcepted);
  for (std::size_t i = 0; i < ev.requirements.size(); ++i) {
    const requirementRow& requirement = ev.requirements[i];
    const requirementcatalog::Requirement& record = *requirement.record;
    const int r = 2 + static_cast<int>(i);
    out.Text(r, 1, requirement.id);
    out.Text(r, 2, record.Name);
    out.Text(r, 3, record.Family);
    out.Text(r, 4, requirementcatalog::TypeLabel(record.Type));
    out.Text(r, 5, joined(record.Baselines));
    out.Text(r, 6, record.Confidentiality);
    out.Text(r, 7, record.Integrity);
    out.Text(r, 8, record.Availability);
    out.Text(r, 9, threatText(requirement));
    for (int t = 0; t < static_cast<int>(ev.threatList.size()); ++t) {
      out.Number(r, 10 + t, requirement.threats.count(ev.threatList[t]) > 0 ? 1 : 0);
    }
    // A requirement can be excepted through several links: three of them sum to 3, and the
    // comparison brings that back to 1.
    out.Formula(r, lay.exceptedCol, "IF(SUMPRODUCT((" + ids + "=" + Ref(1, r) + ")*" + excepted + ")>0,1,0)",
                flag(requirement.excepted));
  }
}

}  // namespace vesk::exceptionbook
