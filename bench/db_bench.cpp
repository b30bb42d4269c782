// 10,000 rows inserted in one transaction through db::Conn, next to the same
// insert written directly against the engine's C API, on each engine. The
// difference is the layer's overhead. PostgreSQL runs when
// VESK_TEST_POSTGRES_URL names a cluster (./bench/run starts one).
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "db/db.hpp"

namespace {

// Shared by the insert loops and by Report, so changing it keeps both sides of the comparison and
// the reported rate in step.
constexpr int kRows = 10000;
// The `?` marks suit SQLite as they stand; the libpq side has to pass this through rebind first.
constexpr const char* kInsert =
    "INSERT INTO security_nfrs (record_key, nfr_id, summary, domain, weight) VALUES (?, ?, ?, ?, ?)";

// A new file on each call (bench1.db, bench2.db, ...), in a directory named after the process id.
// The library may call a benchmark function several times while it settles on an iteration count,
// and each such call then starts on its own database. main rebuilds the same directory name to
// delete it.
std::string TempSQLitePath() {
  static int n = 0;
  auto dir = std::filesystem::temp_directory_path() / ("vesk-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return (dir / ("bench" + std::to_string(++n) + ".db")).string();
}

const char* PostgresURL() { return std::getenv("VESK_TEST_POSTGRES_URL"); }

// Call it after the timing loop, when iterations() is final: 3 iterations count as 30,000 rows.
// kIsRate divides that by the measured time.
void Report(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * kRows);
  state.counters["rows_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kRows), benchmark::Counter::kIsRate);
}

// Fills `table` through the layer: one transaction, one prepared statement.
void InsertThroughConn(benchmark::State& state, vesk::db::Conn& conn) {
  for (auto _ : state) {
    // Every iteration inserts the same keys, 0 to 9999, so the table is emptied first, off the
    // clock.
    state.PauseTiming();
    (void)conn.Exec("DELETE FROM security_nfrs");
    state.ResumeTiming();
    auto tx = conn.Begin();
    auto stmt = tx->Prepare(kInsert);
    for (int i = 0; i < kRows; ++i) {
      std::string key = std::to_string(i);
      // The weight cycles through 1 to 5: i = 4 gives 5, i = 5 gives 1 again.
      if (!stmt->Exec(key, "NFR-" + key, "A summary of some length for the row", "Access", i % 5 + 1)) {
        state.SkipWithError("insert failed");
        return;
      }
    }
    // The commit is inside the timed part, as it is in the C API versions.
    if (!tx->Commit()) state.SkipWithError("commit failed");
  }
  Report(state);
}

void BM_SQLite_Conn(benchmark::State& state) {
  auto conn = vesk::db::OpenSQLite(TempSQLitePath());
  if (!conn) return state.SkipWithError(conn.error().Message().c_str());
  InsertThroughConn(state, **conn);
}

void BM_SQLite_CAPI(benchmark::State& state) {
  std::string path = TempSQLitePath();
  // The schema and pragmas come from the layer, so both sides write the same file layout.
  {
    auto made = vesk::db::OpenSQLite(path);
    if (!made) return state.SkipWithError("open failed");
  }
  sqlite3* db = nullptr;
  // Without SQLITE_OPEN_CREATE this opens only a file that exists, so the layer must have made it
  // above. NOMUTEX suffices because one thread uses the handle.
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  // The busy timeout belongs to a connection and not to the file, so it isn't inherited from the
  // layer's.
  sqlite3_exec(db, "PRAGMA busy_timeout=5000", nullptr, nullptr, nullptr);
  for (auto _ : state) {
    state.PauseTiming();
    sqlite3_exec(db, "DELETE FROM security_nfrs", nullptr, nullptr, nullptr);
    state.ResumeTiming();
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, kInsert, -1, &stmt, nullptr);
    for (int i = 0; i < kRows; ++i) {
      std::string key = std::to_string(i);
      std::string id = "NFR-" + key;
      // SQLITE_TRANSIENT has SQLite copy the bytes: a binding survives sqlite3_reset, while `key`
      // and `id` end with each pass.
      sqlite3_bind_text(stmt, 1, key.c_str(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 2, id.c_str(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 3, "A summary of some length for the row", -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 4, "Access", -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(stmt, 5, i % 5 + 1);
      if (sqlite3_step(stmt) != SQLITE_DONE) return state.SkipWithError("insert failed");
      // A stepped statement must be reset before it takes new bindings.
      sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3_close_v2(db);
  Report(state);
}

void BM_Postgres_Conn(benchmark::State& state) {
  if (!PostgresURL()) return state.SkipWithError("VESK_TEST_POSTGRES_URL is not set");
  auto conn = vesk::db::OpenPostgres(PostgresURL());
  if (!conn) return state.SkipWithError(conn.error().Message().c_str());
  InsertThroughConn(state, **conn);
}

void BM_Postgres_CAPI(benchmark::State& state) {
  if (!PostgresURL()) return state.SkipWithError("VESK_TEST_POSTGRES_URL is not set");
  {
    auto made = vesk::db::OpenPostgres(PostgresURL());
    if (!made) return state.SkipWithError("open failed");
  }
  PGconn* pg = PQconnectdb(PostgresURL());
  // Rewritten once, outside the loop, because PostgreSQL numbers its parameters ($1, $2, ...).
  std::string sql = vesk::db::rebind(vesk::db::Dialect::Postgres, kInsert);
  for (auto _ : state) {
    state.PauseTiming();
    PQclear(PQexec(pg, "DELETE FROM security_nfrs"));
    state.ResumeTiming();
    PQclear(PQexec(pg, "BEGIN"));
    // No parameter types are given, so the server infers them. The name lasts for the session, so
    // without the DEALLOCATE below the next iteration's prepare would fail.
    PQclear(PQprepare(pg, "bench_insert", sql.c_str(), 0, nullptr));
    for (int i = 0; i < kRows; ++i) {
      std::string key = std::to_string(i);
      std::string id = "NFR-" + key;
      // A null format array below means text parameters, so the number travels as a string.
      std::string weight = std::to_string(i % 5 + 1);
      const char* values[] = {key.c_str(), id.c_str(), "A summary of some length for the row", "Access",
                              weight.c_str()};
      PGresult* res = PQexecPrepared(pg, "bench_insert", 5, values, nullptr, nullptr, 0);
      // The status is read before PQclear frees the result.
      bool ok = PQresultStatus(res) == PGRES_COMMAND_OK;
      PQclear(res);
      if (!ok) return state.SkipWithError("insert failed");
    }
    PQclear(PQexec(pg, "DEALLOCATE bench_insert"));
    PQclear(PQexec(pg, "COMMIT"));
  }
  PQfinish(pg);
  Report(state);
}

// Real time matters most for PostgreSQL, whose server works in other processes that this one's CPU
// time would leave out.
BENCHMARK(BM_SQLite_Conn)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_SQLite_CAPI)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Postgres_Conn)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Postgres_CAPI)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // With an error_code, a failed removal doesn't throw at exit.
  std::error_code ignored;
  std::filesystem::remove_all(std::filesystem::temp_directory_path() / ("vesk-bench-" + std::to_string(::getpid())),
                              ignored);
}
