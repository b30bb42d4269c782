// The request reader over arbitrary bytes: the server's own loop, routes
// with and without body caps, the answers written to nowhere. A crash, a
// sanitizer report or an exception out of ServeRequests is a finding.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>

#include "http/connection_internal.hpp"
#include "http/http.hpp"

namespace {

using namespace vesk::http;

// Bytes in memory as a connection: the first input byte sets how much each
// read returns, so the parser meets every split of the stream.
class MemoryTransport : public internal::ThrowOnError<MemoryTransport> {
 public:
  using ThrowOnError::read_some;
  using ThrowOnError::write_some;

  explicit MemoryTransport(std::string_view input) {
    if (!input.empty()) {
      step_ = 1 + static_cast<unsigned char>(input.front()) % 64;
      input.remove_prefix(1);
    }
    rest_ = input;
  }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    if (rest_.empty()) {
      ec = boost::asio::error::eof;
      return 0;
    }
    std::size_t n = boost::asio::buffer_copy(buffers, boost::asio::buffer(rest_.data(), std::min(step_, rest_.size())));
    rest_.remove_prefix(n);
    return n;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, boost::system::error_code&) {
    return boost::asio::buffer_size(buffers);
  }
  template <class Buffers>
  std::size_t write_some_or_stall(const Buffers& buffers, std::chrono::milliseconds, boost::system::error_code&) {
    return boost::asio::buffer_size(buffers);
  }

  bool Wait(bool) { return requests_++ < 8; }
  void Reading(internal::ReadPhase) {}
  bool Closing() const { return false; }
  bool TimedOut() const { return false; }
  bool Evicted() const { return false; }
  std::stop_token Answering(bool) { return {}; }
  void Answered() {}

 private:
  std::string_view rest_;
  std::size_t step_ = 4096;
  int requests_ = 0;
};

const Router& TheRouter() {
  static const std::unique_ptr<Router> router = [] {
    auto r = std::make_unique<Router>();
    r->Use(Recovery());
    r->Get("/health", [](Request&) { return Json(200, R"({"status":"ok"})"); });
    r->Put("/items/:id", [](Request& q) { return Text(200, std::string(q.Param("id")) + q.body); });
    r->Delete("/items/:id", [](Request&) { return Empty(204); });
    r->Post(
        "/import", [](Request& q) { return Text(200, q.body); },
        BodyLimit{.max_bytes = 4096, .answer = Empty(413), .unreadable = [](std::string_view cause) {
                    return Text(400, std::string(cause));
                  }});
    r->Post(
        "/prefix", [](Request& q) { return Text(200, std::to_string(q.body.size()) + (q.body_cut ? " cut" : "")); },
        BodyLimit{.max_bytes = 64, .read_to_cap = true});
    r->Post("/form", [](Request& q) {
      auto form = PostForm(q);
      return Text(form ? 200 : 400, form ? std::to_string(form->Pairs().size()) : form.error().Message());
    });
    return r;
  }();
  return *router;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MemoryTransport transport(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)internal::ServeRequests(transport, TheRouter(), {.header_limit = 64 * 1024}, "127.0.0.1:1");
  return 0;
}
