#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "http/http.hpp"
#include "http_client.hpp"
#include "platform/platform.hpp"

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

// Counts handlers in. Not std::latch: in the Windows build's C++ library a
// wait reads the count and then sleeps on a condition variable whose lock
// count_down's notify never takes, so a count_down in between goes unheard
// and the test sleeps for ever.
class CountDown {
 public:
  explicit CountDown(int count) : left_(count) {}
  void Arrive() {
    std::lock_guard lock(mu_);
    if (--left_ == 0) cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return left_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int left_;
};

// A clock that moves only when the test moves it, so that what the server
// decides by how long something took does not depend on the machine's load.
// Shared with the server, whose connection threads may outlive the test.
class TestClock {
 public:
  std::function<std::chrono::steady_clock::time_point()> Reader() const {
    return [now = now_] {
      return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(now->load()));
    };
  }
  void Advance(std::chrono::milliseconds by) {
    *now_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(by).count();
  }

 private:
  std::shared_ptr<std::atomic<std::chrono::steady_clock::rep>> now_ =
      std::make_shared<std::atomic<std::chrono::steady_clock::rep>>(
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::hours(1)).count());
};

// The status of a GET on `client`'s connection; none when the connection
// was closed under it.
std::optional<int> TryGet(Client& client, std::string_view target) {
  try {
    return client.Get(target).result_int();
  } catch (const boost::system::system_error&) {
    return std::nullopt;
  }
}

class ServerTest : public ::testing::Test {
 protected:
  ServerTest() {
    router_->Use(RequestLogger(fileno(log_)));
    router_->Use(Recovery());
    router_->Get("/health", [](Request&) { return Json(200, R"({"status":"ok"})"); });
    router_->Get("/query-length", [](Request& r) { return Text(200, std::to_string(r.raw_query.size())); });
    router_->Get("/peer", [](Request& r) { return Text(200, r.peer); });
    router_->Get("/nothing", [](Request&) { return Empty(204); });
    router_->Get("/unchanged", [](Request&) { return Text(304, "ignored"); });
    router_->Get("/boom", [](Request&) -> Response { throw std::runtime_error("kaput"); });
    router_->Post(
        "/upload", [](Request& r) { return Text(200, r.body); }, BodyLimit{16, Json(413, R"({"error":"too large"})")});
    router_->Get("/slow", [this](Request&) {
      gate_.Enter();
      return Text(200, "slow done");
    });
    router_->Put("/items/:id", [](Request& r) { return Text(200, r.body); });
    router_->Delete("/items/:id", [](Request&) { return Empty(204); });
    router_->Post(
        "/import", [](Request& r) { return Text(200, r.body); },
        BodyLimit{.max_bytes = 1024,
                  .answer = Json(413, R"({"error":"too large"})"),
                  .unreadable = [](std::string_view cause) {
                    return Json(400, R"({"error":"unreadable: )" + std::string(cause) + "\"}");
                  }});
  }

  // What the request logger has written so far.
  std::string LogText() {
    std::fflush(log_);
    std::string text;
    char chunk[4096];
    std::rewind(log_);
    while (std::size_t n = std::fread(chunk, 1, sizeof chunk, log_)) text.append(chunk, n);
    return text;
  }

  ~ServerTest() override {
    gate_.Open();
    if (server_) (void)server_->Shutdown(5s);
    if (serving_.joinable()) serving_.join();
    std::fclose(log_);
  }

  void Start(ServerConfig config = {}) {
    if (config.listen_addr.empty()) config.listen_addr = "127.0.0.1:0";
    server_ = std::make_unique<Server>(config, router_);
    auto listened = server_->Listen();
    ASSERT_TRUE(listened.ok()) << listened.error().Message();
    serving_ = std::thread([this] { served_ = server_->Serve(); });
  }

  std::uint16_t Port() const { return server_->Port(); }

  std::FILE* log_ = std::tmpfile();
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

