// Writes the benchmarks' standard data set as its two catalog files, for the
// browser benchmarks and for a server started on them (the start-up import
// reads them beside the executable; the editors' Import JSON takes them too).
//
//   build/bench/bench_catalogs <folder>   // nist_requirements.json, security_nfrs.json
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "catalog_data.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    std::fprintf(stderr, "%s: %s\n", folder.c_str(), ec.message().c_str());
    return 1;
  }
  const vesk::bench::DataSet data = vesk::bench::MakeDataSet();
  if (auto written = vesk::bench::WriteCatalogFiles(data, folder); !written) {
    std::fprintf(stderr, "%s\n", written.error().Message().c_str());
    return 1;
  }
  const vesk::nfrlink::Counts counts = vesk::bench::CountsOf(data.links);
  std::printf("%s: %zu requirements, %zu Security NFRs; %zu link rows (%lld matched, %lld unmatched, %lld unmapped)\n",
              folder.c_str(), data.requirements.size(), data.nfrs.size(), data.links.size(),
              static_cast<long long>(counts.Matched), static_cast<long long>(counts.Unmatched),
              static_cast<long long>(counts.Unmapped));
  return 0;
}
