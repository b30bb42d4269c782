// A minimal in-memory spreadsheet and its Office Open XML writer: a Workbook
// of named Sheets whose cells are blank, inline text, numbers or formulas with
// a cached value, each in one of twelve fixed styles, plus the A1-style
// reference functions that formulas are assembled with.
//
//   xlsx::Workbook book = xlsx::New();
//   xlsx::Sheet& sheet = book.AddSheet("Summary");
//   sheet.Set(1, 1, xlsx::Text("Total").With(xlsx::StyleBold));
//   sheet.Set(1, 2, xlsx::FormulaNumber("SUM(" + xlsx::Range(2, 2, 2, 9) + ")", 42));
//   std::ostringstream out;
//   if (auto s = book.Write(out); !s) return s.error();
//
// A large sheet need not hold its cells: Stream gives it the extent its part
// reports and a function that puts the rows, in order, through xlsx::Cells
// while the package is written, so that no more than one row is kept.
//
//   sheet.Stream({.rows = 1 + n, .cols = 2}, [&](xlsx::Cells& out) {
//     for (int r = 2; r <= 1 + n; ++r) {
//       out.Text(r, 1, names[r - 2]);
//       out.Formula(r, 2, "LEN(" + xlsx::Ref(1, r) + ")", names[r - 2].size());
//     }
//   });
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace vesk::xlsx {

// An index into the package's fixed table of cell formats. Values outside
// 1 to 11 are written without a style.
enum Style : int {
  StyleDefault = 0,  // Calibri 11, no formatting
  StyleTitle = 1,    // bold 14 pt
  StyleHeader = 2,   // bold white on dark slate, thin grey border, centred vertically, wrapped
  StyleBold = 3,
  StyleWrap = 4,     // wrapped, aligned to the top
  StyleInput = 5,    // bold on light yellow, thin grey border, centred: a cell the user types into
  StylePercent = 6,  // 0%, left-aligned
  StyleNote = 7,     // italic grey
  StyleCenter = 8,
  StyleBand = 9,      // bold on light grey-blue: a section band
  StyleDecimal = 10,  // 0.00, left-aligned
  StyleLeft = 11,
};

// What a cell holds; any other value is written as an empty cell.
enum cellKind : int {
  kindBlank = 0,
  kindText = 1,  // inline text
  kindNumber = 2,
  kindFormula = 3,      // formula with a numeric cached value
  kindFormulaText = 4,  // formula with a text cached value
};

// One cell, a small value copied freely. The zero Cell is blank and unstyled;
// a kindText cell with an empty text is written exactly like a blank one.
struct Cell {
  cellKind kind = kindBlank;
  std::string text;     // the text of kindText, the cached text of kindFormulaText
  double number = 0;    // the value of kindNumber, the cached value of kindFormula
  std::string formula;  // kinds 3 and 4, without a leading "="
  Style style = StyleDefault;

  // A copy of the cell with `s` as its style.
  Cell With(Style s) const;
};

// A cell seen through views into texts owned elsewhere, valid for one call.
struct CellView {
  cellKind kind = kindBlank;
  std::string_view text;
  double number = 0;
  std::string_view formula;
  Style style = StyleDefault;
};

// Views of `cell`'s texts.
CellView ViewOf(const Cell& cell);

// Where a sheet writer puts its cells: a Sheet stores them; the rows of a
// streamed sheet are written out as they come. A later cell at the same place
// replaces the earlier one, and a row or column below 1 is ignored, as by
// Sheet::Set.
class Cells {
 public:
  // Takes the cell at the 1-based `row` and `col`; its views need not outlive the call.
  virtual void Put(int row, int col, const CellView& cell) = 0;

  void Text(int row, int col, std::string_view text, Style style = StyleDefault) {
    Put(row, col, CellView{.kind = kindText, .text = text, .number = 0, .formula = {}, .style = style});
  }
  void Number(int row, int col, double n, Style style = StyleDefault) {
    Put(row, col, CellView{.kind = kindNumber, .text = {}, .number = n, .formula = {}, .style = style});
  }
  // A formula with the cached number `cached`.
  void Formula(int row, int col, std::string_view formula, double cached, Style style = StyleDefault) {
    Put(row, col, CellView{.kind = kindFormula, .text = {}, .number = cached, .formula = formula, .style = style});
  }
  // A formula with the cached text `cached`.
  void FormulaText(int row, int col, std::string_view formula, std::string_view cached, Style style = StyleDefault) {
    Put(row, col, CellView{.kind = kindFormulaText, .text = cached, .number = 0, .formula = formula, .style = style});
  }

 protected:
  ~Cells() = default;
};

// An inline text cell.
Cell Text(std::string text);
// A number cell holding `n`.
Cell Int(std::int64_t n);
// A formula cell whose cached value is the number `cached`.
Cell FormulaNumber(std::string formula, double cached);
// A formula cell whose cached value is the text `cached`.
Cell FormulaText(std::string formula, std::string cached);

class chunkedText;

// One worksheet, made only by Workbook::AddSheet. Rows and cells exist densely
// up to the highest row and, per row, the highest column ever set.
class Sheet final : public Cells {
 public:
  // The number of rows and the largest number of cells in any row.
  struct Extent {
    int rows = 0;
    int cols = 0;
  };
  // Puts a streamed sheet's cells, row after row; cells of one row in any order.
  using Rows = std::function<void(Cells&)>;

  Sheet(const Sheet&) = delete;
  Sheet& operator=(const Sheet&) = delete;

  // Stores `cell` at the 1-based `row` and `col`, first growing the sheet with
  // blank rows and cells; a row or column below 1 is ignored.
  void Set(int row, int col, Cell cell);
  // Set with copies of the viewed texts.
  void Put(int row, int col, const CellView& cell) override;
  // Makes `rows` the source of the sheet's cells each time its part is
  // written, in place of cells set here, which are dropped. The part reports
  // `extent`, which the rows must fill exactly, never going back to an
  // earlier row; writing fails otherwise. Whatever `rows` reads must outlive
  // the sheet's writing.
  void Stream(Extent extent, Rows rows);
  // True once Stream was called.
  bool Streamed() const { return static_cast<bool>(stream_); }
  // Replaces the column widths, in character units, from column A on.
  void Widths(std::vector<double> widths);
  // Freezes `cols` columns at the left and `rows` rows at the top; 0 = none.
  void Freeze(int cols, int rows);
  // Hides the inclusive 1-based column range, replacing any earlier range;
  // only columns that have a width can be hidden.
  void HideColumns(int from, int to);
  // True when `col` lies in the hidden range (never when `from` was below 1).
  bool Hidden(int col) const;
  // Sets the auto-filter range in relative form ("A5:X20"), replacing any earlier one.
  void AutoFilter(std::string range);
  // Adds a drop-down list validation of `range` offering `values`.
  void ListValidation(std::string range, std::vector<std::string> values);
  // Adds a conditional fill of `range`; `formula` is written for its top-left
  // cell and shifts by the relative-reference rules ("$M6=1" for C6:J20).
  void Highlight(std::string range, std::string formula);
  // Switches off the warning about numbers stored as text in `range`.
  void TextNumbers(std::string range);
  // Prints landscape, one page wide.
  void FitPageWidth();
  // Locks the sheet without a password; the auto-filter stays usable.
  void Protect();

  // The tab name as given; it is validated only when the workbook is written.
  const std::string& Name() const { return name_; }
  // True once Protect was called.
  bool Protected() const { return protected_; }
  // The extent that the dimension of the worksheet part reports.
  Extent Size() const;
  // The formula of the cell at `row`, `col`, or "" when it has none.
  std::string Formula(int row, int col) const;
  // A copy of the cell at `row`, `col`; the zero Cell outside the sheet and
  // for every cell of a streamed sheet.
  Cell CellAt(int row, int col) const;
  // The auto-filter range as stored; "" for none.
  const std::string& Filter() const { return filter_; }

  // The worksheet part's text, with the tab marked selected when `selected`
  // and formula cells without cached values when `omitValues`; "" when the
  // rows of a streamed sheet break its contract.
  std::string xml(bool selected, bool omitValues) const;
  // The same text handed to `write` in pieces of about 64 KiB as it is
  // made; the first failure of `write` ends the writing and is returned, as
  // is the error of streamed rows that break their contract.
  common::Status WriteXML(bool selected, bool omitValues,
                          const std::function<common::Status(std::string_view)>& write) const;

 private:
  friend class Workbook;
  struct listValidation {
    std::string ref;
    std::vector<std::string> values;
  };
  struct highlight {
    std::string ref;
    std::string formula;
  };
  explicit Sheet(std::string name) : name_(std::move(name)) {}
  void writeStoredRows(chunkedText& chunks, bool omitValues) const;

  std::string name_;
  std::vector<std::vector<Cell>> rows_;
  std::vector<double> widths_;
  int freezeCols_ = 0;
  int freezeRows_ = 0;
  std::string filter_;
  std::vector<listValidation> validations_;
  std::vector<highlight> highlights_;
  std::vector<std::string> textNumbers_;
  bool fitPageToWide_ = false;
  bool protected_ = false;
  int hiddenFrom_ = 0;
  int hiddenTo_ = 0;
  Extent streamExtent_;
  Rows stream_;
};

// A workbook owns its sheets; their order is the order of the tabs.
class Workbook {
 public:
  // 0-based index of the sheet that opens selected; out of range means 0.
  int Active = 0;
  // Leaves cached values out of formula cells. Nothing in the system sets it.
  bool OmitFormulaValues = false;

  // Appends a sheet named `name` (not validated here); the reference stays
  // valid as long as the workbook.
  Sheet& AddSheet(std::string name);
  // The number of sheets added so far.
  std::size_t SheetCount() const { return sheets_.size(); }
  // The sheet at the 0-based `index`, which must be below SheetCount().
  const Sheet& SheetAt(std::size_t index) const { return *sheets_[index]; }
  Sheet& SheetAt(std::size_t index) { return *sheets_[index]; }

  // Validates the sheet names, then writes the whole package to `out`.
  // Nothing is written when validation fails; after a write failure `out`
  // may hold part of an archive, which the caller discards.
  common::Status Write(std::ostream& out) const;
  // The bytes that Write writes, or the error it returns.
  [[nodiscard]] common::Result<std::string> Package() const;

 private:
  std::vector<std::unique_ptr<Sheet>> sheets_;
};

// A new, empty workbook with Active 0.
Workbook New();

// Column letters in bijective base 26: 1 is A, 27 AA, 703 AAA; "" below 1.
std::string Col(int n);
// "A5" for column 1, row 5. The column comes first in every reference function.
std::string Ref(int col, int row);
// "$B$5" for column 2, row 5.
std::string Abs(int col, int row);
// "A1:C9": the Ref of both corners.
std::string Range(int col1, int row1, int col2, int row2);
// "$A$1:$C$9": the Abs of both corners.
std::string AbsRange(int col1, int row1, int col2, int row2);
// `ref` on sheet `sheet`: Summary!$B$5, but 'Selected NFRs'!A1 and 'O''Brien'!A1
// for names that are not ASCII letters, digits and underscores (no leading digit).
std::string SheetRef(std::string_view sheet, std::string_view ref);

}  // namespace vesk::xlsx
