#include <gtest/gtest.h>

#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "exceptionbook/exceptionbook.hpp"
#include "exceptionbook/fixtures.hpp"
#include "support/calc_oracle.hpp"
#include "support/process.hpp"
#include "xlsx/xlsx.hpp"

namespace vesk::exceptionbook {
namespace {

using namespace testing_fixtures;

constexpr std::string_view kTabOrder[] = {
    "How to use", "Exceptions", "Summary",      "Selected NFRs", "Selected requirements",
    "DORA",       "Links",      "Requirements", "DORA data"};

// Every trap that a formula could fall into where the spreadsheet compares
// differently from the evaluation: numeric-looking keys, keys that differ
// only in letter case, a duplicate link pair, an unmatched row, a link to an
// unknown identifier, a key without a Security NFR, a lower-case threat, and
// full, partial and out-of-scope keys; and DORA citations: an article cited
// under DORA and an RTS, a chapter with an article range, and an article
// reached only through a Security NFR that the first exercise leaves out of scope.
struct TrapCatalog {
  std::vector<securitynfr::NFR> nfrs = {
      Nfr("12", "10", 3),    Nfr("007", "2", 4),    Nfr("Ka", "NFR-1", 5),
      Nfr("KA", "NFR-2", 2), Nfr("N5", "NFR-5", 1), Nfr("N6", "NFR-6", 2, "summary", "  Padded  "),
  };
  std::vector<requirementcatalog::Requirement> requirements = {
      WithReferences(
          Req("AC-1", {.c = true}, {"Spoofing", "Tampering"}),
          JsonText("DORA Article 5 ICT governance; RTS on ICT risk management framework Article 5 Governance")),
      WithReferences(Req("AC-2", {.i = true, .a = true}, {"spoofing", "Insider"}),
                     JsonText("DORA Chapter II (Articles 5-16) ICT risk management; Article 9 Protection")),
      WithReferences(Req("SC-7", {.c = true, .i = true}, {"Denial of Service"}),
                     JsonText("DORA Article 9 Protection and prevention")),
      Req("SI-4"),
      WithReferences(Req("SC-8"), JsonText("DORA Article 28 Third-party risk")),
  };
  std::vector<nfrlink::LinkRow> links = {
      Link("12", "AC-1"),  Link("12", "AC-1", true, "AC-1.a"),
      Link("Ka", "AC-2"),  Link("KA", "SC-7"),
      Link("KA", "AC-2"),  Link("007", "SC-7", false),
      Link("007", "ZZ-9"), Link("GHOST", "SI-4"),
      Link("N5", "AC-1"),  Link("N6", "SI-4"),
      Link("Ka", "SC-7"),  Link("N5", "SC-8"),
  };
  TrapCatalog() {
    links[6].RequirementName = "Unknown";
    links[6].RequirementFamily = "ZZ";
  }

