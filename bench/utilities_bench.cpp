// The data-set export and import through their endpoints on SQLite, with
// the one-shot copy's data set (500 documents of 100 KiB, the catalogs and
// the links): GET "/utilities/export" of the source, then POST
// "/utilities/import" of that file into a fresh database. Each request runs
// in a child process of its own, so that its peak memory is its own; the time
// is the request alone (the database already open, the file already read).
//
//   build/bench/utilities_bench [runs=3]
//
// Targets: the export under 2 s with a peak under 4 times the file's size,
// the import under 5 s.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "child_run.hpp"
#include "db/db.hpp"
#include "dbsync_data.hpp"
#include "support/temp_database.hpp"
#include "utilities_request.hpp"

namespace {

using vesk::bench::LoadAverage;
using vesk::bench::Median;
using vesk::testing::Engine;
using vesk::testing::TempDatabase;

struct Figures {
  double ms = 0;
  double cpu_ms = 0;
  long peak_kib = 0;
  int status = 0;
};

// Runs `work` in a child; a request that did not answer 200 ends the benchmark.
template <class F>
Figures InChild(F work) {
  const Figures f = vesk::bench::InChild<Figures>([&] {
    Figures got = work();
    got.peak_kib = vesk::bench::PeakKib();
    return got;
  });
  if (f.status != 200) {
    std::fprintf(stderr, "the request answered %d\n", f.status);
    std::exit(1);
  }
  return f;
}

Figures Export(const std::string& source, const std::string& file) {
  return InChild([&] {
    Figures f;
    auto conn = vesk::db::Open(source);
    if (!conn) return f;
    auto served = vesk::bench::ServeUtilities(**conn, "GET", "/utilities/export");
    f.ms = served.ms;
    f.cpu_ms = served.cpu_ms;
    f.status = served.response.status;
    f.peak_kib = vesk::bench::PeakKib();  // before the file is written out
    std::ofstream(file, std::ios::binary) << served.response.body;
    return f;
  });
}

Figures Import(const std::string& file, const std::string& target) {
  return InChild([&] {
    Figures f;
    std::ifstream in(file, std::ios::binary);
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto conn = vesk::db::Open(target);
    if (!conn) return f;
    auto served = vesk::bench::ServeUtilities(**conn, "POST", "/utilities/import", std::move(body));
    f.ms = served.ms;
    f.cpu_ms = served.cpu_ms;
    f.status = served.response.status;
    if (f.status != 200) std::fprintf(stderr, "%s\n", served.response.body.c_str());
    return f;
  });
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  std::printf("%d runs each; load average %.1f at the start\n", runs, LoadAverage());
  TempDatabase files(Engine::SQLite);
  const std::string source = files.dir() + "/source.db";
  const std::string file = files.dir() + "/export.json";
  vesk::bench::MakeSyncSource(source, 500, 100 * 1024);

  std::vector<double> export_ms, export_cpu, export_peak, import_ms, import_cpu, import_peak;
  for (int i = 0; i < runs; ++i) {
    Figures e = Export(source, file);
    export_ms.push_back(e.ms);
    export_cpu.push_back(e.cpu_ms);
    export_peak.push_back(static_cast<double>(e.peak_kib) / 1024.0);
    const std::string target = fmt::format("{}/target_{}.db", files.dir(), i);
    Figures im = Import(file, target);
    import_ms.push_back(im.ms);
    import_cpu.push_back(im.cpu_ms);
    import_peak.push_back(static_cast<double>(im.peak_kib) / 1024.0);
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(target + suffix);
  }
  const double file_mib = static_cast<double>(std::filesystem::file_size(file)) / (1024.0 * 1024.0);
  std::printf("data-set file %.1f MiB\n", file_mib);
  std::printf(
      "GET  /utilities/export  median %6.0f ms  best %6.0f ms  CPU %6.0f ms  peak RSS %6.1f MiB (%.2f x the file)\n",
      Median(export_ms), *std::min_element(export_ms.begin(), export_ms.end()), Median(export_cpu), Median(export_peak),
      Median(export_peak) / file_mib);
  std::printf("POST /utilities/import  median %6.0f ms  best %6.0f ms  CPU %6.0f ms  peak RSS %6.1f MiB\n",
              Median(import_ms), *std::min_element(import_ms.begin(), import_ms.end()), Median(import_cpu),
              Median(import_peak));
  std::printf("load average %.1f at the end\n", LoadAverage());
  return 0;
}
