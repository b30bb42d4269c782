#include "app/guard.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>
#include <vector>

namespace vesk::app {
namespace {

constexpr int kPassed = 200;

struct Case {
  std::string_view why;
  std::string_view listen;
  std::string_view method;
  std::optional<std::string_view> host;
  std::optional<std::string_view> origin = std::nullopt;
  std::optional<std::string_view> fetch_site = std::nullopt;
  int status = kPassed;
  std::string_view error = "";
};

constexpr std::string_view kBadHost = R"({"error":"request refused: unexpected Host header"})";
constexpr std::string_view kCrossSite = R"({"error":"request refused: cross-site request"})";

TEST(Guard, TakesOnlyLocalHostsAndSameOriginChanges) {
  const Case cases[] = {
      {"listen address as Host", "127.0.0.1:8080", "GET", "127.0.0.1:8080"},
      {"localhost", "127.0.0.1:8080", "GET", "localhost:8080"},
      {"localhost in capitals", "127.0.0.1:8080", "GET", "LocalHost:8080"},
      {"IPv6 loopback", "127.0.0.1:8080", "GET", "[::1]:8080"},
      {"IPv6 listen address", "[::1]:9000", "GET", "[::1]:9000"},
      {"other loopback listen address", "127.0.0.2:8080", "GET", "127.0.0.2:8080"},
      {"rebinding name", "127.0.0.1:8080", "GET", "attacker.example:8080", {}, {}, 403, kBadHost},
      {"wrong port", "127.0.0.1:8080", "GET", "127.0.0.1:9090", {}, {}, 403, kBadHost},
      {"no port", "127.0.0.1:8080", "GET", "localhost", {}, {}, 403, kBadHost},
      {"no port on port 80", "127.0.0.1:80", "GET", "localhost"},
      {"no Host at all", "127.0.0.1:8080", "GET", std::nullopt, {}, {}, 403, kBadHost},
      {"other loopback address not listened on", "127.0.0.1:8080", "GET", "127.0.0.2:8080", {}, {}, 403, kBadHost},
      {"any Host on all interfaces", ":8080", "GET", "attacker.example"},
      {"any Host on 0.0.0.0", "0.0.0.0:8080", "GET", "192.168.1.20:8080"},
      {"any Host on a LAN address", "192.168.1.20:8080", "GET", "workbench.lan:8080"},
      {"same-origin POST", "127.0.0.1:8080", "POST", "127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"POST without Origin (curl)", "127.0.0.1:8080", "POST", "127.0.0.1:8080"},
      {"cross-site POST", "127.0.0.1:8080", "POST", "127.0.0.1:8080", "http://attacker.example", {}, 403, kCrossSite},
      {"cross-site PUT", "127.0.0.1:8080", "PUT", "localhost:8080", "http://127.0.0.1:8080", {}, 403, kCrossSite},
      {"cross-site PATCH", "127.0.0.1:8080", "PATCH", "localhost:8080", "https://localhost:8080", {}, 403, kCrossSite},
      {"cross-site DELETE", "127.0.0.1:8080", "DELETE", "localhost:8080", "null", {}, 403, kCrossSite},
      {"cross-site by fetch metadata", "127.0.0.1:8080", "POST", "localhost:8080", {}, "cross-site", 403, kCrossSite},
      {"same-site fetch metadata", "127.0.0.1:8080", "POST", "localhost:8080", "http://localhost:8080", "same-origin"},
      {"foreign Origin on GET", "127.0.0.1:8080", "GET", "localhost:8080", "http://attacker.example", "cross-site"},
      {"cross-site POST on all interfaces",
       ":8080",
       "POST",
       "10.0.0.5:8080",
       "http://attacker.example",
       {},
       403,
       kCrossSite},
      {"same-origin POST on all interfaces", ":8080", "POST", "10.0.0.5:8080", "http://10.0.0.5:8080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    http::Request request = http::MakeRequest(std::string(c.method), "/security-nfrs/import");
    if (c.host) request.headers.Set("Host", *c.host);
    if (c.origin) request.headers.Set("Origin", *c.origin);
    if (c.fetch_site) request.headers.Set("Sec-Fetch-Site", *c.fetch_site);
    bool reached = false;
    http::Response got = guardMiddleware(c.listen)(request, [&](http::Request&) {
      reached = true;
      return http::Empty(kPassed);
    });
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(reached, c.status == kPassed);
    EXPECT_EQ(got.body, c.error);
    if (c.status != kPassed) {
      EXPECT_EQ(got.headers.Value("Content-Type"), "application/json; charset=utf-8");
    }
  }
}

// A request line in absolute form names its own host, which HTTP has the
// server take over the Host header; two values of a judged header are
// refused, so that no reader can take the other one.
TEST(Guard, JudgesTheTargetsAuthorityAndRefusesRepeatedHeaders) {
  struct Shape {
    std::string_view why;
    std::string_view method;
    std::string_view target;
    std::vector<std::pair<std::string_view, std::string_view>> headers;
    int status = kPassed;
    std::string_view error = "";
  };
  constexpr std::string_view kTwoHosts = R"({"error":"request refused: more than one Host header"})";
  constexpr std::string_view kTwoOrigins = R"({"error":"request refused: more than one Origin header"})";
  constexpr std::string_view kTwoFetchSites = R"({"error":"request refused: more than one Sec-Fetch-Site header"})";
  const Shape cases[] = {
      {"a foreign authority with a good Host",
       "POST",
       "http://evil.example/utilities/import",
       {{"Host", "127.0.0.1:8080"}},
       403,
       kBadHost},
      {"a foreign authority on a GET",
       "GET",
       "http://evil.example:8080/requirements/data",
       {{"Host", "127.0.0.1:8080"}},
       403,
       kBadHost},
      {"a foreign authority without a path",
       "GET",
       "http://evil.example?x=1",
       {{"Host", "127.0.0.1:8080"}},
       403,
       kBadHost},
      {"an empty authority with a good Host",
       "POST",
       "http:///utilities/import",
       {{"Host", "127.0.0.1:8080"}},
       403,
       kBadHost},
      {"user info before the host",
       "POST",
       "http://127.0.0.1:8080@evil.example/utilities/import",
       {{"Host", "127.0.0.1:8080"}},
       403,
       kBadHost},
      {"the listen address as authority", "POST", "http://127.0.0.1:8080/utilities/import", {{"Host", "evil.example"}}},
      {"the authority judges the Origin too",
       "POST",
       "http://localhost:8080/utilities/import",
       {{"Host", "127.0.0.1:8080"}, {"Origin", "http://localhost:8080"}}},
      {"a good Host and then a foreign one",
       "POST",
       "/utilities/import",
       {{"Host", "127.0.0.1:8080"}, {"Host", "evil.example"}},
       400,
       kTwoHosts},
      {"the same Host twice",
       "GET",
       "/requirements/data",
       {{"Host", "127.0.0.1:8080"}, {"host", "127.0.0.1:8080"}},
       400,
       kTwoHosts},
      {"two Origins",
       "POST",
       "/utilities/import",
       {{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1:8080"}, {"Origin", "http://evil.example"}},
       400,
       kTwoOrigins},
      {"two fetch sites",
       "POST",
       "/utilities/import",
       {{"Host", "127.0.0.1:8080"}, {"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Site", "cross-site"}},
       400,
       kTwoFetchSites},
      {"two Hosts on all interfaces", "GET", "/health", {{"Host", "a.example"}, {"Host", "b.example"}}, 400, kTwoHosts},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    http::Request request = http::MakeRequest(std::string(c.method), c.target);
    for (const auto& [name, value] : c.headers) request.headers.Add(name, value);
    bool reached = false;
    std::string_view listen = c.why == "two Hosts on all interfaces" ? ":8080" : "127.0.0.1:8080";
    http::Response got = guardMiddleware(listen)(request, [&](http::Request&) {
      reached = true;
      return http::Empty(kPassed);
    });
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(reached, c.status == kPassed);
    EXPECT_EQ(got.body, c.error);
  }
}

}  // namespace
}  // namespace vesk::app