  WorkbookBuild Built(const Exercise& exercise) const { return Build(nfrs, links, requirements, exercise); }
};

Exercise FirstExercise() {
  Exercise exercise = Scoped({"12", "007", "Ka", "KA", "N6"}, {"12", "Ka", "007", "N5"}, {"Ka"});
  exercise.Descriptions["Ka"] = "only the admin path";
  return exercise;
}

Exercise SecondExercise() { return Scoped({"KA", "N5", "N6", "12"}, {"KA", "N5", "007"}, {"N5"}); }

testing::CalcBook Recalculate(const xlsx::Workbook& book, testing::CalcValues values = testing::CalcValues::Raw) {
  std::ostringstream out;
  auto written = book.Write(out);
  EXPECT_TRUE(written.ok()) << written.error().Message();
  auto calc = testing::RecalculateWithCalc(out.str(), values);
  if (!calc.ok()) {
    ADD_FAILURE() << calc.error().Message();
    return testing::CalcBook({});
  }
  return std::move(*calc);
}

bool IsError(const std::string& text) {
  static const char* const errors[] = {"#N/A", "#VALUE!", "#REF!", "#DIV/0!", "#NAME?", "#NUM!", "#NULL!"};
  for (const char* error : errors) {
    if (text == error) return true;
  }
  return text.rfind("Err:", 0) == 0;
}

// Compares one formula cell's recalculated value with its cached value and kind.
void ExpectRecalculatedAsCached(const testing::CalcBook& calc, std::string_view sheet, int row, int col,
                                const xlsx::Cell& cell) {
  const std::string ref = xlsx::Ref(col, row);
  SCOPED_TRACE(std::string(sheet) + "!" + ref + " = " + cell.formula);
  const auto got = calc.At(sheet, ref);
  ASSERT_TRUE(got.has_value());
  if (cell.kind == xlsx::kindFormula) {
    const auto number = calc.Number(sheet, ref);
    ASSERT_TRUE(number.has_value()) << "text " << got->text;
    EXPECT_LE(std::abs(*number - cell.number), 1e-12 * std::max(1.0, std::abs(cell.number)))
        << *number << " against " << cell.number;
  } else {
    EXPECT_EQ(got->text, cell.text);
    if (!cell.text.empty()) {
      EXPECT_TRUE(got->quoted);
    }
  }
}

// Every formula cell of `expected` (of every sheet but the How to use sheet,
// which has none) equals after recalculation the cached value that
// `expected` holds; `skip` leaves a column of one sheet out. Returns the
// number of formula cells per sheet.
std::map<std::string, int> ExpectEveryFormulaAs(const xlsx::Workbook& expected, const testing::CalcBook& calc,
                                                std::string_view skipSheet = "", int skipCol = 0) {
  std::map<std::string, int> formulas;
  for (std::size_t i = 0; i < expected.SheetCount(); ++i) {
    const xlsx::Sheet& sheet = expected.SheetAt(i);
    const auto size = sheet.Size();
    for (int r = 1; r <= size.rows; ++r) {
      for (int c = 1; c <= size.cols; ++c) {
        if (sheet.Name() == skipSheet && c == skipCol) continue;
        const xlsx::Cell cell = sheet.CellAt(r, c);
        if (cell.kind != xlsx::kindFormula && cell.kind != xlsx::kindFormulaText) continue;
        ++formulas[sheet.Name()];
        ExpectRecalculatedAsCached(calc, sheet.Name(), r, c, cell);
      }
    }
  }
  return formulas;
}

// Every formula cell equals its cached value after recalculation; with
// `everySheet`, each of the eight formula sheets has some.
void ExpectEveryFormulaAsCached(const xlsx::Workbook& book, const testing::CalcBook& calc, bool everySheet) {
  const std::map<std::string, int> formulas = ExpectEveryFormulaAs(book, calc);
  EXPECT_FALSE(formulas.empty());
  if (!everySheet) return;
  for (std::string_view name : kTabOrder) {
    SCOPED_TRACE(name);
    EXPECT_EQ(formulas.count(std::string(name)), name == "How to use" ? 0u : 1u);
  }
}

void ExpectNoErrorValue(const testing::CalcBook& calc) {
  for (const std::string& name : calc.SheetNames()) {
    const testing::CalcRows* rows = calc.Rows(name);
    for (std::size_t r = 0; r < rows->size(); ++r) {
      for (std::size_t c = 0; c < (*rows)[r].size(); ++c) {
        EXPECT_FALSE(IsError((*rows)[r][c].text))
            << name << "!" << xlsx::Ref(static_cast<int>(c + 1), static_cast<int>(r + 1));
      }
    }
  }
}

TEST(WorkbookCalc, RecalculatesEveryFormulaToItsCachedValueOnTheTrapCatalog) {
  const WorkbookBuild built = TrapCatalog().Built(FirstExercise());
  // The fixture reaches the cases it is meant to: both case-twin keys
  // selected apart, a partial, a missed unknown identifier.
  ASSERT_EQ(built.Result.Selected, 3);
  ASSERT_EQ(built.Result.MissedCount, 4);
  // Four citations in scope with an exception among them, an RTS one, and
  // Article 28 reached only from outside the scope.
  const xlsx::Sheet& dora = built.Workbook.SheetAt(5);
  ASSERT_EQ(dora.CellAt(3, 1).text,
            "Security NFRs in scope: 5 | Exceptions: 3 | DORA references: 3 in scope, 3 with exceptions | "
            "RTS references: 1 in scope, 1 with exceptions");
  ASSERT_EQ(built.Workbook.SheetAt(8).CellAt(6, 1).number, 5);
  const testing::CalcBook calc = Recalculate(built.Workbook);
  ASSERT_EQ(calc.SheetNames().size(), 9u);
  ExpectEveryFormulaAsCached(built.Workbook, calc, true);
  ExpectNoErrorValue(calc);
}

TEST(WorkbookCalc, FollowsAnEditOfTheScopeAndExceptionColumnsToTheSummaryFigures) {
  const TrapCatalog catalog;
  WorkbookBuild edited = catalog.Built(FirstExercise());
  const WorkbookBuild target = catalog.Built(SecondExercise());
  ASSERT_NE(edited.Result.Selected, target.Result.Selected);
  xlsx::Sheet& inputs = edited.Workbook.SheetAt(1);
  const xlsx::Sheet& wanted = target.Workbook.SheetAt(1);
  for (int r = 6; r <= wanted.Size().rows; ++r) {
    for (int c = 1; c <= 2; ++c) inputs.Set(r, c, wanted.CellAt(r, c));
  }
  ASSERT_NE(edited.Workbook.SheetAt(5).CellAt(3, 1).text, target.Workbook.SheetAt(5).CellAt(3, 1).text);
  const testing::CalcBook calc = Recalculate(edited.Workbook);
  // Every sheet follows, but for the Comments column of Selected NFRs: the
  // descriptions of partial exceptions are not an input of the workbook.
  const std::map<std::string, int> followed = ExpectEveryFormulaAs(target.Workbook, calc, "Selected NFRs", 9);
  EXPECT_EQ(followed.size(), 8u);
  const xlsx::Sheet& summary = target.Workbook.SheetAt(2);
  ASSERT_EQ(summary.Name(), "Summary");
  int figures = 0;
  for (int r = 1; r <= summary.Size().rows; ++r) {
    for (int c = 2; c <= 5; ++c) {
      const xlsx::Cell cell = summary.CellAt(r, c);
      if (cell.kind != xlsx::kindFormula && cell.kind != xlsx::kindFormulaText) continue;
      ++figures;
      ExpectRecalculatedAsCached(calc, "Summary", r, c, cell);
    }
  }
  EXPECT_GT(figures, 40);
  ExpectNoErrorValue(calc);
}

// The Summary sheet shows the report page's shares. Each share cell is
// rounded to whole percentages by its formula and caches the page's figure
// over 100, so Calc shows 58% for 11.5 of 20 (whose quotient 0.57499999...
// a 0% format alone shows as 57%) and 50% for 3.5 of 7.
TEST(WorkbookCalc, ShowsTheSharesOfTheReportPageOnTheSummarySheet) {
  const ShareCatalog catalog;
  const WorkbookBuild built = Build(catalog.nfrs, catalog.links, catalog.requirements, catalog.exercise);
  const Result& result = built.Result;
  ASSERT_EQ(result.C.Share(), 58);
  ASSERT_EQ(result.I.Share(), 50);
  ASSERT_EQ(result.Total.Share(), 58);
  ASSERT_EQ(result.Threats.size(), 6u);
  const xlsx::Sheet& summary = built.Workbook.SheetAt(2);
  ASSERT_EQ(summary.Name(), "Summary");

  // The page's share texts, and the cells that show them: D of the C, I and
  // A rows and of every threat row, and B of "Share of the scope's weight".
  const std::vector<SummarySection> page = Summary(result);
  struct shareCell {
    int row, col;
    std::string page;
  };
  std::vector<shareCell> cells;
  for (int m = 0; m < 3; ++m) cells.push_back({11 + m, 4, page[1].Rows[m].Values[2]});
  for (int t = 0; t < 6; ++t) cells.push_back({16 + t, 4, page[2].Rows[t].Values[2]});
  ASSERT_EQ(page[3].Rows[2].Label, "Share of the scope's weight");
  cells.push_back({26, 2, page[3].Rows[2].Values[0]});
  const std::vector<std::string> texts = {"58%", "50%", "58%", "58%", "50%", "0%", "0%", "0%", "0%", "58%"};
  ASSERT_EQ(cells.size(), texts.size());
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const shareCell& c = cells[i];
    const xlsx::Cell cell = summary.CellAt(c.row, c.col);
    SCOPED_TRACE("Summary!" + xlsx::Ref(c.col, c.row) + " = " + cell.formula);
    EXPECT_EQ(c.page, texts[i]);
    EXPECT_EQ(cell.kind, xlsx::kindFormula);
    EXPECT_EQ(cell.style, xlsx::StylePercent);
    EXPECT_EQ(cell.number, std::stod(c.page) / 100);
  }

