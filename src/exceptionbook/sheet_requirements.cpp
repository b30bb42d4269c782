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
    if (!out.empty()) out += ", ";
    out += text;
  }
  return out;
}

}  // namespace

const requirementRow* linkedRequirement(const evaluation& ev, const linkRow& link) {
  return link.requirementPosition == kNoRow ? nullptr : &ev.requirements[link.requirementPosition];
}

std::array<std::string_view, 3> ratingsOf(const requirementRow* requirement) {
  if (requirement == nullptr) return {};
  const requirementcatalog::Requirement& record = *requirement->record;
  return {record.Confidentiality, record.Integrity, record.Availability};
}

std::string threatText(const requirementRow& requirement) {
  std::vector<std::string_view> threats(requirement.threats.begin(), requirement.threats.end());
  internal::SortThreats(threats);
  return joined(threats);
}

void writeRequirements(xlsx::Sheet& sheet, const layout& lay, const evaluation& ev) {
  std::vector<double> widths = {12, 50, 9, 14, 22, 16, 16, 16, 40};
  widths.resize(widths.size() + static_cast<std::size_t>(lay.threatCount), 14);
  widths.push_back(10);
  sheet.Widths(std::move(widths));
  sheet.Freeze(2, 1);

  static const char* const heads[] = {"Requirement ID", "Name",      "Family",       "Type",   "Baselines",
                                      "Confidentiality", "Integrity", "Availability", "Threats"};
  int col = 1;
  for (const char* head : heads) sheet.Set(1, col++, xlsx::Text(head).With(xlsx::StyleHeader));
  for (const std::string& threat : ev.threatList) sheet.Set(1, col++, xlsx::Text(threat).With(xlsx::StyleHeader));
  sheet.Set(1, lay.exceptedCol, xlsx::Text("Excepted").With(xlsx::StyleHeader));

  const std::string ids = lay.lk(kLinkRequirement);
  const std::string excepted = lay.lk(kLinkExcepted);
  for (std::size_t i = 0; i < ev.requirements.size(); ++i) {
    const requirementRow& requirement = ev.requirements[i];
    const requirementcatalog::Requirement& record = *requirement.record;
    const int r = 2 + static_cast<int>(i);
    sheet.Set(r, 1, xlsx::Text(std::string(requirement.id)));
    sheet.Set(r, 2, xlsx::Text(record.Name));
    sheet.Set(r, 3, xlsx::Text(record.Family));
    sheet.Set(r, 4, xlsx::Text(requirementcatalog::TypeLabel(record.Type)));
    sheet.Set(r, 5, xlsx::Text(joined(record.Baselines)));
    sheet.Set(r, 6, xlsx::Text(record.Confidentiality));
    sheet.Set(r, 7, xlsx::Text(record.Integrity));
    sheet.Set(r, 8, xlsx::Text(record.Availability));
    sheet.Set(r, 9, xlsx::Text(threatText(requirement)));
    for (int t = 0; t < static_cast<int>(ev.threatList.size()); ++t) {
      sheet.Set(r, 10 + t, xlsx::Int(requirement.threats.count(ev.threatList[t]) > 0 ? 1 : 0));
    }
    sheet.Set(r, lay.exceptedCol,
              xlsx::FormulaNumber("IF(SUMPRODUCT((" + ids + "=" + Ref(1, r) + ")*" + excepted + ")>0,1,0)",
                                  flag(requirement.excepted)));
  }

  sheet.AutoFilter(xlsx::Range(1, 1, lay.exceptedCol, lay.ctLast));
  sheet.Protect();
}

}  // namespace vesk::exceptionbook
