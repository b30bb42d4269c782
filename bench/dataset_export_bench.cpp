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
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/app_internal.hpp"
#include "app/utilities.hpp"
#include "bench_support.hpp"
#include "child_run.hpp"
#include "db/db.hpp"
#include "dbsync_data.hpp"
#include "support/temp_database.hpp"

namespace {

using vesk::bench::ThreadCpuMs;
using vesk::testing::Engine;
using vesk::testing::TempDatabase;

// The managed tables' columns as the export selects them.
constexpr const char* kSelects[] = {
    "SELECT source_key, control_id, control_type, name, family, in_low, in_moderate, in_high, in_privacy, "
    "mapping_baselines_json, threats_json, confidentiality_status, integrity_status, availability_status, "
    "justification, potentially_common_inheritable, requirements, discussion, appendix_json FROM vesk_controls",
    "SELECT record_key, nfr_id, summary, issue_type, description, nist_mapping, additional_details, implementation, "
    "domain, weight FROM security_nfrs",
    "SELECT nfr_key, mapping_control_id, override_control_id, matched FROM nfr_control_link_overrides",
    "SELECT id, name, source, content_json, created_at FROM stored_json_documents",
    "SELECT nfr_key, nfr_id, nfr_summary, nfr_domain, nist_mapping_raw, mapping_control_id, control_id, "
    "control_name, control_family, matched FROM security_nfr_control_links",
};

struct Figures {
  double ms = 0;
  double cpu_ms = 0;
  long long bytes = 0;  // the answer's, or the floor's values'
  long peak_kib = 0;
  bool ok = false;
};

Figures MustSucceed(const Figures& f, const char* what) {
  if (!f.ok) {
    std::fprintf(stderr, "%s failed\n", what);
    std::exit(1);
  }
  return f;
}

Figures Export(const std::string& source) {
  return MustSucceed(vesk::bench::InChild<Figures>([&] {
                       Figures f;
                       auto conn = vesk::db::Open(source);
                       if (!conn) return f;
                       vesk::app::Options options;
                       options.ListenAddr = "127.0.0.1:8080";
                       auto router = vesk::app::newRouter(options);
                       vesk::app::registerUtilitiesRoutes(*router, **conn);
                       vesk::http::Request request = vesk::http::MakeRequest("GET", "/utilities/export");
                       request.headers.Set("Host", "127.0.0.1:8080");
                       request.peer = "127.0.0.1:40000";
                       const auto start = std::chrono::steady_clock::now();
                       const double cpu_start = ThreadCpuMs();
                       auto response = router->Serve(request);
                       f.cpu_ms = ThreadCpuMs() - cpu_start;
                       f.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
                       f.bytes = static_cast<long long>(response.body.size());
                       f.peak_kib = vesk::bench::PeakKib();
                       f.ok = response.status == 200;
                       if (!f.ok) std::fprintf(stderr, "export answered %d\n", response.status);
                       return f;
                     }),
                     "export");
}

// The floor: every row of the five tables read in one transaction.
Figures ReadFloor(const std::string& source) {
  return MustSucceed(vesk::bench::InChild<Figures>([&] {
                       Figures f;
                       sqlite3* lite = nullptr;
                       if (sqlite3_open_v2(source.c_str(), &lite, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return f;
                       const auto start = std::chrono::steady_clock::now();
                       const double cpu_start = ThreadCpuMs();
                       bool ok = sqlite3_exec(lite, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
                       long long bytes = 0;
                       for (const char* sql : kSelects) {
                         sqlite3_stmt* stmt = nullptr;
                         if (sqlite3_prepare_v2(lite, sql, -1, &stmt, nullptr) != SQLITE_OK) {
                           ok = false;
                           break;
                         }
                         const int columns = sqlite3_column_count(stmt);
                         int step = 0;
                         while ((step = sqlite3_step(stmt)) == SQLITE_ROW) {
                           for (int c = 0; c < columns; ++c) {
                             if (sqlite3_column_type(stmt, c) == SQLITE_INTEGER) {
                               bytes += sqlite3_column_int64(stmt, c) & 1;
                             } else {
                               const auto* text = sqlite3_column_text(stmt, c);
                               const int size = sqlite3_column_bytes(stmt, c);
                               bytes += size;
                               if (text != nullptr && size > 0) bytes += text[size - 1] & 1;
                             }
                           }
                         }
                         ok = ok && step == SQLITE_DONE;
                         sqlite3_finalize(stmt);
                       }
                       ok = ok && sqlite3_exec(lite, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
                       f.cpu_ms = ThreadCpuMs() - cpu_start;
                       f.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
                       sqlite3_close(lite);
                       f.bytes = bytes;
                       f.ok = ok;
                       return f;
                     }),
                     "floor");
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double LoadAverage() {
  double load[1] = {0};
  return ::getloadavg(load, 1) == 1 ? load[0] : -1;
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
    MustSucceed(vesk::bench::InChild<Figures>([&] {
                  vesk::bench::MakeCatalogSyncSource(source, size, 20 * scale, 16 * 1024);
                  Figures made;
                  made.ok = true;
                  return made;
                }),
                "the data set");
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
