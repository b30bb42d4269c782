// Times one report request's worth of exercise work on a catalog of the size
// the workbench is built for: evaluate, ReportFor and the DORA model, next to
// the time to merely copy the three input lists (the floor under any join
// that hands on whole rows).
//
//   build/bench/exceptionbook_bench [runs=31]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/json_read.hpp"
#include "exceptionbook/dora_internal.hpp"
#include "exceptionbook/evaluation_internal.hpp"
#include "exceptionbook/exceptionbook.hpp"
#include "bench_support.hpp"

namespace {

using vesk::bench::MedianMs;
using vesk::bench::Sequence;

using namespace vesk;

constexpr int kRequirements = 1200;
constexpr int kNFRs = 2000;
constexpr int kLinks = 10000;
constexpr int kThreats = 40;
constexpr int kExceptions = 300;
constexpr int kPartial = 100;

std::string References(Sequence& seq) {
  std::string text = "DORA Article " + std::to_string(1 + seq.Next(60)) + " ICT risk management framework; Article " +
                     std::to_string(1 + seq.Next(60)) + "; RTS on ICT risk management framework Article " +
                     std::to_string(1 + seq.Next(40)) + " Governance; PCI DSS: 6.4." + std::to_string(seq.Next(9)) +
                     "; DORA Chapter " + (seq.Next(2) == 0 ? "II (Articles 5\u201316)" : "IV") + " Operations";
  while (text.size() < 200) text += " and policies";
  text.resize(200);
  return text;
}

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
    r.Name = "Requirement " + std::to_string(i);
    r.Family = "AC";
    r.Confidentiality = seq.Next(2) ? "Yes" : "";
    r.Integrity = seq.Next(2) ? "Yes" : "";
    r.Availability = seq.Next(3) ? "Yes" : "";
    for (int t = 0; t < 5; ++t) r.Threats.push_back(threats[seq.Next(kThreats)]);
    std::string json;
    common::AppendJsonString(json, References(seq), false);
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
    l.NFRDomain = n.Domain;
    l.NISTMappingRaw = n.NISTMapping;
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
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 31;
  const Input in = Make();
  std::size_t sink = 0;

  double copy = MedianMs(runs, [&] {
    auto nfrs = in.nfrs;
    auto links = in.links;
    auto requirements = in.requirements;
    sink += nfrs.size() + links.size() + requirements.size();
  });
  double evaluate = MedianMs(runs, [&] {
    sink += exceptionbook::evaluate(in.nfrs, in.links, in.requirements, in.exercise).nfrs.size();
  });
  double all = MedianMs(runs, [&] {
    auto ev = exceptionbook::evaluate(in.nfrs, in.links, in.requirements, in.exercise);
    auto report = exceptionbook::ReportFor(in.nfrs, in.links, in.requirements, in.exercise);
    auto model = exceptionbook::doraOf(ev);
    sink += report.Missed.size() + model.rows.size();
  });

  auto ev = exceptionbook::evaluate(in.nfrs, in.links, in.requirements, in.exercise);
  double report = MedianMs(runs, [&] {
    sink += exceptionbook::ReportFor(in.nfrs, in.links, in.requirements, in.exercise).Missed.size();
  });
  double dora = MedianMs(runs, [&] { sink += exceptionbook::doraOf(ev).rows.size(); });
  auto model = exceptionbook::doraOf(ev);
  std::printf("catalog: %d requirements, %d Security NFRs, %d link rows, %zu threats, %lld selected, %zu DORA rows\n",
              kRequirements, kNFRs, kLinks, ev.threatList.size(), static_cast<long long>(ev.result.Selected),
              model.rows.size());
  std::printf("median of %d runs:\n", runs);
  std::printf("  copy the three lists              %8.2f ms\n", copy);
  std::printf("  evaluate                          %8.2f ms\n", evaluate);
  std::printf("  ReportFor                         %8.2f ms\n", report);
  std::printf("  doraOf                            %8.2f ms\n", dora);
  std::printf("  evaluate + ReportFor + doraOf     %8.2f ms  (%.1fx the copy; target under 20 ms)\n", all,
              all / copy);
  return sink == 0 ? 1 : 0;
}
