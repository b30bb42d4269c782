// The Jira client against the TLS stub standing in for "jira.test", through
// the connector's guarded HTTP client: names resolve through a test resolver
// to documentation addresses, and the test dialer connects only those to the
// stub on 127.0.0.1 (any other address fails the test undialled).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "app/jira_guard.hpp"
#include "common/cancel.hpp"
#include "common/text.hpp"
#include "jira/jira.hpp"
#include "support/environment.hpp"
#include "support/golden.hpp"
#include "support/https_stub.hpp"
#include "support/process.hpp"
#include "support/small_stack.hpp"

namespace vesk::jira {
namespace {

using namespace std::chrono_literals;
using httpclient::IpAddress;
using testing::HttpsStub;
using testing::StubAnswer;

// Joined with kToken by a colon, this forms the Basic credentials that BasicCredentials() encodes.
// Both constants are free of blanks, so the padding that Make() adds has to be trimmed by the
// client before its header can match.
constexpr std::string_view kEmail = "ada@example.com";
// The error-text tests search whole messages for this value, so it must be a text that no ordinary
// message would contain by chance.
constexpr std::string_view kToken = "tok-3xAmpl3-s3cr3t";

IpAddress Ip(std::string_view text) { return IpAddress::Parse(text).value(); }

// Computes the expected header value from the unpadded constants, independently of the client. A
// client that encoded the padded e-mail or token it receives from Make() would give a different
// Base64 text and fail the header check.
std::string BasicCredentials() { return common::Base64Encode(std::string(kEmail) + ":" + std::string(kToken)); }

// One simulated Jira site for one test or table row: the stub, the name table and the settings for
// the client under test. The callbacks made here capture `this`, so a site must stay in place and
// outlive the clients built from it.
class JiraSite {
 public:
  JiraSite() = default;

  // ca_pem and request_timeout are read when this is called, so a test sets them before Make().
  // The name table is different: the resolver looks into `names` at each lookup, through the
  // captured `this`.
  app::JiraClientSeams Seams() {
    app::JiraClientSeams seams;
    // An empty ca_pem means the client trusts the stub's own CA. A test of distrust fills in
    // another CA instead, while the stub keeps presenting its usual certificate.
    seams.ca_pem = ca_pem.empty() ? stub.ca_pem() : ca_pem;
    seams.request_timeout = request_timeout;
    seams.resolve = [this](const std::string& host, std::chrono::milliseconds,
                           const std::stop_token&) -> common::Result<std::vector<IpAddress>> {
      // A host missing from the table both fails the test and returns an error, so a lookup of an
      // unexpected name is reported even where the test expects the call to fail.
      auto it = names.find(host);
      if (it == names.end()) {
        ADD_FAILURE() << "asked to resolve " << host;
        return common::Error::New("lookup " + host + ": no such host");
      }
      return it->second;
    };
    seams.dial = [this](const IpAddress& address, std::uint16_t, std::chrono::milliseconds timeout,
                        const std::stop_token& stop) -> common::Result<httpclient::Socket> {
      if (!address.ToString().starts_with("203.0.113.")) {
        ADD_FAILURE() << "dialled " << address.ToString();
        return common::Error::New("the test dialer refuses " + address.ToString());
      }
      // The connection goes to the stub's port whatever port was asked for, because the stub does
      // not listen on the one in the URL. The URL's host is untouched by this, so the certificate
      // is still checked against the name the test used.
      return httpclient::SystemDial(Ip("127.0.0.1"), stub.port(), timeout, stop);
    };
    return seams;
  }

  // A client as the connector makes it, with a spaced e-mail and token.
  Client Make(std::string_view base = "https://jira.test", int retries = 0, std::string_view token = kToken) {
    // The last argument replaces the real wait between attempts: it notes the requested duration
    // and returns true at once, which lets the retry go ahead. Tests can then check waits of many
    // seconds without spending them.
    auto client = NewClient(base, " " + std::string(kEmail) + " ", "\t" + std::string(token) + "  ",
                            app::newJiraHTTPClient(Seams()), retries,
                            [this](std::chrono::milliseconds wait, const std::stop_token&) {
                              slept.push_back(wait);
                              return true;
                            });
    EXPECT_TRUE(client) << client.error().Message();
    return std::move(*client);
  }

