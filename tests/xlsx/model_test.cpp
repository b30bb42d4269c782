/*
 * Checks the workbook model in memory, without writing a file: how sheets grow, replace cells and
 * hide columns, and what the cell constructors fill in. Rows and columns count from one, while
 * sheet positions and Active count from zero. Each test builds its own workbook, so they share no
 * state.
 */
#include <gtest/gtest.h>

#include "xlsx/xlsx.hpp"

namespace vesk::xlsx {
namespace {

TEST(Sheet, SetGrowsTheSheetWithBlankRowsAndCellsBeforeTheNewCell) {
  Workbook book = New();
  Sheet& sheet = book.AddSheet("Data");
  // The row comes first: this makes three rows and two columns, and the cells before the new one
  // read as blank.
  sheet.Set(3, 2, Text("x"));

  EXPECT_EQ(sheet.Size().rows, 3);
  EXPECT_EQ(sheet.Size().cols, 2);
  EXPECT_EQ(sheet.CellAt(1, 1).kind, kindBlank);
  EXPECT_EQ(sheet.CellAt(3, 1).kind, kindBlank);
  EXPECT_EQ(sheet.CellAt(3, 2).text, "x");
}

// Coordinates below one are dropped silently, and the sheet does not grow.
TEST(Sheet, SetIgnoresRowOrColumnBelowOne) {
  Workbook book = New();
  Sheet& sheet = book.AddSheet("Data");
  sheet.Set(0, 1, Text("x"));
  sheet.Set(1, 0, Text("x"));
  sheet.Set(-1, -1, Text("x"));
  EXPECT_EQ(sheet.Size().rows, 0);
  EXPECT_EQ(sheet.Size().cols, 0);
}

TEST(Sheet, SetReplacesACellAndKeepsTheStyleOfABlank) {
  Workbook book = New();
  Sheet& sheet = book.AddSheet("Data");
  sheet.Set(1, 1, FormulaNumber("A2*2", 4));
  // The whole cell is replaced, so the formula goes too. A blank cell still counts, because it can
  // carry a style.
  sheet.Set(1, 1, Cell{}.With(StyleInput));
  EXPECT_EQ(sheet.CellAt(1, 1).kind, kindBlank);
  EXPECT_EQ(sheet.CellAt(1, 1).style, StyleInput);
  EXPECT_EQ(sheet.Formula(1, 1), "");
}

TEST(Cell, ConstructorsFillTheFieldsOfTheirKind) {
  EXPECT_EQ(Text("a").kind, kindText);
  EXPECT_EQ(Int(-7).number, -7);
  const Cell f = FormulaNumber("SUM(A1:A3)", 6);
  EXPECT_EQ(f.kind, kindFormula);
  EXPECT_EQ(f.formula, "SUM(A1:A3)");
  EXPECT_EQ(f.number, 6);
  const Cell t = FormulaText("IF(A1,\"y\",\"n\")", "y").With(StyleBold);
  EXPECT_EQ(t.kind, kindFormulaText);
  EXPECT_EQ(t.text, "y");
  EXPECT_EQ(t.style, StyleBold);
  EXPECT_EQ(Cell{}.kind, kindBlank);
  EXPECT_EQ(Cell{}.style, StyleDefault);
}

TEST(Sheet, HiddenNeedsARangeStartingAtOneOrAbove) {
  Workbook book = New();
  Sheet& sheet = book.AddSheet("Data");
  // A range starting below one is ignored as a whole, not cut down to columns 1 to 5.
  sheet.HideColumns(0, 5);
  for (int col = 0; col <= 6; ++col) {
    SCOPED_TRACE(col);
    EXPECT_FALSE(sheet.Hidden(col));
  }
  sheet.HideColumns(2, 3);
  EXPECT_FALSE(sheet.Hidden(1));
  EXPECT_TRUE(sheet.Hidden(2));
  EXPECT_TRUE(sheet.Hidden(3));
  EXPECT_FALSE(sheet.Hidden(4));
}

TEST(Workbook, AddSheetKeepsEarlierSheetsInPlace) {
  Workbook book = New();
  Sheet& first = book.AddSheet("First");
  // The reference taken before the loop must still refer to the first sheet after a hundred more
  // are added. Storage that moves its sheets when it grows would break the callers that hold one.
  for (int i = 0; i < 100; ++i) book.AddSheet("S" + std::to_string(i));
  first.Set(1, 1, Int(1));
  EXPECT_EQ(book.SheetAt(0).Name(), "First");
  EXPECT_EQ(book.SheetAt(0).CellAt(1, 1).number, 1);
  EXPECT_EQ(book.SheetCount(), 101u);
  EXPECT_EQ(book.Active, 0);
}

}  // namespace
}  // namespace vesk::xlsx
