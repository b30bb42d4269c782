// Addresses, the system's resolver and dialer, and the connection rule.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "common/cancel.hpp"
#include "common/text.hpp"
#include "httpclient/connection_internal.hpp"
#include "httpclient/httpclient.hpp"

namespace vesk::httpclient {

using common::Error;
using common::Result;
using common::Status;

std::optional<IpAddress> IpAddress::Parse(std::string_view text) {
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  std::string copy(text);
  IpAddress out;
  if (text.find(':') == std::string_view::npos) {
    // inet_pton takes only the dotted quad: no "0x7f.1", no "2130706433".
    in_addr v4{};
    if (inet_pton(AF_INET, copy.c_str(), &v4) != 1) return std::nullopt;
    std::memcpy(out.bytes_.data(), &v4, 4);
    return out;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, copy.c_str(), &v6) != 1) return std::nullopt;
  out.v4_ = false;
  std::memcpy(out.bytes_.data(), &v6, 16);
  return out;
}

IpAddress IpAddress::V4(std::array<std::uint8_t, 4> bytes) {
  IpAddress out;
  std::copy(bytes.begin(), bytes.end(), out.bytes_.begin());
  return out;
}

IpAddress IpAddress::V6(std::array<std::uint8_t, 16> bytes) {
  IpAddress out;
  out.v4_ = false;
  out.bytes_ = bytes;
  return out;
}

std::vector<std::uint8_t> IpAddress::Bytes() const {
  return std::vector<std::uint8_t>(bytes_.begin(), bytes_.begin() + (v4_ ? 4 : 16));
}

std::string IpAddress::ToString() const {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(v4_ ? AF_INET : AF_INET6, bytes_.data(), text, sizeof text);
  return text;
}

std::string IpAddress::WithPort(std::uint16_t port) const {
  return v4_ ? fmt::format("{}:{}", ToString(), port) : fmt::format("[{}]:{}", ToString(), port);
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

SocketAddress ToSocketAddress(const IpAddress& address, std::uint16_t port) {
  SocketAddress out;
  std::vector<std::uint8_t> bytes = address.Bytes();
  if (address.IsV4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(&out.storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    std::memcpy(&in->sin_addr, bytes.data(), 4);
    out.length = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    std::memcpy(&in6->sin6_addr, bytes.data(), 16);
    out.length = sizeof(sockaddr_in6);
  }
  return out;
}

bool SameEndpoint(const sockaddr* a, std::size_t a_length, const IpAddress& address, std::uint16_t port) {
  if (a == nullptr) return false;
  std::vector<std::uint8_t> bytes = address.Bytes();
  if (address.IsV4()) {
    if (a->sa_family != AF_INET || a_length < sizeof(sockaddr_in)) return false;
    const auto* in = reinterpret_cast<const sockaddr_in*>(a);
    return ntohs(in->sin_port) == port && std::memcmp(&in->sin_addr, bytes.data(), 4) == 0;
  }
  if (a->sa_family != AF_INET6 || a_length < sizeof(sockaddr_in6)) return false;
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a);
  return ntohs(in6->sin6_port) == port && std::memcmp(&in6->sin6_addr, bytes.data(), 16) == 0;
}

namespace {

std::optional<IpAddress> FromSockaddr(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    std::array<std::uint8_t, 4> bytes{};
    std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return IpAddress::V4(bytes);
  }
  if (sa->sa_family == AF_INET6) {
    std::array<std::uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    return IpAddress::V6(bytes);
  }
  return std::nullopt;
}

// The lookup's outcome, shared with the thread that runs getaddrinfo, which
// may outlive a caller that stopped waiting.
struct Lookup {
  std::mutex mu;
  std::condition_variable_any done_cv;
  bool done = false;
  int status = 0;
  std::vector<IpAddress> addresses;
};

}  // namespace

