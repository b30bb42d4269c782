// Socket addresses between our connections and libcurl's callbacks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "httpclient/httpclient.hpp"

namespace vesk::httpclient {

// True when the system socket address `a` of `a_length` bytes names exactly
// `address` and `port`: the only endpoint libcurl may ask for is the one our
// code checked and connected.
bool SameEndpoint(const void* a, std::size_t a_length, const IpAddress& address, std::uint16_t port);

}  // namespace vesk::httpclient
