/*
 * Writes the Selected requirements sheet, one line for each excepted link. The Order column of the
 * Links sheet numbers those links, the last column here holds the position found by that number,
 * and the other cells read the Links columns at that position. The weight is the exception: it is
 * searched for on the Exceptions sheet by the NFR's key. Lines are prepared for all linked rows,
 * so that a larger selection made in the spreadsheet still finds room.
 */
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

// The headings stand in row 4, one above this, and the frozen part ends with them.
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
  // The Links column that the formula reads. The function in the same entry has to give the text
  // which that column holds, or the cached value would change at the first recalculation.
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

void planRequirementDetail(xlsx::Sheet& sheet) {
  sheet.Widths({5, 9, 9, 60, 8, 12, 48, 8, 7, 7, 7, 46, 7});
  sheet.Freeze(0, 4);
  sheet.FitPageWidth();
}

namespace {

// The upper limit for the lines of this sheet: the Excepted formula on the Links sheet gives 0
// unless Linked is 1, so no selection can need more.
std::int64_t linkedCount(const evaluation& ev) {
  std::int64_t counted = 0;
  for (const linkRow& link : ev.links) counted += link.linked ? 1 : 0;
  return counted;
}

}  // namespace

// Uses the same count as the loop in putRequirementDetail, and the two have to stay equal.
xlsx::Sheet::Extent requirementDetailExtent(const evaluation& ev) {
  return {.rows = kFirstLine - 1 + static_cast<int>(rowsOrOne(linkedCount(ev))), .cols = kRowCol};
}

void putRequirementDetail(xlsx::Cells& out, const layout& lay, const evaluation& ev) {
  out.Text(1, 1, "Exception detail: the linked requirements of each selected Security NFR", xlsx::StyleTitle);
  out.Text(2, 1,
           "One line for each requirement a selected NFR is linked to. TRUE means the requirement carries "
           "that rating.",
           xlsx::StyleNote);
  static const char* const heads[] = {
      "#", "NFR Key", "NFR ID", "NFR Summary", "Weight", "Requirement ID", "Requirement Name", "Family",
      "C", "I",       "A",      "Threats",     "Row"};
  int col = 1;
  for (const char* head : heads) out.Text(4, col++, head, xlsx::StyleHeader);

  // Positions in ev.links, kept in ascending order, which is the order in which the Links sheet
  // numbers its excepted rows.
  std::vector<std::size_t> excepted;
  for (std::size_t i = 0; i < ev.links.size(); ++i) {
    if (ev.links[i].excepted) excepted.push_back(i);
  }
  const std::string order = lay.lk(kLinkOrder);
  // The numbers run from 1 without gaps, so the highest one is also how many lines are filled.
  // Without an excepted link the column holds zeros and the total is 0.
  const std::string total = "MAX(" + order + ")";
  std::vector<std::string> textRanges;
  for (const textColumn& c : kTextColumns) textRanges.push_back(lay.lk(c.linkCol));
  const std::string exKey = lay.ex(kExKey);
  const std::string linkKey = lay.lk(kLinkKey);
  const std::string exWeight = lay.ex(kExWeight);
  std::array<std::string, 3> ratingRanges;
  for (int m = 0; m < 3; ++m) ratingRanges[static_cast<std::size_t>(m)] = lay.lk(kLinkConfidentiality + m);
  const std::int64_t lines = rowsOrOne(linkedCount(ev));
  for (std::int64_t k = 0; k < lines; ++k) {
    const int r = kFirstLine + static_cast<int>(k);
    const bool shown = k < static_cast<std::int64_t>(excepted.size());
    const std::size_t idx = shown ? excepted[static_cast<std::size_t>(k)] : 0;
    // Lines past the excepted links keep their formulas with empty caches.
    const linkRow* link = shown ? &ev.links[idx] : nullptr;
    // `shown` has to be tested first, because `link` is null on the lines past the selection.
    const requirementRow* requirement = shown ? linkedRequirement(ev, *link) : nullptr;
    // The position counts from 1 within the Links data. With items 3 and 8 excepted, the second
    // line is sheet row 6 with position 9, which is row 10 of the Links sheet.
    detailLine(out, r, kRowCol, total, order, kLinkFirstRow, shown, static_cast<std::int64_t>(idx) + 1);

    std::size_t i = 0;
    for (const textColumn& c : kTextColumns) {
      const std::string cached = shown ? orFallback(c.value(*link, requirement), c.fallback) : "";
      out.FormulaText(r, c.col, lookup(r, kRowCol, textRanges[i++], c.fallback), cached);
    }

    const std::string at = "$" + xlsx::Col(kRowCol) + std::to_string(r);
    // EXACT on the keys: the evaluation tells keys apart by letter case and = does not.
    const std::string weight =
        "IF(" + at + "=\"\",\"\",SUMPRODUCT(EXACT(" + exKey + ",INDEX(" + linkKey + "," + at + "))*" + exWeight + "))";
    if (shown) {
      // A link whose key has no NFR row gets 0, as the formula does when no key is equal and its
      // sum stays empty.
      const double cached =
          link->nfrPosition == kNoRow ? 0 : static_cast<double>(ev.nfrs[link->nfrPosition].record->Weight);
      out.Formula(r, 5, weight, cached, xlsx::StyleCenter);
    } else {
      out.FormulaText(r, 5, weight, "", xlsx::StyleCenter);
    }

    // Without a requirement these are empty views, which matches the blank texts that the Links
    // sheet looks up in that case.
    const std::array<std::string_view, 3> ratings = ratingsOf(requirement);
    for (int m = 0; m < 3; ++m) {
      // Columns 9 to 11 here read Links columns 13 to 15. A rating of blanks is trimmed to nothing
      // and gives "-", and any other text gives the word TRUE as text, not as a logical value.
      const std::string formula = "IF(" + at + "=\"\",\"\",IF(LEN(TRIM(INDEX(" +
                                  ratingRanges[static_cast<std::size_t>(m)] + "," + at + ")))=0,\"-\",\"TRUE\"))";
      out.FormulaText(r, 9 + m, formula, shown ? rated(ratings[static_cast<std::size_t>(m)]) : "", xlsx::StyleCenter);
    }
  }
}

}  // namespace vesk::exceptionbook
