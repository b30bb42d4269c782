// A requirement catalog file of 1,200 entries with about 2 KiB of text each,
// read and written again by requirementfile, next to nlohmann-json parsing
// and dumping the same bytes. Both report the file's bytes per second; the
// reader and writer should stay within 1.5 times nlohmann's time.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "requirementfile/requirementfile.hpp"

namespace {

constexpr int kEntries = 1200;
constexpr std::size_t kTextBytes = 2048;

// Prose like the NIST texts: mostly ASCII, some punctuation that needs no
// escaping in entries, a few non-ASCII letters, line breaks and quotes.
std::string Text(int seed, std::size_t size) {
  static const std::string kWords[] = {
      "Develop,", "document,", "and", "disseminate", "to", "[Assignment:", "organization-defined", "personnel]",
      "policy", "<system>", "&", "procedures;", "\"controls\"", "réseau", "access", "monitoring\n"};
  std::string out;
  for (std::size_t i = static_cast<std::size_t>(seed); out.size() < size; ++i) {
    out += kWords[i % std::size(kWords)];
    out += ' ';
  }
  out.resize(size);
  while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
  if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
  return out;
}

const std::string& CatalogBytes() {
  static const std::string bytes = [] {
    vesk::requirementfile::File file;
    for (int i = 0; i < kEntries; ++i) {
      std::string id = "AC-" + std::to_string(i / 10 + 1) + (i % 10 == 0 ? "" : "(" + std::to_string(i % 10) + ")");
      vesk::requirementfile::Entry& e = file[id];
      e.NIST.ControlID = id;
      e.NIST.Type = i % 10 == 0 ? "Control" : "Control Enhancement";
      e.NIST.Name = "Requirement " + std::to_string(i);
      e.NIST.Threats = {"Spoofing", "Tampering"};
      e.NIST.Baselines = {.High = true, .Low = i % 2 == 0, .Moderate = true, .Privacy = false};
      e.NIST.Cia.Justification = "Ratings from the source.";
      e.NIST.NISTRequirements = Text(i, kTextBytes * 3 / 4);
      e.NIST.NISTDiscussion = Text(i + 7, kTextBytes / 4);
      auto related = vesk::common::ParseJson("\"AC-3, AC-5, AU-2\"");
      if (related) e.Appendix["Related NIST Controls"] = *related;
    }
    return vesk::requirementfile::Marshal(file);
  }();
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
