// The outbound client against the TLS stub. Names resolve through a test
// resolver to documentation addresses, and the test dialer connects every
// address it is asked for to the stub on 127.0.0.1: no packet leaves the
// machine whatever the client does.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "common/cancel.hpp"
#include "common/text.hpp"
#include "httpclient/httpclient.hpp"
#include "support/environment.hpp"
#include "support/https_stub.hpp"
#include "support/process.hpp"

namespace vesk::httpclient {
namespace {

using namespace std::chrono_literals;
using testing::HttpsStub;
using testing::StubAnswer;

IpAddress Ip(std::string_view text) {
  auto ip = IpAddress::Parse(text);
  EXPECT_TRUE(ip.has_value()) << text;
  return ip.value_or(IpAddress());
}

// A client whose names resolve from a fixed table and whose every
// connection lands on the stub; it records what it was asked.
class Site {
 public:
  explicit Site(HttpsStub::Options options = {}) : stub(std::move(options)) {}

  Config MakeConfig() {
    Config config;
    config.timeout = 10s;
    config.ca_pem = stub.ca_pem();
    config.connector.resolve = [this](const std::string& host, std::chrono::milliseconds,
                                      const std::stop_token&) -> common::Result<std::vector<IpAddress>> {
      std::lock_guard lock(mu);
      resolved.push_back(host);
      auto it = names.find(host);
      if (it == names.end()) {
        ADD_FAILURE() << "asked to resolve " << host;
        return common::Error::New("lookup " + host + ": no such host");
      }
      return it->second;
    };
    config.connector.dial = [this](const IpAddress& address, std::uint16_t port, std::chrono::milliseconds timeout,
                                   const std::stop_token& stop) {
      {
        std::lock_guard lock(mu);
        dialled.push_back(address.WithPort(port));
        dial_timeouts.push_back(timeout);
      }
      return SystemDial(Ip("127.0.0.1"), stub.port(), timeout, stop);
    };
    return config;
  }

  std::vector<std::string> Dialled() {
    std::lock_guard lock(mu);
    return dialled;
  }

  HttpsStub stub;
  std::map<std::string, std::vector<IpAddress>> names = {
      {"jira.test", {Ip("203.0.113.10")}},
      {"other.test", {Ip("203.0.113.11")}},
      {"misnamed.test", {Ip("203.0.113.12")}},
  };
  std::mutex mu;
  std::vector<std::string> resolved;
  std::vector<std::string> dialled;
  std::vector<std::chrono::milliseconds> dial_timeouts;
};

TEST(HttpClient, SendsTheRequestAsGivenOverHttp11Only) {
  Site site;
  site.stub.Script("POST", "/a/b", {{.status = 201, .headers = {{"X-Answer", "yes"}}, .body = "made"}});
  Client client(site.MakeConfig());
  auto got = client.Do({.method = "POST",
                        .url = "https://jira.test/a/b?q=1%2C2",
                        .headers = {{"X-Custom", "one two"}, {"Content-Type", "application/json"}},
                        .body = R"({"a":1})"});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->status, 201);
  EXPECT_EQ(got->reason, "Created");
  EXPECT_EQ(got->headers.Value("X-Answer"), "yes");
  EXPECT_EQ(got->body, "made");
  EXPECT_FALSE(got->body_truncated);
  EXPECT_EQ(got->url, "https://jira.test/a/b?q=1%2C2");

  auto requests = site.stub.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/a/b?q=1%2C2");
  EXPECT_EQ(r.version, "HTTP/1.1");
  EXPECT_EQ(r.alpn, std::vector<std::string>{"http/1.1"});
  EXPECT_EQ(r.server_name, "jira.test");
  EXPECT_EQ(r.Header("Host"), "jira.test");
  EXPECT_EQ(r.Header("X-Custom"), "one two");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Content-Length"), "7");
  EXPECT_EQ(r.body, R"({"a":1})");
  // Nothing of libcurl's own defaults goes out beside what was given.
  EXPECT_FALSE(r.Header("Accept").has_value());
  EXPECT_FALSE(r.Header("Expect").has_value());
  EXPECT_EQ(site.Dialled(), std::vector<std::string>{"203.0.113.10:443"});
}

TEST(HttpClient, SendsNoContentTypeOfItsOwnWithABody) {
  Site site;
  site.stub.Script("PUT", "/x", {{.status = 204}});
  Client client(site.MakeConfig());
  auto got = client.Do({.method = "PUT", .url = "https://jira.test/x", .body = "raw"});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->status, 204);
  EXPECT_EQ(got->body, "");
  auto requests = site.stub.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].body, "raw");
  EXPECT_FALSE(requests[0].Header("Content-Type").has_value());
}

