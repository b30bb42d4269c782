// The server as a process: signals, exit statuses and the messages on the
// standard error stream, with the real executable ($VESKAPP).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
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

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

// A child process running the executable with extra environment entries,
// its standard error kept in a file.
class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& env, const std::filesystem::path& stderr_path) {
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
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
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

std::uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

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
    dir_ = std::filesystem::temp_directory_path() /
           ("vesk_serve_process_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    port_ = FreePort();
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
        dir_ / (name + ".stderr"));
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
  EXPECT_NE(ReadFile(dir_ / "server.stderr").find("no login: every page and admin action is open to anyone who can reach 127.0.0.1:"),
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

}  // namespace
