// The one-shot database copy over loopback: 1,200 requirements, 2,000
// Security NFRs, 10,000 link rows and stored documents, copied SQLite ->
// PostgreSQL and back with dbsync::Sync. Every copy runs in a child process
// of its own into a fresh target, so that its peak memory is its own; the
// time is Sync alone (both databases already open).
//
//   build/bench/dbsync_bench [runs=3]      (needs VESK_TEST_POSTGRES_URL)
//
// Targets: under 5 s each way with 500 documents of 100 KiB; with 2,000
// documents the peak within 16 MiB of the peak with 200 (documents held one
// at a time, the other rows a batch at most); 200 documents of 1 MiB peak
// under 64 MiB.
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "child_run.hpp"
#include "db/db.hpp"
#include "dbsync/dbsync.hpp"
#include "dbsync_data.hpp"
#include "support/temp_database.hpp"

namespace {

using vesk::bench::LoadAverage;
using vesk::testing::Engine;
using vesk::testing::TempDatabase;

struct Figures {
  double ms = 0;
  long peak_kib = 0;
  long long rows = 0;
  bool ok = false;
};

// One copy in a child: opens both databases there (no connection crosses
// the fork), times Sync and reports through a pipe.
Figures CopyInChild(const std::string& source, const std::string& target) {
  const Figures copied = vesk::bench::InChild<Figures>([&] {
    Figures f;
    auto from = vesk::db::Open(source);
    auto to = vesk::db::Open(target);
    if (from && to) {
      vesk::dbsync::Report report;
      auto start = std::chrono::steady_clock::now();
      auto s = vesk::dbsync::Sync(**from, **to, report);
      f.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      f.rows = report.Total();
      f.ok = s.ok();
      if (!s) std::fprintf(stderr, "sync: %s\n", s.error().Message().c_str());
    }
    f.peak_kib = vesk::bench::PeakKib();
    return f;
  });
  if (!copied.ok) std::exit(1);
  return copied;
}

struct Summary {
  double median_ms = 0;
  double best_ms = 0;
  double peak_mib = 0;  // the median of the runs' peaks
  long long rows = 0;
};

// `runs` copies of `source`, each into a fresh target of `engine`.
Summary Measure(const std::string& source, Engine engine, int runs) {
  std::vector<double> times, peaks;
  Summary out;
  for (int i = 0; i < runs; ++i) {
    TempDatabase target(engine);
    Figures f = CopyInChild(source, target.name());
    times.push_back(f.ms);
    peaks.push_back(static_cast<double>(f.peak_kib) / 1024.0);
    out.rows = f.rows;
  }
  std::sort(times.begin(), times.end());
  std::sort(peaks.begin(), peaks.end());
  out.median_ms = times[times.size() / 2];
  out.best_ms = times.front();
  out.peak_mib = peaks[peaks.size() / 2];
  return out;
}

void Print(const char* what, const Summary& s) {
  std::printf("%-44s rows %8lld  median %8.0f ms  best %8.0f ms  peak RSS %6.1f MiB\n", what, s.rows, s.median_ms,
              s.best_ms, s.peak_mib);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  if (vesk::testing::PostgresAdminURL().empty()) {
    std::fprintf(stderr, "VESK_TEST_POSTGRES_URL must name a cluster on this machine\n");
    return 1;
  }
  std::printf("%d runs each; load average %.1f at the start\n", runs, LoadAverage());
  TempDatabase files(Engine::SQLite);
  auto source = [&](int documents, std::size_t bytes) {
    std::string path = fmt::format("{}/source_{}x{}.db", files.dir(), documents, bytes);
    vesk::bench::MakeSyncSource(path, documents, bytes);
    return path;
  };

  const std::string main_source = source(500, 100 * 1024);
  Print("SQLite -> PostgreSQL, 500 docs of 100 KiB", Measure(main_source, Engine::Postgres, runs));
  {
    // The way back reads a PostgreSQL database filled by the copy itself.
    TempDatabase pg(Engine::Postgres);
    CopyInChild(main_source, pg.name());
    std::vector<double> times, peaks;
    Summary back;
    for (int i = 0; i < runs; ++i) {
      std::string target = fmt::format("{}/back_{}.db", files.dir(), i);
      Figures f = CopyInChild(pg.name(), target);
      times.push_back(f.ms);
      peaks.push_back(static_cast<double>(f.peak_kib) / 1024.0);
      back.rows = f.rows;
      std::filesystem::remove(target);
    }
    std::sort(times.begin(), times.end());
    std::sort(peaks.begin(), peaks.end());
    back.median_ms = times[times.size() / 2];
    back.best_ms = times.front();
    back.peak_mib = peaks[peaks.size() / 2];
    Print("PostgreSQL -> SQLite, 500 docs of 100 KiB", back);
  }
  std::filesystem::remove(main_source);

  const std::string few = source(200, 100 * 1024);
  Summary with_few = Measure(few, Engine::Postgres, runs);
  Print("SQLite -> PostgreSQL, 200 docs of 100 KiB", with_few);
  std::filesystem::remove(few);
  const std::string many = source(2000, 100 * 1024);
  Summary with_many = Measure(many, Engine::Postgres, runs);
  Print("SQLite -> PostgreSQL, 2,000 docs of 100 KiB", with_many);
  std::filesystem::remove(many);
  std::printf("peak with 2,000 docs - peak with 200: %+.1f MiB (target: at most 16)\n",
              with_many.peak_mib - with_few.peak_mib);

  const std::string large = source(200, 1024 * 1024);
  Print("SQLite -> PostgreSQL, 200 docs of 1 MiB", Measure(large, Engine::Postgres, runs));
  std::filesystem::remove(large);
  std::printf("load average %.1f at the end\n", LoadAverage());
  return 0;
}
