#include <cstddef>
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
constexpr int kRowCol = 12;  // L
// Exceptions columns.
constexpr int kExOrder = 15;
constexpr int kExFirstRow = 6;

struct textColumn {
  int col;
  const char* head;
  int exCol;
  const char* fallback;
  std::string (*value)(const nfrRow&);
};

struct numberColumn {
  int col;
  const char* head;
  int exCol;
  double (*value)(const nfrRow&);
};

const textColumn kTextColumns[] = {
    {2, "Key", 11, "", [](const nfrRow& n) { return std::string(n.key); }},
    {3, "Summary", 3, "No summary", [](const nfrRow& n) { return n.record->Summary; }},
    {4, "Domain", 4, "N/A", [](const nfrRow& n) { return std::string(common::Trim(n.record->Domain)); }},
    {6, "Exception", 2, "", [](const nfrRow& n) { return std::string(n.mark()); }},
    {8, "NIST Mapping", 7, "N/A", [](const nfrRow& n) { return n.record->NISTMapping; }},
    {9, "Comments", 8, "", [](const nfrRow& n) { return n.comments(); }},
    {10, "Additional Details", 9, "N/A", [](const nfrRow& n) { return n.record->AdditionalDetails; }},
    {11, "Implementation", 10, "N/A", [](const nfrRow& n) { return n.record->Implementation; }},
};

const numberColumn kNumberColumns[] = {
    {5, "Weight", 5, [](const nfrRow& n) { return static_cast<double>(n.record->Weight); }},
    {7, "Linked Requirements", 6, [](const nfrRow& n) { return static_cast<double>(n.linked); }},
};

}  // namespace

void writeNFRDetail(xlsx::Sheet& sheet, const layout& lay, const evaluation& ev) {
  sheet.Widths({5, 7, 60, 30, 8, 10, 10, 22, 60, 60, 60, 7});
  sheet.Freeze(0, 4);
  sheet.FitPageWidth();
  sheet.Set(1, 1, xlsx::Text("Exception detail: the selected Security NFRs").With(xlsx::StyleTitle));
  sheet.Set(2, 1,
            xlsx::Text("Filled from the Exceptions sheet. An NFR appears here when it is in scope and its Exception "
                       "cell is Full or Partial. To read or print the long text in full, select the rows, turn on "
                       "Wrap Text and AutoFit Row Height.")
                .With(xlsx::StyleNote));
  sheet.Set(4, 1, xlsx::Text("#").With(xlsx::StyleHeader));
  for (const textColumn& c : kTextColumns) sheet.Set(4, c.col, xlsx::Text(c.head).With(xlsx::StyleHeader));
  for (const numberColumn& c : kNumberColumns) sheet.Set(4, c.col, xlsx::Text(c.head).With(xlsx::StyleHeader));
  sheet.Set(4, kRowCol, xlsx::Text("Row").With(xlsx::StyleHeader));

  std::vector<std::size_t> selection;
  for (std::size_t g = 0; g < ev.nfrs.size(); ++g) {
    if (ev.nfrs[g].selected) selection.push_back(g);
  }
  const std::int64_t lines = rowsOrOne(static_cast<std::int64_t>(ev.nfrs.size()));
  for (std::int64_t k = 0; k < lines; ++k) {
    const int r = kFirstLine + static_cast<int>(k);
    const bool shown = k < static_cast<std::int64_t>(selection.size());
    const std::size_t g = shown ? selection[static_cast<std::size_t>(k)] : 0;
    detailLine(sheet, r, kRowCol, summaryCell(6), lay.ex(kExOrder), kExFirstRow, shown,
               static_cast<std::int64_t>(g) + 1);
    for (const textColumn& c : kTextColumns) {
      const std::string cached = shown ? orFallback(c.value(ev.nfrs[g]), c.fallback) : "";
      sheet.Set(r, c.col, xlsx::FormulaText(lookup(r, kRowCol, lay.ex(c.exCol), c.fallback), cached));
    }
    const std::string at = "$" + xlsx::Col(kRowCol) + std::to_string(r);
    for (const numberColumn& c : kNumberColumns) {
      const std::string formula = "IF(" + at + "=\"\",\"\",INDEX(" + lay.ex(c.exCol) + "," + at + "))";
      sheet.Set(r, c.col,
                (shown ? xlsx::FormulaNumber(formula, c.value(ev.nfrs[g])) : xlsx::FormulaText(formula, ""))
                    .With(xlsx::StyleCenter));
    }
  }
}

}  // namespace vesk::exceptionbook
