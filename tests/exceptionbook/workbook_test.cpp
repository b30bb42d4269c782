#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "exceptionbook/exceptionbook.hpp"
#include "exceptionbook/fixtures.hpp"
#include "exceptionbook/workbook_internal.hpp"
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
  SizedCatalog() {
    for (int i = 1; i <= 40; ++i) nfrs.push_back(Nfr("K" + std::to_string(i), std::to_string(i), 1 + i % 5));
    for (int i = 1; i <= 119; ++i) requirements.push_back(Req("AC-" + std::to_string(i), {.c = i % 2 == 0}, {"Spoofing"}));
    for (int i = 1; i <= 30; ++i) links.push_back(Link("K" + std::to_string(i), "AC-" + std::to_string(i)));
  }
};

WorkbookBuild BuildFixture(const Exercise& exercise) {
  Catalog catalog;
  return Build(catalog.nfrs, catalog.links, catalog.requirements, exercise);
}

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
  EXPECT_EQ(built.Workbook.Active, 1);
  EXPECT_EQ(built.Result.Selected, 1);
  std::ostringstream out;
  EXPECT_TRUE(built.Workbook.Write(out).ok());
}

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
    ev.nfrs.resize(c.nfrs);
    ev.links.resize(c.links);
    ev.requirements.resize(c.requirements);
    ev.threatList.assign(strideThreats.begin(), strideThreats.end());
    const layout lay = layoutOf(ev);
    EXPECT_EQ(lay.exLast, c.exLast);
    EXPECT_EQ(lay.lkLast, c.lkLast);
    EXPECT_EQ(lay.ctLast, c.ctLast);
    EXPECT_EQ(lay.threatCount, 6);
    EXPECT_EQ(lay.exceptedCol, 16);
    EXPECT_EQ(lay.exLastCol(), 24);
    EXPECT_EQ(lay.ex(11), "Exceptions!$K$6:$K$" + std::to_string(c.exLast));
    EXPECT_EQ(lay.lk(5), "Links!$E$2:$E$" + std::to_string(c.lkLast));
    EXPECT_EQ(lay.ct(1), "Requirements!$A$2:$A$" + std::to_string(c.ctLast));
  }
}

TEST(WorkbookFormulas, MatchTheDocumentedTextsWithExactForKeys) {
  SizedCatalog catalog;
  WorkbookBuild built = Build(catalog.nfrs, catalog.links, catalog.requirements, Exceptions({"K1"}));
  const xlsx::Workbook& book = built.Workbook;
  const struct {
    const char* sheet;
    int row, col;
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
      {"Summary", 13, 4, "IF(B13=0,0,C13/B13)"},
      {"Summary", 11, 5, "SUMPRODUCT(Requirements!$P$2:$P$120*(LEN(TRIM(Requirements!$F$2:$F$120))>0))"},
      {"Summary", 16, 2, "SUMPRODUCT(Exceptions!$L$6:$L$45*Exceptions!$E$6:$E$45*Exceptions!$S$6:$S$45)"},
      {"Summary", 21, 5, "SUMPRODUCT(Requirements!$P$2:$P$120*Requirements!$O$2:$O$120)"},
      {"Summary", 24, 2, "SUMPRODUCT(Exceptions!$N$6:$N$45*Exceptions!$E$6:$E$45)"},
      {"Summary", 25, 2, "SUMPRODUCT(Exceptions!$L$6:$L$45*Exceptions!$E$6:$E$45)"},
      {"Summary", 26, 2, "IF(B25=0,0,B24/B25)"},
      {"Summary", 27, 2, "IF(B6=0,\"\",ROUND(B24/B6,2))"},
      {"Summary", 30, 2, "SUMPRODUCT(Exceptions!$L$6:$L$45*(Exceptions!$E$6:$E$45=A30))"},
      {"Summary", 34, 3, "SUMPRODUCT(Exceptions!$M$6:$M$45*(Exceptions!$E$6:$E$45=A34))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sheet) + "!" + xlsx::Ref(c.col, c.row));
    EXPECT_EQ(SheetNamed(book, c.sheet).Formula(c.row, c.col), c.formula);
  }
}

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
  EXPECT_EQ(sheet.CellAt(7, 8).text, "only the admin path");
  EXPECT_EQ(sheet.CellAt(6, 8).text, "description of  N1 ");  // as stored
  EXPECT_EQ(sheet.CellAt(2, 1).text, "Scope: 3 of 4 Security NFRs");
  EXPECT_EQ(sheet.CellAt(2, 1).kind, xlsx::kindFormulaText);
  EXPECT_EQ(sheet.CellAt(3, 1).text, "Exceptions: 2 | Linked Requirements: 2 | C: 1 | I: 1 | A: 1");
  EXPECT_EQ(sheet.CellAt(5, 19).text, "Touches Spoofing");
  EXPECT_EQ(sheet.CellAt(5, 25).text, "Touches Phishing");
  EXPECT_EQ(sheet.CellAt(5, 26).text, "Touches spoofing");
  EXPECT_EQ(sheet.Filter(), "A5:Z9");
  EXPECT_FALSE(sheet.Hidden(10));
  EXPECT_TRUE(sheet.Hidden(11));
  EXPECT_TRUE(sheet.Hidden(26));
  EXPECT_FALSE(sheet.Hidden(27));
  EXPECT_FALSE(sheet.Protected());
}

