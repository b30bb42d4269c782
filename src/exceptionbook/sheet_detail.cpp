/*
 * Builds the formulas that let a detail sheet list just the entries that count at the moment, and
 * gives the last rows of the DORA tables. detailLine writes a line's number and, from it, the
 * position of its entry in the data table; the formulas from lookup then fetch the line's texts by
 * that position. A line past the total shows as empty.
 */
#include <algorithm>
#include <string>
#include <string_view>

#include "common/unicode.hpp"
#include "exceptionbook/exceptionbook.hpp"
#include "exceptionbook/workbook_internal.hpp"
#include "xlsx/xlsx.hpp"

namespace vesk::exceptionbook {
namespace {

// Every detail sheet has its title, note, an empty row and its heads above
// the first line, so a line's ordinal is its row less this.
constexpr int kRowsAbove = 4;

// The last sheet row of a table whose entries start on row 2: 3 entries end on row 4. An empty
// table still gets row 2, so its range never runs backwards.
int lastOf(std::size_t entries) { return std::max(2, 1 + static_cast<int>(entries)); }

}  // namespace

// Text that is not blank comes back as it is, with its outer spaces.
std::string orFallback(std::string_view text, std::string_view fallback) {
  return std::string(common::Trim(text).empty() ? fallback : text);
}

std::string rated(std::string_view rating) { return common::Trim(rating).empty() ? "-" : "TRUE"; }

// Writes the line number into column 1 and the entry's position into rowCol. An unshown line has
// the same formulas with an empty text as stored result, and its rowValue is ignored.
void detailLine(xlsx::Cells& out, int row, int rowCol, const std::string& total, const std::string& order, int firstRow,
                bool shown, std::int64_t rowValue) {
  const std::string above = std::to_string(kRowsAbove);
  const std::string number = "IF(ROW()-" + above + "<=" + total + ",ROW()-" + above + ",\"\")";
  if (shown) {
    out.Formula(row, 1, number, row - kRowsAbove, xlsx::StyleCenter);
  } else {
    out.FormulaText(row, 1, number, "", xlsx::StyleCenter);
  }
  const std::string ordinal = xlsx::Ref(1, row);
  const std::string position = "IF(" + ordinal + "=\"\",\"\",SUMPRODUCT((" + order + "=" + ordinal + ")*(ROW(" + order +
                               ")-" + std::to_string(firstRow - 1) + ")))";
  if (shown) {
    out.Formula(row, rowCol, position, static_cast<double>(rowValue), xlsx::StyleNote);
  } else {
    out.FormulaText(row, rowCol, position, "", xlsx::StyleNote);
  }
}

// Joining "" to the entry keeps an empty cell from showing as 0. The fallback goes into the
// formula between quotes, so it must not contain a double quote itself.
std::string lookup(int row, int rowCol, const std::string& range, std::string_view fallback) {
  const std::string at = "$" + xlsx::Col(rowCol) + std::to_string(row);
  const std::string entry = "INDEX(" + range + "," + at + ")";
  if (fallback.empty()) return "IF(" + at + "=\"\",\"\"," + entry + "&\"\")";
  return "IF(" + at + "=\"\",\"\",IF(LEN(TRIM(" + entry + "))=0,\"" + std::string(fallback) + "\"," + entry + "&\"\"))";
}

// The sheets that write these tables and those that read them take the last row from here, which
// keeps their ranges equally long.
int citationsLast(const doraModel& dora) { return lastOf(dora.rows.size()); }
int pairsLast(const doraModel& dora) { return lastOf(dora.nfrPairs.size()); }
int requirementsLast(const doraModel& dora) { return lastOf(dora.requirementPairs.size()); }
int reachLast(const doraModel& dora) { return lastOf(dora.reach.size()); }

}  // namespace vesk::exceptionbook
