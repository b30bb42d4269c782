// The POSIX half of the console and the requests to end the program.
#include <signal.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include <cerrno>
#include <thread>

#include "platform/platform.hpp"

namespace vesk::platform {

Utf8Console::Utf8Console() = default;
Utf8Console::~Utf8Console() = default;

void WriteAll(int stream, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(stream, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// ---- Ending the program

// SIGINT and SIGTERM are caught on a thread of their own until Release,
// which gives both back to their default action.
struct EndRequests::State {
  boost::asio::io_context ioc;
  boost::asio::signal_set signals{ioc, SIGINT, SIGTERM};
  std::thread thread;

  void Clear() {
    boost::system::error_code ec;
    signals.cancel(ec);
    signals.clear(ec);
  }
};

EndRequests::EndRequests(std::stop_source stop) : state_(std::make_unique<State>()) {
  State* state = state_.get();
  state->signals.async_wait([state, stop](const boost::system::error_code& ec, int) mutable {
    if (!ec) {
      stop.request_stop();
      // From the first signal on, a second one ends the process at once.
      state->Clear();
    }
  });
  state->thread = std::thread([state] { state->ioc.run(); });
}

EndRequests::~EndRequests() { Release(); }

void EndRequests::Release() {
  if (!state_->thread.joinable()) return;
  State* state = state_.get();
  boost::asio::post(state->ioc, [state] { state->Clear(); });
  state->thread.join();
}

}  // namespace vesk::platform