Result<std::vector<IpAddress>> SystemResolve(const std::string& host, std::chrono::milliseconds timeout,
                                             const std::stop_token& stop) {
  if (auto literal = IpAddress::Parse(host)) return std::vector<IpAddress>{*literal};
  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, host] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int status = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    std::vector<IpAddress> addresses;
    for (addrinfo* ai = found; status == 0 && ai != nullptr; ai = ai->ai_next) {
      auto address = FromSockaddr(ai->ai_addr);
      if (address && std::find(addresses.begin(), addresses.end(), *address) == addresses.end()) {
        addresses.push_back(*address);
      }
    }
    if (found != nullptr) freeaddrinfo(found);
    std::lock_guard lock(lookup->mu);
    lookup->status = status;
    lookup->addresses = std::move(addresses);
    lookup->done = true;
    lookup->done_cv.notify_all();
  }).detach();

  std::unique_lock lock(lookup->mu);
  if (!lookup->done_cv.wait_for(lock, stop, timeout, [&] { return lookup->done; })) {
    if (stop.stop_requested()) return common::Wrap(common::ErrCanceled, "lookup " + host);
    return Error::New(fmt::format("lookup {}: i/o timeout", host));
  }
  if (lookup->status != 0) {
    std::string_view why = lookup->status == EAI_NONAME ? "no such host" : gai_strerror(lookup->status);
    return Error::New(fmt::format("lookup {}: {}", host, why));
  }
  return std::move(lookup->addresses);
}

Result<Socket> SystemDial(const IpAddress& address, std::uint16_t port, std::chrono::milliseconds timeout,
                          const std::stop_token& stop) {
  const std::string target = address.WithPort(port);
  auto fail = [&](std::string_view why) { return Error::New(fmt::format("dial tcp {}: {}", target, why)); };
  if (stop.stop_requested()) return common::Wrap(common::ErrCanceled, "dial tcp " + target);
  SocketAddress sa = ToSocketAddress(address, port);
  Socket socket(::socket(address.IsV4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket.fd() < 0) return fail(std::strerror(errno));
  if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&sa.storage), sa.length) == 0) return socket;
  if (errno != EINPROGRESS) return fail(std::strerror(errno));
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The wait is cut into slices so that a stop is seen soon.
  constexpr std::int64_t kSliceMs = 50;
  while (true) {
    if (stop.stop_requested()) return common::Wrap(common::ErrCanceled, "dial tcp " + target);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("i/o timeout");
    pollfd pfd{socket.fd(), POLLOUT, 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(std::min<std::int64_t>(left.count() + 1, kSliceMs)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return fail(std::strerror(errno));
    if (ready == 0) continue;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return fail(std::strerror(errno));
    if (error != 0) return fail(std::strerror(error));
    return socket;
  }
}

Result<Connection> Connect(const Connector& connector, const std::string& host, std::uint16_t port,
                           std::chrono::milliseconds connect_timeout, std::chrono::steady_clock::time_point deadline,
                           const std::stop_token& stop) {
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  };
  if (stop.stop_requested()) return common::ErrCanceled;
  if (left().count() <= 0) return Error::New(fmt::format("lookup {}: i/o timeout", host));
  auto addresses = connector.resolve(host, left(), stop);
  if (!addresses) return addresses.error();
  std::optional<Error> last;
  for (const IpAddress& address : *addresses) {
    if (stop.stop_requested()) return common::ErrCanceled;
    if (connector.check) {
      if (Status allowed = connector.check(address); !allowed) {
        last = allowed.error();
        continue;
      }
    }
    auto budget = std::min(connect_timeout, left());
    if (budget.count() <= 0) {
      last = Error::New(fmt::format("dial tcp {}: i/o timeout", address.WithPort(port)));
      break;
    }
    auto socket = connector.dial(address, port, budget, stop);
    if (socket) return Connection{std::move(*socket), address};
    last = socket.error();
  }
  if (last) return *last;
  return Error::New(fmt::format("no usable address for {}", host));
}

}  // namespace vesk::httpclient
