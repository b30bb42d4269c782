// Addresses, the system's resolver and dialer, and the connection rule.
#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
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

namespace {

IpAddress FromNet(const platform::NetAddress& address) {
  if (address.v4) return IpAddress::V4({address.bytes[0], address.bytes[1], address.bytes[2], address.bytes[3]});
  return IpAddress::V6(address.bytes);
}

platform::NetAddress ToNet(const IpAddress& address) {
  platform::NetAddress out;
  out.v4 = address.IsV4();
  // Bytes() yields 4 or 16 bytes, so a v4 address fills just the front of the platform's array,
  // where FromNet reads it back.
  std::vector<std::uint8_t> bytes = address.Bytes();
  std::copy(bytes.begin(), bytes.end(), out.bytes.begin());
  return out;
}

}  // namespace

std::optional<IpAddress> IpAddress::Parse(std::string_view text) {
  auto parsed = platform::ParseNetAddress(std::string(text));
  if (!parsed) return std::nullopt;
  return FromNet(*parsed);
}

IpAddress IpAddress::V4(std::array<std::uint8_t, 4> bytes) {
  IpAddress out;
  std::copy(bytes.begin(), bytes.end(), out.bytes_.begin());
  return out;
}

IpAddress IpAddress::V6(std::array<std::uint8_t, 16> bytes) {
  IpAddress out;
  // V4() leaves the family flag at its default, so this builder has to clear it. Bytes() and
  // WithPort() branch on the flag.
  out.v4_ = false;
  out.bytes_ = bytes;
  return out;
}

std::vector<std::uint8_t> IpAddress::Bytes() const {
  return std::vector<std::uint8_t>(bytes_.begin(), bytes_.begin() + (v4_ ? 4 : 16));
}

std::string IpAddress::ToString() const { return platform::FormatNetAddress(ToNet(*this)); }

std::string IpAddress::WithPort(std::uint16_t port) const {
  // A v6 address has colons of its own, so brackets keep the port apart: ::1 with port 80 gives
  // [::1]:80.
  return v4_ ? fmt::format("{}:{}", ToString(), port) : fmt::format("[{}]:{}", ToString(), port);
}

Socket::~Socket() {
  if (fd_ != platform::kNoSocket) (void)platform::CloseSocket(fd_);
}

Socket& Socket::operator=(Socket&& other) noexcept {
  // Without this test, a self-move would close the descriptor and then go on holding its number.
  if (this != &other) {
    if (fd_ != platform::kNoSocket) (void)platform::CloseSocket(fd_);
    // The source is left at kNoSocket, so its destructor doesn't close the descriptor now owned
    // here.
    fd_ = std::exchange(other.fd_, platform::kNoSocket);
  }
  return *this;
}

// Compares in the platform's form, port first. An address that EndpointOf can't read matches
// nothing.
bool SameEndpoint(const void* a, std::size_t a_length, const IpAddress& address, std::uint16_t port) {
  auto endpoint = platform::EndpointOf(a, a_length);
  return endpoint && endpoint->port == port && endpoint->address == ToNet(address);
}

namespace {

// The lookup's outcome, shared with the thread that asks the system, which
// may outlive a caller that stopped waiting.
struct Lookup {
  std::mutex mu;
  // The wait that takes a stop token exists on condition_variable_any, not on plain
  // condition_variable.
  std::condition_variable_any done_cv;
  // Guarded by mu, and set after failed and addresses, so a waiter that sees true may read both.
  bool done = false;
  std::optional<Error> failed;
  std::vector<IpAddress> addresses;
};

}  // namespace

