// The shared data set's requirement catalog file (1,200 entries with about
// 2 KiB of text each), read and written again by requirementfile, next to
// nlohmann-json parsing and dumping the same bytes. Both report the file's
// bytes per second; the reader and writer should stay within 1.5 times
// nlohmann's time.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "bench_support.hpp"
#include "requirementfile/requirementfile.hpp"

namespace {

const std::string& CatalogBytes() {
  static const std::string bytes = vesk::bench::RequirementFile(vesk::bench::MakeDataSet().requirements);
  return bytes;
}

void ReadAndWriteCatalog(benchmark::State& state) {
  const std::string& bytes = CatalogBytes();
  for (auto _ : state) {
    auto file = vesk::requirementfile::ReadBytes(bytes);
    if (!file) {
      state.SkipWithError(file.error().Message().c_str());
      return;
    }
    std::string out = vesk::requirementfile::Marshal(*file);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
  state.counters["file_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(ReadAndWriteCatalog)->Unit(benchmark::kMillisecond);

void NlohmannParseAndDump(benchmark::State& state) {
  const std::string& bytes = CatalogBytes();
  for (auto _ : state) {
    nlohmann::json doc = nlohmann::json::parse(bytes);
    std::string out = doc.dump(2);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(NlohmannParseAndDump)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
