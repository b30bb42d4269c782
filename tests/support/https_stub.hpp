// A TLS server on 127.0.0.1 for the outbound client's tests: a CA and a leaf
// certificate made when it starts (nothing on disk), answers scripted per
// method and path, every request recorded with the TLS name and the
// application protocols the client offered.
//
//   testing::HttpsStub stub;                       // names jira.test, other.test
//   stub.Script("GET", "/rest/api/3/myself", {{.status = 429, .headers = {{"Retry-After", "2"}}},
//                                             {.body = R"({"accountId":"a"})"}});
//   ... connect to 127.0.0.1:stub.port(), trust stub.ca_pem() ...
//   stub.Requests()[0].Header("Authorization");
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::testing {

// A certificate authority and one server certificate it signed, in PEM.
struct TestPki {
  std::string ca_pem;
  std::string leaf_pem;
  std::string leaf_key_pem;
};

// A new CA and a leaf for `names`: DNS names, and IP literals as IP names.
TestPki MakeTestPki(const std::vector<std::string>& names);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct StubAnswer {
  int status = 200;
  HeaderList headers = {};
  std::string body = {};
  // Sent in chunks of up to 64 KiB with chunked framing; else with a
  // Content-Length (unless `headers` names one).
  bool chunked = false;
  // Waits this long before sending anything (ends early when the stub stops).
  std::chrono::milliseconds delay{0};
  // Sends the head and this many bytes of the body, then nothing more until
  // the stub stops: a download that stalls.
  std::optional<std::size_t> stall_after = std::nullopt;
};

struct StubRequest {
  std::string method;
  std::string target;   // path and query as sent
  std::string version;  // "HTTP/1.1"
  HeaderList headers;
  std::string body;
  std::string server_name;        // the TLS name the client asked for
  std::vector<std::string> alpn;  // the application protocols it offered

  // The first value of `name` (any letter case), or none.
  std::optional<std::string> Header(std::string_view name) const;
  std::string Path() const { return target.substr(0, target.find('?')); }
};

class HttpsStub {
 public:
  struct Options {
    std::vector<std::string> names = {"jira.test", "other.test", "internal.test"};
  };
  HttpsStub() : HttpsStub(Options{}) {}
  explicit HttpsStub(Options options);
  ~HttpsStub();
  HttpsStub(const HttpsStub&) = delete;
  HttpsStub& operator=(const HttpsStub&) = delete;

  std::uint16_t port() const;
  // The CA that signed the stub's certificate.
  const std::string& ca_pem() const;

  // Answers requests of `method` and `path` with `answers` in order; the
  // last one repeats. Unscripted requests get 404 with an empty body.
  void Script(std::string method, std::string path, std::vector<StubAnswer> answers);
  // Answers each such request with what `respond` makes of it.
  void Respond(std::string method, std::string path, std::function<StubAnswer(const StubRequest&)> respond);

  // Answers every request that no Script or Respond names (in place of 404).
  void Fallback(std::function<StubAnswer(const StubRequest&)> respond);

  // Every request read so far, in arrival order.
  std::vector<StubRequest> Requests() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vesk::testing
