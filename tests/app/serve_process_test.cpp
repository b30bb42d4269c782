// The server as a process: signals, exit statuses and the messages on the
// standard error stream, with the real executable ($VESKAPP).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "support/process.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

// A child process running the executable with extra environment entries,
// its standard error kept in a file.
class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& env, const std::filesystem::path& stderr_path,
        const std::filesystem::path& stdout_path = "/dev/null") {
    std::vector<std::string> entries;
    for (char** e = environ; *e != nullptr; ++e) entries.emplace_back(*e);
    entries.insert(entries.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string arg0 = program;
    char* argv[] = {arg0.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) pid_ = -1;
  }
  ~Child() {
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      (void)Wait();
    }
  }

  bool Started() const { return pid_ > 0; }
  // Still running: it has not exited or been killed.
  bool Alive() {
    if (waited_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
    waited_ = true;
    return false;
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  // The exit status, or 128 + the signal that ended it.
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    waited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  bool waited_ = false;
};

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ServeProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* program = std::getenv("VESKAPP");
    if (program == nullptr || !std::filesystem::exists(program)) GTEST_SKIP() << "VESKAPP is not set";
    program_ = program;
    dir_ = std::filesystem::temp_directory_path() / ("vesk_serve_process_" + std::to_string(::getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    port_ = vesk::testing::FreeLoopbackPort();
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::unique_ptr<Child> Start(const std::string& name) {
    return std::make_unique<Child>(
        program_,
        std::vector<std::string>{"LISTEN_ADDR=127.0.0.1:" + std::to_string(port_),
                                 "SQLITE_PATH=" + (dir_ / "veskapp.db").string(), "UPDATE_CHECK=false",
                                 "DATABASE_URL=", "SYNC_TO=", "SYNC_FROM="},
        dir_ / (name + ".stderr"), dir_ / (name + ".stdout"));
  }

  // Sends `bytes` on a new connection (then ends the sending side when
  // `close_send`) and reads one answer.
  bhttp::response<bhttp::string_body> Exchange(std::string_view bytes, bool close_send = false) {
    auto socket = Connect();
    if (!socket) throw std::runtime_error("no connection");
    asio::write(*socket, asio::buffer(bytes.data(), bytes.size()));
    if (close_send) socket->shutdown(asio::ip::tcp::socket::shutdown_send);
    return ReadAnswer(*socket);
  }

  // One answer within five minutes (a loaded machine moves 128 MiB slowly),
  // for the helpers outside the fixture.
 public:
  static bhttp::response<bhttp::string_body> ReadAnswerOf(asio::ip::tcp::socket& socket) {
    return ReadAnswer(socket, 300s);
  }

 protected:
  // One answer, or an exception when none is complete within `within`: an
  // answer that does not come fails the test instead of hanging it.
  static bhttp::response<bhttp::string_body> ReadAnswer(asio::ip::tcp::socket& socket,
                                                        std::chrono::milliseconds within = 10s) {
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(boost::none);
    parser.eager(true);
    std::string pending;
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!parser.is_done()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd ready{.fd = socket.native_handle(), .events = POLLIN, .revents = 0};
      if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
        throw std::runtime_error("no answer in time");
      }
      char chunk[64 * 1024];
      boost::system::error_code ec;
      std::size_t n = socket.read_some(asio::buffer(chunk), ec);
      if (ec) {
        parser.put_eof(ec);
        if (ec) throw boost::system::system_error(ec);
        break;
      }
      pending.append(chunk, n);
      std::size_t used = parser.put(asio::buffer(pending), ec);
      pending.erase(0, used);
      if (ec && ec != bhttp::error::need_more) throw boost::system::system_error(ec);
    }
    return parser.release();
  }

  // A connection to the server, retried while it starts.
  std::unique_ptr<asio::ip::tcp::socket> Connect() {
    for (int tries = 0; tries < 1000; ++tries) {
      auto socket = std::make_unique<asio::ip::tcp::socket>(ioc_);
      boost::system::error_code ec;
      socket->connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
      if (!ec) return socket;
      std::this_thread::sleep_for(10ms);
    }
    return nullptr;
  }

  void WaitHealthy() {
    auto socket = Connect();
    ASSERT_TRUE(socket);
    asio::write(*socket, asio::buffer(Request("GET", "/health")));
    boost::beast::flat_buffer buffer;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(*socket, buffer, res);
    ASSERT_EQ(res.result_int(), 200);
  }

  std::string Request(std::string_view method, std::string_view path, std::string_view extra = "") const {
    return std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
           "\r\n" + std::string(extra) + "\r\n";
  }

  std::string program_;
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  asio::io_context ioc_;
};

