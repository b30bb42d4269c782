#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/unicode.hpp"
#include "exceptionbook/exceptionbook.hpp"
#include "exceptionbook/workbook_internal.hpp"
#include "xlsx/xlsx.hpp"

namespace vesk::exceptionbook {
namespace {

constexpr int kFirstLine = 5;
constexpr int kRowCol = 13;  // M
// Links columns.
constexpr int kLinkKey = 1;
constexpr int kLinkOrder = 12;
constexpr int kLinkConfidentiality = 13;
constexpr int kLinkFirstRow = 2;
// Exceptions columns.
constexpr int kExWeight = 5;
constexpr int kExKey = 11;

struct textColumn {
  int col;
  int linkCol;
  const char* fallback;
  std::string (*value)(const linkRow&, const requirementRow*);  // the requirement row when there is one
};

const textColumn kTextColumns[] = {
    {2, 1, "", [](const linkRow& l, const requirementRow*) { return std::string(l.key); }},
    {3, 2, "", [](const linkRow& l, const requirementRow*) { return std::string(common::Trim(l.record->NFRID)); }},
    {4, 3, "No summary", [](const linkRow& l, const requirementRow*) { return l.record->NFRSummary; }},
    {6, 5, "", [](const linkRow& l, const requirementRow*) { return std::string(l.requirement); }},
    {7, 6, "No requirement name", [](const linkRow& l, const requirementRow*) { return l.record->RequirementName; }},
    {8, 7, "", [](const linkRow& l, const requirementRow*) { return l.record->RequirementFamily; }},
    {12, 16, "None", [](const linkRow&, const requirementRow* q) { return q != nullptr ? threatText(*q) : ""; }},
};

}  // namespace

void writeRequirementDetail(xlsx::Sheet& sheet, const layout& lay, const evaluation& ev) {
  sheet.Widths({5, 9, 9, 60, 8, 12, 48, 8, 7, 7, 7, 46, 7});
  sheet.Freeze(0, 4);
  sheet.FitPageWidth();
  sheet.Set(
      1, 1,
      xlsx::Text("Exception detail: the linked requirements of each selected Security NFR").With(xlsx::StyleTitle));
  sheet.Set(2, 1,
            xlsx::Text("One line for each requirement a selected NFR is linked to. TRUE means the requirement carries "
                       "that rating.")
                .With(xlsx::StyleNote));
  static const char* const heads[] = {
      "#", "NFR Key", "NFR ID", "NFR Summary", "Weight", "Requirement ID", "Requirement Name", "Family",
      "C", "I",       "A",      "Threats",     "Row"};
  int col = 1;
  for (const char* head : heads) sheet.Set(4, col++, xlsx::Text(head).With(xlsx::StyleHeader));

  std::vector<std::size_t> excepted;
  std::int64_t counted = 0;
  for (std::size_t i = 0; i < ev.links.size(); ++i) {
    if (ev.links[i].excepted) excepted.push_back(i);
    counted += ev.links[i].linked ? 1 : 0;
  }
  const std::string order = lay.lk(kLinkOrder);
  const std::int64_t lines = rowsOrOne(counted);
  for (std::int64_t k = 0; k < lines; ++k) {
    const int r = kFirstLine + static_cast<int>(k);
    const bool shown = k < static_cast<std::int64_t>(excepted.size());
    const std::size_t idx = shown ? excepted[static_cast<std::size_t>(k)] : 0;
    // Lines past the excepted links keep their formulas with empty caches.
    const linkRow* link = shown ? &ev.links[idx] : nullptr;
    const requirementRow* requirement = shown ? linkedRequirement(ev, *link) : nullptr;
    detailLine(sheet, r, kRowCol, "MAX(" + order + ")", order, kLinkFirstRow, shown,
               static_cast<std::int64_t>(idx) + 1);

    for (const textColumn& c : kTextColumns) {
      const std::string cached = shown ? orFallback(c.value(*link, requirement), c.fallback) : "";
      sheet.Set(r, c.col, xlsx::FormulaText(lookup(r, kRowCol, lay.lk(c.linkCol), c.fallback), cached));
    }

    const std::string at = "$" + xlsx::Col(kRowCol) + std::to_string(r);
    // EXACT on the keys: the evaluation tells keys apart by letter case and = does not.
    const std::string weight = "IF(" + at + "=\"\",\"\",SUMPRODUCT(EXACT(" + lay.ex(kExKey) + ",INDEX(" +
                               lay.lk(kLinkKey) + "," + at + "))*" + lay.ex(kExWeight) + "))";
    if (shown) {
      const double cached =
          link->nfrPosition == kNoRow ? 0 : static_cast<double>(ev.nfrs[link->nfrPosition].record->Weight);
      sheet.Set(r, 5, xlsx::FormulaNumber(weight, cached).With(xlsx::StyleCenter));
    } else {
      sheet.Set(r, 5, xlsx::FormulaText(weight, "").With(xlsx::StyleCenter));
    }

    const std::array<std::string_view, 3> ratings = ratingsOf(requirement);
    for (int m = 0; m < 3; ++m) {
      const std::string formula = "IF(" + at + "=\"\",\"\",IF(LEN(TRIM(INDEX(" + lay.lk(kLinkConfidentiality + m) +
                                  "," + at + ")))=0,\"-\",\"TRUE\"))";
      sheet.Set(r, 9 + m, xlsx::FormulaText(formula, shown ? rated(ratings[m]) : "").With(xlsx::StyleCenter));
    }
  }
}

}  // namespace vesk::exceptionbook
