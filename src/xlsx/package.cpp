/*
 * Builds the fixed and per-sheet parts of an xlsx package and packs them into one ZIP archive in
 * memory. Package validates the sheets first, adds the small parts as whole strings, then lets
 * each sheet stream its XML into an open entry; Write hands the finished bytes to a stream. The
 * parts refer to each other by file name and relationship id, so the numbering in contentTypes,
 * workbookXML, workbookRels and Package has to change together.
 */
#include <functional>
#include <ostream>
#include <string>
#include <unordered_set>

#include "common/text.hpp"
#include "common/unicode.hpp"
#include "xlsx/xlsx.hpp"
#include "xlsx/xlsx_internal.hpp"
#include "xlsx/zip_internal.hpp"

namespace vesk::xlsx {
namespace {

// Must be the very first bytes of a part, since XML allows nothing before the declaration.
constexpr std::string_view kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr std::string_view kMainNS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view kRelNS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::string_view kPackageRelNS = "http://schemas.openxmlformats.org/package/2006/relationships";

// Written in the schema order of ECMA-376 (cellStyleXfs, cellXfs, cellStyles,
// dxfs): Excel repairs a style sheet whose cell styles come first.
constexpr std::string_view kStyles =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    R"(<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
    R"(<fonts count="5">)"
    R"(<font><sz val="11"/><name val="Calibri"/></font>)"
    R"(<font><b/><sz val="11"/><name val="Calibri"/></font>)"
    R"(<font><b/><sz val="11"/><color rgb="FFFFFFFF"/><name val="Calibri"/></font>)"
    R"(<font><b/><sz val="14"/><name val="Calibri"/></font>)"
    R"(<font><i/><sz val="11"/><color rgb="FF5E6672"/><name val="Calibri"/></font>)"
    R"(</fonts>)"
    R"(<fills count="5">)"
    R"(<fill><patternFill patternType="none"/></fill>)"
    R"(<fill><patternFill patternType="gray125"/></fill>)"
    R"(<fill><patternFill patternType="solid"><fgColor rgb="FF2F3B52"/><bgColor indexed="64"/></patternFill></fill>)"
    R"(<fill><patternFill patternType="solid"><fgColor rgb="FFFFF2CC"/><bgColor indexed="64"/></patternFill></fill>)"
    R"(<fill><patternFill patternType="solid"><fgColor rgb="FFE4E8EF"/><bgColor indexed="64"/></patternFill></fill>)"
    R"(</fills>)"
    R"(<borders count="2">)"
    R"(<border><left/><right/><top/><bottom/><diagonal/></border>)"
    R"(<border><left style="thin"><color rgb="FFB0B7C3"/></left><right style="thin"><color rgb="FFB0B7C3"/></right><top style="thin"><color rgb="FFB0B7C3"/></top><bottom style="thin"><color rgb="FFB0B7C3"/></bottom><diagonal/></border>)"
    R"(</borders>)"
    R"(<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>)"
    R"(<cellXfs count="12">)"
    R"(<xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/>)"
    R"(<xf numFmtId="0" fontId="3" fillId="0" borderId="0" xfId="0" applyFont="1"/>)"
    R"(<xf numFmtId="0" fontId="2" fillId="2" borderId="1" xfId="0" applyFont="1" applyFill="1" applyBorder="1" applyAlignment="1"><alignment vertical="center" wrapText="1"/></xf>)"
    R"(<xf numFmtId="0" fontId="1" fillId="0" borderId="0" xfId="0" applyFont="1"/>)"
    R"(<xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0" applyAlignment="1"><alignment vertical="top" wrapText="1"/></xf>)"
    R"(<xf numFmtId="0" fontId="1" fillId="3" borderId="1" xfId="0" applyFont="1" applyFill="1" applyBorder="1" applyAlignment="1"><alignment horizontal="center"/></xf>)"
    R"(<xf numFmtId="9" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1" applyAlignment="1"><alignment horizontal="left"/></xf>)"
    R"(<xf numFmtId="0" fontId="4" fillId="0" borderId="0" xfId="0" applyFont="1"/>)"
    R"(<xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0" applyAlignment="1"><alignment horizontal="center"/></xf>)"
    R"(<xf numFmtId="0" fontId="1" fillId="4" borderId="0" xfId="0" applyFont="1" applyFill="1"/>)"
    R"(<xf numFmtId="2" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1" applyAlignment="1"><alignment horizontal="left"/></xf>)"
    R"(<xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0" applyAlignment="1"><alignment horizontal="left"/></xf>)"
    R"(</cellXfs>)"
    R"(<cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles>)"
    R"(<dxfs count="1"><dxf>)"
    R"(<fill><patternFill><bgColor rgb="FFFFF2CC"/></patternFill></fill></dxf></dxfs>)"
    R"(</styleSheet>)";

