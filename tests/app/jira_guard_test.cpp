// The connector's guards. Private, link-local and public addresses appear
// here only as data: every case that must be refused runs with a dialer that
// fails the test when it is called, the dialer that connects anything
// connects to the TLS stub on 127.0.0.1, and the system's resolver is asked
// only for numeric forms (AI_NUMERICHOST), which need no network.
#include "app/jira_guard.hpp"
#include "platform/platform.hpp"

#include <gtest/gtest.h>

#include <map>

#include "support/https_stub.hpp"

namespace vesk::app {
namespace {

using namespace std::chrono_literals;
using httpclient::IpAddress;
using testing::HttpsStub;
using testing::StubAnswer;

IpAddress Ip(std::string_view text) { return IpAddress::Parse(text).value(); }

TEST(JiraGuard, RefusesPrivateAndReservedAddresses) {
  struct Case {
    std::string_view address;
    bool refused;
  };
  const Case cases[] = {
      // loopback, private, link-local, multicast, unspecified, shared
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"10.0.0.1", true},
      {"10.255.255.255", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.15.255.255", false},
      {"172.32.0.0", false},
      {"192.168.1.1", true},
      {"169.254.169.254", true},
      {"224.0.0.1", true},
      {"239.255.255.255", true},
      {"0.0.0.0", true},
      {"100.64.0.1", true},
      {"100.127.255.255", true},
      {"100.63.255.255", false},
      {"100.128.0.0", false},
      // this network, protocol assignments, benchmarking, reserved, broadcast
      {"0.1.2.3", true},
      {"192.0.0.8", true},
      {"192.0.1.1", false},
      {"198.18.0.1", true},
      {"198.19.255.255", true},
      {"198.20.0.0", false},
      {"240.0.0.1", true},
      {"255.255.255.255", true},
      // public, documentation ranges included
      {"8.8.8.8", false},
      {"1.1.1.1", false},
      {"203.0.113.10", false},
      {"198.51.100.7", false},
      {"192.0.2.1", false},
      {"104.192.141.1", false},
      // IPv6 classes
      {"::1", true},
      {"::", true},
      {"fc00::1", true},
      {"fdff:ffff::1", true},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", true},
      {"feff::1", true},
      {"ff02::1", true},
      {"ff05::2", true},
      {"64:ff9b:1::1", true},
      {"2001:db8::1", false},
      {"2606:4700::1111", false},
      {"fbff::1", false},
      // IPv6 forms carrying an IPv4 address, judged by it
      {"::ffff:127.0.0.1", true},
      {"::ffff:10.1.2.3", true},
      {"::ffff:169.254.169.254", true},
      {"::ffff:8.8.8.8", false},
      {"::127.0.0.1", true},
      {"::8.8.8.8", false},
      {"64:ff9b::a00:1", true},
      {"64:ff9b::808:808", false},
      {"2002:7f00:1::", true},
      {"2002:a9fe:a9fe::1", true},
      {"2002:808:808::1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(isDisallowedJiraTargetIP(Ip(c.address)), c.refused);
  }
}

TEST(JiraGuard, TakesHttpsEndpointsWithAHostAndNoUserInfoAsWritten) {
  struct Case {
    std::string_view text;
    std::string_view result;  // the cleaned address, or the error
    bool ok;
  };
  const Case cases[] = {
      {"https://acme.atlassian.net", "https://acme.atlassian.net", true},
      {"  HTTPS://acme.atlassian.net/  ", "https://acme.atlassian.net", true},
      {"https://acme.atlassian.net///", "https://acme.atlassian.net", true},
      {"https://acme.atlassian.net:8443/jira/", "https://acme.atlassian.net:8443/jira", true},
      {"https://127.0.0.1", "https://127.0.0.1", true},
      {"https://[::1]/", "https://[::1]", true},
      {"https://169.254.169.254", "https://169.254.169.254", true},
      {"https://100.64.0.1", "https://100.64.0.1", true},
      {"http://acme.atlassian.net", "endpoint must use https", false},
      {"ftp://acme.atlassian.net", "endpoint must use https", false},
      {"acme.atlassian.net", "endpoint must use https", false},
      {"", "endpoint must use https", false},
      {"https://", "endpoint host is required", false},
      {"https:///rest", "endpoint host is required", false},
      {"https://user:secret@acme.atlassian.net", "endpoint must not include user info", false},
      {"https://user@acme.atlassian.net", "endpoint must not include user info", false},
      // A query and a fragment stay as written, trailing "/" dropped from the whole text.
      {"https://acme.atlassian.net/?x=1", "https://acme.atlassian.net/?x=1", true},
      {"https://acme.atlassian.net?x=1", "https://acme.atlassian.net?x=1", true},
      {"https://acme.atlassian.net?", "https://acme.atlassian.net?", true},
      {"https://acme.atlassian.net/jira/?next=/x/", "https://acme.atlassian.net/jira/?next=/x", true},
      {"HTTPS://acme.atlassian.net?u=a@b.test&k=A%2Fb", "https://acme.atlassian.net?u=a@b.test&k=A%2Fb", true},
      {"https://acme.atlassian.net/#top", "https://acme.atlassian.net/#top", true},
      {"https://acme.atlassian.net#@b.test/", "https://acme.atlassian.net#@b.test", true},
      {"https://acme.atlassian.net/a?b#c", "https://acme.atlassian.net/a?b#c", true},
      {"https://user@acme.atlassian.net?x=1", "endpoint must not include user info", false},
      {"https://acme.atlassian.net?x=a b", "invalid endpoint", false},
      {"https://acme atlassian.net", "invalid endpoint", false},
      {"https://acme.atlassian.net:99999", "invalid endpoint", false},
      {"https://[::1", "invalid endpoint", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = validatedEndpoint(c.text);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.result);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().Message(), c.result);
    }
  }
}

// The connector's client over test seams: names from a table, numeric hosts
// through getaddrinfo with AI_NUMERICHOST, and a dialer that connects only
// public stand-ins (to the stub) and fails the test for anything else.
class GuardedSite {
 public:
  JiraClientSeams Seams() {
    JiraClientSeams seams;
    seams.ca_pem = stub.ca_pem();
    seams.resolve = [this](const std::string& host, std::chrono::milliseconds,
                           const std::stop_token&) -> common::Result<std::vector<IpAddress>> {
      if (auto it = names.find(host); it != names.end()) return it->second;
      return Numeric(host);
    };
    seams.dial = [this](const IpAddress& address, std::uint16_t port, std::chrono::milliseconds timeout,
                        const std::stop_token& stop) -> common::Result<httpclient::Socket> {
      dialled.push_back(address.WithPort(port));
      if (isDisallowedJiraTargetIP(address)) {
        ADD_FAILURE() << "dialled a refused address " << address.ToString();
        return common::Error::New("the test dialer refuses " + address.ToString());
      }
      return httpclient::SystemDial(Ip("127.0.0.1"), stub.port(), timeout, stop);
    };
    return seams;
  }

