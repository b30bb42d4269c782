// One real hand-over: a 1.0.0 test build running from a folder of its own
// installs the 1.0.1 build that the TLS stub on 127.0.0.1 publishes, signed
// with a key made for this run, and restarts into it. This process is a
// child subreaper, so the restarted program stays its child and is stopped
// by its pid.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/text.hpp"
#include "http/http_client.hpp"
#include "support/https_stub.hpp"
#include "support/process.hpp"
#include "support/update_signing.hpp"
#include "update/update.hpp"
#include "update/update_internal.hpp"

namespace vesk::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One request on a connection of its own: status and body.
std::pair<int, std::string> Ask(std::uint16_t port, std::string_view method, std::string_view path,
                                std::string_view body = {}) {
  http::testing::Client client(port);
  client.Send(
      fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
                  "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                  method, path, port, body.size(), body));
  auto answer = client.Read();
  return {static_cast<int>(answer.result_int()), answer.body()};
}

// The children of this process whose program is `program`.
std::vector<int> ChildrenRunning(const fs::path& program) {
  std::vector<int> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(entry.path() / "status");
    std::string line;
    int ppid = -1;
    while (std::getline(status, line)) {
      if (line.starts_with("PPid:")) ppid = std::stoi(line.substr(5));
    }
    if (ppid != ::getpid()) continue;
    std::error_code ec;
    fs::path exe = fs::read_symlink(entry.path() / "exe", ec);
    if (!ec && exe == program) out.push_back(std::stoi(name));
  }
  return out;
}

TEST(Handover, InstallsTheNewerBuildAndRestartsIntoIt) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  std::string pattern = (fs::temp_directory_path() / "vesk-handover-XXXXXX").string();
  const fs::path folder = ::mkdtemp(pattern.data());
  const fs::path program = folder / "veskapp";
  fs::copy_file(VESK_TEST_SERVER_OLD, program);

  testing::HttpsStub stub(testing::HttpsStub::Options{.names = {"127.0.0.1"}});
  testing::SigningKey signer;
  const std::string newer = Read(VESK_TEST_SERVER_NEW);
  const std::string manifest = testing::ManifestJson("1.0.1", testing::FileJson("veskapp-1.0.1", newer));
  stub.Script("GET", "/latest.json", {{.body = testing::SignedEnvelope(signer, manifest)}});
  stub.Script("GET", "/veskapp-1.0.1", {{.body = newer}});
  std::ofstream(folder / "ca.pem") << stub.ca_pem();

  const std::uint16_t port = testing::FreeLoopbackPort();
  const std::string listen = fmt::format("127.0.0.1:{}", port);
  testing::ProcessOptions options{
      .env = {{"LISTEN_ADDR", listen},
              {"SQLITE_PATH", (folder / "veskapp.db").string()},
              {"DATABASE_URL", std::nullopt},
              {"VESK_TEST_UPDATE_MANIFEST_URL", fmt::format("https://127.0.0.1:{}/latest.json", stub.port())},
              {"VESK_TEST_UPDATE_PUBLIC_KEY", signer.PublicBase64()},
              {"VESK_TEST_UPDATE_CA_FILE", (folder / "ca.pem").string()}},
      .cwd = folder.string(),
      .timeout = 120s,
      .stdout_path = (folder / "requests.log").string()};
  testing::RunningProcess old(program.string(), {}, options);
  const update::healthAddress health = update::healthURL(listen);
  for (int i = 0; i < 400 && !update::answers(update::healthClient{}, health); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_TRUE(update::answers(update::healthClient{}, health)) << "the 1.0.0 build did not come up";

  auto [status, body] = Ask(port, "POST", "/utilities/update/install", R"({"version":"1.0.1"})");
  const auto answered = std::chrono::steady_clock::now();
  ASSERT_EQ(status, 202) << body;
  EXPECT_NE(body.find(R"("version":"1.0.1")"), std::string::npos) << body;

  // The new program holds the old one's output pipes, so the old one's end
  // is seen by its pid, not by the end of its output.
  int old_status = -1;
  for (int i = 0; i < 9000 && ::waitpid(old.pid(), &old_status, WNOHANG) != old.pid(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(WIFEXITED(old_status) && WEXITSTATUS(old_status) == 0) << "the 1.0.0 process ended with " << old_status;
  bool up = false;
  for (int i = 0; i < 2000 && !up; ++i) {
    up = update::answers(update::healthClient{}, health);
    if (!up) std::this_thread::sleep_for(10ms);
  }
  const auto first_200 = std::chrono::steady_clock::now();
  ASSERT_TRUE(up) << "the 1.0.1 build did not answer";
  std::printf(
      "hand-over: %lld ms from the 202 to the new program's first 200 (target under 5000)\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(first_200 - answered).count()));

  EXPECT_EQ(Read(program), newer);
  EXPECT_TRUE(fs::exists(folder / "veskapp.old"));
  bool copied = false;
  for (const auto& e : fs::directory_iterator(folder))
    copied |= e.path().filename().string().starts_with("veskapp-before-1.0.1-");
  EXPECT_TRUE(copied) << "the pre-update copy of the database";
  auto [status_code, status_body] = Ask(port, "GET", "/utilities/update");
  EXPECT_EQ(status_code, 200);
  EXPECT_NE(status_body.find(R"("current":"1.0.1")"), std::string::npos) << status_body;

  std::vector<int> running = ChildrenRunning(program);
  EXPECT_EQ(running.size(), 1u);
  for (int pid : running) {
    ::kill(pid, SIGTERM);
    int child_status = 0;
    ::waitpid(pid, &child_status, 0);
    EXPECT_TRUE(WIFEXITED(child_status) && WEXITSTATUS(child_status) == 0);
  }
  std::error_code ec;
  fs::remove_all(folder, ec);
}

}  // namespace
}  // namespace vesk::app
