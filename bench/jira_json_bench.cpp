// A large Jira snapshot through the route table: a search answer of about
// 30 MiB from the TLS stub through POST "/jira/json/data", then POST
// "/stored-json" of that snapshot and GET "/stored-json/:id" of it, on
// SQLite. Prints the median of 5 runs of each and the peak memory.
//
//   build/bench/jira_json_bench [answer MiB=30] [runs=5]
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <stop_token>
#include <string>

#include "app/app_internal.hpp"
#include "bench_support.hpp"
#include "json/reader.hpp"
#include "support/https_stub.hpp"
#include "support/temp_database.hpp"

namespace {

using namespace vesk;

std::string Issue(int n, bench::Sequence& seq) {
  std::string words;
  while (words.size() < 600) words += fmt::format("word{} & <tag> ", seq.Next(100000));
  return fmt::format(
      R"({{"id":"{0}","key":"SEC-{0}","self":"https://jira.test/rest/api/3/issue/{0}","fields":{{)"
      R"("summary":"Issue {0} summary text","status":{{"name":"In Progress","statusCategory":{{"key":"indeterminate","name":"In Progress"}}}},)"
      R"("assignee":{{"accountId":"acc{1}","displayName":"Person {1}"}},"priority":{{"name":"High"}},)"
      R"("issuetype":{{"name":"Task","id":"10001"}},"created":"2026-01-02T03:04:05.000+0000","updated":"2026-02-03T04:05:06.000+0000",)"
      R"("reporter":{{"accountId":"rep{1}","displayName":"Reporter {1}","active":true}},)"
      R"("description":{{"type":"doc","version":1,"content":[{{"type":"paragraph","content":[{{"type":"text","text":"{2}"}}]}}]}},)"
      R"("customfield_10020":[{{"id":1,"name":"dropped on reading"}}]}}}})",
      n, seq.Next(50), words);
}

long PeakMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 30;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;

  bench::Sequence seq;
  std::string answer = R"({"isLast":true,"issues":[)";
  int issues = 0;
  while (answer.size() < (mib << 20) - 4096) {
    if (issues > 0) answer += ',';
    answer += Issue(++issues, seq);
  }
  answer += "]}";

  testing::HttpsStub stub;
  stub.Script("POST", "/rest/api/3/search/jql", {{.body = answer}});
  testing::TempDatabase temp(testing::Engine::SQLite);
  auto conn = db::Open(temp.name());
  if (!conn) {
    fmt::print(stderr, "{}\n", conn.error().Message());
    return 1;
  }
  auto handlers = app::buildHandlers(**conn);
  app::JiraClientSeams seams;
  seams.ca_pem = stub.ca_pem();
  // jira.test stands at a documentation address; only the stub is dialled.
  seams.resolve = [](const std::string&, std::chrono::milliseconds,
                     const std::stop_token&) -> common::Result<std::vector<httpclient::IpAddress>> {
    return std::vector<httpclient::IpAddress>{*httpclient::IpAddress::Parse("203.0.113.10")};
  };
  seams.dial = [&stub](const httpclient::IpAddress&, std::uint16_t, std::chrono::milliseconds timeout,
                       const std::stop_token& stop) {
    return httpclient::SystemDial(*httpclient::IpAddress::Parse("127.0.0.1"), stub.port(), timeout, stop);
  };
  handlers->jira_clients = app::jiraHTTPClientFactory(seams);
  app::Options options;
  options.ListenAddr = "127.0.0.1:8080";
  auto router = app::newRouter(options);
  app::registerCatalogRoutes(*router, *handlers, false);
  auto send = [&](std::string method, std::string_view target, std::string body) {
    http::Request request = http::MakeRequest(std::move(method), target);
    request.headers.Set("Host", "127.0.0.1:8080");
    request.headers.Set("Content-Type", "application/json");
    request.peer = "127.0.0.1:40000";
    request.body = std::move(body);
    return router->Serve(request);
  };
  // The request log goes to /dev/null, as in the other serving benchmarks;
  // the figures to the standard output the process started with.
  std::FILE* out = fdopen(::dup(STDOUT_FILENO), "w");
  if (std::freopen("/dev/null", "w", stdout) == nullptr || out == nullptr) return 1;

  const std::string request =
      R"({"base_url":"https://jira.test","email":"ada@example.com","api_token":"t","jql":"project = SEC","max_results":200})";
  std::string snapshot;
  double data_ms = bench::MedianMs(runs, [&] {
    auto got = send("POST", "/jira/json/data", request);
    if (got.status != 200) {
      fmt::print(out, "data: {} {}\n", got.status, got.body.substr(0, 300));
      std::exit(1);
    }
    snapshot = std::move(got.body);
  });
  long after_data = PeakMiB();
  const std::string save_body = R"({"name":"bench","source":"jira-json","content":)" + snapshot + "}";
  std::string id;
  double save_ms = bench::MedianMs(runs, [&] {
    auto got = send("POST", "/stored-json", save_body);
    if (got.status != 200) {
      fmt::print(out, "save: {} {}\n", got.status, got.body);
      std::exit(1);
    }
    id = got.body.substr(6, got.body.find(',') - 6);
  });
  long after_save = PeakMiB();
  // The save's two halves apart: the check of the body, and SQLite storing
  // the content as one row.
  const double check_ms = bench::MedianMs(runs, [&] {
    if (!json::ValidateJson(save_body, json::JsonRules::Document)) std::exit(1);
  });
  const double insert_ms = bench::MedianMs(runs, [&] {
    if (!(*conn)->Insert(
            "INSERT INTO stored_json_documents (name, source, content_json, created_at) VALUES (?, ?, ?, ?)", "bench",
            "jira-json", db::Value::Borrow(snapshot), "2026-12-16T00:00:00Z")) {
      std::exit(1);
    }
  });
  std::size_t read_bytes = 0;
  double get_ms = bench::MedianMs(runs, [&] {
    auto got = send("GET", "/stored-json/" + id, "");
    if (got.status != 200) {
      fmt::print(out, "get: {} {}\n", got.status, got.body.substr(0, 300));
      std::exit(1);
    }
    read_bytes = got.body.size();
  });
  long after_get = PeakMiB();

  fmt::print(out, "search answer {:.1f} MiB ({} issues), snapshot {:.1f} MiB, read back {:.1f} MiB\n",
             answer.size() / 1048576.0, issues, snapshot.size() / 1048576.0, read_bytes / 1048576.0);
  fmt::print(out, "POST /jira/json/data      median of {}: {:8.1f} ms (target < 2000)  peak {} MiB\n", runs, data_ms,
             after_data);
  fmt::print(out, "POST /stored-json         median of {}: {:8.1f} ms (target < 1000)  peak {} MiB\n", runs, save_ms,
             after_save);
  fmt::print(out, "  of which body check {:.1f} ms, SQLite insert {:.1f} ms\n", check_ms, insert_ms);
  fmt::print(out, "GET  /stored-json/:id     median of {}: {:8.1f} ms (target < 2000)  peak {} MiB\n", runs, get_ms,
             after_get);
  return 0;
}