  // Recalculated, every formula cell keeps its cached value, and the share
  // cells show the page's texts.
  const testing::CalcBook raw = Recalculate(built.Workbook);
  ExpectEveryFormulaAsCached(built.Workbook, raw, false);
  ExpectNoErrorValue(raw);
  const testing::CalcBook shown = Recalculate(built.Workbook, testing::CalcValues::Shown);
  for (const shareCell& c : cells) {
    const std::string ref = xlsx::Ref(c.col, c.row);
    EXPECT_EQ(shown.Text("Summary", ref), c.page) << "Summary!" << ref;
  }
}

TEST(WorkbookCalc, RecalculatesAWorkbookOfEmptyCatalogsWithoutErrors) {
  const WorkbookBuild built = Build({}, {}, {}, Exercise{});
  const testing::CalcBook calc = Recalculate(built.Workbook);
  ExpectEveryFormulaAsCached(built.Workbook, calc, false);
  ExpectNoErrorValue(calc);
}

// The tab names in order as LibreOffice reads them from the package, which
// it converts to a flat OpenDocument file. A headless conversion has no view,
// so the opening tab is not observable here; the package writer's tests
// check that Active becomes the workbook's activeTab.

std::string SofficePath() {
  namespace fs = std::filesystem;
  std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  std::stringstream dirs(path + ":/usr/lib/libreoffice/program");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::error_code ec;
    if (!dir.empty() && fs::is_regular_file(fs::path(dir) / "soffice", ec)) return (fs::path(dir) / "soffice").string();
  }
  return "soffice";
}

