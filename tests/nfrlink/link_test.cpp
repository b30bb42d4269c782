// The link table: token extraction, its order, and the rebuild, counts,
// list and overrides on both engines.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db/db.hpp"
#include "nfrlink/link_internal.hpp"
#include "nfrlink/nfrlink.hpp"
#include "support/database_fixture.hpp"

namespace vesk::nfrlink {
namespace {

using testing::Engine;
using Texts = std::vector<std::string>;

// The result is a sorted set: "AC-2" given twice appears once, "AC-2.1" and "AC-2(1)" are one
// identifier, and "AC-10" stands before "AC-2" because bytes are compared, not numbers.
TEST(ExtractMappingTokens, FindsNormalisedDistinctIdentifiersInByteOrder) {
  // A letter, digit or underscore right before an identifier rules it out, as in "XAC-3", "1AC-3"
  // and "_AC-2"; right after it a letter does, but an underscore does not, so "AC-4_" counts. When
  // a letter follows the number in brackets, the shorter form still stands: "AC-2(1)x" gives AC-2.
  // "AC-12b" gives nothing, not AC-1, because a digit would follow the 1.
  struct Case {
    const char* mapping;
    Texts want;
  } cases[] = {
      {"AC-2, ac-2(1); SC-7. AC-2", {"AC-2", "AC-2(1)", "SC-7"}},
      {"AC-2.1 and AC-2(1)", {"AC-2(1)"}},
      {"AC-2B, XAC-3", {}},
      {"no identifier at all", {}},
      {"", {}},
      {"SC-7.", {"SC-7"}},
      {"AC-2(1)(a)", {"AC-2(1)"}},
      {"(AC-3)", {"AC-3"}},
      {"AC-2 (1)", {"AC-2"}},
      {"AC-10 AC-2", {"AC-10", "AC-2"}},
      {"_AC-2 1AC-3 AC-4_", {"AC-4"}},
      {"AC-2(1)x", {"AC-2"}},
      {"AC-2.1x", {"AC-2"}},
      {"AC-12b", {}},
      {"AC-2(", {"AC-2"}},
      {"AC-1-AC-2", {"AC-1", "AC-2"}},
      {"éAC-5é", {"AC-5"}},
      {"ıa-2", {"IA-2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mapping);
    EXPECT_EQ(extractMappingTokens(c.mapping), c.want);
  }
}

// Both halves are normalised before they are joined, so different spellings of one pair give the
// same key. The bar stays even when both halves are empty.
TEST(OverrideKey, TrimsTheKeyAndNormalisesTheIdentifier) {
  EXPECT_EQ(overrideKey(" 12 ", "ac-2.1"), "12|AC-2(1)");
  EXPECT_EQ(overrideKey("", ""), "|");
}

// The id comes first and the key second, the reverse of the NFR helper further down; swapping them
// would still compile, as both are strings.
LinkRow Row(std::string id, std::string key, std::string mapping = "", std::string requirement = "") {
  LinkRow r;
  r.NFRID = std::move(id);
  r.NFRKey = std::move(key);
  r.MappingRequirementID = std::move(mapping);
  r.RequirementID = std::move(requirement);
  return r;
}

TEST(LinkRowLess, OrdersIdsByValueThenKeysThenIdentifiers) {
  // Blanks around an id do not stop it from being a number, so " 10.5" follows 10. Identifiers
  // compare by bytes, which puts AC-10 before AC-2. In the last case 1 and 1.0 are equal by value,
  // and the text of the ids decides before the keys are looked at: otherwise "a" would come before
  // "z".
  struct Case {
    const char* name;
    std::vector<LinkRow> rows;  // in the expected order
  } cases[] = {
      {"ids by value", {Row("2", "b"), Row("10", "a"), Row(" 10.5", "c")}},
      {"an id that is no number by bytes", {Row("10", "a"), Row("2a", "b")}},
      {"one id: keys by value, then bytes", {Row("7", "2"), Row("7", "10"), Row("7", "a")}},
      {"one NFR: mapping, then requirement",
       {Row("7", "1", "AC-10"), Row("7", "1", "AC-2", "AC-2"), Row("7", "1", "AC-2", "AC-3")}},
      {"equal values by text", {Row("1", "z"), Row("1.0", "a")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each neighbouring pair is tried both ways round, so a comparison that calls two different
    // rows equal fails too. Writing i + 1 < size keeps the unsigned arithmetic from wrapping on an
    // empty list.
    for (std::size_t i = 0; i + 1 < c.rows.size(); ++i) {
      EXPECT_TRUE(linkRowLess(c.rows[i], c.rows[i + 1])) << i;
      EXPECT_FALSE(linkRowLess(c.rows[i + 1], c.rows[i])) << i;
    }
  }
}

TEST(LinkRowLess, IsATotalOrderWhereNumbersAndTextsMix) {
  // 9 < 10 by value and 10 < 1a < 9 by bytes: a plain rule would cycle.
  std::vector<LinkRow> rows = {Row("9", "a"), Row("10", "b"), Row("1a", "c"),  Row("nan", "d"),
                               Row("", "e"),  Row("-1", "f"), Row("inf", "g"), Row("#", "h")};
  // Tries all triples of the eight rows for the rules a sort relies on: no row precedes itself, of
  // two rows exactly one comes first, and the order carries over from a to c. Breaking them makes
  // std::sort undefined.
  for (const LinkRow& a : rows) {
    EXPECT_FALSE(linkRowLess(a, a));
    for (const LinkRow& b : rows) {
      // Rows are told apart by address, so only the comparison of a row with itself is left out.
      if (&a == &b) continue;
      EXPECT_NE(linkRowLess(a, b), linkRowLess(b, a)) << a.NFRID << " " << b.NFRID;
      for (const LinkRow& c : rows) {
        if (linkRowLess(a, b) && linkRowLess(b, c)) {
          EXPECT_TRUE(linkRowLess(a, c)) << a.NFRID << b.NFRID << c.NFRID;
        }
      }
    }
  }
}

// Catalog rows are written with plain SQL, past the service, so the link table goes stale until a
// test calls Rebuild. That lets each test decide when the links are derived.
class LinkStorage : public testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // Without a connection from the base there is nothing to build a service on; leaving here
    // avoids dereferencing null, and links_ stays null.
    if (!conn_) return;
    links_ = std::make_unique<Service>(*conn_);
  }

  // The family is taken from the first two characters of the id, "AC" for "AC-2", and the JSON
  // columns get empty values.
  void Requirement(std::string_view id, std::string_view name) {
    auto done = conn_->Exec(
        "INSERT INTO vesk_controls (control_id, name, family, mapping_baselines_json, threats_json) VALUES (?, ?, ?, "
        "'{}', '[]')",
        id, name, id.substr(0, 2));
    ASSERT_TRUE(done.ok()) << done.error().Message();
  }

  // The summary is derived from the key, "Summary 3" for key "3", so a test can tell whether a row
  // carries the texts of its own NFR.
  void NFR(std::string_view key, std::string_view id, std::string_view mapping) {
    auto done = conn_->Exec(
        "INSERT INTO security_nfrs (record_key, nfr_id, summary, domain, nist_mapping) VALUES (?, ?, ?, ?, ?)", key, id,
        fmt::format("Summary {}", key), "Domain", mapping);
    ASSERT_TRUE(done.ok()) << done.error().Message();
  }

  // Each row as "key mapping->requirement" with a "*" when matched and "!" when overridden.
  Texts Rows(std::string_view search = "", bool only_unmatched = false) {
    // Returns no rows when the list fails, after recording the failure. Otherwise a link pointed
    // elsewhere by an override reads "3 SC-98->AC-3*!", and an NFR without an identifier reads "2
    // ->".
    auto rows = links_->List(search, only_unmatched);
    EXPECT_TRUE(rows.ok()) << rows.error().Message();
    Texts out;
    if (!rows.ok()) return out;
    for (const LinkRow& r : *rows) {
      out.push_back(fmt::format("{} {}->{}{}{}", r.NFRKey, r.MappingRequirementID, r.RequirementID,
                                r.Matched ? "*" : "", r.OverrideApplied ? "!" : ""));
    }
    return out;
  }

  // The fatal assertion leaves only this helper; the calling test goes on after a failed rebuild.
  void Rebuild() {
    auto s = links_->Rebuild();
    ASSERT_TRUE(s.ok()) << s.error().Message();
  }

  std::unique_ptr<Service> links_;
};

INSTANTIATE_TEST_SUITE_P(Engines, LinkStorage, testing::kBothEngines, testing::EngineParamName);

TEST_P(LinkStorage, RebuildLinksMatchesUnmatchedUnmappedAndOverrides) {
  Requirement("AC-2", "Account Management");
  Requirement("AC-3", "Access Enforcement");
  Requirement("SC-7", "Boundary Protection");
  NFR("1", "1", "AC-2, SC-99");     // a matched link and an unmatched one
  NFR("2", "2", "see the policy");  // unmapped
  NFR("3", "3", "SC-98 and sc-7");  // SC-98 pointed at AC-3, SC-7 unlinked
  NFR("4", "4", "AU-9");            // pointed at a requirement that goes away
  Requirement("AU-1", "Policy");
  // The overrides are stored before the first rebuild, which must then apply them. The key and
  // both identifiers are given in loose spelling and still have to meet the link "3 SC-98".
  ASSERT_TRUE(
      links_
          ->SetOverride(
              {.NFRKey = " 3 ", .MappingRequirementID = "sc-98", .OverrideRequirementID = "ac-3", .Matched = true})
          .ok());
  // SC-7 exists and would match by itself, so this shows that an override can also take a match
  // away.
  ASSERT_TRUE(
      links_
          ->SetOverride({.NFRKey = "3", .MappingRequirementID = "SC-7", .OverrideRequirementID = "", .Matched = false})
          .ok());
  ASSERT_TRUE(links_
                  ->SetOverride(
                      {.NFRKey = "4", .MappingRequirementID = "AU-9", .OverrideRequirementID = "AU-1", .Matched = true})
                  .ok());
  // The order matters: AU-1 has to exist while the override is stored, since an unknown target is
  // refused, and only then may it go.
  ASSERT_TRUE(conn_->Exec("DELETE FROM vesk_controls WHERE control_id = ?", "AU-1").ok());
  Rebuild();

  // The link of NFR 4 keeps its "!" but has no requirement: an override whose target has vanished
  // still applies, yet it does not match.
  EXPECT_EQ(Rows(), (Texts{"1 AC-2->AC-2*", "1 SC-99->", "2 ->", "3 SC-7->!", "3 SC-98->AC-3*!", "4 AU-9->!"}));
  auto rows = links_->List("", false);
  ASSERT_TRUE(rows.ok());
  // Index 4 is the row "3 SC-98->AC-3*!" of the list above. Its name and family belong to the
  // override's target, while the raw mapping keeps the text of the NFR.
  const LinkRow& pointed = (*rows)[4];
  EXPECT_EQ(pointed.RequirementName, "Access Enforcement");
  EXPECT_EQ(pointed.RequirementFamily, "AC");
  EXPECT_EQ(pointed.NFRSummary, "Summary 3");
  EXPECT_EQ(pointed.NFRDomain, "Domain");
  EXPECT_EQ(pointed.NISTMappingRaw, "SC-98 and sc-7");
  EXPECT_EQ((*rows)[2].NISTMappingRaw, "see the policy");

  auto counts = links_->Counts();
  ASSERT_TRUE(counts.ok()) << counts.error().Message();
  // The three counts split the six rows without overlap: matched are AC-2 and the redirected
  // SC-98; unmatched are SC-99, the unlinked SC-7 and AU-9; unmapped is NFR 2.
  EXPECT_EQ(counts->Matched, 2);
  EXPECT_EQ(counts->Unmatched, 3);
  EXPECT_EQ(counts->Unmapped, 1);

  // The missing requirement arrives: the next rebuild matches it.
  Requirement("SC-99", "New");
  // Storing the requirement does not touch the link rows; the match appears only once they are
  // derived anew.
  Rebuild();
  EXPECT_EQ(Rows("sc-99"), (Texts{"1 SC-99->SC-99*"}));
}

TEST_P(LinkStorage, CountsAndListOnAnEmptyTable) {
  // A rebuild with nothing to derive has to succeed, and the counts must then read as zero rather
  // than fail for want of rows.
  Rebuild();
  auto counts = links_->Counts();
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ(counts->Matched + counts->Unmatched + counts->Unmapped, 0);
  EXPECT_TRUE(Rows().empty());
}

TEST_P(LinkStorage, ListFiltersBySearchAndUnmatchedRows) {
  Requirement("AC-2", "Account Management");
  NFR("1", "NFR-1", "AC-2");
  NFR("2", "NFR-2", "AU-9");
  NFR("3", "NFR-3", "");
  // The key is the three characters 4, backslash and x, to test a search for a character that LIKE
  // may treat specially.
  NFR("4\\x", "NFR-4", "AC-2");
  Rebuild();
  // The unmatched filter also lets through the unmapped NFR 3, although Counts keeps such rows
  // apart. An underscore finds every row, though no text here holds one, so it works as LIKE's
  // wildcard. A backslash finds only the key that contains it; PostgreSQL's LIKE takes it as an
  // escape by default and SQLite's does not, yet both must give this result.
  struct Case {
    const char* search;
    bool only_unmatched;
    Texts want;
  } cases[] = {
      {"", true, {"2 AU-9->", "3 ->"}},
      {" ", false, {"1 AC-2->AC-2*", "2 AU-9->", "3 ->", "4\\x AC-2->AC-2*"}},
      {"_", false, {"1 AC-2->AC-2*", "2 AU-9->", "3 ->", "4\\x AC-2->AC-2*"}},
      {"au-", false, {"2 AU-9->"}},
      {"nfr-3", false, {"3 ->"}},
      {"summary 2", false, {"2 AU-9->"}},
      {"\\", false, {"4\\x AC-2->AC-2*"}},
      {"ac-2", true, {}},
  };
  for (const Case& c : cases) {
    // The debug format quotes the search and escapes its backslash, so a blank or empty one stays
    // visible in a failure.
    SCOPED_TRACE(fmt::format("{:?} {}", c.search, c.only_unmatched));
    EXPECT_EQ(Rows(c.search, c.only_unmatched), c.want);
  }
}

TEST_P(LinkStorage, ListOrdersByNumericIdThenKeyThenIdentifier) {
  // Keys and ids are chosen to disagree: ordering by key would be a, b, c as well, but text order
  // of the ids would put 10 before 2. "2a" is no number and ends up last. AC-10 before AC-2 shows
  // identifiers in byte order.
  NFR("b", "10", "AC-2 AC-10");
  NFR("a", "2", "AU-1");
  NFR("c", "2a", "SC-1");
  Rebuild();
  EXPECT_EQ(Rows(), (Texts{"a AU-1->", "b AC-10->", "b AC-2->", "c SC-1->"}));
}

TEST_P(LinkStorage, SetOverrideRefusesIncompleteOrUnknownTargets) {
  Requirement("AC-3", "Access Enforcement");
  // Text of blanks alone counts as missing. The last case names a well-formed target, AC-4, but
  // only AC-3 is stored.
  struct Case {
    Override o;
    const char* message;
  } cases[] = {
      {{.NFRKey = "  ", .MappingRequirementID = "AC-2", .OverrideRequirementID = "", .Matched = false},
       "nfr_key is required"},
      {{.NFRKey = "1", .MappingRequirementID = " ", .OverrideRequirementID = "", .Matched = false},
       "mapping_requirement_id is required"},
      {{.NFRKey = "1", .MappingRequirementID = "AC-2", .OverrideRequirementID = " ", .Matched = true},
       "override_requirement_id is required when matched is true"},
      {{.NFRKey = "1", .MappingRequirementID = "AC-2", .OverrideRequirementID = "AC-4", .Matched = true},
       "override_requirement_id does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto s = links_->SetOverride(c.o);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Message(), c.message);
  }
  // A refused override must leave nothing behind, not even a row without a target.
  EXPECT_TRUE(links_->ListOverrides()->empty());
}

TEST_P(LinkStorage, OverridesAreReplacedListedAndDeletedByPair) {
  Requirement("AC-3", "Access Enforcement");
  // The target "x" names no requirement and is still accepted, because with matched false no
  // target is needed.
  ASSERT_TRUE(
      links_
          ->SetOverride(
              {.NFRKey = " 12 ", .MappingRequirementID = "ac-2.1", .OverrideRequirementID = "x", .Matched = false})
          .ok());
  // This is the same pair as before once normalised, so it replaces the first override instead of
  // adding a second; hence two in the list, not three.
  ASSERT_TRUE(
      links_
          ->SetOverride(
              {.NFRKey = "12", .MappingRequirementID = "AC-2(1)", .OverrideRequirementID = "ac-3", .Matched = true})
          .ok());
  ASSERT_TRUE(
      links_
          ->SetOverride({.NFRKey = "10", .MappingRequirementID = "SC-7", .OverrideRequirementID = "", .Matched = false})
          .ok());
  auto listed = links_->ListOverrides();
  ASSERT_TRUE(listed.ok()) << listed.error().Message();
  ASSERT_EQ(listed->size(), 2u);
  // Key 10 comes first although it was stored last, so the list does not follow the order of
  // storing.
  EXPECT_EQ((*listed)[0].NFRKey, "10");
  EXPECT_EQ((*listed)[1].NFRKey, "12");
  EXPECT_EQ((*listed)[1].MappingRequirementID, "AC-2(1)");
  EXPECT_EQ((*listed)[1].OverrideRequirementID, "AC-3");
  EXPECT_TRUE((*listed)[1].Matched);

  EXPECT_TRUE(links_->DeleteOverride("12", "AC-9").error().Is(db::ErrNoRows));
  ASSERT_TRUE(links_->DeleteOverride(" 12 ", "ac-2.1").ok());
  // Deleting the same pair again, in its other spelling, finds nothing, which proves that the
  // first deletion reached the stored row. The override for key 10 is untouched.
  EXPECT_TRUE(links_->DeleteOverride("12", "AC-2(1)").error().Is(db::ErrNoRows));
  EXPECT_EQ(links_->ListOverrides()->size(), 1u);
}

TEST_P(LinkStorage, AFailedRebuildKeepsThePreviousRows) {
  Requirement("AC-2", "Account Management");
  NFR("1", "1", "AC-2");
  Rebuild();
  NFR("bad", "2", "AC-2");
  // Makes the database itself refuse one row, with a trigger on SQLite and a check constraint on
  // PostgreSQL. Only the key "bad" is refused, so the row already stored for key 1 satisfies the
  // constraint when it is added.
  std::string inject =
      GetParam() == Engine::SQLite
          ? "CREATE TRIGGER injected BEFORE INSERT ON security_nfr_control_links WHEN NEW.nfr_key = 'bad' "
            "BEGIN SELECT RAISE(ABORT, 'injected failure'); END"
          : "ALTER TABLE security_nfr_control_links ADD CONSTRAINT injected CHECK (nfr_key <> 'bad')";
  ASSERT_TRUE(conn_->Exec(inject).ok());
  EXPECT_FALSE(links_->Rebuild().ok());
  // Both the removal of the old rows and any rows written before the failure must have been
  // undone, otherwise the table would be empty or incomplete.
  EXPECT_EQ(Rows(), (Texts{"1 AC-2->AC-2*"}));
}

TEST_P(LinkStorage, ManyRowsRebuildInBatchesWithoutLosingAny) {
  Requirement("AC-1", "Policy");
  // Seventy NFRs with three identifiers each make 210 rows. With the batch of 100 that the next
  // test is built around, that is two full batches and a rest of ten. Only AC-1 exists, hence 70
  // matched and 140 unmatched.
  for (int i = 0; i < 70; ++i) NFR(std::to_string(i), std::to_string(i), "AC-1 AC-2 AU-3");
  Rebuild();
  auto counts = links_->Counts();
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ(counts->Matched, 70);
  EXPECT_EQ(counts->Unmatched, 140);
}

TEST_P(LinkStorage, EveryRowOfEveryBatchCarriesItsOwnNFRAndRequirement) {
  Requirement("AC-1", "Policy");
  Requirement("SC-7", "Boundary Protection");
  // One row short of a batch, exactly one and two batches, and a batch and one.
  // By turns a matched row, an unmatched one and an unmapped one.
  const std::string mappings[] = {"SC-7", "ZZ-9", "no identifier"};
  const std::string tokens[] = {"SC-7", "ZZ-9", ""};
  // Since 100 is not a multiple of three, a second batch starts with an unmatched row (100 % 3 is
  // 1) where the first started with a matched one. Values left over from the same place in the
  // batch before would therefore show.
  for (int rows : {99, 100, 200, 101}) {
    SCOPED_TRACE(rows);
    // Only the NFRs are removed between sizes; the rebuild has to clear the link rows of the
    // previous round, or the size check fails.
    ASSERT_TRUE(conn_->Exec("DELETE FROM security_nfrs").ok());
    for (int i = 0; i < rows; ++i) NFR(std::to_string(i), std::to_string(i), mappings[i % 3]);
    Rebuild();
    auto listed = links_->List("", false);
    ASSERT_TRUE(listed.ok()) << listed.error().Message();
    ASSERT_EQ(listed->size(), static_cast<std::size_t>(rows));
    // Each NFR gives exactly one row and the ids sort by value, so row i belongs to NFR i. With
    // ids in byte order, 10 would come before 2 and the index would not fit.
    for (int i = 0; i < rows; ++i) {
      const LinkRow& r = (*listed)[static_cast<std::size_t>(i)];
      SCOPED_TRACE(i);
      EXPECT_EQ(r.NFRKey, std::to_string(i));
      EXPECT_EQ(r.NFRID, std::to_string(i));
      EXPECT_EQ(r.NFRSummary, fmt::format("Summary {}", i));
      EXPECT_EQ(r.NFRDomain, "Domain");
      EXPECT_EQ(r.NISTMappingRaw, mappings[i % 3]);
      EXPECT_EQ(r.MappingRequirementID, tokens[i % 3]);
      EXPECT_EQ(r.RequirementID, i % 3 == 0 ? "SC-7" : "");
      EXPECT_EQ(r.RequirementName, i % 3 == 0 ? "Boundary Protection" : "");
      EXPECT_EQ(r.RequirementFamily, i % 3 == 0 ? "SC" : "");
      EXPECT_EQ(r.Matched, i % 3 == 0);
    }
  }
}

// The texts that COPY's text form has to escape, and a mapping that names
// an identifier among them: every column comes back as it was stored.
TEST_P(LinkStorage, EveryByteOfTheCopiedTextsComesBackAsStored) {
  // In COPY's text form a tab ends a column, a newline ends a row and \N stands for null. The
  // fourth text is exactly those two characters, and the last is empty, so neither may be confused
  // with a null.
  const std::string texts[] = {
      "tab\there",      "new\nline\r\nend",       "back\\slash \\N \\t", "\\N",
      "quote ' and \"", "Zugriffsprüfung – 認証", "trailing space ",     "",
  };
  // The requirement's name and family also hold a tab and line breaks, because both are carried
  // over into the link rows.
  ASSERT_TRUE(conn_
                  ->Exec("INSERT INTO vesk_controls (control_id, name, family, mapping_baselines_json, threats_json) "
                         "VALUES ('AC-2', ?, ?, '{}', '[]')",
                         texts[0], texts[1])
                  .ok());
  // The columns take the texts shifted by one and two places, wrapping at the end, so each of the
  // eight texts passes through the id, summary and domain columns. For i = 7 the id is empty, the
  // summary holds the tab and the domain the newlines. The number after "k" keeps the keys
  // distinct.
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    auto done = conn_->Exec(
        "INSERT INTO security_nfrs (record_key, nfr_id, summary, domain, nist_mapping) VALUES (?, ?, ?, ?, ?)",
        fmt::format("k{}{}", i, texts[i]), texts[i], texts[(i + 1) % std::size(texts)],
        texts[(i + 2) % std::size(texts)], texts[i] + " AC-2\tZZ-1");
    ASSERT_TRUE(done.ok()) << done.error().Message();
  }
  Rebuild();
  auto rows = links_->List("", false);
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  // The two identifiers added to each mapping give two rows per NFR, sixteen in all: AC-2, which
  // exists, and ZZ-1, which does not.
  ASSERT_EQ(rows->size(), 2 * std::size(texts));
  for (const LinkRow& r : *rows) {
    // The order of such ids is not assumed; the digit after "k" tells which NFR the row came from.
    // One digit is enough, as i stays below eight.
    const std::size_t i = static_cast<std::size_t>(r.NFRKey[1] - '0');
    SCOPED_TRACE(r.NFRKey);
    EXPECT_EQ(r.NFRKey, fmt::format("k{}{}", i, texts[i]));
    EXPECT_EQ(r.NFRID, texts[i]);
    EXPECT_EQ(r.NFRSummary, texts[(i + 1) % std::size(texts)]);
    EXPECT_EQ(r.NFRDomain, texts[(i + 2) % std::size(texts)]);
    EXPECT_EQ(r.NISTMappingRaw, texts[i] + " AC-2\tZZ-1");
    if (r.Matched) {
      EXPECT_EQ(r.MappingRequirementID, "AC-2");
      EXPECT_EQ(r.RequirementName, texts[0]);
      EXPECT_EQ(r.RequirementFamily, texts[1]);
    } else {
      EXPECT_EQ(r.MappingRequirementID, "ZZ-1");
      EXPECT_EQ(r.RequirementName, "");
    }
  }
}

// Whether the table still follows from the catalogs, after each kind of
// write in turn: only a completed rebuild makes it so, and any catalog change
// after it, or a rebuild that failed, leaves it not so.
TEST_P(LinkStorage, OnlyACompletedRebuildLeavesTheLinksCurrent) {
  // Here every insert is refused. On PostgreSQL, NOT VALID is needed because the link row already
  // stored would break the constraint and keep it from being added; new rows are still checked.
  const std::string inject =
      GetParam() == Engine::SQLite
          ? "CREATE TRIGGER injected BEFORE INSERT ON security_nfr_control_links "
            "BEGIN SELECT RAISE(ABORT, 'injected failure'); END"
          : "ALTER TABLE security_nfr_control_links ADD CONSTRAINT injected CHECK (nfr_key = '') NOT VALID";
  // The obstacle must be taken away inside the same step, or the later rebuilds would fail as
  // well.
  const std::string remove = GetParam() == Engine::SQLite
                                 ? "DROP TRIGGER injected"
                                 : "ALTER TABLE security_nfr_control_links DROP CONSTRAINT injected";
  struct Step {
    std::string_view what;
    std::function<void()> run;
    bool current;
  };
  // The steps run in order on one database, and each builds on what the one before left. A fresh
  // database is not current although both catalogs are empty: nothing has been derived yet. The
  // same catalogs count as current after a rebuild, even when it produces no rows.
  const Step steps[] = {
      {"a fresh database", [] {}, false},
      {"a rebuild of empty catalogs", [&] { Rebuild(); }, true},
      {"an NFR stored", [&] { NFR("1", "1", "AC-2"); }, false},
      {"a rebuild", [&] { Rebuild(); }, true},
      {"a second rebuild", [&] { Rebuild(); }, true},
      {"a requirement stored", [&] { Requirement("AC-2", "Account Management"); }, false},
      {"a rebuild that fails after it",
       [&] {
         ASSERT_TRUE(conn_->Exec(inject).ok());
         EXPECT_FALSE(links_->Rebuild().ok());
         ASSERT_TRUE(conn_->Exec(remove).ok());
       },
       false},
      {"a rebuild", [&] { Rebuild(); }, true},
      {"an override stored",
       [&] {
         ASSERT_TRUE(
             links_
                 ->SetOverride(
                     {.NFRKey = "1", .MappingRequirementID = "AC-2", .OverrideRequirementID = "", .Matched = false})
                 .ok());
       },
       false},
      {"a rebuild", [&] { Rebuild(); }, true},
      {"an NFR deleted", [&] { ASSERT_TRUE(conn_->Exec("DELETE FROM security_nfrs").ok()); }, false},
      {"the note of the rebuild before it dropped, then a rebuild",
       [&] {
         // Without the note the links count as not current, whatever the rows hold; the rebuild
         // that follows must write it again.
         ASSERT_TRUE(db::ForgetLinksBuilt(*conn_).ok());
         Rebuild();
       },
       true},
      {"the note dropped", [&] { ASSERT_TRUE(db::ForgetLinksBuilt(*conn_).ok()); }, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.run();
    // The question is asked through the same service after every step, so an answer remembered
    // from an earlier one would show up as a mismatch.
    auto current = links_->BuiltFromCurrentCatalogs();
    ASSERT_TRUE(current.ok()) << current.error().Message();
    EXPECT_EQ(*current, step.current);
  }
}

TEST_P(LinkStorage, TwoThreadsRebuildingAtOnceLeaveOneWholeTable) {
  Requirement("AC-2", "Account Management");
  for (int i = 0; i < 40; ++i) NFR(std::to_string(i), std::to_string(i), "AC-2, SC-7");
  // Five rounds give the two rebuilds several chances to overlap in different ways, each round
  // starting from the rows the last one left.
  for (int round = 0; round < 5; ++round) {
    std::vector<std::thread> threads;
    // The results have their full size before any thread starts, and each thread writes only its
    // own slot, so no lock is needed. The loop variable t is captured by copy because it changes
    // while the threads run.
    std::vector<common::Status> results(2);
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&, t] {
        // Each thread has its own service but shares the connection object, so the rebuilds have
        // to be kept apart below the service object.
        Service own(*conn_);
        results[t] = own.Rebuild();
      });
    }
    // Both threads must have ended before their results are read and the table is counted.
    for (auto& th : threads) th.join();
    for (const auto& r : results) ASSERT_TRUE(r.ok()) << r.error().Message();
    auto counts = links_->Counts();
    ASSERT_TRUE(counts.ok());
    // Each NFR has one matched link, AC-2, and one unmatched, SC-7. A count of 80 would mean that
    // both rebuilds had left their rows, and fewer than 40 that one had removed rows of the other.
    EXPECT_EQ(counts->Matched, 40);
    EXPECT_EQ(counts->Unmatched, 40);
  }
}

}  // namespace
}  // namespace vesk::nfrlink
