// Runs the real executable as a child process and collects what it wrote.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vesk::testing {

struct ProcessResult {
  int exit_code = -1;  // -1 when it was killed or did not exit normally
  bool timed_out = false;
  std::string out;
  std::string err;
};

struct ProcessOptions {
  // Variables set (or, with nullopt, removed) on top of this environment.
  std::map<std::string, std::optional<std::string>> env;
  std::string cwd;
  std::chrono::milliseconds timeout{10000};
  // A file that takes the child's standard output in place of a pipe (a
  // long-running server's request log would fill a pipe nobody reads).
  std::string stdout_path;
};

// A loopback port nothing listens on at the moment of asking.
std::uint16_t FreeLoopbackPort();

// The path of veskapp, from the VESKAPP variable the test runner sets.
std::string VeskappPath();

// Runs `program` with `args` and waits for it (killing it at the timeout).
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options = {});

// Runs `work` in a forked child that, when this process is root, first
// drops to the unprivileged user 65534, so that a case about permissions
// holds under root as well; returns the text `work` made, or nothing when
// the child could not drop its rights or did not end normally.
std::optional<std::string> TextFromUnprivilegedChild(const std::function<std::string()>& work);

// A child left running until Stop (or destruction, which kills it).
class RunningProcess {
 public:
  RunningProcess(const std::string& program, const std::vector<std::string>& args, const ProcessOptions& options = {});
  ~RunningProcess();
  RunningProcess(const RunningProcess&) = delete;
  RunningProcess& operator=(const RunningProcess&) = delete;

  int pid() const { return pid_; }
  // Sends `signal`, then waits up to `timeout` for the exit and the output.
  ProcessResult Stop(int signal, std::chrono::milliseconds timeout);
  // Waits for the exit without sending anything.
  ProcessResult Wait(std::chrono::milliseconds timeout);

 private:
  int pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
};

}  // namespace vesk::testing
