// The Windows half of sockets.
#include "platform/windows.hpp"

#include <algorithm>
#include <mutex>
#include <type_traits>
#include <vector>

#include "common/cancel.hpp"
#include "platform/socket_address.hpp"

namespace vesk::platform {

using internal::LastSocketFailure;
using internal::LeftMs;
using internal::SocketAddress;
using internal::StartSockets;
using internal::SystemFailure;
using internal::ToSocketAddress;
using internal::Wide;

namespace {

// Splits milliseconds into the seconds and microseconds of select: 1500 becomes 1 s and 500000 us.
timeval Timeval(DWORD ms) {
  timeval tv{};
  tv.tv_sec = static_cast<long>(ms / 1000);
  tv.tv_usec = static_cast<long>((ms % 1000) * 1000);
  return tv;
}

// Waits until `socket` can be written (or, with `read`, read) or its
// connection failed; 0 at the time-out.
int WaitReady(SOCKET socket, bool read, DWORD ms) {
  // select overwrites the sets it is given, so they are built anew for each call.
  fd_set ready;
  FD_ZERO(&ready);
  FD_SET(socket, &ready);
  // Winsock reports a failed connect in this third set, not among the writable sockets. Without it
  // a refused connection would look like a time-out.
  fd_set failed;
  FD_ZERO(&failed);
  FD_SET(socket, &failed);
  timeval tv = Timeval(ms);
  // Winsock ignores the first argument, which on POSIX is the highest descriptor plus one.
  return ::select(0, read ? &ready : nullptr, read ? nullptr : &ready, &failed, &tv);
}

}  // namespace

// The functions below hand a NativeSocket straight to Winsock, without a cast.
static_assert(std::is_same_v<NativeSocket, SOCKET>, "NativeSocket must be the system's SOCKET");

// Callers that arrive together wait in call_once until the first has finished, so none goes on to
// a socket call before WSAStartup has returned.
void internal::StartSockets() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    (void)::WSAStartup(MAKEWORD(2, 2), &data);
  });
}

Result<std::vector<NetAddress>> LookUpHost(const std::string& host, bool numeric_only) {
  // Winsock refuses a lookup before WSAStartup.
  StartSockets();
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type keeps an address from being listed once for each type.
  hints.ai_socktype = SOCK_STREAM;
  if (numeric_only) hints.ai_flags = AI_NUMERICHOST;
  ADDRINFOW* found = nullptr;
  if (int status = ::GetAddrInfoW(Wide(host).c_str(), nullptr, &hints, &found); status != 0) {
    // The name is unknown, or it is known but has no address; the caller gets the same words for
    // both, with the code to tell them apart.
    if (status == WSAHOST_NOT_FOUND || status == WSANO_DATA) {
      return Error::WithDetail("no such host", SystemError{status});
    }
    // GetAddrInfoW returns Winsock error codes, which the system can word, so SystemFailure serves
    // here.
    return SystemFailure(static_cast<DWORD>(status));
  }
  std::vector<NetAddress> out = internal::AddressesOf(found);
  ::FreeAddrInfoW(found);
  return out;
}

// Starts a non-blocking connect and waits for it in slices, until it is done, the time is up or a
// stop is asked for. The socket returned is still non-blocking and belongs to the caller.
Result<NativeSocket> ConnectSocket(const NetEndpoint& to, std::chrono::milliseconds timeout,
                                   const std::stop_token& stop) {
  if (stop.stop_requested()) return ErrCanceled;
  StartSockets();
  SocketAddress sa = ToSocketAddress(to);
  // The no-inherit flag keeps child processes from getting a copy of the socket, which would hold
  // the connection open after it is closed here.
  SOCKET s = ::WSASocketW(to.address.v4 ? AF_INET : AF_INET6, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return LastSocketFailure();
  // Closes the socket on each early return below. The error to return is built before this
  // destructor runs, so closesocket cannot overwrite the code that LastSocketFailure reads.
  struct Closer {
    SOCKET s;
    ~Closer() {
      if (s != INVALID_SOCKET) ::closesocket(s);
    }
  } closer{s};
  u_long nonblocking = 1;
  if (::ioctlsocket(s, FIONBIO, &nonblocking) != 0) return LastSocketFailure();
  if (::connect(s, reinterpret_cast<const sockaddr*>(&sa.storage), sa.length) == 0) {
    // Leaves INVALID_SOCKET in the closer, whose destructor then does nothing: the caller now owns
    // the socket.
    return std::exchange(closer.s, INVALID_SOCKET);
  }
  // Winsock's sign that a non-blocking connect is under way, where POSIX has EINPROGRESS.
  if (::WSAGetLastError() != WSAEWOULDBLOCK) return LastSocketFailure();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The wait is cut into slices so that a stop is seen soon.
  constexpr std::int64_t kSliceMs = 50;
  while (true) {
    if (stop.stop_requested()) return ErrCanceled;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ErrTimedOut;
    // The added millisecond makes up for the cut to whole ones: with 0.6 ms dropped from 12.6, the
    // wait is 13 and not 12.
    int ready = WaitReady(s, false, static_cast<DWORD>(std::min<std::int64_t>(left.count() + 1, kSliceMs)));
    if (ready == SOCKET_ERROR) return LastSocketFailure();
    if (ready == 0) continue;
    // Readiness covers success and failure alike; SO_ERROR tells which, 0 being a connection.
    int error = 0;
    int length = sizeof error;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) {
      return LastSocketFailure();
    }
    if (error != 0) return SystemFailure(static_cast<DWORD>(error));
    return std::exchange(closer.s, INVALID_SOCKET);
  }
}

