// POST "/utilities/import" of the data-set file over the benchmarks' data set
// at 1x and 10x, each beside its floor measured in the same run:
//
//   import  the exported file uploaded through the router with its
//           middlewares into a fresh SQLite file (the file already read, the
//           database already open);
//   floor   the very rows, read from the source before the clock starts, and
//           written into a fresh SQLite file with one prepared sqlite3
//           statement per table in one transaction, at SQLite's default page
//           cache (2 MiB), as the import runs;
//   large   the floor again with a page cache of the file's size, which shows
//           whether the inserts' growth comes from outgrowing the cache.
//
// Each import and each floor runs in a child process of its own into a fresh
// target whose schema is made before the clock starts; the two alternate, so
// that a change of the machine's load meets both.
//
//   build/bench/dataset_import_bench [runs=5] [scales=1,10]
//
// Targets: the import within 2.5x of its floor at 1x and at 10x, and the
// import's 10x time at most 12 times its 1x time.
#include <sqlite3.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <variant>
#include <vector>

#include "app/app_internal.hpp"
#include "app/utilities.hpp"
#include "bench_support.hpp"
#include "child_run.hpp"
#include "db/db.hpp"
#include "dbsync/dbsync.hpp"
#include "dbsync/dbsync_internal.hpp"
#include "dbsync_data.hpp"
#include "support/temp_database.hpp"

namespace {

using vesk::bench::LoadAverage;
using vesk::bench::Median;
using vesk::bench::MustSucceedInChild;
using vesk::bench::Since;
using vesk::testing::Engine;
using vesk::testing::TempDatabase;

struct Figures {
  double ms = 0;
  double cpu_ms = 0;  // the working thread's own CPU time: on a loaded machine, the steadier figure
  bool ok = false;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Figures Import(const std::string& file, const std::string& target) {
  return MustSucceedInChild("import", [&] {
    Figures f;
    std::string body = ReadFile(file);
    auto conn = vesk::db::Open(target);
    if (!conn) return f;
    vesk::app::Options options;
    options.ListenAddr = "127.0.0.1:8080";
    auto router = vesk::app::newRouter(options);
    vesk::app::registerUtilitiesRoutes(*router, **conn);
    vesk::http::Request request = vesk::http::MakeRequest("POST", "/utilities/import");
    request.headers.Set("Host", "127.0.0.1:8080");
    request.headers.Set("Content-Type", "application/json");
    request.peer = "127.0.0.1:40000";
    request.body = std::move(body);
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = vesk::bench::ThreadCpuMs();
    auto response = router->Serve(request);
    f.cpu_ms = vesk::bench::ThreadCpuMs() - cpu_start;
    f.ms = Since(start);
    f.ok = response.status == 200;
    if (!f.ok) std::fprintf(stderr, "%s\n", response.body.c_str());
    return f;
  });
}

// One table's rows as sqlite3 hands them over.
using Cell = std::variant<std::monostate, sqlite3_int64, double, std::string>;
struct TableRows {
  std::string insert;
  std::vector<std::vector<Cell>> rows;
};

bool Ok(int rc, sqlite3* db, const char* what) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return true;
  std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
  return false;
}

std::vector<TableRows> ReadRows(const std::string& source) {
  std::vector<TableRows> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(source.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) std::exit(1);
  for (const auto& table : vesk::dbsync::managedTables()) {
    TableRows t;
    std::vector<std::string_view> marks(table.columns.size(), "?");
    t.insert = fmt::format("INSERT INTO {} ({}) VALUES ({})", table.name, fmt::join(table.columns, ", "),
                           fmt::join(marks, ", "));
    sqlite3_stmt* stmt = nullptr;
    const std::string select = fmt::format("SELECT {} FROM {}", fmt::join(table.columns, ", "), table.name);
    if (!Ok(sqlite3_prepare_v2(db, select.c_str(), -1, &stmt, nullptr), db, "select")) std::exit(1);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::vector<Cell> row;
      for (int i = 0; i < static_cast<int>(table.columns.size()); ++i) {
        switch (sqlite3_column_type(stmt, i)) {
          case SQLITE_INTEGER: row.emplace_back(sqlite3_column_int64(stmt, i)); break;
          case SQLITE_FLOAT: row.emplace_back(sqlite3_column_double(stmt, i)); break;
          case SQLITE_NULL: row.emplace_back(); break;
          default:
            row.emplace_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)),
                                         static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))));
        }
      }
      t.rows.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    out.push_back(std::move(t));
  }
  sqlite3_close(db);
  return out;
}