// Beast's own field table throws on a value of 64 KiB or more; nothing a
// client sends within the header limit may end the process.
TEST_F(ServerTest, ServesEveryHeaderFieldWithinTheHeaderLimit) {
  Start();
  struct Case {
    std::string_view why;
    std::string field;
    int status;
  };
  const Case cases[] = {
      {"value of 65,533 bytes", "X-Big: " + std::string(65533, 'a'), 200},
      {"value of 65,534 bytes", "X-Big: " + std::string(65534, 'a'), 200},
      {"value of 200,000 bytes", "Cookie: " + std::string(200000, 'c'), 200},
      {"name of 70,000 bytes", std::string(70000, 'N') + ": x", 200},
      {"value past the header limit", "X-Big: " + std::string(std::size_t{2} << 20, 'a'), 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Client client(Port());
    client.Send("GET /health HTTP/1.1\r\nHost: x\r\n" + c.field + "\r\n\r\n");
    EXPECT_EQ(client.Read().result_int(), c.status);
    Client second(Port());
    EXPECT_EQ(second.Get("/health").result_int(), 200);
  }
}

TEST_F(ServerTest, RefusesADeclaredLengthPastTheCapOnEveryKindOfRoute) {
  Start();
  struct Case {
    std::string_view request;
    std::string_view body;
  };
  const Case cases[] = {
      {"GET /health HTTP/1.1", ""},
      {"PUT /items/AC-1 HTTP/1.1", ""},
      {"DELETE /items/AC-1 HTTP/1.1", ""},
      {"POST /nowhere HTTP/1.1", ""},
      {"POST /import HTTP/1.1", R"({"error":"too large"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    Client client(Port());
    client.Send(std::string(c.request) + "\r\nHost: x\r\nContent-Length: 50000000000\r\n\r\n");
    auto res = client.Read();
    EXPECT_EQ(res.result_int(), 413);
    EXPECT_EQ(res.body(), c.body);
    EXPECT_TRUE(client.Closed());
  }
  // The default cap itself: one byte more is refused the same way.
  Client over(Port());
  over.Send("PUT /items/a HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kDefaultBodyMaxBytes + 1) +
            "\r\n\r\n");
  EXPECT_EQ(over.Read().result_int(), 413);
  Client after(Port());
  EXPECT_EQ(after.Get("/health").result_int(), 200);
}

TEST_F(ServerTest, CountsAChunkedBodyAgainstTheDefaultCapAsItArrives) {
  Start();
  Client client(Port());
  client.Send("PUT /items/a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  const std::string chunk(std::size_t{1} << 20, 'z');
  const std::string framed = fmt::format("{:x}\r\n{}\r\n", chunk.size(), chunk);
  boost::system::error_code ec;
  for (int i = 0; i < 40 && !ec; ++i) {
    try {
      client.Send(framed);
    } catch (const boost::system::system_error& e) {
      ec = e.code();  // the server answered and stopped reading
    }
  }
  EXPECT_EQ(client.Read().result_int(), 413);
}

TEST_F(ServerTest, AnswersABodyThatCannotBeReadWith400AndALogLine) {
  Start();
  struct Case {
    std::string_view why;
    std::string_view framing;  // header fields after Host, then the body
    bool close_send;
  };
  const Case cases[] = {
      {"chunk size that is no number", "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", false},
      {"chunk size that overflows", "Transfer-Encoding: chunked\r\n\r\nffffffffffffffffffffff\r\nabc\r\n0\r\n\r\n",
       false},
      {"negative chunk size", "Transfer-Encoding: chunked\r\n\r\n-5\r\nabc\r\n0\r\n\r\n", false},
      {"chunk without its CRLF", "Transfer-Encoding: chunked\r\n\r\n3\r\nabcX0\r\n\r\n", false},
      {"half-closed before the declared length", "Content-Length: 100\r\n\r\n{\"name\"", true},
      {"half-closed inside a chunk", "Transfer-Encoding: chunked\r\n\r\n10\r\nabc", true},
  };
  for (std::string_view path : {"/items/a", "/import"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(path) + ": " + std::string(c.why));
      std::string before = LogText();
      Client client(Port());
      std::string method = path == "/import" ? "POST" : "PUT";
      client.Send(method + " " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n" + std::string(c.framing));
      if (c.close_send) client.CloseSend();
      auto res = client.Read();
      EXPECT_EQ(res.result_int(), 400);
      if (path == "/import") {
        EXPECT_TRUE(res.body().starts_with(R"({"error":"unreadable: )")) << res.body();
        EXPECT_TRUE(res.body().find(c.close_send ? "unexpected EOF" : "malformed chunked encoding") !=
                    std::string::npos)
            << res.body();
      } else {
        EXPECT_EQ(res.body(), "");
      }
      EXPECT_FALSE(res.keep_alive());
      EXPECT_TRUE(client.Closed());
      std::string logged = LogText().substr(before.size());
      EXPECT_NE(logged.find("| 400 |"), std::string::npos) << logged;
      EXPECT_NE(logged.find(method), std::string::npos) << logged;
    }
  }
}

TEST_F(ServerTest, ClosesABodyThatStopsMovingAndKeepsServingMeanwhile) {
  TestClock clock;
  Start({.listen_addr = "", .body_idle_timeout = 400ms, .clock = clock.Reader()});
  Client stalled(Port());
  stalled.Send("PUT /items/a HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{");
  // A body that keeps moving is never cut, however long it takes in all.
  Client trickle(Port());
  trickle.Send("PUT /items/b HTTP/1.1\r\nHost: x\r\nContent-Length: 8\r\n\r\n");
  for (char c : std::string_view("12345678")) {
    Client probe(Port());
    EXPECT_EQ(probe.Get("/health").result_int(), 200);
    clock.Advance(100ms);
    trickle.Send(std::string_view(&c, 1));
  }
  auto moved = trickle.Read();
  EXPECT_EQ(moved.result_int(), 200);
  EXPECT_EQ(moved.body(), "12345678");
  // The stalled body's clock started whenever its thread came to read it;
  // time goes on until the server closes it.
  auto closed = std::async(std::launch::async, [&] { return stalled.Closed(); });
  for (int step = 0; step < 1000 && closed.wait_for(20ms) != std::future_status::ready; ++step) clock.Advance(100ms);
  ASSERT_EQ(closed.wait_for(0s), std::future_status::ready) << "ten minutes of the server's clock went by";
  EXPECT_TRUE(closed.get());
  EXPECT_EQ(stalled.ReadAll(), "") << "a socket shut by the clock carries no answer";
}

TEST_F(ServerTest, LeavesConnectionsPastTheCeilingInTheListenQueueWhileEveryHandlerRuns) {
  Start({.listen_addr = "", .max_connections = 3});
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<Client>(Port()));
    held.back()->Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  gate_.WaitEntered();
  std::this_thread::sleep_for(300ms);  // every one of the three is inside its handler
  // Connected by the kernel, served only once a place is free: a running
  // handler is never cut short to make room.
  Client waiting(Port());
  waiting.Send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto answer = std::async(std::launch::async, [&] { return waiting.ReadAll(); });
  EXPECT_EQ(answer.wait_for(300ms), std::future_status::timeout);
  gate_.Open();
  for (auto& client : held) EXPECT_EQ(client->Read().body(), "slow done");
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
  std::string raw = answer.get();
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 200 OK\r\n")) << raw.substr(0, 80);
}

// A route that reads only a prefix of its body gets the body cut at its cap
// instead of a refusal; what follows is never read and the connection closes.
TEST_F(ServerTest, CutsABodyAtTheCapOfARouteThatReadsToIt) {
  router_->Post(
      "/prefix", [](Request& r) { return Text(200, r.body + (r.body_cut ? " (cut)" : "")); },
      BodyLimit{.max_bytes = 16, .read_to_cap = true});
  Start();
  struct Case {
    std::string_view why;
    // Header fields after Host, the blank line and the body; a body that
    // stops at the cap shows that a cut does not wait for the rest.
    std::string framing;
    std::string answer;
    bool keep_alive;
  };
  const Case cases[] = {
      {"a declared length past the cap", "Content-Length: 40\r\n\r\n0123456789abcdef", "0123456789abcdef (cut)", false},
      {"a declared length past the cap, all sent", "Content-Length: 20\r\n\r\n0123456789abcdefWXYZ",
       "0123456789abcdef (cut)", false},
      {"a chunked body past the cap", "Transfer-Encoding: chunked\r\n\r\n14\r\n0123456789abcdefWXYZ\r\n0\r\n\r\n",
       "0123456789abcdef (cut)", false},
      {"a body of the cap itself", "Content-Length: 16\r\n\r\n0123456789abcdef", "0123456789abcdef", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Client client(Port());
    client.Send("POST /prefix HTTP/1.1\r\nHost: x\r\n" + c.framing);
    auto res = client.Read();
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), c.answer);
    EXPECT_EQ(res.keep_alive(), c.keep_alive);
  }
}

// What `read` of `client` returns. A connection the server neither answers
// nor closes would hang the test: after a minute the wait fails, naming
// `what`, and the client's own end is closed to end the read.
template <class Read>
auto Within(Client& client, std::string_view what, Read read) {
  auto done = std::async(std::launch::async, read);
  if (done.wait_for(1min) != std::future_status::ready) {
    ADD_FAILURE() << what << ": neither answered nor closed by the server within a minute";
    client.Abandon();
  }
  return done.get();
}

// At the ceiling a newcomer takes the place of the connection that has been
// quiet the longest, whatever it waits for: a kept-alive client's next
// request or the rest of an upload. A stalled upload is told 408.
TEST_F(ServerTest, MakesRoomAtTheCeilingByClosingTheQuietestConnection) {
  enum Kind { KeptAlive, Upload };
  struct Case {
    std::string_view why;
    std::array<Kind, 3> quietest_first;
  };
  const Case cases[] = {
      {"an upload stalled long ago goes before kept-alive connections paused since", {Upload, KeptAlive, KeptAlive}},
      {"a kept-alive connection paused long ago goes before uploads stalled since", {KeptAlive, Upload, Upload}},
      {"the oldest of stalled uploads", {Upload, Upload, Upload}},
      {"the oldest of kept-alive connections", {KeptAlive, KeptAlive, KeptAlive}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TestClock clock;
    Start({.listen_addr = "", .max_connections = 3, .clock = clock.Reader()});
    std::vector<std::unique_ptr<Client>> held;
    for (Kind kind : c.quietest_first) {
      held.push_back(std::make_unique<Client>(Port()));
      if (kind == KeptAlive) {
        ASSERT_EQ(held.back()->Get("/health").result_int(), 200);
      } else {
        // The interim answer shows that the server has read the header and
        // waits for the body, whose last byte it has then received.
        held.back()->Send(
            "PUT /items/a HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nConnection: close\r\nExpect: 100-continue\r\n\r\n");
        ASSERT_EQ(held.back()->Read().result_int(), 100);
      }
      clock.Advance(2s);
    }
    Client newcomer(Port());
    EXPECT_EQ(Within(newcomer, "the newcomer", [&] { return TryGet(newcomer, "/health"); }), 200);
    // The others first: each answers at once whether it was kept, where a
    // victim that was spared would leave its reader waiting.
    bool others_kept = true;
    for (std::size_t i = 1; i < held.size(); ++i) {
      SCOPED_TRACE(i);
      Client& other = *held[i];
      if (c.quietest_first[i] == KeptAlive) {
        std::optional<int> status = Within(other, "a kept-alive connection", [&] { return TryGet(other, "/health"); });
        EXPECT_EQ(status, 200);
        others_kept = others_kept && status == 200;
      } else {
        other.Send("done");
        std::string raw = Within(other, "an upload", [&] { return other.ReadAll(); }).substr(0, 80);
        EXPECT_TRUE(raw.starts_with("HTTP/1.1 200 OK\r\n")) << raw;
        others_kept = others_kept && raw.starts_with("HTTP/1.1 200 OK\r\n");
      }
    }
    Client& victim = *held[0];
    if (others_kept && c.quietest_first[0] == KeptAlive) {
      EXPECT_TRUE(Within(victim, "the kept-alive victim", [&] { return victim.Closed(); }));
      EXPECT_EQ(victim.ReadAll(), "") << "between requests there is nothing to answer";
    } else if (others_kept) {
      std::string raw = Within(victim, "the upload to close", [&] { return victim.ReadAll(); });
      EXPECT_TRUE(raw.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << raw.substr(0, 80);
    }
    (void)server_->Shutdown(1s);
    serving_.join();
    server_.reset();
  }
}

// With room for exactly one more, the next connection is served without
// closing any other, however long the others have been quiet.
TEST_F(ServerTest, TakesTheLastPlaceUnderTheCeilingWithoutClosingAnyone) {
  TestClock clock;
  // The header clock of a kept-alive connection runs while it waits: a year,
  // so that the hour the clock moves does not close them by itself.
  Start({.listen_addr = "", .header_timeout = 8760h, .max_connections = 3, .clock = clock.Reader()});
  std::vector<std::unique_ptr<Client>> kept;
  for (int i = 0; i < 2; ++i) {
    kept.push_back(std::make_unique<Client>(Port()));
    ASSERT_EQ(kept.back()->Get("/health").result_int(), 200);
  }
  clock.Advance(1h);
  Client last(Port());
  EXPECT_EQ(last.Get("/health").result_int(), 200);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(TryGet(*kept[i], "/health"), 200);
  }
}

// A handler running long past the quiet mark at the ceiling keeps its
// connection: the newcomer waits in the listen queue until one is done.
TEST_F(ServerTest, NeverClosesAConnectionWhoseHandlerRunsToMakeRoom) {
  CountDown entered(2);
  router_->Get("/held", [&](Request&) {
    entered.Arrive();
    gate_.Enter();
    return Text(200, "held done");
  });
  TestClock clock;
  Start({.listen_addr = "", .max_connections = 2, .clock = clock.Reader()});
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<Client>(Port()));
    held.back()->Send("GET /held HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  entered.Wait();
  clock.Advance(1h);
  Client waiting(Port());
  waiting.Send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto answer = std::async(std::launch::async, [&] { return waiting.ReadAll(); });
  // The watchdog looks for room every tenth of a second: several looks.
  EXPECT_EQ(answer.wait_for(500ms), std::future_status::timeout) << "answered while every handler ran";
  gate_.Open();
  for (std::size_t i = 0; i < held.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(held[i]->Read().body(), "held done");
    EXPECT_EQ(TryGet(*held[i], "/health"), 200) << "the connection was closed for the newcomer";
  }
  // Their clients leave, which makes room.
  held.clear();
  std::string raw = answer.get();
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 200 OK\r\n")) << raw.substr(0, 80);
}

// The connection that could have been closed for the next newcomer starts a
// request before that newcomer comes: the newcomer waits for a place, never
// served beyond the ceiling, and is served once a client leaves.
TEST_F(ServerTest, KeepsANewcomerWaitingWhenTheConnectionToCloseGotBusy) {
  CountDown entered(1);
  router_->Get("/held", [&](Request&) {
    entered.Arrive();
    gate_.Enter();
    return Text(200, "held done");
  });
  TestClock clock;
  // A year of header clock: the hour the clock moves must not close `busy`
  // while it waits for its next request.
  Start({.listen_addr = "", .header_timeout = 8760h, .max_connections = 2, .clock = clock.Reader()});
  Client busy(Port());
  ASSERT_EQ(TryGet(busy, "/health"), 200);
  clock.Advance(1h);
  // The last place, taken while `busy` is quiet enough to make room later.
  auto fresh = std::make_unique<Client>(Port());
  ASSERT_EQ(TryGet(*fresh, "/health"), 200);
  busy.Send("GET /held HTTP/1.1\r\nHost: x\r\n\r\n");
  entered.Wait();
  Client waiting(Port());
  waiting.Send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto answer = std::async(std::launch::async, [&] { return waiting.ReadAll(); });
  // The watchdog looks for room every tenth of a second: several looks.
  EXPECT_EQ(answer.wait_for(500ms), std::future_status::timeout) << "served beyond the ceiling";
  gate_.Open();
  EXPECT_EQ(busy.Read().body(), "held done");
  // Its client leaves, which makes room.
  fresh.reset();
  std::string raw = Within(waiting, "the newcomer", [&] { return answer.get(); });
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 200 OK\r\n")) << raw.substr(0, 80);
  EXPECT_EQ(TryGet(busy, "/health"), 200) << "the busy connection was closed for the newcomer";
}

// Moves `clock` on by `step` until `done` is ready. When that never comes
// it shuts the server down, which ends a request waiting for it, and fails.
template <class T>
bool AdvanceUntil(std::future<T>& done, TestClock& clock, std::chrono::milliseconds step, Server& server) {
  // However slowly a loaded machine lets the server catch up, the clock
  // moves on until it does; the bound only ends a hang.
  const auto give_up = std::chrono::steady_clock::now() + 5min;
  while (done.wait_for(20ms) != std::future_status::ready && std::chrono::steady_clock::now() < give_up) {
    clock.Advance(step);
  }
  if (done.wait_for(0s) == std::future_status::ready) return true;
  ADD_FAILURE() << "still waiting after five minutes of moving the server's clock";
  (void)server.Shutdown(100ms);
  return false;
}

// Holds `count` uploads that stall after their first byte of body, and opens
// a new one for every one the server closes, until destroyed.
class StalledUploads {
 public:
  StalledUploads(std::uint16_t port, int count) : port_(port) {
    for (int i = 0; i < count; ++i) slots_.push_back(std::make_unique<Slot>(ioc_));
    for (auto& slot : slots_) Open(*slot, true);
    runner_ = std::thread([this] { ioc_.run(); });
  }
  ~StalledUploads() {
    boost::asio::post(ioc_, [this] {
      stopping_ = true;
      for (auto& slot : slots_) {
        boost::system::error_code ec;
        slot->socket.close(ec);
      }
    });
    runner_.join();
  }
  // Waits until every upload has been sent once.
  void WaitHeld() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return sent_ >= slots_.size(); });
  }
  std::size_t Reopened() {
    std::lock_guard lock(mu_);
    return reopened_;
  }
  // Waits until the server has closed one of them; false when it has not
  // after `bound`, which only ends a hang.
  bool WaitReopened(std::chrono::minutes bound) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return reopened_ > 0; });
  }

 private:
  struct Slot {
    explicit Slot(boost::asio::io_context& ioc) : socket(ioc) {}
    boost::asio::ip::tcp::socket socket;
    char sink[512];
  };
  static constexpr std::string_view kHead = "PUT /items/a HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{";

  void Open(Slot& slot, bool first) {
    boost::system::error_code ignored;
    slot.socket.close(ignored);
    slot.socket.async_connect({boost::asio::ip::make_address("127.0.0.1"), port_},
                              [this, &slot, first](auto connected) {
                                if (stopping_) return;
                                if (connected) return Open(slot, first);
                                boost::asio::async_write(slot.socket, boost::asio::buffer(kHead.data(), kHead.size()),
                                                         [this, &slot, first](auto sent, std::size_t) {
                                                           if (stopping_) return;
                                                           if (sent) return Open(slot, first);
                                                           {
                                                             std::lock_guard lock(mu_);
                                                             if (first) ++sent_;
                                                             cv_.notify_all();
                                                           }
                                                           Drain(slot);
                                                         });
                              });
  }
  // Reads whatever comes (a 408) until the server closes, then opens anew.
  void Drain(Slot& slot) {
    slot.socket.async_read_some(boost::asio::buffer(slot.sink), [this, &slot](auto ec, std::size_t) {
      if (stopping_) return;
      if (!ec) return Drain(slot);
      {
        std::lock_guard lock(mu_);
        ++reopened_;
        cv_.notify_all();
      }
      Open(slot, false);
    });
  }

  const std::uint16_t port_;
  boost::asio::io_context ioc_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::thread runner_;
  bool stopping_ = false;  // on the runner only
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t sent_ = 0;
  std::size_t reopened_ = 0;
};

