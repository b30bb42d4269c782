/*
 * Holds sheets whose rows come from a callback to the same bytes as sheets that keep their cells
 * in memory, and tests the ZIP writer that packs them. A callback puts cells through the Cells
 * interface, which Sheet offers too, so one fixture can feed both kinds. The rows become XML text,
 * handed on in pieces to a sink, and end up as an entry of the package, which is read back here.
 * The callback runs anew for each writing, so it has to put the same rows every time. The failure
 * tests follow an error the other way, from the rows or the sink to the caller.
 */
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "xlsx/xlsx.hpp"
#include "xlsx/xlsx_internal.hpp"
#include "xlsx/zip_internal.hpp"
#include "xlsx/zip_reader.hpp"

namespace vesk::xlsx {
namespace {

using testing::ReadZip;

// The view refers to `text` without copying it, so the text must outlive the Put call; the
// literals used here do.
CellView View(cellKind kind, std::string_view text, Style style) {
  return CellView{.kind = kind, .text = text, .number = 0, .formula = {}, .style = style};
}

// A text of `n` bytes that is not one repeated byte, so that deflate has
// matches to find but no run that makes it trivial.
std::string Varied(std::size_t n, unsigned seed) {
  std::string out;
  out.reserve(n);
  // The arithmetic is unsigned and wraps, so a seed gives the same text on each call. That matters
  // because every fixture is put several times and compared byte for byte.
  unsigned state = seed * 2654435761u + 1;
  while (out.size() < n) {
    state = state * 1103515245u + 12345u;
    // Uses the upper bits, since the low bits of such a generator repeat after a short cycle.
    out.push_back(static_cast<char>('a' + (state >> 16) % 26));
    if ((state >> 8) % 11 == 0) out.push_back(' ');
  }
  // A space added after the last letter can make the text one byte too long, so it is cut back to
  // `n`.
  out.resize(n);
  return out;
}

// `put` has to be repeatable: it runs once to fill or measure a stored sheet and again for each
// writing of a streamed one.
struct Fixture {
  std::string name;
  std::function<void(Cells&)> put;
};

// Sheets whose streamed part must be byte for byte the stored one.
std::vector<Fixture> Fixtures() {
  return {
      {"an empty sheet", [](Cells&) {}},
      {"one styled blank cell", [](Cells& out) { out.Put(1, 1, View(kindBlank, "", StyleInput)); }},
      {"rows that cross the chunk size many times",
       [](Cells& out) {
         // The texts alone come to at least 390,000 bytes, and the markup characters in the fourth
         // column give escapes throughout that length.
         for (int r = 1; r <= 3000; ++r) {
           out.Text(r, 1, Varied(90, static_cast<unsigned>(r)));
           out.Number(r, 2, r * 0.25);
           out.Formula(r, 3, "B" + std::to_string(r) + "*2", r * 0.5, StyleDecimal);
           out.FormulaText(r, 4, "A" + std::to_string(r) + "&\"<&>\"", Varied(40, static_cast<unsigned>(r)) + "<&>");
         }
       }},
      {"one row larger than several chunks",
       [](Cells& out) {
         // One row holds 300,000 bytes of text before it ends, and the cell in row 2 shows that
         // writing carries on properly after it.
         for (int c = 1; c <= 300; ++c) out.Text(1, c, Varied(1000, static_cast<unsigned>(c)), StyleWrap);
         out.Text(2, 1, "after");
       }},
      {"cells of the largest text and over it",
       [](Cells& out) {
         // 32,767 units exactly; one more ASCII byte; surrogate pairs across the cap; escapes.
         out.Text(1, 1, std::string(kMaxCellText, 'x'));
         out.Text(2, 1, std::string(kMaxCellText + 1, 'y'));
         std::string pairs;
         // The 20,000 characters make 40,000 units. The cap of 32,767 is odd, so it falls inside a
         // pair and 16,383 whole characters remain.
         for (int i = 0; i < 20000; ++i) pairs += "\xF0\x9F\x98\x80";  // U+1F600, two units each
         out.Text(3, 1, pairs);
         out.FormulaText(4, 1, "A1", std::string(kMaxCellText + 5, '&'));
         out.Text(5, 1, std::string(40000, '<') + "\r\x01");
       }},
      {"cells out of column order, replaced and beyond blank columns",
       [](Cells& out) {
         // The cells of a row may arrive in any column order and more than once; the last one put
         // for a column counts.
         out.Text(2, 5, "E");
         out.Text(2, 1, "A");
         out.Number(2, 3, 1);
         out.Number(2, 3, 2);  // replaces the 1
         out.Text(2, 7, "");   // a blank that still widens the extent
         out.Text(4, 2, "", StyleDefault);
         out.Text(6, 2, "x");
         // Rows and columns count from 1, so a zero in either makes the cell disappear. The put at
         // row 0 comes after row 6 and still must not count as a step back, which would fail the
         // package.
         out.Put(6, 0, View(kindText, "ignored", StyleDefault));
         out.Put(0, 1, View(kindText, "ignored", StyleDefault));
         out.Text(9, 1, "");  // a last row with nothing written still counts
       }},
      {"every kind and an unknown one",
       [](Cells& out) {
         out.Text(1, 1, "t", StyleBold);
         out.Number(1, 2, -0.1);
         out.Formula(1, 3, "1/3", 1.0 / 3);
         out.FormulaText(1, 4, "\"a\"", "a", StyleCenter);
         // Kind 9 and style 40 both lie outside their enumerations, and the two kinds of sheet
         // have to treat them alike.
         out.Put(1, 5, View(static_cast<cellKind>(9), "", static_cast<Style>(40)));
       }},
  };
}

// The sheet of `f` in a workbook, with the same settings whether streamed or stored.
void AddFixtureSheet(Workbook& book, const Fixture& f, bool streamed) {
  Sheet& sheet = book.AddSheet("Data");
  sheet.Widths({10, 20, 30});
  sheet.Freeze(1, 1);
  sheet.AutoFilter("A1:D9");
  sheet.ListValidation("A2:A9", {"Yes"});
  sheet.Highlight("B2:D9", "$C2=1");
  sheet.TextNumbers("A2:A9");
  sheet.Protect();
  if (!streamed) {
    f.put(sheet);
    return;
  }
  // The extent the stored sheet reaches, as a streamed sheet's writer works it out.
  Workbook probe = New();
  // Filling a throwaway stored sheet measures the extent. It has to be declared up front because
  // the dimension element precedes the rows, and it must match exactly, or writing the streamed
  // sheet fails.
  Sheet& stored = probe.AddSheet("probe");
  f.put(stored);
  sheet.Stream(stored.Size(), f.put);
}

TEST(StreamedSheet, WritesTheBytesOfTheSameSheetStored) {
  for (const Fixture& f : Fixtures()) {
    SCOPED_TRACE(f.name);
    // Runs every fixture with and without formula results, as the setting has to reach the
    // streamed rows as well.
    for (const bool omit : {false, true}) {
      Workbook stored = New();
      // A sheet in front makes "Data" the second one, so Active = 1, counted from zero, selects it
      // and its XML is compared with the tab marked as selected.
      stored.AddSheet("Cover").Set(1, 1, Text("first"));
      AddFixtureSheet(stored, f, false);
      stored.Active = 1;
      stored.OmitFormulaValues = omit;
      Workbook streamed = New();
      streamed.AddSheet("Cover").Set(1, 1, Text("first"));
      AddFixtureSheet(streamed, f, true);
      streamed.Active = 1;
      streamed.OmitFormulaValues = omit;

      EXPECT_EQ(streamed.SheetAt(1).xml(true, omit), stored.SheetAt(1).xml(true, omit));
      auto a = stored.Package();
      auto b = streamed.Package();
      ASSERT_TRUE(a.ok()) << a.error().Message();
      ASSERT_TRUE(b.ok()) << b.error().Message();
      // Comparing inside EXPECT_TRUE keeps a failure from printing two whole binary packages.
      EXPECT_TRUE(*a == *b) << "the streamed package differs";
      // Written twice, the streamed sheet gives the same bytes again.
      auto again = streamed.Package();
      ASSERT_TRUE(again.ok());
      EXPECT_TRUE(*again == *b);

      auto entries = ReadZip(*b);
      ASSERT_TRUE(entries.has_value());
      // Two sheets make seven entries, the last of them the part of the second sheet. Its checksum
      // and text are checked after unpacking, so equal packages cannot both be equally damaged.
      ASSERT_EQ(entries->size(), 7u);
      EXPECT_TRUE((*entries)[6].crc_ok);
      EXPECT_EQ((*entries)[6].data, stored.SheetAt(1).xml(true, omit));
    }
  }
}

// Both kinds of sheet write their rows through one row writer, so comparing
// one with the other cannot show a slip in it: both are held to a fixed text.
// The rows come out of column order, replace cells (one by a blank), leave a
// row of blanks out, reach past column Z and into two-digit row numbers.
TEST(StreamedSheet, WritesTheFixedTextOfItsRowsAsAStoredSheetDoes) {
  const auto put = [](Cells& out) {
    // Row 2 is put as C, D, a blank over D, B twice and then A, and comes out as A, B, C: the
    // cells are ordered by column, B keeps the later 2.5, and the blank removes D.
    out.Text(2, 3, "C");
    out.Text(2, 4, "D");
    out.Put(2, 4, View(kindBlank, "", StyleDefault));
    out.Number(2, 2, 1);
    out.Number(2, 2, 2.5);
    out.Text(2, 1, "A & <b>");
    out.Text(3, 1, "");
    out.Put(3, 2, View(kindBlank, "", StyleDefault));
    out.Put(4, 2, View(kindBlank, "", StyleInput));
    // Column 27 is AA and is put ahead of column 1, yet A9 has to be written first.
    out.FormulaText(9, 27, "A2&\"!\"", "A & <b>!");
    out.Formula(9, 1, "B2*2", 5, StyleDecimal);
    out.Text(10, 1, "ten");
  };
  const std::string want =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
      R"(<dimension ref="A1:AA10"/><sheetViews><sheetView workbookViewId="0"/></sheetViews>)"
      R"(<sheetFormatPr defaultRowHeight="15"/>)"
      R"(<sheetData>)"
      R"(<row r="2"><c r="A2" t="inlineStr"><is><t xml:space="preserve">A &amp; &lt;b&gt;</t></is></c>)"
      R"(<c r="B2"><v>2.5</v></c><c r="C2" t="inlineStr"><is><t xml:space="preserve">C</t></is></c></row>)"
      R"(<row r="4"><c r="B4" s="5"/></row>)"
      R"(<row r="9"><c r="A9" s="10"><f>B2*2</f><v>5</v></c>)"
      R"(<c r="AA9" t="str"><f>A2&amp;&quot;!&quot;</f><v>A &amp; &lt;b&gt;!</v></c></row>)"
      R"(<row r="10"><c r="A10" t="inlineStr"><is><t xml:space="preserve">ten</t></is></c></row>)"
      R"(</sheetData>)"
      R"(<pageMargins left="0.5" right="0.5" top="0.6" bottom="0.6" header="0.3" footer="0.3"/>)"
      R"(</worksheet>)";
  for (const bool streamed : {true, false}) {
    SCOPED_TRACE(streamed ? "streamed" : "stored");
    Workbook book = New();
    Sheet& sheet = book.AddSheet("Data");
    if (streamed) {
      // The extent is given by hand here: the last row is 10 and the widest column is 27, which
      // makes the dimension A1:AA10.
      sheet.Stream({.rows = 10, .cols = 27}, put);
    } else {
      put(sheet);
    }
    EXPECT_EQ(sheet.xml(false, false), want);
  }
}

// Between Stream and the writing, a streamed sheet knows just its declared size. CellAt finds a
// blank even at the place the callback will fill, and a cell set earlier is lost.
TEST(StreamedSheet, KeepsNoCellsAndReportsTheDeclaredExtent) {
  Workbook book = New();
  Sheet& sheet = book.AddSheet("Data");
  sheet.Set(1, 1, Text("dropped"));
  int calls = 0;
  sheet.Stream({.rows = 2, .cols = 3}, [&calls](Cells& out) {
    ++calls;
    out.Text(2, 3, "kept");
  });
  EXPECT_TRUE(sheet.Streamed());
  EXPECT_EQ(sheet.Size().rows, 2);
  EXPECT_EQ(sheet.Size().cols, 3);
  EXPECT_EQ(sheet.CellAt(2, 3).kind, kindBlank);
  EXPECT_EQ(calls, 0) << "rows are put only while the part is written";
  const std::string xml = sheet.xml(false, false);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(xml.find("dropped"), std::string::npos);
  EXPECT_NE(xml.find(R"(<dimension ref="A1:C2"/>)"), std::string::npos);
  EXPECT_NE(
      xml.find(
          R"(<sheetData><row r="2"><c r="C2" t="inlineStr"><is><t xml:space="preserve">kept</t></is></c></row></sheetData>)"),
      std::string::npos);
}

// Two rules bind the callback: its rows never go back, and together they reach exactly the
// declared extent. A breach surfaces as the error of Package and Write, with the part and the
// sheet named in the message.
TEST(StreamedSheet, FailsWhenItsRowsBreakTheirContract) {
  struct Case {
    std::string name;
    Sheet::Extent extent;
    std::function<void(Cells&)> put;
    std::string message;
  };
  // Enough rows before the fault that part of the entry has already gone to the archive.
  auto many = [](Cells& out) {
    for (int r = 1; r <= 2000; ++r) out.Text(r, 1, Varied(100, static_cast<unsigned>(r)));
  };
  const std::vector<Case> cases = {
      {"a row above the current one",
       {.rows = 2001, .cols = 2},
       [&](Cells& out) {
         many(out);
         out.Text(2001, 2, "x");
         // The first fault is the one reported: the message names rows 2001 and 7, and the put
         // that follows changes nothing, although it fills the declared extent.
         out.Text(7, 1, "back");
         out.Text(2001, 1, "ignored after the fault");
       },
       "xlsx: xl/worksheets/sheet1.xml: the rows of sheet \"Data\" go back from row 2001 to row 7"},
      {"fewer rows than declared",
       {.rows = 2001, .cols = 1},
       many,
       "xlsx: xl/worksheets/sheet1.xml: the rows of sheet \"Data\" reach row 2000, column 1, not row 2001, column 1 "
       "as declared"},
      {"more columns than declared",
       {.rows = 2000, .cols = 1},
       [&](Cells& out) {
         many(out);
         // An empty text writes no cell, but its column still counts, so the rows reach column 2
         // where one was declared.
         out.Text(2000, 2, "");
       },
       "xlsx: xl/worksheets/sheet1.xml: the rows of sheet \"Data\" reach row 2000, column 2, not row 2000, column 1 "
       "as declared"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workbook book = New();
    book.AddSheet("Data").Stream(c.extent, c.put);
    auto bytes = book.Package();
    ASSERT_FALSE(bytes.ok()) << "a broken sheet must not give a package";
    EXPECT_EQ(bytes.error().Message(), c.message);
    std::ostringstream out;
    auto written = book.Write(out);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().Message(), c.message);
    EXPECT_TRUE(out.str().empty()) << "nothing of a failed package reaches the stream";
    // A plain string cannot carry an error, so xml() reports the failure as an empty text, never
    // as half a sheet.
    EXPECT_EQ(book.SheetAt(0).xml(false, false), "");
  }
}

// The callback has no result by which it could be told to stop, so it runs to its last row. What
// the test demands is that the sink gets no further piece once it has returned an error.
TEST(StreamedSheet, StopsAtTheFirstFailedWriteAndReturnsItsError) {
  Workbook book = New();
  Sheet& sheet = book.AddSheet("Data");
  int putAfterFailure = 0;
  bool failed = false;
  sheet.Stream({.rows = 5000, .cols = 1}, [&](Cells& out) {
    for (int r = 1; r <= 5000; ++r) {
      // Counts the puts made after the sink has failed. If there were none, the failure would have
      // come at the very end and would prove nothing.
      if (failed) ++putAfterFailure;
      out.Text(r, 1, Varied(100, static_cast<unsigned>(r)));
    }
  });
  std::vector<std::size_t> pieces;
  const common::Status s = sheet.WriteXML(false, false, [&](std::string_view piece) -> common::Status {
    pieces.push_back(piece.size());
    // Failing on the third piece leaves two complete ones before it, whose sizes are checked
    // below.
    if (pieces.size() == 3) {
      failed = true;
      return common::Error::New("disk full");
    }
    return common::Ok();
  });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "disk full");
  EXPECT_EQ(pieces.size(), 3u) << "nothing is handed on after the failure";
  EXPECT_GT(putAfterFailure, 0) << "the fault must come before the rows end for this case to mean anything";
  // Leaves out the last piece, as the end of a text may be shorter than a chunk. Writing the bound
  // as i + 1 keeps an empty list from wrapping the unsigned size.
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    EXPECT_GE(pieces[i], kChunkBytes) << "text is handed on in pieces of at least the chunk size";
  }
}

