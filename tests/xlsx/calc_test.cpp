/*
 * Builds a workbook with three sheets, writes it to memory, has Calc recalculate it and compares
 * the cells read back with a table of expected values. The formulas sit in column B of the Summary
 * sheet and draw on the data sheet and on each other by cell address. Their row numbers, the
 * addresses inside them and the expected table therefore have to change together. A second test
 * feeds the CSV parser a fixed string, without Calc.
 */
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <variant>

#include "support/calc_oracle.hpp"
#include "xlsx/xlsx.hpp"

namespace vesk::xlsx {
namespace {

constexpr std::string_view kData = "Selected NFRs";

// Every formula carries a stale cached value, so a right answer shows that
// Calc recalculated it rather than read the cache.
Workbook BuildWorkbook() {
  Workbook book = New();
  Sheet& intro = book.AddSheet("How to use");
  intro.Set(1, 1, Text("Fill in the Scope column & press <F9>").With(StyleTitle));
  intro.Set(2, 1, Text("Ünïcode – 日本 \U0001F600"));
  intro.Set(3, 1, Text("two\nlines"));

  Sheet& data = book.AddSheet(std::string(kData));
  data.Set(1, 1, Text("Key").With(StyleHeader));
  data.Set(1, 2, Text("Weight").With(StyleHeader));
  data.Set(1, 3, Text("Scope").With(StyleHeader));
  const struct {
    const char* key;
    int weight, scope;
  } rows[] = {{"NFR-1", 3, 1}, {"NFR-2", 5, 0}, {"  padded  ", 2, 1}};
  // Row 1 holds the headings, so the three entries land in rows 2 to 4, the rows named in the
  // filter, the validation and the ranges below.
  for (int i = 0; i < 3; ++i) {
    data.Set(i + 2, 1, Text(rows[i].key));
    data.Set(i + 2, 2, Int(rows[i].weight));
    data.Set(i + 2, 3, Int(rows[i].scope).With(StyleInput));
  }
  data.AutoFilter("A1:C4");
  data.Freeze(1, 1);
  data.ListValidation("C2:C4", {"0", "1"});

  // AbsRange and Ref take the column first, unlike Set, which takes the row first. This is A2:A4,
  // the weights are B2:B4, and Ref(1, 4) is A4, the padded key.
  const std::string keys = SheetRef(kData, AbsRange(1, 2, 1, 4));
  const std::string weights = SheetRef(kData, AbsRange(2, 2, 2, 4));
  const std::string scopes = SheetRef(kData, AbsRange(3, 2, 3, 4));
  const std::string padded = SheetRef(kData, Ref(1, 4));
  Sheet& summary = book.AddSheet("Summary");
  // Neither -1 nor "stale" is an expected result below, so a cached value that survives shows up
  // as a failure.
  const std::variant<double, std::string> stale[] = {-1.0, std::string("stale")};
  auto number = [&](int row, std::string formula) {
    summary.Set(row, 2, FormulaNumber(std::move(formula), std::get<0>(stale[0])));
  };
  auto text = [&](int row, std::string formula) {
    summary.Set(row, 2, FormulaText(std::move(formula), std::get<1>(stale[1])));
  };
  number(1, "SUM(" + weights + ")");
  // 3*1 + 5*0 + 2*1 = 5, while the plain sum in B1 is 3 + 5 + 2 = 10. The next formulas build on
  // these two results.
  number(2, "SUMPRODUCT(" + weights + "," + scopes + ")");
  text(3, "IF(B1>5,\"big\",\"small\")");
  number(4, "IF(AND(B1>5,B2>4),1,0)");
  number(5, "IF(OR(B1>50,B2>50),1,0)");
  // Six letters with two blanks on each side give 10, which holds only if the outer blanks survive
  // writing and loading.
  number(6, "LEN(" + padded + ")");
  text(7, "TRIM(" + padded + ")");
  text(8, "INDEX(" + keys + ",2)");
  // The final 0 asks for an exact match, and the result is a position inside the range, 2, not the
  // sheet row 3.
  number(9, "MATCH(\"NFR-2\"," + keys + ",0)");
  number(10, "IFERROR(MATCH(\"nope\"," + keys + ",0),0)");
  // Gives the row of its own cell, so it must stay in row 11 to match the expected 11.
  number(11, "ROW()");
  number(12, "ROUND(2/3*100,1)");
  number(13, "MAX(" + weights + ")");
  // EXACT minds case, so "nfr-1" gives 0 here and "NFR-1" gives 1 in the next row.
  number(14, "IF(EXACT(" + SheetRef(kData, "A2") + ",\"nfr-1\"),1,0)");
  number(15, "IF(EXACT(" + SheetRef(kData, "A2") + ",\"NFR-1\"),1,0)");
  text(16, "IFERROR(1/0,\"none\")");
  // 5/10 = 0.5. The percent style must not change the value that is read back.
  summary.Set(17, 2, FormulaNumber("B2/B1", 0).With(StylePercent));
  summary.Set(18, 2, Int(1234567));
  // Counted from zero, so this is the third sheet, Summary.
  book.Active = 2;
  return book;
}

TEST(CalcOracle, WrittenWorkbookOpensInCalcWithEveryFormulaRecalculated) {
  std::ostringstream out;
  auto written = BuildWorkbook().Write(out);
  ASSERT_TRUE(written.ok()) << written.error().Message();
  auto book = testing::RecalculateWithCalc(out.str());
  ASSERT_TRUE(book.ok()) << book.error().Message();
  EXPECT_EQ(book->SheetNames(), (std::vector<std::string>{"How to use", "Selected NFRs", "Summary"}));

  const struct {
    std::string_view sheet, ref;
    std::variant<double, std::string_view> want;
  } cases[] = {
      {"How to use", "A1", "Fill in the Scope column & press <F9>"},
      {"How to use", "A2", "Ünïcode – 日本 \U0001F600"},
      {"How to use", "A3", "two\nlines"},
      {kData, "A4", "  padded  "},
      {kData, "B3", 5.0},
      {"Summary", "B1", 10.0},
      {"Summary", "B2", 5.0},
      {"Summary", "B3", "big"},
      {"Summary", "B4", 1.0},
      {"Summary", "B5", 0.0},
      {"Summary", "B6", 10.0},
      {"Summary", "B7", "padded"},
      {"Summary", "B8", "NFR-2"},
      {"Summary", "B9", 2.0},
      {"Summary", "B10", 0.0},
      {"Summary", "B11", 11.0},
      {"Summary", "B12", 66.7},
      {"Summary", "B13", 5.0},
      {"Summary", "B14", 0.0},
      {"Summary", "B15", 1.0},
      {"Summary", "B16", "none"},
      {"Summary", "B17", 0.5},
      {"Summary", "B18", 1234567.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sheet) + "!" + std::string(c.ref));
    if (const auto* n = std::get_if<double>(&c.want)) {
      // Compared as an optional, so a cell that yields no number fails instead of being read as 0.
      EXPECT_EQ(book->Number(c.sheet, c.ref), std::optional<double>(*n))
          << "exported as: " << book->Text(c.sheet, c.ref);
    } else {
      // The cell is dereferenced below, so a missing one has to stop the test. The quoted flag
      // tells text from a number that happens to look the same.
      const auto cell = book->At(c.sheet, c.ref);
      ASSERT_TRUE(cell.has_value());
      EXPECT_TRUE(cell->quoted) << "not a text cell";
      EXPECT_EQ(cell->text, std::get<std::string_view>(c.want));
    }
  }
}

TEST(CalcOracle, CsvParserKeepsQuotedFieldsWhole) {
  // The first record ends in a comma, which gives a third, empty field. In the second, a doubled
  // quote stands for one quote and the line break inside quotes does not end the record. The final
  // line break adds no third row.
  const auto rows = testing::ParseCalcCsv("\"a,b\",1,\n\"say \"\"hi\"\"\",,\"two\nlines\"\n");
  ASSERT_EQ(rows.size(), 2u);
  ASSERT_EQ(rows[0].size(), 3u);
  EXPECT_EQ(rows[0][0].text, "a,b");
  EXPECT_TRUE(rows[0][0].quoted);
  EXPECT_EQ(rows[0][1].text, "1");
  EXPECT_FALSE(rows[0][1].quoted);
  EXPECT_EQ(rows[0][2].text, "");
  ASSERT_EQ(rows[1].size(), 3u);
  EXPECT_EQ(rows[1][0].text, "say \"hi\"");
  EXPECT_EQ(rows[1][1].text, "");
  EXPECT_EQ(rows[1][2].text, "two\nlines");
}

}  // namespace
}  // namespace vesk::xlsx
