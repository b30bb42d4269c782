// Pieces the benchmark drivers share: the one data set (catalog_data.hpp),
// the repeatable pseudo-random sequence it is drawn from, and the median of
// repeated timings, this thread's processor time, the machine's load, and
// the list of data set sizes a benchmark is asked for.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "catalog_data.hpp"

namespace vesk::bench {

// A fixed linear congruential sequence, so every run sees the same data.
struct Sequence {
  unsigned long long state = 88172645463325252ULL;
  unsigned Next(unsigned bound) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<unsigned>((state >> 33) % bound);
  }
};

// The median wall-clock time of `runs` calls of `work`, in milliseconds.
template <class F>
double MedianMs(int runs, F work) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    work();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// The median of `times` (of an even count, the upper middle one).
inline double Median(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// The milliseconds since `start`.
inline double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The system's load average over the last minute, printed beside the
// figures so that a run on a busy machine shows as one; -1 where unknown.
inline double LoadAverage() {
  double load[1] = {0};
  return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

// The processor time this thread has spent, in milliseconds: on a machine
// shared with others a steadier figure than the wall clock's.
inline double ThreadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The sizes of a comma-separated list such as "1,10", each at least 1.
inline std::vector<int> Scales(const char* text) {
  std::vector<int> out;
  for (const char* p = text; *p;) {
    out.push_back(std::max(1, std::atoi(p)));
    while (*p && *p != ',') ++p;
    if (*p == ',') ++p;
  }
  return out;
}

}  // namespace vesk::bench
