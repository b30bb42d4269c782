// The socket addresses of the system's calls, which both halves of the
// platform seam lay out alike; private to them.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <optional>
#include <vector>

#include "platform/platform.hpp"

namespace vesk::platform::internal {

// Starts the system's sockets where they need starting (Winsock, once);
// nothing on POSIX.
void StartSockets();

// The address of an IPv4 or IPv6 `sa`; none for another family.
std::optional<NetAddress> FromSockaddr(const sockaddr* sa);

// A socket address for connect(2) and its length.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};
SocketAddress ToSocketAddress(const NetEndpoint& to);

// The IPv4 and IPv6 addresses of a resolver's list (addrinfo, or Windows'
// wide ADDRINFOW), in its order.
template <class Info>
std::vector<NetAddress> AddressesOf(const Info* found) {
  std::vector<NetAddress> out;
  for (const Info* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (auto address = FromSockaddr(ai->ai_addr)) out.push_back(*address);
  }
  return out;
}

}  // namespace vesk::platform::internal
