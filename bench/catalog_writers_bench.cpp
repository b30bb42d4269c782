// Concurrent catalog writers against one server on SQLite: 16 client
// threads over loopback, each sending imports of the Security NFR catalog,
// updates that keep the stored weight, weight changes and requirement
// updates, for a fixed time, on the shared data set's 1,200 requirements and
// its first 200 Security NFRs. Prints the acknowledged writes, the failures
// (target 0: no write of this server may fail on its own lock) and the
// latency percentiles.
//
//   build/bench/catalog_writers_bench [seconds=10] [threads=16]
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "json/writer.hpp"
#include "production_router.hpp"

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;

// Both the number of Security NFRs generated and the modulus for picking one, so the indexes in
// main stay inside data.nfrs.
constexpr int kNFRs = 200;

// The catalog with every summary marked with `round`; every tenth entry
// names its weight, the others keep the stored one.
std::string NFRCatalog(const std::vector<vesk::securitynfr::NFR>& nfrs, int round) {
  // Works on a copy because the writer threads share the original records.
  std::vector<vesk::securitynfr::NFR> copy = nfrs;
  for (std::size_t i = 0; i < copy.size(); ++i) {
    copy[i].Summary += fmt::format(" (round {})", round);
    // Weight 0 leaves the entry without one in the file. Of 200 entries the 20 at index 9, 19 and
    // so on name a weight from 1 to 5 that shifts with the round: round 0, index 9 gives 1 + 9 % 5
    // = 5.
    copy[i].Weight = (i + 1) % 10 == 0 ? 1 + static_cast<std::int64_t>((static_cast<std::size_t>(round) + i) % 5) : 0;
  }
  return vesk::bench::NFRFile(copy);
}

// The Security NFR editor's update: the record as it is, a new summary.
std::string NFRUpdate(const vesk::securitynfr::NFR& nfr, std::string_view summary) {
  // The body carries no weight, so this update exercises the path that keeps the stored one.
  vesk::json::JsonWriter w;
  w.BeginObject();
  for (auto [name, value] : {std::pair{"summary", std::string_view(summary)}, std::pair{"id", std::string_view(nfr.ID)},
                             std::pair{"issue_type", std::string_view(nfr.IssueType)},
                             std::pair{"description", std::string_view(nfr.Description)},
                             std::pair{"nist_mapping", std::string_view(nfr.NISTMapping)},
                             std::pair{"additional_details", std::string_view(nfr.AdditionalDetails)},
                             std::pair{"implementation", std::string_view(nfr.Implementation)},
                             std::pair{"domain", std::string_view(nfr.Domain)}}) {
    w.Key(name);
    w.String(value);
  }
  w.EndObject();
  return std::move(w).str();
}

// The requirement editor's update: the record as it is, a new name; no
// appendix, so the stored one stays.
std::string RequirementUpdate(const vesk::requirementcatalog::Requirement& r, std::string_view name) {
  vesk::json::JsonWriter w;
  w.BeginObject();
  auto text = [&w](std::string_view key, std::string_view value) {
    w.Key(key);
    w.String(value);
  };
  auto list = [&w](std::string_view key, const std::vector<std::string>& values) {
    w.Key(key);
    w.BeginArray();
    for (const auto& v : values) w.String(v);
    w.EndArray();
  };
  text("source_key", r.SourceKey);
  text("type", r.Type);
  text("name", name);
  list("threats", r.Threats);
  w.Key("mapping_baselines");
  w.BeginObject();
  list("High", r.MappingBaselines.High);
  list("Low", r.MappingBaselines.Low);
  list("Moderate", r.MappingBaselines.Moderate);
  list("Privacy", r.MappingBaselines.Privacy);
  w.EndObject();
  // The record holds each mark as text, but the update sends a boolean: "Yes" becomes true, empty
  // becomes false.
  for (auto [key, mark] : {std::pair{"confidentiality", &r.Confidentiality}, std::pair{"integrity", &r.Integrity},
                           std::pair{"availability", &r.Availability}}) {
    w.Key(key);
    w.Bool(!mark->empty());
  }
  text("justification", r.Justification);
  text("requirements", r.Requirements);
  text("discussion", r.Discussion);
  w.EndObject();
  return std::move(w).str();
}

// One per writer thread. Each thread writes only its own and main reads them after the joins, so
// no lock is needed. Latencies include failed calls.
struct Outcome {
  std::vector<double> latencies_ms;
  int acknowledged = 0;
  int failed = 0;
  std::string first_failure;
};

// One connection that carries one request at a time and is reused from call to call. After Call
// returns 0 the object is finished and the caller has to make a new one.
class Client {
 public:
  explicit Client(std::uint16_t port) : port_(port), socket_(ioc_) {
    // This overload throws when it can't connect, so the server must be listening before a client
    // is made.
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
  }

  // The status, or 0 when the connection broke.
  int Call(std::string_view method, const std::string& path, const std::string& body, std::string& answer) {
    // HTTP/1.1 without a Connection header keeps the connection open for the next call;
    // Content-Length tells the server where the body ends.
    std::string request = fmt::format(
        "{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n", method,
        path, port_, body.size());
    request += body;
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(request), ec);
    if (ec) return 0;
    bhttp::response<bhttp::string_body> res;
    // `buffer_` is a member because a read may take in more bytes than this response needs, and
    // those belong to the next one.
    bhttp::read(socket_, buffer_, res, ec);
    if (ec) return 0;
    answer = std::move(res.body());
    return res.result_int();
  }

 private:
  std::uint16_t port_;
  // Declared before the socket, which is constructed from it and has to be destroyed first.
  asio::io_context ioc_;
  asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

