/*
 * Writes workbooks to memory and inspects the resulting zip package: its entries, their headers
 * and the XML inside them. Most tests build a small workbook, pass it through Written and look up
 * a part with ReadZip or ZipPart, then compare it in full or search it for a fragment. The
 * fragments are exact text, so a change in attribute order or spacing in the writer fails them
 * even if the XML means the same. The remaining cases cover refused sheet names and a stream that
 * cannot be written to.
 */
#include <gtest/gtest.h>
#include <libxml/parser.h>

#include <algorithm>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "xlsx/xlsx.hpp"
#include "xlsx/xlsx_internal.hpp"
#include "xlsx/zip_reader.hpp"

namespace vesk::xlsx {
namespace {

using testing::ReadZip;
using testing::ZipPart;

// The check is non-fatal because a function that returns a value cannot use ASSERT. After a failed
// write the caller still gets whatever bytes were written.
std::string Written(const Workbook& book) {
  std::ostringstream out;
  auto s = book.Write(out);
  EXPECT_TRUE(s.ok()) << s.error().Message();
  return out.str();
}

bool Contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Five entries are fixed and each sheet adds one, so one sheet gives six. The expected text is
// spelled out in full to pin every byte of the small parts.
TEST(Write, OneSheetGivesSixEntriesInOrderWithTheirRelationships) {
  Workbook book = New();
  book.AddSheet("Data").Set(1, 1, Text("x"));
  const std::string bytes = Written(book);

  auto entries = ReadZip(bytes);
  ASSERT_TRUE(entries.has_value());
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"[Content_Types].xml", "_rels/.rels", "xl/workbook.xml",
                                      "xl/_rels/workbook.xml.rels", "xl/styles.xml", "xl/worksheets/sheet1.xml"}));

  const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  EXPECT_EQ(
      (*entries)[0].data,
      decl +
          R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
          R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
          R"(<Default Extension="xml" ContentType="application/xml"/>)"
          R"(<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>)"
          R"(<Override PartName="/xl/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/>)"
          R"(<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>)"
          R"(</Types>)");
  EXPECT_EQ((*entries)[1].data,
            decl +
                R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
                R"(<Relationship Id="rId1" Type=")" +
                rel + R"(/officeDocument" Target="xl/workbook.xml"/></Relationships>)");
  EXPECT_EQ(
      (*entries)[2].data,
      decl + R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r=")" + rel +
          R"("><bookViews><workbookView activeTab="0"/></bookViews>)"
          R"(<sheets><sheet name="Data" sheetId="1" r:id="rId1"/></sheets><calcPr fullCalcOnLoad="1"/></workbook>)");
  // Sheets take the first relationship ids and the styles part takes the next one, so with a
  // single sheet the styles are rId2.
  EXPECT_EQ((*entries)[3].data,
            decl +
                R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
                R"(<Relationship Id="rId1" Type=")" +
                rel +
                R"(/worksheet" Target="worksheets/sheet1.xml"/>)"
                R"(<Relationship Id="rId2" Type=")" +
                rel + R"(/styles" Target="styles.xml"/></Relationships>)");
  // The sheet entry must hold exactly what xml(true, false) returns. Entry 4, the styles, is
  // compared in a test of its own.
  EXPECT_EQ((*entries)[5].data, book.SheetAt(0).xml(true, false));
}

TEST(Write, EveryEntryIsDeflatedAndStampedOnTheFirstOf2000InBothHeaders) {
  Workbook book = New();
  book.AddSheet("A").Set(1, 1, Text(std::string(5000, 'z')));
  book.AddSheet("B");
  auto entries = ReadZip(Written(book));
  ASSERT_TRUE(entries.has_value());
  // Five fixed entries plus two sheets.
  ASSERT_EQ(entries->size(), 7u);
  for (const auto& e : *entries) {
    SCOPED_TRACE(e.name);
    // A zip file describes each entry twice, before its data and in the directory at the end.
    // Readers may rely on either, so both are checked and then compared.
    for (const auto* h : {&e.local, &e.central}) {
      // Method 8 is deflate.
      EXPECT_EQ(h->method, 8);
      // The DOS date packs the years since 1980, the month and the day: 20*512 + 1*32 + 1 =
      // 0x2821.
      EXPECT_EQ(h->date, 0x2821);  // 2000-01-01
      EXPECT_EQ(h->time, 0);
      // With this bit set, the checksum and sizes would follow the data instead of standing in the
      // local header, and the comparisons below would not hold.
      EXPECT_EQ(h->flags & 0x8, 0) << "no data descriptor";
      EXPECT_EQ(h->extra, 0);
    }
    EXPECT_EQ(e.local.crc, e.central.crc);
    EXPECT_EQ(e.local.size, e.central.size);
    EXPECT_EQ(e.local.compressed, e.central.compressed);
    EXPECT_TRUE(e.crc_ok);
  }
}