// A page in use keeps its connection at the ceiling however many stalled
// uploads a client holds and re-opens: a client that pauses 50 ms between
// requests is never the one quiet the longest past the mark. The ceiling
// comes from a lowered open-file limit, as on a machine with a low one.
TEST_F(ServerTest, KeepsAConnectionInUseWhileStalledUploadsFillTheCeiling) {
  const std::optional<std::uint64_t> limit = platform::OpenFileLimit();
  if (!limit || !platform::SetOpenFileLimit(1024)) GTEST_SKIP() << "no open-file limit to lower here";
  TestClock clock;
  server_ = std::make_unique<Server>(ServerConfig{.listen_addr = "127.0.0.1:0", .clock = clock.Reader()}, router_);
  auto listened = server_->Listen();
  // The test's own sockets live in this process too: the limit goes back up
  // once the server has taken its ceiling from it.
  ASSERT_TRUE(platform::SetOpenFileLimit(*limit));
  ASSERT_TRUE(listened.ok()) << listened.error().Message();
  serving_ = std::thread([this] { served_ = server_->Serve(); });

  // The page is open before the uploads come, as a page in use is.
  std::optional<Client> page(Port());
  ASSERT_EQ(TryGet(*page, "/health"), 200);
  StalledUploads uploads(Port(), 600);
  uploads.WaitHeld();
  // As the uploads pass the quiet mark, the server sheds them for those
  // waiting in the listen queue, which come back behind.
  std::vector<std::string> failures;
  for (int i = 0; i < 100; ++i) {
    std::optional<int> status;
    if (page) {
      status = TryGet(*page, "/health");
    } else {
      // A new connection waits in the listen queue until an upload is shed,
      // for which the server's clock must go on.
      auto reopened = std::async(std::launch::async, [&]() -> std::optional<int> {
        try {
          page.emplace(Port());
        } catch (const boost::system::system_error&) {
          return std::nullopt;
        }
        return TryGet(*page, "/health");
      });
      if (!AdvanceUntil(reopened, clock, 50ms, *server_)) break;
      status = reopened.get();
    }
    if (status != 200) {
      failures.push_back(fmt::format("request {}: {}", i, status ? std::to_string(*status) : "connection closed"));
      page.reset();
    }
    clock.Advance(50ms);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(failures, std::vector<std::string>{});
  // The uploads in the listen queue are let in by shedding others, once the
  // server's clock has passed the quiet mark and however late it gets round
  // to it; a server that never makes room leaves this waiting.
  auto shed = std::async(std::launch::async, [&] { return uploads.WaitReopened(6min); });
  EXPECT_TRUE(AdvanceUntil(shed, clock, 50ms, *server_) && shed.get()) << "the server never had to make room";
}

// A download the client stops reading: far more than the socket buffers of
// both ends hold.
class StalledDownloads {
 public:
  explicit StalledDownloads(Router& router) {
    router.Get("/download", [this](Request&) { return Bytes(200, "application/octet-stream", body_); });
  }
  std::unique_ptr<Client> Start(std::uint16_t port) const {
    auto client = std::make_unique<Client>(port, 4096);
    client->Send("GET /download HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    return client;
  }
  // Whether `client`, read to its end now, got the whole answer.
  bool Whole(Client& client) const { return client.ReadAll().size() > body_.size(); }

 private:
  const std::string body_ = std::string(std::size_t{16} << 20, 'x');
};

// An answer whose client takes nothing of it for the write clock closes its
// connection with one log line, and its place is free again.
TEST_F(ServerTest, ClosesAnAnswerThatMakesNoProgressForTheWriteClock) {
  StalledDownloads downloads(*router_);
  TestClock clock;
  // Only the write clock frees the one place: shedding would wait a year,
  // longer than the clock moves however long the server takes.
  Start({.listen_addr = "",
         .write_idle_timeout = 30s,
         .max_connections = 1,
         .shed_after_quiet = 24h * 365,
         .clock = clock.Reader()});
  ::testing::internal::CaptureStderr();
  auto stalled = downloads.Start(Port());
  Client newcomer(Port());
  auto answered = std::async(std::launch::async, [&] { return TryGet(newcomer, "/health"); });
  AdvanceUntil(answered, clock, 1s, *server_);
  EXPECT_EQ(answered.get(), 200);
  EXPECT_FALSE(downloads.Whole(*stalled));
  std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("http: closing the connection from 127.0.0.1:"), std::string::npos) << logged;
  EXPECT_NE(logged.find(": the answer made no progress for 30s\n"), std::string::npos) << logged;
}

// At the ceiling a connection stalled in writing its answer is shed like
// one stalled in reading: the newcomer takes the place of one of them and
// the others' answers arrive whole once read.
TEST_F(ServerTest, ShedsAnAnswerStalledInWritingForANewcomer) {
  StalledDownloads downloads(*router_);
  TestClock clock;
  // The write clock would cut them all: a year, longer than the clock moves.
  Start({.listen_addr = "", .write_idle_timeout = 24h * 365, .max_connections = 3, .clock = clock.Reader()});
  std::vector<std::unique_ptr<Client>> stalled;
  for (int i = 0; i < 3; ++i) stalled.push_back(downloads.Start(Port()));
  Client newcomer(Port());
  auto answered = std::async(std::launch::async, [&] { return TryGet(newcomer, "/health"); });
  AdvanceUntil(answered, clock, 500ms, *server_);
  EXPECT_EQ(answered.get(), 200);
  int cut = 0;
  for (auto& client : stalled) cut += downloads.Whole(*client) ? 0 : 1;
  EXPECT_EQ(cut, 1);
}

// Counts what the server tells of its long answers.
class LongAnswers {
 public:
  std::function<void(LongAnswer)> Hook() {
    return [this](LongAnswer how) {
      std::lock_guard lock(mu_);
      told_.push_back(how);
      cv_.notify_all();
    };
  }
  // Waits until `count` have been told of; false when they have not after
  // `bound`, which only ends a hang.
  bool WaitFor(std::size_t count, std::chrono::minutes bound = 5min) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return told_.size() >= count; });
  }
  std::vector<LongAnswer> Told() {
    std::lock_guard lock(mu_);
    return told_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<LongAnswer> told_;
};

