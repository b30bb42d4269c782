// Socket addresses between our connections and libcurl's callbacks.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "httpclient/httpclient.hpp"

namespace vesk::httpclient {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

SocketAddress ToSocketAddress(const IpAddress& address, std::uint16_t port);

// True when `a` names exactly `address` and `port`: the only endpoint libcurl
// may ask for is the one our code checked and connected.
bool SameEndpoint(const sockaddr* a, std::size_t a_length, const IpAddress& address, std::uint16_t port);

}  // namespace vesk::httpclient
