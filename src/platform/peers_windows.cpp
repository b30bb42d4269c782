// The Windows half of the test whether a connection's peer has gone.
#include "platform/windows.hpp"

#include <vector>

namespace vesk::platform {

using internal::Handle;

namespace {

// What one look at a socket's next byte tells, without taking it.
enum class Peek { Nothing, Data, End, Reset };

// A MSG_PEEK receive that neither blocks nor reaches the completion port
// the socket may belong to (the event's low bit keeps it away from the
// port): a pending one is cancelled at once.
Peek PeekOne(SOCKET socket) {
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) return Peek::Nothing;
  Handle owned(event);
  WSAOVERLAPPED overlapped{};
  overlapped.hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<std::uintptr_t>(event) | 1);
  char byte = 0;
  WSABUF buffer{1, &byte};
  DWORD received = 0;
  DWORD flags = MSG_PEEK;
  int rc = ::WSARecv(socket, &buffer, 1, &received, &flags, &overlapped, nullptr);
  int error = rc == 0 ? 0 : ::WSAGetLastError();
  if (error == WSA_IO_PENDING) {
    ::CancelIoEx(reinterpret_cast<HANDLE>(socket), &overlapped);
    DWORD ignored_flags = 0;
    BOOL done = ::WSAGetOverlappedResult(socket, &overlapped, &received, TRUE, &ignored_flags);
    error = done ? 0 : ::WSAGetLastError();
    if (error == WSA_OPERATION_ABORTED) return Peek::Nothing;
  }
  if (error == 0) return received > 0 ? Peek::Data : Peek::End;
  switch (error) {
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAENETRESET:
    case WSAESHUTDOWN:
    case WSAETIMEDOUT: return Peek::Reset;
    default: return Peek::Nothing;
  }
}

}  // namespace

std::vector<bool> PeersGone(std::span<const PeerWatch> watched) {
  std::vector<bool> gone(watched.size(), false);
  if (watched.empty()) return gone;
  std::vector<WSAPOLLFD> fds;
  fds.reserve(watched.size());
  for (const PeerWatch& w : watched) fds.push_back(WSAPOLLFD{w.socket, POLLRDNORM, 0});
  if (::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), 0) <= 0) return gone;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    const SHORT events = fds[i].revents;
    if ((events & POLLERR) != 0) {
      gone[i] = true;
      continue;
    }
    if ((events & (POLLHUP | POLLRDNORM)) == 0) continue;
    // There is no POLLRDHUP: the next byte tells an end from a reset, and
    // the hang-up Windows reports stands for an end behind unread bytes.
    switch (PeekOne(watched[i].socket)) {
      case Peek::Reset: gone[i] = true; break;
      case Peek::End: gone[i] = watched[i].end_counts; break;
      case Peek::Data: gone[i] = watched[i].end_counts && (events & POLLHUP) != 0; break;
      case Peek::Nothing: break;
    }
  }
  return gone;
}

}  // namespace vesk::platform
