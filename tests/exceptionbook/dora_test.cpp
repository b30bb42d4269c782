/*
 * Checks how DORA and RTS citations written in requirement texts are rolled up over the links of
 * an exception exercise. evaluate joins the Security NFRs, links, requirements and exercise;
 * doraOf turns that evaluation into one row per reached citation, plus the reach and pair lists
 * that show where the counts come from. DORAReportFor and DORADetailFor start from the same raw
 * lists but return only citations reached in scope. Tests that use DoraCatalog build a fresh one,
 * so a test may change a record without affecting the others.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exceptionbook/dora_internal.hpp"
#include "exceptionbook/evaluation_internal.hpp"
#include "exceptionbook/exceptionbook.hpp"
#include "fixtures.hpp"

namespace vesk::exceptionbook {
namespace {

using namespace testing_fixtures;

// N1 is in scope and excepted, N2 in scope only, N3 excepted but out of scope.
struct DoraCatalog {
  // Listed as N3, N1, N2 while results come out as N1, N2, N3, so a position in this vector is not
  // a position in the results.
  std::vector<securitynfr::NFR> nfrs = {Nfr("N3", "3", 2), Nfr("N1", "1", 5), Nfr("N2", "2", 3)};
  // AC-2 and AC-3 cite the same chapter with different article ranges and must still share one
  // row. SC-3 holds an array whose element reads like a citation, yet only a plain JSON string is
  // read, so DORA Article 1 appears in none of the expected lists.
  std::vector<requirementcatalog::Requirement> requirements = {
      WithReferences(Req("AC-1", {.c = true}),
                     JsonText("DORA Article 5 ICT governance; RTS on ICT risk management framework Article 5")),
      WithReferences(Req("AC-2", {.i = true}),
                     JsonText("DORA: Chapter II (Articles 5\u201316) ICT risk management; Article 5 Governance; "
                              "Section 1")),
      WithReferences(Req("AC-3"), JsonText("DORA Article 5 Governance; Chapter II (Articles 5-15)")),
      WithReferences(Req("AC-4"), JsonText("DORA Article 28")),
      WithReferences(Req("SC-1"), "5"),  // not a text: cites nothing
      WithReferences(Req("SC-2"), JsonText("RTS on incident classification")),
      WithReferences(Req("SC-3"), R"(["DORA Article 1"])"),
  };
  // N3 links to AC-1, which N1 also reaches in scope. Article 5 must therefore count N1 and N2 but
  // not N3, giving 2 and not 3.
  std::vector<nfrlink::LinkRow> links = {
      Link("N3", "SC-2"), Link("N2", "SC-1"), Link("N2", "AC-3"), Link("N1", "AC-2"),
      Link("N1", "AC-1"), Link("N3", "AC-1"), Link("N2", "AC-4"), Link("N2", "SC-3"),
  };
  Exercise exercise = Scoped({"N1", "N2"}, {"N1", "N3"});
};

// Regulation | Reference | Title | NFRs in scope, exceptions, requirements in scope, missed.
std::vector<std::string> Written(const std::vector<DORARow>& rows) {
  std::vector<std::string> out;
  for (const DORARow& r : rows) {
    // The fourth column comes from the RTS flag and not from the regulation text, so a flag that
    // disagrees with the name fails the comparison.
    out.push_back(r.Regulation + " | " + r.Reference + " | " + r.Title + " | " + (r.RTS ? "RTS" : "DORA") + " | " +
                  std::to_string(r.NFRsInScope) + " " + std::to_string(r.Exceptions) + " " +
                  std::to_string(r.RequirementsInScope) + " " + std::to_string(r.MissedRequirements));
  }
  return out;
}

TEST(DoraOf, ListsEveryReachedCitationInCitationOrderWithItsCounts) {
  DoraCatalog c;
  doraModel model = doraOf(evaluate(c.nfrs, c.links, c.requirements, c.exercise));
  // Article 5 reads 2 1 3 2: N1 and N2 are in scope, N1 is excepted, AC-1, AC-2 and AC-3 cite it,
  // and AC-3 is not missed because only N2, which has no exception, links to it.
  EXPECT_EQ(Written(model.rows),
            (std::vector<std::string>{
                // N1 through AC-1 and AC-2 counts once; N3 is out of scope. AC-1 and AC-2 are missed.
                "DORA | Article 5 | Governance | DORA | 2 1 3 2",
                "DORA | Article 28 |  | DORA | 1 0 1 0",
                "DORA | Section 1 |  | DORA | 1 1 1 1",
                // The range of the later requirement, AC-3; the title of AC-2 alone.
                "DORA | Chapter II (Articles 5-15) | ICT risk management | DORA | 2 1 2 1",
                "RTS on ICT risk management framework | Article 5 |  | RTS | 1 1 1 1",
                // Reached only out of scope: a row of the model, not of the report.
                "RTS on incident classification |  |  | RTS | 0 0 0 0",
            }));
}

TEST(DoraOf, RecordsPairsAndReachInLinkOrder) {
  DoraCatalog c;
  doraModel model = doraOf(evaluate(c.nfrs, c.links, c.requirements, c.exercise));
  std::vector<std::string> reach;
  for (const doraReach& r : model.reach) reach.push_back(r.key + ">" + r.requirement + (r.inScope ? "" : " out"));
  // N2 also links to SC-1 and SC-3, but a requirement that cites nothing leaves no entry here.
  EXPECT_EQ(reach,
            (std::vector<std::string>{"N1>AC-1", "N1>AC-2", "N2>AC-3", "N2>AC-4", "N3>AC-1 out", "N3>SC-2 out"}));
  std::vector<std::string> nfrPairs;
  for (const doraPair& p : model.nfrPairs) {
    nfrPairs.push_back(p.name + "@" + std::to_string(p.citation) + (p.inScope ? " in" : "") +
                       (p.excepted ? " ex" : ""));
  }
  // The number after @ is the position of the citation in model.rows, so 0 is DORA Article 5 and 4
  // the Article 5 of the RTS. N1 meets citation 0 through AC-1 and again through AC-2 but gets one
  // pair for it. N3 is among the exception keys and still lacks the ex flag, because a key out of
  // scope excepts nothing.
  EXPECT_EQ(nfrPairs, (std::vector<std::string>{"N1@0 in ex", "N1@4 in ex", "N1@3 in ex", "N1@2 in ex", "N2@0 in",
                                                "N2@3 in", "N2@1 in", "N3@0", "N3@4", "N3@5"}));
  std::vector<std::string> requirementPairs;
  for (const doraPair& p : model.requirementPairs) {
    requirementPairs.push_back(p.name + "@" + std::to_string(p.citation) + (p.inScope ? " in" : "") +
                               (p.excepted ? " missed" : ""));
  }
  // AC-1 is reached from N3 out of scope as well, but N1 reaching it in scope is enough to set
  // both flags. SC-2 has only N3 behind it and carries neither.
  EXPECT_EQ(requirementPairs,
            (std::vector<std::string>{"AC-1@0 in missed", "AC-1@4 in missed", "AC-2@3 in missed", "AC-2@0 in missed",
                                      "AC-2@2 in missed", "AC-3@0 in", "AC-3@3 in", "AC-4@1 in", "SC-2@5"}));
}

TEST(DoraReportFor, KeepsRowsInScopeAndCountsThemByKind) {
  DoraCatalog c;
  DORAReport report = DORAReportFor(c.nfrs, c.links, c.requirements, c.exercise);
  EXPECT_EQ(report.NFRsInScope, 2);
  EXPECT_EQ(report.Exceptions, 1);
  EXPECT_EQ(report.DORAInScope, 4);
  EXPECT_EQ(report.DORAWithExceptions, 3);  // Article 28 has none
  EXPECT_EQ(report.RTSInScope, 1);
  EXPECT_EQ(report.RTSWithExceptions, 1);
  // The six model rows less the one whose counts are all zero: 4 DORA and 1 RTS.
  EXPECT_EQ(report.Rows.size(), 5u);
  EXPECT_EQ(Line(report),
            "Security NFRs in scope: 2 | Exceptions: 1 | DORA references: 4 in scope, 3 with exceptions | "
            "RTS references: 1 in scope, 1 with exceptions");
  SummarySection summary = Summary(report);
  EXPECT_EQ(summary.Title, "Scope and selection");
  EXPECT_TRUE(summary.Columns.empty());
  EXPECT_FALSE(summary.Minor);
  std::vector<std::string> rows;
  // at(0) throws when a row has no value, so a missing figure fails the test instead of reading
  // past the end.
  for (const SummaryRow& row : summary.Rows) rows.push_back(row.Label + ": " + row.Values.at(0));
  EXPECT_EQ(rows, (std::vector<std::string>{"Security NFRs in scope: 2", "Exceptions: 1", "DORA references in scope: 4",
                                            "DORA references with exceptions: 3", "RTS references in scope: 1",
                                            "RTS references with exceptions: 1"}));
}

TEST(DoraOf, OrdersDoraBeforeRtsAndArticlesBeforeSectionsBeforeChapters) {
  std::vector<securitynfr::NFR> nfrs = {Nfr("N", "1", 3)};
  // Section 1, Article 10 and Article 5 name no regulation and take DORA from the part before
  // them. Article 10 stands before Article 5 in the text, so the expected order shows that article
  // numbers are compared as numbers.
  std::vector<requirementcatalog::Requirement> requirements = {WithReferences(
      Req("AC-1"), JsonText("RTS on B Article 1; RTS on A Chapter I; DORA Chapter I; Section 1; Article 10; Article 5; "
                            "RTS on A; RTS on A Article 2"))};
  doraModel model = doraOf(evaluate(nfrs, {Link("N", "AC-1")}, requirements, Exercise{}));
  std::vector<std::string> refs;
  for (const DORARow& row : model.rows) refs.push_back(row.Regulation + " " + row.Reference);
  // The regulation name is compared before the reference, which keeps all of RTS on A ahead of RTS
  // on B Article 1. A citation of the whole regulation comes last within it; its reference is
  // empty, hence the trailing space.
  EXPECT_EQ(refs,
            (std::vector<std::string>{"DORA Article 5", "DORA Article 10", "DORA Section 1", "DORA Chapter I",
                                      "RTS on A Article 2", "RTS on A Chapter I", "RTS on A ", "RTS on B Article 1"}));
}

TEST(DoraOf, TakesTheMostFrequentTitleAndTheSmallestAmongEquals) {
  struct Case {
    std::string name;
    std::vector<std::string> titles;
    std::string want;
  };
  // An untitled citation casts no vote. With one empty title and one Z, counting the empty one
  // would make a tie that the smaller, empty text wins.
  const Case cases[] = {
      {"A, B, B", {"A", "B", "B"}, "B"},
      {"B, A once each", {"B", "A"}, "A"},
      {"one untitled", {"", "Z"}, "Z"},
      {"none", {"", ""}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<requirementcatalog::Requirement> requirements;
    std::vector<nfrlink::LinkRow> links;
    for (std::size_t i = 0; i < c.titles.size(); ++i) {
      std::string id = "AC-" + std::to_string(i + 1);
      requirements.push_back(WithReferences(Req(id), JsonText("DORA Article 9 " + c.titles[i])));
      links.push_back(Link("N", id));
    }
    doraModel model = doraOf(evaluate({Nfr("N", "1", 3)}, links, requirements, Exercise{}));
    ASSERT_EQ(model.rows.size(), 1u);
    EXPECT_EQ(model.rows[0].Title, c.want);
    // One Security NFR links to all the requirements of the case, so this count stays 1 while the
    // requirement count grows with the titles.
    EXPECT_EQ(model.rows[0].NFRsInScope, 1);
    EXPECT_EQ(model.rows[0].RequirementsInScope, static_cast<std::int64_t>(c.titles.size()));
  }
}

// Keys and requirement identifiers are separate name spaces. If both kinds of pair were told apart
// by name and citation alone, the second AC-1 would look like a repeat and one of the counts would
// drop to 0.
TEST(DoraOf, CountsAKeyEqualToARequirementIdentifierApart) {
  std::vector<requirementcatalog::Requirement> requirements = {WithReferences(Req("AC-1"), JsonText("DORA Article 1"))};
  doraModel model = doraOf(evaluate({Nfr("AC-1", "1", 3)}, {Link("AC-1", "AC-1")}, requirements, Exceptions({"AC-1"})));
  ASSERT_EQ(model.rows.size(), 1u);
  EXPECT_EQ(model.nfrPairs.size(), 1u);
  EXPECT_EQ(model.requirementPairs.size(), 1u);
  EXPECT_EQ(Written(model.rows), (std::vector<std::string>{"DORA | Article 1 |  | DORA | 1 1 1 1"}));
}

TEST(DoraDetailFor, ListsWhatStandsBehindAnInScopeCitation) {
  DoraCatalog c;
  // Position 2 of the unsorted catalog is N2, which comes back as the second entry of the detail.
  c.nfrs[2].Domain = " Ops ";
  std::optional<DORADetail> detail = DORADetailFor(c.nfrs, c.links, c.requirements, c.exercise, "DORA", "Article 5");
  ASSERT_TRUE(detail.has_value());
  EXPECT_EQ(detail->Row.Title, "Governance");
  // N3 links to AC-1 and so to Article 5, but it is out of scope and must not be listed.
  ASSERT_EQ(detail->NFRs.size(), 2u);
  EXPECT_EQ(detail->NFRs[0].Key, "N1");
  EXPECT_TRUE(detail->NFRs[0].Excepted);
  EXPECT_FALSE(detail->NFRs[0].Partial);
  EXPECT_EQ(detail->NFRs[0].Weight, 5);
  EXPECT_EQ(detail->NFRs[1].Key, "N2");
  EXPECT_FALSE(detail->NFRs[1].Excepted);
  EXPECT_EQ(detail->NFRs[1].Domain, " Ops ");  // as stored
  std::vector<std::string> requirements;
  for (const DORARequirement& r : detail->Requirements) {
    requirements.push_back(r.ID + (r.Missed ? " missed" : "") + (r.Confidentiality ? " C" : "") +
                           (r.Integrity ? " I" : "") + (r.Listed ? "" : " unlisted"));
  }
  EXPECT_EQ(requirements, (std::vector<std::string>{"AC-1 missed C", "AC-2 missed I", "AC-3"}));
}

TEST(DoraDetailFor, FindsOnlyInScopeRowsByTheirExactReference) {
  DoraCatalog c;
  struct Case {
    std::string regulation, reference;
    bool found;
  };
  // Both texts must equal those of the row, letter case included; the chapter is found only with
  // the range that the row shows.
  const Case cases[] = {
      {"DORA", "Chapter II (Articles 5-15)", true},
      {"DORA", "Chapter II", false},                  // without its articles text
      {"RTS on incident classification", "", false},  // reached only out of scope
      {"RTS on ICT risk management framework", "Article 5", true},
      {"DORA", "Article 99", false},
      {"dora", "Article 5", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.regulation + " " + k.reference);
    EXPECT_EQ(DORADetailFor(c.nfrs, c.links, c.requirements, c.exercise, k.regulation, k.reference).has_value(),
              k.found);
  }
}

TEST(DoraDataRange, QualifiesTheColumnWithTheDataSheet) {
  // The column number becomes a letter, 3 giving C, and the second argument is the last row. The
  // range starts at row 2, and the sheet name is quoted because it contains a space.
  EXPECT_EQ(doraDataRange(3, 40), "'DORA data'!$C$2:$C$40");
  EXPECT_EQ(doraDataRange(1, 2), "'DORA data'!$A$2:$A$2");
}

}  // namespace
}  // namespace vesk::exceptionbook
