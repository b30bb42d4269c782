#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "http/http.hpp"
#include "http_client.hpp"

namespace vesk::http {
namespace {

using testing::Client;
using namespace std::chrono_literals;

// Lets a test hold a handler inside its request until it says so.
class Gate {
 public:
  void Enter() {
    std::unique_lock lock(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void WaitEntered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool open_ = false;
};

class ServerTest : public ::testing::Test {
 protected:
  ServerTest() {
    router_->Use(Recovery());
    router_->Get("/health", [](Request&) { return Json(200, R"({"status":"ok"})"); });
    router_->Get("/query-length", [](Request& r) { return Text(200, std::to_string(r.raw_query.size())); });
    router_->Get("/peer", [](Request& r) { return Text(200, r.peer); });
    router_->Get("/nothing", [](Request&) { return Empty(204); });
    router_->Get("/unchanged", [](Request&) { return Text(304, "ignored"); });
    router_->Get("/boom", [](Request&) -> Response { throw std::runtime_error("kaput"); });
    router_->Post("/upload", [](Request& r) { return Text(200, r.body); },
                  BodyLimit{16, Json(413, R"({"error":"too large"})")});
    router_->Get("/slow", [this](Request&) {
      gate_.Enter();
      return Text(200, "slow done");
    });
  }

  ~ServerTest() override {
    gate_.Open();
    if (server_) (void)server_->Shutdown(5s);
    if (serving_.joinable()) serving_.join();
  }

  void Start(ServerConfig config = {}) {
    if (config.listen_addr.empty()) config.listen_addr = "127.0.0.1:0";
    server_ = std::make_unique<Server>(config, router_);
    auto listened = server_->Listen();
    ASSERT_TRUE(listened.ok()) << listened.error().Message();
    serving_ = std::thread([this] { served_ = server_->Serve(); });
  }

  std::uint16_t Port() const { return server_->Port(); }

  std::shared_ptr<Router> router_ = std::make_shared<Router>();
  Gate gate_;
  std::unique_ptr<Server> server_;
  std::thread serving_;
  common::Status served_;
};

TEST_F(ServerTest, ServesSeveralRequestsOnOneKeepAliveConnection) {
  Start();
  Client client(Port());
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto res = client.Get("/health");
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), R"({"status":"ok"})");
    EXPECT_EQ(res[boost::beast::http::field::content_length], "15");
    EXPECT_EQ(res[boost::beast::http::field::content_type], "application/json; charset=utf-8");
    EXPECT_TRUE(res.keep_alive());
  }
  EXPECT_TRUE(client.Get("/peer").body().starts_with("127.0.0.1:"));
}

TEST_F(ServerTest, ServesLongQueryStringsUpToTheHeaderLimit) {
  Start();
  for (std::size_t length : {std::size_t{64} << 10, std::size_t{1000000}}) {
    SCOPED_TRACE(length);
    Client client(Port());
    auto res = client.Get("/query-length?" + std::string(length, 'a'));
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), std::to_string(length));
  }
  Client client(Port());
  auto res = client.Get("/query-length?" + std::string(std::size_t{2} << 20, 'a'));
  EXPECT_EQ(res.result_int(), 431);
}

TEST_F(ServerTest, AnswersWhileTwoHundredIdleKeepAliveConnectionsStayOpen) {
  Start();
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 200; ++i) {
    idle.push_back(std::make_unique<Client>(Port()));
    ASSERT_EQ(idle.back()->Get("/health").result_int(), 200);
  }
  Client fresh(Port());
  EXPECT_EQ(fresh.Get("/health").result_int(), 200);
  EXPECT_EQ(idle.front()->Get("/health").result_int(), 200);
  EXPECT_EQ(idle.back()->Get("/health").result_int(), 200);
}

