// Times one workbook download's worth of work, Build plus Write, on the
// shared data set, and reports the peak memory of the process (inputs
// included). Targets: under 2 s and under 300 MB.
//
//   build/bench/exceptionbook_workbook_bench [runs=5]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "exceptionbook/exceptionbook.hpp"

using namespace vesk;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  // Text that is not a number reads as 0 and is raised to 1, so at least one time is recorded and
  // the median and best below have an element to read.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const bench::DataSet in = bench::MakeDataSet();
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
    // Still inside the timed span, so the figure includes the copy of the workbook that str()
    // makes. The workbook and the stream are destroyed after the clock is read, outside it.
    bytes = out.str().size();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  rusage usage{};
  // Read before the threat set is built, so that set does not count towards the peak. Linux gives
  // ru_maxrss in kilobytes, hence the division by 1024 below.
  getrusage(RUSAGE_SELF, &usage);
  std::set<std::string> threats;
  for (const auto& r : in.requirements) threats.insert(r.Threats.begin(), r.Threats.end());
  std::printf("Build+Write: %zu requirements, %zu Security NFRs, %zu links, T=%zu, %zu exceptions (%zu partial)\n",
              in.requirements.size(), in.nfrs.size(), in.links.size(), threats.size(), in.exercise.Keys.size(),
              in.exercise.Partial.size());
  // For an even number of runs this takes the upper of the two middle times: with 4 runs, index 2,
  // the third fastest.
  std::printf("  median %.1f ms, best %.1f ms over %d runs; %zu bytes; peak memory %.1f MB\n", times[times.size() / 2],
              times.front(), runs, bytes, static_cast<double>(usage.ru_maxrss) / 1024.0);
  return 0;
}
