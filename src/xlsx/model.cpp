/*
 * Holds a workbook in memory: cells made by the helper functions, sheets that store them or take
 * them from a stream, and the text forms of cell references. Sheet methods only record values and
 * settings; nothing is checked against Excel's rules until the workbook is packaged, when
 * validSheetName is applied and the sheets write themselves out. Rows and columns count from 1
 * throughout, while the vectors behind them count from 0.
 */
#include <algorithm>
#include <string>
#include <utility>

#include "common/unicode.hpp"
#include "xlsx/xlsx.hpp"
#include "xlsx/xlsx_internal.hpp"

namespace vesk::xlsx {

Cell Cell::With(Style s) const {
  Cell copy = *this;
  copy.style = s;
  return copy;
}

Cell Text(std::string text) {
  Cell c;
  c.kind = kindText;
  c.text = std::move(text);
  return c;
}

// Numbers are held as double, so integers are exact up to 2^53 in size.
Cell Int(std::int64_t n) {
  Cell c;
  c.kind = kindNumber;
  c.number = static_cast<double>(n);
  return c;
}

// The cached number is the result shown by readers that do not calculate; it is not checked
// against the formula.
Cell FormulaNumber(std::string formula, double cached) {
  Cell c;
  c.kind = kindFormula;
  c.formula = std::move(formula);
  c.number = cached;
  return c;
}

// Has its own kind because a formula with a text result is written with a different cell type than
// one with a number.
Cell FormulaText(std::string formula, std::string cached) {
  Cell c;
  c.kind = kindFormulaText;
  c.formula = std::move(formula);
  c.text = std::move(cached);
  return c;
}

CellView ViewOf(const Cell& cell) {
  return CellView{
      .kind = cell.kind, .text = cell.text, .number = cell.number, .formula = cell.formula, .style = cell.style};
}

// Copies the view into a Cell of its own and goes through Set, so the same position rules hold.
void Sheet::Put(int row, int col, const CellView& cell) {
  Cell c;
  c.kind = cell.kind;
  c.text.assign(cell.text);
  c.number = cell.number;
  c.formula.assign(cell.formula);
  c.style = cell.style;
  Set(row, col, std::move(c));
}

// Drops the cells held so far. The extent has to be known up front, because it is written before
// the rows; WriteXML fails if the rows then reach a different one.
void Sheet::Stream(Extent extent, Rows rows) {
  rows_.clear();
  streamExtent_ = extent;
  stream_ = std::move(rows);
}

// Grows the sheet as needed and replaces what was there. Each row is only as long as its last
// cell: Set(3, 2) on an empty sheet makes two empty rows and a third with two cells. Positions
// below 1 are ignored.
void Sheet::Set(int row, int col, Cell cell) {
  if (row < 1 || col < 1) return;
  const auto r = static_cast<std::size_t>(row);
  const auto c = static_cast<std::size_t>(col);
  if (rows_.size() < r) rows_.resize(r);
  auto& cells = rows_[r - 1];
  if (cells.size() < c) cells.resize(c);
  cells[c - 1] = std::move(cell);
}

void Sheet::Widths(std::vector<double> widths) { widths_ = std::move(widths); }

void Sheet::Freeze(int cols, int rows) {
  freezeCols_ = cols;
  freezeRows_ = rows;
}

// Both ends are included, and there is one range per sheet, so a second call replaces the first. A
// start below 1 hides nothing.
void Sheet::HideColumns(int from, int to) {
  hiddenFrom_ = from;
  hiddenTo_ = to;
}

bool Sheet::Hidden(int col) const { return hiddenFrom_ >= 1 && col >= hiddenFrom_ && col <= hiddenTo_; }

void Sheet::AutoFilter(std::string range) { filter_ = std::move(range); }

void Sheet::ListValidation(std::string range, std::vector<std::string> values) {
  validations_.push_back({std::move(range), std::move(values)});
}

void Sheet::Highlight(std::string range, std::string formula) {
  highlights_.push_back({std::move(range), std::move(formula)});
}

void Sheet::TextNumbers(std::string range) { textNumbers_.push_back(std::move(range)); }

void Sheet::FitPageWidth() { fitPageToWide_ = true; }

void Sheet::Protect() { protected_ = true; }

Sheet::Extent Sheet::Size() const {
  if (Streamed()) return streamExtent_;
  Extent e;
  e.rows = static_cast<int>(rows_.size());
  // Rows differ in length, so the widest one decides.
  for (const auto& cells : rows_) e.cols = std::max(e.cols, static_cast<int>(cells.size()));
  return e;
}

// Returns a blank cell for a position outside the held cells, so callers need no bounds check.
Cell Sheet::CellAt(int row, int col) const {
  if (row < 1 || col < 1 || static_cast<std::size_t>(row) > rows_.size()) return {};
  const auto& cells = rows_[static_cast<std::size_t>(row) - 1];
  if (static_cast<std::size_t>(col) > cells.size()) return {};
  return cells[static_cast<std::size_t>(col) - 1];
}

std::string Sheet::Formula(int row, int col) const { return CellAt(row, col).formula; }

// Sheets are held by pointer, so the returned reference stays valid when more sheets are added.
// The name is checked when the workbook is packaged.
Sheet& Workbook::AddSheet(std::string name) {
  // The constructor is private so that sheets exist only inside a workbook.
  sheets_.push_back(std::unique_ptr<Sheet>(new Sheet(std::move(name))));
  return *sheets_.back();
}

Workbook New() { return Workbook{}; }

// Letters count from A = 1 with no zero digit, hence the n - 1 in both steps. For 28, 27 % 26 = 1
// gives B and 27 / 26 = 1 gives A, so "AB"; 26 gives "Z" and stops. Zero or less gives an empty
// string.
std::string Col(int n) {
  std::string letters;
  while (n > 0) {
    letters.insert(letters.begin(), static_cast<char>('A' + (n - 1) % 26));
    n = (n - 1) / 26;
  }
  return letters;
}

// Takes the column first, unlike Set and CellAt: Ref(3, 5) is "C5".
std::string Ref(int col, int row) {
  std::string out = Col(col);
  out += std::to_string(row);
  return out;
}

std::string Abs(int col, int row) {
  std::string out = "$";
  out += Col(col);
  out += '$';
  out += std::to_string(row);
  return out;
}

std::string Range(int col1, int row1, int col2, int row2) {
  std::string out = Ref(col1, row1);
  out += ':';
  out += Ref(col2, row2);
  return out;
}

std::string AbsRange(int col1, int row1, int col2, int row2) {
  std::string out = Abs(col1, row1);
  out += ':';
  out += Abs(col2, row2);
  return out;
}

namespace {

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

bool BareSheetName(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (IsAsciiLetter(c) || c == '_' || (i > 0 && IsAsciiDigit(c))) continue;
    return false;
  }
  return true;
}

}  // namespace

