// The POSIX half of sockets.
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "common/cancel.hpp"
#include "platform/platform.hpp"
#include "platform/posix.hpp"
#include "platform/socket_address.hpp"

namespace vesk::platform {

using internal::Descriptor;
using internal::LeftMs;
using internal::SocketAddress;
using internal::SystemFailure;
using internal::ToSocketAddress;

// POSIX sockets need no start.
void internal::StartSockets() {}

Result<std::vector<NetAddress>> LookUpHost(const std::string& host, bool numeric_only) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo lists an address once per type, and AddressesOf would keep
  // the repeats.
  hints.ai_socktype = SOCK_STREAM;
  if (numeric_only) hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); status != 0) {
    if (status == EAI_NONAME) return Error::WithDetail("no such host", SystemError{status});
    // The status is one of getaddrinfo's own codes, not an errno, so gai_strerror words it and not
    // SystemFailure.
    return Error::WithDetail(::gai_strerror(status), SystemError{status});
  }
  // The addresses are copied out before the list is freed; nothing in `out` points into it.
  std::vector<NetAddress> out = internal::AddressesOf(found);
  ::freeaddrinfo(found);
  return out;
}

// Connects without blocking, so that both the time-out and a stop can end the wait. The caller
// owns the socket returned, which is still non-blocking.
Result<NativeSocket> ConnectSocket(const NetEndpoint& to, std::chrono::milliseconds timeout,
                                   const std::stop_token& stop) {
  if (stop.stop_requested()) return ErrCanceled;
  SocketAddress sa = ToSocketAddress(to);
  Descriptor socket(::socket(to.address.v4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket.fd() < 0) return SystemFailure(errno);
  if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&sa.storage), sa.length) == 0) return socket.Release();
  // EINPROGRESS means that the handshake goes on in the background; any other error is final.
  if (errno != EINPROGRESS) return SystemFailure(errno);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The wait is cut into slices so that a stop is seen soon.
  constexpr std::int64_t kSliceMs = 50;
  while (true) {
    if (stop.stop_requested()) return ErrCanceled;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ErrTimedOut;
    pollfd pfd{socket.fd(), POLLOUT, 0};
    // `left` was cut to whole milliseconds, so one is added lest the wait end just short of the
    // deadline: 20.7 ms left count as 20 and wait 21, while 200 ms left wait one slice of 50.
    int ready = ::poll(&pfd, 1, static_cast<int>(std::min<std::int64_t>(left.count() + 1, kSliceMs)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return SystemFailure(errno);
    // Only a slice has passed: the top of the loop looks at the stop and the deadline again.
    if (ready == 0) continue;
    // poll also reports a socket ready when its connection failed, so SO_ERROR decides. It
    // delivers the code in `error`, not in errno.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return SystemFailure(errno);
    if (error != 0) return SystemFailure(error);
    return socket.Release();
  }
}

// The deadline covers all of `bytes`, not each send. On a failure or time-out a first part may
// already have gone out, and how much is not reported.
Status SendAll(NativeSocket socket, std::string_view bytes, std::chrono::steady_clock::time_point deadline) {
  while (!bytes.empty()) {
    pollfd p{socket, POLLOUT, 0};
    int ready = ::poll(&p, 1, LeftMs(deadline));
    if (ready == 0) return ErrTimedOut;
    if (ready < 0) return SystemFailure(errno);
    // MSG_NOSIGNAL turns a send to a closed connection into EPIPE; otherwise SIGPIPE would by
    // default end the process.
    ssize_t n = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return SystemFailure(errno);
    }
    // send may take only a part: of 10 bytes with 4 taken, the next round offers the last 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

// Returns as soon as some bytes are there, without filling `into`. For a non-empty `into`, 0 means
// that the peer has ended its sending.
Result<std::size_t> ReceiveSome(NativeSocket socket, std::span<char> into,
                                std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    pollfd p{socket, POLLIN, 0};
    int ready = ::poll(&p, 1, LeftMs(deadline));
    if (ready == 0) return ErrTimedOut;
    if (ready < 0) return SystemFailure(errno);
    ssize_t n = ::recv(socket, into.data(), into.size(), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return SystemFailure(errno);
    return static_cast<std::size_t>(n);
  }
}

bool WaitWritable(NativeSocket socket, std::chrono::milliseconds wait) {
  pollfd p{socket, POLLOUT, 0};
  // A negative time-out would make poll wait without end, and a count beyond INT32_MAX would not
  // fit its int.
  const int ready = ::poll(&p, 1, static_cast<int>(std::clamp<std::int64_t>(wait.count(), 0, INT32_MAX)));
  // An interrupted wait counts as room: the send that follows tells.
  return ready != 0;
}

// Lets bind take an address that old connections still hold in TIME_WAIT. It has to be set before
// bind to have effect.
Status HoldListenAddress(NativeSocket socket) {
  int on = 1;
  if (::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return SystemFailure(errno);
  return Ok();
}

// Ends the traffic but keeps the descriptor; CloseSocket is still needed to give it back.
void ShutdownSocket(NativeSocket socket, SocketWays ways) {
  ::shutdown(socket, ways == SocketWays::Receive ? SHUT_RD : SHUT_RDWR);
}

Status CloseSocket(NativeSocket socket) {
  // On Linux the descriptor is gone even when close reports an error, so a failed close must not
  // be tried again: the number may already belong to another file.
  if (::close(socket) != 0) return SystemFailure(errno);
  return Ok();
}

}  // namespace vesk::platform
