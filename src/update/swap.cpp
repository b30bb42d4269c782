// Putting a verified download in place of the program, and handing the
// process over to it once the server has stopped.
#include <fmt/format.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <charconv>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/log.hpp"
#include "platform/platform.hpp"
#include "update/update.hpp"
#include "update/update_internal.hpp"

namespace vesk::update {

using common::Error;
using Clock = std::chrono::steady_clock;
namespace bhttp = boost::beast::http;

namespace {

// The longest pause before a health look; the child's end cuts it short, since startAndWait waits
// on a condition variable.
constexpr std::chrono::milliseconds kLookEvery{250};
constexpr std::chrono::seconds kWatchLimit{60};

common::Status Rename(const std::string& from, const std::string& to) {
  auto source = platform::PathFromUtf8(from);
  auto target = platform::PathFromUtf8(to);
  // The rename runs only when both names convert; otherwise the first conversion error takes its
  // place and is reported in the same form.
  common::Status renamed = !source   ? common::Status(source.error())
                           : !target ? common::Status(target.error())
                                     : platform::RenameReplacing(*source, *target);
  if (renamed) return common::Ok();
  return Error::WithCause(fmt::format("rename {} {}: {}", from, to, renamed.error().Message()), renamed.error());
}

std::filesystem::path Folder(const std::string& path) {
  auto whole = platform::PathFromUtf8(path);
  std::filesystem::path folder = whole ? whole->parent_path() : std::filesystem::path();
  // A bare name such as "veskapp" has an empty parent path, which stands for the current folder. A
  // name that does not convert ends up here too.
  return folder.empty() ? std::filesystem::path(u8".") : folder;
}

// Removes the file `path` names; a failure, also of its name, is ignored.
void RemoveIgnoringFailure(const std::string& path) {
  auto file = platform::PathFromUtf8(path);
  if (!file) return;
  std::error_code ignored;
  std::filesystem::remove(*file, ignored);
}

// Beast's synchronous stream on a socket of the platform seam: every send
// and receive ends by one deadline. The health look only asks whether it
// worked, so every failure of the seam is one error code.
class DeadlineStream {
 public:
  DeadlineStream(platform::NativeSocket socket, Clock::time_point deadline) : socket_(socket), deadline_(deadline) {}

  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    // SendAll takes one contiguous run of bytes, so the buffer sequence is joined first. The
    // result is all or nothing: either the full size is reported or an error with 0.
    const std::string bytes = boost::beast::buffers_to_string(buffers);
    ec = {};
    if (!platform::SendAll(socket_, bytes, deadline_)) {
      ec = Failed();
      return 0;
    }
    return bytes.size();
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      const boost::asio::mutable_buffer into = *it;
      // An empty buffer is passed over, because receiving into it could give 0 bytes, which is
      // read below as the end of the stream. Only the first buffer with room is filled; a short
      // read is allowed here, and the caller asks again.
      if (into.size() == 0) continue;
      auto got = platform::ReceiveSome(socket_, {static_cast<char*>(into.data()), into.size()}, deadline_);
      if (!got) {
        ec = Failed();
        return 0;
      }
      ec = {};
      // Zero bytes means the peer has closed. Beast must see this as eof, as success with no data
      // would have it read again.
      if (*got == 0) ec = boost::asio::error::eof;
      return *got;
    }
    // Reached only when no buffer has room: nothing was asked for, so this is neither an error nor
    // the end of the stream.
    ec = {};
    return 0;
  }
  // The forms that throw, which Beast's stream concept asks for as well.
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    return OrThrow([&](boost::system::error_code& ec) { return write_some(buffers, ec); });
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    return OrThrow([&](boost::system::error_code& ec) { return read_some(buffers, ec); });
  }

 private:
  template <class Transfer>
  static std::size_t OrThrow(Transfer transfer) {
    boost::system::error_code ec;
    const std::size_t n = transfer(ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  static boost::system::error_code Failed() { return boost::asio::error::connection_aborted; }

  platform::NativeSocket socket_;
  Clock::time_point deadline_;
};

// Go's rules for host and port: "[h]:p", "h:p" with no other colon in h.
bool SplitHostPort(std::string_view address, std::string& host, std::string& port) {
  if (address.starts_with('[')) {
    // For "[::1]:8080" the bracket closes at index 4, so the host is "::1" and the port starts at
    // index 6. "[::1]" alone is refused, as a ':' must follow the bracket.
    std::size_t close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') return false;
    host = std::string(address.substr(1, close - 1));
    port = std::string(address.substr(close + 2));
    return port.find_first_of("[]:") == std::string::npos;
  }
  // Splitting at the last colon leaves none in the port, so only the host is checked for more:
  // "::1:80" gives the host "::1" and is refused as ambiguous.
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = std::string(address.substr(0, colon));
  port = std::string(address.substr(colon + 1));
  return host.find_first_of("[]:") == std::string::npos && port.find_first_of("[]") == std::string::npos;
}

}  // namespace