// Writing one workbook twice shows that Write leaves nothing behind that alters the next output.
// Building it again shows that the bytes depend on the content alone, not on the time or on
// addresses.
TEST(Write, SameWorkbookGivesIdenticalBytesEveryTime) {
  auto build = [] {
    Workbook book = New();
    Sheet& s = book.AddSheet("Exceptions");
    for (int r = 1; r <= 50; ++r) {
      s.Set(r, 1, Text("row " + std::to_string(r)));
      s.Set(r, 2, FormulaNumber("ROW()*2", r * 2.0));
    }
    s.AutoFilter("A1:B50");
    book.AddSheet("Summary").Set(1, 1, Int(7));
    return book;
  };
  const Workbook book = build();
  const std::string first = Written(book);
  EXPECT_EQ(Written(book), first);
  EXPECT_EQ(Written(build()), first);
}

TEST(Write, OutOfRangeActiveOpensTheFirstSheet) {
  // With three sheets, 3 is the first position past the end, 7 lies well beyond it and -1 lies
  // below the range. They all fall back to 0.
  for (int active : {7, 3, -1}) {
    SCOPED_TRACE(active);
    Workbook book = New();
    book.AddSheet("One");
    book.AddSheet("Two");
    book.AddSheet("Three");
    book.Active = active;
    const std::string bytes = Written(book);
    EXPECT_TRUE(Contains(*ZipPart(bytes, "xl/workbook.xml"), R"(<workbookView activeTab="0"/>)"));
    // The selected tab is recorded in the workbook part and again in the sheet itself, and the two
    // must agree on the fallback.
    EXPECT_TRUE(Contains(*ZipPart(bytes, "xl/worksheets/sheet1.xml"), R"(tabSelected="1")"));
    EXPECT_FALSE(Contains(*ZipPart(bytes, "xl/worksheets/sheet2.xml"), "tabSelected"));
  }
}

TEST(Write, ActiveSheetIsTheSelectedTab) {
  Workbook book = New();
  book.AddSheet("One");
  book.AddSheet("Two");
  // Active counts from zero and the part names from one, so 1 selects sheet2.xml.
  book.Active = 1;
  const std::string bytes = Written(book);
  EXPECT_TRUE(Contains(*ZipPart(bytes, "xl/workbook.xml"), R"(<workbookView activeTab="1"/>)"));
  EXPECT_FALSE(Contains(*ZipPart(bytes, "xl/worksheets/sheet1.xml"), "tabSelected"));
  EXPECT_TRUE(Contains(*ZipPart(bytes, "xl/worksheets/sheet2.xml"), R"(tabSelected="1")"));
}