TEST(HttpClient, HoldsTheBodyUpToItsCap) {
  struct Case {
    std::string_view why;
    std::size_t size;
    bool chunked;
    std::size_t held;
    bool truncated;
  };
  const Case cases[] = {
      {"one below the cap", 99999, false, 99999, false},
      {"at the cap", 100000, false, 100000, false},
      {"one above the cap", 100001, false, 100000, true},
      {"far above the cap", 1000000, false, 100000, true},
      {"chunked, at the cap", 100000, true, 100000, false},
      {"chunked, one above the cap", 100001, true, 100000, true},
      {"empty", 0, false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Site site;
    std::string body(c.size, 'b');
    for (std::size_t i = 0; i < body.size(); i += 7) body[i] = static_cast<char>('a' + i % 26);
    site.stub.Script("GET", "/big", {{.body = body, .chunked = c.chunked}});
    Client client(site.MakeConfig());
    auto got = client.Do({.url = "https://jira.test/big", .max_body_bytes = 100000});
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->body.size(), c.held);
    EXPECT_EQ(got->body, body.substr(0, c.held));
    EXPECT_EQ(got->body_truncated, c.truncated);
  }
}

TEST(HttpClient, StreamsTheFinalBodyToASinkAfterItsHead) {
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "sized");
    Site site;
    std::string body(300000, 'x');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('0' + i % 10);
    site.stub.Script("GET", "/start", {{.status = 302, .headers = {{"Location", "/file"}}, .body = "moved"}});
    site.stub.Script("GET", "/file", {{.body = body, .chunked = chunked}});
    Client client(site.MakeConfig());
    std::string streamed;
    int heads = 0;
    BodySink sink;
    sink.head = [&](const Response& head) {
      ++heads;
      EXPECT_EQ(head.status, 200);
      EXPECT_TRUE(streamed.empty());
      return common::Ok();
    };
    sink.chunk = [&](std::string_view piece) {
      streamed.append(piece);
      return common::Ok();
    };
    // The sink gets every byte, past any cap on held bodies.
    auto got = client.Do({.url = "https://jira.test/start", .max_body_bytes = 10, .sink = sink});
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(heads, 1);
    EXPECT_EQ(streamed, body);
    EXPECT_EQ(got->body, "");
  }
}

TEST(HttpClient, EndsTheRequestWithTheSinksError) {
  const common::Error kFull = common::Error::New("disk full");
  const common::Error kNotOk = common::Error::New("status is not 200");
  Site site;
  site.stub.Script("GET", "/file", {{.body = std::string(200000, 'z')}});
  site.stub.Script("GET", "/missing", {{.status = 404, .body = "no"}});
  Client client(site.MakeConfig());

  BodySink refuse_chunks;
  refuse_chunks.chunk = [&](std::string_view) -> common::Status { return kFull; };
  auto full = client.Do({.url = "https://jira.test/file", .sink = refuse_chunks});
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().Is(kFull));
  EXPECT_EQ(full.error().Message(), "disk full");

  BodySink refuse_head;
  refuse_head.head = [&](const Response& head) -> common::Status {
    if (head.status != 200) return kNotOk;
    return common::Ok();
  };
  refuse_head.chunk = [&](std::string_view) -> common::Status {
    ADD_FAILURE() << "body of a refused head";
    return common::Ok();
  };
  auto missing = client.Do({.url = "https://jira.test/missing", .sink = refuse_head});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kNotOk));
}

