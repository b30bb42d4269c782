/*
 * Writes one worksheet as XML in pieces, so that a large sheet need not be held as text. WriteXML
 * appends to the buffer of a chunkedText, and a rowWriter turns cells into rows there and passes
 * the buffer on whenever a row leaves it full enough. Held and streamed cells take this same path
 * through Put. Put and Spill return nothing: failures are kept in the chunkedText status and the
 * rowWriter, and WriteXML looks at them once the rows are done.
 */
#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/text.hpp"
#include "common/unicode.hpp"
#include "xlsx/xlsx.hpp"
#include "xlsx/xlsx_internal.hpp"

namespace vesk::xlsx {
namespace {

constexpr std::string_view kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";

// Bytes below 0x80 that escape copies as they are.
constexpr std::array<bool, 128> PlainAscii() {
  std::array<bool, 128> plain{};
  // The upper end includes 0x7F, which XML 1.0 allows. Other controls stay false, apart from tab
  // and line feed set below.
  for (int b = 0x20; b < 0x80; ++b) plain[static_cast<std::size_t>(b)] = true;
  plain['&'] = plain['<'] = plain['>'] = plain['"'] = false;
  plain['\t'] = plain['\n'] = true;
  return plain;
}
constexpr std::array<bool, 128> kPlainAscii = PlainAscii();

void AppendInt(std::string& out, long long n) {
  // A 64-bit integer takes at most 20 characters with its sign, so to_chars cannot run out of
  // room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

// The value is escaped, quotes included, so it cannot end the attribute early; the name is written
// as given.
void AppendAttr(std::string& out, std::string_view name, std::string_view value) {
  out += ' ';
  out += name;
  out += "=\"";
  appendEscaped(out, value);
  out += '"';
}

void AppendIntAttr(std::string& out, std::string_view name, long long value) {
  out += ' ';
  out += name;
  out += "=\"";
  AppendInt(out, value);
  out += '"';
}

}  // namespace

chunkedText::chunkedText(const std::function<common::Status(std::string_view)>& write) : write_(write) {
  // A row is added whole before the size is checked, so the buffer runs past the mark; the extra
  // quarter avoids most reallocation.
  buf.reserve(kChunkBytes + kChunkBytes / 4);
}

// Passes the buffer on once it holds kChunkBytes, or whatever it holds when all is set. After a
// failed write the text is thrown away and write_ is not called again, so the first error stays in
// status and memory does not grow.
void chunkedText::Spill(bool all) {
  if (!status) {
    buf.clear();
    return;
  }
  if (buf.empty() || (!all && buf.size() < kChunkBytes)) return;
  status = write_(buf);
  buf.clear();
}

rowWriter::rowWriter(chunkedText& out, bool omitValues) : out_(out), omitValues_(omitValues) {}

// Takes rows in ascending order, with gaps allowed, and the cells of one row in any order. It
// cannot report an error, so it records the first step back to an earlier row and ignores
// everything after it; WriteXML turns that into an error.
void rowWriter::Put(int row, int col, const CellView& cell) {
  if (row < 1 || col < 1 || backFrom_ != 0 || !out_.status) return;
  if (row < row_) {
    backFrom_ = row_;
    backTo_ = row;
    return;
  }
  if (row > row_) {
    // Must come before row_ and rowText_ change, because the pending cells belong to the old row
    // and are written with its number.
    flushRow();
    row_ = row;
    char number[24];
    const auto end = std::to_chars(number, number + sizeof number, row).ptr;
    rowText_.assign(number, end);
  }
  // Blank cells count too, although they may write nothing, so a stream can reach its declared
  // extent with them.
  seen_.rows = std::max(seen_.rows, row);
  seen_.cols = std::max(seen_.cols, col);
  const auto c = static_cast<std::size_t>(col);
  while (letters_.size() < c) letters_.push_back(Col(static_cast<int>(letters_.size() + 1)));
  // The slots outlive the row, so their memory is reused; used_ tells how many belong to the
  // current one.
  if (pending_.size() < c) pending_.resize(c);
  used_ = std::max(used_, c);
  ref_.assign(letters_[c - 1]);
  ref_.append(rowText_);
  std::string& slot = pending_[c - 1];
  // A second Put at the same position replaces the first.
  slot.clear();
  writeCell(slot, ref_, cell, omitValues_);
}

// Needed after the last Put: a row is otherwise written only when a later one begins, so the last
// would be missing.
void rowWriter::Finish() { flushRow(); }

void rowWriter::flushRow() {
  bool any = false;
  // A row whose cells all wrote nothing is left out. That is allowed because each row written
  // carries its own number.
  for (std::size_t j = 0; j < used_ && !any; ++j) any = !pending_[j].empty();
  if (any) {
    std::string& out = out_.buf;
    out += "<row r=\"";
    out += rowText_;
    out += "\">";
    for (std::size_t j = 0; j < used_; ++j) {
      out += pending_[j];
      pending_[j].clear();
    }
    out += "</row>";
    // Spilling happens between rows, so a piece passed on from here ends with a complete row.
    out_.Spill(false);
  }
  used_ = 0;
}

// Copies stretches of unchanged bytes in one go instead of byte by byte. For "a<b" the stretch "a"
// is copied when the "<" is met, "&lt;" follows, and the last append adds "b".
void appendEscaped(std::string& out, std::string_view text) {
  std::size_t run = 0;  // start of the bytes copied unchanged so far
  std::size_t pos = 0;
  // Copies the pending stretch, adds the replacement and skips width bytes of input; an empty
  // replacement drops them.
  auto replace = [&](std::string_view with, std::size_t width) {
    out.append(text.data() + run, pos - run);
    out += with;
    pos += width;
    run = pos;
  };
  while (pos < text.size()) {
    const auto b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      if (kPlainAscii[b]) {
        ++pos;
        continue;
      }
      switch (b) {
        case '&': replace("&amp;", 1); break;
        case '<': replace("&lt;", 1); break;
        case '>': replace("&gt;", 1); break;
        case '"': replace("&quot;", 1); break;
        // XML parsers turn a literal CR into LF; the reference keeps it.
        case '\r': replace("&#13;", 1); break;
        // Other controls cannot appear in XML 1.0 at all.
        default: replace("", 1); break;
      }
      continue;
    }
    std::size_t size = 0;
    const char32_t c = common::DecodeRune(text, pos, size);
    // U+FFFE and U+FFFF are not XML characters; U+FFFD stands for bytes that
    // were not UTF-8 and is dropped with them.
    if (c == 0xFFFD || c == 0xFFFE || c == 0xFFFF) {
      replace("", size);
    } else {
      pos += size;
    }
  }
  out.append(text.data() + run, pos - run);
}

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendEscaped(out, text);
  return out;
}

