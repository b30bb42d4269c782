// Pieces of the writer that the package parts share and the tests reach.
#pragma once

#include <string>
#include <string_view>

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
