#include "app/guard.hpp"

#include <gtest/gtest.h>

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
      {"cross-site POST on all interfaces", ":8080", "POST", "10.0.0.5:8080", "http://attacker.example", {}, 403, kCrossSite},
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

}  // namespace
}  // namespace vesk::app