// Cuts text to kMaxCellText UTF-16 units, the measure Excel uses, and returns a view into the same
// text. It has to run before escaping, so that an entity such as "&amp;" counts as one character
// and is not cut in half.
std::string_view clip(std::string_view text) {
  // A character never takes fewer UTF-8 bytes than UTF-16 units.
  if (text.size() <= kMaxCellText) return text;
  std::size_t units = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t size = 1;
    std::size_t width = 1;
    if (static_cast<unsigned char>(text[pos]) >= 0x80) {
      // Outside the Basic Multilingual Plane a character is a surrogate pair.
      if (common::DecodeRune(text, pos, size) >= 0x10000) width = 2;
    }
    // Stops before a character that does not fit whole: with one unit left, a surrogate pair is
    // left out rather than split.
    if (units + width > kMaxCellText) break;
    units += width;
    pos += size;
  }
  return text.substr(0, pos);
}

// Gives 0.1 as "0.1" and 1e21 as a 1 with 21 zeros, without an exponent. to_chars ignores the
// locale, so the decimal sign is a point everywhere, as the file format requires.
void appendNumber(std::string& out, double value) {
  // Fixed form without a precision is the shortest text that reads back
  // as the same double; 512 bytes hold the longest (about 330).
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  assert(r.ec == std::errc());
  out.append(buf, r.ptr);
}

std::string formatNumber(double value) {
  std::string out;
  appendNumber(out, value);
  return out;
}

void writeCell(std::string& out, std::string_view ref, const Cell& cell, bool omitValues) {
  writeCell(out, ref, ViewOf(cell), omitValues);
}

