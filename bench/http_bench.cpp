// GET /health throughput over keep-alive: the production router (every
// route, the whole middleware chain, the shared data set in its database)
// behind our Server, against a minimal Beast server written here (one thread
// per connection, synchronous reads, a fixed answer).
//
//   http_bench [connections=64] [requests per connection=5000]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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
class MinimalBeastServer {
 public:
  MinimalBeastServer() : acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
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
      std::thread([s = std::move(socket)]() mutable { Session(std::move(s)); }).detach();
    }
  }
  static void Session(tcp::socket socket) {
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    while (true) {
      bhttp::request<bhttp::string_body> req;
      bhttp::read(socket, buffer, req, ec);
      if (ec) return;
      bhttp::response<bhttp::string_body> res{bhttp::status::ok, req.version()};
      res.set(bhttp::field::content_type, "application/json; charset=utf-8");
      res.body() = std::string(kHealth);
      res.prepare_payload();
      res.keep_alive(req.keep_alive());
      bhttp::write(socket, res, ec);
      if (ec || !req.keep_alive()) return;
    }
  }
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

  (void)ours.Shutdown(5s);
  serving.join();
  return 0;
}
