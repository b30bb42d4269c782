// Rows sent with COPY FROM STDIN: the text form of each value, and the round
// trip through a real PostgreSQL server.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "db/db.hpp"
#include "support/query_texts.hpp"
#include "support/temp_database.hpp"

namespace vesk::db {
namespace {

using testing::Engine;
using testing::TempDatabase;

TEST(AppendCopyText, EscapesTheFourSpecialBytesAndWritesNullAndNumbersApart) {
  struct Case {
    const char* name;
    Args row;
    std::string line;
  } cases[] = {
      {"plain texts joined by tabs", {"a", "b c"}, "a\tb c\n"},
      {"a tab, a newline and a carriage return inside a text", {"x\ty\nz\rw"}, "x\\ty\\nz\\rw\n"},
      {"backslashes, also before a letter and at the end",
       {"C:\\new\\", "\\N", "\\."},
       "C:\\\\new\\\\\t\\\\N\t\\\\.\n"},
      {"NULL apart from the empty text", {nullptr, "", nullptr}, "\\N\t\t\\N\n"},
      {"quotes and non-ASCII stay as they are",
       {"\"it's\" caf\xC3\xA9 \xE2\x82\xAC"},
       "\"it's\" caf\xC3\xA9 \xE2\x82\xAC\n"},
      {"integers, booleans and doubles",
       {std::int64_t{-9223372036854775807 - 1}, true, 0.1, 2.5e-300},
       "-9223372036854775808\t1\t0.1\t2.5e-300\n"},
      {"a borrowed text", {Value::Borrow("tab\there")}, "tab\\there\n"},
      {"no values at all", {}, "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "before\n";
    ASSERT_TRUE(AppendCopyText(out, c.row).ok());
    EXPECT_EQ(out, "before\n" + c.line);
  }
}

TEST(AppendCopyText, RefusesANulByteAndLeavesTheTextAsItWas) {
  std::string out = "kept\n";
  auto s = AppendCopyText(out, {"first", std::string("ab\0c", 4)});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "copy: value 2 holds a NUL character at byte 3, which a PostgreSQL text cannot hold");
  EXPECT_EQ(out, "kept\n");
}

class CopyInto : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_ = std::make_unique<TempDatabase>(Engine::Postgres);
    if (!temp_->available()) GTEST_SKIP() << temp_->skip_reason();
    auto opened = Open(temp_->name());
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    conn_ = std::move(*opened);
    ASSERT_TRUE(conn_->Exec("CREATE TABLE copied (n INTEGER, t TEXT, u TEXT NOT NULL DEFAULT '')").ok());
  }

  std::vector<std::vector<std::string>> Stored() {
    return vesk::testing::QueryTexts(*conn_, "SELECT n, t, u FROM copied ORDER BY n");
  }

  std::unique_ptr<TempDatabase> temp_;
  std::unique_ptr<Conn> conn_;
};

TEST_F(CopyInto, StoresEveryTextExactlyAndTellsNullFromEmpty) {
  const std::string long_text = [] {
    std::string s;
    while (s.size() < (3u << 20)) s += "line\twith\\tabs\r\nand caf\xC3\xA9 ";
    return s;
  }();
  const std::vector<Args> rows = {
      {1, "tab\there", "new\nline"},
      {2, "back\\slash \\N \\.", "carriage\rreturn"},
      {3, nullptr, ""},
      {4, "", "\"quoted\" 'single' \xF0\x9F\x94\x92"},
      {5, long_text, "after the long one"},
  };
  auto tx = conn_->Begin();
  ASSERT_TRUE(tx.ok()) << tx.error().Message();
  auto copy = tx->CopyIn("COPY copied (n, t, u) FROM STDIN");
  ASSERT_TRUE(copy.ok()) << copy.error().Message();
  for (const auto& row : rows) ASSERT_TRUE(copy->Row(row).ok());
  auto stored = copy->End();
  ASSERT_TRUE(stored.ok()) << stored.error().Message();
  EXPECT_EQ(*stored, 5);
  // The transaction goes on after the COPY.
  ASSERT_TRUE(tx->Exec("INSERT INTO copied (n, t) VALUES (?, ?)", 6, "after").ok());
  ASSERT_TRUE(tx->Commit().ok());

  std::vector<std::vector<std::string>> want;
  for (const auto& row : rows) {
    std::vector<std::string> texts;
    for (const auto& v : row) {
      std::string text = "NULL";
      if (!v.IsNull()) {
        ASSERT_TRUE(ScanValue(v, text).ok());
      }
      texts.push_back(text);
    }
    want.push_back(texts);
  }
  want.push_back({"6", "after", ""});
  EXPECT_EQ(Stored(), want);
  std::int64_t nulls = 0;
  ASSERT_TRUE(conn_->QueryRow("SELECT COUNT(*) FROM copied WHERE t IS NULL").Scan(nulls).ok());
  EXPECT_EQ(nulls, 1);
}