void writeCell(std::string& out, std::string_view ref, const CellView& cell, bool omitValues) {
  cellKind kind = cell.kind;
  // Empty text counts as blank; with the default style it then writes nothing, and flushRow relies
  // on that to leave out empty rows.
  if (kind == kindText && cell.text.empty()) kind = kindBlank;
  if (kind == kindBlank && cell.style == StyleDefault) return;
  out += "<c r=\"";
  out += ref;
  out += '"';
  // These are the cellXfs positions beyond the default. Another number is left off, since an index
  // outside the table would damage the file.
  if (cell.style >= 1 && cell.style <= 11) AppendIntAttr(out, "s", cell.style);
  switch (kind) {
    case kindText:
      // The text sits in the cell itself, so the package needs no shared string table. The space
      // attribute keeps leading and trailing blanks.
      out += " t=\"inlineStr\"><is><t xml:space=\"preserve\">";
      appendEscaped(out, clip(cell.text));
      out += "</t></is></c>";
      return;
    case kindNumber:
      out += "><v>";
      appendNumber(out, cell.number);
      out += "</v></c>";
      return;
    case kindFormula:
      out += "><f>";
      appendEscaped(out, cell.formula);
      out += "</f>";
      // Without the value only the formula remains, and the program opening the file has to
      // calculate it.
      if (!omitValues) {
        out += "<v>";
        appendNumber(out, cell.number);
        out += "</v>";
      }
      out += "</c>";
      return;
    case kindFormulaText:
      out += " t=\"str\"><f>";
      appendEscaped(out, cell.formula);
      out += "</f>";
      if (!omitValues) {
        out += "<v>";
        appendEscaped(out, clip(cell.text));
        out += "</v>";
      }
      out += "</c>";
      return;
    // A blank cell with a style still has to be written to show its fill or border, for example <c
    // r="B2" s="3"/>.
    default: out += "/>"; return;
  }
}