Result<std::vector<IpAddress>> SystemResolve(const std::string& host, std::chrono::milliseconds timeout,
                                             const std::stop_token& stop) {
  // A literal address needs no thread, and neither the timeout nor the stop token is consulted for
  // it.
  if (auto literal = IpAddress::Parse(host)) return std::vector<IpAddress>{*literal};
  auto lookup = std::make_shared<Lookup>();
  // Captures by value: the detached thread keeps its own share of the lookup and its own copy of
  // host, since the caller's frame may be gone.
  std::thread([lookup, host] {
    auto found = platform::LookUpHost(host, false);
    std::vector<IpAddress> addresses;
    if (found) {
      for (const platform::NetAddress& net : *found) {
        IpAddress address = FromNet(net);
        // Drops repeats but keeps the system's order: A, B, A becomes A, B, so Connect doesn't
        // dial A twice.
        if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) addresses.push_back(address);
      }
    }
    // Locked only once the slow system call is over, so a waiter can time out or be stopped
    // meanwhile.
    std::lock_guard lock(lookup->mu);
    if (!found) lookup->failed = found.error();
    lookup->addresses = std::move(addresses);
    lookup->done = true;
    lookup->done_cv.notify_all();
  }).detach();

  std::unique_lock lock(lookup->mu);
  // False means the lookup is still not done, through either a stop or the timeout; the token
  // tells which. A result that is ready wins over a stop.
  if (!lookup->done_cv.wait_for(lock, stop, timeout, [&] { return lookup->done; })) {
    if (stop.stop_requested()) return common::Wrap(common::ErrCanceled, "lookup " + host);
    return Error::New(fmt::format("lookup {}: i/o timeout", host));
  }
  if (lookup->failed) return Error::New(fmt::format("lookup {}: {}", host, lookup->failed->Message()));
  return std::move(lookup->addresses);
}

Result<Socket> SystemDial(const IpAddress& address, std::uint16_t port, std::chrono::milliseconds timeout,
                          const std::stop_token& stop) {
  const std::string target = address.WithPort(port);
  if (stop.stop_requested()) return common::Wrap(common::ErrCanceled, "dial tcp " + target);
  auto connected = platform::ConnectSocket({ToNet(address), port}, timeout, stop);
  if (connected) return Socket(*connected);
  // Cancellation stays recognisable as ErrCanceled, while other failures are reduced to text
  // naming the target.
  if (connected.error().Is(common::ErrCanceled)) return common::Wrap(common::ErrCanceled, "dial tcp " + target);
  return Error::New(fmt::format("dial tcp {}: {}", target, connected.error().Message()));
}

Result<Connection> Connect(const Connector& connector, const std::string& host, std::uint16_t port,
                           std::chrono::milliseconds connect_timeout, std::chrono::steady_clock::time_point deadline,
                           const std::stop_token& stop) {
  auto left = [&] {
    // Rounds toward zero, so 0.9 ms left counts as 0 and is treated as expired.
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  };
  if (stop.stop_requested()) return common::ErrCanceled;
  if (left().count() <= 0) return Error::New(fmt::format("lookup {}: i/o timeout", host));
  auto addresses = connector.resolve(host, left(), stop);
  if (!addresses) return addresses.error();
  std::optional<Error> last;
  for (const IpAddress& address : *addresses) {
    if (stop.stop_requested()) return common::ErrCanceled;
    // Runs on the very address dialed next, with no second lookup between. A refusal skips that
    // address alone; an unset check admits all.
    if (connector.check) {
      if (Status allowed = connector.check(address); !allowed) {
        last = allowed.error();
        continue;
      }
    }
    // Each attempt gets the smaller limit: with a 5000 ms connect timeout and 1200 ms left, it
    // gets 1200.
    auto budget = std::min(connect_timeout, left());
    if (budget.count() <= 0) {
      last = Error::New(fmt::format("dial tcp {}: i/o timeout", address.WithPort(port)));
      break;
    }
    auto socket = connector.dial(address, port, budget, stop);
    if (socket) return Connection{std::move(*socket), address};
    last = socket.error();
  }
  // The latest failure is the one reported, replacing earlier ones. The message below is reached
  // when the resolver returned an empty list.
  if (last) return *last;
  return Error::New(fmt::format("no usable address for {}", host));
}

}  // namespace vesk::httpclient
