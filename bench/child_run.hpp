// A measurement made in a forked child, so that its peak memory is its own
// and nothing it allocates lingers in the next one.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <type_traits>

namespace vesk::bench {

// This process's peak resident memory so far, in KiB.
inline long PeakKib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Runs `work` in a child and brings its figures back through a pipe; a
// child that cannot report ends the benchmark.
template <class Figures, class F>
Figures InChild(F work) {
  static_assert(std::is_trivially_copyable_v<Figures>, "the figures cross the pipe as bytes");
  int fds[2];
  if (::pipe(fds) != 0) std::exit(1);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const Figures f = work();
    if (::write(fds[1], &f, sizeof f) != static_cast<ssize_t>(sizeof f)) ::_exit(1);
    ::_exit(0);
  }
  ::close(fds[1]);
  Figures f;
  if (::read(fds[0], &f, sizeof f) != static_cast<ssize_t>(sizeof f)) std::exit(1);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return f;
}

// InChild for figures that say whether the work succeeded (`ok`): a child
// that failed ends the benchmark, saying "`what` failed".
template <class F>
std::invoke_result_t<F&> MustSucceedInChild(const char* what, F work) {
  const auto f = InChild<std::invoke_result_t<F&>>(work);
  if (!f.ok) {
    std::fprintf(stderr, "%s failed\n", what);
    std::exit(1);
  }
  return f;
}

}  // namespace vesk::bench