TEST_F(ServeProcess, TerminateSignalLetsARequestInProgressFinishAndExitsZero) {
  auto server = Start("server");
  ASSERT_TRUE(server->Started());
  WaitHealthy();

  // Expect: 100-continue proves that the server is inside the request
  // before the signal goes out; the body follows the signal.
  auto socket = Connect();
  ASSERT_TRUE(socket);
  asio::write(*socket, asio::buffer(Request("POST", "/health", "Expect: 100-continue\r\nContent-Length: 5\r\n")));
  boost::beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> interim;
  bhttp::read(*socket, buffer, interim);
  ASSERT_EQ(interim.result_int(), 100);

  server->Signal(SIGTERM);
  std::this_thread::sleep_for(200ms);
  asio::write(*socket, asio::buffer(std::string_view("hello")));
  bhttp::response<bhttp::string_body> final_answer;
  bhttp::read(*socket, buffer, final_answer);
  EXPECT_EQ(final_answer.result_int(), 404);
  EXPECT_FALSE(final_answer.keep_alive());

  EXPECT_EQ(server->Wait(), 0) << ReadFile(dir_ / "server.stderr");
  EXPECT_NE(ReadFile(dir_ / "server.stderr")
                .find("no login: every page and admin action is open to anyone who can reach 127.0.0.1:"),
            std::string::npos);
}

TEST_F(ServeProcess, ASecondServerOnTheSamePortExitsOneWithServerFailed) {
  auto first = Start("first");
  ASSERT_TRUE(first->Started());
  WaitHealthy();

  auto second = Start("second");
  ASSERT_TRUE(second->Started());
  EXPECT_EQ(second->Wait(), 1);
  EXPECT_NE(ReadFile(dir_ / "second.stderr").find("server failed: "), std::string::npos)
      << ReadFile(dir_ / "second.stderr");

  first->Signal(SIGINT);
  EXPECT_EQ(first->Wait(), 0) << ReadFile(dir_ / "first.stderr");
}

// One request must never end the server for everyone: every hostile shape
// against the real routes, then the server still answers.
TEST_F(ServeProcess, AnswersHostileRequestsOnTheRealRoutesAndStaysUp) {
  auto server = Start("server");
  ASSERT_TRUE(server->Started());
  WaitHealthy();

  for (std::size_t size : {std::size_t{65533}, std::size_t{65534}, std::size_t{200000}}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(Exchange(Request("GET", "/health", "X-Big: " + std::string(size, 'a') + "\r\n")).result_int(), 200);
  }
  EXPECT_EQ(
      Exchange(Request("GET", "/health", "X-Big: " + std::string(std::size_t{2} << 20, 'a') + "\r\n")).result_int(),
      431);

  struct Huge {
    std::string_view method, path, body;
  };
  const Huge huge[] = {
      {"GET", "/health", ""},
      {"PUT", "/requirements/AC-1", ""},
      {"PUT", "/security-nfrs/1/weight", ""},
      {"DELETE", "/requirements/AC-1", ""},
      {"POST", "/requirements/import", R"({"error":"failed to read the uploaded file: http: request body too large"})"},
  };
  for (const auto& h : huge) {
    SCOPED_TRACE(std::string(h.method) + " " + std::string(h.path));
    auto res = Exchange(Request(h.method, h.path, "Content-Length: 50000000000\r\n"));
    EXPECT_EQ(res.result_int(), 413);
    EXPECT_EQ(res.body(), h.body);
  }

  struct Broken {
    std::string_view method, path, framing;
    bool close_send;
    std::string_view body;
  };
  const Broken broken[] = {
      {"PUT", "/requirements/AC-1", "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", false, ""},
      {"PUT", "/security-nfrs/1", "Content-Length: 100\r\n\r\n{\"summary\"", true, ""},
      {"POST", "/requirements/import", "Transfer-Encoding: chunked\r\n\r\n-1\r\n", false,
       R"({"error":"failed to read the uploaded file: malformed chunked encoding"})"},
      {"POST", "/security-nfrs/import", "Content-Length: 100\r\n\r\n{", true,
       R"({"error":"failed to read the uploaded file: unexpected EOF"})"},
  };
  for (const auto& b : broken) {
    SCOPED_TRACE(std::string(b.method) + " " + std::string(b.path) + " " + std::string(b.framing));
    std::string request = Request(b.method, b.path, b.framing);
    request.resize(request.size() - 2);  // the framing carries the blank line
    auto res = Exchange(request, b.close_send);
    EXPECT_EQ(res.result_int(), 400);
    EXPECT_EQ(res.body(), b.body);
  }

  EXPECT_TRUE(server->Alive()) << ReadFile(dir_ / "server.stderr");
  WaitHealthy();
  std::string log = ReadFile(dir_ / "server.stdout");
  for (std::string_view path :
       {"/requirements/AC-1", "/security-nfrs/1", "/requirements/import", "/security-nfrs/import"}) {
    EXPECT_NE(log.find(std::string("| 400 |")), std::string::npos);
    EXPECT_NE(log.find(std::string(path)), std::string::npos) << path;
  }
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0);
}

