// How the request loop takes a body off its connection: in pieces as large
// as the socket offers, not in the few hundred bytes left after a header.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/asio/buffers_iterator.hpp>
#include <gtest/gtest.h>

#include "http/connection_internal.hpp"
#include "http/http.hpp"

namespace vesk::http {
namespace {

// A connection whose whole input is already there: each read takes as much
// as the reader makes room for, and the room offered while a body is read
// is noted.
class BufferedTransport : public internal::ThrowOnError<BufferedTransport> {
 public:
  using ThrowOnError::read_some;
  using ThrowOnError::write_some;

  explicit BufferedTransport(std::string_view input) : rest_(input) {}

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    if (rest_.empty()) {
      ec = boost::asio::error::eof;
      return 0;
    }
    if (phase_ == internal::ReadPhase::Body) {
      smallest_body_room_ = std::min(smallest_body_room_, boost::asio::buffer_size(buffers));
      ++body_reads_;
    }
    std::size_t n = boost::asio::buffer_copy(buffers, boost::asio::buffer(rest_.data(), rest_.size()));
    rest_.remove_prefix(n);
    return n;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, boost::system::error_code&) {
    written_.append(boost::asio::buffers_begin(buffers), boost::asio::buffers_end(buffers));
    return boost::asio::buffer_size(buffers);
  }
  template <class Buffers>
  std::size_t write_some_or_stall(const Buffers& buffers, std::chrono::milliseconds, boost::system::error_code& ec) {
    return write_some(buffers, ec);
  }

  bool Wait(bool) { return requests_++ < 1; }
  void Reading(internal::ReadPhase phase) { phase_ = phase; }
  bool Closing() const { return false; }
  bool TimedOut() const { return false; }
  bool Evicted() const { return false; }
  std::stop_token Answering(bool) { return {}; }
  void Answered() {}

  std::size_t smallest_body_room() const { return smallest_body_room_; }
  int body_reads() const { return body_reads_; }
  const std::string& written() const { return written_; }

 private:
  std::string_view rest_;
  internal::ReadPhase phase_ = internal::ReadPhase::None;
  std::size_t smallest_body_room_ = std::numeric_limits<std::size_t>::max();
  int body_reads_ = 0;
  int requests_ = 0;
  std::string written_;
};

std::string Chunked(const std::string& body, std::size_t piece) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    std::size_t n = std::min(piece, body.size() - at);
    out += fmt::format("{:x}\r\n", n) + body.substr(at, n) + "\r\n";
  }
  return out + "0\r\n\r\n";
}

TEST(RequestReader, TakesABodyInPiecesAsLargeAsTheSocketOffers) {
  const std::string body(1 << 20, 'x');
  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"a declared length",
       fmt::format("POST /import HTTP/1.1\r\nHost: a\r\nContent-Length: {}\r\n\r\n", body.size()) + body},
      {"chunks of 256 KiB",
       "POST /import HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(body, 256 * 1024)},
  };
  Router router;
  router.Post(
      "/import", [](Request& q) { return Text(200, std::to_string(q.body.size())); },
      BodyLimit{.max_bytes = 8 << 20, .answer = Empty(413)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BufferedTransport transport(c.request);
    (void)internal::ServeRequests(transport, router, {.header_limit = 64 * 1024}, "127.0.0.1:1");
    ASSERT_NE(transport.written().find(fmt::format("\r\n\r\n{}", body.size())), std::string::npos)
        << transport.written();
    ASSERT_GT(transport.body_reads(), 0);
    // Under Wine every receive is a trip through its socket layer: a body
    // taken 512 bytes at a time reads at a few MB a second.
    EXPECT_GE(transport.smallest_body_room(), std::size_t{32 * 1024});
  }
}

}  // namespace
}  // namespace vesk::http
