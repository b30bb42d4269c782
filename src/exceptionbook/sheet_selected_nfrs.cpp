/*
 * Writes the Selected NFRs sheet with a prepared line for every NFR of the catalog, selected or
 * not, so that it can fill up when the selection grows in the spreadsheet. The last column of a
 * line holds a position in the Exceptions ranges, and the other formulas fetch their cell by that
 * position or stay blank without one. The cached results are taken from the selected rows of the
 * evaluation, in catalog order.
 */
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

// Title, note and an empty row come first and the headings stand in row 4, which is also where the
// freeze ends.
constexpr int kFirstLine = 5;
constexpr int kRowCol = 12;  // L
// Exceptions columns.
constexpr int kExOrder = 15;
constexpr int kExFirstRow = 6;

// One column of the sheet: where it goes, which Exceptions column its formula reads, and how the
// cached text is got. The fallback serves both the formula and the cache, so the two agree on an
// empty cell.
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

void planNFRDetail(xlsx::Sheet& sheet) {
  sheet.Widths({5, 7, 60, 30, 8, 10, 10, 22, 60, 60, 60, 7});
  sheet.Freeze(0, 4);
  sheet.FitPageWidth();
}

// Counts the whole catalog and not the selection, and has to match the number of lines that
// putNFRDetail writes.
xlsx::Sheet::Extent nfrDetailExtent(const evaluation& ev) {
  return {.rows = kFirstLine - 1 + static_cast<int>(rowsOrOne(static_cast<std::int64_t>(ev.nfrs.size()))),
          .cols = kRowCol};
}

void putNFRDetail(xlsx::Cells& out, const layout& lay, const evaluation& ev) {
  out.Text(1, 1, "Exception detail: the selected Security NFRs", xlsx::StyleTitle);
  out.Text(2, 1,
           "Filled from the Exceptions sheet. An NFR appears here when it is in scope and its Exception "
           "cell is Full or Partial. To read or print the long text in full, select the rows, turn on "
           "Wrap Text and AutoFit Row Height.",
           xlsx::StyleNote);
  out.Text(4, 1, "#", xlsx::StyleHeader);
  for (const textColumn& c : kTextColumns) out.Text(4, c.col, c.head, xlsx::StyleHeader);
  for (const numberColumn& c : kNumberColumns) out.Text(4, c.col, c.head, xlsx::StyleHeader);
  out.Text(4, kRowCol, "Row", xlsx::StyleHeader);

  std::vector<std::size_t> selection;
  for (std::size_t g = 0; g < ev.nfrs.size(); ++g) {
    if (ev.nfrs[g].selected) selection.push_back(g);
  }
  // Row 6 of the Summary sheet holds the number of exceptions, so that row cannot move without a
  // change here.
  const std::string total = summaryCell(6);
  const std::string order = lay.ex(kExOrder);
  std::vector<std::string> textRanges;
  for (const textColumn& c : kTextColumns) textRanges.push_back(lay.ex(c.exCol));
  std::vector<std::string> numberRanges;
  for (const numberColumn& c : kNumberColumns) numberRanges.push_back(lay.ex(c.exCol));
  const std::int64_t lines = rowsOrOne(static_cast<std::int64_t>(ev.nfrs.size()));
  for (std::int64_t k = 0; k < lines; ++k) {
    const int r = kFirstLine + static_cast<int>(k);
    const bool shown = k < static_cast<std::int64_t>(selection.size());
    // The 0 is a filler for lines past the selection. With an empty catalog there is no element 0
    // either, so the reads below are made only when `shown` is true.
    const std::size_t g = shown ? selection[static_cast<std::size_t>(k)] : 0;
    // INDEX counts from 1, hence the added one. With items 2 and 5 selected, sheet row 5 gets
    // position 3 and row 6 gets position 6, which are Exceptions rows 8 and 11.
    detailLine(out, r, kRowCol, total, order, kExFirstRow, shown, static_cast<std::int64_t>(g) + 1);
    std::size_t i = 0;
    for (const textColumn& c : kTextColumns) {
      const std::string cached = shown ? orFallback(c.value(ev.nfrs[g]), c.fallback) : "";
      out.FormulaText(r, c.col, lookup(r, kRowCol, textRanges[i++], c.fallback), cached);
    }
    const std::string at = "$" + xlsx::Col(kRowCol) + std::to_string(r);
    // Starts again because numberRanges is a list of its own, in the order of kNumberColumns.
    i = 0;
    for (const numberColumn& c : kNumberColumns) {
      const std::string formula = "IF(" + at + "=\"\",\"\",INDEX(" + numberRanges[i++] + "," + at + "))";
      if (shown) {
        out.Formula(r, c.col, formula, c.value(ev.nfrs[g]), xlsx::StyleCenter);
      } else {
        // The formula gives an empty text here, so the cache has to be a text and not a 0.
        out.FormulaText(r, c.col, formula, "", xlsx::StyleCenter);
      }
    }
  }
}

}  // namespace vesk::exceptionbook
