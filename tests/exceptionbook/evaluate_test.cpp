/*
 * Checks evaluate, which joins Security NFRs, link rows and requirements with one exercise, and
 * ExerciseFromQuery, which reads an exercise from query parameters. evaluate matches keys and
 * identifiers after trimming, puts the rows in a fixed order, marks which links count, and from
 * those derives the missed requirements and the weights per mark, threat and total. Scope is
 * applied before selection, and selection before partial: a key out of scope is not selected, and
 * an unselected key is not partial. Most figures come from the shared Catalog fixture, so changing
 * a record there changes expected numbers in several tests.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "exceptionbook/evaluation_internal.hpp"
#include "exceptionbook/exceptionbook.hpp"
#include "fixtures.hpp"

namespace vesk::exceptionbook {
namespace {

using namespace testing_fixtures;

std::vector<std::string> Keys(const evaluation& ev) {
  std::vector<std::string> keys;
  for (const nfrRow& row : ev.nfrs) keys.emplace_back(row.key);
  return keys;
}

TEST(Evaluate, BuildsOneRowPerTrimmedKeyInTheSecurityNfrOrder) {
  Catalog catalog;
  evaluation ev = evaluate(catalog.nfrs, catalog.links, catalog.requirements, Exceptions({"N1", "N2", "N4"}, {"N2"}));
  EXPECT_EQ(Keys(ev), (std::vector<std::string>{"N1", "N2", "N3", "N4"}));
  EXPECT_EQ(ev.nfrs[0].record->ID, "1");  // the first record of the key wins
  struct Want {
    bool selected, partial;
    std::int64_t order, linked;
    bool c, i, a;
    std::vector<std::string_view> threats;
    std::string_view mark;
    double factor;
  };
  // Rows are N1 to N4. N1 has three link rows but linked is 2, since two of them are the same
  // pair. N2 does not touch C because its link to SC-7 is unmatched, and N4 touches nothing
  // because ZZ-9 has no requirement record. The order number counts selected rows only, so N4 gets
  // 3 and N3 gets 0.
  const Want want[] = {
      {true, false, 1, 2, true, true, true, {"Phishing", "Spoofing", "Tampering"}, "Full", 1},
      {true, true, 2, 1, false, true, true, {"Phishing", "Tampering"}, "Partial", 0.5},
      {false, false, 0, 1, true, false, false, {"spoofing"}, "", 0},  // touched though not selected
      {true, false, 3, 1, false, false, false, {}, "Full", 1},
  };
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(ev.nfrs[i].key);
    const nfrRow& row = ev.nfrs[i];
    EXPECT_TRUE(row.inScope);
    EXPECT_EQ(row.selected, want[i].selected);
    EXPECT_EQ(row.partial, want[i].partial);
    EXPECT_EQ(row.order, want[i].order);
    EXPECT_EQ(row.linked, want[i].linked);
    EXPECT_EQ(row.touchC, want[i].c);
    EXPECT_EQ(row.touchI, want[i].i);
    EXPECT_EQ(row.touchA, want[i].a);
    // Threat names are trimmed, blank ones dropped and repeats merged: N1 meets Tampering in both
    // its requirements but shows it once.
    EXPECT_EQ(row.touchThreats, want[i].threats);
    EXPECT_EQ(row.mark(), want[i].mark);
    EXPECT_EQ(row.factor(), want[i].factor);
  }
}

TEST(Evaluate, WalksTheLinksInLinkOrderFlaggingLinkedExceptedAndNewRows) {
  Catalog catalog;
  evaluation ev = evaluate(catalog.nfrs, catalog.links, catalog.requirements, Exceptions({"N1", "N2", "N4"}, {"N2"}));
  struct Want {
    std::string key, requirement, mapping;
    bool linked, excepted, isNew;
    std::int64_t order;
  };
  // Of two rows for one pair, the first by mapping is the linked one, here AC-1.a. isNew marks the
  // first excepted row to reach a requirement, so AC-2 is new under N1 and not under N2. The order
  // number runs over excepted rows, 1 to 4. GHOST has no Security NFR and comes after all keys
  // that have one.
  const Want want[] = {
      {"N1", "AC-1", "AC-1.a", true, true, true, 1},  {"N1", "AC-1", "AC-1.b", false, false, false, 0},
      {"N1", "AC-2", "AC-2", true, true, true, 2},    {"N2", "AC-2", "AC-2", true, true, false, 3},
      {"N2", "SC-7", "SC-7", false, false, false, 0}, {"N3", "SC-7", "SC-7", true, false, false, 0},
      {"N4", "ZZ-9", "ZZ-9", true, true, true, 4},    {"GHOST", "AC-1", "AC-1", true, false, false, 0},
  };
  ASSERT_EQ(ev.links.size(), std::size(want));
  for (std::size_t i = 0; i < ev.links.size(); ++i) {
    SCOPED_TRACE(i);
    const linkRow& row = ev.links[i];
    EXPECT_EQ(row.key, want[i].key);
    EXPECT_EQ(row.requirement, want[i].requirement);
    EXPECT_EQ(row.record->MappingRequirementID, want[i].mapping);
    EXPECT_EQ(row.linked, want[i].linked);
    EXPECT_EQ(row.excepted, want[i].excepted);
    EXPECT_EQ(row.isNew, want[i].isNew);
    EXPECT_EQ(row.order, want[i].order);
  }
  EXPECT_EQ(ev.links[0].record->NFRKey, "N1 ");  // the row itself stays as listed
}

TEST(Evaluate, CountsMissedRequirementsAndTheirMarks) {
  Catalog catalog;
  evaluation ev = evaluate(catalog.nfrs, catalog.links, catalog.requirements, Exceptions({"N1", "N2", "N4"}, {"N2"}));
  const Result& r = ev.result;
  EXPECT_EQ(r.Catalog, 4);
  EXPECT_EQ(r.InScope, 4);
  EXPECT_EQ(r.Selected, 3);
  // ZZ-9 has no requirement record, so it raises this count but none of the three mark counts
  // below.
  EXPECT_EQ(r.MissedCount, 3);  // AC-1, AC-2 and the unlisted ZZ-9
  EXPECT_EQ(r.MissedC, 1);      // AC-1
  EXPECT_EQ(r.MissedI, 1);      // AC-2
  EXPECT_EQ(r.MissedA, 1);      // AC-2
  EXPECT_TRUE(ev.requirements[0].excepted);
  EXPECT_TRUE(ev.requirements[1].excepted);
  // SC-7 is not missed: the row from N2 is unmatched, and N3, which does link to it, is not
  // selected.
  EXPECT_FALSE(ev.requirements[2].excepted);
  EXPECT_EQ(ev.requirements[1].threats, (std::set<std::string>{"Phishing", "Tampering"}));
}

TEST(Evaluate, WeighsMarksThreatsAndTheTotalOverTheScope) {
  Catalog catalog;
  evaluation ev = evaluate(catalog.nfrs, catalog.links, catalog.requirements, Exceptions({"N1", "N2", "N4"}, {"N2"}));
  const Result& r = ev.result;
  // C: N1 (5, full) and N3 (4, not selected); I and A: N1 and N2 (3, partial).
  EXPECT_EQ(r.C.Scope, 9);
  // Weights are compared exactly. That works because the factors are 0, 0.5 and 1, and halves of
  // small whole numbers have exact double values.
  EXPECT_EQ(r.C.Excepted, 5);
  EXPECT_EQ(r.I.Scope, 8);
  EXPECT_EQ(r.I.Excepted, 6.5);
  EXPECT_EQ(r.A.Scope, 8);
  EXPECT_EQ(r.A.Excepted, 6.5);
  // Total: 5 + 3 + 4 + 2 in scope; 5 + 1.5 + 2 excepted.
  EXPECT_EQ(r.Total.Scope, 14);
  EXPECT_EQ(r.Total.Excepted, 8.5);

  EXPECT_EQ(ev.threatList,
            (std::vector<std::string>{"Spoofing", "Tampering", "Repudiation", "Information Disclosure",
                                      "Denial of Service", "Elevation of Privilege", "Phishing", "spoofing"}));
  struct Want {
    std::int64_t requirements, scope;
    double excepted;
  };
  // The first number counts missed requirements, not all that name the threat: the last entry,
  // spoofing, has scope weight 4 from N3 but 0 requirements, as SC-7 is not missed. Threat names
  // keep their letter case, so Spoofing and spoofing are separate lines. Tampering has 5 + 3 = 8
  // in scope and 5 + 1.5 = 6.5 excepted.
  const Want want[] = {{1, 5, 5}, {2, 8, 6.5}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {1, 8, 6.5}, {0, 4, 0}};
  ASSERT_EQ(r.Threats.size(), std::size(want));
  for (std::size_t i = 0; i < r.Threats.size(); ++i) {
    SCOPED_TRACE(r.Threats[i].Threat);
    EXPECT_EQ(r.Threats[i].Threat, ev.threatList[i]);
    EXPECT_EQ(r.Threats[i].Requirements, want[i].requirements);
    EXPECT_EQ(r.Threats[i].Weight.Scope, want[i].scope);
    EXPECT_EQ(r.Threats[i].Weight.Excepted, want[i].excepted);
  }

  // Position i stands for weight i + 1. Weight 1 stays at 0 because the only record with it
  // repeats the key N1 and is ignored; weight 4 is N3, in scope but not selected.
  const std::int64_t scope[] = {0, 1, 1, 1, 1};
  const std::int64_t selected[] = {0, 1, 1, 0, 1};
  ASSERT_EQ(r.Weights.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(r.Weights[i].Weight, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(r.Weights[i].Scope, scope[i]);
    EXPECT_EQ(r.Weights[i].Selected, selected[i]);
  }
}

TEST(Evaluate, AgreesWithASetBasedRecountOfTheFigures) {
  // An independent recount: in-scope weight and excepted weight of every mark
  // from the sets of requirements each Security NFR links to.
  Catalog catalog;
  Exercise exercise = Scoped({"N1", "N3", "N4"}, {"N1", "N3", "N2"}, {"N3"});
  evaluation ev = evaluate(catalog.nfrs, catalog.links, catalog.requirements, exercise);
  // Written out by hand from the fixture, without the unmatched link from N2 to SC-7. Each key in
  // scope needs an entry here and in weight, since at() throws otherwise.
  const std::map<std::string, std::set<std::string>> linked = {
      {"N1", {"AC-1", "AC-2"}}, {"N2", {"AC-2"}}, {"N3", {"SC-7"}}, {"N4", {"ZZ-9"}}};
  const std::map<std::string, std::int64_t> weight = {{"N1", 5}, {"N2", 3}, {"N3", 4}, {"N4", 2}};
  const std::set<std::string> inScope = {"N1", "N3", "N4"};
  const std::set<std::string> selected = {"N1", "N3"};  // N2 is not in scope
  const std::set<std::string> partial = {"N3"};
  const std::set<std::string> confidential = {"AC-1", "SC-7"};
  std::int64_t cScope = 0;
  double cExcepted = 0;
  std::set<std::string> missed;
  for (const std::string& key : inScope) {
    const double f = selected.contains(key) ? (partial.contains(key) ? 0.5 : 1) : 0;
    bool touches = false;
    // A Security NFR adds its weight once per mark, however many of its requirements carry that
    // mark, so the loop only finds out whether there is one.
    for (const std::string& req : linked.at(key)) touches = touches || confidential.contains(req);
    if (touches) {
      cScope += weight.at(key);
      cExcepted += f * static_cast<double>(weight.at(key));
    }
    // A partial exception halves the weight but still misses its requirements in full: N3 is
    // partial and SC-7 counts, giving AC-1, AC-2 and SC-7.
    if (selected.contains(key)) missed.insert(linked.at(key).begin(), linked.at(key).end());
  }
  EXPECT_EQ(ev.result.C.Scope, cScope);
  EXPECT_EQ(ev.result.C.Excepted, cExcepted);
  EXPECT_EQ(ev.result.MissedCount, static_cast<std::int64_t>(missed.size()));
  EXPECT_EQ(ev.result.InScope, 3);
  EXPECT_EQ(ev.result.Selected, 2);
  EXPECT_EQ(ev.result.Total.Excepted, 5 + 2);
  EXPECT_EQ(ev.result.Total.Scope, 5 + 4 + 2);
}

TEST(Evaluate, AppliesTheScopeRules) {
  Catalog catalog;
  struct Case {
    std::string name;
    Exercise exercise;
    std::int64_t inScope, selected, partial;
  };
  // An empty value still makes the exercise scoped. It matches no key, so nothing is in scope,
  // unlike an exercise without a scope, which takes in everything.
  Exercise empty_scope = Scoped({""}, {"N1", "N2"}, {"N2"});
  // N1 matches in all three lists once trimmed. N3 is a key out of scope, and N2 is partial
  // without being a key, so one selected and one partial row remain.
  Exercise padded = Scoped({" N1 ", "N2"}, {"N1\t", "N3"}, {" N1", "N2"});
  const Case cases[] = {
      {"no scope: every Security NFR", Exceptions({"N1"}), 4, 1, 0},
      {"one empty scope value: none", empty_scope, 0, 0, 0},
      {"keys out of scope select nothing, unselected partials are not partial", padded, 2, 1, 1},
      {"unknown keys select nothing", Exceptions({"N9", ""}, {"N9"}), 4, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    evaluation ev = evaluate(catalog.nfrs, catalog.links, catalog.requirements, c.exercise);
    std::int64_t partial = 0;
    for (const nfrRow& row : ev.nfrs) partial += row.partial ? 1 : 0;
    EXPECT_EQ(ev.result.InScope, c.inScope);
    EXPECT_EQ(ev.result.Selected, c.selected);
    EXPECT_EQ(partial, c.partial);
  }
}

TEST(Evaluate, KeepsDescriptionsOfPartialExceptionsOnly) {
  Catalog catalog;
  Exercise exercise = Exceptions({"N1", "N2"}, {"N2", "N3"});
  // Only N2 is both selected and partial. The key of a description is trimmed like the others, and
  // so is its text.
  exercise.Descriptions = {{" N2 ", "  kept for now \n"}, {"N1", "full: ignored"}, {"N3", "not selected"}};
  evaluation ev = evaluate(catalog.nfrs, catalog.links, catalog.requirements, exercise);
  EXPECT_EQ(ev.nfrs[1].note, "kept for now");
  EXPECT_EQ(ev.nfrs[1].comments(), "kept for now");
  EXPECT_EQ(ev.nfrs[0].note, "");
  // Without a note, comments() falls back to the description of the Security NFR. The fixture
  // builds that from the untrimmed key, hence the two spaces and the one at the end.
  EXPECT_EQ(ev.nfrs[0].comments(), "description of  N1 ");  // as stored
  EXPECT_EQ(ev.nfrs[2].note, "");
}

TEST(Evaluate, KeepsTheLastRequirementOfAnIdentifierAtTheFirstPlace) {
  // Duplicates are settled the other way round from Security NFRs, where the first record wins:
  // here the third entry replaces the record of the first, so Integrity is set. The blank
  // identifier gets no row.
  std::vector<requirementcatalog::Requirement> requirements = {Req("AC-1"), Req("AC-2", {.c = true}),
                                                               Req(" AC-1 ", {.i = true}, {"Tampering"}), Req("  ")};
  evaluation ev = evaluate({}, {}, requirements, Exercise{});
  ASSERT_EQ(ev.requirements.size(), 2u);
  EXPECT_EQ(ev.requirements[0].id, "AC-1");
  EXPECT_EQ(ev.requirements[0].record->Integrity, "Yes");
  EXPECT_EQ(ev.requirements[0].record->ID, " AC-1 ");  // the record as listed
  EXPECT_EQ(ev.requirements[1].id, "AC-2");
  // The index maps a trimmed identifier to its position in ev.requirements, so a replaced record
  // must keep its old position.
  EXPECT_EQ(ev.requirementIndex.at("AC-1"), 0u);
  EXPECT_EQ(ev.requirementIndex.at("AC-2"), 1u);
  EXPECT_EQ(ev.requirementIndex.size(), 2u);
}

TEST(Evaluate, ListsTheStrideThreatsFirstEvenWithAnEmptyCatalog) {
  evaluation ev = evaluate({}, {}, {}, Exercise{});
  ASSERT_EQ(ev.threatList.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(ev.threatList[i], strideThreats[i]);
  for (const ThreatCount& t : ev.result.Threats) {
    EXPECT_EQ(t.Requirements, 0);
    EXPECT_EQ(t.Weight.Scope, 0);
  }
  EXPECT_EQ(ev.result.Catalog, 0);
  // The five weight lines exist even when there is nothing to count, so callers can index them by
  // weight.
  EXPECT_EQ(ev.result.Weights.size(), 5u);
}

TEST(Evaluate, SortsOtherThreatsByLowerCaseThenExactText) {
  // Tampering is one of the six fixed threats and drops out of the rest, while tampering in lower
  // case is a different name and stays. Alpha and alpha tie in lower case, and the exact text then
  // puts the capital first.
  std::vector<requirementcatalog::Requirement> requirements = {Req("A-1", {}, {"beta", "Tampering", "Alpha"}),
                                                               Req("A-2", {}, {"alpha", "Beta", "tampering", "Gamma"})};
  evaluation ev = evaluate({}, {}, requirements, Exercise{});
  EXPECT_EQ(std::vector<std::string>(ev.threatList.begin() + 6, ev.threatList.end()),
            (std::vector<std::string>{"Alpha", "alpha", "Beta", "beta", "Gamma", "tampering"}));
}

TEST(Evaluate, CountsAWeightOutsideOneToFiveInTheTotalOnly) {
  std::vector<securitynfr::NFR> nfrs = {Nfr("a", "1", 7), Nfr("b", "2", 0), Nfr("c", "3", 2)};
  evaluation ev = evaluate(nfrs, {}, {}, Exceptions({"a", "b", "c"}));
  // 7 + 0 + 2 = 9, though only c, with weight 2, has a line in Weights, at position 1.
  EXPECT_EQ(ev.result.Total.Scope, 9);
  EXPECT_EQ(ev.result.Total.Excepted, 9);
  std::int64_t counted = 0;
  for (const WeightCount& w : ev.result.Weights) counted += w.Scope;
  EXPECT_EQ(counted, 1);
  EXPECT_EQ(ev.result.Weights[1].Selected, 1);
}

TEST(Evaluate, IgnoresLinksOfNfrsOutOfScopeInTheFiguresButStillTouches) {
  Catalog catalog;
  evaluation ev = evaluate(catalog.nfrs, catalog.links, catalog.requirements, Scoped({"N2"}, {"N1", "N2"}));
  // The facts on a row describe the links of N1 whether or not it is in scope; the figures in the
  // result leave it out.
  EXPECT_EQ(ev.nfrs[0].linked, 2);
  EXPECT_TRUE(ev.nfrs[0].touchC);
  EXPECT_FALSE(ev.nfrs[0].selected);
  EXPECT_EQ(ev.result.C.Scope, 0);  // N1 and N3, both out of scope
  EXPECT_EQ(ev.result.I.Scope, 3);
  EXPECT_EQ(ev.result.I.Excepted, 3);
  EXPECT_EQ(ev.result.MissedCount, 1);  // AC-2 through N2 only
}

TEST(Evaluate, TakesAMarkOfWhiteSpaceOnlyForNoMark) {
  std::vector<securitynfr::NFR> nfrs = {Nfr("N1", "1", 2)};
  // Marks and threats are trimmed before use: a space and a tab count as empty, and the padded
  // Tampering lands on the fixed threat of that name.
  requirementcatalog::Requirement requirement = Req("AC-1", {}, {" Tampering "});
  requirement.Confidentiality = " \t";
  requirement.Integrity = " Yes ";
  std::vector<requirementcatalog::Requirement> requirements = {requirement};
  evaluation ev = evaluate(nfrs, {Link("N1", "AC-1")}, requirements, Exceptions({"N1"}));
  ASSERT_EQ(ev.nfrs.size(), 1u);
  EXPECT_FALSE(ev.nfrs[0].touchC);
  EXPECT_TRUE(ev.nfrs[0].touchI);
  EXPECT_FALSE(ev.nfrs[0].touchA);
  EXPECT_EQ(ev.result.MissedC, 0);
  EXPECT_EQ(ev.result.MissedI, 1);
  EXPECT_EQ(ev.result.C.Scope, 0);
  EXPECT_EQ(ev.result.I.Scope, 2);
  EXPECT_EQ(ev.result.Threats[1].Threat, "Tampering");
  EXPECT_EQ(ev.result.Threats[1].Weight.Excepted, 2);
}

TEST(ExerciseFromQuery, ReadsScopeKeyAndPartialWithEveryValue) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> query;
    bool scoped;
    std::vector<std::string> scope, keys, partial;
  };
  // Parameter names are case-sensitive, so Scope is ignored. Values are kept raw and in query
  // order, empty ones included, and an empty scope still sets Scoped.
  const Case cases[] = {
      {"no parameters", {}, false, {}, {}, {}},
      {"other parameters only", {{"show", "nfrs"}, {"Scope", "N1"}}, false, {}, {}, {}},
      {"an empty scope", {{"scope", ""}}, true, {""}, {}, {}},
      {"keys without scope", {{"key", "N1"}, {"key", ""}, {"partial", "N1"}}, false, {}, {"N1", ""}, {"N1"}},
      {"all three, in order", {{"scope", "b"}, {"key", "b"}, {"scope", "a"}}, true, {"b", "a"}, {"b"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exercise exercise = ExerciseFromQuery(c.query);
    EXPECT_EQ(exercise.Scoped, c.scoped);
    EXPECT_EQ(exercise.Scope, c.scope);
    EXPECT_EQ(exercise.Keys, c.keys);
    EXPECT_EQ(exercise.Partial, c.partial);
    EXPECT_TRUE(exercise.Descriptions.empty());
    EXPECT_FALSE(exercise.Now.has_value());
  }
}

// Repeats of one (key, requirement) pair with other rows of the same pair
// between them, and keys or identifiers equal only naturally, which are
// different pairs.
TEST(Evaluate, LinksEachTrimmedPairOnceWhateverSitsBetweenItsRows) {
  std::vector<securitynfr::NFR> nfrs(1);
  nfrs[0].Key = "N1";
  nfrs[0].ID = "1";
  nfrs[0].Weight = 1;
  std::vector<requirementcatalog::Requirement> requirements(2);
  requirements[0].ID = "R7";
  requirements[1].ID = "R07";
  auto link = [](std::string key, std::string requirement, bool matched, std::string mapping) {
    nfrlink::LinkRow row;
    row.NFRKey = std::move(key);
    row.RequirementID = std::move(requirement);
    row.MappingRequirementID = std::move(mapping);
    row.Matched = matched;
    return row;
  };
  // The mapping identifiers serve as names for the rows, so the sorted order can be read back
  // below. N1 with R7 comes three times with different padding, the first time unmatched.
  const std::vector<nfrlink::LinkRow> links = {
      link("N1", "R7", false, "m1"), link(" N1", "R7 ", true, "m2"), link("N1", "R7", true, "m3"),
      link("N1", "R07", true, "m4"), link("a7", "R7", true, "m5"),   link("a07", "R7", true, "m6"),
      link("a7", " R7", true, "m7"),
  };
  Exercise exercise;
  exercise.Keys = {"N1"};
  evaluation ev = evaluate(nfrs, links, requirements, exercise);
  ASSERT_EQ(ev.links.size(), links.size());
  std::vector<std::string> order;
  std::vector<bool> linked;
  for (const linkRow& row : ev.links) {
    order.push_back(row.record->MappingRequirementID);
    linked.push_back(row.linked);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"m4", "m1", "m2", "m3", "m6", "m5", "m7"}));
  // m1 is unmatched and does not use up its pair, so m2 is the linked row and m3 a repeat. m4
  // links R07, a pair of its own. m6 and m5 both link, as a07 and a7 are different keys, and m7
  // repeats m5.
  EXPECT_EQ(linked, (std::vector<bool>{true, false, true, false, true, true, false}));
  EXPECT_EQ(ev.nfrs[0].linked, 2);
  // R7 and R07 are both missed through N1; the rows under a7 and a07 add nothing, as no Security
  // NFR has those keys.
  EXPECT_EQ(ev.result.MissedCount, 2);
  ExerciseReport report = ReportFor(nfrs, links, requirements, exercise);
  ASSERT_EQ(report.Missed.size(), 2U);
  EXPECT_EQ(report.Missed[0].ID, "R07");
  EXPECT_EQ(report.Missed[1].ID, "R7");
}

}  // namespace
}  // namespace vesk::exceptionbook