// A JSON value followed by a NUL byte and text is no JSON value.
TEST_F(ServeProcess, RefusesJsonFollowedByANulOnEveryCatalogWrite) {
  auto server = Start("server");
  ASSERT_TRUE(server->Started());
  WaitHealthy();
  const std::string tail = std::string("\0", 1) + " this is not JSON {{{";
  const std::string nfr_file = R"({"K1": {"Summary": "Policy", "Domain": "Identity"}})";
  const std::string requirement_file = R"({"ZZ-1": {"id": "ZZ-1", "name": "Planted"}})";
  struct Case {
    std::string_view method, path;
    std::string body;
  };
  const Case cases[] = {
      {"PUT", "/requirements/ZZ-2", R"({"name": "Planted"})" + tail},
      {"PUT", "/security-nfrs/K2", R"({"summary": "Planted"})" + tail},
      {"POST", "/requirements/import", requirement_file + tail},
      {"POST", "/security-nfrs/import", nfr_file + tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.path));
    auto res = Exchange(Request(c.method, c.path,
                                "Content-Type: application/json\r\nContent-Length: " + std::to_string(c.body.size()) +
                                    "\r\nConnection: close\r\n") +
                        c.body);
    EXPECT_EQ(res.result_int(), 400) << res.body();
  }
  // Nothing was stored: the bundled requirement catalog is as it was.
  EXPECT_EQ(Exchange(Request("GET", "/requirements/data/ZZ-2", "Connection: close\r\n")).result_int(), 404);
  EXPECT_EQ(Exchange(Request("GET", "/requirements/data/ZZ-1", "Connection: close\r\n")).result_int(), 404);
  EXPECT_EQ(Exchange(Request("GET", "/requirements/data/AC-1", "Connection: close\r\n")).result_int(), 200);
  EXPECT_EQ(Exchange(Request("GET", "/security-nfrs/data", "Connection: close\r\n")).body(), "[]");
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0);
}

// Each connection holds a descriptor and a thread: at the usual soft limit
// of 1,024 descriptors, a thousand slow uploads locked everyone else out.
TEST_F(ServeProcess, KeepsAnsweringWhileElevenHundredBodiesStall) {
  constexpr int kStalled = 1100;
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 2 * kStalled + 256) {
    GTEST_SKIP() << "the hard open-file limit " << limit.rlim_max << " is too low for this test";
  }
  // The server starts from the usual soft limit and must raise its own; the
  // test then raises its own to hold the client ends.
  rlimit usual = limit;
  usual.rlim_cur = std::min<rlim_t>(1024, limit.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &usual), 0);
  auto server = Start("server");
  rlimit mine = limit;
  mine.rlim_cur = kStalled + 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &mine), 0);
  ASSERT_TRUE(server->Started());
  WaitHealthy();

  std::vector<std::unique_ptr<asio::ip::tcp::socket>> stalled;
  for (int i = 0; i < kStalled; ++i) {
    auto socket = Connect();
    ASSERT_TRUE(socket) << i;
    asio::write(*socket, asio::buffer(Request("PUT", "/requirements/AC-1", "Content-Length: 100\r\n") + "{"));
    stalled.push_back(std::move(socket));
  }
  std::this_thread::sleep_for(500ms);
  // Within the stalled bodies' 60 seconds of grace: an answer that had to
  // wait for them would come too late.
  auto res = Exchange(Request("GET", "/health", "Connection: close\r\n"));
  EXPECT_EQ(res.result_int(), 200);
  stalled.clear();
  EXPECT_TRUE(server->Alive());
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0) << ReadFile(dir_ / "server.stderr");
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// Sends `head` and then `body` on a new connection while reading the
// answer, so that a server which answers before the body's end is heard.
bhttp::response<bhttp::string_body> PostWhileReading(ServeProcess& test, std::unique_ptr<asio::ip::tcp::socket> socket,
                                                     std::string head, const std::string& body);

TEST_F(ServeProcess, RefusesAForeignAuthorityAndRepeatedHostHeadersAndKeepsTheTables) {
  auto server = Start("server");
  ASSERT_TRUE(server->Started());
  WaitHealthy();
  const std::string empty = R"({"version":1,"tables":{}})";
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  const std::string length = "Content-Length: " + std::to_string(empty.size()) + "\r\n";
  struct Case {
    std::string_view why;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"a target in absolute form", "POST http://evil.example/utilities/import HTTP/1.1\r\n" + host + length, 403},
      {"a good Host and a foreign one",
       "POST /utilities/import HTTP/1.1\r\n" + host + "Host: evil.example\r\n" + length, 400},
      {"two fetch sites",
       "POST /utilities/import HTTP/1.1\r\n" + host + "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Site: cross-site\r\n" +
           length,
       400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(Exchange(c.request + "\r\n" + empty).result_int(), c.status);
  }
  auto listed = Exchange(Request("GET", "/requirements/data", "Connection: close\r\n"));
  EXPECT_EQ(listed.result_int(), 200);
  EXPECT_NE(listed.body().find("\"AC-1\""), std::string::npos) << "the catalog imported at start is still there";
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0);
}