std::string previousPath(std::string_view program) { return std::string(program) + ".old"; }

healthAddress healthURL(std::string_view listen_addr) {
  std::string host;
  std::string port;
  if (!SplitHostPort(listen_addr, host, port)) {
    return {.host = std::string(listen_addr), .port = 80, .authority = std::string(listen_addr)};
  }
  if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";
  // The split removed the brackets, and the lookup wants the bare host, but the Host header needs
  // them back: "::1" and "8080" give "[::1]:8080". Built before `host` is moved into the result.
  std::string authority =
      host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
  std::optional<std::uint16_t> number;
  std::uint16_t parsed = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), parsed);
  // The whole text must be a number within 16 bits. "http", "80x", "70000" and an empty port leave
  // `number` unset, and answers() then returns false without connecting.
  if (ec == std::errc() && end == port.data() + port.size()) number = parsed;
  return {.host = std::move(host), .port = number, .authority = std::move(authority)};
}

bool answers(const healthClient& client, const healthAddress& health) {
  // One deadline covers every address tried, so a host with several addresses gets no more time
  // than a host with one.
  const auto deadline = Clock::now() + client.timeout;
  if (!health.port) return false;
  // A numeric address needs no resolver; a host name in the listen address
  // is looked up as the server itself looked it up.
  auto found = platform::LookUpHost(health.host, true);
  if (!found) found = platform::LookUpHost(health.host, false);
  if (!found) return false;

  for (const platform::NetAddress& address : *found) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Lookups and earlier attempts may have used up the time, which would make the rest negative;
    // it is held at zero.
    auto connected = platform::ConnectSocket({address, *health.port}, std::max(left, std::chrono::milliseconds(0)));
    if (!connected) {
      // A timeout has spent the shared deadline, so further addresses are pointless. Other
      // failures, such as a refused connection, move on to the next address.
      if (connected.error().Is(platform::ErrTimedOut)) return false;
      continue;
    }
    const httpclient::Socket socket(*connected);
    DeadlineStream stream(socket.fd(), deadline);
    bhttp::request<bhttp::empty_body> request{bhttp::verb::get, "/health", 11};
    request.set(bhttp::field::host, health.authority);
    request.set(bhttp::field::connection, "close");
    boost::system::error_code ec;
    bhttp::write(stream, request, ec);
    // Once a connection stands, its outcome is final: neither a failed exchange nor a status other
    // than 200 leads to the next address.
    if (ec) return false;
    // The head says it all; the body stays unread.
    boost::beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::empty_body> parser;
    bhttp::read_header(stream, buffer, parser, ec);
    return !ec && parser.get().result_int() == 200;
  }
  return false;
}

common::Result<update::Swap> Staged::Swap() {
  const std::string previous = previousPath(executable);
  // A hard link cannot be made over an existing name, so a leftover from an earlier update has to
  // go first.
  RemoveIgnoringFailure(previous);

  // A second name for the program keeps it at the program path until the
  // new one replaces it in one rename; where links are not possible, or the
  // running program's file cannot be replaced, it is moved aside first.
  auto program_file = platform::PathFromUtf8(executable);
  auto previous_file = platform::PathFromUtf8(previous);
  const bool linked = platform::RunningProgramReplaceable() && program_file && previous_file &&
                      platform::HardLink(*program_file, *previous_file).ok();
  if (!linked) {
    if (auto aside = Rename(executable, previous); !aside) {
      return Error::WithCause("move the running program aside: " + aside.error().Message(), aside.error());
    }
  }
  if (auto placed = Rename(path, executable); !placed) {
    const std::string first = "put the new program in place: " + placed.error().Message();
    // With a link the program path was never vacated, so dropping the second name undoes
    // everything. Without one the program has been moved aside and must be renamed back.
    if (linked) {
      RemoveIgnoringFailure(previous);
      return Error::WithCause(first, placed.error());
    }
    if (auto restored = Rename(previous, executable); !restored) {
      return Error::WithCause(fmt::format("{}; and restore the previous one: {}", first, restored.error().Message()),
                              placed.error());
    }
    return Error::WithCause(first, placed.error());
  }
  platform::SyncFolder(Folder(executable));
  // Cleared only on success. After a failure `path` still names the download, so that Discard can
  // remove it.
  path.clear();
  return update::Swap{.Executable = executable, .Previous = previous, .Version = version};
}