// Each case gives the sheet names in order and the exact message. A duplicate is reported under
// the later spelling, as "DATA" is after "Data", and quotes inside a name are escaped in the
// message.
TEST(Write, RefusesBadSheetNamesAndWritesNothing) {
  const struct {
    std::string_view name;
    std::vector<std::string> sheets;
    std::string want;
  } cases[] = {
      {"no sheets", {}, "xlsx: a workbook needs at least one sheet"},
      {"same name in another case", {"Data", "DATA"}, R"(xlsx: two sheets are named "DATA")"},
      {"same name under Unicode lower-casing", {"Übersicht", "üBERSICHT"}, R"(xlsx: two sheets are named "üBERSICHT")"},
      {"32 characters",
       {"Data", std::string(32, 'n')},
       "xlsx: \"" + std::string(32, 'n') + "\" is not a valid sheet name"},
      {"slash", {"a/b"}, R"(xlsx: "a/b" is not a valid sheet name)"},
      {"quote escaped", {"say \"hi\"?"}, R"(xlsx: "say \"hi\"?" is not a valid sheet name)"},
      {"empty", {""}, R"(xlsx: "" is not a valid sheet name)"},
      {"first failure decides", {"ok", "OK", "bad]"}, R"(xlsx: two sheets are named "OK")"},
      {"invalid before duplicate", {"x", "bad]", "X"}, R"(xlsx: "bad]" is not a valid sheet name)"},
  };
  // The last two cases fix the order of checking. Sheets are judged one by one, so "OK" fails as a
  // duplicate before "bad]" is reached, while "bad]" fails before the later "X" can be found to
  // repeat "x".
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    Workbook book = New();
    for (const auto& name : c.sheets) book.AddSheet(name);
    std::ostringstream out;
    auto s = book.Write(out);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Message(), c.want);
    // The names must be checked before the first byte goes out, or a refused workbook would leave
    // a partial file.
    EXPECT_TRUE(out.str().empty());
  }
}

// localSheetId counts from zero and sheetId from one, so Exceptions, the second sheet, has 1 in
// the first and 2 in the second. Sheets without a filter get no name but still count.
TEST(Write, FilterSheetsGetADefinedNameCountedFromZero) {
  Workbook book = New();
  book.AddSheet("How to use");
  book.AddSheet("Exceptions").AutoFilter("A5:X45");
  book.AddSheet("Summary");
  book.AddSheet("Selected NFRs").AutoFilter("A3:F10");
  const std::string wb = *ZipPart(Written(book), "xl/workbook.xml");
  EXPECT_TRUE(Contains(wb, R"(<sheet name="Exceptions" sheetId="2" r:id="rId2"/>)"));
  // Only the name with a space is put in apostrophes. The filter range is rewritten with absolute
  // references, so A5:X45 becomes $A$5:$X$45.
  EXPECT_TRUE(Contains(
      wb,
      R"(<definedNames>)"
      R"(<definedName name="_xlnm._FilterDatabase" localSheetId="1" hidden="1">Exceptions!$A$5:$X$45</definedName>)"
      R"(<definedName name="_xlnm._FilterDatabase" localSheetId="3" hidden="1">'Selected NFRs'!$A$3:$F$10</definedName>)"
      R"(</definedNames><calcPr fullCalcOnLoad="1"/>)"));
}

TEST(Write, SheetNamesAreEscapedInTheWorkbookPart) {
  Workbook book = New();
  // This name needs both treatments: apostrophes for the formula reference and XML escaping for
  // the markup around it.
  book.AddSheet("R&D <x>").AutoFilter("A1:B2");
  const std::string wb = *ZipPart(Written(book), "xl/workbook.xml");
  EXPECT_TRUE(Contains(wb, R"(<sheet name="R&amp;D &lt;x&gt;" sheetId="1" r:id="rId1"/>)"));
  EXPECT_TRUE(Contains(wb, R"(hidden="1">'R&amp;D &lt;x&gt;'!$A$1:$B$2</definedName>)"));
}

TEST(Write, RelationshipsAndContentTypesCoverEverySheet) {
  Workbook book = New();
  for (const char* name : {"A", "B", "C"}) book.AddSheet(name);
  const std::string bytes = Written(book);
  const std::string rels = *ZipPart(bytes, "xl/_rels/workbook.xml.rels");
  const std::string types = *ZipPart(bytes, "[Content_Types].xml");
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    const std::string n = std::to_string(i);
    EXPECT_TRUE(Contains(rels, "Id=\"rId" + n +
                                   "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                                   "relationships/worksheet\" Target=\"worksheets/sheet" +
                                   n + ".xml\""));
    EXPECT_TRUE(Contains(types, "<Override PartName=\"/xl/worksheets/sheet" + n + ".xml\""));
  }
  // Three sheets use rId1 to rId3, so the styles move on to rId4.
  EXPECT_TRUE(
      Contains(rels, R"(Id="rId4" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles")"));
}