// Runs before anything is packed, because Excel refuses or repairs a file with no sheets or with
// bad or repeated tab names.
common::Status Validate(const Workbook& book) {
  if (book.SheetCount() == 0) return common::Error::New("xlsx: a workbook needs at least one sheet");
  std::unordered_set<std::string> seen;
  for (std::size_t i = 0; i < book.SheetCount(); ++i) {
    const std::string& name = book.SheetAt(i).Name();
    if (!validSheetName(name)) return common::Error::New("xlsx: " + common::Quote(name) + " is not a valid sheet name");
    // Excel compares tab names without regard to case.
    if (!seen.insert(common::ToLower(name)).second) {
      return common::Error::New("xlsx: two sheets are named " + common::Quote(name));
    }
  }
  return common::Ok();
}

}  // namespace

// Each part needs a content type. The two defaults go by extension; workbook, styles and sheets
// are overridden by name, and those names must match the entries that Package adds.
std::string contentTypes(std::size_t sheets) {
  std::string out(kDeclaration);
  out +=
      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
      "<Override PartName=\"/xl/workbook.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
      "<Override PartName=\"/xl/styles.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>";
  for (std::size_t i = 1; i <= sheets; ++i) {
    out += "<Override PartName=\"/xl/worksheets/sheet" + std::to_string(i) +
           ".xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>";
  }
  out += "</Types>";
  return out;
}

// Built once on first use; being static, it outlives the view returned. Readers follow this
// relationship from the package root to the workbook part.
std::string_view packageRels() {
  static const std::string rels = std::string(kDeclaration) + "<Relationships xmlns=\"" + std::string(kPackageRelNS) +
                                  "\"><Relationship Id=\"rId1\" Type=\"" + std::string(kRelNS) +
                                  "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>";
  return rels;
}

// Expects active to be a valid index from 0, as Package makes sure. The order of bookViews,
// sheets, definedNames and calcPr is fixed by the schema.
std::string workbookXML(const Workbook& book, std::size_t active) {
  std::string out(kDeclaration);
  out += "<workbook xmlns=\"";
  out += kMainNS;
  out += "\" xmlns:r=\"";
  out += kRelNS;
  out += "\"><bookViews><workbookView activeTab=\"" + std::to_string(active) + "\"/></bookViews><sheets>";
  for (std::size_t i = 0; i < book.SheetCount(); ++i) {
    // The first sheet gets sheetId 1 and rId1, the same number workbookRels gives to sheet1.xml. A
    // mismatch would attach a tab to another sheet's cells.
    const std::string id = std::to_string(i + 1);
    out += "<sheet name=\"";
    appendEscaped(out, book.SheetAt(i).Name());
    out += "\" sheetId=\"" + id + "\" r:id=\"rId" + id + "\"/>";
  }
  out += "</sheets>";
  bool anyFilter = false;
  for (std::size_t i = 0; i < book.SheetCount(); ++i) {
    const Sheet& sheet = book.SheetAt(i);
    // The definedNames element is opened at the first sheet with a filter and closed only if it
    // was opened, so a workbook without filters does not get an empty one.
    if (sheet.Filter().empty()) continue;
    if (!anyFilter) out += "<definedNames>";
    anyFilter = true;
    // localSheetId counts from 0, unlike sheetId.
    out += "<definedName name=\"_xlnm._FilterDatabase\" localSheetId=\"" + std::to_string(i) + "\" hidden=\"1\">";
    // Excel keeps the filter range of a sheet under this hidden name as an absolute reference.
    // Filter A1:C9 on sheet "My Data" becomes 'My Data'!$A$1:$C$9; escaping comes last, since a
    // sheet name may hold an ampersand.
    appendEscaped(out, SheetRef(sheet.Name(), absolute(sheet.Filter())));
    out += "</definedName>";
  }
  if (anyFilter) out += "</definedNames>";
  // Makes Excel recalculate every formula on opening, so cached results may be left out of the
  // cells.
  out += "<calcPr fullCalcOnLoad=\"1\"/></workbook>";
  return out;
}