common::Status Swap::Rollback() const {
  // The rename overwrites the new program and uses up the file at `Previous`, so a swap can be
  // rolled back only once.
  if (auto back = Rename(Previous, Executable); !back) {
    return Error::WithCause("restore the previous program: " + back.error().Message(), back.error());
  }
  platform::SyncFolder(Folder(Executable));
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
  auto previous = platform::PathFromUtf8(previousPath(program));
  sleep(schedule.first_delay);
  int tries = 0;
  while (tries < schedule.tries) {
    ++tries;
    std::error_code ec;
    // Removing a file that is not there succeeds without an error.
    if (!previous) return tries;  // no file has that name
    // Success is judged by the error code and not by the returned bool, which is also false for a
    // missing file. A failed last try is still followed by a wait, and the count returned is then
    // the same as for a success on that try.
    if (std::filesystem::remove(*previous, ec); !ec) return tries;
    sleep(schedule.wait);
  }
  return tries;
}

void RemovePrevious() {
  auto program = platform::ExecutablePath();
  if (!program) return;
  (void)removePrevious(platform::PathToUtf8(*program), removeSchedule{});
}

common::Status startAndWait(const std::string& program, const std::vector<std::string>& args,
                            const healthAddress& health, std::chrono::milliseconds limit) {
  // Taken before the start, so the time spent starting the child counts against `limit`.
  const auto started_at = Clock::now();
  auto file = platform::PathFromUtf8(program);
  auto child = file ? platform::StartChild(*file, args) : common::Result<platform::Child>(file.error());
  if (!child) {
    return Error::WithCause(fmt::format("start {}: {}", program, child.error().Message()), child.error());
  }

  // The waiter outlives this call when the child keeps running; it owns its
  // share of the state.
  struct ending {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<common::Status> result;
  };
  // Shared by this call and the detached thread, so it lives until the later of the two is done
  // with it, even if the child runs on for days.
  auto state = std::make_shared<ending>();
  std::thread([state, child = std::move(*child)]() mutable {
    // Waits without holding the mutex, since the loop below needs it for its checks. Only the
    // finished result is stored under the lock.
    common::Status ended = child.Wait();
    std::lock_guard lock(state->mu);
    state->result = std::move(ended);
    state->cv.notify_all();
  }).detach();

  const healthClient client{.timeout = std::chrono::seconds(2)};
  const auto deadline = started_at + limit;
  while (Clock::now() < deadline) {
    {
      std::unique_lock lock(state->mu);
      // The predicate covers spurious wakeups and a child that ended before the wait began.
      // Looking here first also means a dead child is noticed before another request is sent.
      state->cv.wait_for(lock, kLookEvery, [&] { return state->result.has_value(); });
      if (state->result) {
        const common::Status& ended = *state->result;
        // A clean exit counts as a failure too: a server that has ended cannot serve, whatever its
        // exit status.
        if (ended) return Error::New("the new program stopped before it answered: exited");
        return Error::WithCause("the new program stopped before it answered: " + ended.error().Message(),
                                ended.error());
      }
    }
    // Runs after the lock is released, so the waiter can record an end during a look of up to 2 s.
    // A look begun just before the deadline may run past it.
    if (answers(client, health)) return common::Ok();
  }
  // Running out of time is no failure: a program that is slow to answer is left running, and only
  // one seen to end leads to a rollback.
  return common::Ok();
}

common::Status restartWith(const Swap& swap, const std::string& listen_addr, const std::vector<std::string>& args,
                           std::chrono::milliseconds limit) {
  const healthAddress health = healthURL(listen_addr);
  auto started = startAndWait(swap.Executable, args, health, limit);
  // Covers both an answer and an expired watch. Going back happens when the program could not be
  // started or ended early, so no child of this start is left running beside the previous one.
  if (started) return started;
  common::Logf("update to {} failed: {}; going back to the previous version", swap.Version, started.error().Message());
  if (auto back = swap.Rollback(); !back) {
    return Error::WithCause(fmt::format("{}; {}", started.error().Message(), back.error().Message()), started.error());
  }
  // After the rollback the same path holds the previous program, watched under a fresh limit.
  // Success here means the old version is up; the failed update shows only in the log.
  return startAndWait(swap.Executable, args, health, limit);
}

common::Status Restart(const Swap& swap, const std::string& listen_addr) {
  return restartWith(swap, listen_addr, platform::CommandLineArguments(), kWatchLimit);
}

}  // namespace vesk::update
