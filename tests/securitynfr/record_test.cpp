/*
 * Checks that records survive being written to a catalog file and read back, and that ids, weights
 * and layout follow fixed rules. Record builds a record, Export turns a list into file bytes
 * through FileEntry and Marshal, and Import goes the other way through ReadBytes and nfrFromEntry.
 * The round-trip tests chain these and then export again, so a loss in either direction shows as a
 * changed field or changed bytes. The remaining tests call parseID, nfrFromEntry and ValidWeight
 * directly with tables of edge cases.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "catalogfile/catalogfile.hpp"
#include "common/unicode.hpp"
#include "nfrfile/nfrfile.hpp"
#include "securitynfr/securitynfr.hpp"
#include "support/golden.hpp"

namespace vesk::securitynfr {
namespace {

NFR Record(std::string_view key, std::string_view id, std::string_view summary, std::int64_t weight) {
  NFR n;
  n.Key = key;
  n.ID = id;
  n.Summary = summary;
  n.Weight = weight;
  return n;
}

// Entries are filed under the record's key, so of two records sharing a key only the later one
// would be exported. Test catalogs therefore need distinct keys.
std::string Export(const std::vector<NFR>& nfrs) {
  nfrfile::File file;
  for (const NFR& n : nfrs) file[n.Key] = FileEntry(n);
  auto out = nfrfile::Marshal(file);
  // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function returning
  // void. The helper carries on after a failure and returns an empty string.
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().Message());
  return out.ok() ? std::move(out).value() : std::string();
}

std::vector<NFR> Import(std::string_view bytes) {
  auto file = nfrfile::ReadBytes(bytes);
  EXPECT_TRUE(file.ok()) << (file.ok() ? "" : file.error().Message());
  std::vector<NFR> out;
  if (!file.ok()) return out;
  // The stored weight is passed as 0, so a weight missing from the file cannot be filled in from
  // elsewhere and becomes the default 3.
  for (const auto& [key, entry] : *file) out.push_back(nfrFromEntry(key, entry, 0));
  return out;
}

TEST(ParseID, WritesANumberOnlyWhereTheImportReadsTheSameIdBack) {
  struct Case {
    std::string_view id;
    bool number;
  };
  // An id such as "1.50" must stay text because the number would come back as "1.5". The twenty
  // digits of 12345678901234567890 exceed what a double holds exactly, while 10^20 still comes
  // back digit for digit.
  const Case cases[] = {
      {"7", true},
      {" 7 ", true},
      {"1.5", true},
      {"-2", true},
      {"0", true},
      {"0.000001", true},
      {"123456", true},
      {"007", false},
      {"1.50", false},
      {"1.10", false},
      {"1e3", false},
      {"1.2345678", false},
      {"+7", false},
      {".5", false},
      {"5.", false},
      {"nan", false},
      {"NaN", false},
      {"inf", false},
      {"-Infinity", false},
      {"1e400", false},
      {"12345678901234567890", false},
      {"A-12", false},
      {"1,5", false},
      {"0x10", false},
      // The number's text form must be the id itself: -0 is the number 0,
      // and 10^21 is written 1e+21.
      {"-0", false},
      {"-0.0", false},
      {"0.0", false},
      {"-1", true},
      {"1e0", false},
      {"-0.000001", true},
      {"1000000000000000000000", false},
      {"100000000000000000000", true},
      {"0.0000015", false},
      {"1e-7", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.id)));
    nfrfile::IDValue value = parseID(c.id);
    EXPECT_EQ(std::holds_alternative<double>(value), c.number);
    if (!c.number) {
      EXPECT_TRUE(std::holds_alternative<std::string>(value));
    }
    // Whatever the form, the id comes back as it went out.
    EXPECT_EQ(nfrfile::IDToString(value), std::string(common::Trim(c.id)));
  }
  // Blank ids are checked apart from the table, since they give neither a number nor a string and
  // the loop accepts only those two.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(parseID("")));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(parseID("  \t")));
}

// Every id goes out and comes back unchanged, written as a number only where
// the number's text is the id itself.
TEST(FileEntry, GivesBackEveryIdThroughExportAndImport) {
  const std::vector<std::string> ids = {
      "-0",    "-0.0", "0.0",  "0",    "-1",        "1e0",       "1",
      "+1",    "007",  "1.50", "1.5",  "-0.000001", "0.0000001", "1000000000000000000000",
      "1e400", "nan",  "-inf", "A-12", "-",         ".",         "-.0",
      "0.",    "12"};
  std::vector<NFR> catalog;
  // The key is the position plus one, so the check after the import finds the expected id whatever
  // order the records return in: key "3" leads to ids[2], "0.0".
  for (std::size_t i = 0; i < ids.size(); ++i) catalog.push_back(Record(std::to_string(i + 1), ids[i], "s", 3));
  std::string exported = Export(catalog);
  // The comma ends each pattern, so the one for the number 1 cannot match the line holding 12.
  for (const char* line : {R"("ID": "-0",)", R"("ID": "-0.0",)", R"("ID": "0.0",)", R"("ID": "1e0",)",
                           R"("ID": "1000000000000000000000",)", R"("ID": 0,)", R"("ID": -1,)", R"("ID": 1,)",
                           R"("ID": -0.000001,)", R"("ID": 12,)"}) {
    EXPECT_NE(exported.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(exported.find(R"("ID": -0,)"), std::string::npos) << exported;
  std::vector<NFR> imported = Import(exported);
  ASSERT_EQ(imported.size(), ids.size());
  for (const NFR& n : imported) {
    EXPECT_EQ(n.ID, ids[std::stoul(n.Key) - 1]) << "key " << n.Key;
  }
  EXPECT_EQ(Export(imported), exported);
}

std::vector<NFR> SampleCatalog() {
  std::vector<NFR> catalog;
  // The reference points into the vector, and a later push_back may move its elements, so all
  // fields are set through it before the next record is added.
  NFR& ten = catalog.emplace_back(Record("10", "12", "Encrypt data <at rest> & in transit", 5));
  ten.IssueType = "Story";
  ten.Description = "Line one\nline two";
  ten.NISTMapping = "SC-28, SC-8(1)";
  ten.Domain = "Cryptography";
  catalog.push_back(Record("2", "007", "Keep leading zeros", 3));
  catalog.push_back(Record("a<b", "", "No id & a text key", 1));
  catalog.push_back(Record("B", "1.5", "A fraction", 2));
  catalog.push_back(Record("c", "nan", "Not a number", 4));
  return catalog;
}

TEST(FileEntry, WritesTheCatalogInTheFixedLayout) {
  std::string out = Export(SampleCatalog());
  // With VESK_UPDATE_GOLDEN set, the file is rewritten from this output before it is read, so only
  // a run without it tests the layout.
  EXPECT_EQ(out, testsupport::Golden(VESK_TESTDATA "/export.golden.json", out));
}

TEST(FileEntry, GivesBackEveryRecordThroughExportAndImport) {
  std::vector<NFR> catalog = SampleCatalog();
  std::string first = Export(catalog);
  std::vector<NFR> imported = Import(first);
  ASSERT_EQ(imported.size(), catalog.size());
  // Import returns records in the file's order, not the catalog's, so both lists are sorted by the
  // same rule before being compared index by index.
  auto by_key = [](const NFR& a, const NFR& b) { return catalogfile::RecordKeyLess(a.Key, b.Key); };
  std::stable_sort(catalog.begin(), catalog.end(), by_key);
  std::stable_sort(imported.begin(), imported.end(), by_key);
  for (std::size_t i = 0; i < catalog.size(); ++i) {
    SCOPED_TRACE(catalog[i].Key);
    EXPECT_EQ(imported[i].Key, catalog[i].Key);
    EXPECT_EQ(imported[i].ID, catalog[i].ID);
    EXPECT_EQ(imported[i].Summary, catalog[i].Summary);
    EXPECT_EQ(imported[i].Description, catalog[i].Description);
    EXPECT_EQ(imported[i].Weight, catalog[i].Weight);
  }
  // Fields the loop leaves out, such as Domain, are covered here as far as they reach the exported
  // bytes.
  EXPECT_EQ(Export(imported), first);
}

TEST(NFRFromEntry, TrimsTextsAndFallsBackForTheWeight) {
  struct Case {
    std::int64_t file_weight, stored_weight, want;
  };
  // The file's weight wins, then the stored one, then 3. In {0, 9, 3} the file gives none and 9
  // lies outside 1 to 5, so the default applies.
  const Case cases[] = {{4, 2, 4}, {0, 2, 2}, {0, 0, 3}, {0, 9, 3}, {0, -1, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.file_weight << " / " << c.stored_weight);
    nfrfile::Entry entry;
    entry.Summary = " s ";
    entry.ID = 12.0;
    entry.Domain = "\tAccess Control\n";
    entry.Weight = c.file_weight;
    NFR n = nfrFromEntry(" 7 ", entry, c.stored_weight);
    EXPECT_EQ(n.Key, "7");
    EXPECT_EQ(n.ID, "12");
    EXPECT_EQ(n.Summary, "s");
    EXPECT_EQ(n.Domain, "Access Control");
    EXPECT_EQ(n.Weight, c.want);
  }
}

TEST(ValidWeight, HoldsExactlyFromOneToFive) {
  // The range runs two past each end, so both limits are tested from either side.
  for (std::int64_t w = -1; w <= 7; ++w) {
    SCOPED_TRACE(w);
    EXPECT_EQ(ValidWeight(w), w >= 1 && w <= 5);
  }
}

}  // namespace
}  // namespace vesk::securitynfr