TEST(Write, OmitFormulaValuesLeavesCachedValuesOut) {
  Workbook book = New();
  Sheet& s = book.AddSheet("Data");
  s.Set(1, 1, FormulaNumber("1/2", 0.5));
  s.Set(1, 2, FormulaText("\"a\"", "a"));
  // The formula stays and only the value element goes. The text formula still keeps t="str", which
  // marks its result as a string.
  book.OmitFormulaValues = true;
  const std::string sheet = *ZipPart(Written(book), "xl/worksheets/sheet1.xml");
  EXPECT_TRUE(Contains(sheet, R"(<c r="A1"><f>1/2</f></c><c r="B1" t="str"><f>&quot;a&quot;</f></c>)"));
}

TEST(StylesXml, IsTheFixedStyleSheetInSchemaOrder) {
  const std::string_view styles = stylesXML();
  // The style sheet is fixed text, so its length pins it. An intended edit has to update this
  // number and, if elements are added, the counts below.
  EXPECT_EQ(styles.size(), 2882u);
  const std::vector<std::string_view> order = {
      "<fonts count=\"5\">",    "<fills count=\"5\">",      "<borders count=\"2\">", "<cellStyleXfs count=\"1\">",
      "<cellXfs count=\"12\">", "<cellStyles count=\"1\">", "<dxfs count=\"1\">"};
  // Each element must lie after the one before it. Starting at 0 works because the XML declaration
  // comes first, so no element can be found at position 0.
  std::size_t last = 0;
  for (auto element : order) {
    SCOPED_TRACE(std::string(element));
    const auto at = styles.find(element);
    ASSERT_NE(at, std::string_view::npos);
    EXPECT_GT(at, last);
    last = at;
  }
  Workbook book = New();
  book.AddSheet("Data");
  // The part is the fixed text unchanged, whatever the sheets contain.
  EXPECT_EQ(*ZipPart(Written(book), "xl/styles.xml"), styles);
}

TEST(Write, EveryPartIsWellFormedXmlWithOneDeclarationLine) {
  Workbook book = New();
  Sheet& s = book.AddSheet("R&D \"quoted\"");
  // Holds a carriage return, a control character that XML 1.0 forbids and a byte that is not valid
  // UTF-8. The literal is split because the c would otherwise be read as part of the hex escape
  // before it.
  s.Set(1, 1,
        Text("a\rb\x01"
             "c\xff"));
  s.Set(2, 2, FormulaText("A1&\"<\"", "x>y"));
  // Highlighting, validation and the filter bring markup characters into attributes and formulas
  // as well as into cell text.
  s.Highlight("A1:B2", "$A1<>\"\"");
  s.ListValidation("C1:C3", {"a&b", "<c>"});
  s.AutoFilter("A1:B2");
  book.AddSheet("O'Brien").Set(1, 1, Int(1));
  auto entries = ReadZip(Written(book));
  ASSERT_TRUE(entries.has_value());
  for (const auto& e : *entries) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.data.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<", 0), 0u);
    // The only line break is the one after the declaration, so the rest of each part is a single
    // line.
    EXPECT_EQ(std::count(e.data.begin(), e.data.end(), '\n'), 1);
    // Returns null if the part is not well formed. The options forbid network access and keep the
    // parser's own messages out of the test output.
    xmlDocPtr doc = xmlReadMemory(e.data.data(), static_cast<int>(e.data.size()), "part.xml", nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    EXPECT_NE(doc, nullptr);
    // Accepts null, so the check above need not stop the test, and the remaining parts are still
    // examined.
    xmlFreeDoc(doc);
  }
}

// A stream whose every write fails, like a closed connection.
class FailingBuffer : public std::streambuf {
 protected:
  // A stream buffer can be written to one character at a time or in blocks. Both ways fail here,
  // so the stream goes bad whichever one the writer uses.
  int_type overflow(int_type) override { return traits_type::eof(); }
  std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

TEST(Write, StreamFailureIsReported) {
  Workbook book = New();
  book.AddSheet("Data");
  FailingBuffer buffer;
  std::ostream out(&buffer);
  auto s = book.Write(out);
  ASSERT_FALSE(s.ok());
  // Only the prefix is checked, which leaves the wording after it free to change.
  EXPECT_EQ(s.error().Message().rfind("xlsx: ", 0), 0u) << s.error().Message();
}

}  // namespace
}  // namespace vesk::xlsx
