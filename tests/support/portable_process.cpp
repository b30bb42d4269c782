// The parts of process.hpp that every platform's tests use.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdlib>
#include <stdexcept>

#include "support/process.hpp"

namespace vesk::testing {

// Port 0 lets the system pick a free port. The acceptor closes on return, so the caller can bind
// the number, but nothing reserves it.
std::uint16_t FreeLoopbackPort() {
  namespace asio = boost::asio;
  asio::io_context ioc;
  asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::address_v4::loopback(), 0});
  return acceptor.local_endpoint().port();
}

std::string VeskappPath() {
  const char* path = std::getenv("VESKAPP");
  // Only an unset variable throws; an empty one is returned.
  if (path == nullptr) throw std::runtime_error("VESKAPP is not set");
  return path;
}

}  // namespace vesk::testing