TEST(StoredSheet, IsHandedOnInPiecesThatJoinToItsText) {
  Workbook book = New();
  Sheet& sheet = book.AddSheet("Data");
  // The 240,000 bytes of text are enough for more than two pieces, so a stored sheet is shown not
  // to arrive as one block.
  for (int r = 1; r <= 3000; ++r) sheet.Set(r, 1, Text(Varied(80, static_cast<unsigned>(r))));
  std::string joined;
  int pieces = 0;
  ASSERT_TRUE(sheet
                  .WriteXML(true, false,
                            [&](std::string_view piece) {
                              // A piece is just a view, so its bytes are copied out before the
                              // sink returns.
                              joined.append(piece);
                              ++pieces;
                              return common::Ok();
                            })
                  .ok());
  EXPECT_GT(pieces, 2);
  EXPECT_EQ(joined, sheet.xml(true, false));
}

TEST(StreamedSheet, PutsThroughTheCellsOfAStoredSheetAsCopies) {
  Workbook book = New();
  Sheet& sheet = book.AddSheet("Data");
  {
    std::string text = "held";
    std::string formula = "A1&\"x\"";
    // A Sheet can be used as Cells directly, which is how the fixtures fill a stored sheet with
    // the same callback.
    Cells& out = sheet;
    out.FormulaText(2, 3, formula, text, StyleNote);
    // Overwrites the sources after the put, and the end of the scope then destroys them. The cell
    // read below must still hold the first texts, so the sheet needs its own copies.
    text.assign("changed");
    formula.assign("changed");
  }
  const Cell cell = sheet.CellAt(2, 3);
  EXPECT_EQ(cell.kind, kindFormulaText);
  EXPECT_EQ(cell.text, "held");
  EXPECT_EQ(cell.formula, "A1&\"x\"");
  EXPECT_EQ(cell.style, StyleNote);
}