// The import's cap applies to the data set: blanks after it are not read,
// however many, while a data set that itself runs past the cap is refused.
// (How a cut body is judged is tested on the handler with small bodies.)
TEST_F(ServeProcess, ImportsADataSetWhoseTrailingBlanksRunPastTheCap) {
  auto server = Start("server");
  ASSERT_TRUE(server->Started());
  WaitHealthy();
  const std::string data = Exchange(Request("GET", "/utilities/export", "Connection: close\r\n")).body();
  ASSERT_TRUE(data.starts_with("{")) << data.substr(0, 80);
  constexpr std::size_t kPast = (std::size_t{128} << 20) + (std::size_t{64} << 10);
  const std::string form_head =
      "--b0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"d.json\"\r\n"
      "Content-Type: application/json\r\n\r\n";
  struct Case {
    std::string_view why;
    std::string content_type;
    std::string body;
    int status;
    std::string answer_starts;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"a raw body", "application/json", data + std::string(kPast - data.size(), ' '), 200, R"({"tables":[)"});
  cases.push_back({"a form's file", "multipart/form-data; boundary=b0undary",
                   form_head + data + std::string(kPast, '\n') + "\r\n--b0undary--\r\n", 200, R"({"tables":[)"});
  cases.push_back({"a data set past the cap", "application/json",
                   R"({"version":1,"exported_at":")" + std::string(kPast, 'a') + R"("})", 400,
                   R"({"error":"invalid data set file: http: request body too large"})"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto res = PostWhileReading(*this, Connect(),
                                "POST /utilities/import HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                    "\r\nContent-Type: " + c.content_type +
                                    "\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n\r\n",
                                c.body);
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_TRUE(res.body().starts_with(c.answer_starts)) << res.body().substr(0, 200);
    EXPECT_FALSE(res.keep_alive()) << "what follows the data set is never read";
  }
  EXPECT_TRUE(server->Alive());
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0);
}

bhttp::response<bhttp::string_body> PostWhileReading(ServeProcess& test, std::unique_ptr<asio::ip::tcp::socket> socket,
                                                     std::string head, const std::string& body) {
  if (!socket) throw std::runtime_error("no connection");
  std::thread writer([&] {
    boost::system::error_code ec;
    asio::write(*socket, asio::buffer(head), ec);
    // The server stops reading once it has answered: the rest may not go.
    if (!ec) asio::write(*socket, asio::buffer(body), ec);
  });
  try {
    auto answer = test.ReadAnswerOf(*socket);
    writer.join();
    return answer;
  } catch (...) {
    boost::system::error_code ec;
    socket->shutdown(asio::ip::tcp::socket::shutdown_both, ec);  // ends the writer too
    writer.join();
    throw;
  }
}

// With an open-file limit the server cannot raise, the connection ceiling
// is far below what stalled clients can hold open; the quietest of them
// then makes room for each newcomer, so that the pages stay reachable.
TEST_F(ServeProcess, KeepsAnsweringWhileSixHundredUploadsStallUnderAHardLimitOf1024Files) {
  constexpr int kStalled = 600;
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 1024) {
    GTEST_SKIP() << "the hard open-file limit " << limit.rlim_max << " is below 1024";
  }
  rlimit low{.rlim_cur = 1024, .rlim_max = 1024};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto server = Start("server");
  ASSERT_TRUE(server->Started());
  WaitHealthy();

  std::vector<std::unique_ptr<asio::ip::tcp::socket>> stalled;
  for (int i = 0; i < kStalled; ++i) {
    auto socket = Connect();
    ASSERT_TRUE(socket) << i;
    // One byte of a long body: it keeps the body's 60-second idle clock from running out.
    asio::write(*socket, asio::buffer(Request("PUT", "/security-nfrs/N-1", "Content-Length: 100000\r\n") + "{"));
    stalled.push_back(std::move(socket));
  }
  for (std::string_view path : {"/health", "/exceptions", "/requirements/data"}) {
    SCOPED_TRACE(path);
    auto res = Exchange(Request("GET", path, "Connection: close\r\n"));
    EXPECT_EQ(res.result_int(), 200);
  }
  stalled.clear();
  EXPECT_TRUE(server->Alive());
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0) << ReadFile(dir_ / "server.stderr");
  // Only a privileged process may raise its hard limit again; each test
  // case runs in a process of its own anyway.
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace
