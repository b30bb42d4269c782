// Concurrent catalog writers against one server on SQLite: 16 client
// threads over loopback, each sending imports of the Security NFR catalog,
// updates that keep the stored weight, weight changes and requirement
// updates, for a fixed time. Prints the acknowledged writes, the failures
// (target 0: no write of this server may fail on its own lock) and the
// latency percentiles.
//
//   build/bench/catalog_writers_bench [seconds=10] [threads=16]
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "app/app_internal.hpp"
#include "db/db.hpp"
#include "http/http.hpp"
#include "support/temp_database.hpp"

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;

constexpr int kNFRs = 200;

std::string NFRCatalog(int round) {
  std::string out = "{";
  for (int i = 1; i <= kNFRs; ++i) {
    // Every tenth entry names its weight; the others keep the stored one.
    std::string weight = i % 10 == 0 ? fmt::format(R"(, "Weight": {})", 1 + (round + i) % 5) : "";
    out += fmt::format(R"({}"{}": {{"Summary": "Requirement {} round {}", "Domain": "Access", "NIST Mapping": "AC-{}"{}}})",
                       i > 1 ? "," : "", i, i, round, i % 25 + 1, weight);
  }
  return out + "}";
}

struct Outcome {
  std::vector<double> latencies_ms;
  int acknowledged = 0;
  int failed = 0;
  std::string first_failure;
};

class Client {
 public:
  explicit Client(std::uint16_t port) : port_(port), socket_(ioc_) { socket_.connect({asio::ip::make_address("127.0.0.1"), port}); }

  // The status, or 0 when the connection broke.
  int Call(std::string_view method, const std::string& path, const std::string& body, std::string& answer) {
    std::string request = fmt::format(
        "{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n", method,
        path, port_, body.size());
    request += body;
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(request), ec);
    if (ec) return 0;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(socket_, buffer_, res, ec);
    if (ec) return 0;
    answer = std::move(res.body());
    return res.result_int();
  }

 private:
  std::uint16_t port_;
  asio::io_context ioc_;
  asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

double Percentile(std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  std::size_t i = std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())));
  return sorted[i];
}

}  // namespace

int main(int argc, char** argv) {
  // The router's request log takes the standard output; the figures go to
  // the standard error stream.
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 16;

  vesk::testing::TempDatabase temp(vesk::testing::Engine::SQLite);
  auto conn = vesk::db::Open(temp.name());
  if (!conn) {
    fmt::print(stderr, "open: {}\n", conn.error().Message());
    return 1;
  }
  // The Host guard wants the listen port in the router's options, so the
  // port is chosen before the router is built.
  const std::uint16_t port = [] {
    asio::io_context ioc;
    asio::ip::tcp::acceptor probe(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    return probe.local_endpoint().port();
  }();
  auto options = vesk::app::DefaultOptions();
  options.ListenAddr = fmt::format("127.0.0.1:{}", port);
  auto router = vesk::app::buildRouter(**conn, options);
  if (!router) {
    fmt::print(stderr, "router: {}\n", router.error().Message());
    return 1;
  }
  vesk::http::Server server({.listen_addr = options.ListenAddr}, *router);
  if (auto listened = server.Listen(); !listened) {
    fmt::print(stderr, "listen: {}\n", listened.error().Message());
    return 1;
  }
  std::thread serving([&] { (void)server.Serve(); });

  {
    Client seed(port);
    std::string answer;
    int status = seed.Call("POST", "/security-nfrs/import", NFRCatalog(0), answer);
    if (status != 200) {
      fmt::print(stderr, "seed import: {} {}\n", status, answer);
      return 1;
    }
  }

  std::vector<Outcome> outcomes(static_cast<std::size_t>(threads));
  const auto stop_at = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([&, t] {
      Outcome& out = outcomes[static_cast<std::size_t>(t)];
      auto client = std::make_unique<Client>(port);
      for (int i = 0; Clock::now() < stop_at; ++i) {
        std::string method = "PUT", path, body;
        switch ((t + i) % 8) {
          case 0:
            method = "POST";
            path = "/security-nfrs/import";
            body = NFRCatalog(t * 100000 + i);
            break;
          case 1:
          case 2:
          case 3:
            path = fmt::format("/security-nfrs/{}", 1 + (t * 31 + i) % kNFRs);
            body = fmt::format(R"({{"summary": "Edited by {} at {}", "domain": "Access", "nist_mapping": "AC-{}"}})", t, i,
                               i % 25 + 1);
            break;
          case 4:
          case 5:
          case 6:
            path = fmt::format("/security-nfrs/{}/weight", 1 + (t * 17 + i) % kNFRs);
            body = fmt::format(R"({{"weight": {}}})", 1 + i % 5);
            break;
          default:
            path = fmt::format("/requirements/AC-{}", 1 + (t + i) % 25);
            body = fmt::format(R"({{"name": "Access {} {}"}})", t, i);
            break;
        }
        std::string answer;
        auto start = Clock::now();
        int status = client->Call(method, path, body, answer);
        out.latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (status >= 200 && status < 300) {
          ++out.acknowledged;
        } else {
          if (out.failed++ == 0) out.first_failure = fmt::format("{} {}: {} {}", method, path, status, answer);
          if (status == 0) client = std::make_unique<Client>(port);
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  (void)server.Shutdown(std::chrono::seconds(5));
  serving.join();

  Outcome all;
  for (auto& o : outcomes) {
    all.acknowledged += o.acknowledged;
    all.failed += o.failed;
    if (all.first_failure.empty()) all.first_failure = o.first_failure;
    all.latencies_ms.insert(all.latencies_ms.end(), o.latencies_ms.begin(), o.latencies_ms.end());
  }
  std::sort(all.latencies_ms.begin(), all.latencies_ms.end());
  fmt::print(stderr, "{} writers for {} s on SQLite: {} acknowledged, {} failed\n", threads, seconds, all.acknowledged,
             all.failed);
  fmt::print(stderr, "latency ms: median {:.1f}, p90 {:.1f}, p99 {:.1f}, max {:.1f}\n", Percentile(all.latencies_ms, 0.5),
             Percentile(all.latencies_ms, 0.9), Percentile(all.latencies_ms, 0.99),
             all.latencies_ms.empty() ? 0.0 : all.latencies_ms.back());
  if (!all.first_failure.empty()) fmt::print(stderr, "first failure: {}\n", all.first_failure);
  return all.failed == 0 ? 0 : 1;
}
