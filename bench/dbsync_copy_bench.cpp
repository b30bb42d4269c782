// The one-shot copy (-sync-to and -sync-from PostgreSQL) over the benchmarks'
// data set at 1x and 10x, each beside its floor measured in the same run:
//
//   -sync-to    dbsync::Sync from a SQLite file into a fresh PostgreSQL
//               database, then the target's links rebuilt and counted as the
//               program does; floor: the same five tables read with the
//               sqlite3 C API and sent with COPY FROM STDIN through libpq, in
//               one transaction (what psql's \copy does).
//   -sync-from  dbsync::Sync from a PostgreSQL database (filled by the copy
//               itself) into a fresh SQLite file, then its links rebuilt and
//               counted; floor: the same rows read from PostgreSQL with libpq
//               and written with one prepared sqlite3 statement per table, in
//               one transaction.
//
// Each copy and each floor runs in a child process of its own into a fresh
// target whose schema is made before the clock starts; the two alternate, so
// that a change of the machine's load meets both.
//
//   build/bench/dbsync_copy_bench [runs=5] [scales=1,10]   (needs VESK_TEST_POSTGRES_URL)
//
// Target: each copy within 2x of its floor at 1x and at 10x.
#include <libpq-fe.h>
#include <sqlite3.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "child_run.hpp"
#include "db/db.hpp"
#include "dbsync/dbsync.hpp"
#include "dbsync_data.hpp"
#include "nfrlink/nfrlink.hpp"
#include "sqlite_floor.hpp"
#include "support/temp_database.hpp"

namespace {

using vesk::bench::kFloorTables;
using vesk::bench::LoadAverage;
using vesk::bench::Median;
using vesk::bench::MustSucceedInChild;
using vesk::bench::Since;
using vesk::testing::Engine;
using vesk::testing::TempDatabase;

struct Figures {
  double ms = 0;
  double rebuild_ms = 0;  // of ms, the target's link rebuild
  long long rows = 0;
  bool ok = false;
};

// dbsync::Sync from `source` into `target`, both opened in the child, then
// the target's links rebuilt and counted.
Figures Copy(const std::string& source, const std::string& target) {
  return MustSucceedInChild("copy", [&] {
    Figures f;
    auto from = vesk::db::Open(source);
    auto to = vesk::db::Open(target);
    if (!from || !to) return f;
    vesk::dbsync::Report report;
    auto start = std::chrono::steady_clock::now();
    auto s = vesk::dbsync::Sync(**from, **to, report);
    auto copied = std::chrono::steady_clock::now();
    vesk::nfrlink::Service links(**to);
    auto rebuilt = s ? links.Rebuild() : s;
    if (rebuilt) {
      if (auto counts = links.Counts(); !counts) rebuilt = counts.error();
    }
    f.ms = Since(start);
    f.rebuild_ms = Since(copied);
    f.rows = report.Total();
    f.ok = s.ok() && rebuilt.ok();
    if (!s) std::fprintf(stderr, "sync: %s\n", s.error().Message().c_str());
    if (s && !rebuilt) std::fprintf(stderr, "rebuild: %s\n", rebuilt.error().Message().c_str());
    return f;
  });
}

bool PgOK(PGconn* pg, const char* sql) {
  PGresult* r = PQexec(pg, sql);
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
  if (!ok) std::fprintf(stderr, "%s: %s\n", sql, PQerrorMessage(pg));
  PQclear(r);
  return ok;
}

// One value in COPY's text format.
void AppendCopyText(std::string& out, const char* text, int size) {
  for (int i = 0; i < size; ++i) {
    char c = text[i];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out.push_back(c);
    }
  }
}

