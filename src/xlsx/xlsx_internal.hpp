// Pieces of the writer that the package parts share and the tests reach.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "xlsx/xlsx.hpp"

namespace vesk::xlsx {

// Excel caps a cell's text at 32,767 UTF-16 units.
inline constexpr std::size_t kMaxCellText = 32767;

// Makes a relative reference or range absolute part by part: A5:X20 becomes
// $A$5:$X$20; parts without a digit after their first character stay as they are.
std::string absolute(std::string_view ref);
// A tab name Excel accepts: 1 to 31 code points, none of []:*?/\, no
// apostrophe at either end.
bool validSheetName(std::string_view name);

// Appends `text` escaped for XML text and attribute values: & < > " as
// entities, CR as &#13;, other controls, U+FFFD (also from invalid UTF-8),
// U+FFFE and U+FFFF dropped.
void appendEscaped(std::string& out, std::string_view text);
// `text` escaped as appendEscaped writes it.
std::string escape(std::string_view text);
// The longest prefix of `text` within kMaxCellText UTF-16 units that does not
// split a character.
std::string_view clip(std::string_view text);
// The shortest text that reads back as `value`, never with an exponent.
std::string formatNumber(double value);
// Appends formatNumber(value).
void appendNumber(std::string& out, double value);

// Appends the `c` element of one cell at reference `ref`, or nothing for an
// unstyled blank cell.
void writeCell(std::string& out, std::string_view ref, const Cell& cell, bool omitValues);
void writeCell(std::string& out, std::string_view ref, const CellView& cell, bool omitValues);

// The size at which a part's text is handed on while it is written.
inline constexpr std::size_t kChunkBytes = std::size_t{64} << 10;

// A part's text gathered in `buf` and handed to the writer once it reaches
// kChunkBytes; after the writer's first failure, kept in `status`, the
// text is dropped.
class chunkedText {
 public:
  explicit chunkedText(const std::function<common::Status(std::string_view)>& write);
  // Hands `buf` on when it has reached kChunkBytes, or when `all` and it is not empty.
  void Spill(bool all);

  std::string buf;
  common::Status status = common::Ok();

 private:
  const std::function<common::Status(std::string_view)>& write_;
};

// The rows of a streamed sheet's sheetData, appended to a chunkedText. The
// cells of the current row wait, each as its XML, until a later row starts,
// so that they may come in any column order; a row whose cells all write
// nothing is left out, as for stored rows.
class rowWriter final : public Cells {
 public:
  rowWriter(chunkedText& out, bool omitValues);
  void Put(int row, int col, const CellView& cell) override;
  // Writes the row still waiting.
  void Finish();
  // The highest row and column put, as Sheet::Size counts them.
  Sheet::Extent Seen() const { return seen_; }
  // True when a cell came for a row above the current one; every cell after it is ignored.
  bool WentBack() const { return backFrom_ != 0; }
  int BackFrom() const { return backFrom_; }
  int BackTo() const { return backTo_; }

 private:
  void flushRow();

  chunkedText& out_;
  bool omitValues_;
  int row_ = 0;
  std::string rowText_;
  std::vector<std::string> pending_;  // by column from A; "" for a cell that writes nothing
  std::size_t used_ = 0;              // the columns put in the current row
  std::vector<std::string> letters_;
  std::string ref_;
  Sheet::Extent seen_;
  int backFrom_ = 0;
  int backTo_ = 0;
};

// "xl/workbook.xml" for the sheets of `book`, opening on sheet `active`.
std::string workbookXML(const Workbook& book, std::size_t active);
// "xl/_rels/workbook.xml.rels" for `sheets` sheets.
std::string workbookRels(std::size_t sheets);
// "[Content_Types].xml" for `sheets` sheets.
std::string contentTypes(std::size_t sheets);
// The fixed "_rels/.rels".
std::string_view packageRels();
// The fixed "xl/styles.xml", the same for every workbook.
std::string_view stylesXML();

}  // namespace vesk::xlsx
