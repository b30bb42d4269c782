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

#include "bench_support.hpp"
#include "exceptionbook/dora_internal.hpp"
#include "exceptionbook/evaluation_internal.hpp"
#include "exceptionbook/exceptionbook.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace {

using vesk::bench::MedianMs;
using vesk::bench::Sequence;

using namespace vesk;

// The shared data set (bench/README.md), made once; main takes its copy.
const bench::DataSet& Standard() {
  static const bench::DataSet data = bench::MakeDataSet();
  return data;
}
const int kRequirements = static_cast<int>(Standard().requirements.size());
const int kNFRs = static_cast<int>(Standard().nfrs.size());
const int kLinks = static_cast<int>(Standard().links.size());

using Input = bench::DataSet;

Input Make() { return Standard(); }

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
  double evaluate = MedianMs(
      runs, [&] { sink += exceptionbook::evaluate(in.nfrs, in.links, in.requirements, in.exercise).nfrs.size(); });
  double all = MedianMs(runs, [&] {
    auto ev = exceptionbook::evaluate(in.nfrs, in.links, in.requirements, in.exercise);
    auto report = exceptionbook::ReportFor(in.nfrs, in.links, in.requirements, in.exercise);
    auto model = exceptionbook::doraOf(ev);
    sink += report.Missed.size() + model.rows.size();
  });

  auto ev = exceptionbook::evaluate(in.nfrs, in.links, in.requirements, in.exercise);
  double report = MedianMs(
      runs, [&] { sink += exceptionbook::ReportFor(in.nfrs, in.links, in.requirements, in.exercise).Missed.size(); });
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
  std::printf("  evaluate + ReportFor + doraOf     %8.2f ms  (%.1fx the copy; target under 20 ms)\n", all, all / copy);
  return sink == 0 ? 1 : 0;
}
