// GET /health throughput over keep-alive: the production router (every
// route, the whole middleware chain, the shared data set in its database)
// behind our Server, against a minimal Beast server written here (one thread
// per connection, synchronous reads, a fixed answer); then a 68 MiB answer
// read at once, through a bare router behind our Server against the same
// minimal server.
//
//   http_bench [connections=64] [requests per connection=5000]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "http/http.hpp"
#include "production_router.hpp"

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::string_view kHealth = R"({"status":"ok"})";

// The reference: what Beast's own synchronous example server does, and nothing more.
// "/download" answers `download`, every other target the health answer.
class MinimalBeastServer {
 public:
  explicit MinimalBeastServer(std::shared_ptr<const std::string> download = std::make_shared<const std::string>())
      : download_(std::move(download)), acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { AcceptLoop(); });
  }
  ~MinimalBeastServer() {
    boost::system::error_code ec;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
    acceptor_.close(ec);
  }
  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }

 private:
  void AcceptLoop() {
    while (true) {
      boost::system::error_code ec;
      tcp::socket socket(ioc_);
      acceptor_.accept(socket, ec);
      if (ec) return;
      std::thread([s = std::move(socket), d = download_]() mutable { Session(std::move(s), *d); }).detach();
    }
  }
  static void Session(tcp::socket socket, const std::string& download) {
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    while (true) {
      bhttp::request<bhttp::string_body> req;
      bhttp::read(socket, buffer, req, ec);
      if (ec) return;
      bhttp::response<bhttp::string_body> res{bhttp::status::ok, req.version()};
      if (req.target() == "/download") {
        res.set(bhttp::field::content_type, "application/octet-stream");
        res.body() = download;
      } else {
        res.set(bhttp::field::content_type, "application/json; charset=utf-8");
        res.body() = std::string(kHealth);
      }
      res.prepare_payload();
      res.keep_alive(req.keep_alive());
      bhttp::write(socket, res, ec);
      if (ec || !req.keep_alive()) return;
    }
  }
  std::shared_ptr<const std::string> download_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// Requests per second over `connections` keep-alive connections, each
// sending `per_connection` requests one after another.
double Measure(std::uint16_t port, int connections, int per_connection) {
  const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  auto start = std::chrono::steady_clock::now();
  for (int c = 0; c < connections; ++c) {
    clients.emplace_back([&] {
      asio::io_context ioc;
      tcp::socket socket(ioc);
      boost::system::error_code ec;
      socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
      if (ec) {
        ++failures;
        return;
      }
      socket.set_option(tcp::no_delay(true));
      boost::beast::flat_buffer buffer;
      for (int i = 0; i < per_connection; ++i) {
        asio::write(socket, asio::buffer(request), ec);
        bhttp::response<bhttp::string_body> res;
        if (!ec) bhttp::read(socket, buffer, res, ec);
        if (ec || res.result_int() != 200 || res.body() != kHealth) {
          ++failures;
          return;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failures > 0) std::fprintf(stderr, "%d connections failed\n", failures.load());
  return connections * per_connection / seconds;
}

// Milliseconds for one GET of "/download" read as fast as it comes; a
// negative figure when it failed or came short.
double Download(std::uint16_t port, std::size_t size) {
  asio::io_context ioc;
  tcp::socket socket(ioc);
  boost::system::error_code ec;
  const auto start = std::chrono::steady_clock::now();
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  const std::string request = "GET /download HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (!ec) asio::write(socket, asio::buffer(request), ec);
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(boost::none);
  boost::beast::flat_buffer buffer;
  if (!ec) bhttp::read(socket, buffer, parser, ec);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return ec || parser.get().body().size() != size ? -1 : ms;
}

double MedianOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int connections = argc > 1 ? std::atoi(argv[1]) : 64;
  const int per_connection = argc > 2 ? std::atoi(argv[2]) : 5000;
  const int rounds = 3;

  auto opened = vesk::bench::OpenApp(vesk::bench::MakeDataSet());
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().Message().c_str());
    return 1;
  }
  const vesk::bench::App& app = **opened;
  vesk::http::Server ours({.listen_addr = app.listen_addr}, app.router);
  if (auto listened = ours.Listen(); !listened) {
    std::fprintf(stderr, "%s\n", listened.error().Message().c_str());
    return 1;
  }
  std::thread serving([&] { (void)ours.Serve(); });
  MinimalBeastServer reference;

  std::FILE* figures = vesk::bench::Figures();
  std::fprintf(figures, "GET /health, %d keep-alive connections x %d requests, best of %d rounds\n", connections,
               per_connection, rounds);
  double best_ours = 0, best_reference = 0;
  for (int r = 0; r < rounds; ++r) {
    best_reference = std::max(best_reference, Measure(reference.Port(), connections, per_connection));
    best_ours = std::max(best_ours, Measure(ours.Port(), connections, per_connection));
  }
  std::fprintf(figures, "minimal Beast server    %10.0f requests/s\n", best_reference);
  std::fprintf(figures, "Router+middlewares+Server %8.0f requests/s  (%.1f%% of the reference)\n", best_ours,
               100.0 * best_ours / best_reference);

  // A long answer to a client that reads it at once, the size of the
  // data-set export at 10x: ours sends it in pieces from memory, watching
  // for a stall, where the reference writes it in one call.
  const std::size_t download_size = std::size_t{68} << 20;
  const auto download = std::make_shared<const std::string>(download_size, 'd');
  auto plain = std::make_shared<vesk::http::Router>();
  plain->Get("/download", [download](vesk::http::Request&) {
    return vesk::http::Bytes(200, "application/octet-stream", *download);
  });
  vesk::http::Server long_answers({.listen_addr = "127.0.0.1:0"}, plain);
  if (auto listened = long_answers.Listen(); !listened) {
    std::fprintf(stderr, "%s\n", listened.error().Message().c_str());
    return 1;
  }
  std::thread serving_long([&] { (void)long_answers.Serve(); });
  MinimalBeastServer long_reference(download);
  std::vector<double> ours_ms, reference_ms;
  for (int r = 0; r < 7; ++r) {
    reference_ms.push_back(Download(long_reference.Port(), download_size));
    ours_ms.push_back(Download(long_answers.Port(), download_size));
  }
  if (*std::min_element(ours_ms.begin(), ours_ms.end()) < 0 ||
      *std::min_element(reference_ms.begin(), reference_ms.end()) < 0) {
    std::fprintf(stderr, "a download failed or came short\n");
    return 1;
  }
  std::fprintf(figures, "GET of a 68 MiB answer read at once, median of 7\n");
  std::fprintf(figures, "minimal Beast server    %8.1f ms\n", MedianOf(reference_ms));
  std::fprintf(figures, "Server                  %8.1f ms  (%.2fx the reference)\n", MedianOf(ours_ms),
               MedianOf(ours_ms) / MedianOf(reference_ms));

  (void)long_answers.Shutdown(5s);
  serving_long.join();
  (void)ours.Shutdown(5s);
  serving.join();
  return 0;
}
