/*
 * Holds the two ways of making the exceptions workbook to the same output: Build, which keeps its
 * cells, and BuildStreamed, whose long sheets keep none. Fixtures supplies the catalogs, and each
 * compared pair of builds gets the same inputs and the same time before sheets and whole packages
 * are matched. A fault common to both builds would pass that comparison, so the shared catalog's
 * long sheets are also held to a stored text. The last test reads the cells themselves to show
 * that the long sheets were streamed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "exceptionbook/exceptionbook.hpp"
#include "exceptionbook/fixtures.hpp"
#include "support/golden.hpp"
#include "xlsx/xlsx.hpp"

namespace vesk::exceptionbook {
namespace {

using namespace testing_fixtures;

// The inputs of one build, with a name for the failure trace. The fixtures fill it by position, so
// the order of the fields is part of its use.
struct Catalogs {
  std::string name;
  std::vector<securitynfr::NFR> nfrs;
  std::vector<nfrlink::LinkRow> links;
  std::vector<requirementcatalog::Requirement> requirements;
  Exercise exercise;
};

// Long enough that every long sheet crosses the writer's 64 KiB pieces many
// times: long texts with characters to escape, several links per Security
// NFR (some unmatched, some to identifiers without a requirement row), extra
// threats beyond STRIDE, DORA and RTS citations, and partial exceptions with
// descriptions. The DORA data tables come out of different lengths, so that
// rows carry some tables and not others.
Catalogs Large() {
  Catalogs c;
  c.name = "a large catalog";
  const std::vector<std::string> threats = {"Spoofing", "Tampering", "Repudiation", "Phishing", "Émeute"};
  for (int i = 1; i <= 150; ++i) {
    const std::string id = "AC-" + std::to_string(i);
    // The ratings overlap by divisibility: AC-1 has none and AC-30 has all three. The threat
    // indexes are i and 7i modulo 5, so AC-1 gets Tampering and Repudiation, while at every
    // multiple of 5 both indexes are 0 and Spoofing is passed twice.
    auto requirement = Req(id, {.c = i % 2 == 0, .i = i % 3 == 0, .a = i % 5 == 0},
                           {threats[static_cast<std::size_t>(i) % threats.size()],
                            threats[static_cast<std::size_t>(i * 7) % threats.size()]});
    requirement.Name = "Account management <" + std::to_string(i) + "> & \"review\" " + std::string(120, 'n');
    // Every fourth requirement cites one DORA article from 5 to 15 and one RTS article from 1 to
    // 7. AC-4 cites DORA Article 9 and RTS Article 5.
    if (i % 4 == 0) {
      requirement = WithReferences(std::move(requirement), JsonText("DORA Article " + std::to_string(5 + i % 11) +
                                                                    "; RTS on ICT risk management framework Article " +
                                                                    std::to_string(1 + i % 7)));
    }
    c.requirements.push_back(std::move(requirement));
  }
  for (int i = 1; i <= 300; ++i) {
    const std::string key = "K" + std::to_string(i);
    auto nfr = Nfr(key, std::to_string(i), 1 + i % 5, "Summary " + std::to_string(i) + " " + std::string(300, 's'),
                   i % 3 == 0 ? "  Identity  " : "Logging");
    // Every seventh row carries 2000 characters instead of 10, so row sizes vary. The line break
    // and markup characters come last, after the long run.
    nfr.AdditionalDetails = std::string(i % 7 == 0 ? 2000 : 10, 'd') + "\r\n<&>";
    c.nfrs.push_back(std::move(nfr));
    for (int k = 0; k < 3; ++k) {
      // The modulo keeps the target within AC-1 to AC-150: K1 links to AC-4, AC-15 and AC-26. The
      // third link of an odd row is the unmatched one, so K1's link to AC-26 is passed as false.
      c.links.push_back(Link(key, "AC-" + std::to_string(1 + (i * 3 + k * 11) % 150), k != 2 || i % 2 == 0));
    }
    if (i % 10 == 0) c.links.push_back(Link(key, "ZZ-" + std::to_string(i)));
    // The marks overlap on purpose-made multiples: every third key is excepted, every sixth is
    // partial, and every fifth stays out of scope. K15 is thus a full exception outside the scope,
    // and K30 a partial one.
    if (i % 3 == 0) {
      c.exercise.Keys.push_back(key);
      if (i % 2 == 0) {
        c.exercise.Partial.push_back(key);
        c.exercise.Descriptions[key] = "Compensated by control " + std::to_string(i) + "\nreviewed yearly";
      }
    }
    if (i % 5 != 0) c.exercise.Scope.push_back(key);
  }
  c.exercise.Scoped = true;
  return c;
}

// Builds the catalogs afresh on each call, so a test may change what it receives. The position of
// the shared catalog matters: the fixed-text test takes it by index 1.
std::vector<Catalogs> Fixtures() {
  std::vector<Catalogs> out;
  out.push_back({"empty catalogs", {}, {}, {}, {}});
  {
    Catalog catalog;
    // GHOST is excepted here although the shared catalog has no Security NFR row for it.
    Exercise exercise = Exceptions({"N1", "N3", "GHOST"}, {"N1"});
    exercise.Descriptions["N1"] = "because";
    out.push_back({"the shared catalog", catalog.nfrs, catalog.links, catalog.requirements, exercise});
  }
  {
    AccentedThreatCatalog catalog;
    out.push_back({"threats beyond STRIDE", catalog.nfrs, catalog.links, catalog.requirements, catalog.exercise});
  }
  {
    ShareCatalog catalog;
    out.push_back({"shares near a half percent", catalog.nfrs, catalog.links, catalog.requirements, catalog.exercise});
  }
  out.push_back({"DORA citations",
                 {Nfr("N1", "1", 3), Nfr("N2", "2", 2)},
                 {Link("N1", "AC-1"), Link("N2", "AC-2")},
                 {WithReferences(Req("AC-1"), JsonText("DORA Article 5 Governance; Article 9")),
                  WithReferences(Req("AC-2"), JsonText("DORA Article 28 Third parties; Chapter II (Articles 5-16) "
                                                       "ICT risk; RTS on ICT risk management framework Article 5"))},
                 Scoped({"N1"}, {"N1"})});
  {
    // The DORA data tables stand side by side; each of these makes another one the longest.
    Catalogs pairs{"requirement pairs the longest DORA table", {Nfr("N1", "1", 3)}, {}, {}, Scoped({"N1"}, {})};
    // The opposite shape: three NFRs, each linked to the same four requirements with one citation,
    // give twelve reach rows against four requirement pairs.
    Catalogs reach{"reach the longest DORA table", {}, {}, {}, Exceptions({"N2"})};
    for (int i = 1; i <= 4; ++i) {
      const std::string id = "AC-" + std::to_string(i);
      pairs.requirements.push_back(WithReferences(Req(id), JsonText("DORA Article 5; Article 6; Article 9")));
      pairs.links.push_back(Link("N1", id));
      reach.requirements.push_back(WithReferences(Req(id), JsonText("DORA Article 5")));
    }
    for (int n = 1; n <= 3; ++n) {
      const std::string key = "N" + std::to_string(n);
      reach.nfrs.push_back(Nfr(key, std::to_string(n), n));
      for (int i = 1; i <= 4; ++i) reach.links.push_back(Link(key, "AC-" + std::to_string(i)));
    }
    out.push_back(std::move(pairs));
    out.push_back(std::move(reach));
  }
  out.push_back(
      {"requirements without Security NFRs", {}, {}, {Req("AC-1"), Req("AC-2", {.c = true}, {"Spoofing"})}, {}});
  out.push_back(Large());
  return out;
}

TEST(StreamedWorkbook, WritesTheBytesOfTheWorkbookThatHoldsItsCells) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));
  for (Catalogs& c : Fixtures()) {
    SCOPED_TRACE(c.name);
    // Both builds need the same time. Without one the guide sheet is dated at the moment of the
    // build, and two builds on either side of a minute would differ.
    c.exercise.Now = now;
    const WorkbookBuild stored = Build(c.nfrs, c.links, c.requirements, c.exercise);
    const WorkbookBuild streamed = BuildStreamed(c.nfrs, c.links, c.requirements, c.exercise);
    // Stops here on a mismatch, because the loop below uses one index for both workbooks.
    ASSERT_EQ(streamed.Workbook.SheetCount(), stored.Workbook.SheetCount());
    EXPECT_EQ(streamed.Result.Selected, stored.Result.Selected);
    EXPECT_EQ(streamed.Workbook.Active, stored.Workbook.Active);
    for (std::size_t i = 0; i < stored.Workbook.SheetCount(); ++i) {
      const xlsx::Sheet& want = stored.Workbook.SheetAt(i);
      const xlsx::Sheet& got = streamed.Workbook.SheetAt(i);
      SCOPED_TRACE(want.Name());
      EXPECT_EQ(got.Name(), want.Name());
      EXPECT_EQ(got.Size().rows, want.Size().rows);
      EXPECT_EQ(got.Size().cols, want.Size().cols);
      // A plain comparison inside EXPECT_TRUE keeps a failure to one short message instead of
      // printing two whole sheets. The first argument is true for index 1, the Exceptions sheet,
      // on which the workbook opens.
      EXPECT_TRUE(got.xml(i == 1, false) == want.xml(i == 1, false)) << "the sheet's part differs";
    }
    auto a = stored.Workbook.Package();
    auto b = streamed.Workbook.Package();
    ASSERT_TRUE(a.ok()) << a.error().Message();
    ASSERT_TRUE(b.ok()) << b.error().Message();
    EXPECT_TRUE(*a == *b) << "the streamed package differs";
  }
}

// The comparison above cannot see a slip in the row writer that both kinds
// of sheet share, nor in a sheet's rows, which both builds put alike: the
// long sheets of a small exercise are held to fixed texts as well. The
// guide sheet, dated in the local zone, is not among them.
TEST(StreamedWorkbook, WritesItsLongSheetsAsTheirFixedTexts) {
  std::vector<Catalogs> fixtures = Fixtures();
  Catalogs& c = fixtures[1];
  // Guards the index: if the fixtures are reordered, the test stops here rather than comparing
  // another catalog with the stored text.
  ASSERT_EQ(c.name, "the shared catalog");
  c.exercise.Now = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));
  const WorkbookBuild streamed = BuildStreamed(c.nfrs, c.links, c.requirements, c.exercise);
  std::string written;
  for (std::size_t i = 0; i < streamed.Workbook.SheetCount(); ++i) {
    const xlsx::Sheet& sheet = streamed.Workbook.SheetAt(i);
    if (!sheet.Streamed()) continue;
    // The heading with the sheet's name lets a difference in the joined text be traced to its
    // sheet.
    written += "<!-- " + sheet.Name() + " -->\n" + sheet.xml(i == 1, false) + "\n";
  }
  EXPECT_EQ(written, testsupport::Golden(VESK_TESTDATA "/shared_catalog_long_sheets.xml", written));
}

TEST(StreamedWorkbook, HoldsNoCellsOfItsLongSheets) {
  Catalogs c = Large();
  const WorkbookBuild streamed = BuildStreamed(c.nfrs, c.links, c.requirements, c.exercise);
  const std::vector<std::string> longSheets = {"Exceptions", "Selected NFRs", "Selected requirements",
                                               "Links",      "Requirements",  "DORA data"};
  for (std::size_t i = 0; i < streamed.Workbook.SheetCount(); ++i) {
    const xlsx::Sheet& sheet = streamed.Workbook.SheetAt(i);
    SCOPED_TRACE(sheet.Name());
    const bool isLong = std::find(longSheets.begin(), longSheets.end(), sheet.Name()) != longSheets.end();
    // Works in both directions: a long sheet that is stored fails, and so does a short sheet that
    // is streamed.
    EXPECT_EQ(sheet.Streamed(), isLong);
    if (isLong) {
      // A blank first cell is telling because row 1 is written: on a stored Links sheet, for one,
      // it holds the column headers.
      EXPECT_EQ(sheet.CellAt(1, 1).kind, xlsx::kindBlank);
    }
  }
}

}  // namespace
}  // namespace vesk::exceptionbook
