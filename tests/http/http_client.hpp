// A blocking HTTP/1.1 client over loopback for the server tests: raw bytes
// out, one parsed answer in.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace vesk::http::testing {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

class Client {
 public:
  explicit Client(std::uint16_t port, std::string_view host = "127.0.0.1") : socket_(ioc_) {
    socket_.connect({asio::ip::make_address(host), port});
  }
  // A client whose receive buffer holds only `receive_buffer` bytes, so that
  // an answer it does not read soon stops the server's writing.
  Client(std::uint16_t port, int receive_buffer) : socket_(ioc_) {
    socket_.open(asio::ip::tcp::v4());
    socket_.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
  }

  void Send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes.data(), bytes.size())); }

  // The next answer; `head` for an answer to HEAD, which has no body.
  bhttp::response<bhttp::string_body> Read(bool head = false) {
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(boost::none);
    parser.skip(head);
    bhttp::read(socket_, buffer_, parser);
    return parser.release();
  }

  // Reads, unparsed, until at least `bytes` have come or the connection
  // ends; how many came. Read and Get take them afterwards.
  std::size_t ReadAtLeast(std::size_t bytes) {
    boost::system::error_code ec;
    while (buffer_.size() < bytes && !ec) {
      buffer_.commit(socket_.read_some(buffer_.prepare(64 * 1024), ec));
    }
    return buffer_.size();
  }

  // Everything the server sends until it closes the connection, unparsed.
  std::string ReadAll() {
    std::string out(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    buffer_.consume(buffer_.size());
    char chunk[64 * 1024];
    boost::system::error_code ec;
    while (true) {
      std::size_t n = socket_.read_some(asio::buffer(chunk), ec);
      if (ec) break;
      out.append(chunk, n);
    }
    return out;
  }

  // Ends the sending side: the server reads the end of the stream.
  void CloseSend() { socket_.shutdown(asio::ip::tcp::socket::shutdown_send); }
  // Ends the connection both ways; from another thread too, where it ends a
  // read blocked on it.
  void Abandon() {
    boost::system::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  }
  // Closes the connection with a reset instead of an orderly end.
  void Reset() {
    socket_.set_option(asio::socket_base::linger(true, 0));
    socket_.close();
  }

  bhttp::response<bhttp::string_body> Get(std::string_view target) {
    Send("GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    return Read();
  }

  // True when the server has closed the connection (end of stream or reset)
  // with nothing more to read.
  bool Closed() {
    char byte;
    boost::system::error_code ec;
    if (buffer_.size() > 0) return false;
    socket_.read_some(asio::buffer(&byte, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

 private:
  asio::io_context ioc_;
  asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

}  // namespace vesk::http::testing
