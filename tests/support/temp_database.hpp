// Fresh databases for storage tests: a SQLite file in its own folder, or a
// new PostgreSQL database on the test cluster named by VESK_TEST_POSTGRES_URL
// (an admin URL). Both are removed when the object goes.
#pragma once

#include <string>

#include "db/db.hpp"

namespace vesk::testing {

enum class Engine { SQLite, Postgres };

inline const char* EngineName(Engine e) { return e == Engine::SQLite ? "SQLite" : "Postgres"; }

class TempDatabase {
 public:
  explicit TempDatabase(Engine engine);
  ~TempDatabase();
  TempDatabase(const TempDatabase&) = delete;
  TempDatabase& operator=(const TempDatabase&) = delete;

  // False when the engine cannot be reached here (PostgreSQL without a
  // cluster); the reason is in skip_reason().
  bool available() const { return skip_reason_.empty(); }
  const std::string& skip_reason() const { return skip_reason_; }

  // What db::Open takes: the SQLite path or the PostgreSQL URL.
  const std::string& name() const { return name_; }
  const std::string& dir() const { return dir_; }

 private:
  Engine engine_;
  std::string name_;
  std::string dir_;
  std::string database_;
  std::string skip_reason_;
};

// The admin URL of the test cluster, or empty.
std::string PostgresAdminURL();

}  // namespace vesk::testing
