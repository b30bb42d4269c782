// The real executable serving a test database on a loopback port, for the
// tests that stop, kill and start it again:
//
//   testing::ServedProgram served(database, Engine::SQLite);
//   ASSERT_TRUE(served.up());
//   auto answer = served.Call("POST", "/security-nfrs/import", body);
//   std::string log = served.Stop(SIGTERM);
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/http_client.hpp"
#include "support/process.hpp"
#include "support/temp_database.hpp"

namespace vesk::testing {

using ServedAnswer = boost::beast::http::response<boost::beast::http::string_body>;

// One running veskapp on a database; its log is what it wrote to stderr.
class ServedProgram {
 public:
  // Starts veskapp on `database` and waits until it answers /health; `env`
  // sets (or, with nullopt, removes) further variables.
  ServedProgram(const TempDatabase& database, Engine engine,
                const std::map<std::string, std::optional<std::string>>& env = {})
      : port_(FreeLoopbackPort()) {
    ProcessOptions options;
    options.env = {{"LISTEN_ADDR", "127.0.0.1:" + std::to_string(port_)},
                   {"UPDATE_CHECK", "false"},
                   {"SYNC_TO", std::nullopt},
                   {"SYNC_FROM", std::nullopt}};
    if (engine == Engine::SQLite) {
      options.env["SQLITE_PATH"] = database.name();
      options.env["DATABASE_URL"] = std::nullopt;
    } else {
      options.env["DATABASE_URL"] = database.name();
    }
    for (const auto& [name, value] : env) options.env[name] = value;
    options.stdout_path = "/dev/null";
    process_ = std::make_unique<RunningProcess>(VeskappPath(), std::vector<std::string>{}, options);
    // Until it answers, or it ended: a process that never comes up is told
    // apart by up() and its log.
    for (int tries = 0; tries < 3000; ++tries) {
      try {
        if (Get("/health").result_int() == 200) {
          up_ = true;
          return;
        }
      } catch (const boost::system::system_error&) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  bool up() const { return up_; }
  std::uint16_t port() const { return port_; }
  int pid() const { return process_->pid(); }

  // Ends the process with `signal` and returns what it logged.
  std::string Stop(int signal) { return process_->Stop(signal, std::chrono::seconds(10)).err; }

  // Sends the request and returns without reading the answer.
  std::unique_ptr<http::testing::Client> Send(std::string_view method, std::string_view path,
                                              std::string_view body) const {
    auto client = std::make_unique<http::testing::Client>(port_);
    client->Send(
        fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
                    "Content-Length: {}\r\n\r\n{}",
                    method, path, port_, body.size(), body));
    return client;
  }

  ServedAnswer Call(std::string_view method, std::string_view path, std::string_view body = "") const {
    return Send(method, path, body)->Read();
  }

  ServedAnswer Get(std::string_view path) const { return Call("GET", path); }

  // The link table as the server lists it.
  std::string Links() const {
    auto res = Get("/security-nfrs/links/data");
    EXPECT_EQ(res.result_int(), 200) << res.body();
    return res.body();
  }

 private:
  std::uint16_t port_;
  std::unique_ptr<RunningProcess> process_;
  bool up_ = false;
};

}  // namespace vesk::testing