// Names that are not plain identifiers are quoted, with inner quotes doubled: It's and A1 give
// 'It''s'!A1.
std::string SheetRef(std::string_view sheet, std::string_view ref) {
  std::string out;
  if (BareSheetName(sheet)) {
    out.append(sheet);
  } else {
    out.push_back('\'');
    for (char c : sheet) {
      if (c == '\'') out.push_back('\'');
      out.push_back(c);
    }
    out.push_back('\'');
  }
  out.push_back('!');
  out.append(ref);
  return out;
}

// Turns "A1:C9" into "$A$1:$C$9", which is where the four reserved extra bytes go. A part without
// a digit, or starting with one, is copied as it is. Dollar signs already present are not
// recognised, so pass relative references.
std::string absolute(std::string_view ref) {
  std::string out;
  out.reserve(ref.size() + 4);
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = ref.find(':', start);
    const std::string_view part =
        ref.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    const std::size_t digit = part.find_first_of("0123456789");
    if (digit != std::string_view::npos && digit > 0) {
      out.push_back('$');
      out.append(part.substr(0, digit));
      out.push_back('$');
      out.append(part.substr(digit));
    } else {
      out.append(part);
    }
    if (colon == std::string_view::npos) break;
    out.push_back(':');
    start = colon + 1;
  }
  return out;
}

bool validSheetName(std::string_view name) {
  if (name.empty() || name.front() == '\'' || name.back() == '\'') return false;
  if (name.find_first_of("[]:*?/\\") != std::string_view::npos) return false;
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < name.size();) {
    std::size_t size = 0;
    common::DecodeRune(name, pos, size);
    pos += size;
    // Counts decoded characters, not bytes: 31 two-byte letters pass although they take 62 bytes.
    if (++count > 31) return false;
  }
  return true;
}

}  // namespace vesk::xlsx