// The floor of -sync-to: every table read from the SQLite file and sent
// with COPY, one transaction.
Figures CopyFloorTo(const std::string& source, const std::string& target) {
  return MustSucceedInChild("floor of -sync-to", [&] {
    Figures f;
    if (!vesk::db::Open(target)) return f;  // the schema
    sqlite3* lite = nullptr;
    if (sqlite3_open_v2(source.c_str(), &lite, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return f;
    PGconn* pg = PQconnectdb(target.c_str());
    if (PQstatus(pg) != CONNECTION_OK) return f;
    auto start = std::chrono::steady_clock::now();
    bool ok = PgOK(pg, "BEGIN");
    std::string buffer;
    for (const auto& t : kFloorTables) {
      if (!ok) break;
      std::string copy = fmt::format("COPY {} ({}) FROM STDIN", t.name, t.columns);
      PGresult* started = PQexec(pg, copy.c_str());
      ok = PQresultStatus(started) == PGRES_COPY_IN;
      PQclear(started);
      ok = ok && vesk::bench::ForEachRow(lite, t, [&](sqlite3_stmt* stmt) {
             for (int c = 0; c < t.count; ++c) {
               if (c > 0) buffer.push_back('\t');
               if (sqlite3_column_type(stmt, c) == SQLITE_NULL) {
                 buffer += "\\N";
                 continue;
               }
               AppendCopyText(buffer, reinterpret_cast<const char*>(sqlite3_column_text(stmt, c)),
                              sqlite3_column_bytes(stmt, c));
             }
             buffer.push_back('\n');
             ++f.rows;
             if (buffer.size() < 256 * 1024) return true;
             const bool sent = PQputCopyData(pg, buffer.data(), static_cast<int>(buffer.size())) == 1;
             buffer.clear();
             return sent;
           });
      if (ok && !buffer.empty()) ok = PQputCopyData(pg, buffer.data(), static_cast<int>(buffer.size())) == 1;
      buffer.clear();
      ok = ok && PQputCopyEnd(pg, nullptr) == 1;
      while (PGresult* r = PQgetResult(pg)) {
        if (PQresultStatus(r) != PGRES_COMMAND_OK) {
          std::fprintf(stderr, "%s: %s\n", t.name, PQerrorMessage(pg));
          ok = false;
        }
        PQclear(r);
      }
    }
    f.ok = ok && PgOK(pg, "COMMIT");
    f.ms = Since(start);
    PQfinish(pg);
    sqlite3_close_v2(lite);
    return f;
  });
}

// The floor of -sync-from: every table read from PostgreSQL and written with
// one prepared statement, one transaction.
Figures CopyFloorFrom(const std::string& source, const std::string& target) {
  return MustSucceedInChild("floor of -sync-from", [&] {
    Figures f;
    if (!vesk::db::Open(target)) return f;  // the schema
    sqlite3* lite = nullptr;
    if (sqlite3_open_v2(target.c_str(), &lite, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return f;
    PGconn* pg = PQconnectdb(source.c_str());
    if (PQstatus(pg) != CONNECTION_OK) return f;
    auto start = std::chrono::steady_clock::now();
    bool ok = sqlite3_exec(lite, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    for (const auto& t : kFloorTables) {
      if (!ok) break;
      std::vector<std::string> marks(static_cast<std::size_t>(t.count), "?");
      std::string insert = fmt::format("INSERT INTO {} ({}) VALUES ({})", t.name, t.columns, fmt::join(marks, ", "));
      sqlite3_stmt* stmt = nullptr;
      ok = sqlite3_prepare_v2(lite, insert.c_str(), -1, &stmt, nullptr) == SQLITE_OK;
      // Row by row as the server sends them, so that its
      // reading overlaps the writing here.
      std::string select = fmt::format("SELECT {} FROM {}", t.columns, t.name);
      ok = ok && PQsendQuery(pg, select.c_str()) == 1 && PQsetSingleRowMode(pg) == 1;
      while (PGresult* row = ok ? PQgetResult(pg) : nullptr) {
        if (PQresultStatus(row) == PGRES_SINGLE_TUPLE) {
          for (int c = 0; c < t.count; ++c) {
            if (PQgetisnull(row, 0, c)) {
              sqlite3_bind_null(stmt, c + 1);
            } else {
              sqlite3_bind_text(stmt, c + 1, PQgetvalue(row, 0, c), PQgetlength(row, 0, c), SQLITE_STATIC);
            }
          }
          ok = sqlite3_step(stmt) == SQLITE_DONE;
          sqlite3_reset(stmt);
          ++f.rows;
        } else if (PQresultStatus(row) != PGRES_TUPLES_OK) {
          std::fprintf(stderr, "%s: %s\n", t.name, PQerrorMessage(pg));
          ok = false;
        }
        PQclear(row);
      }
      sqlite3_finalize(stmt);
    }
    f.ok = ok && sqlite3_exec(lite, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    f.ms = Since(start);
    PQfinish(pg);
    sqlite3_close_v2(lite);
    return f;
  });
}

void Print(const std::string& what, long long rows, const std::vector<double>& copy, const std::vector<double>& rebuild,
           const std::vector<double>& floor) {
  const double c = Median(copy), r = Median(rebuild), f = Median(floor);
  std::printf("%-22s rows %7lld  copy median %8.0f ms (links %6.0f ms)  floor median %8.0f ms  ratio %5.2f\n",
              what.c_str(), rows, c, r, f, c / f);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::vector<int> scales = vesk::bench::Scales(argc > 2 ? argv[2] : "1,10");
  if (vesk::testing::PostgresAdminURL().empty()) {
    std::fprintf(stderr, "VESK_TEST_POSTGRES_URL must name a cluster on this machine\n");
    return 1;
  }
  std::printf("%d runs each; load average %.1f at the start\n", runs, LoadAverage());
  TempDatabase files(Engine::SQLite);
  for (int scale : scales) {
    const vesk::bench::DataSetSize size = vesk::bench::DataSetSize{}.Times(scale);
    const std::string source = fmt::format("{}/source_{}x.db", files.dir(), scale);
    vesk::bench::MakeCatalogSyncSource(source, size, 20 * scale, 16 * 1024);

    std::vector<double> copy, rebuild, floor;
    long long rows = 0;
    for (int i = 0; i < runs; ++i) {
      TempDatabase to_floor(Engine::Postgres), to_copy(Engine::Postgres);
      floor.push_back(CopyFloorTo(source, to_floor.name()).ms);
      Figures f = Copy(source, to_copy.name());
      copy.push_back(f.ms);
      rebuild.push_back(f.rebuild_ms);
      rows = f.rows;
    }
    Print(fmt::format("-sync-to   {}x", scale), rows, copy, rebuild, floor);

    TempDatabase pg(Engine::Postgres);
    Copy(source, pg.name());
    copy.clear();
    rebuild.clear();
    floor.clear();
    for (int i = 0; i < runs; ++i) {
      const std::string to_floor = fmt::format("{}/floor_{}x_{}.db", files.dir(), scale, i);
      const std::string to_copy = fmt::format("{}/copy_{}x_{}.db", files.dir(), scale, i);
      floor.push_back(CopyFloorFrom(pg.name(), to_floor).ms);
      Figures f = Copy(pg.name(), to_copy);
      copy.push_back(f.ms);
      rebuild.push_back(f.rebuild_ms);
      rows = f.rows;
      for (const auto& path : {to_floor, to_copy}) {
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
      }
    }
    Print(fmt::format("-sync-from {}x", scale), rows, copy, rebuild, floor);
    std::filesystem::remove(source);
  }
  std::printf("load average %.1f at the end\n", LoadAverage());
  return 0;
}
