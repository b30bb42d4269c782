// The restart's look at "/health" against loopback servers that answer it
// in the ways a starting program might, or not at all: one GET of /health
// at the listen address's host and port, and only an answer 200 counts.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <optional>
#include <string>
#include <thread>

#include "support/process.hpp"
#include "update/update_internal.hpp"

namespace vesk::update {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;

// A server at `address` for one connection: it reads the request's head,
// then sends `answer` and closes, or, without one, keeps the connection
// open until the client goes.
class OneConnection {
 public:
  OneConnection(const asio::ip::address& address, std::optional<std::string> answer)
      : acceptor_(ioc_, {address, 0}), answer_(std::move(answer)), thread_([this] { Serve(); }) {}
  ~OneConnection() { (void)Finish(); }

  std::uint16_t port() const { return port_; }

  // The head of the request it read, once the connection is over.
  const std::string& Finish() {
    if (thread_.joinable()) {
      // A look that never came would leave the accept waiting.
      boost::system::error_code ec;
      tcp::socket poke(ioc_);
      poke.connect({acceptor_.local_endpoint().address(), port_}, ec);
      poke.close(ec);
      thread_.join();
    }
    return head_;
  }

 private:
  void Serve() {
    boost::system::error_code ec;
    tcp::socket peer(ioc_);
    acceptor_.accept(peer, ec);
    if (ec) return;
    std::string read;
    const std::size_t end = asio::read_until(peer, asio::dynamic_buffer(read), "\r\n\r\n", ec);
    if (!ec) head_ = read.substr(0, end);
    if (answer_) {
      asio::write(peer, asio::buffer(*answer_), ec);
      peer.shutdown(tcp::socket::shutdown_both, ec);
      return;
    }
    char rest[256];
    while (!ec) peer.read_some(asio::buffer(rest), ec);
  }

  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = acceptor_.local_endpoint().port();
  std::optional<std::string> answer_;
  std::string head_;
  std::thread thread_;
};

// Loose enough for a loaded machine: only the silent server makes a look
// wait for its limit, and that look fails whenever it ends.
constexpr healthClient kPatient{.timeout = 20s};

std::string HealthRequest(std::string_view authority) {
  return fmt::format("GET /health HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", authority);
}

TEST(HealthLook, CountsOnlyAnAnswer200) {
  enum class Server { Answers, Silent, Absent };
  struct Case {
    std::string_view why;
    Server server;
    std::string answer;
    bool counts;
  };
  const Case cases[] = {
      {"the health answer", Server::Answers,
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\n\r\n{\"status\":\"ok\"}", true},
      {"200 over HTTP/1.0 with an empty reason", Server::Answers, "HTTP/1.0 200 \r\n\r\n", true},
      {"503 while starting", Server::Answers, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n", false},
      {"a redirect", Server::Answers, "HTTP/1.1 302 Found\r\nLocation: /health/\r\nContent-Length: 0\r\n\r\n", false},
      {"a status of four digits", Server::Answers, "HTTP/1.1 2000 OK\r\nContent-Length: 0\r\n\r\n", false},
      {"garbage", Server::Answers, "hello, whoever you are\r\n\r\n", false},
      {"a 200 whose head never ends", Server::Answers, "HTTP/1.1 200 OK\r\nContent-Length: 15\r\n", false},
      {"closed without an answer", Server::Answers, "", false},
      {"accepted and never answered", Server::Silent, "", false},
      {"refused: nothing listens", Server::Absent, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    if (c.server == Server::Absent) {
      const std::string listen = fmt::format("127.0.0.1:{}", testing::FreeLoopbackPort());
      EXPECT_FALSE(answers(kPatient, healthURL(listen)));
      continue;
    }
    std::optional<std::string> answer;
    if (c.server == Server::Answers) answer = c.answer;
    OneConnection server(asio::ip::address_v4::loopback(), answer);
    const std::string listen = fmt::format("127.0.0.1:{}", server.port());
    const healthClient client = c.server == Server::Silent ? healthClient{.timeout = 300ms} : kPatient;
    EXPECT_EQ(answers(client, healthURL(listen)), c.counts);
    EXPECT_EQ(server.Finish(), HealthRequest(listen));
  }
}

TEST(HealthLook, AsksAnUnspecifiedOrEmptyHostAtLoopback) {
  struct Case {
    std::string_view listen;  // {} stands for the port
    asio::ip::address server;
    std::string_view authority;
  };
  const Case cases[] = {
      {":{}", asio::ip::address_v4::loopback(), "127.0.0.1:{}"},
      {"0.0.0.0:{}", asio::ip::address_v4::loopback(), "127.0.0.1:{}"},
      {"[::]:{}", asio::ip::address_v6::loopback(), "[::1]:{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen);
    std::optional<OneConnection> server;
    try {
      server.emplace(c.server, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    } catch (const boost::system::system_error& e) {
      ADD_FAILURE() << "cannot listen at " << c.server.to_string() << ": " << e.what();
      continue;
    }
    const std::string listen = fmt::format(fmt::runtime(c.listen), server->port());
    EXPECT_TRUE(answers(kPatient, healthURL(listen)));
    EXPECT_EQ(server->Finish(), HealthRequest(fmt::format(fmt::runtime(c.authority), server->port())));
  }
}

TEST(HealthLook, FailsWithoutAskingWhenThePortIsNoNumber) {
  EXPECT_FALSE(answers(kPatient, healthURL("127.0.0.1:http")));
}

}  // namespace
}  // namespace vesk::update