// Bytes that repeat at no piece's length, so that a piece sent twice,
// skipped or cut shows.
std::string Pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 251) % 256);
  return out;
}

// A client that reads on gets a long answer from memory, however long the
// server's clock stands; one that stops reading for the stall wait gets the
// rest from a scratch file, byte for byte, and its connection goes on.
TEST_F(ServerTest, SpoolsALongAnswerOnlyOnceItsClientStopsReading) {
  const auto body = std::make_shared<const std::string>(Pattern(std::size_t{16} << 20));
  router_->Get("/long", [body](Request&) { return Bytes(200, "application/octet-stream", *body); });
  TestClock clock;
  LongAnswers answers;
  Start({.listen_addr = "", .clock = clock.Reader(), .long_answer_settled = answers.Hook()});

  Client reader(Port());
  auto whole = reader.Get("/long");
  ASSERT_TRUE(answers.WaitFor(1));
  EXPECT_EQ(answers.Told(), std::vector<LongAnswer>{LongAnswer::Sent});
  EXPECT_EQ(whole["Content-Length"], std::to_string(body->size()));
  EXPECT_TRUE(whole.body() == *body) << "the answer read at once differs";

  Client staller(Port(), 4096);
  staller.Send("GET /long HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_GE(staller.ReadAtLeast(64 * 1024), std::size_t{64 * 1024});
  auto spooled = std::async(std::launch::async, [&] { return answers.WaitFor(2); });
  ASSERT_TRUE(AdvanceUntil(spooled, clock, 100ms, *server_) && spooled.get());
  EXPECT_EQ(answers.Told(), (std::vector<LongAnswer>{LongAnswer::Sent, LongAnswer::Spooled}));
  auto rest = staller.Read();
  EXPECT_EQ(rest["Content-Length"], std::to_string(body->size()));
  EXPECT_TRUE(rest.body() == *body) << "the answer sent from its scratch file differs";
  EXPECT_EQ(TryGet(staller, "/health"), 200);
}

// This process's resident memory in bytes where the system tells it (the
// proc file system); none elsewhere.
std::optional<std::uint64_t> ResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return std::nullopt;
}