std::optional<std::vector<std::string>> TabsInCalc(const xlsx::Workbook& book) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "vesk-tabs-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
  const fs::path dir = pattern;
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{dir};
  {
    std::ofstream file(dir / "book.xlsx", std::ios::binary);
    if (!book.Write(file).ok()) return std::nullopt;
  }
  testing::ProcessOptions options;
  options.timeout = std::chrono::minutes(3);
  options.env["HOME"] = dir.string();
  const auto result = testing::RunProcess(
      SofficePath(),
      {"--headless", "--norestore", "--nologo", "-env:UserInstallation=file://" + (dir / "profile").string(),
       "--convert-to", "fods", "--outdir", dir.string(), (dir / "book.xlsx").string()},
      options);
  if (result.exit_code != 0) {
    ADD_FAILURE() << "soffice: " << result.err;
    return std::nullopt;
  }
  std::ifstream in(dir / "book.fods", std::ios::binary);
  const std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> tabs;
  const std::string tableOpen = "<table:table table:name=\"";
  for (std::size_t at = xml.find(tableOpen); at != std::string::npos; at = xml.find(tableOpen, at + 1)) {
    const std::size_t from = at + tableOpen.size();
    tabs.push_back(xml.substr(from, xml.find('"', from) - from));
  }
  return tabs;
}

TEST(WorkbookCalc, OpensWithTheNineTabsInTheirOrder) {
  const WorkbookBuild built = TrapCatalog().Built(FirstExercise());
  const auto tabs = TabsInCalc(built.Workbook);
  ASSERT_TRUE(tabs.has_value());
  EXPECT_EQ(*tabs, std::vector<std::string>(std::begin(kTabOrder), std::end(kTabOrder)));
  EXPECT_EQ(built.Workbook.Active, 1);
}

}  // namespace
}  // namespace vesk::exceptionbook