// `cache_kib` 0 leaves SQLite's page cache at its default.
Figures Floor(const std::vector<TableRows>& tables, const std::string& target, std::size_t cache_kib) {
  return MustSucceedInChild("floor", [&] {
    Figures f;
    // The schema as the program makes it, before the clock starts.
    if (!vesk::db::Open(target)) return f;
    sqlite3* db = nullptr;
    if (sqlite3_open(target.c_str(), &db) != SQLITE_OK) return f;
    if (cache_kib > 0) {
      const std::string pragma = fmt::format("PRAGMA cache_size = -{}", cache_kib);
      if (!Ok(sqlite3_exec(db, pragma.c_str(), nullptr, nullptr, nullptr), db, "cache size")) return f;
    }
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = vesk::bench::ThreadCpuMs();
    bool ok = Ok(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
    for (const TableRows& t : tables) {
      sqlite3_stmt* stmt = nullptr;
      ok = ok && Ok(sqlite3_prepare_v2(db, t.insert.c_str(), -1, &stmt, nullptr), db, "prepare");
      for (const auto& row : t.rows) {
        if (!ok) break;
        for (int i = 0; i < static_cast<int>(row.size()); ++i) {
          const Cell& c = row[static_cast<std::size_t>(i)];
          if (const auto* n = std::get_if<sqlite3_int64>(&c)) {
            sqlite3_bind_int64(stmt, i + 1, *n);
          } else if (const auto* d = std::get_if<double>(&c)) {
            sqlite3_bind_double(stmt, i + 1, *d);
          } else if (const auto* s = std::get_if<std::string>(&c)) {
            sqlite3_bind_text(stmt, i + 1, s->data(), static_cast<int>(s->size()), SQLITE_STATIC);
          } else {
            sqlite3_bind_null(stmt, i + 1);
          }
        }
        ok = Ok(sqlite3_step(stmt), db, "insert");
        sqlite3_reset(stmt);
      }
      sqlite3_finalize(stmt);
    }
    ok = ok && Ok(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
    f.cpu_ms = vesk::bench::ThreadCpuMs() - cpu_start;
    f.ms = Since(start);
    sqlite3_close(db);
    f.ok = ok;
    return f;
  });
}

void RemoveDatabase(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::vector<int> scales = vesk::bench::Scales(argc > 2 ? argv[2] : "1,10");
  TempDatabase files(Engine::SQLite);
  std::printf("%d runs each; medians; load average %.1f at the start\n", runs, LoadAverage());
  std::printf(
      "| scale | file | rows | import | CPU | floor | CPU | ratio | floor, cache of the file's size | CPU |\n"
      "|---|---|---|---|---|---|---|---|---|---|\n");
  std::vector<double> import_at, import_cpu_at, floor_at, floor_cpu_at, large_at, large_cpu_at;
  for (int scale : scales) {
    const std::string source = fmt::format("{}/source_{}x.db", files.dir(), scale);
    const std::string file = fmt::format("{}/export_{}x.json", files.dir(), scale);
    vesk::bench::MakeCatalogSyncSource(source, vesk::bench::DataSetSize{}.Times(scale), 20 * scale, 16 * 1024);
    {
      auto conn = vesk::db::Open(source);
      if (!conn) return 1;
      auto exported = vesk::dbsync::Export(**conn, std::chrono::system_clock::now());
      if (!exported) return 1;
      std::ofstream(file, std::ios::binary) << *exported;
    }
    const std::vector<TableRows> tables = ReadRows(source);
    std::size_t rows = 0;
    for (const TableRows& t : tables) rows += t.rows.size();
    // A page cache that holds the whole database the rows make.
    const std::size_t cache_kib = std::filesystem::file_size(file) / 1024 + 1;
    std::vector<double> import_ms, import_cpu, floor_ms, floor_cpu, large_ms, large_cpu;
    for (int i = 0; i < runs; ++i) {
      const std::string to_floor = fmt::format("{}/floor_{}x_{}.db", files.dir(), scale, i);
      const std::string to_large = fmt::format("{}/large_{}x_{}.db", files.dir(), scale, i);
      const std::string to_import = fmt::format("{}/import_{}x_{}.db", files.dir(), scale, i);
      Figures fl = Floor(tables, to_floor, 0);
      Figures im = Import(file, to_import);
      Figures df = Floor(tables, to_large, cache_kib);
      floor_ms.push_back(fl.ms);
      floor_cpu.push_back(fl.cpu_ms);
      import_ms.push_back(im.ms);
      import_cpu.push_back(im.cpu_ms);
      large_ms.push_back(df.ms);
      large_cpu.push_back(df.cpu_ms);
      RemoveDatabase(to_floor);
      RemoveDatabase(to_large);
      RemoveDatabase(to_import);
    }
    import_at.push_back(Median(import_ms));
    import_cpu_at.push_back(Median(import_cpu));
    floor_at.push_back(Median(floor_ms));
    floor_cpu_at.push_back(Median(floor_cpu));
    large_at.push_back(Median(large_ms));
    large_cpu_at.push_back(Median(large_cpu));
    std::printf(
        "| %dx | %.1f MiB | %zu | %.0f ms | %.0f ms | %.0f ms | %.0f ms | %.2f (CPU %.2f) | %.0f ms | %.0f ms |\n",
        scale, static_cast<double>(std::filesystem::file_size(file)) / (1024.0 * 1024.0), rows, import_at.back(),
        import_cpu_at.back(), floor_at.back(), floor_cpu_at.back(), import_at.back() / floor_at.back(),
        import_cpu_at.back() / floor_cpu_at.back(), large_at.back(), large_cpu_at.back());
  }
  if (import_at.size() == 2) {
    std::printf(
        "growth %dx/%dx: import %.1f (CPU %.1f), floor %.1f (CPU %.1f), floor with the large cache %.1f (CPU %.1f)\n",
        scales[1], scales[0], import_at[1] / import_at[0], import_cpu_at[1] / import_cpu_at[0],
        floor_at[1] / floor_at[0], floor_cpu_at[1] / floor_cpu_at[0], large_at[1] / large_at[0],
        large_cpu_at[1] / large_cpu_at[0]);
  }
  std::printf("load average %.1f at the end\n", LoadAverage());
  return 0;
}