// The elements follow the order the worksheet schema fixes, so a new one must go in its proper
// place or Excel will repair the file. On an error some pieces may already have gone to write, so
// the caller must drop the whole entry.
common::Status Sheet::WriteXML(bool selected, bool omitValues,
                               const std::function<common::Status(std::string_view)>& write) const {
  const Extent extent = Size();
  chunkedText chunks(write);
  std::string& out = chunks.buf;
  out += kDeclaration;
  out += "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">";
  if (fitPageToWide_) out += "<sheetPr><pageSetUpPr fitToPage=\"1\"/></sheetPr>";

  out += "<dimension ref=\"A1:";
  // An empty sheet has extent 0 by 0 and is given as A1:A1. This stands before the rows, which is
  // why a stream declares its extent.
  out += Ref(std::max(extent.cols, 1), std::max(extent.rows, 1));
  out += "\"/>";

  out += "<sheetViews><sheetView workbookViewId=\"0\"";
  if (selected) out += " tabSelected=\"1\"";
  if (freezeCols_ > 0 || freezeRows_ > 0) {
    const char* pane = freezeCols_ > 0 && freezeRows_ > 0 ? "bottomRight" : freezeCols_ > 0 ? "topRight" : "bottomLeft";
    out += "><pane";
    if (freezeCols_ > 0) AppendIntAttr(out, "xSplit", freezeCols_);
    if (freezeRows_ > 0) AppendIntAttr(out, "ySplit", freezeRows_);
    // The first cell that scrolls: with one column and two rows frozen, Ref(2, 3) gives B3 and the
    // active pane is bottomRight.
    AppendAttr(out, "topLeftCell", Ref(freezeCols_ + 1, freezeRows_ + 1));
    AppendAttr(out, "activePane", pane);
    out += " state=\"frozen\"/><selection";
    AppendAttr(out, "pane", pane);
    out += "/></sheetView>";
  } else {
    out += "/>";
  }
  out += "</sheetViews><sheetFormatPr defaultRowHeight=\"15\"/>";

  if (!widths_.empty()) {
    out += "<cols>";
    for (std::size_t i = 0; i < widths_.size(); ++i) {
      const auto col = static_cast<int>(i + 1);
      out += "<col";
      AppendIntAttr(out, "min", col);
      AppendIntAttr(out, "max", col);
      out += " width=\"";
      appendNumber(out, widths_[i]);
      out += "\" customWidth=\"1\"";
      // Hiding is part of a column's width entry, so a column to be hidden needs a width as well.
      if (Hidden(col)) out += " hidden=\"1\"";
      out += "/>";
    }
    out += "</cols>";
  }

  out += "<sheetData>";
  if (Streamed()) {
    rowWriter rows(chunks, omitValues);
    stream_(rows);
    rows.Finish();
    // Checked first: after a failed write Put ignores further cells, so the extent seen would fall
    // short and give a misleading error. A step back cuts the rows short in the same way and is
    // checked next.
    if (!chunks.status) return chunks.status;
    if (rows.WentBack()) {
      return common::Error::New(fmt::format("the rows of sheet {} go back from row {} to row {}", common::Quote(name_),
                                            rows.BackFrom(), rows.BackTo()));
    }
    if (rows.Seen().rows != extent.rows || rows.Seen().cols != extent.cols) {
      return common::Error::New(
          fmt::format("the rows of sheet {} reach row {}, column {}, not row {}, column {} as declared",
                      common::Quote(name_), rows.Seen().rows, rows.Seen().cols, extent.rows, extent.cols));
    }
  } else {
    writeStoredRows(chunks, omitValues);
  }
  out += "</sheetData>";

  // Setting autoFilter to 0 leaves the filter usable while the sheet is protected; its default is
  // locked.
  if (protected_) out += "<sheetProtection sheet=\"1\" objects=\"1\" scenarios=\"1\" autoFilter=\"0\"/>";
  if (!filter_.empty()) {
    out += "<autoFilter";
    AppendAttr(out, "ref", filter_);
    out += "/>";
  }
  for (std::size_t i = 0; i < highlights_.size(); ++i) {
    out += "<conditionalFormatting";
    AppendAttr(out, "sqref", highlights_[i].ref);
    out += "><cfRule type=\"expression\" dxfId=\"0\"";
    // Priorities start at 1 and differ, so where ranges overlap the earlier highlight goes first.
    AppendIntAttr(out, "priority", static_cast<long long>(i + 1));
    out += "><formula>";
    appendEscaped(out, highlights_[i].formula);
    out += "</formula></cfRule></conditionalFormatting>";
  }
  if (!validations_.empty()) {
    out += "<dataValidations";
    AppendIntAttr(out, "count", static_cast<long long>(validations_.size()));
    out += '>';
    for (const auto& v : validations_) {
      out += "<dataValidation type=\"list\" allowBlank=\"1\" showInputMessage=\"1\" showErrorMessage=\"1\"";
      AppendAttr(out, "sqref", v.ref);
      // The list is one quoted, comma-separated string inside the formula, such as "yes,no". A
      // comma within a value would split it into two choices.
      out += "><formula1>&quot;";
      for (std::size_t k = 0; k < v.values.size(); ++k) {
        if (k > 0) out += ',';
        appendEscaped(out, v.values[k]);
      }
      out += "&quot;</formula1></dataValidation>";
    }
    out += "</dataValidations>";
  }
  out += "<pageMargins left=\"0.5\" right=\"0.5\" top=\"0.6\" bottom=\"0.6\" header=\"0.3\" footer=\"0.3\"/>";
  // A height of 0 means as many pages as needed, so only the width is fitted. Excel heeds this
  // only with the fitToPage flag written at the top.
  if (fitPageToWide_) out += "<pageSetup orientation=\"landscape\" fitToWidth=\"1\" fitToHeight=\"0\"/>";
  if (!textNumbers_.empty()) {
    out += "<ignoredErrors>";
    for (const auto& range : textNumbers_) {
      out += "<ignoredError";
      AppendAttr(out, "sqref", range);
      out += " numberStoredAsText=\"1\"/>";
    }
    out += "</ignoredErrors>";
  }
  out += "</worksheet>";
  // Sends what is left below the chunk size, which includes the closing tags; a small sheet goes
  // out here in one piece.
  chunks.Spill(true);
  return chunks.status;
}

void Sheet::writeStoredRows(chunkedText& chunks, bool omitValues) const {
  // The held cells go through the same row writer as streamed ones, so both
  // kinds of sheet write a row, and leave one out, by one rule.
  rowWriter rows(chunks, omitValues);
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    const auto& cells = rows_[i];
    for (std::size_t j = 0; j < cells.size(); ++j) {
      // The indexes count up from 0 and Put expects 1, so cell [0][0] becomes A1. The ascending
      // order means Put never sees a step back.
      rows.Put(static_cast<int>(i + 1), static_cast<int>(j + 1), ViewOf(cells[j]));
    }
  }
  rows.Finish();
}

// Gathers the pieces into one string. The callback itself does not fail, so an empty result means
// the streamed rows broke their order or their declared extent.
std::string Sheet::xml(bool selected, bool omitValues) const {
  std::string out;
  const common::Status written = WriteXML(selected, omitValues, [&out](std::string_view piece) {
    out.append(piece);
    return common::Ok();
  });
  if (!written) return {};
  return out;
}

}  // namespace vesk::xlsx