  HttpsStub stub;
  std::string ca_pem;
  std::chrono::milliseconds request_timeout{0};  // zero: the product's own
  // The first two addresses lie in the range the dialer accepts, so "misnamed.test" reaches the
  // stub and fails on its certificate name. The third is a private address, used to provoke the
  // refusal of the target.
  std::map<std::string, std::vector<IpAddress>> names = {
      {"jira.test", {Ip("203.0.113.10")}},
      {"misnamed.test", {Ip("203.0.113.12")}},
      {"internal.test", {Ip("10.0.0.1")}},
  };
  // Waits in the order the client asked for them, one entry for each retry. It stays empty when
  // the first answer was final.
  std::vector<std::chrono::milliseconds> slept;
};

TEST(JiraClient, ShapesEveryRequest) {
  JiraSite site;
  site.stub.Script("GET", "/rest/api/3/myself", {{.body = R"({"accountId":"a1","active":true})"}});
  // Paths are scripted in their escaped form and without a query: the request for this issue
  // arrives with "?fields=..." appended and is still answered from this entry.
  site.stub.Script("GET", "/rest/api/3/issue/A%2FB%20C", {{.body = R"({"id":"1","key":"A/B C"})"}});
  site.stub.Script("GET", "/rest/api/3/issue/SEC-1", {{.body = R"({"id":"2","key":"SEC-1"})"}});
  site.stub.Script("GET", "/rest/api/3/project/SEC", {{.body = R"({"id":"3","key":"SEC","name":"Security"})"}});
  site.stub.Script("POST", "/rest/api/3/search/jql", {{.body = R"({"issues":[]})"}});
  // The extra slashes must be dropped before a path is appended. Otherwise the first target would
  // be "////rest/api/3/myself" and not "/rest/api/3/myself".
  Client client = site.Make("https://jira.test///");

  ASSERT_TRUE(client.GetMyself({}));
  // The slash inside the key has to become %2F, or it would split the key into two path segments.
  // The blank becomes %20, and the comma joining the two field names becomes %2C in the query.
  ASSERT_TRUE(client.GetIssue({}, "A/B C", {"summary", "status"}));
  ASSERT_TRUE(client.GetIssue({}, "SEC-1", {}));
  ASSERT_TRUE(client.GetProject({}, "SEC"));
  ASSERT_TRUE(client.SearchIssues({}, "project = SEC & <x>", 5, {"summary"}, ""));

  auto requests = site.stub.Requests();
  // This stops the test when the count is wrong, because the loop indexes `targets` by request
  // number and the checks after it read requests[4].
  ASSERT_EQ(requests.size(), 5u);
  const std::string targets[] = {
      "/rest/api/3/myself",      "/rest/api/3/issue/A%2FB%20C?fields=summary%2Cstatus",
      "/rest/api/3/issue/SEC-1", "/rest/api/3/project/SEC",
      "/rest/api/3/search/jql",
  };
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(targets[i]);
    const auto& r = requests[i];
    EXPECT_EQ(r.target, targets[i]);
    EXPECT_EQ(r.Header("Authorization"), "Basic " + BasicCredentials());
    EXPECT_EQ(r.Header("Accept"), "application/json");
    EXPECT_EQ(r.Header("Host"), "jira.test");
    EXPECT_EQ(r.version, "HTTP/1.1");
    bool with_body = r.method == "POST";
    // The four GET requests must carry no Content-Type at all; an empty one would fail too, since
    // the check is for the header's presence.
    EXPECT_EQ(r.Header("Content-Type").has_value(), with_body);
  }
  EXPECT_EQ(requests[4].method, "POST");
  EXPECT_EQ(requests[4].Header("Content-Type"), "application/json");
  EXPECT_EQ(requests[4].body, R"({"jql":"project = SEC \u0026 \u003cx\u003e","maxResults":5,"fields":["summary"]})");
}

TEST(JiraClient, RefusesBlankKeysBeforeAnyRequest) {
  JiraSite site;
  Client client = site.Make();
  struct Case {
    std::string_view why;
    common::Status got;
    std::string_view error;
  };
  // GetIssue, GetProject and SearchIssues return different result types. Reducing each to a Status
  // keeps the error and lets them share one table.
  auto status = [](const auto& result) -> common::Status {
    if (result) return common::Ok();
    return result.error();
  };
  // The calls run while this table is being built, so all of them have finished before the loop
  // looks at the first result.
  const Case cases[] = {
      {"issue key of spaces", status(client.GetIssue({}, "   ", {"summary"})), "issue id or key is required"},
      {"empty issue key", status(client.GetIssue({}, "", {})), "issue id or key is required"},
      {"project key of spaces", status(client.GetProject({}, " \t")), "project id or key is required"},
      {"JQL of spaces", status(client.SearchIssues({}, "  ", 10, {}, "")), "jql is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error().Message(), c.error);
  }
  // A blank key that was sent anyway would show up here. In a path it would address the collection
  // and not a single issue, so the refusal has to come before the request is built.
  EXPECT_TRUE(site.stub.Requests().empty());
}

TEST(JiraClient, ResendsTheSameBodyOnEveryAttempt) {
  JiraSite site;
  // Scripted answers are used up in order, one for each attempt: two that the client retries, then
  // a page it can decode.
  site.stub.Script("POST", "/rest/api/3/search/jql",
                   {{.status = 503}, {.status = 429}, {.body = R"({"total":1,"issues":[{"key":"SEC-1"}]})"}});
  Client client = site.Make();
  // A maximum of 0 and an empty field list are omitted from the body, while the page token "tok"
  // is sent. The body has to be complete again on each resend, not already consumed by the first
  // attempt.
  auto page = client.SearchIssues({}, "project = SEC", 0, {}, "tok");
  ASSERT_TRUE(page) << page.error().Message();
  ASSERT_TRUE(page->Issues);
  EXPECT_EQ(page->Issues->at(0).Key, "SEC-1");
  auto requests = site.stub.Requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) EXPECT_EQ(r.body, R"({"jql":"project = SEC","nextPageToken":"tok"})");
  // The 429 carries no Retry-After header, so its wait follows the same doubling as the 503 before
  // it: 500 ms, then 1000 ms.
  EXPECT_EQ(site.slept, (std::vector<std::chrono::milliseconds>{500ms, 1000ms}));
}

TEST(JiraClient, WaitsAsRetryAfterSays) {
  struct Case {
    std::string retry_after;
    std::chrono::milliseconds wait;
  };
  // A positive whole number of seconds is honoured after trimming and capped at 20 s. Zero,
  // negative, fractional, worded and date values fall back to the first backoff step of 500 ms.
  // The last value is too large for a 64-bit integer, yet it has to land on the cap and not count
  // as unreadable.
  const Case cases[] = {
      {"2", 2s},
      {" 3 ", 3s},
      {"0", 500ms},
      {"-4", 500ms},
      {"soon", 500ms},
      {"1.5", 500ms},
      {"Wed, 21 Oct 2015 07:28:00 GMT", 500ms},
      {"20", 20s},
      {"100000", 20s},
      {"99999999999999999999999", 20s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.retry_after);
    // A fresh site for each row keeps `slept` and the scripted answers from carrying over into the
    // next case.
    JiraSite site;
    site.stub.Script("GET", "/rest/api/3/myself",
                     {{.status = 429, .headers = {{"Retry-After", c.retry_after}}}, {.body = R"({"accountId":"a"})"}});
    Client client = site.Make();
    auto me = client.GetMyself({});
    ASSERT_TRUE(me) << me.error().Message();
    EXPECT_EQ(me->AccountID, "a");
    EXPECT_EQ(site.slept, std::vector<std::chrono::milliseconds>{c.wait});
  }
}

// With its own wait, not the test's, a client whose call is stopped during
// the 20 s that Retry-After asks for ends the call soon after the stop: a
// gone request's wait must not hold its thread, nor a shutdown that waits
// for that thread.
TEST(JiraClient, CutsARetryWaitShortWhenItsCallIsStopped) {
  using Clock = std::chrono::steady_clock;
  JiraSite site;
  site.stub.Script("GET", "/rest/api/3/myself",
                   {{.status = 429, .headers = {{"Retry-After", "20"}}}, {.body = R"({"accountId":"a"})"}});
  // The wait callback is left out here, so the client uses its built-in one. Make() would install
  // the recording callback, which returns at once and could never be interrupted.
  auto client = NewClient("https://jira.test", kEmail, kToken, app::newJiraHTTPClient(site.Seams()), 3);
  ASSERT_TRUE(client) << client.error().Message();
  std::stop_source stop;
  // Written by the stopper thread and read by the test thread, hence atomic. The starting value is
  // a placeholder until the stop is really requested.
  std::atomic<Clock::time_point> stopped_at{Clock::time_point::max()};
  // The polling is bounded at 1000 rounds of 10 ms, about 10 s, so a request that never arrives
  // cannot hang the test. The stop is then requested anyway and the call can end.
  std::jthread stopper([&] {
    // Once the first answer is in, the client is in its wait.
    for (int i = 0; i < 1000 && site.stub.Requests().empty(); ++i) std::this_thread::sleep_for(10ms);
    // The stub records the request before the client has necessarily handled the answer. This
    // pause gives the client time to read the 429 and enter its wait, so that the stop interrupts
    // the wait and not the exchange.
    std::this_thread::sleep_for(100ms);
    // The time is taken before the stop is requested, so the measured span covers the whole
    // reaction to it.
    stopped_at = Clock::now();
    stop.request_stop();
  });
  auto me = client->GetMyself(stop.get_token());
  const Clock::time_point ended = Clock::now();
  // Joining before the checks ensures that stopped_at holds the real time of the stop when it is
  // read below.
  stopper.join();
  ASSERT_FALSE(me);
  EXPECT_TRUE(me.error().Is(common::ErrCanceled)) << me.error().Message();
  // A bound on the behaviour, not a speed: the 20 s waited out fail it.
  EXPECT_LT(ended - stopped_at.load(), 5s) << "the wait outlived its stop";
  // A successful second answer is scripted, so a client that carried on after its wait was cut
  // short would both succeed and leave two requests here.
  EXPECT_EQ(site.stub.Requests().size(), 1u) << "no attempt after the stop";
}

TEST(JiraClient, GivesUpAfterItsRetriesWithTheLastAnswer) {
  struct Case {
    int retries;
    std::size_t attempts;
    std::vector<std::chrono::milliseconds> waits;
  };
  // Zero and negative retry counts both select the default of three retries, which makes four
  // attempts. A count of 1 means one retry after the first attempt, so two requests and a single
  // wait. There is no wait after the last attempt.
  const Case cases[] = {
      {0, 4, {500ms, 1000ms, 2000ms}},
      {-1, 4, {500ms, 1000ms, 2000ms}},
      {1, 2, {500ms}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.retries);
    JiraSite site;
    // One scripted answer serves for every attempt: the stub goes on giving it when the client
    // asks again.
    site.stub.Script("GET", "/rest/api/3/myself", {{.status = 503, .body = "busy"}});
    Client client = site.Make("https://jira.test", c.retries);
    auto me = client.GetMyself({});
    ASSERT_FALSE(me);
    EXPECT_EQ(me.error().Message(), "jira api error: status=503 body=busy");
    // The typed error must survive the retry loop, so that callers can read the status and body
    // without parsing the message.
    const APIError* api = me.error().As<APIError>();
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->StatusCode, 503);
    EXPECT_EQ(api->Body, "busy");
    EXPECT_EQ(site.stub.Requests().size(), c.attempts);
    EXPECT_EQ(site.slept, c.waits);
  }
}

