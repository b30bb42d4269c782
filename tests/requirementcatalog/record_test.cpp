/*
 * Pins how a catalog record is brought into canonical form and how it travels to a catalog file
 * and back. Import runs bytes through ReadBytes and turns each key and entry into a record with
 * requirementFromEntry; Export goes the other way through exportFile and Marshal. The early tests
 * feed small tables to the text helpers and the normaliser, the middle ones set one record against
 * one entry, and the later ones run whole lists in both directions. Round trips compare a second
 * export with the first byte for byte, so anything the file holds but the reader drops shows up.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "requirementcatalog/record_internal.hpp"
#include "requirementcatalog/requirementcatalog.hpp"
#include "requirementfile/requirementfile.hpp"
#include "support/golden.hpp"

namespace vesk::requirementcatalog {
namespace {

using Texts = std::vector<std::string>;

// A failed parse is recorded with the offending text and yields a default value, so the caller
// goes on to its own checks. The gtest ASSERT macros return without a value and cannot be used in
// a helper that returns one.
json::JsonValue Json(std::string_view text) {
  auto v = json::ParseJson(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(v).value() : json::JsonValue();
}

// Reads a catalog file back into records the way the import builds them.
std::vector<Requirement> Import(std::string_view bytes) {
  auto file = requirementfile::ReadBytes(bytes);
  EXPECT_TRUE(file.ok()) << (file.ok() ? "" : file.error().Message());
  std::vector<Requirement> out;
  // An unreadable file gives an empty list, which a caller's size check then reports as well.
  if (!file.ok()) return out;
  // The key goes in beside the entry because it becomes the record's SourceKey, and its identifier
  // too when the entry has none.
  for (const auto& [key, entry] : *file) out.push_back(requirementFromEntry(key, entry));
  return out;
}

// exportFile settles which key a record gets and Marshal settles order and layout, so a difference
// in the text can come from either step.
std::string Export(const std::vector<Requirement>& requirements) {
  return requirementfile::Marshal(exportFile(requirements));
}

// Leaves the record unnormalised, so a test that needs the canonical form calls
// normalizeRequirement itself.
Requirement Record(std::string_view source_key, std::string_view id, std::string_view name) {
  Requirement r;
  r.SourceKey = source_key;
  r.ID = id;
  r.Name = name;
  return r;
}

// One record carries a different irregularity in nearly every field, so the single call has to
// clean them all without one rule disturbing another.
TEST(NormalizeRequirement, BringsARecordIntoCanonicalForm) {
  Requirement r;
  r.SourceKey = " 7 ";
  r.ID = "ac-2.1";
  r.Family = "XX";
  r.Name = "  Automated Account Management ";
  // This preset value must not survive: Baselines is rebuilt from the MappingBaselines lists. Low
  // and High keep an entry after trimming, Moderate is empty and Privacy holds a blank, so the
  // result is Low, High.
  r.Baselines = {"Privacy"};
  r.Threats = {" Spoofing", "Spoofing", "", "Tampering", "spoofing", "  "};
  r.MappingBaselines = {.High = {"ac-2 "}, .Low = {"AC-2", "AC-2"}, .Moderate = {}, .Privacy = {" "}};
  r.Confidentiality = "No";
  r.Integrity = "   ";
  r.Availability = "x";
  r.Justification = " j ";
  r.PotentiallyCommonInheritable = "\tp\n";
  r.Requirements = "\nreq\n";
  r.Discussion = " d";
  r.Appendix = {};
  normalizeRequirement(r);
  EXPECT_EQ(r.SourceKey, "7");
  // The dotted form ac-2.1 becomes AC-2(1). Type and Family follow from the identifier: the
  // bracketed part makes it an enhancement, and the letters before the dash replace the wrong
  // family XX.
  EXPECT_EQ(r.ID, "AC-2(1)");
  EXPECT_EQ(r.Type, "Control Enhancement");
  EXPECT_EQ(r.Name, "Automated Account Management");
  EXPECT_EQ(r.Family, "AC");
  // Letter case keeps Spoofing and spoofing apart but breaks ties only. Plain byte order would put
  // spoofing after Tampering, since lower-case letters have the higher codes.
  EXPECT_EQ(r.Threats, (Texts{"Spoofing", "spoofing", "Tampering"}));
  EXPECT_EQ(r.MappingBaselines.Low, (Texts{"AC-2"}));
  // Texts in the mapping lists are trimmed and made unique but not rewritten as identifiers, so
  // the lower-case ac-2 stays, unlike the record's own ID.
  EXPECT_EQ(r.MappingBaselines.High, (Texts{"ac-2"}));
  EXPECT_TRUE(r.MappingBaselines.Moderate.empty());
  EXPECT_TRUE(r.MappingBaselines.Privacy.empty());
  EXPECT_EQ(r.Baselines, (Texts{"Low", "High"}));
  EXPECT_EQ(r.Confidentiality, "Yes");
  EXPECT_EQ(r.Integrity, "");
  EXPECT_EQ(r.Availability, "Yes");
  EXPECT_EQ(r.Justification, "j");
  EXPECT_EQ(r.PotentiallyCommonInheritable, "p");
  EXPECT_EQ(r.Requirements, "req");
  EXPECT_EQ(r.Discussion, "d");
}

TEST(NormalizeRequirement, DefaultsTheTypeByTheIdentifier) {
  struct Case {
    std::string_view id, type, want;
  };
  // A type that is given wins over the identifier: ac-2(3) with " Control " stays a Control. The
  // identifier decides only when the type is blank, and an empty identifier falls back to Control.
  const Case cases[] = {
      {"ac-2", "", "Control"},
      {"ac-2(3)", "  ", "Control Enhancement"},
      {"ac-2.3", "", "Control Enhancement"},
      {"ac-2(3)", " Control ", "Control"},
      {"", "", "Control"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " / " + std::string(c.type));
    Requirement r;
    r.ID = c.id;
    r.Type = c.type;
    normalizeRequirement(r);
    EXPECT_EQ(r.Type, c.want);
  }
}

TEST(UniqueSorted, TrimsDropsBlanksAndRepeatsAndSortsNaturally) {
  struct Case {
    Texts in, want;
  };
  // Runs of digits compare by value, so AC-2 and AC-2(1) come before AC-10, where byte order would
  // put AC-10 first. Trimming comes before the comparison for repeats, which is why " AC-2 " and
  // "AC-2" leave one entry.
  const Case cases[] = {
      {{}, {}},
      {{"", "  ", "\t"}, {}},
      {{"AC-10", " AC-2 ", "AC-2", "AC-2(1)"}, {"AC-2", "AC-2(1)", "AC-10"}},
      {{"ac-3", "AC-3", "ac-3 "}, {"AC-3", "ac-3"}},  // letter case counts; not normalised
      {{"Tampering", "Denial of Service", "Spoofing"}, {"Denial of Service", "Spoofing", "Tampering"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(uniqueSorted(c.in), c.want);
  }
}

TEST(TypeLabel, ShowsControlAsRequirement) {
  struct Case {
    std::string_view in, want;
  };
  // The text is trimmed, then a leading "control" in any letter case is swapped for "Requirement"
  // and the rest is kept as it stands. No word boundary is needed, so Controller becomes
  // Requirementler, while a match further in, as in My Control, is left alone.
  const Case cases[] = {
      {"Control Enhancement", "Requirement Enhancement"},
      {"Control", "Requirement"},
      {"CONTROL", "Requirement"},
      {" control enhancement ", "Requirement enhancement"},
      {"Controller", "Requirementler"},
      {"Contro", "Contro"},
      {"", ""},
      {"  Policy ", "Policy"},
      {"My Control", "My Control"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(TypeLabel(c.in), c.want);
  }
}

TEST(RequirementFamilyName, NamesTheTwentyFamilies) {
  struct Case {
    std::string_view code, want;
  };
  // Outer blanks and letter case are ignored, but the code must then match whole: a prefix such as
  // S, a longer SCX or an inner blank as in "S C" gives the fallback text, not an empty one.
  const Case cases[] = {
      {"AC", "Access Control"},
      {" sc ", "System and Communications Protection"},
      {"ca", "Assessment, Authorization, and Monitoring"},
      {"PT", "Personally Identifiable Information Processing and Transparency"},
      {"SR", "Supply Chain Risk Management"},
      {"XY", "Unknown family"},
      {"S", "Unknown family"},
      {"SCX", "Unknown family"},
      {"", "Unknown family"},
      {"S C", "Unknown family"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.code)));
    EXPECT_EQ(requirementFamilyName(c.code), c.want);
  }
}

// normalizeFlag asks only whether the text is blank, so even "No" counts as set. boolText gives
// "No" for an unset flag, and passing that result back through normalizeFlag would turn the flag
// on.
TEST(StatusTexts, TurnFlagsAndTextsIntoYes) {
  EXPECT_EQ(normalizeFlag("No"), "Yes");
  EXPECT_EQ(normalizeFlag(" x "), "Yes");
  EXPECT_EQ(normalizeFlag(" \t"), "");
  EXPECT_EQ(normalizeFlag(""), "");
  EXPECT_EQ(boolFlag(true), "Yes");
  EXPECT_EQ(boolFlag(false), "");
  EXPECT_EQ(boolMarker(true), "Yes");
  EXPECT_EQ(boolMarker(false), "");
  EXPECT_EQ(boolText("Yes"), "Yes");
  EXPECT_EQ(boolText(""), "No");
}

TEST(SlimRequirement, DropsTheLongTextsAndTheAppendixOnly) {
  // Designated initialisers must follow the order in which the members are declared, so reordering
  // the members of Requirement breaks this initialiser.
  Requirement r{
      .SourceKey = "k",
      .ID = "AC-2",
      .Type = "Control",
      .Name = "Account Management",
      .Family = "AC",
      .Baselines = {"Low"},
      .Threats = {"Spoofing"},
      .MappingBaselines = {.High = {}, .Low = {"AC-2"}, .Moderate = {}, .Privacy = {}},
      .Confidentiality = "Yes",
      .Integrity = "",
      .Availability = "Yes",
      .Justification = "j",
      .PotentiallyCommonInheritable = "p",
      .Requirements = "r",
      .Discussion = "d",
      .Appendix = {{"a", Json("1")}},
  };
  // The source record is compared with the result afterwards, so the call must leave its
  // argument's lists intact.
  Requirement slim = slimRequirement(r);
  EXPECT_EQ(slim.SourceKey, "k");
  EXPECT_EQ(slim.ID, "AC-2");
  EXPECT_EQ(slim.Type, "Control");
  EXPECT_EQ(slim.Name, "Account Management");
  EXPECT_EQ(slim.Family, "AC");
  EXPECT_EQ(slim.Baselines, r.Baselines);
  EXPECT_EQ(slim.Threats, r.Threats);
  EXPECT_EQ(slim.MappingBaselines.Low, r.MappingBaselines.Low);
  EXPECT_EQ(slim.Confidentiality, "Yes");
  EXPECT_EQ(slim.Availability, "Yes");
  EXPECT_EQ(slim.Justification, "");
  EXPECT_EQ(slim.PotentiallyCommonInheritable, "");
  EXPECT_EQ(slim.Requirements, "");
  EXPECT_EQ(slim.Discussion, "");
  EXPECT_TRUE(slim.Appendix.empty());
}

// The entry holds yes-or-no baselines while the record holds lists of identifiers. Each true flag
// becomes a list with the record's own identifier, and Baselines is then derived in the order
// Moderate, High.
TEST(RequirementFromEntry, BuildsTheCanonicalRecord) {
  requirementfile::Entry entry;
  entry.NIST = requirementfile::NISTEntry{
      .ControlID = "ac-2.1",
      .Type = " ",
      .Name = " Automated ",
      .Threats = {"Tampering", " Spoofing", ""},
      .Baselines = {.High = true, .Low = false, .Moderate = true, .Privacy = false},
      .Cia = {.Confidentiality = true, .Integrity = false, .Availability = true, .Justification = " why "},
      .NISTRequirements = " req ",
      .NISTDiscussion = " disc ",
  };
  entry.Appendix = {{"Related NIST Controls", Json(R"("AC-3")")}};
  Requirement r = requirementFromEntry(" 12 ", entry);
  EXPECT_EQ(r.SourceKey, "12");
  EXPECT_EQ(r.ID, "AC-2(1)");
  EXPECT_EQ(r.Type, "Control Enhancement");
  EXPECT_EQ(r.Name, "Automated");
  EXPECT_EQ(r.Family, "AC");
  EXPECT_EQ(r.Threats, (Texts{"Spoofing", "Tampering"}));
  // The entry spells the identifier ac-2.1, yet the list holds AC-2(1). Normalising trims these
  // lists without rewriting them, so the identifier has to be canonical before it is put in.
  EXPECT_EQ(r.MappingBaselines.High, (Texts{"AC-2(1)"}));
  EXPECT_TRUE(r.MappingBaselines.Low.empty());
  EXPECT_EQ(r.MappingBaselines.Moderate, (Texts{"AC-2(1)"}));
  EXPECT_EQ(r.Baselines, (Texts{"Moderate", "High"}));
  EXPECT_EQ(r.Confidentiality, "Yes");
  EXPECT_EQ(r.Integrity, "");
  EXPECT_EQ(r.Availability, "Yes");
  EXPECT_EQ(r.Justification, "why");
  EXPECT_EQ(r.Requirements, "req");
  EXPECT_EQ(r.Discussion, "disc");
  // An entry has no member for this text, so it comes back empty from a file.
  EXPECT_EQ(r.PotentiallyCommonInheritable, "");
  ASSERT_EQ(r.Appendix.size(), 1u);
}

TEST(RequirementFromEntry, TakesTheIdentifierFromTheKeyWhenTheEntryHasNone) {
  requirementfile::Entry entry;
  entry.NIST.Name = "Boundary Protection";
  Requirement r = requirementFromEntry("sc-7", entry);
  // The fallback identifier is brought into canonical form, while SourceKey keeps the spelling of
  // the key, so the file can be written under the same key again.
  EXPECT_EQ(r.ID, "SC-7");
  EXPECT_EQ(r.SourceKey, "sc-7");
  EXPECT_EQ(r.Family, "SC");
  EXPECT_EQ(r.Type, "Control");
}

TEST(FileEntry, WritesARecordUnderItsSourceKeyOrItsIdentifier) {
  Requirement r;
  r.ID = "ac-2";
  r.Name = "Account Management";
  // A list shrinks to one flag on the way out, so the mention of AC-3 is not carried over. The
  // blank in Privacy counts as no entry and leaves that flag false.
  r.MappingBaselines.Low = {"AC-2", "AC-3"};
  r.MappingBaselines.Privacy = {" "};
  // FileEntry gets an unnormalised record and applies the flag rule itself: "No" is not blank, so
  // the entry's Integrity is true.
  r.Integrity = "No";
  r.Justification = "j";
  r.PotentiallyCommonInheritable = "left out";
  auto [key, entry] = FileEntry(r);
  EXPECT_EQ(key, "AC-2");
  EXPECT_EQ(entry.NIST.ControlID, "AC-2");
  EXPECT_EQ(entry.NIST.Type, "Control");
  EXPECT_TRUE(entry.NIST.Baselines.Low);
  EXPECT_FALSE(entry.NIST.Baselines.High || entry.NIST.Baselines.Moderate || entry.NIST.Baselines.Privacy);
  EXPECT_TRUE(entry.NIST.Cia.Integrity);
  EXPECT_FALSE(entry.NIST.Cia.Confidentiality || entry.NIST.Cia.Availability);
  EXPECT_EQ(entry.NIST.Cia.Justification, "j");
  EXPECT_TRUE(entry.Appendix.empty());
  // Once a source key is present it wins over the identifier, after trimming.
  r.SourceKey = " 17 ";
  EXPECT_EQ(FileEntry(r).first, "17");
}

// Integer and text keys, a record without source key, an empty threat list,
// a null appendix, '<' in a key and in texts.
std::vector<Requirement> SampleCatalog() {
  std::vector<Requirement> catalog;
  // Each reference is used only until the next emplace_back, which may move the vector's storage
  // and leave earlier references dangling. Keep the edits to a record directly below its own line.
  Requirement& ten = catalog.emplace_back(Record("10", "AC-10", "Concurrent Session Control"));
  ten.MappingBaselines.High = {"AC-10"};
  Requirement& two = catalog.emplace_back(Record("2", "AC-2(1)", "Automated <System> Account Management"));
  two.Type = "Control Enhancement";
  two.Threats = {"Tampering", "Spoofing"};
  two.MappingBaselines.High = {"AC-2(1)"};
  two.MappingBaselines.Moderate = {"AC-2(1)"};
  two.Confidentiality = "Yes";
  two.Availability = "Yes";
  two.Justification = "Accounts & <access>.";
  two.Requirements = "Support account management.";
  two.Discussion = "Automated mechanisms.";
  two.Appendix = {{"Related NIST Controls", Json(R"("AU-2, AU-6")")}};
  // With no source key this record is exported under SC-7 and comes back carrying that as its
  // source key, so the second export picks the same key.
  Requirement& sc7 = catalog.emplace_back(Record("", "SC-7", "Boundary Protection"));
  sc7.MappingBaselines.High = sc7.MappingBaselines.Low = sc7.MappingBaselines.Moderate = {"SC-7"};
  Requirement& pt2 = catalog.emplace_back(Record("pt<2>", "PT-2", "Authority to Process"));
  pt2.MappingBaselines.Privacy = {"PT-2"};
  pt2.Appendix = {{"Functional Requirements", Json(R"(["one", {"b": 2, "a": 1}])")}};
  for (Requirement& r : catalog) normalizeRequirement(r);
  return catalog;
}

TEST(ExportFile, WritesTheCatalogInTheFixedLayout) {
  std::string out = Export(SampleCatalog());
  EXPECT_EQ(out, testsupport::Golden(VESK_TESTDATA "/export.golden.json", out));
}

TEST(ExportFile, GivesTheSameBytesAfterAnImportOfItsOwnOutput) {
  std::string first = Export(SampleCatalog());
  std::vector<Requirement> imported = Import(first);
  ASSERT_EQ(imported.size(), 4u);
  EXPECT_EQ(Export(imported), first);
}

TEST(ExportFile, KeepsTheRealBaselinesThroughImportAndExport) {
  std::vector<Requirement> imported = Import(testsupport::ReadFile(VESK_NIST_EXCERPT));
  ASSERT_EQ(imported.size(), 4u);
  std::string first = Export(imported);
  // The comparison starts from the first export, not from the excerpt, so the excerpt's own
  // spacing and key order do not matter.
  EXPECT_EQ(Export(Import(first)), first);
  EXPECT_NE(first.find("\"AT-2(2)\": {\n      \"nist\": {\n        \"control_id\": \"AT-2(2)\","), std::string::npos);
  // An empty appendix is written as null, which the reader takes back as an empty appendix.
  EXPECT_NE(first.find("\"appendix\": null\n    }"), std::string::npos);
}

TEST(ExportFile, KeepsEveryRecordThatSharesASourceKey) {
  // The last record by identifier keeps the shared key. Numbers count by value, so that is AC-10,
  // though it stands in the middle of the list; by bytes it would be AC-3. The other two move to
  // their identifiers.
  std::vector<Requirement> catalog = {Record("7", "AC-3", "third"), Record("7", "AC-10", "last"),
                                      Record("7", "AC-2", "first")};
  requirementfile::File file = exportFile(catalog);
  ASSERT_EQ(file.size(), 3u);
  EXPECT_EQ(file.at("7").NIST.Name, "last");
  EXPECT_EQ(file.at("AC-2").NIST.Name, "first");
  EXPECT_EQ(file.at("AC-3").NIST.Name, "third");
}

// The record key each record is written under, by identifier.
std::map<std::string, std::string> KeyOfEachID(const requirementfile::File& file) {
  std::map<std::string, std::string> out;
  for (const auto& [key, entry] : file) out[entry.NIST.ControlID] = key;
  return out;
}

// Each record's identifier is reserved for it: a source key that is another
// record's identifier, or that a later record also carries, gives way to the
// record's own identifier. No catalog fails to export, none loses a record,
// and an import of the file gives every record back, with the same file again.
TEST(ExportFile, WritesEveryRecordWhateverTheSourceKeysAndGivesThemAllBack) {
  using Keys = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    std::vector<Requirement> catalog;
    Keys want;  // identifier -> record key in the file
  };
  // In the shared-key case AC-1 and AC-5 both carry x. The later AC-5 keeps it and AC-1 goes under
  // its own identifier, which the third record carries as its source key, so that record moves to
  // AC-9. Keys compare by exact text: ac-2 does not clash with AC-2, nor 1 with 01.
  const Case cases[] = {
      {"two records keyed by the first one's identifier",
       {Record("AC-2", "AC-2", "a"), Record("AC-2", "AC-2(1)", "b")},
       {{"AC-2", "AC-2"}, {"AC-2(1)", "AC-2(1)"}}},
      {"a key that is another record's identifier, which keeps its own",
       {Record("QA-1", "QA-1", "a"), Record("QA-1", "QA-2", "b")},
       {{"QA-1", "QA-1"}, {"QA-2", "QA-2"}}},
      {"a key that is another record's identifier, which has no source key",
       {Record("", "QA-1", "a"), Record("QA-1", "QA-2", "b")},
       {{"QA-1", "QA-1"}, {"QA-2", "QA-2"}}},
      {"a key that is another record's identifier, which is written under a key of its own",
       {Record("x", "QA-1", "a"), Record("QA-1", "QA-2", "b")},
       {{"QA-1", "x"}, {"QA-2", "QA-2"}}},
      {"the same, the identifier's record coming last",
       {Record("QA-9", "QA-1", "a"), Record("x", "QA-9", "b")},
       {{"QA-1", "QA-1"}, {"QA-9", "x"}}},
      {"a chain: A keyed by B's identifier, B by C's",
       {Record("AC-2", "AC-1", "a"), Record("AC-3", "AC-2", "b"), Record("z", "AC-3", "c")},
       {{"AC-1", "AC-1"}, {"AC-2", "AC-2"}, {"AC-3", "z"}}},
      {"a chain that closes on itself",
       {Record("AC-2", "AC-1", "a"), Record("AC-3", "AC-2", "b"), Record("AC-1", "AC-3", "c")},
       {{"AC-1", "AC-1"}, {"AC-2", "AC-2"}, {"AC-3", "AC-3"}}},
      {"a shared key given way to, whose identifier is another record's key",
       {Record("x", "AC-1", "a"), Record("x", "AC-5", "b"), Record("AC-1", "AC-9", "c")},
       {{"AC-1", "AC-1"}, {"AC-5", "x"}, {"AC-9", "AC-9"}}},
      {"keys that only look like identifiers stay",
       {Record("ac-2", "AC-2(1)", "a"), Record("1", "AC-2", "b"), Record("01", "AC-3", "c")},
       {{"AC-2", "1"}, {"AC-2(1)", "ac-2"}, {"AC-3", "01"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Requirement> catalog = c.catalog;
    for (Requirement& r : catalog) normalizeRequirement(r);
    requirementfile::File file = exportFile(catalog);
    EXPECT_EQ(KeyOfEachID(file), c.want);
    // Whatever the order the records come in.
    std::vector<Requirement> reversed(catalog.rbegin(), catalog.rend());
    EXPECT_EQ(KeyOfEachID(exportFile(reversed)), c.want);

    std::string first = Export(catalog);
    std::vector<Requirement> imported = Import(first);
    ASSERT_EQ(imported.size(), catalog.size());
    std::map<std::string, std::string> names;
    // Records are matched by identifier because a source key may have changed on the way. Looking
    // up a lost one gives an empty name, which differs from the expected name and fails the check.
    for (const Requirement& r : imported) names[r.ID] = r.Name;
    for (const Requirement& r : catalog) EXPECT_EQ(names[r.ID], r.Name) << r.ID;
    // The keys chosen in the first export are the source keys of the second, so the choice must be
    // stable: a record moved to its own identifier stays there.
    EXPECT_EQ(Export(imported), first);
  }
}

// A stored catalog holds each identifier once; a list that holds one twice
// still loses nothing (the import will refuse such a file, naming both).
TEST(ExportFile, KeepsARepeatedIdentifierUnderANumberedKey) {
  // The first record takes AC-2 by its source key. The second has none and finds its identifier in
  // use, so it needs a number; AC-2#2 is the third record's source key, which leaves AC-2#3.
  std::vector<Requirement> catalog = {Record("AC-2", "AC-2", "a"), Record("", "AC-2", "b"),
                                      Record("AC-2#2", "AC-3", "c"), Record("q", "AC-2", "d")};
  requirementfile::File file = exportFile(catalog);
  ASSERT_EQ(file.size(), 4u);
  EXPECT_EQ(file.at("AC-2").NIST.Name, "a");
  EXPECT_EQ(file.at("AC-2#2").NIST.Name, "c");
  EXPECT_EQ(file.at("AC-2#3").NIST.Name, "b");
  EXPECT_EQ(file.at("q").NIST.Name, "d");  // a key of its own is no repeat
}

TEST(ExportFile, WritesAnEmptyCatalogAsAFileWithoutEntries) { EXPECT_EQ(Export({}), "{\n}\n"); }

}  // namespace
}  // namespace vesk::requirementcatalog