// Eighty downloads whose clients stop reading after 64 KiB, at a ceiling of
// 68 from a lowered open-file limit: half of them as long as a catalog
// export, half as long as a workbook. Each holds its socket buffer and a
// piece of its answer, not the answer: resident memory stays within
// 200 MiB of rest (from memory they would hold some 400 MiB). /health is
// still answered, and the write clock closes every one still open.
TEST_F(ServerTest, HoldsAPieceOfEachStalledDownloadUntilTheWriteClockClosesIt) {
  if (!ResidentBytes()) GTEST_SKIP() << "no resident memory to read here";
  const std::optional<std::uint64_t> limit = platform::OpenFileLimit();
  if (!limit || !platform::SetOpenFileLimit(200)) GTEST_SKIP() << "no open-file limit to lower here";
  const auto export_sized = std::make_shared<const std::string>(2'400'000, 'e');
  const auto workbook_sized = std::make_shared<const std::string>(9'000'000, 'w');
  router_->Get("/export-sized", [export_sized](Request&) { return Bytes(200, kJsonType, *export_sized); });
  router_->Get("/workbook-sized",
               [workbook_sized](Request&) { return Bytes(200, "application/octet-stream", *workbook_sized); });
  TestClock clock;
  LongAnswers answers;
  // No stall wait: each answer leaves memory as soon as its client's buffers
  // are full, so the clock moves only to shed, far less than the write
  // clock's minute however slowly the machine runs. A short quiet mark keeps
  // it so.
  server_ = std::make_unique<Server>(ServerConfig{.listen_addr = "127.0.0.1:0",
                                                  .shed_after_quiet = 100ms,
                                                  .spool_after_stall = 0ms,
                                                  .clock = clock.Reader(),
                                                  .long_answer_settled = answers.Hook()},
                                     router_);
  auto listened = server_->Listen();
  // The test's own sockets live in this process too.
  ASSERT_TRUE(platform::SetOpenFileLimit(*limit));
  ASSERT_TRUE(listened.ok()) << listened.error().Message();
  serving_ = std::thread([this] { served_ = server_->Serve(); });
  const std::uint64_t rest = *ResidentBytes();

  std::vector<std::unique_ptr<Client>> downloads;
  for (std::size_t i = 0; i < 80; ++i) {
    const bool workbook = i % 2 == 1;
    auto client = std::make_unique<Client>(Port(), 4096);
    client->Send(workbook ? "GET /workbook-sized HTTP/1.1\r\nHost: x\r\n\r\n"
                          : "GET /export-sized HTTP/1.1\r\nHost: x\r\n\r\n");
    // Past the ceiling a download waits in the listen queue until the
    // server sheds one of the stalled ones, for which its clock must go on.
    auto begun = std::async(std::launch::async, [&] {
      const std::size_t got = client->ReadAtLeast(64 * 1024);
      return got >= 64 * 1024 && answers.WaitFor(i + 1);
    });
    if (i < 68 ? begun.wait_for(5min) != std::future_status::ready : !AdvanceUntil(begun, clock, 50ms, *server_)) {
      ADD_FAILURE() << "download " << i << " never began";
      return;
    }
    EXPECT_TRUE(begun.get()) << "download " << i << " was closed before it began";
    downloads.push_back(std::move(client));
  }
  const std::uint64_t held = *ResidentBytes();
  EXPECT_LT(held, rest + (std::uint64_t{200} << 20))
      << "at rest " << (rest >> 20) << " MiB, holding " << (held >> 20) << " MiB";
  const std::vector<LongAnswer> told = answers.Told();
  for (std::size_t i = 1; i < told.size(); i += 2) EXPECT_EQ(told[i], LongAnswer::Spooled) << "download " << i;

  Client health(Port());
  auto answered = std::async(std::launch::async, [&] { return TryGet(health, "/health"); });
  if (!AdvanceUntil(answered, clock, 50ms, *server_)) return;
  EXPECT_EQ(answered.get(), 200);
  health.Abandon();

  // Nothing reads the downloads: only the write clock can end them, and
  // Shutdown waits for every connection.
  ::testing::internal::CaptureStderr();
  clock.Advance(61s);
  EXPECT_TRUE(server_->Shutdown(5min).ok()) << "a stalled download outlived the write clock";
  std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find(": the answer made no progress for 60s\n"), std::string::npos) << logged;
  // An export-sized answer may have left the process whole for the socket
  // buffers; a workbook-sized one cannot have.
  for (std::size_t i = 1; i < downloads.size(); i += 2) {
    EXPECT_LT(downloads[i]->ReadAll().size(), workbook_sized->size()) << "download " << i << " arrived whole";
  }
}