// A 404 is final: one request, no wait, and the answer's body is passed on whole in both the
// message and the typed error.
TEST(JiraClient, AnswersOtherStatusesWithAnAPIErrorAtOnce) {
  JiraSite site;
  site.stub.Script("GET", "/rest/api/3/issue/NOPE-1",
                   {{.status = 404, .body = R"({"errorMessages":["Issue does not exist"]})"}});
  Client client = site.Make();
  auto issue = client.GetIssue({}, "NOPE-1", {});
  ASSERT_FALSE(issue);
  EXPECT_EQ(issue.error().Message(), R"(jira api error: status=404 body={"errorMessages":["Issue does not exist"]})");
  ASSERT_NE(issue.error().As<APIError>(), nullptr);
  EXPECT_EQ(issue.error().As<APIError>()->StatusCode, 404);
  EXPECT_EQ(site.stub.Requests().size(), 1u);
  EXPECT_TRUE(site.slept.empty());
}

TEST(RetryDelay, DoublesFromHalfASecondUpToFive) {
  // The delay is 500 ms times two to the power of the attempt, counted from 0. Attempt 3 gives
  // 4000 ms; attempt 4 would give 8000 ms and is held at 5000 ms.
  const std::chrono::milliseconds expected[] = {500ms, 1000ms, 2000ms, 4000ms, 5000ms, 5000ms};
  for (int attempt = 0; attempt < 6; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(retryDelay("", attempt), expected[attempt]);
    EXPECT_EQ(retryDelay("later", attempt), expected[attempt]);
    // A usable header value replaces the backoff whatever the attempt number, and it may exceed
    // the 5 s limit, which applies to the computed delays alone.
    EXPECT_EQ(retryDelay("7", attempt), 7s);
  }
  // Doubling 1000 times would overflow any integer type, so the limit has to take effect before
  // the multiplication gets that far.
  EXPECT_EQ(retryDelay("", 1000), 5s);
}

// A JSON object of exactly `size` bytes: an account padded with blanks.
std::string AccountOfSize(std::size_t size) {
  // The object itself takes 19 bytes, so `size` must be at least that or the resize would cut into
  // it. Blanks after a JSON value are legal, which leaves the padded body decodable.
  std::string body = R"({"accountId":"big"})";
  body.resize(size, ' ');
  return body;
}

