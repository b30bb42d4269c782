// LibreOffice Calc as the oracle of workbook tests: a package is opened with
// every formula recalculated, each sheet exported as CSV, and the values read
// back by sheet name and A1 reference.
//
//   auto book = vesk::testing::RecalculateWithCalc(bytes);
//   ASSERT_TRUE(book.ok()) << book.error().Message();
//   EXPECT_EQ(book->Number("Summary", "B5"), 0.75);
//
// A conversion takes seconds: convert once per test and check many cells.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace vesk::testing {

// One exported cell: its text, and whether Calc exported it as a text cell
// (quoted) rather than a number or an empty cell.
struct CalcCell {
  std::string text;
  bool quoted = false;
};

// The rows of one CSV file; row i is spreadsheet row i+1.
using CalcRows = std::vector<std::vector<CalcCell>>;

// Parses CSV as Calc writes it: comma-separated, fields in double quotes with
// doubled quotes inside, line breaks inside quoted fields kept.
CalcRows ParseCalcCsv(std::string_view csv);

// The recalculated values of every sheet of a workbook.
class CalcBook {
 public:
  explicit CalcBook(std::map<std::string, CalcRows, std::less<>> sheets) : sheets_(std::move(sheets)) {}

  // The sheet names, in byte order.
  std::vector<std::string> SheetNames() const;
  // The rows of `sheet`, or null when the workbook has no such sheet.
  const CalcRows* Rows(std::string_view sheet) const;
  // The cell at `ref` (such as "B5"); null when the sheet is missing, and an
  // empty cell when the reference lies outside what Calc exported.
  std::optional<CalcCell> At(std::string_view sheet, std::string_view ref) const;
  // The cell's text ("" for an empty cell or a missing sheet).
  std::string Text(std::string_view sheet, std::string_view ref) const;
  // The cell's value when Calc exported a number ("50%" reads as 0.5);
  // nullopt for text, an empty cell or a missing sheet.
  std::optional<double> Number(std::string_view sheet, std::string_view ref) const;

 private:
  std::map<std::string, CalcRows, std::less<>> sheets_;
};

// What the exported cells hold. Raw: each value in full, as Calc's input line
// shows it (0.575 in a 0% format reads "57.5%"). Shown: the text the cell
// shows in its number format ("58%" or "57%"), what a reader of the sheet sees.
enum class CalcValues { Raw, Shown };

// Opens the package `xlsx` in LibreOffice with a throw-away profile that forces
// a full recalculation on load, and reads back one CSV per sheet. Fails with a
// message naming the cause when soffice is missing or the conversion fails.
common::Result<CalcBook> RecalculateWithCalc(std::string_view xlsx, CalcValues values = CalcValues::Raw);

}  // namespace vesk::testing
