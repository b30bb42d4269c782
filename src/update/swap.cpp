// Putting a verified download in place of the program, and handing the
// process over to it once the server has stopped.
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/log.hpp"
#include "common/platform.hpp"
#include "update/update.hpp"
#include "update/update_internal.hpp"

namespace vesk::update {

using common::Error;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::chrono::milliseconds kLookEvery{250};
constexpr std::chrono::seconds kWatchLimit{60};

Error OsError(std::string_view what, const std::string& from, const std::string& to, int err) {
  return Error::New(fmt::format("{} {} {}: {}", what, from, to, std::strerror(err)));
}

common::Status Rename(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) == 0) return common::Ok();
  return OsError("rename", from, to, errno);
}

std::string Folder(const std::string& path) {
  std::string folder = std::filesystem::path(path).parent_path().string();
  return folder.empty() ? "." : folder;
}

// Go's rules for host and port: "[h]:p", "h:p" with no other colon in h.
bool SplitHostPort(std::string_view address, std::string& host, std::string& port) {
  if (address.starts_with('[')) {
    std::size_t close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') return false;
    host = std::string(address.substr(1, close - 1));
    port = std::string(address.substr(close + 2));
    return port.find_first_of("[]:") == std::string::npos;
  }
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = std::string(address.substr(0, colon));
  port = std::string(address.substr(colon + 1));
  return host.find_first_of("[]:") == std::string::npos && port.find_first_of("[]") == std::string::npos;
}

// The remaining time until `deadline` in milliseconds, at least 0.
int LeftMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::max<long long>(left, 0));
}

bool SendAll(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, LeftMs(deadline)) <= 0) return false;
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string previousPath(std::string_view program) { return std::string(program) + ".old"; }

std::string healthURL(std::string_view listen_addr) {
  std::string host;
  std::string port;
  if (!SplitHostPort(listen_addr, host, port)) return fmt::format("http://{}/health", listen_addr);
  if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";
  if (host.find(':') != std::string::npos) return fmt::format("http://[{}]:{}/health", host, port);
  return fmt::format("http://{}:{}/health", host, port);
}

bool answers(const healthClient& client, const std::string& url) {
  const auto deadline = Clock::now() + client.timeout;
  std::string_view rest(url);
  if (!rest.starts_with("http://")) return false;
  rest.remove_prefix(7);
  std::size_t slash = rest.find('/');
  std::string authority(rest.substr(0, slash));
  std::string target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  std::string host;
  std::string port;
  if (!SplitHostPort(authority, host, port)) {
    host = authority;
    port = "80";
  }

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
  addrinfo* found = nullptr;
  // A numeric address needs no resolver; a host name in the listen address
  // is looked up as the server itself looked it up.
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) {
    hints.ai_flags = AI_NUMERICSERV;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return false;
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);

  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) continue;
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, LeftMs(deadline)) <= 0) return false;
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) continue;
    }
    std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", target, authority);
    if (!SendAll(fd, request, deadline)) return false;
    std::string head;
    char buffer[512];
    while (head.find("\r\n") == std::string::npos && head.size() < 4096) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, LeftMs(deadline)) <= 0) return false;
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return false;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    std::string_view line(head);
    line = line.substr(0, line.find("\r\n"));
    return (line.starts_with("HTTP/1.1 200") || line.starts_with("HTTP/1.0 200")) &&
           (line.size() == 12 || line[12] == ' ');
  }
  return false;
}

common::Result<update::Swap> Staged::Swap() {
  const std::string previous = previousPath(executable);
  std::error_code ignored;
  std::filesystem::remove(previous, ignored);

  // A second name for the program keeps it at the program path until the
  // new one replaces it in one rename; where links are not possible the
  // program is moved aside first.
  const bool linked = ::link(executable.c_str(), previous.c_str()) == 0;
  if (!linked) {
    if (auto aside = Rename(executable, previous); !aside) {
      return Error::WithCause("move the running program aside: " + aside.error().Message(), aside.error());
    }
  }
  if (auto placed = Rename(path, executable); !placed) {
    const std::string first = "put the new program in place: " + placed.error().Message();
    if (linked) {
      std::filesystem::remove(previous, ignored);
      return Error::WithCause(first, placed.error());
    }
    if (auto restored = Rename(previous, executable); !restored) {
      return Error::WithCause(fmt::format("{}; and restore the previous one: {}", first, restored.error().Message()),
                              placed.error());
    }
    return Error::WithCause(first, placed.error());
  }
  syncFolder(Folder(executable));
  path.clear();
  return update::Swap{.Executable = executable, .Previous = previous, .Version = version};
}

common::Status Swap::Rollback() const {
  if (auto back = Rename(Previous, Executable); !back) {
    return Error::WithCause("restore the previous program: " + back.error().Message(), back.error());
  }
  syncFolder(Folder(Executable));
  return common::Ok();
}

int removePrevious(const std::string& program, const removeSchedule& schedule) {
  auto sleep = [&](std::chrono::milliseconds d) {
    if (schedule.sleep) {
      schedule.sleep(d);
    } else {
      std::this_thread::sleep_for(d);
    }
  };
  const std::string previous = previousPath(program);
  sleep(schedule.first_delay);
  int tries = 0;
  while (tries < schedule.tries) {
    ++tries;
    if (std::remove(previous.c_str()) == 0 || errno == ENOENT) return tries;
    sleep(schedule.wait);
  }
  return tries;
}

void RemovePrevious() {
  auto program = common::ExecutablePath();
  if (!program) return;
  (void)removePrevious(*program, removeSchedule{});
}

common::Status startAndWait(const std::string& program, const std::vector<std::string>& args,
                            const std::string& health, std::chrono::milliseconds limit) {
  const auto started_at = Clock::now();
  auto pid = startChild(program, args);
  if (!pid) return pid.error();

  // The waiter outlives this call when the child keeps running; it owns its
  // share of the state.
  struct ending {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<common::Status> result;
  };
  auto state = std::make_shared<ending>();
  std::thread([state, child = *pid] {
    common::Status ended = waitChild(child);
    std::lock_guard lock(state->mu);
    state->result = std::move(ended);
    state->cv.notify_all();
  }).detach();

  const healthClient client{.timeout = std::chrono::seconds(2)};
  const auto deadline = started_at + limit;
  while (Clock::now() < deadline) {
    {
      std::unique_lock lock(state->mu);
      state->cv.wait_for(lock, kLookEvery, [&] { return state->result.has_value(); });
      if (state->result) {
        const common::Status& ended = *state->result;
        if (ended) return Error::New("the new program stopped before it answered: exited");
        return Error::WithCause("the new program stopped before it answered: " + ended.error().Message(),
                                ended.error());
      }
    }
    if (answers(client, health)) return common::Ok();
  }
  return common::Ok();
}

common::Status restartWith(const Swap& swap, const std::string& listen_addr, const std::vector<std::string>& args,
                           std::chrono::milliseconds limit) {
  const std::string health = healthURL(listen_addr);
  auto started = startAndWait(swap.Executable, args, health, limit);
  if (started) return started;
  common::Logf("update to {} failed: {}; going back to the previous version", swap.Version,
               started.error().Message());
  if (auto back = swap.Rollback(); !back) {
    return Error::WithCause(fmt::format("{}; {}", started.error().Message(), back.error().Message()),
                            started.error());
  }
  return startAndWait(swap.Executable, args, health, limit);
}

common::Status Restart(const Swap& swap, const std::string& listen_addr) {
  return restartWith(swap, listen_addr, commandLineArguments(), kWatchLimit);
}

}  // namespace vesk::update