// Expects ascending order. Ten values at p = 0.5 give index 5, the sixth smallest; the clamp keeps
// p = 1 on the last value.
double Percentile(std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  std::size_t i = std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())));
  return sorted[i];
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 16;

  // The other sizes keep their defaults. As requirements are drawn first and Security NFRs one
  // after another, these are the same records that lead the standard data set.
  const vesk::bench::DataSet data = vesk::bench::MakeDataSet({.nfrs = kNFRs});
  auto opened = vesk::bench::OpenApp(data);
  if (!opened) {
    fmt::print(stderr, "{}\n", opened.error().Message());
    return 1;
  }
  const vesk::bench::App& app = **opened;
  const std::uint16_t port = app.port;
  vesk::http::Server server({.listen_addr = app.listen_addr}, app.router);
  if (auto listened = server.Listen(); !listened) {
    fmt::print(stderr, "listen: {}\n", listened.error().Message());
    return 1;
  }
  std::thread serving([&] { (void)server.Serve(); });

  std::vector<Outcome> outcomes(static_cast<std::size_t>(threads));
  // Checked before each request, so one already started runs to its end and the run can last
  // slightly longer.
  const auto stop_at = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    // `t` is captured by value because the loop changes it; `outcomes` has its full size already,
    // so the reference into it stays valid.
    writers.emplace_back([&, t] {
      Outcome& out = outcomes[static_cast<std::size_t>(t)];
      auto client = std::make_unique<Client>(port);
      for (int i = 0; Clock::now() < stop_at; ++i) {
        std::string method = "PUT", path, body;
        // Over eight steps each thread sends one import, three updates, three weight changes and
        // one requirement update. Adding `t` staggers them: at step 0 with 16 threads, only
        // threads 0 and 8 import.
        switch ((t + i) % 8) {
          case 0:
            method = "POST";
            path = "/security-nfrs/import";
            // Keeps the round apart between threads while a thread stays under 100,000 steps:
            // thread 3 at step 5 sends round 300005.
            body = NFRCatalog(data.nfrs, t * 100000 + i);
            break;
          case 1:
          case 2:
          case 3: {
            const auto& nfr = data.nfrs[static_cast<std::size_t>((t * 31 + i) % kNFRs)];
            path = "/security-nfrs/" + nfr.Key;
            body = NFRUpdate(nfr, fmt::format("Edited by {} at {}", t, i));
            break;
          }
          case 4:
          case 5:
          case 6:
            path = "/security-nfrs/" + data.nfrs[static_cast<std::size_t>((t * 17 + i) % kNFRs)].Key + "/weight";
            body = fmt::format(R"({{"weight": {}}})", 1 + i % 5);
            break;
          default: {
            const auto& r = data.requirements[static_cast<std::size_t>(t * 37 + i) % data.requirements.size()];
            path = "/requirements/" + vesk::http::PathSegmentEscape(r.ID);
            body = RequirementUpdate(r, fmt::format("{} ({} {})", r.Name, t, i));
            break;
          }
        }
        std::string answer;
        // Started after the body is built, so the figure covers sending, the server's work and
        // reading the answer. Reconnecting below isn't timed either.
        auto start = Clock::now();
        int status = client->Call(method, path, body, answer);
        out.latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (status >= 200 && status < 300) {
          ++out.acknowledged;
        } else {
          if (out.failed++ == 0) out.first_failure = fmt::format("{} {}: {} {}", method, path, status, answer);
          // The old socket can't be used again and its buffer may hold part of an answer, so both
          // are replaced.
          if (status == 0) client = std::make_unique<Client>(port);
        }
      }
    });
  }
  // The writers finish before the shutdown, so stopping the server can't cause a failed write.
  // `serving` is joined last, once Serve has been told to stop, while the server and app still
  // exist.
  for (auto& w : writers) w.join();
  (void)server.Shutdown(std::chrono::seconds(5));
  serving.join();

  Outcome all;
  for (auto& o : outcomes) {
    all.acknowledged += o.acknowledged;
    all.failed += o.failed;
    // Keeps the first failure of the lowest-numbered thread that had one, which need not be the
    // earliest in time.
    if (all.first_failure.empty()) all.first_failure = o.first_failure;
    all.latencies_ms.insert(all.latencies_ms.end(), o.latencies_ms.begin(), o.latencies_ms.end());
  }
  // Percentile and the maximum taken with back() both need the merged list in ascending order.
  std::sort(all.latencies_ms.begin(), all.latencies_ms.end());
  fmt::print(vesk::bench::Figures(), "{} writers for {} s on SQLite: {} acknowledged, {} failed\n", threads, seconds,
             all.acknowledged, all.failed);
  fmt::print(vesk::bench::Figures(), "latency ms: median {:.1f}, p90 {:.1f}, p99 {:.1f}, max {:.1f}\n",
             Percentile(all.latencies_ms, 0.5), Percentile(all.latencies_ms, 0.9), Percentile(all.latencies_ms, 0.99),
             all.latencies_ms.empty() ? 0.0 : all.latencies_ms.back());
  if (!all.first_failure.empty()) fmt::print(vesk::bench::Figures(), "first failure: {}\n", all.first_failure);
  // A single failed write makes the exit status 1, so a script can use the run as a check.
  return all.failed == 0 ? 0 : 1;
}