TEST(ExceptionsSheet, TrimsTheDomainAndKeepsTheSummaryAsStored) {
  std::vector<securitynfr::NFR> nfrs = {Nfr(" 12 ", "1", 3, "  spaced summary ", "  Access  ")};
  WorkbookBuild built = Build(nfrs, {}, {}, Exercise{});
  const xlsx::Sheet& sheet = SheetNamed(built.Workbook, "Exceptions");
  EXPECT_EQ(sheet.CellAt(6, 3).text, "  spaced summary ");
  EXPECT_EQ(sheet.CellAt(6, 4).text, "Access");
  EXPECT_EQ(sheet.CellAt(6, 11).text, "12");
  EXPECT_EQ(sheet.CellAt(6, 11).kind, xlsx::kindText);
}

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
  const xlsx::Cell average = summary.CellAt(27, 2);
  EXPECT_EQ(average.kind, xlsx::kindFormulaText);
  EXPECT_EQ(average.text, "");
  EXPECT_EQ(average.style, xlsx::StyleDecimal);
}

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

TEST(SummarySheet, PlacesTheRowsBelowTheThreatTableByTheThreatCount) {
  WorkbookBuild built = BuildFixture(Exceptions({"N1"}));  // T = 8: Phishing and spoofing join
  const xlsx::Sheet& summary = SheetNamed(built.Workbook, "Summary");
  const struct {
    int row;
    const char* label;
    xlsx::Style style;
  } cases[] = {
      {4, "Scope and selection", xlsx::StyleBand}, {10, "CIA coverage", xlsx::StyleBand},
      {15, "Threat coverage", xlsx::StyleBand},    {16, "Spoofing", xlsx::StyleDefault},
      {22, "Phishing", xlsx::StyleDefault},        {23, "spoofing", xlsx::StyleDefault},
      {25, "Total weight (minor)", xlsx::StyleBand}, {26, "Weight of the selection", xlsx::StyleDefault},
      {29, "Average weight of a selected NFR", xlsx::StyleDefault}, {31, "Weight", xlsx::StyleBand},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(summary.CellAt(c.row, 1).text, c.label);
    EXPECT_EQ(summary.CellAt(c.row, 1).style, c.style);
  }
  EXPECT_EQ(summary.CellAt(31, 5).style, xlsx::StyleBand);
  EXPECT_EQ(summary.CellAt(10, 4).text, "Share");
  EXPECT_EQ(summary.CellAt(32, 1).number, 1);
  EXPECT_EQ(summary.CellAt(36, 1).number, 5);
  EXPECT_EQ(summary.CellAt(11, 4).style, xlsx::StylePercent);
  EXPECT_EQ(summary.CellAt(28, 2).style, xlsx::StylePercent);
  EXPECT_EQ(summary.CellAt(11, 2).style, xlsx::StyleLeft);
}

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

}  // namespace
}  // namespace vesk::exceptionbook
