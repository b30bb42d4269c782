// GET "/utilities/export" on SQLite over the benchmarks' data set at 1x and
// 10x, beside its floor measured in the same run: the same five tables read
// with the sqlite3 C API in one transaction, every value's bytes touched.
// The export runs through the router with its middlewares. Each export and
// each floor runs in a child process of its own (the database already
// open); the two alternate, so that a change of the machine's load meets
// both. Time is the request alone; CPU is the serving thread's own time.
//
//   build/bench/dataset_export_bench [runs=5] [scales=1,10]
//
// Targets: the export within 2x of its floor at each scale, and its time at
// 10x at most 12 times its time at 1x.
#include <sqlite3.h>

#include <fmt/format.h>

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
#include "dbsync_data.hpp"
#include "sqlite_floor.hpp"
#include "support/temp_database.hpp"
#include "utilities_request.hpp"

namespace {

using vesk::bench::LoadAverage;
using vesk::bench::Median;
using vesk::bench::MustSucceedInChild;
using vesk::bench::Since;
using vesk::bench::ThreadCpuMs;
using vesk::testing::Engine;
using vesk::testing::TempDatabase;

struct Figures {
  double ms = 0;
  double cpu_ms = 0;
  long long bytes = 0;  // the answer's, or the floor's values'
  long peak_kib = 0;
  bool ok = false;
};

Figures Export(const std::string& source) {
  return MustSucceedInChild("export", [&] {
    Figures f;
    auto conn = vesk::db::Open(source);
    if (!conn) return f;
    auto served = vesk::bench::ServeUtilities(**conn, "GET", "/utilities/export");
    f.ms = served.ms;
    f.cpu_ms = served.cpu_ms;
    f.bytes = static_cast<long long>(served.response.body.size());
    f.peak_kib = vesk::bench::PeakKib();
    f.ok = served.response.status == 200;
    if (!f.ok) std::fprintf(stderr, "export answered %d\n", served.response.status);
    return f;
  });
}

// The floor: every row of the five tables read in one transaction.
Figures ReadFloor(const std::string& source) {
  return MustSucceedInChild("floor", [&] {
    Figures f;
    sqlite3* lite = nullptr;
    if (sqlite3_open_v2(source.c_str(), &lite, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return f;
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = ThreadCpuMs();
    bool ok = sqlite3_exec(lite, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
    long long bytes = 0;
    for (const auto& table : vesk::bench::kFloorTables) {
      ok = ok && vesk::bench::ForEachRow(lite, table, [&](sqlite3_stmt* stmt) {
             for (int c = 0; c < table.count; ++c) {
               if (sqlite3_column_type(stmt, c) == SQLITE_INTEGER) {
                 bytes += sqlite3_column_int64(stmt, c) & 1;
               } else {
                 const auto* text = sqlite3_column_text(stmt, c);
                 const int size = sqlite3_column_bytes(stmt, c);
                 bytes += size;
                 if (text != nullptr && size > 0) bytes += text[size - 1] & 1;
               }
             }
             return true;
           });
    }
    ok = ok && sqlite3_exec(lite, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    f.cpu_ms = ThreadCpuMs() - cpu_start;
    f.ms = Since(start);
    sqlite3_close(lite);
    f.bytes = bytes;
    f.ok = ok;
    return f;
  });
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::vector<int> scales = vesk::bench::Scales(argc > 2 ? argv[2] : "1,10");
  std::printf("%d runs each; load average %.1f at the start\n", runs, LoadAverage());
  TempDatabase files(Engine::SQLite);
  std::vector<double> export_at, cpu_at;
  for (int scale : scales) {
    const vesk::bench::DataSetSize size = vesk::bench::DataSetSize{}.Times(scale);
    const std::string source = fmt::format("{}/source_{}x.db", files.dir(), scale);
    // Made in a child, so that the children that measure are forked from a
    // small heap and not from the generator's, which they would copy page by
    // page as their allocator touches it.
    MustSucceedInChild("the data set", [&] {
      vesk::bench::MakeCatalogSyncSource(source, size, 20 * scale, 16 * 1024);
      Figures made;
      made.ok = true;
      return made;
    });
    std::vector<double> ms, cpu, floor_ms, floor_cpu, peak;
    long long bytes = 0;
    for (int i = 0; i < runs; ++i) {
      Figures fl = ReadFloor(source);
      floor_ms.push_back(fl.ms);
      floor_cpu.push_back(fl.cpu_ms);
      Figures e = Export(source);
      ms.push_back(e.ms);
      cpu.push_back(e.cpu_ms);
      peak.push_back(static_cast<double>(e.peak_kib) / 1024.0);
      bytes = e.bytes;
    }
    const double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
    std::printf(
        "%2dx  file %6.1f MiB  export median %6.0f ms (CPU %6.0f ms)  floor median %6.0f ms (CPU %6.0f ms)  "
        "ratio %.2f (CPU %.2f)  peak RSS %6.1f MiB (%.2f x the file)\n",
        scale, mib, Median(ms), Median(cpu), Median(floor_ms), Median(floor_cpu), Median(ms) / Median(floor_ms),
        Median(cpu) / Median(floor_cpu), Median(peak), Median(peak) / mib);
    export_at.push_back(Median(ms));
    cpu_at.push_back(Median(cpu));
    std::filesystem::remove(source);
  }
  if (export_at.size() == 2) {
    std::printf("export growth %dx/%dx: %.2f (CPU %.2f)\n", scales[1], scales[0], export_at[1] / export_at[0],
                cpu_at[1] / cpu_at[0]);
  }
  std::printf("load average %.1f at the end\n", LoadAverage());
  return 0;
}
