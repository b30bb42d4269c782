// The data-set file read into a Snapshot, and Import's refusal of none. The
// export and the import against real databases are tested through their
// endpoints (tests/app/utilities_test.cpp).
#include <gtest/gtest.h>

#include "dbsync/dbsync.hpp"
#include "support/temp_database.hpp"

namespace vesk::dbsync {
namespace {

TEST(ReadSnapshot, FindsTheTopLevelMembersInAnyCaseAndTheTablesExactly) {
  auto s = ReadSnapshot(R"({"Version": 3, "EXPORTED_AT": "x", "version": 1, "exported_at": "2026-12-16T10:11:12Z",
      "tables": {"a": [{"k": 1}], "A": [], "a": [{"k": 2}, null], "b": null}} trailing)");
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(s->Version, 1);
  EXPECT_EQ(s->ExportedAt, "2026-12-16T10:11:12Z");
  ASSERT_EQ(s->Tables.size(), 3u);
  const auto& a = s->Tables.at("a");
  ASSERT_EQ(a.Children(), 2u);
  const auto first = a.FirstChild();
  ASSERT_EQ(first.Children(), 1u);
  EXPECT_EQ(first.FirstChild().Name(), "k");
  EXPECT_EQ(first.FirstChild().Text(), "2");
  EXPECT_TRUE(first.Next().IsNull());
  EXPECT_EQ(s->Tables.at("A").kind(), json::JsonValue::Kind::Array);
  EXPECT_EQ(s->Tables.at("A").Children(), 0u);
  EXPECT_TRUE(s->Tables.at("b").IsNull());
}

TEST(ReadSnapshot, RefusesMembersOfTheWrongType) {
  for (std::string_view text :
       {R"([])", R"({"version": "1"})", R"({"version": 1.5})", R"({"exported_at": 5})", R"({"tables": []})",
        R"({"tables": {"a": {}}})", R"({"tables": {"a": [[]]}})", R"({"tables": {"a": ["row"]}})"}) {
    SCOPED_TRACE(std::string(text));
    EXPECT_FALSE(ReadSnapshot(text).ok());
  }
  auto none = ReadSnapshot("null");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->Version, 0);
}

// Every number of a row is bound as a double, so one that a double cannot
// hold refuses the file before anything is touched; elsewhere nothing reads it.
TEST(ReadSnapshot, RefusesARowNumberBeyondADoubleAndIgnoresOneNothingReads) {
  auto refused = ReadSnapshot(R"({"version": 1, "tables": {"a": [{"k": 1}, {"n": -1e400}]}})");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(),
            R"(a row of table "a": json: "n" must be a number within a double's range, not -1e400)");
  auto taken = ReadSnapshot(R"({"version": 1, "note": 1e400, "tables": {"a": [{"k": 1e-400}]}})");
  ASSERT_TRUE(taken.ok()) << taken.error().Message();
  EXPECT_EQ(taken->Tables.at("a").FirstChild().FirstChild().Text(), "1e-400");
}

TEST(Import, RefusesNoSnapshotBeforeTouchingTheDatabase) {
  testing::TempDatabase temp(testing::Engine::SQLite);
  auto conn = db::Open(temp.name());
  ASSERT_TRUE(conn.ok());
  Report report{{{"stale", 1}}};
  auto s = Import(**conn, nullptr, report);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "nil snapshot");
  EXPECT_TRUE(report.Tables.empty());
}

}  // namespace
}  // namespace vesk::dbsync
