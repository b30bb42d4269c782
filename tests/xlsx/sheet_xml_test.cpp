/*
 * Checks the worksheet XML that a Sheet produces and the helpers that shape its content: cell
 * writing, clipping, escaping and number formatting. The sheet tests make a workbook, apply
 * settings through the Sheet reference, then call xml() and compare the whole text, a slice of it,
 * or the element names that libxml2 finds in it. The helper tests call the functions directly with
 * tables of edge cases. The golden texts are exact, so a changed attribute order or an extra space
 * fails them.
 */
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "xlsx/xlsx.hpp"
#include "xlsx/xlsx_internal.hpp"

namespace vesk::xlsx {
namespace {

// The line feed after the XML declaration is part of the expected bytes. No sheetPr follows here,
// since that element is written only for a sheet fitted to the page width.
constexpr std::string_view kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">";

// Cuts out the text from the first `open` to the next `close`, both included. If `open` is absent,
// the result is a marker that names it, so the comparison fails with a readable message; if
// `close` is absent, the rest of the text is returned.
std::string Between(const std::string& text, std::string_view open, std::string_view close) {
  const auto begin = text.find(open);
  if (begin == std::string::npos) return "<missing " + std::string(open) + ">";
  const auto end = text.find(close, begin);
  return text.substr(begin, end == std::string::npos ? std::string::npos : end + close.size() - begin);
}

// Gives the XML of one cell at the fixed address A1. writeCell appends to its output, so the text
// starts empty; `omitValues` leaves out the stored result of a formula.
std::string Cell1(const Cell& cell, bool omitValues = false) {
  std::string out;
  writeCell(out, "A1", cell, omitValues);
  return out;
}

TEST(SheetXml, SmallSheetMatchesGoldenText) {
  Workbook book = New();
  Sheet& sheet = book.AddSheet("Data");
  // Set takes the row first and the column second, so (3, 2) is B3. Row 2 is never set and has no
  // row element in the expected text.
  sheet.Set(1, 1, Text("Title & <more>").With(StyleTitle));
  sheet.Set(3, 1, Text("Item").With(StyleHeader));
  sheet.Set(3, 2, Text("Weight").With(StyleHeader));
  // The outer spaces survive a reader because the text element carries xml:space="preserve".
  sheet.Set(4, 1, Text("  spaced  "));
  sheet.Set(4, 2, Int(3));
  // The second argument is the result stored beside the formula. Both results agree with the data:
  // B4 is 3, which is above 2, so the text is "high", and 3 / 4 gives 0.75.
  sheet.Set(5, 1, FormulaText("IF(B4>2,\"high\",\"low\")", "high"));
  sheet.Set(5, 2, FormulaNumber("SUM(B4:B4)/4", 0.75).With(StylePercent));
  // A cell with a style but no content is still written, and it stretches the dimension to row 6.
  sheet.Set(6, 2, Cell{}.With(StyleInput));
  sheet.Widths({40, 12.5});
  // One column and three rows are frozen, so the first cell that scrolls is B4, one past each
  // count.
  sheet.Freeze(1, 3);
  sheet.AutoFilter("A3:B5");

  const std::string want =
      std::string(kHead) +
      R"(<dimension ref="A1:B6"/>)"
      R"(<sheetViews><sheetView workbookViewId="0" tabSelected="1">)"
      R"(<pane xSplit="1" ySplit="3" topLeftCell="B4" activePane="bottomRight" state="frozen"/>)"
      R"(<selection pane="bottomRight"/></sheetView></sheetViews>)"
      R"(<sheetFormatPr defaultRowHeight="15"/>)"
      R"(<cols><col min="1" max="1" width="40" customWidth="1"/><col min="2" max="2" width="12.5" customWidth="1"/></cols>)"
      R"(<sheetData>)"
      R"(<row r="1"><c r="A1" s="1" t="inlineStr"><is><t xml:space="preserve">Title &amp; &lt;more&gt;</t></is></c></row>)"
      R"(<row r="3"><c r="A3" s="2" t="inlineStr"><is><t xml:space="preserve">Item</t></is></c>)"
      R"(<c r="B3" s="2" t="inlineStr"><is><t xml:space="preserve">Weight</t></is></c></row>)"
      R"(<row r="4"><c r="A4" t="inlineStr"><is><t xml:space="preserve">  spaced  </t></is></c><c r="B4"><v>3</v></c></row>)"
      R"(<row r="5"><c r="A5" t="str"><f>IF(B4&gt;2,&quot;high&quot;,&quot;low&quot;)</f><v>high</v></c>)"
      R"(<c r="B5" s="6"><f>SUM(B4:B4)/4</f><v>0.75</v></c></row>)"
      R"(<row r="6"><c r="B6" s="5"/></row>)"
      R"(</sheetData>)"
      R"(<autoFilter ref="A3:B5"/>)"
      R"(<pageMargins left="0.5" right="0.5" top="0.6" bottom="0.6" header="0.3" footer="0.3"/>)"
      R"(</worksheet>)";
  // The first argument marks the tab as selected, which adds tabSelected="1"; the second would
  // leave out the formula results.
  EXPECT_EQ(sheet.xml(true, false), want);
}

// With no cells the dimension falls back to A1:A1 and sheetData is written empty, because the
// schema requires that element. The cols element is left out altogether when no widths are set.
TEST(SheetXml, EmptySheetHasTheSmallestDimensionAndEmptyData) {
  Workbook book = New();
  const std::string xml = book.AddSheet("Data").xml(false, false);
  EXPECT_EQ(xml, std::string(kHead) +
                     R"(<dimension ref="A1:A1"/><sheetViews><sheetView workbookViewId="0"/></sheetViews>)"
                     R"(<sheetFormatPr defaultRowHeight="15"/><sheetData></sheetData>)"
                     R"(<pageMargins left="0.5" right="0.5" top="0.6" bottom="0.6" header="0.3" footer="0.3"/>)"
                     R"(</worksheet>)");
}

// Column 24 is X, and row 45 holds just an unstyled blank that gets no row element. The range
// A1:X45 therefore has to come from the highest row and column that were set, not from what was
// written.
TEST(SheetXml, DimensionCountsRowsThatAreLeftOut) {
  Workbook book = New();
  Sheet& sheet = book.AddSheet("Data");
  sheet.Set(1, 24, Text("last column"));
  sheet.Set(45, 1, Cell{});
  const std::string xml = sheet.xml(false, false);
  EXPECT_NE(xml.find(R"(<dimension ref="A1:X45"/>)"), std::string::npos);
  EXPECT_EQ(xml.find(R"(<row r="45">)"), std::string::npos);
}

// The active pane is the one that scrolls: bottomRight when both directions are frozen, bottomLeft
// for rows alone and topRight for columns alone. A split of zero is left out, and topLeftCell is
// one past each count, so 3 columns and 5 rows give D6. With nothing frozen there is no pane and
// the sheetView closes itself.
TEST(SheetXml, FrozenPanesNameTheirPaneByWhatIsFrozen) {
  const struct {
    int cols, rows;
    std::string_view want;
  } cases[] = {
      {3, 5,
       R"(<pane xSplit="3" ySplit="5" topLeftCell="D6" activePane="bottomRight" state="frozen"/><selection pane="bottomRight"/>)"},
      {0, 1,
       R"(<pane ySplit="1" topLeftCell="A2" activePane="bottomLeft" state="frozen"/><selection pane="bottomLeft"/>)"},
      {1, 0, R"(<pane xSplit="1" topLeftCell="B1" activePane="topRight" state="frozen"/><selection pane="topRight"/>)"},
      {0, 0, R"(<sheetView workbookViewId="0"/>)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.cols) + "," + std::to_string(c.rows));
    Workbook book = New();
    Sheet& sheet = book.AddSheet("Data");
    sheet.Freeze(c.cols, c.rows);
    EXPECT_NE(sheet.xml(false, false).find(c.want), std::string::npos) << sheet.xml(false, false);
  }
}

// An empty text counts as a blank, so rows 1 and 2 vanish completely, while the style alone keeps
// row 3.
TEST(SheetXml, RowsOfStyledBlanksAreWrittenAndUnstyledBlanksLeftOut) {
  Workbook book = New();
  Sheet& sheet = book.AddSheet("Data");
  sheet.Set(1, 2, Cell{});
  sheet.Set(2, 2, Text(""));
  sheet.Set(3, 1, Cell{}.With(StyleInput));
  sheet.Set(3, 2, Cell{}.With(StyleInput));
  EXPECT_EQ(Between(sheet.xml(false, false), "<sheetData>", "</sheetData>"),
            R"(<sheetData><row r="3"><c r="A3" s="5"/><c r="B3" s="5"/></row></sheetData>)");
}

TEST(SheetXml, ColumnsCarryWidthsAndOnlyWidthColumnsCanBeHidden) {
  Workbook book = New();
  Sheet& sheet = book.AddSheet("Data");
  sheet.Widths({118, 0.5, 8.43});
  // The range runs to column 9, but there are three widths and so three col elements; columns 4 to
  // 9 leave no trace in the output.
  sheet.HideColumns(2, 9);
  EXPECT_EQ(Between(sheet.xml(false, false), "<cols>", "</cols>"),
            R"(<cols><col min="1" max="1" width="118" customWidth="1"/>)"
            R"(<col min="2" max="2" width="0.5" customWidth="1" hidden="1"/>)"
            R"(<col min="3" max="3" width="8.43" customWidth="1" hidden="1"/></cols>)");
}

// Covers the settings whose place in the file is fixed by the schema, not by the order of the
// calls: Protect comes first here, and FitPageWidth before TextNumbers. Calls of the same kind add
// up and keep their order.
TEST(SheetXml, SheetSettingsAfterTheDataAreWrittenAsTheyWereGiven) {
  Workbook book = New();
  Sheet& sheet = book.AddSheet("Data");
  sheet.Set(1, 1, Int(1));
  // Protection is written with autoFilter="0", which in this format means that filtering is not
  // locked, so readers can still filter a protected sheet.
  sheet.Protect();
  sheet.AutoFilter("A5:X20");
  // Rules are numbered through the whole sheet in the order of the calls, so this one gets
  // priority 1 and the next priority 2. Both point at the same format, dxfId 0.
  sheet.Highlight("C6:J20", "$M6=1");
  sheet.Highlight("A6:A20", "A6<>\"\"");
  // The choices are joined with commas into one quoted literal, whose quotes are then escaped for
  // XML.
  sheet.ListValidation("D6:D20", {"Full", "Partial"});
  sheet.ListValidation("E6:E20", {"Yes"});
  // This setting shows up in two places, in sheetPr ahead of the dimension and in pageSetup after
  // the margins, hence the two slices below. A fitToHeight of 0 leaves the number of pages
  // downwards free.
  sheet.FitPageWidth();
  sheet.TextNumbers("A6:A20");
  sheet.TextNumbers("B6:B20");
  const std::string xml = sheet.xml(false, false);

  EXPECT_EQ(Between(xml, "<sheetPr", "</sheetPr>"), R"(<sheetPr><pageSetUpPr fitToPage="1"/></sheetPr>)");
  EXPECT_EQ(Between(xml, "</sheetData>", "</worksheet>"),
            R"(</sheetData><sheetProtection sheet="1" objects="1" scenarios="1" autoFilter="0"/>)"
            R"(<autoFilter ref="A5:X20"/>)"
            R"(<conditionalFormatting sqref="C6:J20"><cfRule type="expression" dxfId="0" priority="1">)"
            R"(<formula>$M6=1</formula></cfRule></conditionalFormatting>)"
            R"(<conditionalFormatting sqref="A6:A20"><cfRule type="expression" dxfId="0" priority="2">)"
            R"(<formula>A6&lt;&gt;&quot;&quot;</formula></cfRule></conditionalFormatting>)"
            R"(<dataValidations count="2">)"
            R"(<dataValidation type="list" allowBlank="1" showInputMessage="1" showErrorMessage="1" sqref="D6:D20">)"
            R"(<formula1>&quot;Full,Partial&quot;</formula1></dataValidation>)"
            R"(<dataValidation type="list" allowBlank="1" showInputMessage="1" showErrorMessage="1" sqref="E6:E20">)"
            R"(<formula1>&quot;Yes&quot;</formula1></dataValidation></dataValidations>)"
            R"(<pageMargins left="0.5" right="0.5" top="0.6" bottom="0.6" header="0.3" footer="0.3"/>)"
            R"(<pageSetup orientation="landscape" fitToWidth="1" fitToHeight="0"/>)"
            R"(<ignoredErrors><ignoredError sqref="A6:A20" numberStoredAsText="1"/>)"
            R"(<ignoredError sqref="B6:B20" numberStoredAsText="1"/></ignoredErrors></worksheet>)");
}

// The children of CT_Worksheet that the writer uses, in schema order.
const std::vector<std::string> kSchemaOrder = {
    "sheetPr",     "dimension",       "sheetViews",    "sheetFormatPr",         "cols",
    "sheetData",   "sheetProtection", "autoFilter",    "conditionalFormatting", "dataValidations",
    "pageMargins", "pageSetup",       "ignoredErrors",
};

// The root's child element names, or a single "parse error" entry.
std::vector<std::string> RootChildren(const std::string& xml) {
  // The name "sheet.xml" serves for messages only, and the null encoding lets the parser take it
  // from the XML declaration. XML_PARSE_NONET forbids network access while parsing.
  xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "sheet.xml", nullptr, XML_PARSE_NONET);
  if (doc == nullptr) return {"parse error"};
  std::vector<std::string> names;
  for (xmlNodePtr n = xmlDocGetRootElement(doc)->children; n != nullptr; n = n->next) {
    // The name belongs to the document, so it is copied before xmlFreeDoc. Other node types, such
    // as text, are passed over.
    if (n->type == XML_ELEMENT_NODE) names.emplace_back(reinterpret_cast<const char*>(n->name));
  }
  xmlFreeDoc(doc);
  return names;
}

// Applies each setting alone and then all together, because an element can be out of place only
// beside certain others. Every sheet also has a text and a formula cell, so sheetData is not
// empty.
TEST(SheetXml, ElementsFollowTheSchemaOrderForEverySetting) {
  const struct {
    std::string_view name;
    std::function<void(Sheet&)> apply;
    std::string_view element;
  } cases[] = {
      {"fit to page", [](Sheet& s) { s.FitPageWidth(); }, "pageSetup"},
      {"frozen panes", [](Sheet& s) { s.Freeze(2, 2); }, "sheetViews"},
      {"widths",
       [](Sheet& s) {
         s.Widths({10, 20});
       },
       "cols"},
      {"protection", [](Sheet& s) { s.Protect(); }, "sheetProtection"},
      {"auto-filter", [](Sheet& s) { s.AutoFilter("A1:B2"); }, "autoFilter"},
      {"highlight", [](Sheet& s) { s.Highlight("A1:B2", "$A1=1"); }, "conditionalFormatting"},
      {"validation",
       [](Sheet& s) {
         s.ListValidation("A1:A2", {"Yes", "No"});
       },
       "dataValidations"},
      {"text numbers", [](Sheet& s) { s.TextNumbers("A1:A2"); }, "ignoredErrors"},
      {"everything",
       [](Sheet& s) {
         s.FitPageWidth();
         s.Freeze(1, 1);
         s.Widths({5});
         s.Protect();
         s.AutoFilter("A1:B2");
         s.Highlight("A1:B2", "1");
         s.ListValidation("A1", {"x"});
         s.TextNumbers("A1");
       },
       "ignoredErrors"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    Workbook book = New();
    Sheet& sheet = book.AddSheet("Data");
    sheet.Set(1, 1, Text("a"));
    sheet.Set(2, 2, FormulaNumber("1+1", 2));
    c.apply(sheet);
    const auto names = RootChildren(sheet.xml(true, false));
    // Stops here on a parse error, since the marker entry is not an element name and would only
    // cause misleading failures below.
    ASSERT_NE(names, std::vector<std::string>{"parse error"});
    EXPECT_NE(std::find(names.begin(), names.end(), c.element), names.end());
    // Starts below the first index, so that sheetPr at index 0 passes the strict comparison.
    std::ptrdiff_t last = -1;
    for (const auto& name : names) {
      const auto at = std::find(kSchemaOrder.begin(), kSchemaOrder.end(), name) - kSchemaOrder.begin();
      // A name that is not in the list gives the list's size as its index, which ends the test at
      // once. A writer that gains a new element needs it added to kSchemaOrder.
      ASSERT_LT(at, static_cast<std::ptrdiff_t>(kSchemaOrder.size())) << name;
      // The comparison is strict, so a repeated root element fails as well. That is why no case
      // sets two highlights, which would give two conditionalFormatting elements.
      EXPECT_GT(at, last) << name << " out of order";
      last = at;
    }
  }
}

// Without a style, a blank or an empty text gives no output at all; with one, it shrinks to an
// element that carries just the style. A text formula keeps t="str" even when its value is
// omitted, and an empty value is still written as an empty v element. Styles outside the table,
// here 12 and -1 around a last entry of 11, are dropped while the content stays.
TEST(WriteCell, WritesEachKindInline) {
  const struct {
    std::string_view name;
    Cell cell;
    bool omit;
    std::string_view want;
  } cases[] = {
      {"blank", Cell{}, false, ""},
      {"empty text", Text(""), false, ""},
      {"styled empty text", Text("").With(StyleBold), false, R"(<c r="A1" s="3"/>)"},
      {"text", Text("a"), false, R"(<c r="A1" t="inlineStr"><is><t xml:space="preserve">a</t></is></c>)"},
      {"number", Int(-3), false, R"(<c r="A1"><v>-3</v></c>)"},
      {"formula", FormulaNumber("A2/2", 0.5), false, R"(<c r="A1"><f>A2/2</f><v>0.5</v></c>)"},
      {"formula without value", FormulaNumber("A2/2", 0.5), true, R"(<c r="A1"><f>A2/2</f></c>)"},
      {"text formula", FormulaText("A2&\"x\"", "a<x"), false,
       R"(<c r="A1" t="str"><f>A2&amp;&quot;x&quot;</f><v>a&lt;x</v></c>)"},
      {"text formula with empty value", FormulaText("\"\"", ""), false,
       R"(<c r="A1" t="str"><f>&quot;&quot;</f><v></v></c>)"},
      {"text formula without value", FormulaText("B1", "b"), true, R"(<c r="A1" t="str"><f>B1</f></c>)"},
      {"last style", Int(1).With(StyleLeft), false, R"(<c r="A1" s="11"><v>1</v></c>)"},
      {"style past the table", Int(1).With(static_cast<Style>(12)), false, R"(<c r="A1"><v>1</v></c>)"},
      {"negative style", Int(1).With(static_cast<Style>(-1)), false, R"(<c r="A1"><v>1</v></c>)"},
      {"unknown kind",
       [] {
         Cell c;
         // A kind outside the enumeration is written like a blank, so its style is kept.
         c.kind = static_cast<cellKind>(9);
         c.style = StyleBold;
         return c;
       }(),
       false, R"(<c r="A1" s="3"/>)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(Cell1(c.cell, c.omit), c.want);
  }
}

// The cap is 32,767 units for a text and for the stored result of a text formula. A formula is
// exempt, as cutting it would change its meaning or break its syntax.
TEST(WriteCell, ClipsLongTextsButNeverFormulas) {
  const std::string longText(40000, 'a');
  const std::string fits(32767, 'b');
  const std::string xmlOf40000 = Cell1(Text(longText));
  // The brackets on both sides pin the exact length: a text clipped shorter or longer would not
  // match.
  EXPECT_NE(xmlOf40000.find(">" + std::string(32767, 'a') + "<"), std::string::npos);
  EXPECT_EQ(xmlOf40000.find(std::string(32768, 'a')), std::string::npos);
  EXPECT_NE(Cell1(Text(fits)).find(">" + fits + "<"), std::string::npos);
  EXPECT_NE(Cell1(FormulaText("A2", longText)).find("<v>" + std::string(32767, 'a') + "</v>"), std::string::npos);
  // The formula is one long string literal, so a cut would also lose its closing quote.
  const std::string longFormula = "\"" + std::string(40000, 'f') + "\"";
  EXPECT_NE(Cell1(FormulaNumber(longFormula, 0)).find(std::string(40000, 'f')), std::string::npos);
}

TEST(Clip, CountsUtf16UnitsAndNeverSplitsASurrogatePair) {
  const std::string emoji = "\U0001F600";  // two UTF-16 units
  std::string emojis;
  // One unit over the cap, and the cap falls inside the last pair. That whole pair goes, leaving
  // 16,383 pairs, or 32,766 units in 65,532 bytes.
  for (int i = 0; i < 16384; ++i) emojis += emoji;  // 32,768 units
  // The leading letter shifts the pairs by one unit: 1 + 16,383 * 2 is exactly 32,767, so here the
  // clipped text fills the cap.
  std::string oddEmojis = "a" + emojis;             // 32,769 units
  std::string accents;
  for (int i = 0; i < 32768; ++i) accents += "é";  // one unit each

  const struct {
    std::string_view name;
    std::string in;
    // The size is in bytes although the cap counts UTF-16 units, so the two differ for every
    // character beyond ASCII.
    std::size_t want_bytes;
  } cases[] = {
      {"short", "abc", 3},
      {"exactly the limit", std::string(32767, 'x'), 32767},
      {"one past the limit", std::string(32768, 'x'), 32767},
      {"pairs", emojis, 16383 * 4},
      {"pair at the limit", oddEmojis, 1 + 16383 * 4},
      {"two-byte letters", accents, 32767 * 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(clip(c.in).size(), c.want_bytes);
  }
}

// A carriage return becomes a character reference because an XML parser turns a raw one into a
// line feed. U+FFFD in the input is dropped just like the invalid bytes. The literals are split
// after hex escapes so that a following letter such as "b" is not read as another hex digit.
TEST(Escape, KeepsWhatXmlCanHoldAndDropsTheRest) {
  const struct {
    std::string_view name;
    // Owns its bytes, and the row with a NUL is built with an explicit length of 6; without it the
    // text would end after the first letter.
    std::string in;
    std::string_view want;
  } cases[] = {
      {"markup", "a & b <c> \"d\"", "a &amp; b &lt;c&gt; &quot;d&quot;"},
      {"apostrophe", "O'Brien", "O'Brien"},
      {"tab, line feed, carriage return", "a\tb\nc\rd", "a\tb\nc&#13;d"},
      {"other controls",
       std::string("a\0b\x01\x1f"
                   "c",
                   6),
       "abc"},
      {"delete stays",
       "a\x7f"
       "b",
       "a\x7f"
       "b"},
      {"non-characters", "a\uFFFEb\uFFFFc", "abc"},
      {"replacement character", "a\uFFFDb", "ab"},
      {"invalid UTF-8",
       "a\xff"
       "b\xc3"
       "c\xed\xa0\x80"
       "d",
       "abcd"},
      {"other Unicode", "é – 日本 \U0001F600", "é – 日本 \U0001F600"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(escape(c.in), c.want);
  }
}

// Shortest means the fewest digits that still read back as the same double: 0.1 + 0.2 needs 17 of
// them, while 0.5 needs one. Large and small values are spelled out with zeros, never with an
// exponent.
TEST(FormatNumber, WritesTheShortestPositionalText) {
  const struct {
    double in;
    std::string_view want;
  } cases[] = {
      {1, "1"},
      {0.5, "0.5"},
      {-3, "-3"},
      {0, "0"},
      {118, "118"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.0 / 3, "0.3333333333333333"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {123456789012, "123456789012"},
      {-0.25, "-0.25"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.want));
    EXPECT_EQ(formatNumber(c.in), c.want);
  }
}

// The ends of the range give the longest texts, with about 300 digits or leading zeros, where a
// fixed small buffer or a rounding step would show. Reading back with strtod must give the
// identical value.
TEST(FormatNumber, ExtremeValuesReadBackExactly) {
  for (double v : {std::numeric_limits<double>::max(), std::numeric_limits<double>::lowest(),
                   std::numeric_limits<double>::min(), std::numeric_limits<double>::denorm_min()}) {
    SCOPED_TRACE(v);
    const std::string text = formatNumber(v);
    EXPECT_EQ(text.find('e'), std::string::npos);
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), v);
  }
}

}  // namespace
}  // namespace vesk::xlsx