TEST_F(CopyInto, ARefusedCopyFailsAtItsEndAndTheTransactionRollsBack) {
  ASSERT_TRUE(conn_->Exec("ALTER TABLE copied ADD CONSTRAINT small CHECK (n < 100)").ok());
  auto tx = conn_->Begin();
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(tx->Exec("INSERT INTO copied (n, t) VALUES (?, ?)", 1, "before").ok());
  auto copy = tx->CopyIn("COPY copied (n, t) FROM STDIN");
  ASSERT_TRUE(copy.ok()) << copy.error().Message();
  ASSERT_TRUE(copy->Row({2, "fine"}).ok());
  ASSERT_TRUE(copy->Row({200, "too large"}).ok());
  auto stored = copy->End();
  ASSERT_FALSE(stored.ok());
  EXPECT_NE(stored.error().Message().find("violates check constraint \"small\""), std::string::npos)
      << stored.error().Message();
  EXPECT_TRUE(tx->Rollback().ok());
  EXPECT_TRUE(Stored().empty());
}

TEST_F(CopyInto, ACopyLeftUnfinishedStoresNothingAndTheConnectionServesOn) {
  {
    auto tx = conn_->Begin();
    ASSERT_TRUE(tx.ok());
    auto copy = tx->CopyIn("COPY copied (n, t) FROM STDIN");
    ASSERT_TRUE(copy.ok());
    for (int i = 0; i < 20000; ++i) ASSERT_TRUE(copy->Row({i, "row"}).ok());
    // A refused row leaves the COPY open; the transaction's end abandons
    // it, which fails the transaction, so that its COMMIT rolls back.
    EXPECT_FALSE(copy->Row({-1, std::string("\0", 1)}).ok());
    (void)tx->Commit();
  }
  {
    auto tx = conn_->Begin();
    ASSERT_TRUE(tx.ok());
    auto copy = tx->CopyIn("COPY copied (n, t) FROM STDIN");
    ASSERT_TRUE(copy.ok());
    ASSERT_TRUE(copy->Row({1, "dropped with its transaction"}).ok());
  }
  EXPECT_TRUE(Stored().empty());
  ASSERT_TRUE(conn_->Exec("INSERT INTO copied (n, t) VALUES (?, ?)", 7, "later").ok());
  EXPECT_EQ(Stored(), (std::vector<std::vector<std::string>>{{"7", "later", ""}}));
}

TEST_F(CopyInto, RefusesAStatementThatIsNotACopyFromStdin) {
  auto tx = conn_->Begin();
  ASSERT_TRUE(tx.ok());
  auto not_copy = tx->CopyIn("SELECT 1");
  ASSERT_FALSE(not_copy.ok());
  EXPECT_EQ(not_copy.error().Message(), "postgres: the statement is not a COPY FROM STDIN");
  auto unknown = tx->CopyIn("COPY missing (n) FROM STDIN");
  ASSERT_FALSE(unknown.ok());
  EXPECT_NE(unknown.error().Message().find("\"missing\" does not exist"), std::string::npos)
      << unknown.error().Message();
}

TEST(CopyIn, IsRefusedOnSQLite) {
  TempDatabase temp(Engine::SQLite);
  auto conn = Open(temp.name());
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  auto tx = (*conn)->Begin();
  ASSERT_TRUE(tx.ok());
  auto copy = tx->CopyIn("COPY security_nfrs (record_key) FROM STDIN");
  ASSERT_FALSE(copy.ok());
  EXPECT_EQ(copy.error().Message(), "copy: this database engine takes no COPY FROM STDIN");
  EXPECT_TRUE(tx->Commit().ok());
}

}  // namespace
}  // namespace vesk::db