  static common::Result<std::vector<IpAddress>> Numeric(const std::string& host) {
    auto found = platform::LookUpHost(host, /*numeric_only=*/true);
    if (!found) {
      ADD_FAILURE() << "asked to resolve the name " << host;
      return common::Error::New("lookup " + host + ": not numeric");
    }
    std::vector<IpAddress> out;
    for (const platform::NetAddress& address : *found) out.push_back(Ip(platform::FormatNetAddress(address)));
    return out;
  }

  HttpsStub stub;
  std::map<std::string, std::vector<IpAddress>> names = {
      {"jira.test", {Ip("203.0.113.10")}},
      {"other.test", {Ip("203.0.113.11")}},
      {"internal.test", {Ip("10.0.0.1")}},
  };
  std::vector<std::string> dialled;
};

constexpr std::string_view kRefused = "connections to private or reserved addresses are not allowed";

TEST(JiraGuard, ConnectsOnlyToPublicAddressesInTheResolversOrder) {
  struct Case {
    std::string_view why;
    std::vector<std::string> addresses;
    std::vector<std::string> dialled;
    std::string error;  // empty: connected
  };
  const Case cases[] = {
      {"private, then public", {"10.0.0.1", "203.0.113.10"}, {"203.0.113.10:443"}, ""},
      {"public, then private", {"203.0.113.10", "10.0.0.1"}, {"203.0.113.10:443"}, ""},
      {"loopback, link-local, then public IPv6", {"127.0.0.1", "fe80::1", "2001:db8::10"}, {"[2001:db8::10]:443"}, ""},
      {"only refused", {"10.0.0.1", "::1", "169.254.169.254"}, {}, std::string(kRefused)},
      {"none", {}, {}, "no usable address for jira.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    GuardedSite site;
    site.names["jira.test"].clear();
    for (const std::string& a : c.addresses) site.names["jira.test"].push_back(Ip(a));
    site.stub.Script("GET", "/rest/api/3/myself", {{.body = "{}"}});
    auto got = newJiraHTTPClient(site.Seams())->Do({.url = "https://jira.test/rest/api/3/myself"});
    EXPECT_EQ(site.dialled, c.dialled);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->status, 200);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), R"(GET "https://jira.test/rest/api/3/myself": )" + c.error);
      EXPECT_TRUE(site.stub.Requests().empty());
    }
  }
}

