// A test suite run once on a fresh SQLite file and once on a fresh PostgreSQL
// database, skipped where the engine cannot be reached here.
//
//   class Storage : public testing::DatabaseTest {
//    protected:
//     void SetUp() override {
//       DatabaseTest::SetUp();
//       if (!conn_) return;  // skipped, or the database did not open
//       repo_ = NewSQLiteRepository(*conn_);
//     }
//   };
//   INSTANTIATE_TEST_SUITE_P(Engines, Storage, testing::kBothEngines, testing::EngineParamName);
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "db/db.hpp"
#include "support/temp_database.hpp"

namespace vesk::testing {

// The parameters of a suite that runs on both engines, and their names.
inline const auto kBothEngines = ::testing::Values(Engine::SQLite, Engine::Postgres);
inline std::string EngineParamName(const ::testing::TestParamInfo<Engine>& info) { return EngineName(info.param); }

// Opens a fresh database of the suite's engine before each test and removes
// it after; `conn_` stays null when the test was skipped or failed to open it.
class DatabaseTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    temp_ = std::make_unique<TempDatabase>(GetParam());
    if (!temp_->available()) GTEST_SKIP() << temp_->skip_reason();
    auto opened = db::Open(temp_->name());
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    conn_ = std::move(*opened);
  }

  std::unique_ptr<TempDatabase> temp_;
  std::unique_ptr<db::Conn> conn_;
};

}  // namespace vesk::testing
