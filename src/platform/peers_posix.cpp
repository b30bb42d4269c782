// The POSIX half of the test whether a connection's peer has gone.
#include <poll.h>

#include <vector>

#include "platform/platform.hpp"

namespace vesk::platform {

std::vector<bool> PeersGone(std::span<const PeerWatch> watched) {
  std::vector<bool> gone(watched.size(), false);
  std::vector<pollfd> fds;
  fds.reserve(watched.size());
  for (const PeerWatch& w : watched) {
    // POLLRDHUP reports the end of the client's stream without reading,
    // also behind unread bytes; errors and resets come unasked.
    fds.push_back(pollfd{w.socket, static_cast<short>(w.end_counts ? POLLRDHUP : 0), 0});
  }
  if (fds.empty() || ::poll(fds.data(), fds.size(), 0) <= 0) return gone;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    gone[i] = (fds[i].revents & (POLLRDHUP | POLLERR | POLLHUP)) != 0;
  }
  return gone;
}

}  // namespace vesk::platform
