/*
 * Pins the content of the finished workbook cell by cell: formula texts, the values cached beside
 * them, styles, filters, hidden columns and sheet locks. Most tests run a catalog through Build,
 * pick sheets by name and compare them with a table of expected cells; others call the layout,
 * evaluation and text helpers directly. Formulas on one sheet address fixed columns and rows of
 * another, so a moved column or first row shows up in several tests at once. Nothing recalculates
 * the workbook here, so a formula and its cached value need separate expectations.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "exceptionbook/exceptionbook.hpp"
#include "exceptionbook/fixtures.hpp"
#include "exceptionbook/workbook_internal.hpp"
#include "support/environment.hpp"
#include "xlsx/xlsx.hpp"

namespace vesk::exceptionbook {
namespace {

using namespace testing_fixtures;

// 40 Security NFRs, 30 link rows and 119 requirements with only the STRIDE
// threats: exLast 45, lkLast 31, ctLast 120 and T = 6.
struct SizedCatalog {
  std::vector<securitynfr::NFR> nfrs;
  std::vector<nfrlink::LinkRow> links;
  std::vector<requirementcatalog::Requirement> requirements;
  // The three counts differ, so a range that ends at another sheet's last row shows in the formula
  // text. K31 to K40 have no link, and AC-31 to AC-119 are never linked.
  SizedCatalog() {
    for (int i = 1; i <= 40; ++i) nfrs.push_back(Nfr("K" + std::to_string(i), std::to_string(i), 1 + i % 5));
    for (int i = 1; i <= 119; ++i)
      requirements.push_back(Req("AC-" + std::to_string(i), {.c = i % 2 == 0}, {"Spoofing"}));
    for (int i = 1; i <= 30; ++i) links.push_back(Link("K" + std::to_string(i), "AC-" + std::to_string(i)));
  }
};

// The catalog is local and gone when this returns, so the build must own everything its sheets
// show.
WorkbookBuild BuildFixture(const Exercise& exercise) {
  Catalog catalog;
  return Build(catalog.nfrs, catalog.links, catalog.requirements, exercise);
}

// Searches in tab order. A missing name is recorded as a failure and the first sheet is returned,
// so the caller still gets a valid reference and the test goes on; later failures may then only
// follow from the first. The reference points into the book, which must outlive it.
const xlsx::Sheet& SheetNamed(const xlsx::Workbook& book, std::string_view name) {
  for (std::size_t i = 0; i < book.SheetCount(); ++i) {
    if (book.SheetAt(i).Name() == name) return book.SheetAt(i);
  }
  ADD_FAILURE() << "no sheet " << name;
  return book.SheetAt(0);
}

TEST(WorkbookBuild, AddsTheNineSheetsInTabOrderAndOpensOnExceptions) {
  WorkbookBuild built = BuildFixture(Exceptions({"N1"}));
  std::vector<std::string> names;
  for (std::size_t i = 0; i < built.Workbook.SheetCount(); ++i) names.push_back(built.Workbook.SheetAt(i).Name());
  EXPECT_EQ(names, (std::vector<std::string>{"How to use", "Exceptions", "Summary", "Selected NFRs",
                                             "Selected requirements", "DORA", "Links", "Requirements", "DORA data"}));
  // Sheet positions count from 0, so 1 is the Exceptions sheet, the second tab.
  EXPECT_EQ(built.Workbook.Active, 1);
  EXPECT_EQ(built.Result.Selected, 1);
  std::ostringstream out;
  EXPECT_TRUE(built.Workbook.Write(out).ok());
}

// The data of Exceptions starts in row 6 and that of Links and Requirements in row 2, so n rows
// end at 5 + n and 1 + n: 40 NFRs end at 45, 30 links at 31 and 119 requirements at 120. No rows
// and one row give the same end, which keeps a range from running backwards, such as from row 6 to
// row 5.
TEST(WorkbookLayout, FollowsTheRowCountsWithOneRowForAnEmptyList) {
  const struct {
    const char* name;
    int nfrs, links, requirements;
    int exLast, lkLast, ctLast;
  } cases[] = {
      {"empty catalogs", 0, 0, 0, 6, 2, 2},
      {"one of each", 1, 1, 1, 6, 2, 2},
      {"forty NFRs", 40, 30, 119, 45, 31, 120},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    evaluation ev;
    // Only the sizes matter to the layout, so default rows are enough.
    ev.nfrs.resize(c.nfrs);
    ev.links.resize(c.links);
    ev.requirements.resize(c.requirements);
    ev.threatList.assign(strideThreats.begin(), strideThreats.end());
    const layout lay = layoutOf(ev);
    EXPECT_EQ(lay.exLast, c.exLast);
    EXPECT_EQ(lay.lkLast, c.lkLast);
    EXPECT_EQ(lay.ctLast, c.ctLast);
    EXPECT_EQ(lay.threatCount, 6);
    // The threat columns push the later ones to the right. On Requirements the excepted column is
    // 10 plus the threat count, here 16; on Exceptions the last column is 18 plus the count, here
    // 24.
    EXPECT_EQ(lay.exceptedCol, 16);
    EXPECT_EQ(lay.exLastCol(), 24);
    // The helpers take a column number and return an absolute range with its sheet name: 11
    // becomes column K. Formulas on other sheets can use the result as it stands.
    EXPECT_EQ(lay.ex(11), "Exceptions!$K$6:$K$" + std::to_string(c.exLast));
    EXPECT_EQ(lay.lk(5), "Links!$E$2:$E$" + std::to_string(c.lkLast));
    EXPECT_EQ(lay.ct(1), "Requirements!$A$2:$A$" + std::to_string(c.ctLast));
  }
}

// Compares whole formula texts at sampled cells, so a shifted column, a wrong last row or a
// changed comparison fails. Rows 3 and 7 are sampled as well as the first data rows, because their
// relative references must have moved along.
TEST(WorkbookFormulas, MatchTheDocumentedTextsWithExactForKeys) {
  SizedCatalog catalog;
  WorkbookBuild built = Build(catalog.nfrs, catalog.links, catalog.requirements, Exceptions({"K1"}));
  const xlsx::Workbook& book = built.Workbook;
  // Security NFR keys are compared with EXACT because a plain equals sign ignores letter case in a
  // spreadsheet, and two keys may differ only there. Ranges such as E$2:E3 are fixed at the top
  // and grow downwards. A count of 1 over such a range marks the first occurrence: a second row
  // with the same key and requirement counts 2 and gets 0, so a pair is linked once. The same
  // device numbers the excepted links and the selected NFRs.
  const struct {
    const char* sheet;
    int row, col;
    // The text is held without the leading equals sign. The factor formula gives 0.5 for a partial
    // and 1 for a full exception, and the weight of the selection multiplies by it, so an NFR of
    // weight 4 adds 2 when partial.
    const char* formula;
  } cases[] = {
      {"Links", 2, 10, "IF(I2=1,SUMPRODUCT(EXACT(Exceptions!$K$6:$K$45,A2)*Exceptions!$M$6:$M$45),0)"},
      {"Links", 2, 17, "IFERROR(INDEX(Requirements!$J$2:$J$120,MATCH(E2,Requirements!$A$2:$A$120,0)),0)"},
      {"Links", 3, 9, "IF(AND(H3=1,A3<>\"\",E3<>\"\",SUMPRODUCT(EXACT(A$2:A3,A3)*(E$2:E3=E3)*(H$2:H3=1))=1),1,0)"},
      {"Links", 3, 11, "IF(AND(J3=1,SUMPRODUCT((E$2:E3=E3)*(J$2:J3=1))=1),1,0)"},
      {"Links", 3, 12, "IF(J3=1,SUM(J$2:J3),0)"},
      {"Links", 2, 13, "IFERROR(INDEX(Requirements!$F$2:$F$120,MATCH(E2,Requirements!$A$2:$A$120,0))&\"\",\"\")"},
      {"Links", 2, 16, "IFERROR(INDEX(Requirements!$I$2:$I$120,MATCH(E2,Requirements!$A$2:$A$120,0))&\"\",\"\")"},
      {"Requirements", 2, 16, "IF(SUMPRODUCT((Links!$E$2:$E$31=A2)*Links!$J$2:$J$31)>0,1,0)"},
      {"Exceptions", 2, 1, "\"Scope: \"&Summary!$B$5&\" of \"&Summary!$B$8&\" Security NFRs\""},
      {"Exceptions", 3, 1,
       "\"Exceptions: \"&Summary!$B$6&\" | Linked Requirements: \"&Summary!$B$7&\" | C: \"&Summary!$E$11&\" | I: "
       "\"&Summary!$E$12&\" | A: \"&Summary!$E$13"},
      {"Exceptions", 7, 6, "SUMPRODUCT(EXACT(Links!$A$2:$A$31,K7)*Links!$I$2:$I$31)"},
      {"Exceptions", 7, 12, "IF(A7=\"Yes\",1,0)"},
      {"Exceptions", 7, 13, "IF(AND(OR(B7=\"Full\",B7=\"Partial\"),L7=1),1,0)"},
      {"Exceptions", 7, 14, "IF(M7=1,IF(B7=\"Partial\",0.5,1),0)"},
      {"Exceptions", 7, 15, "IF(M7=1,SUM(M$6:M7),0)"},
      {"Exceptions", 7, 16,
       "IF(SUMPRODUCT(EXACT(Links!$A$2:$A$31,K7)*Links!$I$2:$I$31*(LEN(TRIM(Links!$M$2:$M$31))>0))>0,1,0)"},
      {"Exceptions", 7, 18,
       "IF(SUMPRODUCT(EXACT(Links!$A$2:$A$31,K7)*Links!$I$2:$I$31*(LEN(TRIM(Links!$O$2:$O$31))>0))>0,1,0)"},
      {"Exceptions", 7, 19, "IF(SUMPRODUCT(EXACT(Links!$A$2:$A$31,K7)*Links!$I$2:$I$31*Links!$Q$2:$Q$31)>0,1,0)"},
      {"Exceptions", 7, 24, "IF(SUMPRODUCT(EXACT(Links!$A$2:$A$31,K7)*Links!$I$2:$I$31*Links!$V$2:$V$31)>0,1,0)"},
      {"Summary", 5, 2, "SUM(Exceptions!$L$6:$L$45)"},
      {"Summary", 6, 2, "SUM(Exceptions!$M$6:$M$45)"},
      {"Summary", 7, 2, "SUM(Links!$K$2:$K$31)"},
      {"Summary", 8, 2, "SUMPRODUCT((LEN(Exceptions!$K$6:$K$45)>0)*1)"},
      {"Summary", 11, 2, "SUMPRODUCT(Exceptions!$L$6:$L$45*Exceptions!$E$6:$E$45*Exceptions!$P$6:$P$45)"},
      {"Summary", 12, 3, "SUMPRODUCT(Exceptions!$N$6:$N$45*Exceptions!$E$6:$E$45*Exceptions!$Q$6:$Q$45)"},
      {"Summary", 13, 4, "ROUND(IF(B13=0,0,C13/B13),2)"},
      {"Summary", 11, 5, "SUMPRODUCT(Requirements!$P$2:$P$120*(LEN(TRIM(Requirements!$F$2:$F$120))>0))"},
      {"Summary", 16, 2, "SUMPRODUCT(Exceptions!$L$6:$L$45*Exceptions!$E$6:$E$45*Exceptions!$S$6:$S$45)"},
      {"Summary", 21, 5, "SUMPRODUCT(Requirements!$P$2:$P$120*Requirements!$O$2:$O$120)"},
      {"Summary", 24, 2, "SUMPRODUCT(Exceptions!$N$6:$N$45*Exceptions!$E$6:$E$45)"},
      {"Summary", 25, 2, "SUMPRODUCT(Exceptions!$L$6:$L$45*Exceptions!$E$6:$E$45)"},
      {"Summary", 26, 2, "ROUND(IF(B25=0,0,B24/B25),2)"},
      {"Summary", 27, 2, "IF(B6=0,\"\",ROUND(B24/B6,2))"},
      {"Summary", 30, 2, "SUMPRODUCT(Exceptions!$L$6:$L$45*(Exceptions!$E$6:$E$45=A30))"},
      {"Summary", 34, 3, "SUMPRODUCT(Exceptions!$M$6:$M$45*(Exceptions!$E$6:$E$45=A34))"},
  };
  // The trace label turns column and row into a cell reference, so a failing line can be found
  // directly in the workbook.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sheet) + "!" + xlsx::Ref(c.col, c.row));
    EXPECT_EQ(SheetNamed(book, c.sheet).Formula(c.row, c.col), c.formula);
  }
}

// Covers the ways scope and exception can combine, with the flags each pair must cache. An
// exception counts only inside the scope: N4 is excepted but out of scope, so its Exception cell,
// its factor and its order are all empty or zero.
TEST(ExceptionsSheet, ShowsTheInputsAndCachesTheFlagsOfEachRow) {
  Exercise exercise = Scoped({"N1", "N2", "N3"}, {"N1", "N2", "N4"}, {"N2"});
  exercise.Descriptions["N2"] = "  only the admin path ";
  WorkbookBuild built = BuildFixture(exercise);
  const xlsx::Sheet& sheet = SheetNamed(built.Workbook, "Exceptions");
  // NFR order by id: N1 ("1"), N2 ("2"), N3 ("10"), N4 ("NFR-4").
  const struct {
    int row;
    const char* key;
    const char* scope;
    const char* exception;
    double inScope, selected, factor, order, linked;
  } cases[] = {
      {6, "N1", "Yes", "Full", 1, 1, 1, 1, 2},
      {7, "N2", "Yes", "Partial", 1, 1, 0.5, 2, 1},
      {8, "N3", "Yes", "", 1, 0, 0, 0, 1},
      {9, "N4", "", "", 0, 0, 0, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(sheet.CellAt(c.row, 11).text, c.key);
    EXPECT_EQ(sheet.CellAt(c.row, 1).text, c.scope);
    EXPECT_EQ(sheet.CellAt(c.row, 1).style, xlsx::StyleInput);
    EXPECT_EQ(sheet.CellAt(c.row, 2).text, c.exception);
    EXPECT_EQ(sheet.CellAt(c.row, 2).style, xlsx::StyleInput);
    EXPECT_EQ(sheet.CellAt(c.row, 12).number, c.inScope);
    EXPECT_EQ(sheet.CellAt(c.row, 13).number, c.selected);
    EXPECT_EQ(sheet.CellAt(c.row, 14).number, c.factor);
    EXPECT_EQ(sheet.CellAt(c.row, 15).number, c.order);
    EXPECT_EQ(sheet.CellAt(c.row, 6).number, c.linked);
  }
  // A description typed for a partial exception loses its outer blanks, while the text shown for a
  // full one keeps them.
  EXPECT_EQ(sheet.CellAt(7, 8).text, "only the admin path");
  EXPECT_EQ(sheet.CellAt(6, 8).text, "description of  N1 ");  // as stored
  EXPECT_EQ(sheet.CellAt(2, 1).text, "Scope: 3 of 4 Security NFRs");
  EXPECT_EQ(sheet.CellAt(2, 1).kind, xlsx::kindFormulaText);
  // N1 has two links and N2 one, three in all, yet only two requirements are counted, because a
  // requirement shared by several excepted NFRs is counted at its first link.
  EXPECT_EQ(sheet.CellAt(3, 1).text, "Exceptions: 2 | Linked Requirements: 2 | C: 1 | I: 1 | A: 1");
  EXPECT_EQ(sheet.CellAt(5, 19).text, "Touches Spoofing");
  // Two threats beyond STRIDE take columns 25 and 26. The lower-case spoofing has a column of its
  // own beside Spoofing in column 19, so threat names are told apart by letter case. With eight
  // threats the sheet ends at 18 + 8 = 26, column Z, as the filter range below shows.
  EXPECT_EQ(sheet.CellAt(5, 25).text, "Touches Phishing");
  EXPECT_EQ(sheet.CellAt(5, 26).text, "Touches spoofing");
  EXPECT_EQ(sheet.Filter(), "A5:Z9");
  // The helper columns from K to the last threat column are hidden and their neighbours on both
  // sides are not. A further threat must widen the hidden block with it.
  EXPECT_FALSE(sheet.Hidden(10));
  EXPECT_TRUE(sheet.Hidden(11));
  EXPECT_TRUE(sheet.Hidden(26));
  EXPECT_FALSE(sheet.Hidden(27));
  // The sheet has to stay unlocked because scope, exceptions and comments are typed here.
  EXPECT_FALSE(sheet.Protected());
}

// The key is trimmed too, and it stays text although it looks like a number, since the EXACT
// comparisons on other sheets work on its text.
TEST(ExceptionsSheet, TrimsTheDomainAndKeepsTheSummaryAsStored) {
  std::vector<securitynfr::NFR> nfrs = {Nfr(" 12 ", "1", 3, "  spaced summary ", "  Access  ")};
  WorkbookBuild built = Build(nfrs, {}, {}, Exercise{});
  const xlsx::Sheet& sheet = SheetNamed(built.Workbook, "Exceptions");
  EXPECT_EQ(sheet.CellAt(6, 3).text, "  spaced summary ");
  EXPECT_EQ(sheet.CellAt(6, 4).text, "Access");
  EXPECT_EQ(sheet.CellAt(6, 11).text, "12");
  EXPECT_EQ(sheet.CellAt(6, 11).kind, xlsx::kindText);
}

// With no data the Exceptions sheet still gets row 6 with its two input cells, while Links and
// Requirements hold only their header. The ranges in the formulas cover one row all the same, so
// Links ends at row 2 in a formula although the sheet has one row.
TEST(WorkbookBuild, GivesEmptyCatalogsOneRowRangesAndStyledInputCells) {
  WorkbookBuild built = Build({}, {}, {}, Exercise{});
  const xlsx::Workbook& book = built.Workbook;
  const xlsx::Sheet& exceptions = SheetNamed(book, "Exceptions");
  EXPECT_EQ(exceptions.CellAt(6, 1).style, xlsx::StyleInput);
  EXPECT_EQ(exceptions.CellAt(6, 2).style, xlsx::StyleInput);
  EXPECT_EQ(exceptions.Size().rows, 6);
  EXPECT_EQ(exceptions.Filter(), "A5:X6");
  EXPECT_EQ(SheetNamed(book, "Links").Size().rows, 1);
  EXPECT_EQ(SheetNamed(book, "Requirements").Size().rows, 1);
  EXPECT_EQ(SheetNamed(book, "Requirements").Filter(), "A1:P2");
  EXPECT_TRUE(SheetNamed(book, "Links").Protected());
  EXPECT_TRUE(SheetNamed(book, "Requirements").Protected());
  const xlsx::Sheet& summary = SheetNamed(book, "Summary");
  EXPECT_EQ(summary.Formula(5, 2), "SUM(Exceptions!$L$6:$L$6)");
  EXPECT_EQ(summary.Formula(7, 2), "SUM(Links!$K$2:$K$2)");
  EXPECT_EQ(summary.Formula(11, 5), "SUMPRODUCT(Requirements!$P$2:$P$2*(LEN(TRIM(Requirements!$F$2:$F$2))>0))");
  // With no exceptions the formula takes its empty branch instead of dividing by zero, so the
  // cache holds text, not the number 0. The cell keeps its decimal style for the moment a number
  // appears.
  const xlsx::Cell average = summary.CellAt(27, 2);
  EXPECT_EQ(average.kind, xlsx::kindFormulaText);
  EXPECT_EQ(average.text, "");
  EXPECT_EQ(average.style, xlsx::StyleDecimal);
}

// The weights of N1 to N4 are 5, 3, 4 and 2, and a partial exception counts half. N2 full and N3
// partial give 3 + 4 × 0.5 = 5. The average divides by the number of exceptions, not by the sum of
// their factors: 5 / 2 = 2.5. In the last case 5 + 3 + 2 = 10 over three exceptions is rounded to
// 3.33.
TEST(SummarySheet, CachesTheSelectionWeightAndItsAverage) {
  const struct {
    const char* name;
    std::vector<std::string> keys, partial;
    double selection, average;
  } cases[] = {
      {"weights 3 full and 4 partial", {"N2", "N3"}, {"N3"}, 5, 2.5},
      {"weights 5 partial, 3 and 2", {"N1", "N2", "N4"}, {"N1"}, 7.5, 2.5},
      {"weights 4, 3 and 2", {"N3", "N2", "N4"}, {}, 9, 3},
      {"weights 5, 3 and 4 partial", {"N1", "N2", "N3"}, {"N3"}, 10, 3.33},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkbookBuild built = BuildFixture(Exceptions(c.keys, c.partial));
    const xlsx::Sheet& summary = SheetNamed(built.Workbook, "Summary");
    // T = 8: the selection weight in row 26, the average in row 29.
    EXPECT_EQ(summary.CellAt(26, 2).number, c.selection);
    EXPECT_EQ(summary.CellAt(29, 2).kind, xlsx::kindFormula);
    EXPECT_DOUBLE_EQ(summary.CellAt(29, 2).number, c.average);
  }
}

// Threats fill the rows from 16 on, so everything below moves with their number T: the total
// weight band stands at 17 + T, the selection weight at 18 + T, the average at 21 + T and the
// weight table at 23 + T. With T = 8 these are rows 25, 26, 29 and 31; the formulas test has T = 6
// and finds the average in row 27.
TEST(SummarySheet, PlacesTheRowsBelowTheThreatTableByTheThreatCount) {
  WorkbookBuild built = BuildFixture(Exceptions({"N1"}));  // T = 8: Phishing and spoofing join
  const xlsx::Sheet& summary = SheetNamed(built.Workbook, "Summary");
  const struct {
    int row;
    const char* label;
    xlsx::Style style;
  } cases[] = {
      {4, "Scope and selection", xlsx::StyleBand},
      {10, "CIA coverage", xlsx::StyleBand},
      {15, "Threat coverage", xlsx::StyleBand},
      {16, "Spoofing", xlsx::StyleDefault},
      {22, "Phishing", xlsx::StyleDefault},
      {23, "spoofing", xlsx::StyleDefault},
      {25, "Total weight (minor)", xlsx::StyleBand},
      {26, "Weight of the selection", xlsx::StyleDefault},
      {29, "Average weight of a selected NFR", xlsx::StyleDefault},
      {31, "Weight", xlsx::StyleBand},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(summary.CellAt(c.row, 1).text, c.label);
    EXPECT_EQ(summary.CellAt(c.row, 1).style, c.style);
  }
  EXPECT_EQ(summary.CellAt(31, 5).style, xlsx::StyleBand);
  EXPECT_EQ(summary.CellAt(10, 4).text, "Share");
  // The weight table has one line for each weight from 1 to 5, right under its band. The formulas
  // there read the weight from column A, so these cells must be numbers.
  EXPECT_EQ(summary.CellAt(32, 1).number, 1);
  EXPECT_EQ(summary.CellAt(36, 1).number, 5);
  EXPECT_EQ(summary.CellAt(11, 4).style, xlsx::StylePercent);
  EXPECT_EQ(summary.CellAt(28, 2).style, xlsx::StylePercent);
  EXPECT_EQ(summary.CellAt(11, 2).style, xlsx::StyleLeft);
}

// A link may name a requirement that the catalog lacks. Its name and family then come from the
// link row, the lookups of ratings and threats fall back to empty text, and its threat flags to 0.
// The link still counts as excepted and as a new requirement.
TEST(LinksSheet, KeepsTheStoredNameOfAnUnknownRequirementAndCachesEmptyRatings) {
  WorkbookBuild built = BuildFixture(Exceptions({"N4", "N1"}));
  const xlsx::Sheet& links = SheetNamed(built.Workbook, "Links");
  // Link order: N1's two rows, N2's two, N3, N4, then GHOST.
  int ghost = 0;
  for (int r = 2; r <= links.Size().rows; ++r) {
    if (links.CellAt(r, 5).text == "ZZ-9") ghost = r;
  }
  ASSERT_GT(ghost, 0);
  EXPECT_EQ(links.CellAt(ghost, 6).text, "Ghost");
  EXPECT_EQ(links.CellAt(ghost, 7).text, "ZZ");
  for (int col = 13; col <= 16; ++col) {
    EXPECT_EQ(links.CellAt(ghost, col).kind, xlsx::kindFormulaText);
    EXPECT_EQ(links.CellAt(ghost, col).text, "");
  }
  EXPECT_EQ(links.CellAt(ghost, 10).number, 1);  // excepted
  EXPECT_EQ(links.CellAt(ghost, 11).number, 1);  // a new requirement
  EXPECT_EQ(links.CellAt(ghost, 17).number, 0);
  EXPECT_EQ(links.CellAt(1, 17).text, "Spoofing");
  EXPECT_EQ(links.CellAt(1, 9).text, "Linked");
}

// Cloud makes seven threats, so the excepted column moves from 16 to 17 and the filter reaches Q.
// The threat flags are plain numbers, because this sheet is the source that the Links lookups
// read. The stored type Control Enhancement is shown under another label.
TEST(RequirementsSheet, ShowsTheTypeLabelThreatFlagsAndExceptedColumn) {
  std::vector<requirementcatalog::Requirement> requirements = {Req("AC-1", {.c = true}, {"Tampering", "Cloud"}),
                                                               Req("AC-2")};
  requirements[0].Type = "Control Enhancement";
  requirements[0].Baselines = {"Low", "High"};
  std::vector<securitynfr::NFR> nfrs = {Nfr("N1", "1", 3)};
  std::vector<nfrlink::LinkRow> links = {Link("N1", "AC-1")};
  WorkbookBuild built = Build(nfrs, links, requirements, Exceptions({"N1"}));
  const xlsx::Sheet& sheet = SheetNamed(built.Workbook, "Requirements");
  EXPECT_EQ(sheet.CellAt(2, 4).text, "Requirement Enhancement");
  EXPECT_EQ(sheet.CellAt(2, 5).text, "Low, High");
  EXPECT_EQ(sheet.CellAt(2, 9).text, "Tampering, Cloud");
  EXPECT_EQ(sheet.CellAt(1, 16).text, "Cloud");
  EXPECT_EQ(sheet.CellAt(1, 17).text, "Excepted");
  EXPECT_EQ(sheet.CellAt(2, 11).kind, xlsx::kindNumber);
  EXPECT_EQ(sheet.CellAt(2, 11).number, 1);
  EXPECT_EQ(sheet.CellAt(2, 10).number, 0);
  EXPECT_EQ(sheet.CellAt(2, 16).number, 1);
  EXPECT_EQ(sheet.CellAt(2, 17).number, 1);
  EXPECT_EQ(sheet.CellAt(3, 17).number, 0);
  EXPECT_EQ(sheet.CellAt(3, 9).text, "");
  EXPECT_EQ(sheet.Filter(), "A1:Q3");
}

// Sets TZ for the life of the guard and puts the earlier value back after it.
class TimeZone {
 public:
  explicit TimeZone(const char* zone) : variable_("TZ", zone) {}

 private:
  testing::ScopedVariable variable_;
};

// Takes the parts of a date in UTC and gives a time point that does not depend on the zone set for
// the test.
std::chrono::system_clock::time_point Utc(int year, unsigned month, unsigned day, int hour, int minute) {
  using namespace std::chrono;
  return sys_days{std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}} + hours{hour} +
         minutes{minute};
}

// Spells out the expected sentence once, so the tests differ only in the time text and the three
// counts.
std::string DataLine(const std::string& when, int nfrs, int requirements, int links) {
  return "Data as of " + when + ": " + std::to_string(nfrs) + " Security NFRs with their weights, " +
         std::to_string(requirements) + " NIST requirements, " + std::to_string(links) +
         " links between them. It is a snapshot and does not follow later changes in the application.";
}

// The zone is an hour ahead of UTC in winter and two in summer. The last case crosses both
// midnight and the year: 23:30 on 31 December becomes 00:30 on 1 January. The cases also fix the
// format, with hours and minutes in two digits and the day without a leading zero.
TEST(GuideSheet, DatesTheDataInTheLocalZoneWithEnglishMonthNames) {
#ifdef _WIN32
  // Skipping returns from the test, so nothing below runs on Windows.
  GTEST_SKIP() << "Windows takes the zone from the system, not from TZ: LocalZone.* sets it from outside";
#endif
  const TimeZone berlin("Europe/Berlin");
  const struct {
    std::chrono::system_clock::time_point now;
    const char* text;
  } cases[] = {
      {Utc(2025, 3, 5, 13, 7), "5 March 2025 14:07 CET"},
      {Utc(2025, 7, 15, 8, 5), "15 July 2025 10:05 CEST"},
      {Utc(2025, 12, 31, 23, 30), "1 January 2026 00:30 CET"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Exercise exercise = Exceptions({"N1"});
    exercise.Now = c.now;
    WorkbookBuild built = BuildFixture(exercise);
    const xlsx::Cell line = SheetNamed(built.Workbook, "How to use").CellAt(3, 1);
    // Four NFR rows, three requirements, and six linked pairs: the unmatched
    // row and the second N1 to AC-1 row do not count.
    EXPECT_EQ(line.text, DataLine(c.text, 4, 3, 6));
    EXPECT_EQ(line.kind, xlsx::kindText);
    EXPECT_EQ(line.style, xlsx::StyleWrap);
  }
}

// The text has minute resolution and the build reads the clock by itself. The time is therefore
// taken before and after, and either text is accepted: a minute that turns between the two
// readings must not fail the test.
TEST(GuideSheet, DatesAnExerciseWithoutATimeWithTheDownloadAndCountsEmptyCatalogsAsZero) {
  const TimeZone utc("UTC");
  const std::string before = localTimeText(std::chrono::system_clock::now());
  WorkbookBuild built = Build({}, {}, {}, Exercise{});
  const std::string after = localTimeText(std::chrono::system_clock::now());
  const std::string line = SheetNamed(built.Workbook, "How to use").CellAt(3, 1).text;
  EXPECT_TRUE(line == DataLine(before, 0, 0, 0) || line == DataLine(after, 0, 0, 0)) << line;
#ifndef _WIN32
  // Windows takes the zone from the system, not from TZ.
  EXPECT_NE(before.find(" UTC"), std::string::npos) << before;
#endif
}

// Samples the fixed lines by row number, so an inserted or removed line shifts the later ones and
// fails. Row 3 is left out of the table because its text depends on the time. The empty rows 4,
// 12, 21 and 31 each stand before a section band.
TEST(GuideSheet, WritesItsFixedLinesInOneColumnWithoutFormulas) {
  WorkbookBuild built = BuildFixture(Exercise{});
  const xlsx::Sheet& guide = SheetNamed(built.Workbook, "How to use");
  const struct {
    int row;
    xlsx::Style style;
    const char* text;
  } cases[] = {
      {1, xlsx::StyleTitle, "Exceptions workbook"},
      {4, xlsx::StyleDefault, ""},
      {5, xlsx::StyleBand, "Building an exception set"},
      {7, xlsx::StyleWrap,
       "2. Set the scope of the exercise first: Yes in the Scope column (A) for every NFR the exercise covers. Clear "
       "the cell to take one out of scope. The workbook opens with the scope it was downloaded with. Downloaded with "
       "no selections, the column is empty and no NFR is in scope yet: this is where to start."},
      {8, xlsx::StyleWrap,
       "3. Choose Full or Partial in the Exception column (B) for every NFR of the scope in the exception set: Full "
       "when it is not met at all, Partial when it is met in part. Clear the cell to take one out. An NFR outside the "
       "scope is not counted, whatever its Exception cell holds."},
      {9, xlsx::StyleWrap,
       "4. Describe every partial exception in the Comments column (H): what is met and what is not. A partial "
       "exception should not be left without a description. One typed on the Exceptions page of the application "
       "comes with the workbook."},
      {12, xlsx::StyleDefault, ""},
      {13, xlsx::StyleBand, "The page's buttons, here"},
      {15, xlsx::StyleWrap,
       "Scope and Exceptions: the two steps of the page are the Scope column (A) and the Exception column (B). The "
       "three lines below work on either."},
      {18, xlsx::StyleWrap, "Clear All: clear the filter, select the column from row 6 down and press Delete."},
      {21, xlsx::StyleDefault, ""},
      {22, xlsx::StyleBand, "The sheets"},
      {31, xlsx::StyleDefault, ""},
      {32, xlsx::StyleBand, "How the numbers are worked out"},
      {39, xlsx::StyleWrap,
       "A weight can be edited on the Exceptions sheet, and the numbers follow. The Links, Requirements and DORA data "
       "sheets are locked: they hold what the application exported. A link or a rating is changed in the "
       "application, and a new workbook is downloaded. Review > Unprotect Sheet lifts the lock; there is no "
       "password."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    EXPECT_EQ(guide.CellAt(c.row, 1).text, c.text);
    EXPECT_EQ(guide.CellAt(c.row, 1).style, c.style);
  }
  EXPECT_EQ(guide.Size().rows, 39);
  EXPECT_EQ(guide.Size().cols, 1);
  // No line may hold a formula, and the row number is added to the message because the loop has no
  // trace.
  for (int r = 1; r <= 39; ++r) EXPECT_EQ(guide.CellAt(r, 1).formula, "") << r;
  EXPECT_FALSE(guide.Protected());
  EXPECT_EQ(guide.Filter(), "");
  // The text sits in a single column, and its width is visible only in the written sheet.
  EXPECT_NE(guide.xml(false, false).find("width=\"118\""), std::string::npos);
}

// The detail sheets have no macro to filter rows; each line finds its own source row. Column A
// holds the line number while it is within the count. A helper column, L or M, sums position times
// match over the order column, which yields the position because each order number above 0 occurs
// once. The other cells pass that position to INDEX. The second selected NFR in Exceptions row 7,
// for instance, has position 7 − 5 = 2.
TEST(DetailSheets, MatchTheDocumentedFormulasWithExactForKeysAndIdentifiers) {
  SizedCatalog catalog;
  WorkbookBuild built = Build(catalog.nfrs, catalog.links, catalog.requirements, Exceptions({"K1"}));
  const xlsx::Workbook& book = built.Workbook;
  // Text lookups append an empty string, because a reference to an empty cell would otherwise show
  // 0. The weight and the linked count are left bare so that they stay numbers. Columns with a
  // fallback test the trimmed length first, so a cell of blanks counts as empty.
  const struct {
    const char* sheet;
    int row, col;
    const char* formula;
  } cases[] = {
      {"Selected NFRs", 5, 1, "IF(ROW()-4<=Summary!$B$6,ROW()-4,\"\")"},
      {"Selected NFRs", 5, 12,
       "IF(A5=\"\",\"\",SUMPRODUCT((Exceptions!$O$6:$O$45=A5)*(ROW(Exceptions!$O$6:$O$45)-5)))"},
      {"Selected NFRs", 5, 3,
       "IF($L5=\"\",\"\",IF(LEN(TRIM(INDEX(Exceptions!$C$6:$C$45,$L5)))=0,\"No summary\","
       "INDEX(Exceptions!$C$6:$C$45,$L5)&\"\"))"},
      {"Selected NFRs", 5, 2, "IF($L5=\"\",\"\",INDEX(Exceptions!$K$6:$K$45,$L5)&\"\")"},
      {"Selected NFRs", 5, 5, "IF($L5=\"\",\"\",INDEX(Exceptions!$E$6:$E$45,$L5))"},
      {"Selected NFRs", 44, 7, "IF($L44=\"\",\"\",INDEX(Exceptions!$F$6:$F$45,$L44))"},
      {"Selected NFRs", 6, 9, "IF($L6=\"\",\"\",INDEX(Exceptions!$H$6:$H$45,$L6)&\"\")"},
      {"Selected requirements", 5, 1, "IF(ROW()-4<=MAX(Links!$L$2:$L$31),ROW()-4,\"\")"},
      {"Selected requirements", 5, 13, "IF(A5=\"\",\"\",SUMPRODUCT((Links!$L$2:$L$31=A5)*(ROW(Links!$L$2:$L$31)-1)))"},
      {"Selected requirements", 5, 5,
       "IF($M5=\"\",\"\",SUMPRODUCT(EXACT(Exceptions!$K$6:$K$45,INDEX(Links!$A$2:$A$31,$M5))*Exceptions!$E$6:$E$45))"},
      {"Selected requirements", 5, 9, "IF($M5=\"\",\"\",IF(LEN(TRIM(INDEX(Links!$M$2:$M$31,$M5)))=0,\"-\",\"TRUE\"))"},
      {"Selected requirements", 5, 11, "IF($M5=\"\",\"\",IF(LEN(TRIM(INDEX(Links!$O$2:$O$31,$M5)))=0,\"-\",\"TRUE\"))"},
      {"Selected requirements", 5, 7,
       "IF($M5=\"\",\"\",IF(LEN(TRIM(INDEX(Links!$F$2:$F$31,$M5)))=0,\"No requirement name\","
       "INDEX(Links!$F$2:$F$31,$M5)&\"\"))"},
      {"Selected requirements", 34, 12,
       "IF($M34=\"\",\"\",IF(LEN(TRIM(INDEX(Links!$P$2:$P$31,$M34)))=0,\"None\",INDEX(Links!$P$2:$P$31,$M34)&\"\"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sheet) + "!" + xlsx::Ref(c.col, c.row));
    EXPECT_EQ(SheetNamed(book, c.sheet).Formula(c.row, c.col), c.formula);
  }
  // One line per NFR row and per counted link.
  EXPECT_EQ(SheetNamed(book, "Selected NFRs").Size().rows, 44);
  EXPECT_EQ(SheetNamed(book, "Selected requirements").Size().rows, 34);
}

// Four Security NFRs in the id order A, B, C, D; A with every text, B with
// blank ones, D a described partial exception.
struct DetailCatalog {
  std::vector<securitynfr::NFR> nfrs;
  // A has one link, B and C none, and D two, which gives the linked counts 1, 0 and 2 of the
  // selected rows. AC-1 is shared by A and D.
  std::vector<nfrlink::LinkRow> links = {Link("A", "AC-1"), Link("D", "AC-1"), Link("D", "AC-2")};
  std::vector<requirementcatalog::Requirement> requirements = {Req("AC-1", {.c = true}), Req("AC-2")};
  DetailCatalog() {
    // The indexes below rely on this order: 0 is A and 3 is D.
    nfrs = {Nfr("A", "1", 5, "Alpha", " Net "), Nfr("B", "2", 3, "   "), Nfr("C", "3", 1, "Gamma"),
            Nfr("D", "4", 2, "Delta", "Ops")};
    nfrs[0].NISTMapping = "AC-1";
    nfrs[0].AdditionalDetails = "more";
    nfrs[0].Implementation = "done";
    nfrs[3].NISTMapping = "AC-1, AC-2";
  }
};

TEST(SelectedNFRsSheet, CachesTheSelectedRowsInExceptionsOrderWithTheirFallbacks) {
  DetailCatalog catalog;
  Exercise exercise = Exceptions({"D", "A", "B"}, {"D"});
  exercise.Descriptions["D"] = "only half";
  WorkbookBuild built = Build(catalog.nfrs, catalog.links, catalog.requirements, exercise);
  const xlsx::Sheet& sheet = SheetNamed(built.Workbook, "Selected NFRs");
  // B has only blanks or nothing in its texts, so its line shows each column's own fallback: No
  // summary in one, N/A in the others.
  const struct {
    int row;
    double ordinal, position, weight, linked;
    const char *key, *summary, *domain, *mark, *mapping, *comments, *details, *implementation;
  } cases[] = {
      {5, 1, 1, 5, 1, "A", "Alpha", "Net", "Full", "AC-1", "description of A", "more", "done"},
      {6, 2, 2, 3, 0, "B", "No summary", "N/A", "Full", "N/A", "description of B", "N/A", "N/A"},
      {7, 3, 4, 2, 2, "D", "Delta", "Ops", "Partial", "AC-1, AC-2", "only half", "N/A", "N/A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(sheet.CellAt(c.row, 1).kind, xlsx::kindFormula);
    EXPECT_EQ(sheet.CellAt(c.row, 1).number, c.ordinal);
    EXPECT_EQ(sheet.CellAt(c.row, 1).style, xlsx::StyleCenter);
    EXPECT_EQ(sheet.CellAt(c.row, 12).number, c.position);
    EXPECT_EQ(sheet.CellAt(c.row, 12).style, xlsx::StyleNote);
    EXPECT_EQ(sheet.CellAt(c.row, 5).number, c.weight);
    EXPECT_EQ(sheet.CellAt(c.row, 5).style, xlsx::StyleCenter);
    EXPECT_EQ(sheet.CellAt(c.row, 7).number, c.linked);
    // The texts and the column numbers below run in parallel, so a new column needs an entry in
    // both and a higher loop bound. Columns 5 and 7 are absent because they hold numbers.
    const char* texts[] = {c.key, c.summary, c.domain, c.mark, c.mapping, c.comments, c.details, c.implementation};
    const int cols[] = {2, 3, 4, 6, 8, 9, 10, 11};
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(sheet.CellAt(c.row, cols[i]).kind, xlsx::kindFormulaText) << cols[i];
      EXPECT_EQ(sheet.CellAt(c.row, cols[i]).text, texts[i]) << cols[i];
    }
  }
  // The fourth line waits for a fourth selection.
  for (int col = 1; col <= 12; ++col) {
    // An unused line caches empty text even in the number columns, as its formulas would give it.
    SCOPED_TRACE(col);
    EXPECT_EQ(sheet.CellAt(8, col).kind, xlsx::kindFormulaText);
    EXPECT_EQ(sheet.CellAt(8, col).text, "");
  }
  EXPECT_EQ(sheet.Size().rows, 8);
  EXPECT_EQ(sheet.CellAt(4, 12).text, "Row");
  EXPECT_EQ(sheet.CellAt(4, 9).text, "Comments");
  EXPECT_EQ(sheet.CellAt(4, 1).style, xlsx::StyleHeader);
  EXPECT_FALSE(sheet.Protected());
}

// A comparison without regard to letter case would give Ka the weights of both rows, 4 + 2 = 6,
// instead of 4. There is one line for each excepted link, not for each requirement, so AC-2
// appears under Ka and again under N3, each time with the weight of its own NFR.
TEST(SelectedRequirementsSheet, CachesTheExceptedLinksInTheirOrderWithTheWeightOfTheExactKey) {
  // Ka and KA differ only in letter case; Ka is excepted with three links,
  // one of them to an identifier the catalog lacks.
  std::vector<securitynfr::NFR> nfrs = {Nfr("Ka", "1", 4, "Summary of Ka"), Nfr("KA", "2", 2), Nfr("N3", "3", 1)};
  std::vector<requirementcatalog::Requirement> requirements = {
      Req("AC-1", {.c = true, .a = true}, {"Tampering", "Spoofing"}), Req("AC-2")};
  // A rating of blanks alone must count as no rating and show a dash.
  requirements[1].Integrity = "  ";
  std::vector<nfrlink::LinkRow> links = {Link("Ka", "AC-1"), Link("KA", "AC-1"), Link("Ka", "AC-2"), Link("Ka", "ZZ-9"),
                                         Link("N3", "AC-2")};
  // The entries are changed by index: 3 is Ka's link to ZZ-9, which now has no name to show, and 0
  // is its link to AC-1, whose identifier must appear trimmed.
  links[3].RequirementName = "";
  links[3].RequirementFamily = "ZZ";
  links[0].NFRID = " 1 ";
  links[0].RequirementName = "Stored name";
  WorkbookBuild built = Build(nfrs, links, requirements, Exceptions({"Ka", "N3"}));
  const xlsx::Sheet& sheet = SheetNamed(built.Workbook, "Selected requirements");
  const xlsx::Sheet& linkSheet = SheetNamed(built.Workbook, "Links");
  // AC-1 was given Tampering before Spoofing, yet the expected text has them the other way round,
  // in STRIDE order.
  const struct {
    const char *key, *requirement, *name, *family, *c, *i, *a, *threats;
    double weight;
  } cases[] = {
      {"Ka", "AC-1", "Stored name", "", "TRUE", "-", "TRUE", "Spoofing, Tampering", 4},
      {"Ka", "AC-2", "No requirement name", "", "-", "-", "-", "None", 4},
      {"Ka", "ZZ-9", "No requirement name", "ZZ", "-", "-", "-", "None", 4},
      {"N3", "AC-2", "No requirement name", "", "-", "-", "-", "None", 1},
  };
  for (int k = 0; k < 4; ++k) {
    const auto& c = cases[k];
    const int r = 5 + k;
    SCOPED_TRACE(std::string(c.key) + " " + c.requirement);
    EXPECT_EQ(sheet.CellAt(r, 1).number, k + 1);
    // The Row cell points at the Links row with the same Order.
    const int position = static_cast<int>(sheet.CellAt(r, 13).number);
    EXPECT_EQ(linkSheet.CellAt(position + 1, 12).number, k + 1);
    EXPECT_EQ(linkSheet.CellAt(position + 1, 5).text, c.requirement);
    EXPECT_EQ(sheet.CellAt(r, 2).text, c.key);
    EXPECT_EQ(sheet.CellAt(r, 6).text, c.requirement);
    EXPECT_EQ(sheet.CellAt(r, 7).text, c.name);
    EXPECT_EQ(sheet.CellAt(r, 8).text, c.family);
    EXPECT_EQ(sheet.CellAt(r, 9).text, c.c);
    EXPECT_EQ(sheet.CellAt(r, 10).text, c.i);
    EXPECT_EQ(sheet.CellAt(r, 11).text, c.a);
    EXPECT_EQ(sheet.CellAt(r, 12).text, c.threats);
    EXPECT_EQ(sheet.CellAt(r, 5).kind, xlsx::kindFormula);
    EXPECT_EQ(sheet.CellAt(r, 5).number, c.weight);
  }
  EXPECT_EQ(sheet.CellAt(5, 3).text, "1");
  EXPECT_EQ(sheet.CellAt(5, 4).text, "No summary");  // the link row has no stored summary
  // Five counted links, four of them excepted.
  EXPECT_EQ(sheet.Size().rows, 9);
  for (int col = 1; col <= 13; ++col) {
    SCOPED_TRACE(col);
    EXPECT_EQ(sheet.CellAt(9, col).kind, xlsx::kindFormulaText);
    EXPECT_EQ(sheet.CellAt(9, col).text, "");
  }
  EXPECT_EQ(sheet.CellAt(4, 13).text, "Row");
}

// Two requirements with five citations: N1, in scope and excepted, reaches
// DORA Articles 5 and 9; N2, out of scope, reaches Article 28, a chapter with
// an article range and an RTS article.
struct DORACatalog {
  std::vector<securitynfr::NFR> nfrs = {Nfr("N1", "1", 3), Nfr("N2", "2", 2)};
  std::vector<requirementcatalog::Requirement> requirements = {
      WithReferences(Req("AC-1"), JsonText("DORA Article 5 Governance; Article 9")),
      WithReferences(Req("AC-2"), JsonText("DORA Article 28 Third parties; Chapter II (Articles 5-16) ICT risk; "
                                           "RTS on ICT risk management framework Article 5")),
  };
  std::vector<nfrlink::LinkRow> links = {Link("N1", "AC-1"), Link("N2", "AC-2")};

  // Often called on a temporary, so the build must not refer back to the catalog's lists.
  WorkbookBuild Built() const { return Build(nfrs, links, requirements, Scoped({"N1"}, {"N1"})); }
};

// The headline counts sum up by kind: 1 for DORA and 2 for RTS in column E of the data sheet. Only
// N1 is in scope, so two of the five citations count. The sheet name stands in single quotes in
// the formulas because it contains a space.
TEST(DORASheet, ShowsTheCitationsWithAnNFRInScopeInTheDataOrder) {
  const WorkbookBuild built = DORACatalog().Built();
  const xlsx::Sheet& sheet = SheetNamed(built.Workbook, "DORA");
  EXPECT_EQ(sheet.CellAt(3, 1).text,
            "Security NFRs in scope: 1 | Exceptions: 1 | DORA references: 2 in scope, 2 with exceptions | RTS "
            "references: 0 in scope, 0 with exceptions");
  EXPECT_EQ(sheet.Formula(3, 1),
            "\"Security NFRs in scope: \"&Summary!$B$5&\" | Exceptions: \"&Summary!$B$6&\" | DORA references: "
            "\"&SUMPRODUCT(('DORA data'!$E$2:$E$6=1)*('DORA data'!$F$2:$F$6>0))&\" in scope, "
            "\"&SUMPRODUCT(('DORA data'!$E$2:$E$6=1)*('DORA data'!$H$2:$H$6>0))&\" with exceptions | RTS references: "
            "\"&SUMPRODUCT(('DORA data'!$E$2:$E$6=2)*('DORA data'!$F$2:$F$6>0))&\" in scope, "
            "\"&SUMPRODUCT(('DORA data'!$E$2:$E$6=2)*('DORA data'!$H$2:$H$6>0))&\" with exceptions\"");
  EXPECT_EQ(
      sheet.Formula(5, 3),
      "IF($I5=\"\",\"\",IF(LEN(TRIM(INDEX('DORA data'!$C$2:$C$6,$I5)))=0,\"-\",INDEX('DORA data'!$C$2:$C$6,$I5)&\"\"))");
  EXPECT_EQ(sheet.Formula(5, 1), "IF(ROW()-4<=MAX('DORA data'!$J$2:$J$6),ROW()-4,\"\")");
  EXPECT_EQ(sheet.Formula(5, 9),
            "IF(A5=\"\",\"\",SUMPRODUCT(('DORA data'!$J$2:$J$6=A5)*(ROW('DORA data'!$J$2:$J$6)-1)))");
  EXPECT_EQ(sheet.Formula(9, 8), "IF($I9=\"\",\"\",INDEX('DORA data'!$I$2:$I$6,$I9))");
  // Article 9 has no title in its citation and shows a dash. Each position equals its line number
  // here, because the two citations in scope are also the first two in the data.
  const struct {
    int row;
    const char *regulation, *article, *title;
    double position;
  } cases[] = {
      {5, "DORA", "Article 5", "Governance", 1},
      {6, "DORA", "Article 9", "-", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.article);
    EXPECT_EQ(sheet.CellAt(c.row, 1).number, c.row - 4);
    EXPECT_EQ(sheet.CellAt(c.row, 2).text, c.regulation);
    EXPECT_EQ(sheet.CellAt(c.row, 3).text, c.article);
    EXPECT_EQ(sheet.CellAt(c.row, 4).text, c.title);
    EXPECT_EQ(sheet.CellAt(c.row, 9).number, c.position);
    const double figures[] = {1, 1, 1, 1};  // NFRs in scope, requirements in scope, exceptions, missed
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(sheet.CellAt(c.row, 5 + i).kind, xlsx::kindFormula);
      EXPECT_EQ(sheet.CellAt(c.row, 5 + i).number, figures[i]) << i;
    }
  }
  // Five citations give five lines; the three reached from outside the scope wait.
  EXPECT_EQ(sheet.Size().rows, 9);
  // These lines exist so that widening the scope in the spreadsheet can fill them without adding
  // rows.
  for (int r = 7; r <= 9; ++r) {
    for (int col = 1; col <= 9; ++col) {
      EXPECT_EQ(sheet.CellAt(r, col).kind, xlsx::kindFormulaText) << r << "," << col;
      EXPECT_EQ(sheet.CellAt(r, col).text, "") << r << "," << col;
    }
  }
  EXPECT_EQ(sheet.CellAt(4, 8).text, "Missed Requirements");
}

// Follows the chain from scope to citation. The reach list joins a requirement to an NFR and flags
// whether that NFR is in scope; the requirement pairs turn this into one flag for each
// requirement; the citation table sums the flags. N1 is in scope, so AC-1 is flagged and citations
// 1 and 2 count 1 each. N2 is not, so citations 3 to 5 count 0 and get no order number.
TEST(DORADataSheet, WritesTheFourTablesSideBySideWithExactKeyFlags) {
  const WorkbookBuild built = DORACatalog().Built();
  const xlsx::Sheet& sheet = SheetNamed(built.Workbook, "DORA data");
  const struct {
    int row;
    const char *regulation, *article, *title;
    double kind, nfrsInScope, order;
  } citations[] = {
      {2, "DORA", "Article 5", "Governance", 1, 1, 1},
      {3, "DORA", "Article 9", "", 1, 1, 2},
      {4, "DORA", "Article 28", "Third parties", 1, 0, 0},
      {5, "DORA", "Chapter II (Articles 5-16)", "ICT risk", 1, 0, 0},
      {6, "RTS on ICT risk management framework", "Article 5", "", 2, 0, 0},
  };
  for (const auto& c : citations) {
    SCOPED_TRACE(c.row);
    EXPECT_EQ(sheet.CellAt(c.row, 1).kind, xlsx::kindNumber);
    EXPECT_EQ(sheet.CellAt(c.row, 1).number, c.row - 1);
    EXPECT_EQ(sheet.CellAt(c.row, 2).text, c.regulation);
    EXPECT_EQ(sheet.CellAt(c.row, 3).text, c.article);
    EXPECT_EQ(sheet.CellAt(c.row, 4).text, c.title);
    EXPECT_EQ(sheet.CellAt(c.row, 5).number, c.kind);
    EXPECT_EQ(sheet.CellAt(c.row, 6).number, c.nfrsInScope);
    EXPECT_EQ(sheet.CellAt(c.row, 10).number, c.order);
  }
  // Citation numbers are compared with a plain equals sign, keys and requirement identifiers with
  // EXACT. The order in column J is a running count of the citations in scope, so gaps in the
  // scope leave no gaps in the numbering.
  const struct {
    int row, col;
    const char* formula;
  } formulas[] = {
      {2, 6, "SUMPRODUCT(($M$2:$M$6=A2)*$N$2:$N$6)"},
      {3, 7, "SUMPRODUCT(($R$2:$R$6=A3)*$S$2:$S$6)"},
      {4, 8, "SUMPRODUCT(($M$2:$M$6=A4)*$O$2:$O$6)"},
      {5, 9, "SUMPRODUCT(($R$2:$R$6=A5)*$T$2:$T$6)"},
      {6, 10, "IF(F6>0,SUMPRODUCT((F$2:F6>0)*1),0)"},
      {2, 14, "SUMPRODUCT(EXACT(Exceptions!$K$6:$K$7,L2)*Exceptions!$L$6:$L$7)"},
      {2, 15, "SUMPRODUCT(EXACT(Exceptions!$K$6:$K$7,L2)*Exceptions!$M$6:$M$7)"},
      {2, 19, "IF(SUMPRODUCT(EXACT($V$2:$V$3,Q2)*$X$2:$X$3)>0,1,0)"},
      {2, 20, "IF(SUMPRODUCT(EXACT(Links!$E$2:$E$3,Q2)*Links!$J$2:$J$3)>0,1,0)"},
      {3, 24, "SUMPRODUCT(EXACT(Exceptions!$K$6:$K$7,W3)*Exceptions!$L$6:$L$7)"},
  };
  for (const auto& f : formulas) {
    SCOPED_TRACE(xlsx::Ref(f.col, f.row));
    EXPECT_EQ(sheet.Formula(f.row, f.col), f.formula);
  }
  // The NFR pairs, the requirement pairs and the reach list.
  const struct {
    int row, col;
    const char* text;
    double number;
  } cells[] = {
      {2, 12, "N1", 0},    {2, 13, nullptr, 1}, {2, 14, nullptr, 1}, {2, 15, nullptr, 1}, {4, 12, "N2", 0},
      {4, 13, nullptr, 3}, {4, 14, nullptr, 0}, {4, 15, nullptr, 0}, {6, 12, "N2", 0},    {6, 13, nullptr, 5},
      {2, 17, "AC-1", 0},  {2, 18, nullptr, 1}, {2, 19, nullptr, 1}, {2, 20, nullptr, 1}, {6, 17, "AC-2", 0},
      {6, 18, nullptr, 5}, {6, 19, nullptr, 0}, {6, 20, nullptr, 0}, {2, 22, "AC-1", 0},  {2, 23, "N1", 0},
      {2, 24, nullptr, 1}, {3, 22, "AC-2", 0},  {3, 23, "N2", 0},    {3, 24, nullptr, 0},
  };
  for (const auto& c : cells) {
    SCOPED_TRACE(xlsx::Ref(c.col, c.row));
    if (c.text != nullptr) {
      EXPECT_EQ(sheet.CellAt(c.row, c.col).kind, xlsx::kindText);
      EXPECT_EQ(sheet.CellAt(c.row, c.col).text, c.text);
    } else {
      EXPECT_EQ(sheet.CellAt(c.row, c.col).number, c.number);
    }
  }
  EXPECT_EQ(sheet.Size().rows, 6);
  // The tables have different lengths. The reach list has two rows and ends at row 3, so its cell
  // in row 4 is blank although the citations run on to row 6.
  EXPECT_EQ(sheet.CellAt(4, 22).kind, xlsx::kindBlank);
  // Columns 11, 16 and 21 separate the four tables.
  for (int col : {11, 16, 21}) EXPECT_EQ(sheet.CellAt(1, col).kind, xlsx::kindBlank) << col;
  EXPECT_EQ(sheet.CellAt(1, 13).text, "Cites #");
  EXPECT_EQ(sheet.CellAt(1, 23).text, "NFR Key");
  EXPECT_TRUE(sheet.Protected());
  const std::string xml = sheet.xml(false, false);
  // A key made of digits, stored as text, would be marked by the spreadsheet as a number stored as
  // text. Each key column lists its own range as exempt, ending at the last row of its own table
  // and not of the longest one.
  EXPECT_NE(xml.find("sqref=\"L2:L6\" numberStoredAsText"), std::string::npos);
  EXPECT_NE(xml.find("sqref=\"W2:W3\" numberStoredAsText"), std::string::npos);
}

// Each detail sheet keeps one line, in row 5, whose formulas run over ranges of a single row. The
// data sheet itself has only its header, while its ranges and the exempt key range still name row
// 2.
TEST(DetailSheets, GiveEmptyCatalogsOneLineOfEmptyCachedValues) {
  WorkbookBuild built = Build({}, {}, {}, Exercise{});
  const xlsx::Workbook& book = built.Workbook;
  const struct {
    const char* sheet;
    int rowCol;
    const char* rowFormula;
  } cases[] = {
      {"Selected NFRs", 12, "IF(A5=\"\",\"\",SUMPRODUCT((Exceptions!$O$6:$O$6=A5)*(ROW(Exceptions!$O$6:$O$6)-5)))"},
      {"Selected requirements", 13, "IF(A5=\"\",\"\",SUMPRODUCT((Links!$L$2:$L$2=A5)*(ROW(Links!$L$2:$L$2)-1)))"},
      {"DORA", 9, "IF(A5=\"\",\"\",SUMPRODUCT(('DORA data'!$J$2:$J$2=A5)*(ROW('DORA data'!$J$2:$J$2)-1)))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sheet);
    const xlsx::Sheet& sheet = SheetNamed(book, c.sheet);
    EXPECT_EQ(sheet.Size().rows, 5);
    EXPECT_EQ(sheet.Formula(5, c.rowCol), c.rowFormula);
    for (int col = 1; col <= c.rowCol; ++col) {
      EXPECT_EQ(sheet.CellAt(5, col).kind, xlsx::kindFormulaText) << col;
      EXPECT_EQ(sheet.CellAt(5, col).text, "") << col;
    }
  }
  EXPECT_EQ(SheetNamed(book, "DORA").CellAt(3, 1).text,
            "Security NFRs in scope: 0 | Exceptions: 0 | DORA references: 0 in scope, 0 with exceptions | RTS "
            "references: 0 in scope, 0 with exceptions");
  const xlsx::Sheet& data = SheetNamed(book, "DORA data");
  EXPECT_EQ(data.Size().rows, 1);
  EXPECT_TRUE(data.Protected());
  EXPECT_NE(data.xml(false, false).find("sqref=\"L2:L2\" numberStoredAsText"), std::string::npos);
}

// A text with anything besides white space is returned as stored, outer blanks included; trimming
// only decides whether it is blank, and tabs and line breaks count as white space. The row helper
// raises 0 to 1 and leaves other counts alone, which is where the one-row ranges of empty catalogs
// come from. For the lookup, column 12 in row 5 becomes the reference $L5.
TEST(DetailHelpers, FallBackOnBlankTextsAndRateNonBlankMarks) {
  const struct {
    const char *text, *fallback, *shown, *rating;
  } cases[] = {
      {"Alpha", "N/A", "Alpha", "TRUE"},
      {"  spaced  ", "N/A", "  spaced  ", "TRUE"},
      {"   ", "No summary", "No summary", "-"},
      {"", "", "", "-"},
      {"\t\n", "-", "-", "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("[") + c.text + "]");
    EXPECT_EQ(orFallback(c.text, c.fallback), c.shown);
    EXPECT_EQ(rated(c.text), c.rating);
  }
  EXPECT_EQ(rowsOrOne(0), 1);
  EXPECT_EQ(rowsOrOne(7), 7);
  EXPECT_EQ(lookup(5, 12, "Exceptions!$K$6:$K$45", ""), "IF($L5=\"\",\"\",INDEX(Exceptions!$K$6:$K$45,$L5)&\"\")");
}

// The set hands its names over in byte order, with capitals before small letters, so the wanted
// order has to be made. Repudiation precedes Elevation of Privilege because STRIDE has its own
// sequence. The lower-case spoofing is not a STRIDE name and goes among the others, after Abuse.
TEST(ThreatText, PutsStrideThreatsFirstThenTheOthersByLowerCase) {
  const struct {
    std::set<std::string> threats;
    const char* text;
  } cases[] = {
      {{"Tampering", "insider misuse", "Spoofing", "Cloud"}, "Spoofing, Tampering, Cloud, insider misuse"},
      {{"spoofing", "Denial of Service", "Abuse"}, "Denial of Service, Abuse, spoofing"},
      {{"Elevation of Privilege", "Repudiation"}, "Repudiation, Elevation of Privilege"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    requirementRow row;
    row.threats = c.threats;
    EXPECT_EQ(threatText(row), c.text);
  }
}

// One threat order everywhere. The Requirements sheet's Threats text
// (and the Links and Selected requirements columns that carry it) lists the
// threats other than STRIDE in the evaluation's order, which lower-cases
// every letter, not only A to Z.
TEST(ThreatText, OrdersNonASCIIThreatsAsTheEvaluationAndTheReportPage) {
  // The three threats beyond STRIDE include names whose first letter is not ASCII. Lower-casing
  // only A to Z would leave the capital in Émeute as it is and could sort it differently.
  const AccentedThreatCatalog catalog;
  const std::vector<std::string> others = AccentedThreatCatalog::OtherThreats();

  // The evaluation's threat list and the report page's threat table.
  const evaluation ev = evaluate(catalog.nfrs, catalog.links, catalog.requirements, catalog.exercise);
  // Six STRIDE threats and three others. The count is asserted first because the next line steps
  // six places into the list.
  ASSERT_EQ(ev.threatList.size(), 9u);
  EXPECT_EQ(std::vector<std::string>(ev.threatList.begin() + 6, ev.threatList.end()), others);
  const ExerciseReport report = ReportFor(catalog.nfrs, catalog.links, catalog.requirements, catalog.exercise);
  const std::vector<SummarySection> sections = Summary(report.Result);
  ASSERT_EQ(sections[2].Title, "Threat coverage");
  ASSERT_EQ(sections[2].Rows.size(), 9u);
  // The report page must list the threats in the same sequence as the evaluation, position by
  // position.
  for (std::size_t t = 0; t < 9; ++t) EXPECT_EQ(sections[2].Rows[t].Label, ev.threatList[t]);

  const std::string ac1 = "Tampering, äx, éa, Émeute";
  const std::string ac2 = "Spoofing, éa, Émeute";
  ASSERT_EQ(ev.requirements.size(), 2u);
  for (const requirementRow& row : ev.requirements) {
    EXPECT_EQ(threatText(row), row.id == "AC-1" ? ac1 : ac2) << row.id;
  }

  WorkbookBuild built = Build(catalog.nfrs, catalog.links, catalog.requirements, catalog.exercise);
  const xlsx::Workbook& book = built.Workbook;
  const xlsx::Sheet& summary = SheetNamed(book, "Summary");
  const xlsx::Sheet& exceptions = SheetNamed(book, "Exceptions");
  const xlsx::Sheet& requirements = SheetNamed(book, "Requirements");
  // The same list drives three places: rows from 16 on Summary, columns from 19 on Exceptions and
  // columns from 10 on Requirements. An order that differed in one of them would put flags under
  // the wrong heading.
  for (int t = 0; t < 9; ++t) {
    SCOPED_TRACE(ev.threatList[t]);
    EXPECT_EQ(summary.CellAt(16 + t, 1).text, ev.threatList[t]);
    EXPECT_EQ(exceptions.CellAt(5, 19 + t).text, "Touches " + ev.threatList[t]);
    EXPECT_EQ(requirements.CellAt(1, 10 + t).text, ev.threatList[t]);
  }

  // Requirements I, Links P and Selected requirements L: the same text.
  const std::map<std::string, std::string> wanted = {{"AC-1", ac1}, {"AC-2", ac2}};
  // Keyed by requirement identifier, so several link rows for one requirement fall into one entry.
  // Comparing whole maps also fails on an identifier too many or too few.
  std::map<std::string, std::string> inRequirements, inLinks, inSelected;
  for (int r = 2; r <= requirements.Size().rows; ++r) {
    inRequirements[requirements.CellAt(r, 1).text] = requirements.CellAt(r, 9).text;
  }
  const xlsx::Sheet& links = SheetNamed(book, "Links");
  for (int r = 2; r <= links.Size().rows; ++r) {
    EXPECT_EQ(links.CellAt(r, 16).kind, xlsx::kindFormulaText);
    inLinks[links.CellAt(r, 5).text] = links.CellAt(r, 16).text;
  }
  const xlsx::Sheet& selected = SheetNamed(book, "Selected requirements");
  // Every line here must be in use: an empty one would add an entry with an empty identifier and
  // break the comparison below.
  for (int r = 5; r <= selected.Size().rows; ++r) {
    EXPECT_EQ(selected.CellAt(r, 12).kind, xlsx::kindFormulaText);
    inSelected[selected.CellAt(r, 6).text] = selected.CellAt(r, 12).text;
  }
  EXPECT_EQ(inRequirements, wanted);
  EXPECT_EQ(inLinks, wanted);
  EXPECT_EQ(inSelected, wanted);
}

}  // namespace
}  // namespace vesk::exceptionbook