TEST(JiraGuard, RefusesNumericHostsOfRefusedAddressesUndialled) {
  const std::string_view hosts[] = {
      "2130706433", "0x7f.1",     "0177.0.0.1", "127.1", "[::ffff:7f00:1]", "[::1]", "169.254.169.254",
      "10.1.2.3",   "100.64.0.1", "[fe80::1]",  "0",
  };
  for (std::string_view host : hosts) {
    SCOPED_TRACE(host);
    std::string base = "https://" + std::string(host);
    auto endpoint = validatedEndpoint(base);
    ASSERT_TRUE(endpoint) << endpoint.error().Message();
    GuardedSite site;
    auto got = newJiraHTTPClient(site.Seams())->Do({.url = *endpoint + "/rest/api/3/myself"});
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Message().ends_with(kRefused)) << got.error().Message();
    EXPECT_TRUE(site.dialled.empty());
  }
}

TEST(JiraGuard, FollowsOnlyHttpsRedirectsAndAtMostNine) {
  GuardedSite site;
  site.stub.Script("GET", "/to-http", {{.status = 302, .headers = {{"Location", "http://jira.test/plain"}}}});
  site.stub.Script("GET", "/to-http-with-password",
                   {{.status = 301, .headers = {{"Location", "http://user:pw@jira.test/plain"}}}});
  site.stub.Script("GET", "/to-internal", {{.status = 307, .headers = {{"Location", "https://internal.test/x"}}}});
  site.stub.Script("GET", "/to-other", {{.status = 302, .headers = {{"Location", "https://other.test/landing"}}}});
  site.stub.Script("GET", "/landing", {{.body = "landed"}});
  for (int i = 0; i < 10; ++i) {
    site.stub.Script("GET", "/hop" + std::to_string(i),
                     {{.status = 302, .headers = {{"Location", "/hop" + std::to_string(i + 1)}}}});
  }
  auto client = newJiraHTTPClient(site.Seams());
  auto get = [&](std::string path) {
    return client->Do({.url = "https://jira.test" + path, .headers = {{"Authorization", "Basic dTpw"}}});
  };

  auto plain = get("/to-http");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().Message(),
            R"(GET "http://jira.test/plain": redirect to http://jira.test/plain refused: not https)");
  auto masked = get("/to-http-with-password");
  ASSERT_FALSE(masked);
  EXPECT_EQ(
      masked.error().Message(),
      R"(GET "http://user:xxxxx@jira.test/plain": redirect to http://user:xxxxx@jira.test/plain refused: not https)");

  auto internal = get("/to-internal");
  ASSERT_FALSE(internal);
  EXPECT_EQ(internal.error().Message(), R"(GET "https://internal.test/x": )" + std::string(kRefused));

  auto other = get("/to-other");
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_EQ(other->body, "landed");
  auto requests = site.stub.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().Header("Host"), "other.test");
  EXPECT_FALSE(requests.back().Header("Authorization").has_value());

  site.stub.Script("GET", "/hop9", {{.body = "nine"}});
  auto nine = get("/hop0");
  ASSERT_TRUE(nine) << nine.error().Message();
  EXPECT_EQ(nine->body, "nine");
  site.stub.Script("GET", "/hop9", {{.status = 302, .headers = {{"Location", "/hop10"}}}});
  auto ten = get("/hop0");
  ASSERT_FALSE(ten);
  EXPECT_EQ(ten.error().Message(), R"(GET "https://jira.test/hop10": stopped after 10 redirects)");

  // No request went anywhere but to the public stand-ins.
  for (const std::string& address : site.dialled) EXPECT_TRUE(address.starts_with("203.0.113.")) << address;
}

TEST(JiraGuard, MakesANewClientOnEveryCall) {
  auto factory = jiraHTTPClientFactory();
  auto a = factory();
  auto b = factory();
  EXPECT_NE(a, b);
  EXPECT_EQ(a->config().timeout, 20s);
  EXPECT_EQ(a->config().connect_timeout, 10s);
  EXPECT_TRUE(a->config().ca_pem.empty());
}

}  // namespace
}  // namespace vesk::app
