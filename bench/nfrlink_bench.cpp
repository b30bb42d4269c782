// The link-table rebuild over the shared data set (1,200 requirements, 2,000
// Security NFRs naming about five identifiers each: some 10,000 link rows),
// on each engine, next to a plain insert of the same rows in one transaction
// with the engine's C API (one prepared single-row statement). Also the
// start-up path on SQLite: importing the 1,200-entry requirement file, then
// rebuilding. PostgreSQL runs when VESK_TEST_POSTGRES_URL names a
// cluster; each run gets a database of its own.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "db/db.hpp"
#include "nfrlink/nfrlink.hpp"
#include "requirementcatalog/requirementcatalog.hpp"
#include "securitynfr/securitynfr.hpp"
#include "support/temp_database.hpp"

namespace {

using vesk::testing::Engine;
using vesk::testing::TempDatabase;

constexpr const char* kInsert =
    "INSERT INTO security_nfr_control_links (nfr_key, nfr_id, nfr_summary, nfr_domain, nist_mapping_raw, "
    "mapping_control_id, control_id, control_name, control_family, matched) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// The shared data set and its two catalog files, made once.
struct Files {
  vesk::bench::DataSet data = vesk::bench::MakeDataSet();
  std::string requirements = vesk::bench::RequirementFile(data.requirements);
  std::string nfrs = vesk::bench::NFRFile(data.nfrs);
};

const Files& DataSetFiles() {
  static const Files files;
  return files;
}

struct Fixture {
  std::unique_ptr<TempDatabase> temp;
  std::unique_ptr<vesk::db::Conn> conn;
  std::vector<std::array<std::string, 10>> rows;  // the rebuilt table, for the plain insert
};

// A fresh database holding both catalogs and their rebuilt link table.
std::unique_ptr<Fixture> Prepare(benchmark::State& state, Engine engine) {
  auto f = std::make_unique<Fixture>();
  f->temp = std::make_unique<TempDatabase>(engine);
  if (!f->temp->available()) {
    state.SkipWithError(f->temp->skip_reason().c_str());
    return nullptr;
  }
  auto opened = vesk::db::Open(f->temp->name());
  if (!opened) {
    state.SkipWithError(opened.error().Message().c_str());
    return nullptr;
  }
  f->conn = std::move(*opened);
  vesk::requirementcatalog::Service requirements(vesk::requirementcatalog::NewSQLiteRepository(*f->conn));
  vesk::securitynfr::Service nfrs(vesk::securitynfr::NewSQLiteRepository(*f->conn));
  const Files& files = DataSetFiles();
  if (!requirements.Import(files.requirements) || !nfrs.Import(files.nfrs)) {
    state.SkipWithError("import failed");
    return nullptr;
  }
  vesk::nfrlink::Service links(*f->conn);
  if (!links.Rebuild()) {
    state.SkipWithError("rebuild failed");
    return nullptr;
  }
  auto listed = links.List("", false);
  if (!listed || listed->size() != files.data.links.size()) {
    state.SkipWithError("the rebuild's rows are not the data set's");
    return nullptr;
  }
  for (const auto& r : *listed) {
    f->rows.push_back({r.NFRKey, r.NFRID, r.NFRSummary, r.NFRDomain, r.NISTMappingRaw, r.MappingRequirementID,
                       r.RequirementID, r.RequirementName, r.RequirementFamily, r.Matched ? "1" : "0"});
  }
  return f;
}

void Report(benchmark::State& state, std::size_t rows) {
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["rows_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations() * rows), benchmark::Counter::kIsRate);
}

void Rebuild(benchmark::State& state, Engine engine) {
  auto f = Prepare(state, engine);
  if (!f) return;
  vesk::nfrlink::Service links(*f->conn);
  for (auto _ : state) {
    if (!links.Rebuild()) return state.SkipWithError("rebuild failed");
  }
  Report(state, f->rows.size());
}

void BM_Rebuild_SQLite(benchmark::State& state) { Rebuild(state, Engine::SQLite); }
void BM_Rebuild_Postgres(benchmark::State& state) { Rebuild(state, Engine::Postgres); }

void BM_PlainInsert_SQLite(benchmark::State& state) {
  auto f = Prepare(state, Engine::SQLite);
  if (!f) return;
  sqlite3* db = nullptr;
  sqlite3_open_v2(f->temp->name().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_exec(db, "PRAGMA busy_timeout=5000", nullptr, nullptr, nullptr);
  for (auto _ : state) {
    state.PauseTiming();
    sqlite3_exec(db, "DELETE FROM security_nfr_control_links", nullptr, nullptr, nullptr);
    state.ResumeTiming();
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, kInsert, -1, &stmt, nullptr);
    for (const auto& row : f->rows) {
      for (int c = 0; c < 9; ++c) {
        sqlite3_bind_text(stmt, c + 1, row[c].data(), static_cast<int>(row[c].size()), SQLITE_TRANSIENT);
      }
      sqlite3_bind_int64(stmt, 10, row[9] == "1" ? 1 : 0);
      if (sqlite3_step(stmt) != SQLITE_DONE) return state.SkipWithError("insert failed");
      sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3_close_v2(db);
  Report(state, f->rows.size());
}

void BM_PlainInsert_Postgres(benchmark::State& state) {
  auto f = Prepare(state, Engine::Postgres);
  if (!f) return;
  PGconn* pg = PQconnectdb(f->temp->name().c_str());
  std::string sql = vesk::db::rebind(vesk::db::Dialect::Postgres, kInsert);
  for (auto _ : state) {
    state.PauseTiming();
    PQclear(PQexec(pg, "DELETE FROM security_nfr_control_links"));
    state.ResumeTiming();
    PQclear(PQexec(pg, "BEGIN"));
    PQclear(PQprepare(pg, "bench_insert", sql.c_str(), 0, nullptr));
    for (const auto& row : f->rows) {
      const char* values[10];
      for (int c = 0; c < 10; ++c) values[c] = row[c].c_str();
      PGresult* res = PQexecPrepared(pg, "bench_insert", 10, values, nullptr, nullptr, 0);
      bool ok = PQresultStatus(res) == PGRES_COMMAND_OK;
      PQclear(res);
      if (!ok) return state.SkipWithError("insert failed");
    }
    PQclear(PQexec(pg, "DEALLOCATE bench_insert"));
    PQclear(PQexec(pg, "COMMIT"));
  }
  PQfinish(pg);
  Report(state, f->rows.size());
}

void BM_ImportAndRebuild_SQLite(benchmark::State& state) {
  auto f = Prepare(state, Engine::SQLite);
  if (!f) return;
  const std::string& file = DataSetFiles().requirements;
  vesk::requirementcatalog::Service requirements(vesk::requirementcatalog::NewSQLiteRepository(*f->conn));
  vesk::nfrlink::Service links(*f->conn);
  for (auto _ : state) {
    state.PauseTiming();
    (void)f->conn->Exec("DELETE FROM vesk_controls");
    state.ResumeTiming();
    if (!requirements.Import(file) || !links.Rebuild()) return state.SkipWithError("import failed");
  }
  state.counters["file_bytes"] = static_cast<double>(file.size());
}

BENCHMARK(BM_Rebuild_SQLite)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_PlainInsert_SQLite)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Rebuild_Postgres)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_PlainInsert_Postgres)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ImportAndRebuild_SQLite)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