// Work done for a request learns that its client has gone.
class StopWatch {
 public:
  // Waits until `stop` fires or `limit` passes; true when it fired.
  bool WaitFor(const std::stop_token& stop, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    entered_ = true;
    cv_.notify_all();
    std::condition_variable_any wake;
    bool fired = !wake.wait_for(lock, stop, limit, [] { return false; }) && stop.stop_requested();
    done_ = true;
    stopped_ = fired;
    cv_.notify_all();
    return fired;
  }
  void WaitEntered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_; });
  }
  void Reset() {
    std::lock_guard lock(mu_);
    entered_ = done_ = stopped_ = false;
  }
  // Whether the handler saw its stop; waits for it to end (at most 20 s).
  std::optional<bool> Outcome() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 20s, [&] { return done_; })) return std::nullopt;
    return stopped_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool done_ = false;
  bool stopped_ = false;
};

// GET "/waits" waits up to `limit` for its request's stop and answers
// whether it came.
void RouteWaitingForTheStop(Router& router, StopWatch& watch, std::chrono::milliseconds limit) {
  router.Get("/waits",
             [&watch, limit](Request& r) { return Text(200, watch.WaitFor(r.stop, limit) ? "stopped" : "waited"); });
}

TEST_F(ServerTest, StopsARequestWhoseClientClosesOrResetsItsConnection) {
  StopWatch watch;
  RouteWaitingForTheStop(*router_, watch, 15s);
  Start();
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    watch.Reset();
    {
      Client client(Port());
      client.Send("GET /waits HTTP/1.1\r\nHost: x\r\n\r\n");
      watch.WaitEntered();
      if (reset) client.Reset();
    }
    EXPECT_EQ(watch.Outcome(), std::optional<bool>(true));
  }
}