// Each size of write must lead to the same archive as a single Add, so neither the compressed data
// nor the headers may depend on where the pieces end. The data mixes varied text with a run of
// 70,000 equal bytes, and the sizes include one byte either side of kChunkBytes.
TEST(ZipWriter, GivesTheSameBytesForAnEntryWrittenInAnyPieces) {
  const std::string data = Varied(300000, 7) + std::string(70000, 'q') + Varied(50000, 9);
  ZipWriter whole;
  ASSERT_TRUE(whole.Add("part.xml", data).ok());
  ASSERT_TRUE(whole.Close().ok());
  for (const std::size_t piece :
       {std::size_t{1}, std::size_t{7}, std::size_t{4096}, kChunkBytes - 1, kChunkBytes + 1, data.size()}) {
    SCOPED_TRACE(piece);
    ZipWriter zip;
    ASSERT_TRUE(zip.OpenEntry("part.xml").ok());
    // A thousandth of the pieces for the one-byte case keeps it quick while still crossing buffers.
    const std::size_t end = piece == 1 ? 70000 : data.size();
    // With one-byte pieces this loop covers the first 70,000 bytes, and the rest follows in one
    // write, so every case ends with the same data.
    for (std::size_t off = 0; off < end; off += piece) {
      ASSERT_TRUE(zip.Write(std::string_view(data).substr(off, std::min(piece, end - off))).ok());
    }
    if (end < data.size()) {
      ASSERT_TRUE(zip.Write(std::string_view(data).substr(end)).ok());
    }
    ASSERT_TRUE(zip.CloseEntry().ok());
    ASSERT_TRUE(zip.Close().ok());
    EXPECT_TRUE(zip.Bytes() == whole.Bytes());
  }
}