TEST(JiraClient, RefusesAnAnswerThatReachesTheSizeCap) {
  // The expected text spells out the cap as 33554432, which is 32 MiB. It has to be kept in step
  // with kMaxResponseBytes.
  const std::string kTooLarge = "jira response exceeded 33554432 bytes; narrow the query or lower max_results";
  struct Case {
    std::string_view why;
    std::size_t size;
    bool chunked;
    int status;
    bool decoded;
  };
  // The cap is exclusive: 33554431 bytes are decoded and 33554432 are refused. A chunked answer
  // announces no total length, so the limit must also hold when the client can do no more than
  // count the bytes as they arrive.
  const Case cases[] = {
      {"one byte below the cap", kMaxResponseBytes - 1, false, 200, true},
      {"chunked, one byte below the cap", kMaxResponseBytes - 1, true, 200, true},
      {"exactly the cap", kMaxResponseBytes, false, 200, false},
      {"chunked, exactly the cap", kMaxResponseBytes, true, 200, false},
      {"above the cap", kMaxResponseBytes + 4096, false, 200, false},
      {"an error answer of the cap", kMaxResponseBytes, false, 500, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    JiraSite site;
    // Set before Make(), which hands it to the HTTP client. Bodies of this size can take long on a
    // slow or instrumented run, and a timeout would hide the error being tested.
    site.request_timeout = std::chrono::minutes(5);
    site.stub.Script("GET", "/rest/api/3/myself",
                     {{.status = c.status, .body = AccountOfSize(c.size), .chunked = c.chunked}});
    Client client = site.Make();
    auto me = client.GetMyself({});
    if (c.decoded) {
      ASSERT_TRUE(me) << me.error().Message();
      EXPECT_EQ(me->AccountID, "big");
    } else {
      ASSERT_FALSE(me);
      EXPECT_EQ(me.error().Message(), kTooLarge);
      // The size refusal takes precedence over the status. Even the oversized 500 must give the
      // size error, not an APIError built from a partial body.
      EXPECT_EQ(me.error().As<APIError>(), nullptr);
    }
  }
}

TEST(JiraClient, TakesAnEmptySuccessAsNothingToDecode) {
  // An empty body is accepted for 200 as well as for 204. Feeding it to the JSON parser would
  // fail, so the record is returned with its default values instead.
  for (int status : {204, 200}) {
    SCOPED_TRACE(status);
    JiraSite site;
    site.stub.Script("GET", "/rest/api/3/myself", {{.status = status}});
    Client client = site.Make();
    auto me = client.GetMyself({});
    ASSERT_TRUE(me) << me.error().Message();
    EXPECT_EQ(ToJson(*me), R"({"accountId":"","active":false})");
  }
}

TEST(JiraClient, FailsOnASuccessItCannotDecode) {
  struct Case {
    std::string body;
    std::string error;
  };
  // Each decoding error names the member and the type it wanted; a wrong outermost value is named
  // after the record, "user". For text that is not JSON, the prefix alone is checked and the
  // parser's own wording is left open.
  const Case cases[] = {
      {"not json", "decode response: "},
      {R"({"accountId":5})", R"(decode response: json: cannot read number into "accountId" (want a text))"},
      {R"({"active":"yes"})", R"(decode response: json: cannot read text into "active" (want true or false))"},
      {R"([])", R"(decode response: json: cannot read list into "user" (want an object))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    JiraSite site;
    site.stub.Script("GET", "/rest/api/3/myself", {{.body = c.body}});
    auto me = site.Make().GetMyself({});
    ASSERT_FALSE(me);
    EXPECT_TRUE(me.error().Message().starts_with(c.error)) << me.error().Message();
  }
}

TEST(JiraRecords, WriteAnIssueAsJiraSentItsMembers) {
  JiraSite site;
  // The stored issue goes through the whole client and not just the parser, so transport and
  // decoding must both leave its raw members intact.
  site.stub.Script("GET", "/rest/api/3/issue/SEC-42", {{.body = testsupport::ReadFile(VESK_TESTDATA "/issue.json")}});
  auto issue = site.Make().GetIssue({}, "SEC-42", {});
  ASSERT_TRUE(issue) << issue.error().Message();
  std::string written = ToJson(*issue);
  EXPECT_EQ(written, testsupport::Golden(VESK_TESTDATA "/issue.golden.json", written));
}

// The record T read from `v` and written again, or the reading's error.
template <class T>
std::string Reread(const json::JsonValue& v) {
  T record;
  // A failed read becomes a text beginning with "error: ", so one expected column can describe
  // both successful and failing inputs.
  if (common::Status s = Read(v, record); !s) return "error: " + s.error().Message();
  return ToJson(record);
}

TEST(JiraRecords, WriteEachRecordWithItsOmissionRules) {
  // `write` points to an instantiation of Reread, which lets rows for different record types share
  // one table.
  struct Case {
    std::string_view why;
    std::string (*write)(const json::JsonValue&);
    std::string in;
    std::string out;
  };
  auto user = &Reread<User>;
  auto project = &Reread<Project>;
  auto issue = &Reread<Issue>;
  auto search = &Reread<SearchResponse>;
  auto link = &Reread<IssueLink>;
  // Nested records are written even when they hold nothing, whereas empty texts, empty lists and
  // null references are omitted. Each empty issue therefore still shows these seven objects, and
  // an empty reporter or creator shows no "active" member, unlike an empty User.
  const std::string kEmptyFields =
      R"("fields":{"status":{"statusCategory":{}},"assignee":{},"priority":{},"reporter":{},"creator":{},"issuetype":{},"project":{}})";
  // Raw members keep their number spelling, so 1.50 and 1E10 are not normalised, but <, > and &
  // are still escaped on output. A missing or null issue list is written as null, while an empty
  // one stays []. When an account has a wrong "active" and a wrong text, the error must name the
  // text, even though "active" comes first in the input.
  const Case cases[] = {
      {"empty user", user, "{}", R"({"accountId":"","active":false})"},
      {"full user in member order", user,
       R"({"self":"s","active":true,"displayName":"Ada","emailAddress":"a@x","accountType":"atlassian","accountId":"1","locale":"de"})",
       R"({"accountId":"1","accountType":"atlassian","emailAddress":"a@x","displayName":"Ada","active":true,"self":"s"})"},
      {"names in other letter case", user, R"({"ACCOUNTID":"1","DisplayName":"Ada"})",
       R"({"accountId":"1","displayName":"Ada","active":false})"},
      {"empty project", project, "{}", R"({"id":"","key":"","name":"","self":""})"},
      {"empty issue", issue, "{}", R"({"id":"","key":"","self":"",)" + kEmptyFields + "}"},
      {"raw members as sent, null kept", issue,
       R"({"fields":{"description":null,"comment":{"total":1.50,"n":-0.0,"big":1E10},"environment":"<b>&"}})",
       R"({"id":"","key":"","self":"","fields":{"description":null,"status":{"statusCategory":{}},"assignee":{},"priority":{},"reporter":{},"creator":{},"issuetype":{},"project":{},"comment":{"total":1.50,"n":-0.0,"big":1E10},"environment":"\u003cb\u003e\u0026"}})"},
      {"empty lists and null references left out", issue,
       R"({"fields":{"labels":[],"components":[],"subtasks":[],"issuelinks":[],"resolution":null,"parent":null}})",
       R"({"id":"","key":"","self":"",)" + kEmptyFields + "}"},
      {"reference written with its fields", issue, R"({"fields":{"parent":{"key":"P-1"}}})",
       R"({"id":"","key":"","self":"","fields":{"status":{"statusCategory":{}},"assignee":{},"priority":{},"reporter":{},"creator":{},"issuetype":{},"project":{},"parent":{"key":"P-1",)" +
           kEmptyFields + "}}}"},
      {"search without issues", search, R"({"startAt":0,"total":0})", R"({"issues":null})"},
      {"search with null issues", search, R"({"issues":null})", R"({"issues":null})"},
      {"search with no issues", search, R"({"issues":[]})", R"({"issues":[]})"},
      {"search in member order", search,
       R"({"issues":[{"key":"A-1"}],"nextPageToken":"t","isLast":true,"total":2,"maxResults":50,"startAt":1})",
       R"({"startAt":1,"maxResults":50,"total":2,"isLast":true,"nextPageToken":"t","issues":[{"id":"","key":"A-1","self":"",)" +
           kEmptyFields + "}]}"},
      {"link with one end", link, R"({"type":{},"outwardIssue":{"key":"B-2"}})",
       R"({"type":{},"outwardIssue":{"key":"B-2",)" + kEmptyFields + "}}"},
      {"wrong type deep inside", issue, R"({"fields":{"subtasks":[{"fields":{"summary":7}}]}})",
       R"(error: json: cannot read number into "summary" (want a text))"},
      {"record of the wrong type", issue, R"({"fields":{"status":"open"}})",
       R"(error: json: cannot read text into "status" (want an object))"},
      {"account wrong in active and in a text: the text is named", user, R"({"active":"yes","self":5})",
       R"(error: json: cannot read number into "self" (want a text))"},
      {"reporter wrong in active and in a text: the text is named", issue,
       R"({"fields":{"reporter":{"active":1,"self":2}}})",
       R"(error: json: cannot read number into "self" (want a text))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto doc = json::ParseJson(c.in);
    ASSERT_TRUE(doc) << doc.error().Message();
    EXPECT_EQ(c.write(*doc), c.out);
  }
  // The query text is the one member present here: a maximum of 0, an empty field list and an
  // empty token each mean "not given" and are omitted.
  EXPECT_EQ(ToJson(SearchRequest{"a <b>", 0, {}, ""}), R"({"jql":"a \u003cb\u003e"})");
  EXPECT_EQ(ToJson(SearchRequest{"q", 10, {"summary", "status"}, "next"}),
            R"({"jql":"q","maxResults":10,"fields":["summary","status"],"nextPageToken":"next"})");
}

// Records with every member holding something, each value its own.
UserRef FullAccount(const std::string& id) {
  // Apart from the account type and the active flag, the values contain the id, so the reporter
  // "r1" and the creator "c1" cannot be exchanged without changing the written text.
  return {.AccountID = id,
          .AccountType = "atlassian",
          .DisplayName = "Ada " + id,
          .EmailAddress = id + "@example.com",
          .Active = true,
          .Self = "https://jira.test/user/" + id};
}
// Mirrors FullAccount and must change with it. A UserRef writes displayName before emailAddress,
// the reverse of the order in User. Doubled braces are how fmt writes a literal brace, and {0}
// repeats the id.
std::string FullAccountJson(const std::string& id) {
  return fmt::format(
      R"({{"accountId":"{0}","accountType":"atlassian","displayName":"Ada {0}","emailAddress":"{0}@example.com","active":true,"self":"https://jira.test/user/{0}"}})",
      id);
}
NamedEntity FullNamed(const std::string& id) {
  return {.ID = id, .Name = "name " + id, .Description = "about " + id, .Self = "https://jira.test/" + id};
}
std::string FullNamedJson(const std::string& id) {
  return fmt::format(R"({{"id":"{0}","name":"name {0}","description":"about {0}","self":"https://jira.test/{0}"}})",
                     id);
}
// A reference as Jira sends one: its fields hold only a summary.
IssueRef SummaryRef(const std::string& key) {
  // The rest of Fields stays at its defaults, so SummaryRefJson has to list the nested objects
  // that are written even when empty.
  IssueRef ref;
  ref.ID = key + "-id";
  ref.Key = key;
  ref.Self = "https://jira.test/issue/" + key;
  ref.Fields.Summary = "about " + key;
  return ref;
}
std::string SummaryRefJson(const std::string& key) {
  return fmt::format(
      R"({{"id":"{0}-id","key":"{0}","self":"https://jira.test/issue/{0}","fields":{{"summary":"about {0}","status":{{"statusCategory":{{}}}},"assignee":{{}},"priority":{{}},"reporter":{{}},"creator":{{}},"issuetype":{{}},"project":{{}}}}}})",
      key);
}
json::JsonValue Parsed(std::string_view text) { return json::ParseJson(text).value(); }

// Both ends are filled, with different keys, so that mixing up inward and outward shows in the
// text. The type's Inward and Outward wordings differ for the same reason.
IssueLink FullLink() {
  return {.ID = "20001",
          .Self = "https://jira.test/link/20001",
          .Type = {.ID = "10000",
                   .Name = "Blocks",
                   .Inward = "is blocked by",
                   .Outward = "blocks",
                   .Self = "https://jira.test/linktype/10000"},
          .InwardIssue = std::make_shared<IssueRef>(SummaryRef("OPS-9")),
          .OutwardIssue = std::make_shared<IssueRef>(SummaryRef("OPS-10"))};
}
std::string FullLinkJson() {
  return R"({"id":"20001","self":"https://jira.test/link/20001","type":{"id":"10000","name":"Blocks","inward":"is blocked by","outward":"blocks","self":"https://jira.test/linktype/10000"},"inwardIssue":)" +
         SummaryRefJson("OPS-9") + R"(,"outwardIssue":)" + SummaryRefJson("OPS-10") + "}";
}

// Members of the same type get different values, such as 7 for FixVersions and 6 for Versions, or
// a separate day for each date. A writer that took a value from the wrong field would then be
// noticed. FullIssueJson holds the matching text and must be changed along with this.
Issue FullIssue() {
  Issue issue;
  issue.ID = "10042";
  issue.Key = "SEC-42";
  issue.Self = "https://jira.test/issue/SEC-42";
  IssueFields& f = issue.Fields;
  f.Summary = "Rotate keys";
  f.Description = Parsed(R"({"type":"doc","version":1})");
  f.Status = {.Name = "In Progress", .Category = {.Key = "indeterminate", .Name = "Doing"}};
  // Just two of the assignee's members are set, so this also shows that the unset ones are omitted
  // and that no "active" member appears.
  f.Assignee = {.AccountID = "a2", .DisplayName = "Grace"};
  f.Priority = {.Name = "High"};
  f.Reporter = FullAccount("r1");
  f.Creator = FullAccount("c1");
  f.Created = "2024-03-01T09:15:00.000+0100";
  f.Updated = "2024-03-02T10:00:00.000+0100";
  f.ResolutionDate = "2024-03-03T11:00:00.000+0100";
  f.DueDate = "2024-04-01";
  f.Labels = {"security", "keys"};
  f.Components = {FullNamed("100")};
  f.FixVersions = {FullNamed("7")};
  f.Versions = {FullNamed("6")};
  // Resolution and Parent are held by pointer because they can be absent; a null pointer would
  // drop the member from the output altogether.
  f.Resolution = std::make_shared<NamedEntity>(FullNamed("10"));
  f.IssueType = {.Name = "Task", .ID = "10001"};
  f.Project = {.Key = "SEC", .ID = "10000"};
  f.Parent = std::make_shared<IssueRef>(SummaryRef("SEC-40"));
  f.Subtasks = {SummaryRef("SEC-43")};
  f.IssueLinks = {FullLink()};
  f.Attachment = Parsed(R"([{"id":"1"}])");
  f.Comment = Parsed(R"({"total":0})");
  f.Environment = Parsed(R"("staging")");
  return issue;
}
// Member order matters, since the comparison is on exact text. The pieces are assembled in the
// order in which the writer emits them, including name before id for the issue type and key before
// id for the project.
std::string FullIssueJson() {
  return R"({"id":"10042","key":"SEC-42","self":"https://jira.test/issue/SEC-42","fields":{"summary":"Rotate keys","description":{"type":"doc","version":1},"status":{"name":"In Progress","statusCategory":{"key":"indeterminate","name":"Doing"}},"assignee":{"accountId":"a2","displayName":"Grace"},"priority":{"name":"High"},"reporter":)" +
         FullAccountJson("r1") + R"(,"creator":)" + FullAccountJson("c1") +
         R"(,"created":"2024-03-01T09:15:00.000+0100","updated":"2024-03-02T10:00:00.000+0100","resolutiondate":"2024-03-03T11:00:00.000+0100","duedate":"2024-04-01","labels":["security","keys"],"components":[)" +
         FullNamedJson("100") + R"(],"fixVersions":[)" + FullNamedJson("7") + R"(],"versions":[)" + FullNamedJson("6") +
         R"(],"resolution":)" + FullNamedJson("10") +
         R"(,"issuetype":{"name":"Task","id":"10001"},"project":{"key":"SEC","id":"10000"},"parent":)" +
         SummaryRefJson("SEC-40") + R"(,"subtasks":[)" + SummaryRefJson("SEC-43") + R"(],"issuelinks":[)" +
         FullLinkJson() + R"(],"attachment":[{"id":"1"}],"comment":{"total":0},"environment":"staging"}})";
}

// Each member is written under its own name from its own field, and read
// back into it: a record filled member by member is written as the text,
// and the text read and written again stays the same.
TEST(JiraRecords, ReadBackEveryMemberTheyWrite) {
  struct Case {
    std::string_view record;
    std::string written;
    std::string (*reread)(const json::JsonValue&);
    std::string want;
  };
  const User user{.AccountID = "u1",
                  .AccountType = "atlassian",
                  .EmailAddress = "ada@example.com",
                  .DisplayName = "Ada",
                  .Active = true,
                  .Self = "https://jira.test/user/u1"};
  const Project project{.ID = "10000", .Key = "SEC", .Name = "Security", .Self = "https://jira.test/project/10000"};
  // The inner braces of Issues form the list and the outer ones fill the optional around it. That
  // optional is what separates a list that is absent, written as null, from one that is empty.
  const SearchResponse search{
      .StartAt = 1, .MaxResults = 50, .Total = 2, .IsLast = true, .NextPageToken = "next", .Issues = {{FullIssue()}}};
  const Case cases[] = {
      {"user", ToJson(user), &Reread<User>,
       R"({"accountId":"u1","accountType":"atlassian","emailAddress":"ada@example.com","displayName":"Ada","active":true,"self":"https://jira.test/user/u1"})"},
      {"project", ToJson(project), &Reread<Project>,
       R"({"id":"10000","key":"SEC","name":"Security","self":"https://jira.test/project/10000"})"},
      {"issue", ToJson(FullIssue()), &Reread<Issue>, FullIssueJson()},
      {"issue link", ToJson(FullLink()), &Reread<IssueLink>, FullLinkJson()},
      {"search page", ToJson(search), &Reread<SearchResponse>,
       R"({"startAt":1,"maxResults":50,"total":2,"isLast":true,"nextPageToken":"next","issues":[)" + FullIssueJson() +
           "]}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    // This check is needed besides the one on rereading: if reader and writer both used the same
    // wrong name for a member, or swapped two members alike, the round trip alone would still come
    // out unchanged.
    EXPECT_EQ(c.written, c.want) << "written from the record's fields";
    auto doc = json::ParseJson(c.want);
    ASSERT_TRUE(doc) << doc.error().Message();
    EXPECT_EQ(c.reread(*doc), c.want) << "read and written again";
  }
}

// An issue whose `member` ("parent", "subtasks" or "issuelinks") holds an
// issue that holds the next one the same way, `levels` issues deep; the
// deepest is "L-<levels>".
std::string NestedIssues(std::string_view member, int levels) {
  // For "parent" and one level the result is
  // {"key":"SEC-0","fields":{"parent":{"key":"L-1","fields":{}}}}. The opening text grows at its
  // end and the closing text at its front, so the innermost issue is closed first. The outer issue
  // SEC-0 is not counted in `levels`.
  std::string open = R"({"key":"SEC-0","fields":{)";
  std::string close = "}}";
  for (int level = 1; level <= levels; ++level) {
    const std::string ref = fmt::format(R"({{"key":"L-{}","fields":{{)", level);
    if (member == "parent") {
      open += R"("parent":)" + ref;
      close = "}}" + close;
    } else if (member == "subtasks") {
      open += R"("subtasks":[)" + ref;
      close = "}}]" + close;
    } else {
      // A link adds an object of its own between the list and the issue, so its closing text needs
      // one brace more than that of a subtask.
      open += R"("issuelinks":[{"inwardIssue":)" + ref;
      close = "}}}]" + close;
    }
  }
  return open + close;
}

// The chain of issues inside issues is bounded, so that reading, writing,
// copying and freeing the records, which recurse on it, fit a Windows
// thread's 1 MiB stack.
TEST(JiraRecords, ReadIssuesNestedToTheBoundAndNoDeeper) {
  for (std::string_view member : {"parent", "subtasks", "issuelinks"}) {
    // Tests the last depth that is accepted and the first that is refused, for each of the three
    // members through which an issue can hold another.
    for (int levels : {kMaxIssueNesting, kMaxIssueNesting + 1}) {
      SCOPED_TRACE(fmt::format("{} {} levels deep", member, levels));
      const std::string text = NestedIssues(member, levels);
      // Everything happens inside one callable that reports its outcome as text, so the same work
      // can be run on this stack and on the small one and compared with one expectation.
      auto run = [&]() -> std::string {
        auto doc = json::ParseJson(text);
        if (!doc) return doc.error().Message();
        Issue issue;
        if (common::Status s = Read(*doc, issue); !s) return s.error().Message();
        // Copying and then emptying the original puts the copying and releasing of nested records
        // on the tested stack too. Writing from the copy also shows that it stays complete after
        // the original is gone.
        Issue copy = issue;
        issue = Issue();
        const std::string written = ToJson(copy);
        // Finding the deepest key proves that nothing was cut off on the way. If it is absent, the
        // written text is returned instead, so the failure shows what came out.
        return written.find(fmt::format(R"("key":"L-{}")", levels)) != std::string::npos ? "read and written" : written;
      };
      // At 33 levels the reader must answer with an error and not a shortened record. The text
      // spells out 32, so it has to agree with kMaxIssueNesting.
      const std::string want =
          levels <= kMaxIssueNesting ? "read and written" : "json: issues nested deeper than 32 levels";
      EXPECT_EQ(run(), want) << "on this thread's stack";
      // A recursion that fits the test thread's stack may not fit a smaller one, so passing the
      // previous check does not imply passing this one.
      EXPECT_EQ(testing::TextFromChildOnStack(testing::kWindowsThreadStack, run), want) << "on a 1 MiB stack";
    }
  }
}

TEST(JiraClient, RefusesAnUntrustedOrMisnamedCertificate) {
  struct Case {
    std::string_view why;
    std::string base;
    bool other_ca;
    std::string_view error_part;
  };
  // The two rows fail for separate reasons. In the first the name is right but the issuer is
  // unknown; in the second the issuer is trusted but the stub's certificate does not cover the
  // host.
  const Case cases[] = {
      {"a CA we do not trust", "https://jira.test", true, "certificate"},
      {"a name the certificate does not hold", "https://misnamed.test", false, "misnamed.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    JiraSite site;
    // This must come before Make(), which copies the CA into the client's settings. The new CA is
    // unrelated to the one that signed the stub's certificate.
    if (c.other_ca) site.ca_pem = testing::MakeTestPki({"jira.test"}).ca_pem;
    auto me = site.Make(c.base).GetMyself({});
    ASSERT_FALSE(me);
    EXPECT_TRUE(me.error().Message().starts_with("jira request failed: GET \"" + c.base + "/rest/api/3/myself\": "))
        << me.error().Message();
    EXPECT_NE(me.error().Message().find(c.error_part), std::string::npos) << me.error().Message();
    // The handshake fails before any HTTP data is sent, so the stub must have seen no request and
    // therefore no credentials.
    EXPECT_TRUE(site.stub.Requests().empty());
  }
}

TEST(JiraClient, GoesDirectWhateverTheProxyVariablesSay) {
  JiraSite site;
  site.stub.Script("GET", "/rest/api/3/myself", {{.body = R"({"accountId":"direct"})"}});
  // The test starts no proxy on this port. A client that obeyed the variables would fail to
  // connect, while a direct one reaches the stub.
  const std::string proxy = "http://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort());
  // The variables stay set until the lambda returns, which covers both making the client and
  // sending the request. Setting both spellings catches a client that honours just one of them.
  auto me = [&] {
    const testing::ScopedVariable lower("https_proxy", proxy);
    const testing::ScopedVariable upper("HTTPS_PROXY", proxy);
    return site.Make().GetMyself({});
  }();
  ASSERT_TRUE(me) << me.error().Message();
  EXPECT_EQ(me->AccountID, "direct");
}

TEST(JiraClient, KeepsTheTokenOutOfEveryErrorText) {
  JiraSite site;
  // A site that echoes what it was sent, as a broken proxy or a hostile server might.
  auto echo = [](int status) {
    // The status is captured by value because the returned handler is called later, after echo()
    // has returned.
    return [status](const testing::StubRequest& r) {
      return StubAnswer{.status = status, .body = "you sent " + r.Header("Authorization").value_or("nothing")};
    };
  };
  site.stub.Respond("GET", "/rest/api/3/myself", echo(401));
  // A 200 whose body is not JSON takes the decoding path, so this checks that the echoed
  // credentials do not leak through a decode error either.
  site.stub.Respond("GET", "/rest/api/3/project/P", echo(200));
  // The text is left without its closing quote and brace, so parsing fails inside the very string
  // that holds the credentials.
  site.stub.Respond("GET", "/rest/api/3/issue/I-1", [](const testing::StubRequest& r) {
    return StubAnswer{.body = R"({"summary":")" + r.Header("Authorization").value_or("")};
  });
  // A redirect to plain HTTP has to end in an error, and its text is collected with the others.
  site.stub.Script("GET", "/rest/api/3/issue/R-1",
                   {{.status = 302, .headers = {{"Location", "http://jira.test/plain"}}}});

  std::vector<std::string> texts;
  Client client = site.Make();
  auto me = client.GetMyself({});
  ASSERT_FALSE(me);
  texts.push_back(me.error().Message());
  ASSERT_NE(me.error().As<APIError>(), nullptr);
  // The Body of the typed error is collected separately, since a caller may log it without going
  // through Message().
  texts.push_back(me.error().As<APIError>()->Body);
  EXPECT_EQ(me.error().Message(), "jira api error: status=401 body=you sent Basic xxxxx");
  for (auto result : {client.GetProject({}, "P")}) {
    ASSERT_FALSE(result);
    texts.push_back(result.error().Message());
  }
  for (auto result : {client.GetIssue({}, "I-1", {}), client.GetIssue({}, "R-1", {})}) {
    ASSERT_FALSE(result);
    texts.push_back(result.error().Message());
  }
  auto refused = site.Make("https://internal.test").GetMyself({});
  ASSERT_FALSE(refused);
  texts.push_back(refused.error().Message());
  // The new CA affects clients made from here on; `client` above already has its settings.
  site.ca_pem = testing::MakeTestPki({"jira.test"}).ca_pem;
  auto untrusted = site.Make().GetMyself({});
  ASSERT_FALSE(untrusted);
  texts.push_back(untrusted.error().Message());

  // The token is looked for in three forms: as it is, within the encoded e-mail and token pair,
  // and encoded by itself. The second matters because the site echoes the Authorization header,
  // where the plain token never appears.
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(text.find(kToken), std::string::npos);
    EXPECT_EQ(text.find(BasicCredentials()), std::string::npos);
    EXPECT_EQ(text.find(common::Base64Encode(kToken)), std::string::npos);
  }
}

// A token as short as a letter is masked where it stands alone, not inside
// the words around it; a masked text keeps what its error carries.
TEST(JiraClient, MasksAShortTokenWhereItStandsAloneAndKeepsTheError) {
  struct Case {
    std::string why;
    std::string token;
    std::string base;
    std::string message;
    bool refused;  // the address check's error is still recognisable
  };
  const std::string refusal = "connections to private or reserved addresses are not allowed";
  // With the token "t", the letter must stay in "https" and "token" but be masked where it stands
  // alone. With "x", a mask of five x's must not be masked again. In the last row the token is a
  // whole path segment of the base URL, and just that segment is replaced.
  const Case cases[] = {
      {"a one-letter token and a refused address", "t", "https://internal.test",
       R"(jira request failed: GET "https://internal.test/rest/api/3/myself": )" + refusal, true},
      {"a one-letter token echoed by the site", "t", "https://jira.test",
       "jira api error: status=401 body=token xxxxx; you sent Basic xxxxx", false},
      {"a token of a letter that the mask is made of", "x", "https://jira.test",
       "jira api error: status=401 body=token xxxxx; you sent Basic xxxxx", false},
      {"a token typed into the address", std::string(kToken), "https://internal.test/" + std::string(kToken),
       R"(jira request failed: GET "https://internal.test/xxxxx/rest/api/3/myself": )" + refusal, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    JiraSite site;
    site.stub.Respond("GET", "/rest/api/3/myself", [&c](const testing::StubRequest& r) {
      return StubAnswer{.status = 401,
                        .body = "token " + c.token + "; you sent " + r.Header("Authorization").value_or("")};
    });
    auto me = site.Make(c.base, 0, c.token).GetMyself({});
    ASSERT_FALSE(me);
    EXPECT_EQ(me.error().Message(), c.message);
    // Masking rewrites the text of an error, but the error must still be recognised as the refused
    // target, so that callers can tell it from other failures.
    EXPECT_EQ(me.error().Is(app::ErrDisallowedJiraTarget), c.refused);
    if (const auto* api = me.error().As<APIError>()) {
      EXPECT_EQ(c.message, "jira api error: status=401 body=" + api->Body);
    }
    // Skipped for one-letter tokens, since a plain search would find the letter inside ordinary
    // words. For the longer token the whole chain of causes is walked, because an inner error
    // could still hold text that the outer message has masked.
    if (c.token.size() > 1) {
      for (const common::Error* e = &me.error(); e != nullptr; e = e->Cause()) {
        EXPECT_EQ(e->Message().find(c.token), std::string::npos) << e->Message();
      }
    }
  }
}

TEST(NewClient, ChecksItsSettings) {
  struct Case {
    std::string_view base, email, token;
    std::string error;  // empty: made
  };
  const std::string kRequired = "jira config requires base url, email, and api token";
  // Blank settings are caught first, after trimming, and share one message. An address then needs
  // a scheme or a leading slash: "jira.test" is refused, while "/jira" passes. Blanks and a slash
  // around an otherwise valid address are accepted.
  const Case cases[] = {
      {"", "a@x", "t", kRequired},
      {"  ", "a@x", "t", kRequired},
      {"https://jira.test", " ", "t", kRequired},
      {"https://jira.test", "a@x", "\t", kRequired},
      {"jira test", "a@x", "t", R"(invalid jira base url: parse "jira test": invalid URI for request)"},
      {"jira.test", "a@x", "t", R"(invalid jira base url: parse "jira.test": invalid URI for request)"},
      {"https://jira.test", "a@x", "t", ""},
      {"  https://jira.test/  ", "a@x", "t", ""},
      {"/jira", "a@x", "t", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    // No request is sent in this test, so no HTTP client is supplied; the outcome depends on the
    // three settings alone.
    auto client = NewClient(c.base, c.email, c.token, nullptr, 0);
    if (c.error.empty()) {
      EXPECT_TRUE(client) << client.error().Message();
    } else {
      ASSERT_FALSE(client);
      EXPECT_EQ(client.error().Message(), c.error);
    }
  }
}

}  // namespace
}  // namespace vesk::jira
