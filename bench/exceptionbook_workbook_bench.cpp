// Times one workbook download's worth of work, Build plus Write, on a catalog
// of the size the workbench is built for, and reports the peak memory of the
// process (inputs included). Targets: under 2 s and under 300 MB.
//
//   build/bench/exceptionbook_workbook_bench [runs=5]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/json_read.hpp"
#include "exceptionbook/exceptionbook.hpp"
#include "bench_support.hpp"

namespace {

using vesk::bench::MedianMs;
using vesk::bench::Sequence;

using namespace vesk;
using Clock = std::chrono::steady_clock;

constexpr int kRequirements = 1200;
constexpr int kNFRs = 2000;
constexpr int kLinks = 5000;
constexpr int kThreats = 20;
constexpr int kCitations = 40;
constexpr int kExceptions = 300;
constexpr int kPartial = 100;

struct Input {
  std::vector<securitynfr::NFR> nfrs;
  std::vector<nfrlink::LinkRow> links;
  std::vector<requirementcatalog::Requirement> requirements;
  exceptionbook::Exercise exercise;
};

Input Make() {
  Sequence seq;
  Input in;
  std::vector<std::string> threats(exceptionbook::strideThreats.begin(), exceptionbook::strideThreats.end());
  while (static_cast<int>(threats.size()) < kThreats) threats.push_back("Threat " + std::to_string(threats.size()));
  for (int i = 0; i < kRequirements; ++i) {
    requirementcatalog::Requirement r;
    r.ID = "AC-" + std::to_string(i / 10 + 1) + "(" + std::to_string(i % 10) + ")";
    r.Type = i % 2 ? "Control Enhancement" : "Control";
    r.Name = "Requirement " + std::to_string(i);
    r.Family = "AC";
    r.Baselines = {"Low", "Moderate"};
    r.Confidentiality = seq.Next(2) ? "Yes" : "";
    r.Integrity = seq.Next(2) ? "Yes" : "";
    r.Availability = seq.Next(3) ? "Yes" : "";
    for (int t = 0; t < 5; ++t) r.Threats.push_back(threats[seq.Next(kThreats)]);
    std::string json;
    common::AppendJsonString(json, "DORA Article " + std::to_string(1 + seq.Next(kCitations)) + " ICT risk", false);
    r.Appendix.emplace("References", *common::ParseJson(json));
    r.Requirements = std::string(400, 'r');
    r.Discussion = std::string(400, 'd');
    in.requirements.push_back(std::move(r));
  }
  for (int i = 0; i < kNFRs; ++i) {
    securitynfr::NFR n;
    n.Key = "nfr-" + std::to_string(i);
    n.ID = i % 3 == 0 ? "NFR-" + std::to_string(i) : std::to_string(i);
    n.Summary = "Summary of Security NFR " + std::to_string(i);
    n.Description = std::string(200, 'x');
    n.AdditionalDetails = std::string(100, 'a');
    n.Implementation = std::string(100, 'i');
    n.NISTMapping = "AC-1, AC-2";
    n.Domain = "Domain " + std::to_string(i % 12);
    n.Weight = 1 + static_cast<std::int64_t>(seq.Next(5));
    in.nfrs.push_back(std::move(n));
  }
  for (int i = 0; i < kLinks; ++i) {
    nfrlink::LinkRow l;
    const securitynfr::NFR& n = in.nfrs[static_cast<std::size_t>(i % kNFRs)];
    l.NFRKey = n.Key;
    l.NFRID = n.ID;
    l.NFRSummary = n.Summary;
    const auto& r = in.requirements[seq.Next(kRequirements)];
    l.MappingRequirementID = r.ID;
    l.RequirementID = r.ID;
    l.RequirementName = r.Name;
    l.RequirementFamily = r.Family;
    l.Matched = i % 20 != 0;
    in.links.push_back(std::move(l));
  }
  for (int i = 0; i < kExceptions; ++i) in.exercise.Keys.push_back("nfr-" + std::to_string(i * 6));
  for (int i = 0; i < kPartial; ++i) in.exercise.Partial.push_back("nfr-" + std::to_string(i * 18));
  return in;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const Input in = Make();
  std::vector<double> times;
  std::size_t bytes = 0;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    exceptionbook::WorkbookBuild built = exceptionbook::Build(in.nfrs, in.links, in.requirements, in.exercise);
    std::ostringstream out;
    if (auto written = built.Workbook.Write(out); !written) {
      std::fprintf(stderr, "write failed: %s\n", written.error().Message().c_str());
      return 1;
    }
    bytes = out.str().size();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("Build+Write: %d requirements, %d Security NFRs, %d links, T=%d, %d citations\n", kRequirements, kNFRs,
              kLinks, kThreats, kCitations);
  std::printf("  median %.1f ms, best %.1f ms over %d runs; %zu bytes; peak memory %.1f MB\n", times[times.size() / 2],
              times.front(), runs, bytes, static_cast<double>(usage.ru_maxrss) / 1024.0);
  return 0;
}