TEST(HttpClient, FollowsRedirectsWithTheirMethodRules) {
  struct Case {
    int status;
    std::string_view method;
    std::string_view next_method;
    bool body_kept;
  };
  const Case cases[] = {
      {301, "POST", "GET", false}, {302, "POST", "GET", false}, {303, "POST", "GET", false}, {303, "PUT", "GET", false},
      {307, "POST", "POST", true}, {308, "POST", "POST", true}, {308, "PUT", "PUT", true},   {302, "GET", "GET", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.status << " after " << c.method);
    Site site;
    site.stub.Script(std::string(c.method), "/from", {{.status = c.status, .headers = {{"Location", "to?x=1"}}}});
    site.stub.Script(std::string(c.next_method), "/to", {{.body = "arrived"}});
    Client client(site.MakeConfig());
    std::optional<std::string> body;
    if (c.method != "GET") body = "payload";
    auto got = client.Do({.method = std::string(c.method),
                          .url = "https://jira.test/from",
                          .headers = {{"Content-Type", "text/plain"}, {"X-Kept", "1"}},
                          .body = body});
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->body, "arrived");
    EXPECT_EQ(got->url, "https://jira.test/to?x=1");
    auto requests = site.stub.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, c.next_method);
    EXPECT_EQ(requests[1].target, "/to?x=1");
    EXPECT_EQ(requests[1].Header("X-Kept"), "1");
    if (c.body_kept) {
      EXPECT_EQ(requests[1].body, "payload");
      EXPECT_EQ(requests[1].Header("Content-Type"), "text/plain");
    } else {
      EXPECT_EQ(requests[1].body, "");
      EXPECT_FALSE(requests[1].Header("Content-Type").has_value());
    }
  }
}

TEST(HttpClient, SendsCredentialsOnlyToTheFirstOrigin) {
  struct Case {
    std::string_view why;
    std::string location;
    bool credentials;
  };
  const Case cases[] = {
      {"same origin", "https://jira.test/to", true},
      {"same origin, port written out", "https://JIRA.test:443/to", true},
      {"another host", "https://other.test/to", false},
      {"another port", "https://jira.test:8443/to", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Site site;
    site.stub.Script("GET", "/from", {{.status = 302, .headers = {{"Location", c.location}}}});
    site.stub.Script("GET", "/to", {{.body = "ok"}});
    Client client(site.MakeConfig());
    auto got = client.Do({.url = "https://jira.test/from",
                          .headers = {{"Authorization", "Basic c2VjcmV0"}, {"Cookie", "a=b"}, {"X-Other", "kept"}}});
    ASSERT_TRUE(got) << got.error().Message();
    auto requests = site.stub.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].Header("Authorization"), "Basic c2VjcmV0");
    EXPECT_EQ(requests[1].Header("Authorization").has_value(), c.credentials);
    EXPECT_EQ(requests[1].Header("Cookie").has_value(), c.credentials);
    EXPECT_EQ(requests[1].Header("X-Other"), "kept");
  }
}

TEST(HttpClient, StopsAtTheTenthRedirectByDefault) {
  Site site;
  for (int i = 0; i < 20; ++i) {
    site.stub.Script("GET", "/r" + std::to_string(i),
                     {{.status = 307, .headers = {{"Location", "/r" + std::to_string(i + 1)}}}});
  }
  site.stub.Script("GET", "/r9", {{.body = "nine redirects"}});
  Client client(site.MakeConfig());
  auto nine = client.Do({.url = "https://jira.test/r0"});
  ASSERT_TRUE(nine) << nine.error().Message();
  EXPECT_EQ(nine->body, "nine redirects");

  site.stub.Script("GET", "/r9", {{.status = 307, .headers = {{"Location", "/r10"}}}});
  auto ten = client.Do({.url = "https://jira.test/r0"});
  ASSERT_FALSE(ten);
  EXPECT_EQ(ten.error().Message(), R"(GET "https://jira.test/r10": stopped after 10 redirects)");
}

TEST(HttpClient, AsksItsPolicyBeforeEachRedirect) {
  Site site;
  site.stub.Script("POST", "/a", {{.status = 303, .headers = {{"Location", "https://other.test/b"}}}});
  site.stub.Script("GET", "/b", {{.body = "b"}});
  Config config = site.MakeConfig();
  std::vector<RedirectStep> steps;
  std::vector<std::vector<std::string>> vias;
  config.redirect_policy = [&](const RedirectStep& next, const std::vector<std::string>& via) {
    steps.push_back(next);
    vias.push_back(via);
    return common::Status(common::Error::New("no thanks"));
  };
  Client client(config);
  auto got = client.Do({.method = "POST", .url = "https://jira.test/a", .body = "x"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), R"(POST "https://other.test/b": no thanks)");
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].status, 303);
  EXPECT_EQ(steps[0].method, "GET");
  EXPECT_EQ(steps[0].url, "https://other.test/b");
  EXPECT_EQ(vias[0], std::vector<std::string>{"https://jira.test/a"});
  EXPECT_EQ(site.stub.Requests().size(), 1u);
}