TEST_F(ServerTest, KeepsARequestWhoseClientPipelinesTheNextAndEndsItsSendingSide) {
  StopWatch watch;
  RouteWaitingForTheStop(*router_, watch, 600ms);
  Start();
  Client client(Port());
  client.Send("GET /waits HTTP/1.1\r\nHost: x\r\n\r\nGET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  client.CloseSend();
  EXPECT_EQ(client.Read().body(), "waited");
  EXPECT_EQ(client.Read().body(), R"({"status":"ok"})");
}

TEST_F(ServerTest, StopsTheRequestsStillRunningWhenShutdownStopsWaiting) {
  StopWatch watch;
  RouteWaitingForTheStop(*router_, watch, 15s);
  Start();
  Client client(Port());
  client.Send("GET /waits HTTP/1.1\r\nHost: x\r\n\r\n");
  watch.WaitEntered();
  auto shut = server_->Shutdown(200ms);
  ASSERT_FALSE(shut);
  EXPECT_TRUE(shut.error().Is(ErrShutdownDeadline));
  EXPECT_EQ(watch.Outcome(), std::optional<bool>(true));
}

TEST_F(ServerTest, RedirectsWithALocationLongerThanBeastsFieldLimit) {
  Start();
  Client client(Port());
  const std::string query(std::size_t{1} << 20, 'q');
  client.Send("GET /health/?" + query + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string raw = client.ReadAll();
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 301 Moved Permanently\r\n")) << raw.substr(0, 80);
  EXPECT_NE(raw.find("\r\nLocation: /health?" + query + "\r\n"), std::string::npos);
  Client second(Port());
  EXPECT_EQ(second.Get("/health").result_int(), 200);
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
  EXPECT_NE(message.find("address already in use"), std::string::npos) << listened.error().Message();
  EXPECT_TRUE(listened.error().Message().starts_with("listen tcp 127.0.0.1:")) << listened.error().Message();
}

TEST(Server, RefusesMalformedListenAddresses) {
  auto router = std::make_shared<Router>();
  for (std::string_view addr :
       {"nonsense", "127.0.0.1", "127.0.0.1:99999", "127.0.0.1:x", "[::1", "::1:80", "no-such-host.invalid:8080"}) {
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