TEST_F(ServerTest, AnswersTheRouteStatusForBodiesOverItsLimitWithoutReadingThem) {
  Start();
  struct Case {
    std::string_view why, request;
  };
  const Case cases[] = {
      {"declared length over the limit, body never sent",
       "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n"},
      {"declared length over the limit with Expect",
       "POST /upload HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 1000000\r\n\r\n"},
      {"chunked body growing over the limit",
       "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n0123456789abcdef\r\n1\r\nX\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Client client(Port());
    client.Send(c.request);
    auto res = client.Read();
    EXPECT_EQ(res.result_int(), 413);
    EXPECT_EQ(res.body(), R"({"error":"too large"})");
    EXPECT_FALSE(res.keep_alive());
    EXPECT_TRUE(client.Closed());
  }
}

TEST_F(ServerTest, ReadsBodiesWithinTheLimitAndAnswersExpectContinue) {
  Start();
  Client client(Port());
  client.Send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 16\r\n\r\n0123456789abcdef");
  auto exact = client.Read();
  EXPECT_EQ(exact.result_int(), 200);
  EXPECT_EQ(exact.body(), "0123456789abcdef");

  client.Send("POST /upload HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ(client.Read().result_int(), 100);
  client.Send("hello");
  auto continued = client.Read();
  EXPECT_EQ(continued.result_int(), 200);
  EXPECT_EQ(continued.body(), "hello");
}

TEST_F(ServerTest, LeavesBodyAndLengthOutWhereTheStatusAllowsNone) {
  Start();
  Client client(Port());
  for (std::string_view target : {"/nothing", "/unchanged"}) {
    SCOPED_TRACE(target);
    auto res = client.Get(target);
    EXPECT_EQ(res.body(), "");
    EXPECT_EQ(res.count(boost::beast::http::field::content_length), 0u);
  }
  client.Send("HEAD /health HTTP/1.1\r\nHost: x\r\n\r\n");
  auto head = client.Read(true);
  EXPECT_EQ(head.result_int(), 404);
  EXPECT_EQ(head[boost::beast::http::field::content_length], "0");
  EXPECT_EQ(client.Get("/health").result_int(), 200);
}

TEST_F(ServerTest, KeepsServingAfterAHandlerThrows) {
  Start();
  Client client(Port());
  auto boom = client.Get("/boom");
  EXPECT_EQ(boom.result_int(), 500);
  EXPECT_EQ(boom.body(), "");
  EXPECT_EQ(client.Get("/health").result_int(), 200);
}

TEST_F(ServerTest, AnswersAThrowingHandlerWith500EvenWithoutRecovery) {
  auto bare = std::make_shared<Router>();
  bare->Get("/boom", [](Request&) -> Response { throw std::runtime_error("kaput"); });
  bare->Get("/health", [](Request&) { return Json(200, "{}"); });
  router_ = bare;
  Start();
  Client first(Port());
  EXPECT_EQ(first.Get("/boom").result_int(), 500);
  Client second(Port());
  EXPECT_EQ(second.Get("/health").result_int(), 200);
}

TEST_F(ServerTest, ClosesAConnectionThatSendsNoHeaderInTime) {
  Start({.listen_addr = "", .header_timeout = 200ms});
  Client silent(Port());
  EXPECT_TRUE(silent.Closed());
  Client slowpoke(Port());
  slowpoke.Send("GET /health HTTP/1.1\r\n");
  EXPECT_TRUE(slowpoke.Closed());
}

TEST_F(ServerTest, ShutdownLetsARequestInProgressFinishAndClosesIdleConnections) {
  Start();
  Client idle(Port());
  ASSERT_EQ(idle.Get("/health").result_int(), 200);
  Client busy(Port());
  busy.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  gate_.WaitEntered();

  common::Status shut;
  std::thread stopper([&] { shut = server_->Shutdown(10s); });
  EXPECT_TRUE(idle.Closed());
  // The listener closes at once: a new connection is refused from then on.
  for (int tries = 0; tries < 500; ++tries) {
    try {
      Client late(Port());
      std::this_thread::sleep_for(10ms);
    } catch (const boost::system::system_error&) {
      break;
    }
  }
  EXPECT_THROW(Client late(Port()), boost::system::system_error);

  gate_.Open();
  auto res = busy.Read();
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body(), "slow done");
  EXPECT_FALSE(res.keep_alive());
  EXPECT_TRUE(busy.Closed());
  stopper.join();
  EXPECT_TRUE(shut.ok()) << shut.error().Message();
  serving_.join();
  ASSERT_FALSE(served_.ok());
  EXPECT_TRUE(served_.error().Is(ErrServerClosed));
}

TEST_F(ServerTest, ShutdownReportsADeadlinePassedWhileARequestRuns) {
  Start();
  Client busy(Port());
  busy.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  gate_.WaitEntered();
  auto shut = server_->Shutdown(50ms);
  ASSERT_FALSE(shut.ok());
  EXPECT_TRUE(shut.error().Is(ErrShutdownDeadline));
  gate_.Open();
  EXPECT_EQ(busy.Read().result_int(), 200);
}

TEST_F(ServerTest, ReportsAnAddressInUse) {
  Start();
  Server second({.listen_addr = "127.0.0.1:" + std::to_string(Port())}, router_);
  auto listened = second.Listen();
  ASSERT_FALSE(listened.ok());
  std::string message = listened.error().Message();
  for (char& c : message) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(message.find("address already in use"), std::string::npos)
      << listened.error().Message();
  EXPECT_TRUE(listened.error().Message().starts_with("listen tcp 127.0.0.1:")) << listened.error().Message();
}

TEST(Server, RefusesMalformedListenAddresses) {
  auto router = std::make_shared<Router>();
  for (std::string_view addr : {"nonsense", "127.0.0.1", "127.0.0.1:99999", "127.0.0.1:x", "[::1", "::1:80",
                                "no-such-host.invalid:8080"}) {
    SCOPED_TRACE(addr);
    Server server({.listen_addr = std::string(addr)}, router);
    auto listened = server.Listen();
    ASSERT_FALSE(listened.ok());
    EXPECT_TRUE(listened.error().Message().starts_with("listen tcp " + std::string(addr) + ": "))
        << listened.error().Message();
  }
}

TEST_F(ServerTest, ListensOnIpv6Loopback) {
  server_ = std::make_unique<Server>(ServerConfig{.listen_addr = "[::1]:0"}, router_);
  if (!server_->Listen().ok()) GTEST_SKIP() << "no IPv6 loopback here";
  serving_ = std::thread([this] { served_ = server_->Serve(); });
  Client client(Port(), "::1");
  EXPECT_TRUE(client.Get("/peer").body().starts_with("[::1]:"));
}

TEST_F(ServerTest, ListensOnEveryInterfaceForAnEmptyHost) {
  Start({.listen_addr = ":0"});
  Client client(Port());
  EXPECT_EQ(client.Get("/peer").body().substr(0, 10), "127.0.0.1:");
}

}  // namespace
}  // namespace vesk::http