TEST(ZipWriter, GivesTheSameArchiveWhateverTheSizeOfItsBlocks) {
  // Data that deflate cannot shrink, so that the archive is about as long as
  // the entries and the local headers that the sizes are written back into
  // fall across block boundaries.
  std::string noise;
  unsigned state = 12345;
  for (int i = 0; i < 900000; ++i) {
    state = state * 1103515245u + 12345u;
    // Takes bits 23 to 30 of the state, which vary far better than the low ones, so that the bytes
    // look random to deflate.
    noise.push_back(static_cast<char>(state >> 23));
  }
  auto archive = [&](std::size_t block) {
    ZipWriter zip(block);
    // The offset advances with the old value of i before i is increased, and the checking loop
    // below steps the same way. The last entry starts at 823,746 and is cut short by substr at the
    // end of the data, alike in both loops.
    for (std::size_t i = 0, off = 0; i < 12; off += 70001 + i * 977, ++i) {
      EXPECT_TRUE(
          zip.Add("entry" + std::to_string(i) + ".bin", std::string_view(noise).substr(off, 60000 + i * 3001)).ok());
    }
    EXPECT_TRUE(zip.Close().ok());
    return zip.Take();
  };
  // A block of 64 MiB is far larger than the archive of roughly 900,000 bytes, so nothing crosses
  // a boundary and this result can serve as the reference.
  const std::string one = archive(std::size_t{64} << 20);
  auto entries = ReadZip(one);
  // The reference is unpacked and checked first, because the comparisons below show only that the
  // other archives equal it.
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 12u);
  for (std::size_t i = 0, off = 0; i < 12; off += 70001 + i * 977, ++i) {
    EXPECT_TRUE((*entries)[i].crc_ok);
    EXPECT_TRUE((*entries)[i].data == noise.substr(off, 60000 + i * 3001));
  }
  // With blocks of one byte, every header field longer than that is spread over several blocks,
  // the hardest case for writing sizes back.
  for (const std::size_t block : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{1} << 20}) {
    SCOPED_TRACE(block);
    EXPECT_TRUE(archive(block) == one);
  }
}

}  // namespace
}  // namespace vesk::xlsx
