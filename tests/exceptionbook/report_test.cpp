/*
 * Checks the figures and lists of the exception report, from single roundings up to whole tables.
 * The first tests feed hand-made values to the share, average and text helpers. The later ones run
 * ReportFor over Security NFRs, links, requirements and an exercise, then pass its Result to
 * Summary, which turns the counts into titled sections of text cells. The expected tables address
 * sections and rows by position, so reordering them in Summary breaks tests here as well as
 * changing the output.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exceptionbook/exceptionbook.hpp"
#include "exceptionbook/report_internal.hpp"
#include "fixtures.hpp"

namespace vesk::exceptionbook {
namespace {

using namespace testing_fixtures;

// The share is the excepted weight over the scope weight, times 100, rounded to a whole number: 7
// of 8 is 87.5 and gives 88, while 0.5 of 8 is 6.25 and gives 6. A zero or negative scope gives 0
// instead of a division.
TEST(WeightedCoverage, SharesAreWholePercentagesWithHalvesGoingUp) {
  struct Case {
    double excepted;
    std::int64_t scope;
    std::int64_t want;
  };
  const Case cases[] = {
      {11.5, 20, 58},  // 57.5: a float quotient 0.575 * 100 would give 57
      {3.5, 7, 50},    // 50.0 exactly
      {1, 3, 33},     {2, 3, 67}, {0.5, 8, 6}, {1.5, 8, 19}, {7, 8, 88},   {20, 20, 100}, {0, 0, 0},
      {5, 0, 0},      {5, -4, 0}, {0, 9, 0},   {4.5, 9, 50}, {0.5, 1, 50}, {0.5, 200, 0}, {1, 200, 1},  // 0.25 and 0.5
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.excepted) + " of " + std::to_string(c.scope));
    EXPECT_EQ((WeightedCoverage{.Excepted = c.excepted, .Scope = c.scope}.Share()), c.want);
  }
}

// The scope of 100 is filler: the average divides the excepted weight by the number selected, so
// the scope must not influence the expected values.
Result WithTotal(double excepted, std::int64_t selected) {
  Result r;
  r.Total.Excepted = excepted;
  r.Total.Scope = 100;
  r.Selected = selected;
  return r;
}

// Picks the fourth row of the fourth section, "Average weight of a selected NFR". Both positions
// must follow any change to the layout that Summary produces.
std::string AverageCell(const Result& r) { return Summary(r)[3].Rows[3].Values.at(0); }

// Rounding belongs to AverageWeight itself and not just to the text: 8.5 over 3 must return 2.83,
// not 2.8333. With nothing selected the number is 0 but the cell shows "-", so an undefined
// average can be told from a real "0.00".
TEST(AverageWeight, IsTheExceptedWeightPerSelectionToTheHundredth) {
  struct Case {
    double excepted;
    std::int64_t selected;
    double want;
    std::string text;
  };
  const Case cases[] = {
      {1.5, 1, 1.5, "1.50"},                                                   // one partial exception of weight 3
      {7.5, 3, 2.5, "2.50"},  {8.5, 3, 2.83, "2.83"}, {2.5, 4, 0.63, "0.63"},  // 0.625: the half goes up
      {0.5, 8, 0.06, "0.06"},                                                  // 0.0625
      {10, 2, 5, "5.00"},     {0, 0, 0, "-"},         {4, 0, 0, "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.excepted) + " over " + std::to_string(c.selected));
    Result r = WithTotal(c.excepted, c.selected);
    EXPECT_DOUBLE_EQ(AverageWeight(r), c.want);
    EXPECT_EQ(AverageCell(r), c.text);
  }
}

// The text must have no exponent, no trailing ".0" and no minus sign on zero, whatever the
// magnitude: 1e21 is written out in 22 digits and 1e-7 with its leading zeros.
TEST(WeightText, WritesTheShortestPlainDecimal) {
  struct Case {
    double in;
    std::string want;
  };
  const Case cases[] = {{7.5, "7.5"},
                        {12, "12"},
                        {0, "0"},
                        {-0.0, "0"},
                        {0.5, "0.5"},
                        {1234567.5, "1234567.5"},
                        {1e21, "1000000000000000000000"},
                        {0.1, "0.1"},
                        {1e-7, "0.0000001"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(weightText(c.in), c.want);
  }
}

TEST(ReportLines, JoinTheCountsIntoOneLine) {
  Result r;
  r.InScope = 12;
  r.Catalog = 40;
  r.MissedCount = 7;
  r.MissedC = 3;
  r.MissedI = 2;
  r.MissedA = 1;
  EXPECT_EQ(ScopeLine(r), "Scope: 12 of 40 Security NFRs");
  EXPECT_EQ(CIALine(r), "Linked Requirements: 7 | C: 3 | I: 2 | A: 1");
}

// Flattens each row to its label followed by its values, so that one comparison covers the text,
// the number of cells and the order of the rows.
std::vector<std::vector<std::string>> Table(const SummarySection& section) {
  std::vector<std::vector<std::string>> rows;
  for (const SummaryRow& row : section.Rows) {
    std::vector<std::string> cells = {row.Label};
    cells.insert(cells.end(), row.Values.begin(), row.Values.end());
    rows.push_back(std::move(cells));
  }
  return rows;
}

using Rows = std::vector<std::vector<std::string>>;

// N1, N2, N3 and N4 weigh 5, 3, 4 and 2. N1 and N4 are full exceptions and N2 is a partial one,
// which counts half its weight.
TEST(Summary, GivesTheFiveTablesOfTheReportPage) {
  Catalog catalog;
  ExerciseReport report =
      ReportFor(catalog.nfrs, catalog.links, catalog.requirements, Exceptions({"N1", "N2", "N4"}, {"N2"}));
  std::vector<SummarySection> sections = Summary(report.Result);
  // An assertion and not an expectation, because the indexing below would read past the end if
  // sections were absent.
  ASSERT_EQ(sections.size(), 5u);
  const std::vector<std::string> coverage = {"Scope weight", "Excepted weight", "Share", "Missed Requirements"};

  EXPECT_EQ(sections[0].Title, "Scope and selection");
  EXPECT_TRUE(sections[0].Columns.empty());
  EXPECT_FALSE(sections[0].Minor);
  EXPECT_EQ(Table(sections[0]), (Rows{{"Security NFRs in scope", "4"},
                                      {"Exceptions", "3"},
                                      {"Missed Requirements", "3"},
                                      {"Security NFRs in Catalog", "4"}}));

  EXPECT_EQ(sections[1].Title, "CIA coverage");
  EXPECT_EQ(sections[1].Columns, coverage);
  EXPECT_EQ(Table(sections[1]), (Rows{{"Confidentiality (C)", "9", "5", "56%", "1"},
                                      {"Integrity (I)", "8", "6.5", "81%", "1"},
                                      {"Availability (A)", "8", "6.5", "81%", "1"}}));

  EXPECT_EQ(sections[2].Title, "Threat coverage");
  EXPECT_EQ(sections[2].Columns, coverage);
  EXPECT_FALSE(sections[2].Minor);
  // The six STRIDE rows appear even when they are zero, followed by the other threats. "spoofing"
  // keeps a row of its own instead of adding its 4 to "Spoofing".
  EXPECT_EQ(Table(sections[2]), (Rows{{"Spoofing", "5", "5", "100%", "1"},
                                      {"Tampering", "8", "6.5", "81%", "2"},
                                      {"Repudiation", "0", "0", "0%", "0"},
                                      {"Information Disclosure", "0", "0", "0%", "0"},
                                      {"Denial of Service", "0", "0", "0%", "0"},
                                      {"Elevation of Privilege", "0", "0", "0%", "0"},
                                      {"Phishing", "8", "6.5", "81%", "1"},
                                      {"spoofing", "4", "0", "0%", "0"}}));

  EXPECT_EQ(sections[3].Title, "Total weight (minor)");
  EXPECT_TRUE(sections[3].Columns.empty());
  EXPECT_TRUE(sections[3].Minor);
  // The selection weighs 5 + 1.5 + 2 = 8.5 of 14, or 60.7%, and 8.5 over three selections is 2.83:
  // the partial exception halves its weight but still counts as one selection.
  EXPECT_EQ(Table(sections[3]), (Rows{{"Weight of the selection", "8.5"},
                                      {"Weight of the scope", "14"},
                                      {"Share of the scope's weight", "61%"},
                                      {"Average weight of a selected NFR", "2.83"}}));

  EXPECT_EQ(sections[4].Title, "Weight");
  EXPECT_EQ(sections[4].Columns, (std::vector<std::string>{"In the scope", "In the selection"}));
  EXPECT_TRUE(sections[4].Minor);
  // These rows count Security NFRs by weight, so the partial N2 appears as a whole 1 in the row
  // for weight 3.
  EXPECT_EQ(Table(sections[4]),
            (Rows{{"1", "0", "0"}, {"2", "1", "1"}, {"3", "1", "1"}, {"4", "1", "0"}, {"5", "1", "1"}}));
}

TEST(Summary, RoundsElevenAndAHalfOfTwentyUpToFiftyEightPercent) {
  // 5 full + 5 partial + 4 full of a scope of 5 + 5 + 4 + 3 + 3.
  std::vector<securitynfr::NFR> nfrs = {Nfr("a", "1", 5), Nfr("b", "2", 5), Nfr("c", "3", 4), Nfr("d", "4", 3),
                                        Nfr("e", "5", 3)};
  ExerciseReport report = ReportFor(nfrs, {}, {}, Exceptions({"a", "b", "c"}, {"b"}));
  // The partial "b" adds 2.5, so the selection is 5 + 2.5 + 4 = 11.5. That is exactly 57.5% of 20,
  // the half that must go up, and 11.5 over 3 gives 3.83.
  EXPECT_EQ(Table(Summary(report.Result)[3]), (Rows{{"Weight of the selection", "11.5"},
                                                    {"Weight of the scope", "20"},
                                                    {"Share of the scope's weight", "58%"},
                                                    {"Average weight of a selected NFR", "3.83"}}));
}

// With no data, the fixed rows remain: six STRIDE threats and five weights. Nothing is divided by
// the zero scope or the zero selection.
TEST(Summary, GivesZeroFiguresForAnEmptyCatalog) {
  ExerciseReport report = ReportFor({}, {}, {}, Exercise{});
  std::vector<SummarySection> sections = Summary(report.Result);
  EXPECT_EQ(sections[2].Rows.size(), 6u);
  for (const SummaryRow& row : sections[2].Rows) EXPECT_EQ(row.Values, (std::vector<std::string>{"0", "0", "0%", "0"}));
  EXPECT_EQ(Table(sections[3]), (Rows{{"Weight of the selection", "0"},
                                      {"Weight of the scope", "0"},
                                      {"Share of the scope's weight", "0%"},
                                      {"Average weight of a selected NFR", "-"}}));
  EXPECT_EQ(weightRows(report.Result).size(), 5u);
  EXPECT_TRUE(report.Exceptions.empty());
  EXPECT_TRUE(report.Missed.empty());
}

// The exercise names the keys in the order N4, N2, N1, yet the list comes out by weight 5, 3, 2.
// The first catalog entry is N4, so its edited fields are read back from the last exception:
// Domain is trimmed, Summary is not.
TEST(ReportFor, ListsExceptionsHeaviestFirstAndMissedRequirementsNaturally) {
  Catalog catalog;
  catalog.nfrs[0].Domain = "  Ops ";
  catalog.nfrs[0].Summary = " kept as stored ";
  ExerciseReport report =
      ReportFor(catalog.nfrs, catalog.links, catalog.requirements, Exceptions({"N4", "N2", "N1"}, {"N2"}));
  ASSERT_EQ(report.Exceptions.size(), 3u);
  EXPECT_EQ(report.Exceptions[0].Key, "N1");
  EXPECT_EQ(report.Exceptions[0].Weight, 5);
  EXPECT_FALSE(report.Exceptions[0].Partial);
  EXPECT_EQ(report.Exceptions[1].Key, "N2");
  EXPECT_TRUE(report.Exceptions[1].Partial);
  EXPECT_EQ(report.Exceptions[2].Key, "N4");
  EXPECT_EQ(report.Exceptions[2].ID, "NFR-4");
  EXPECT_EQ(report.Exceptions[2].Domain, "Ops");
  EXPECT_EQ(report.Exceptions[2].Summary, " kept as stored ");

  ASSERT_EQ(report.Missed.size(), 3u);
  const MissedRequirement& ac1 = report.Missed[0];
  EXPECT_EQ(ac1.ID, "AC-1");
  EXPECT_EQ(ac1.Name, "name of AC-1");
  EXPECT_EQ(ac1.Family, "AC");
  EXPECT_TRUE(ac1.Listed);
  EXPECT_TRUE(ac1.Confidentiality);
  EXPECT_FALSE(ac1.Integrity);
  const MissedRequirement& ac2 = report.Missed[1];
  EXPECT_EQ(ac2.ID, "AC-2");
  EXPECT_TRUE(ac2.Integrity && ac2.Availability && !ac2.Confidentiality);
  const MissedRequirement& ghost = report.Missed[2];
  EXPECT_EQ(ghost.ID, "ZZ-9");
  EXPECT_EQ(ghost.Name, "Ghost");
  EXPECT_EQ(ghost.Family, "ZZ");
  EXPECT_FALSE(ghost.Listed || ghost.Confidentiality || ghost.Integrity || ghost.Availability);
}

// "a" and "c" both weigh 5 and come out by ID, 1 before 3, although the catalog holds "c" first.
// "b" has the middle ID but weighs 3, so it goes last.
TEST(ReportFor, KeepsTheSecurityNfrOrderAmongEqualWeights) {
  std::vector<securitynfr::NFR> nfrs = {Nfr("c", "3", 5), Nfr("b", "2", 3), Nfr("a", "1", 5)};
  ExerciseReport report = ReportFor(nfrs, {}, {}, Exceptions({"a", "b", "c"}));
  std::vector<std::string> keys;
  for (const Exception& e : report.Exceptions) keys.push_back(e.Key);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "c", "b"}));
}

// The name comes from the link of "a", although the row of "b" stands first in the links: "a"
// precedes "b" by ID and by weight, and the order of the link rows does not decide. XX-10 counts
// once, which makes two missed requirements from three links. With no requirements passed in, none
// can carry a C flag.
TEST(ReportFor, ListsARequirementReachedTwiceOnceWithItsFirstLinkData) {
  std::vector<securitynfr::NFR> nfrs = {Nfr("a", "1", 5), Nfr("b", "2", 3)};
  std::vector<nfrlink::LinkRow> links = {Link("b", "XX-10"), Link("b", "XX-2"), Link("a", "XX-10")};
  links[0].RequirementName = "second";
  links[2].RequirementName = "first";
  ExerciseReport report = ReportFor(nfrs, links, {}, Exceptions({"a", "b"}));
  ASSERT_EQ(report.Missed.size(), 2u);
  EXPECT_EQ(report.Missed[0].ID, "XX-2");
  EXPECT_EQ(report.Missed[1].ID, "XX-10");
  EXPECT_EQ(report.Missed[1].Name, "first");
  EXPECT_EQ(report.Result.MissedCount, 2);
  EXPECT_EQ(report.Result.MissedC, 0);
}

}  // namespace
}  // namespace vesk::exceptionbook