TEST(HttpClient, ConnectsOnlyTheAddressesItsCheckLetsThrough) {
  struct Case {
    std::string_view why;
    std::vector<std::string> addresses;
    std::vector<std::string> dialled;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"refused, then allowed", {"198.51.100.1", "203.0.113.10"}, {"203.0.113.10:443"}, ""},
      {"allowed, then refused", {"203.0.113.10", "198.51.100.1"}, {"203.0.113.10:443"}, ""},
      {"allowed IPv6 first", {"2001:db8::10", "203.0.113.10"}, {"[2001:db8::10]:443"}, ""},
      {"only refused", {"198.51.100.1", "198.51.100.2"}, {}, R"(GET "https://jira.test/": refused 198.51.100.2)"},
      {"none at all", {}, {}, R"(GET "https://jira.test/": no usable address for jira.test)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Site site;
    site.names["jira.test"].clear();
    for (const std::string& a : c.addresses) site.names["jira.test"].push_back(Ip(a));
    site.stub.Script("GET", "/", {{.body = "here"}});
    Config config = site.MakeConfig();
    config.connector.check = [](const IpAddress& ip) -> common::Status {
      if (ip.ToString().starts_with("198.51.100.")) return common::Error::New("refused " + ip.ToString());
      return common::Ok();
    };
    Client client(config);
    auto got = client.Do({.url = "https://jira.test/"});
    EXPECT_EQ(site.Dialled(), c.dialled);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->body, "here");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

TEST(HttpClient, TriesTheNextAddressWhenADialFails) {
  Site site;
  site.names["jira.test"] = {Ip("203.0.113.20"), Ip("203.0.113.10")};
  site.stub.Script("GET", "/", {{.body = "second"}});
  Config config = site.MakeConfig();
  auto reach_stub = config.connector.dial;
  config.connector.dial = [&](const IpAddress& address, std::uint16_t port, std::chrono::milliseconds timeout,
                              const std::stop_token& stop) -> common::Result<Socket> {
    if (address == Ip("203.0.113.20")) return common::Error::New("dial tcp 203.0.113.20:443: connection refused");
    return reach_stub(address, port, timeout, stop);
  };
  Client client(config);
  auto got = client.Do({.url = "https://jira.test/"});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->body, "second");

  site.names["jira.test"] = {Ip("203.0.113.20")};
  auto failed = client.Do({.url = "https://jira.test/"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), R"(GET "https://jira.test/": dial tcp 203.0.113.20:443: connection refused)");
}

TEST(HttpClient, BoundsEachConnectByItsLimit) {
  Site site;
  site.stub.Script("GET", "/", {{.body = "ok"}});
  Config config = site.MakeConfig();
  config.timeout = 20s;
  config.connect_timeout = 3s;
  Client client(config);
  ASSERT_TRUE(client.Do({.url = "https://jira.test/"}));
  ASSERT_EQ(site.dial_timeouts.size(), 1u);
  EXPECT_LE(site.dial_timeouts[0], 3s);
  EXPECT_GT(site.dial_timeouts[0], 0s);
}

TEST(HttpClient, HasOneDeadlineOverRedirectsAndBody) {
  Site site;
  // Each answer alone is well inside the limit; together they are not.
  for (int i = 0; i < 6; ++i) {
    site.stub.Script("GET", "/slow" + std::to_string(i),
                     {{.status = 307, .headers = {{"Location", "/slow" + std::to_string(i + 1)}}, .delay = 150ms}});
  }
  site.stub.Script("GET", "/stuck", {{.body = "late", .delay = 10s}});
  Config config = site.MakeConfig();
  config.timeout = 400ms;
  Client client(config);
  auto chain = client.Do({.url = "https://jira.test/slow0"});
  ASSERT_FALSE(chain);
  EXPECT_NE(chain.error().Message().find("no complete answer within the time limit of 400ms"), std::string::npos)
      << chain.error().Message();
  EXPECT_LT(site.stub.Requests().size(), 6u);

  auto stuck = client.Do({.url = "https://jira.test/stuck", .timeout = 200ms});
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().Message(),
            R"(GET "https://jira.test/stuck": no complete answer within the time limit of 200ms)");

  // The limit can run out while a hop is still looking up its name or
  // connecting; the error then names the limit, not the step it cut short.
  const std::function<void(Connector&)> slowed[] = {
      [](Connector& c) {
        c.resolve = [](const std::string& host, std::chrono::milliseconds timeout,
                       const std::stop_token&) -> common::Result<std::vector<IpAddress>> {
          std::this_thread::sleep_for(timeout);
          return common::Error::New("lookup " + host + ": i/o timeout");
        };
      },
      [](Connector& c) {
        c.dial = [](const IpAddress& address, std::uint16_t port, std::chrono::milliseconds timeout,
                    const std::stop_token&) -> common::Result<Socket> {
          std::this_thread::sleep_for(timeout);
          return common::Error::New("dial tcp " + address.WithPort(port) + ": i/o timeout");
        };
      },
  };
  for (const auto& slow_down : slowed) {
    Config slow = site.MakeConfig();
    slow.timeout = 150ms;
    slow_down(slow.connector);
    auto got = Client(slow).Do({.url = "https://jira.test/"});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), R"(GET "https://jira.test/": no complete answer within the time limit of 150ms)");
  }
}

// A stop ends the request wherever it is, and the error says so by its cause.
TEST(HttpClient, EndsTheRequestWhenItsStopFires) {
  Site site;
  site.stub.Script("GET", "/stalls", {{.body = std::string(1000, 'x'), .stall_after = 10}});
  site.stub.Script("GET", "/waits", {{.body = "late", .delay = 30s}});
  Config config = site.MakeConfig();
  config.timeout = 0ms;  // no clock of its own: only the stop can end these
  struct Case {
    std::string_view why;
    std::string path;
    bool stopped_before;
    bool dials;
  };
  const Case cases[] = {
      {"a stop before the request", "/waits", true, false},
      {"a stop while the answer's head is awaited", "/waits", false, true},
      {"a stop while the body has stalled", "/stalls", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::stop_source stop;
    if (c.stopped_before) stop.request_stop();
    const std::size_t dialled_before = site.Dialled().size();
    std::thread stopper;
    if (!c.stopped_before) {
      stopper = std::thread([&] {
        while (site.stub.Requests().empty() || site.stub.Requests().back().target != c.path) {
          std::this_thread::sleep_for(5ms);
        }
        std::this_thread::sleep_for(50ms);
        stop.request_stop();
      });
    }
    Client client(config);
    auto got = client.Do({.url = "https://jira.test" + c.path, .stop = stop.get_token()});
    if (stopper.joinable()) stopper.join();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(common::ErrCanceled)) << got.error().Message();
    EXPECT_EQ(got.error().Message(), "GET \"https://jira.test" + c.path + "\": context canceled");
    EXPECT_EQ(site.Dialled().size() - dialled_before, c.dials ? 1u : 0u);
  }
}

TEST(HttpClient, VerifiesTheServersCertificateAndName) {
  Site site;
  site.stub.Script("GET", "/", {{.body = "ok"}});
  struct Case {
    std::string_view why;
    std::string url;
    std::string ca;
    std::string_view error_part;
  };
  const Case cases[] = {
      {"another CA", "https://jira.test/", testing::MakeTestPki({"jira.test"}).ca_pem, "certificate"},
      {"the system's store", "https://jira.test/", "", "certificate"},
      {"a name the certificate does not hold", "https://misnamed.test/", site.stub.ca_pem(), "misnamed.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Config config = site.MakeConfig();
    config.ca_pem = c.ca;
    Client client(config);
    auto got = client.Do({.url = c.url});
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().Message().find(c.error_part), std::string::npos) << got.error().Message();
  }
  EXPECT_TRUE(site.stub.Requests().empty());
}

TEST(HttpClient, TakesNoProxyFromTheEnvironment) {
  Site site;
  site.stub.Script("GET", "/", {{.body = "direct"}});
  const std::string proxy = "http://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort());
  const char* kVariables[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"};
  std::vector<std::unique_ptr<testing::ScopedVariable>> set;
  for (const char* name : kVariables) set.push_back(std::make_unique<testing::ScopedVariable>(name, proxy));
  Client client(site.MakeConfig());
  auto got = client.Do({.url = "https://jira.test/"});
  set.clear();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->body, "direct");
}

TEST(HttpClient, RefusesAddressesItDoesNotRequest) {
  struct Case {
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {"http://jira.test/", R"(GET "http://jira.test/": unsupported protocol scheme "http")"},
      {"ftp://jira.test/", R"(GET "ftp://jira.test/": unsupported protocol scheme "ftp")"},
      {"https://user:pw@jira.test/",
       R"(GET "https://user:xxxxx@jira.test/": an address with user info is not requested)"},
      {"/relative", R"(GET "/relative": invalid address: Bad scheme)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Site site;
    Client client(site.MakeConfig());
    auto got = client.Do({.url = c.url});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.error);
    EXPECT_TRUE(site.resolved.empty());
    EXPECT_TRUE(site.Dialled().empty());
  }
}

// libcurl's address table holds the one address we connected. Where it would
// connect anything else (here an address literal that our resolver mapped
// elsewhere), it is refused, and nothing is sent.
TEST(HttpClient, RefusesAConnectionLibcurlWouldMakeItself) {
  struct Case {
    std::string_view why;
    std::string url;
    std::string host;  // as our resolver is asked
    std::string error;
  };
  const Case cases[] = {
      {"an IPv6 literal our resolver maps elsewhere", "https://[2001:db8::1]/", "2001:db8::1",
       R"(GET "https://[2001:db8::1]/": libcurl asked for a connection we did not make; refused)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Site site;
    site.names[c.host] = {Ip("203.0.113.10")};
    site.stub.Script("GET", "/", {{.body = "must not be reached"}});
    Client client(site.MakeConfig());
    auto got = client.Do({.url = c.url});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.error);
    EXPECT_TRUE(site.stub.Requests().empty());
  }
}

TEST(HttpClient, RefusesAMethodOrHeaderThatWouldSplitTheRequest) {
  Site site;
  Client client(site.MakeConfig());
  auto got = client.Do({.url = "https://jira.test/", .headers = {{"X-Bad", "a\r\nInjected: yes"}}});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), R"(GET "https://jira.test/": invalid header field "X-Bad")");
  auto method = client.Do({.method = "GET /x HTTP/1.1\r\n", .url = "https://jira.test/"});
  ASSERT_FALSE(method);
  EXPECT_TRUE(method.error().Message().ends_with(R"(: invalid method "GET /x HTTP/1.1\r\n")"))
      << method.error().Message();
  EXPECT_TRUE(site.Dialled().empty());
}

TEST(IpAddress, ParsesOnlyPlainLiterals) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> written;
  };
  const Case cases[] = {
      {"203.0.113.10", "203.0.113.10"}, {"2001:DB8:0:0::1", "2001:db8::1"}, {"::ffff:127.0.0.1", "::ffff:127.0.0.1"},
      {"0x7f.1", std::nullopt},         {"2130706433", std::nullopt},       {"[::1]", std::nullopt},
      {"fe80::1%eth0", std::nullopt},   {"1.2.3.4:80", std::nullopt},       {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto ip = IpAddress::Parse(c.text);
    ASSERT_EQ(ip.has_value(), c.written.has_value());
    if (ip) {
      EXPECT_EQ(ip->ToString(), *c.written);
    }
  }
  EXPECT_EQ(Ip("2001:db8::1").WithPort(443), "[2001:db8::1]:443");
  EXPECT_EQ(Ip("203.0.113.10").WithPort(8443), "203.0.113.10:8443");
}

TEST(SystemResolve, ReturnsALiteralAsItIs) {
  auto v4 = SystemResolve("203.0.113.10", 1s);
  ASSERT_TRUE(v4);
  EXPECT_EQ(*v4, std::vector<IpAddress>{Ip("203.0.113.10")});
  auto v6 = SystemResolve("2001:db8::1", 1s);
  ASSERT_TRUE(v6);
  EXPECT_EQ(*v6, std::vector<IpAddress>{Ip("2001:db8::1")});
}

}  // namespace
}  // namespace vesk::httpclient
