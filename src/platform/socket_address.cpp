// The address conversions both halves of the platform seam share: the
// socket address structures and the text forms read the same on Windows.
#include "platform/socket_address.hpp"

#ifndef _WIN32
#include <arpa/inet.h>
#endif

#include <cstring>

namespace vesk::platform {

using internal::FromSockaddr;
using internal::StartSockets;

namespace internal {

std::optional<NetAddress> FromSockaddr(const sockaddr* sa) {
  NetAddress out;
  if (sa->sa_family == AF_INET) {
    std::memcpy(out.bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return out;
  }
  if (sa->sa_family == AF_INET6) {
    out.v4 = false;
    std::memcpy(out.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    return out;
  }
  return std::nullopt;
}

SocketAddress ToSocketAddress(const NetEndpoint& to) {
  SocketAddress out;
  if (to.address.v4) {
    auto* in = reinterpret_cast<sockaddr_in*>(&out.storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(to.port);
    std::memcpy(&in->sin_addr, to.address.bytes.data(), 4);
    out.length = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(to.port);
    std::memcpy(&in6->sin6_addr, to.address.bytes.data(), 16);
    out.length = sizeof(sockaddr_in6);
  }
  return out;
}

}  // namespace internal

// The longest text Linux takes for an address (its INET6_ADDRSTRLEN; Windows
// allows 65), so that both systems refuse the same.
constexpr std::size_t kMaxAddressText = 46;

std::optional<NetAddress> ParseNetAddress(const std::string& text) {
  if (text.empty() || text.size() > kMaxAddressText) return std::nullopt;
  StartSockets();
  NetAddress out;
  if (text.find(':') == std::string::npos) {
    // inet_pton takes only the dotted quad: no "0x7f.1", no "2130706433".
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) != 1) return std::nullopt;
    std::memcpy(out.bytes.data(), &v4, 4);
    return out;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return std::nullopt;
  out.v4 = false;
  std::memcpy(out.bytes.data(), &v6, 16);
  return out;
}

std::string FormatNetAddress(const NetAddress& address) {
  StartSockets();
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(address.v4 ? AF_INET : AF_INET6, address.bytes.data(), text, sizeof text);
  return text;
}

std::optional<NetEndpoint> EndpointOf(const void* sockaddr_bytes, std::size_t length) {
  if (sockaddr_bytes == nullptr) return std::nullopt;
  const auto* sa = static_cast<const sockaddr*>(sockaddr_bytes);
  if (sa->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    return NetEndpoint{*FromSockaddr(sa), ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port)};
  }
  if (sa->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    return NetEndpoint{*FromSockaddr(sa), ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port)};
  }
  return std::nullopt;
}

}  // namespace vesk::platform