// Sends until nothing is left, with one deadline for the whole. After a failure part of `bytes`
// may already be on its way.
Status SendAll(NativeSocket socket, std::string_view bytes, std::chrono::steady_clock::time_point deadline) {
  while (!bytes.empty()) {
    int ready = WaitReady(socket, false, LeftMs(deadline, std::numeric_limits<std::int32_t>::max()));
    if (ready == 0) return ErrTimedOut;
    if (ready == SOCKET_ERROR) return LastSocketFailure();
    // send takes its length as an int, so one call offers at most 1 GiB; 3 GiB need at least three
    // rounds.
    int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 30));
    int n = ::send(socket, bytes.data(), chunk, 0);
    if (n == SOCKET_ERROR) {
      // The room can be gone again by the time of the send on a non-blocking socket; the wait
      // starts over with the same deadline.
      if (::WSAGetLastError() == WSAEWOULDBLOCK) continue;
      return LastSocketFailure();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

Result<std::size_t> ReceiveSome(NativeSocket socket, std::span<char> into,
                                std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    int ready = WaitReady(socket, true, LeftMs(deadline, std::numeric_limits<std::int32_t>::max()));
    if (ready == 0) return ErrTimedOut;
    if (ready == SOCKET_ERROR) return LastSocketFailure();
    // The cap makes the size fit recv's int. It loses nothing, since the caller must expect fewer
    // bytes than asked for anyway.
    int n = ::recv(socket, into.data(), static_cast<int>(std::min<std::size_t>(into.size(), 1 << 30)), 0);
    if (n == SOCKET_ERROR) {
      if (::WSAGetLastError() == WSAEWOULDBLOCK) continue;
      return LastSocketFailure();
    }
    // With room in `into`, 0 says that the peer has closed its side.
    return static_cast<std::size_t>(n);
  }
}

// The clamp comes before the cast because -1 as a DWORD would be 4294967295 ms, a wait of some 49
// days.
bool WaitWritable(NativeSocket socket, std::chrono::milliseconds wait) {
  // A failed wait counts as room: the send that follows tells.
  return WaitReady(socket, false, static_cast<DWORD>(std::clamp<std::int64_t>(wait.count(), 0, INT32_MAX))) != 0;
}

// On Windows SO_REUSEADDR would let a second socket bind a port in use; the exclusive option
// refuses that. It must be set before bind.
Status HoldListenAddress(NativeSocket socket) {
  BOOL on = TRUE;
  if (::setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    return LastSocketFailure();
  }
  return Ok();
}

// The shutdown comes before the cancelling, so that a receive started between the two fails by
// itself and does not wait again.
void ShutdownSocket(NativeSocket socket, SocketWays ways) {
  ::shutdown(socket, ways == SocketWays::Receive ? SD_RECEIVE : SD_BOTH);
  // A shutdown alone leaves a blocked receive waiting here; cancelling the
  // socket's pending operations ends it.
  ::CancelIoEx(reinterpret_cast<HANDLE>(socket), nullptr);
}

Status CloseSocket(NativeSocket socket) {
  // A socket is given back with closesocket; CloseHandle would pass Winsock by.
  if (::closesocket(socket) != 0) return LastSocketFailure();
  return Ok();
}

}  // namespace vesk::platform