std::string workbookRels(std::size_t sheets) {
  std::string out(kDeclaration);
  out += "<Relationships xmlns=\"";
  out += kPackageRelNS;
  out += "\">";
  for (std::size_t i = 1; i <= sheets; ++i) {
    const std::string n = std::to_string(i);
    out += "<Relationship Id=\"rId" + n + "\" Type=\"" + std::string(kRelNS) +
           "/worksheet\" Target=\"worksheets/sheet" + n + ".xml\"/>";
  }
  // The styles take the id after the last sheet, so the sheets can keep rId1 onwards: with three
  // sheets it is rId4.
  out += "<Relationship Id=\"rId" + std::to_string(sheets + 1) + "\" Type=\"" + std::string(kRelNS) +
         "/styles\" Target=\"styles.xml\"/></Relationships>";
  return out;
}

// Positions in cellXfs, 0 to 11, are the style numbers that writeCell puts on cells, and the
// single dxf is the one highlights name as dxfId 0. Insert new entries at the end, or existing
// cells change their look; a new cellXfs entry also needs the range in writeCell widened.
std::string_view stylesXML() { return kStyles; }

// Returns the whole archive as bytes, or the first error with the name of the entry it came from.
// A failure at any step gives up the archive, so no partial one is returned.
common::Result<std::string> Workbook::Package() const {
  if (auto valid = Validate(*this); !valid) return valid.error();
  // An Active that is out of range falls back to the first sheet: with three sheets, -1 and 3 both
  // become 0. The sign is tested before the cast, which would turn -1 into a huge number.
  const std::size_t active =
      Active >= 0 && static_cast<std::size_t>(Active) < sheets_.size() ? static_cast<std::size_t>(Active) : 0;

  ZipWriter zip;
  // Puts the entry name in front of an error, so that a failure tells which part it came from.
  auto add = [&zip](const std::string& name, std::string_view text) -> common::Status {
    if (auto s = zip.Add(name, text); !s) return common::Wrap(s.error(), "xlsx: " + name);
    return common::Ok();
  };
  if (auto s = add("[Content_Types].xml", contentTypes(sheets_.size())); !s) return s.error();
  if (auto s = add("_rels/.rels", packageRels()); !s) return s.error();
  if (auto s = add("xl/workbook.xml", workbookXML(*this, active)); !s) return s.error();
  if (auto s = add("xl/_rels/workbook.xml.rels", workbookRels(sheets_.size())); !s) return s.error();
  if (auto s = add("xl/styles.xml", kStyles); !s) return s.error();
  // A sheet's text goes into its entry as it is made, so that no sheet is
  // ever held whole.
  const std::function<common::Status(std::string_view)> write = [&zip](std::string_view piece) {
    return zip.Write(piece);
  };
  for (std::size_t i = 0; i < sheets_.size(); ++i) {
    const std::string name = "xl/worksheets/sheet" + std::to_string(i + 1) + ".xml";
    common::Status s = zip.OpenEntry(name);
    // Each step runs only if the one before succeeded, so s ends up as the first failure and one
    // check covers all three. Only the active sheet is marked as selected; a second selected tab
    // would make Excel group the sheets.
    if (s) s = sheets_[i]->WriteXML(i == active, OmitFormulaValues, write);
    if (s) s = zip.CloseEntry();
    if (!s) return common::Wrap(s.error(), "xlsx: " + name);
  }
  // The archive has to be closed before its bytes are taken: a ZIP file ends with the directory
  // that readers use to find the entries.
  if (auto s = zip.Close(); !s) return common::Wrap(s.error(), "xlsx");
  return zip.Take();
}

// The archive is complete before the first byte goes out, so a workbook that cannot be built
// leaves the stream untouched.
common::Status Workbook::Write(std::ostream& out) const {
  auto bytes = Package();
  if (!bytes) return bytes.error();
  out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
  // The stream reports trouble through its state, not a return value; one that had already failed
  // before the call ends up here too.
  if (!out) return common::Wrap(common::Error::New("writing the archive to the stream failed"), "xlsx");
  return common::Ok();
}

}  // namespace vesk::xlsx
