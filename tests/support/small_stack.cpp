/*
 * Runs work on a pthread whose stack size the caller picks and, where fork exists, does so in a
 * child process that sends the resulting text back through a pipe. The parent reads the pipe to
 * its end, then reaps the child and returns either that text or a description of its abnormal end.
 */
#include "support/small_stack.hpp"

#include <pthread.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <stdexcept>
#include <string_view>

namespace vesk::testing {

namespace {

void* Call(void* work) {
  (*static_cast<const std::function<void()>*>(work))();
  return nullptr;
}

}  // namespace

void RunOnStack(std::size_t stack_bytes, const std::function<void()>& work) {
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) throw std::runtime_error("pthread_attr_init failed");
  if (::pthread_attr_setstacksize(&attr, stack_bytes) != 0) {
    ::pthread_attr_destroy(&attr);
    throw std::runtime_error("pthread_attr_setstacksize failed");
  }
  pthread_t thread;
  // The thread borrows `work` by pointer, which stays valid because the join below keeps this
  // function from returning first. The cast only drops const for the void* parameter; Call
  // restores it.
  int started = ::pthread_create(&thread, &attr, Call, const_cast<std::function<void()>*>(&work));
  ::pthread_attr_destroy(&attr);
  if (started != 0) throw std::runtime_error("pthread_create failed");
  ::pthread_join(thread, nullptr);
}

std::string TextFromChildOnStack(std::size_t stack_bytes, const std::function<std::string()>& work) {
#ifdef _WIN32
  // No fork: the work runs in this process, so an overflow ends the test
  // program, which fails the one case ctest ran it for.
  std::string text;
  RunOnStack(stack_bytes, [&] { text = work(); });
  return text;
#else
  int report[2];
  if (::pipe(report) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid < 0) return "no fork";
  if (pid == 0) {
    ::close(report[0]);
    std::string text;
    RunOnStack(stack_bytes, [&] { text = work(); });
    for (std::string_view rest = text; !rest.empty();) {
      ssize_t n = ::write(report[1], rest.data(), rest.size());
      if (n <= 0) ::_exit(91);
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::_exit(0);
  }
  ::close(report[1]);
  std::string text;
  char buffer[4096];
  // Read before waitpid: a child with more text than the pipe holds would block in write and never
  // exit.
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // An exit status means something only after a normal exit, so signals are sorted out first.
  if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "exited with status " + std::to_string(WEXITSTATUS(status));
  return text;
#endif
}

}  // namespace vesk::testing
