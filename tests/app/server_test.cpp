/*
 * Exercises the page routes, RestartQueue and serve() inside the test process. The route cases
 * hand requests straight to a router in memory, while the serve() cases that expect it to run
 * start it on a second thread and talk to it over a loopback socket. There the queue is the link:
 * a handler stages a swap in it, and serve() returns that swap to its caller. The other outcomes
 * covered are an empty result after SIGTERM and an error when the address is already taken.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <future>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "app/app_internal.hpp"
#include "app/page_router.hpp"
#include "http/http.hpp"
#include "support/process.hpp"

namespace vesk::app {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

// The Host header is set after the request is built, so a caller can present a foreign one; the
// default is one that the router accepts.
http::Response Call(http::Router& router, std::string method, std::string_view target,
                    std::string_view host = "127.0.0.1:8080") {
  http::Request request = LoopbackRequest(std::move(method), target);
  request.headers.Set("Host", host);
  return router.Serve(request);
}

// A known path asked with the wrong method is a plain 404, not a 405, and HEAD is not answered
// from the GET route. A trailing slash on a known page is a 301 to the path without it.
TEST(PageRoutes, AnswerHealthTheRootRedirectAndNotFound) {
  auto router = PageRouter();
  struct Case {
    std::string_view method, target;
    int status;
    std::string_view body, location, content_type;
  };
  const Case cases[] = {
      {"GET", "/health", 200, R"({"status":"ok"})", "", "application/json; charset=utf-8"},
      {"GET", "/", 302, "<a href=\"/exceptions\">Found</a>.\n\n", "/exceptions", "text/html; charset=utf-8"},
      {"GET", "/health/", 301, "<a href=\"/health\">Moved Permanently</a>.\n\n", "/health", "text/html; charset=utf-8"},
      {"POST", "/health", 404, "", "", ""},
      {"HEAD", "/health", 404, "", "", ""},
      {"POST", "/jira/json/export", 404, "", "", ""},
      {"GET", "/no-such-page", 404, "", "", ""},
      {"GET", "/exceptions/", 301, "<a href=\"/exceptions\">Moved Permanently</a>.\n\n", "/exceptions",
       "text/html; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    http::Response got = Call(*router, std::string(c.method), c.target);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.headers.Value("Location"), c.location);
    EXPECT_EQ(got.headers.Value("Content-Type"), c.content_type);
    // Redirects with 301 are left out of the length check. An empty 404 must still state a length
    // of "0".
    if (c.status != 301) {
      EXPECT_EQ(got.headers.Value("Content-Length"), std::to_string(c.body.size()));
    }
  }
}

// The same path answers 200 under the default host, so the 403 can only come from the Host check.
TEST(PageRoutes, RefuseAForeignHostBeforeAnyHandler) {
  auto router = PageRouter();
  http::Response got = Call(*router, "GET", "/health", "attacker.example:8080");
  EXPECT_EQ(got.status, 403);
  EXPECT_EQ(got.body, R"({"error":"request refused: unexpected Host header"})");
}

TEST(RestartQueue, HoldsOneSwap) {
  RestartQueue queue;
  EXPECT_EQ(queue.TryTake(), std::nullopt);
  EXPECT_TRUE(queue.TryPut({"/opt/veskapp", "/opt/veskapp.old", "1.2.0"}));
  // A full queue refuses the newcomer and keeps what it has, which is why 1.2.0 and not 1.3.0 is
  // taken below.
  EXPECT_FALSE(queue.TryPut({"/opt/veskapp", "/opt/veskapp.old", "1.3.0"}));
  auto taken = queue.TryTake();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->Version, "1.2.0");
  EXPECT_EQ(queue.TryTake(), std::nullopt);
}

TEST(RestartQueue, WaitTakeEndsWithASwapOrAStopRequest) {
  RestartQueue queue;
  // Nobody requests a stop on this source, so only the swap can end the first wait.
  std::stop_source never;
  auto waiting = std::async(std::launch::async, [&] { return queue.WaitTake(never.get_token()); });
  // This may run before or after the other thread starts to wait; the swap has to arrive in both
  // orders.
  EXPECT_TRUE(queue.TryPut({"p", "q", "2.0.0"}));
  auto taken = waiting.get();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->Version, "2.0.0");

  std::stop_source stop;
  // The first wait emptied the queue, so here only the stop request can end the wait.
  auto stopped = std::async(std::launch::async, [&] { return queue.WaitTake(stop.get_token()); });
  stop.request_stop();
  EXPECT_EQ(stopped.get(), std::nullopt);
}

// Asks `target` on a fresh connection, retrying while the server is not yet listening.
bhttp::response<bhttp::string_body> Ask(std::uint16_t port, std::string_view method, std::string_view target) {
  // The loop ends only by returning or rethrowing. Tries 0 to 1000 each sleep 10 ms after a
  // failure, so the error gets out on the 1,002nd attempt, after about ten seconds.
  for (int tries = 0;; ++tries) {
    try {
      // The whole exchange is retried, not just the connect, and each attempt starts with a new
      // socket because a failed one is not reused.
      asio::io_context ioc;
      asio::ip::tcp::socket socket(ioc);
      socket.connect({asio::ip::make_address("127.0.0.1"), port});
      std::string request = std::string(method) + " " + std::string(target) +
                            " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nContent-Length: 0\r\n\r\n";
      asio::write(socket, asio::buffer(request));
      boost::beast::flat_buffer buffer;
      bhttp::response<bhttp::string_body> response;
      bhttp::read(socket, buffer, response);
      return response;
    } catch (const boost::system::system_error&) {
      if (tries > 1000) throw;
      std::this_thread::sleep_for(10ms);
    }
  }
}

TEST(Serve, ReturnsTheStagedUpdateAfterTheInstallAnswerWasSent) {
  const std::uint16_t port = vesk::testing::FreeLoopbackPort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  RestartQueue restarts;
  Options options;
  options.ListenAddr = addr;
  auto router = newRouter(options);
  registerPageRoutes(*router);
  // The swap is staged before the 202 has left the server, so serve() must still deliver this
  // answer before it returns.
  router->Post("/utilities/update/install", [&](http::Request&) {
    restarts.TryPut({"/opt/veskapp", "/opt/veskapp.old", "9.9.9"});
    return http::Json(202, R"({"status":"installing"})");
  });

  // A future from std::async waits in its destructor. It is declared after the queue and the
  // router so that the thread using them by reference ends first.
  auto served = std::async(std::launch::async, [&] { return serve(addr, router, restarts); });
  EXPECT_EQ(Ask(port, "GET", "/health").result_int(), 200);
  auto install = Ask(port, "POST", "/utilities/update/install");
  EXPECT_EQ(install.result_int(), 202);
  EXPECT_EQ(install.body(), R"({"status":"installing"})");

  auto result = served.get();
  ASSERT_TRUE(result.ok()) << result.error().Message();
  // There are two layers: the outer result says whether serving failed, the inner optional whether
  // a swap was staged.
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ((*result)->Version, "9.9.9");
}

TEST(Serve, ReturnsNoSwapAfterATerminateSignal) {
  const std::uint16_t port = vesk::testing::FreeLoopbackPort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  RestartQueue restarts;
  // The router is built for the same address because Ask sends the chosen port in its Host header.
  auto served = std::async(std::launch::async, [&] { return serve(addr, PageRouter(addr), restarts); });
  // An answer first shows that serve() is running. The signal goes to this whole process, which
  // SIGTERM ends by default.
  EXPECT_EQ(Ask(port, "GET", "/health").result_int(), 200);
  ::kill(::getpid(), SIGTERM);
  auto result = served.get();
  ASSERT_TRUE(result.ok()) << result.error().Message();
  EXPECT_FALSE(result->has_value());
}

TEST(Serve, FailsAtOnceWhenTheAddressIsInUse) {
  // Port 0 lets the system pick a free port, and Port() tells which. Listening alone holds the
  // address; `first` accepts nothing.
  http::Server first({.listen_addr = "127.0.0.1:0"}, std::make_shared<http::Router>());
  ASSERT_TRUE(first.Listen().ok());
  RestartQueue restarts;
  auto result = serve("127.0.0.1:" + std::to_string(first.Port()), PageRouter(), restarts);
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().Message().starts_with("server failed: listen tcp 127.0.0.1:")) << result.error().Message();
}

}  // namespace
}  // namespace vesk::app
