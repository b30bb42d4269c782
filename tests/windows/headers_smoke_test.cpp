// The host's header-only libraries compiled for Windows: Boost.Asio over
// Winsock (IOCP and AcceptEx from mswsock), Boost.URL's compiled part, fmt
// header-only.
#include <boost/asio.hpp>
#include <boost/url.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

TEST(Asio, AcceptsReadsAndAnswersOnLoopback) {
  // Everything runs on this one thread. The async calls below only start work, and their handlers
  // take turns inside io.run().
  asio::io_context io;
  // Port 0 lets the system pick a free port, which the client reads back through local_endpoint().
  // The constructor also starts listening.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket served(io), client(io);
  // The lengths matter: each async_read finishes only when its buffer is full, after 4 bytes for
  // "ping" and 2 for "ok".
  std::string request(4, '\0'), answer(2, '\0');
  acceptor.async_accept(served, [&](boost::system::error_code accepted) {
    ASSERT_FALSE(accepted) << accepted.message();
    asio::async_read(served, asio::buffer(request), [&](boost::system::error_code read, std::size_t) {
      ASSERT_FALSE(read) << read.message();
      asio::async_write(served, asio::buffer(std::string_view("ok")), [](boost::system::error_code, std::size_t) {});
    });
  });
  client.async_connect(acceptor.local_endpoint(), [&](boost::system::error_code connected) {
    ASSERT_FALSE(connected) << connected.message();
    asio::async_write(client, asio::buffer(std::string_view("ping")), [&](boost::system::error_code, std::size_t) {
      asio::async_read(client, asio::buffer(answer), [](boost::system::error_code, std::size_t) {});
    });
  });
  // Returns once no operation is pending, so both strings have their final contents here.
  io.run();
  EXPECT_EQ(request, "ping");
  EXPECT_EQ(answer, "ok");
}

TEST(BoostUrl, ParsesAndResolvesAJiraAddress) {
  auto base = boost::urls::parse_uri("https://jira.test/base/?project=AC#top");
  ASSERT_TRUE(base.has_value());
  EXPECT_EQ(base->host(), "jira.test");
  EXPECT_EQ(base->encoded_query(), "project=AC");
  boost::urls::url resolved;
  // The base path ends in a slash, so the reference is appended to /base/. The base's query and
  // fragment are dropped.
  ASSERT_TRUE(boost::urls::resolve(*base, boost::urls::parse_relative_ref("rest/api/2/search").value(), resolved));
  EXPECT_EQ(resolved.buffer(), "https://jira.test/base/rest/api/2/search");
  EXPECT_FALSE(boost::urls::parse_uri("https://jira test/").has_value());
}

// Width 6 puts two spaces before the four characters of AC-2.
TEST(HeaderOnly, FormatsWithFmt) { EXPECT_EQ(fmt::format("{:>6}|{:.2f}", "AC-2", 3.14159), "  AC-2|3.14"); }

}  // namespace
