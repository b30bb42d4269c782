#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "exceptionbook/exceptionbook.hpp"
#include "exceptionbook/fixtures.hpp"
#include "support/calc_oracle.hpp"
#include "xlsx/xlsx.hpp"

namespace vesk::exceptionbook {
namespace {

using namespace testing_fixtures;

constexpr std::string_view kFormulaSheets[] = {"Exceptions", "Summary", "Links", "Requirements"};

// Every trap that a formula could fall into where the spreadsheet compares
// differently from the evaluation: numeric-looking keys, keys that differ
// only in letter case, a duplicate link pair, an unmatched row, a link to an
// unknown identifier, a key without a Security NFR, a lower-case threat, and
// full, partial and out-of-scope keys.
struct TrapCatalog {
  std::vector<securitynfr::NFR> nfrs = {
      Nfr("12", "10", 3), Nfr("007", "2", 4), Nfr("Ka", "NFR-1", 5),
      Nfr("KA", "NFR-2", 2), Nfr("N5", "NFR-5", 1), Nfr("N6", "NFR-6", 2, "summary", "  Padded  "),
  };
  std::vector<requirementcatalog::Requirement> requirements = {
      Req("AC-1", {.c = true}, {"Spoofing", "Tampering"}),
      Req("AC-2", {.i = true, .a = true}, {"spoofing", "Insider"}),
      Req("SC-7", {.c = true, .i = true}, {"Denial of Service"}),
      Req("SI-4"),
  };
  std::vector<nfrlink::LinkRow> links = {
      Link("12", "AC-1"),  Link("12", "AC-1", true, "AC-1.a"), Link("Ka", "AC-2"), Link("KA", "SC-7"),
      Link("KA", "AC-2"),  Link("007", "SC-7", false),         Link("007", "ZZ-9"), Link("GHOST", "SI-4"),
      Link("N5", "AC-1"),  Link("N6", "SI-4"),                 Link("Ka", "SC-7"),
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

testing::CalcBook Recalculate(const xlsx::Workbook& book) {
  std::ostringstream out;
  auto written = book.Write(out);
  EXPECT_TRUE(written.ok()) << written.error().Message();
  auto calc = testing::RecalculateWithCalc(out.str());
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

// Every formula cell of the four sheets equals its cached value after recalculation.
void ExpectEveryFormulaAsCached(const xlsx::Workbook& book, const testing::CalcBook& calc) {
  int formulas = 0;
  for (std::size_t i = 0; i < book.SheetCount(); ++i) {
    const xlsx::Sheet& sheet = book.SheetAt(i);
    if (std::find(std::begin(kFormulaSheets), std::end(kFormulaSheets), sheet.Name()) == std::end(kFormulaSheets)) {
      continue;
    }
    const auto size = sheet.Size();
    for (int r = 1; r <= size.rows; ++r) {
      for (int c = 1; c <= size.cols; ++c) {
        const xlsx::Cell cell = sheet.CellAt(r, c);
        if (cell.kind != xlsx::kindFormula && cell.kind != xlsx::kindFormulaText) continue;
        ++formulas;
        ExpectRecalculatedAsCached(calc, sheet.Name(), r, c, cell);
      }
    }
  }
  EXPECT_GT(formulas, 0);
}

void ExpectNoErrorValue(const testing::CalcBook& calc) {
  for (const std::string& name : calc.SheetNames()) {
    const testing::CalcRows* rows = calc.Rows(name);
    for (std::size_t r = 0; r < rows->size(); ++r) {
      for (std::size_t c = 0; c < (*rows)[r].size(); ++c) {
        EXPECT_FALSE(IsError((*rows)[r][c].text)) << name << "!" << xlsx::Ref(static_cast<int>(c + 1),
                                                                             static_cast<int>(r + 1));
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
  const testing::CalcBook calc = Recalculate(built.Workbook);
  ASSERT_EQ(calc.SheetNames().size(), 9u);
  ExpectEveryFormulaAsCached(built.Workbook, calc);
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
  const testing::CalcBook calc = Recalculate(edited.Workbook);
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

TEST(WorkbookCalc, RecalculatesAWorkbookOfEmptyCatalogsWithoutErrors) {
  const WorkbookBuild built = Build({}, {}, {}, Exercise{});
  const testing::CalcBook calc = Recalculate(built.Workbook);
  ExpectEveryFormulaAsCached(built.Workbook, calc);
  ExpectNoErrorValue(calc);
}

}  // namespace
}  // namespace vesk::exceptionbook
