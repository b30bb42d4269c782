// The Jira snapshot and report endpoints through the route table and its
// middlewares, against the TLS stub standing in for "jira.test": the
// resolver gives documentation addresses and the test dialer connects only
// those to the stub on 127.0.0.1 (anything else fails the test undialled).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "app/app_internal.hpp"
#include "app/jira_json.hpp"
#include "app/page_router.hpp"
#include "common/text.hpp"
#include "json/reader.hpp"
#include "support/https_stub.hpp"
#include "support/temp_database.hpp"

namespace vesk::app {
namespace {

using namespace std::chrono_literals;
using httpclient::IpAddress;
using json::JsonValue;
using testing::HttpsStub;
using testing::StubAnswer;
using testing::StubRequest;

// Each test builds a Connector, tells its stub how Jira should answer, sends a request through the
// route table and then checks both the response and the requests the stub recorded. Connector
// swaps in its own client factory, whose resolver and dialer read the public members stub, names
// and timeout, so a test sets these before it posts. The JSON helpers build Jira answers and take
// responses apart by member name, which lets a test check member order as well as values. The
// export tests also look at the files under the temporary database's folder, and the last ones
// call the file writer directly. The token below goes into each body that Body builds, and Send
// fails the test if a response body contains it.
constexpr std::string_view kToken = "tok-3xAmpl3-s3cr3t";

IpAddress Ip(std::string_view text) { return IpAddress::Parse(text).value(); }

// Broken JSON is recorded as a non-fatal failure, with at most the first 400 characters of the
// text, and an empty value is returned. ASSERT macros cannot be used here, because they return
// without a value.
JsonValue Parse(std::string_view text) {
  auto doc = json::ParseJson(text);
  EXPECT_TRUE(doc) << doc.error().Message() << "\n" << text.substr(0, 400);
  return doc ? *doc : JsonValue();
}

// Names come in the order of the parsed document, not sorted: the expected lists include {"link",
// "issue"}. Comparing with such a list therefore checks the order of the members, and that there
// are no others, as well as their presence.
std::vector<std::string> MemberNames(const JsonValue& v) {
  std::vector<std::string> names;
  for (const auto& [name, _] : v.Members()) names.push_back(name);
  return names;
}

// Takes the pointer that Find returns, so an absent member gives an empty list and a failed
// comparison instead of a null dereference.
std::vector<std::string> Texts(const JsonValue* v) {
  std::vector<std::string> out;
  if (v == nullptr) return out;
  for (const JsonValue& item : v->Items()) out.push_back(item.AsString());
  return out;
}

// An issue as Jira answers it, with links given as {outward key, inward key}.
std::string IssueJson(std::string_view key, const std::vector<std::pair<std::string, std::string>>& links = {},
                      std::string_view category = "To Do") {
  std::string linked;
  // The link ids count up from L0 by position. Tests use them to tell which of several links to
  // the same issue were kept.
  for (std::size_t i = 0; i < links.size(); ++i) {
    if (i > 0) linked += ",";
    linked += R"({"id":"L)" + std::to_string(i) + R"(","type":{"name":"Relates"})";
    // An empty key leaves that end out altogether, so {"SEC-2", ""} is a link with an outward
    // issue only.
    if (!links[i].first.empty()) linked += R"(,"outwardIssue":{"key":")" + links[i].first + R"("})";
    if (!links[i].second.empty()) linked += R"(,"inwardIssue":{"key":")" + links[i].second + R"("})";
    linked += "}";
  }
  // The blanks around the summary and the extra customfield_1 are deliberate bait: tests expect
  // the report row to trim the summary and the snapshot to drop the unnamed field. The key is
  // inserted as given, blanks included.
  return R"({"id":"1","key":")" + std::string(key) + R"(","self":"https://jira.test/x","fields":{"summary":" S )" +
         std::string(key) + R"( ","status":{"name":"Open","statusCategory":{"name":")" + std::string(category) +
         R"("}},"customfield_1":"dropped","issuelinks":[)" + linked + "]}}";
}

// The issues must already be JSON objects, as IssueJson returns them. An empty list gives
// "issues":[], and isLast is there so that a test can find it again in the raw part of a report.
std::string SearchJson(const std::vector<std::string>& issues) {
  std::string out = R"({"isLast":true,"issues":[)";
  for (std::size_t i = 0; i < issues.size(); ++i) out += (i ? "," : "") + issues[i];
  return out + "]}";
}

// The router of the process with the connector's client behind test seams.
class Connector {
 public:
  // The client factory and its seams capture `this`, so a Connector must stay where it was built
  // for as long as its router is in use. `allow_json_save` decides whether the export route is
  // registered.
  explicit Connector(bool allow_json_save = false) : db_(testing::Engine::SQLite) {
    auto conn = db::Open(db_.name());
    EXPECT_TRUE(conn) << conn.error().Message();
    conn_ = std::move(*conn);
    auto handlers = buildHandlers(*conn_);
    EXPECT_TRUE(handlers);
    // Runs after construction and reads `timeout` at that moment, which is why a test can still
    // shorten it once the Connector exists. The config is taken from the real client, so
    // everything but the timeout stays as the connector sets it up.
    handlers->jira_clients = [this] {
      // The connector's own client and address check, with a test timeout.
      httpclient::Config config = newJiraHTTPClient(Seams())->config();
      config.timeout = timeout;
      return std::make_shared<const httpclient::Client>(std::move(config));
    };
    // Exports land in the temporary database's folder, which tests reach through dir().
    handlers->export_root = db_.dir();
    Options options;
    // The same address appears as the Origin in Send and as the Host in the raw request of the
    // disconnect test; change all three together.
    options.ListenAddr = "127.0.0.1:8080";
    router_ = newRouter(options);
    registerCatalogRoutes(*router_, *handlers, allow_json_save);
  }

  JiraClientSeams Seams() {
    JiraClientSeams seams;
    seams.ca_pem = stub.ca_pem();
    // An address literal resolves to itself, a known host to its entry in `names`. Any other name
    // fails the test as well as the lookup, so a client led to a wrong host is noticed even where
    // an error response was expected.
    seams.resolve = [this](const std::string& host, std::chrono::milliseconds,
                           const std::stop_token&) -> common::Result<std::vector<IpAddress>> {
      if (auto ip = IpAddress::Parse(host)) return std::vector<IpAddress>{*ip};
      if (auto it = names.find(host); it != names.end()) return it->second;
      ADD_FAILURE() << "asked to resolve " << host;
      return common::Error::New("lookup " + host + ": no such host");
    };
    seams.dial = [this](const IpAddress& address, std::uint16_t, std::chrono::milliseconds t,
                        const std::stop_token& stop) -> common::Result<httpclient::Socket> {
      if (!address.ToString().starts_with("203.0.113.")) {
        ADD_FAILURE() << "dialled " << address.ToString();
        return common::Error::New("the test dialer refuses " + address.ToString());
      }
      return httpclient::SystemDial(Ip("127.0.0.1"), stub.port(), t, stop);
    };
    return seams;
  }

  // Serves the request in-process, without a socket. Origin and Content-Type are set whatever the
  // method.
  http::Response Send(std::string method, std::string_view path, std::string body = {}) {
    http::Request request = LoopbackRequest(std::move(method), path, std::move(body));
    request.headers.Set("Origin", "http://127.0.0.1:8080");
    request.headers.Set("Content-Type", "application/json");
    http::Response response = router_->Serve(request);
    // Checked on every response sent through here, so error texts that quote a Jira answer or a
    // URL are covered too.
    EXPECT_EQ(response.body.find(kToken), std::string::npos) << response.body;
    return response;
  }
  http::Response Post(std::string_view path, std::string body) { return Send("POST", path, std::move(body)); }

  // A request body with the credentials and `members` (JSON members, comma-led).
  static std::string Body(std::string_view members, std::string_view base = "https://jira.test/") {
    // `members` is pasted in unescaped right after the token, so it needs its leading comma and
    // its own JSON escapes: R"(,"issue_key":"SEC-1")" adds one member. The default base ends in a
    // slash, yet the expected targets begin with a single one, so the connector has to drop it.
    return R"({"base_url":")" + std::string(base) + R"(","email":"ada@example.com","api_token":")" +
           std::string(kToken) + "\"" + std::string(members) + "}";
  }

  // Matches on the path without the query and keeps the order in which the stub lists the
  // requests. To check the query, compare `target` on the results.
  std::vector<StubRequest> RequestsTo(std::string_view path) const {
    std::vector<StubRequest> out;
    for (const StubRequest& r : stub.Requests()) {
      if (r.Path() == path) out.push_back(r);
    }
    return out;
  }

  const std::string& dir() const { return db_.dir(); }
  std::shared_ptr<const http::Router> router() const { return router_; }

  HttpsStub stub;
  // One host with a documentation address, which the dialer accepts, and one with a private
  // address, which the client must refuse.
  std::map<std::string, std::vector<IpAddress>> names = {
      {"jira.test", {Ip("203.0.113.10")}},
      {"internal.test", {Ip("10.0.0.1")}},
  };
  // Generous, so that a slow machine does not cause a timeout by itself. Tests about timeouts
  // lower it before they post.
  std::chrono::milliseconds timeout = 20s;

 private:
  // Members are destroyed in reverse order: the router goes first, then the connection its
  // handlers were built on, then the database and its folder.
  testing::TempDatabase db_;
  std::unique_ptr<db::Conn> conn_;
  std::shared_ptr<http::Router> router_;
};

constexpr std::string_view kSearch = "/rest/api/3/search/jql";

TEST(JiraSnapshot, OfAnIssueKeyAloneHasNoJQLAndNoSearch) {
  Connector c;
  // Scripted by path alone; the query with the field list is checked separately at the end of the
  // test.
  c.stub.Script("GET", "/rest/api/3/issue/SEC-1", {{.body = IssueJson("SEC-1")}});
  auto got = c.Post("/jira/json/data", Connector::Body(R"(,"issue_key":" SEC-1 ")"));
  ASSERT_EQ(got.status, 200) << got.body;
  JsonValue snap = Parse(got.body);
  // The members project, search and related_work_items are left out when nothing was fetched for
  // them, while jql stays as an empty string.
  EXPECT_EQ(MemberNames(snap),
            (std::vector<std::string>{"fields", "generated_at", "include_children", "include_linked", "issue",
                                      "issue_key", "jql", "max_results", "project_key", "request_fields", "source"}));
  EXPECT_EQ(snap.Find("jql")->AsString(), "");
  EXPECT_EQ(snap.Find("issue_key")->AsString(), "SEC-1");
  EXPECT_EQ(snap.Find("source")->AsString(), "jira-cloud-rest-v3");
  EXPECT_TRUE(
      std::regex_match(snap.Find("generated_at")->AsString(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  EXPECT_EQ(Texts(snap.Find("request_fields")), defaultJiraFields());
  // The Jira parts are the records written anew: unnamed members dropped.
  EXPECT_EQ(got.body.find("customfield_1"), std::string::npos);
  EXPECT_TRUE(c.RequestsTo(kSearch).empty());
  ASSERT_EQ(c.stub.Requests().size(), 1u);
  // The key is trimmed before it enters the path, and the commas between the fields are
  // percent-encoded as %2C.
  EXPECT_EQ(
      c.stub.Requests()[0].target,
      "/rest/api/3/issue/SEC-1?fields=summary%2Cstatus%2Cassignee%2Cpriority%2Cissuetype%2Ccreated%2Cupdated%2Creporter");
}

// An explicit JQL replaces the one that would be built from the project key, but the project
// record is still fetched. The text is trimmed both in the snapshot and in what Jira receives.
TEST(JiraSnapshot, SearchesAnExplicitJQLAndStillFetchesTheProject) {
  Connector c;
  c.stub.Script("GET", "/rest/api/3/project/SEC", {{.body = R"({"id":"10","key":"SEC","name":"Security"})"}});
  c.stub.Script("POST", std::string(kSearch), {{.body = SearchJson({IssueJson("SEC-7")})}});
  auto got = c.Post("/jira/json/data", Connector::Body(R"(,"project_key":"SEC","jql":" labels = x ")"));
  ASSERT_EQ(got.status, 200) << got.body;
  JsonValue snap = Parse(got.body);
  EXPECT_EQ(snap.Find("jql")->AsString(), "labels = x");
  EXPECT_EQ(snap.Find("project")->Find("name")->AsString(), "Security");
  EXPECT_EQ(snap.Find("search")->Find("issues")->Items().size(), 1u);
  EXPECT_EQ(snap.Find("related_work_items"), nullptr);
  auto searches = c.RequestsTo(kSearch);
  ASSERT_EQ(searches.size(), 1u);
  EXPECT_EQ(Parse(searches[0].body).Find("jql")->AsString(), "labels = x");
}

// The key arrives as A"B\C with blanks around it and is encoded in two ways after trimming:
// percent-encoded in the path, giving A%22B%5CC, and backslash-escaped inside the quoted JQL
// string, giving "A\"B\\C". Without the escaping, the quote in the key would end the JQL string
// early.
TEST(JiraSnapshot, QuotesAndEscapesTheProjectKeyInItsJQL) {
  Connector c;
  c.stub.Script("GET", "/rest/api/3/project/A%22B%5CC", {{.body = R"({"id":"10","key":"A\"B\\C"})"}});
  c.stub.Script("POST", std::string(kSearch), {{.body = SearchJson({})}});
  auto got = c.Post("/jira/json/data", Connector::Body(R"(,"project_key":" A\"B\\C ")"));
  ASSERT_EQ(got.status, 200) << got.body;
  const std::string want = R"(project = "A\"B\\C" ORDER BY updated DESC)";
  EXPECT_EQ(Parse(got.body).Find("jql")->AsString(), want);
  auto searches = c.RequestsTo(kSearch);
  ASSERT_EQ(searches.size(), 1u);
  EXPECT_EQ(Parse(searches[0].body).Find("jql")->AsString(), want);
}

TEST(JiraSnapshot, GathersChildrenAndLinkedIssuesOneLevelDeep) {
  Connector c;
  // SEC-1: a link out to SEC-2, a self-link, a link in from SEC-2 again, and
  // a link whose outward end is the root itself and inward end SEC-3.
  c.stub.Script("GET", "/rest/api/3/issue/SEC-1",
                {{.body = IssueJson("SEC-1", {{"SEC-2", ""}, {"", "SEC-1"}, {"", "SEC-2"}, {" SEC-1 ", "SEC-3"}})}});
  c.stub.Script("GET", "/rest/api/3/issue/SEC-2", {{.body = IssueJson("SEC-2", {{"SEC-9", ""}})}});
  c.stub.Script("GET", "/rest/api/3/issue/SEC-3", {{.body = IssueJson("SEC-3")}});
  // One path serves three kinds of search, told apart by their JQL: the children of SEC-1, the
  // children of any other root, and the root search for the project. The exact comparison must
  // come before the prefix test, which would match it too.
  c.stub.Respond("POST", std::string(kSearch), [](const StubRequest& r) {
    std::string jql = Parse(r.body).Find("jql")->AsString();
    if (jql == R"(parent = "SEC-1" ORDER BY updated DESC)") return StubAnswer{.body = SearchJson({IssueJson("SEC-5")})};
    if (jql.starts_with("parent = ")) return StubAnswer{.body = SearchJson({})};
    // The root search holds SEC-1 again and SEC-4.
    return StubAnswer{.body = SearchJson({IssueJson("SEC-1"), IssueJson("SEC-4")})};
  });
  c.stub.Script("GET", "/rest/api/3/project/SEC", {{.body = R"({"key":"SEC"})"}});
  auto got = c.Post("/jira/json/data",
                    Connector::Body(R"(,"issue_key":"SEC-1","project_key":"SEC","fields":["Summary","summary"," "],)"
                                    R"("include_children":true,"include_linked":true)"));
  ASSERT_EQ(got.status, 200) << got.body;
  JsonValue snap = Parse(got.body);
  // Blank and repeated field names go, with the first spelling kept, so three names become one.
  // The snapshot shows this list as "fields", and the list extended for relationships as
  // "request_fields".
  EXPECT_EQ(Texts(snap.Find("fields")), (std::vector<std::string>{"Summary"}));
  EXPECT_EQ(Texts(snap.Find("request_fields")),
            (std::vector<std::string>{"Summary", "subtasks", "parent", "issuelinks"}));
  const JsonValue* related = snap.Find("related_work_items");
  ASSERT_NE(related, nullptr);
  EXPECT_EQ(MemberNames(*related),
            (std::vector<std::string>{"children_by_parent", "linked_by_issue", "root_issue_keys"}));
  // SEC-1 comes both from the issue fetch and from the search but is listed once, ahead of SEC-4,
  // which the search alone returned.
  EXPECT_EQ(Texts(related->Find("root_issue_keys")), (std::vector<std::string>{"SEC-1", "SEC-4"}));
  const JsonValue* children = related->Find("children_by_parent");
  EXPECT_EQ(MemberNames(*children), (std::vector<std::string>{"SEC-1", "SEC-4"}));
  EXPECT_EQ(children->Find("SEC-1")->Find("issues")->Items()[0].Find("key")->AsString(), "SEC-5");
  const JsonValue* linked = related->Find("linked_by_issue");
  EXPECT_EQ(MemberNames(*linked), (std::vector<std::string>{"SEC-1", "SEC-4"}));
  std::vector<std::string> ends;
  for (const JsonValue& item : linked->Find("SEC-1")->Items()) {
    EXPECT_EQ(MemberNames(item), (std::vector<std::string>{"link", "issue"}));
    ends.push_back(item.Find("link")->Find("id")->AsString() + ">" + item.Find("issue")->Find("key")->AsString());
  }
  // L1 is missing because its only end is the root itself. L0 and L2 both name SEC-2 and are both
  // kept. For L3 the outward end " SEC-1 " trims to the root, so the inward end SEC-3 is taken.
  EXPECT_EQ(ends, (std::vector<std::string>{"L0>SEC-2", "L2>SEC-2", "L3>SEC-3"}));
  // A root without links keeps its entry, with an empty list.
  EXPECT_TRUE(linked->Find("SEC-4")->Items().empty());

  // Each linked issue fetched once, with the fields alone; SEC-2's own link
  // is not followed, nor SEC-5's children.
  EXPECT_EQ(c.RequestsTo("/rest/api/3/issue/SEC-2").size(), 1u);
  EXPECT_EQ(c.RequestsTo("/rest/api/3/issue/SEC-3").size(), 1u);
  EXPECT_EQ(c.RequestsTo("/rest/api/3/issue/SEC-9").size(), 0u);
  for (const StubRequest& r : c.RequestsTo("/rest/api/3/issue/SEC-3"))
    EXPECT_EQ(r.target, "/rest/api/3/issue/SEC-3?fields=Summary");
  // Only requests for roots carry the relationship fields, since links are read from the roots
  // alone.
  for (const StubRequest& r : c.RequestsTo("/rest/api/3/issue/SEC-1")) {
    EXPECT_EQ(r.target, "/rest/api/3/issue/SEC-1?fields=Summary%2Csubtasks%2Cparent%2Cissuelinks");
  }
  std::vector<std::string> child_searches;
  for (const StubRequest& r : c.RequestsTo(kSearch)) {
    JsonValue body = Parse(r.body);
    std::string jql = body.Find("jql")->AsString();
    // Whatever is not a child search is the root search, which asks for the extended field list;
    // child searches ask for the plain one.
    if (!jql.starts_with("parent = ")) {
      EXPECT_EQ(Texts(body.Find("fields")), (std::vector<std::string>{"Summary", "subtasks", "parent", "issuelinks"}));
      continue;
    }
    child_searches.push_back(jql);
    EXPECT_EQ(Texts(body.Find("fields")), (std::vector<std::string>{"Summary"}));
  }
  // One child search per root, in the order of root_issue_keys.
  EXPECT_EQ(child_searches, (std::vector<std::string>{R"(parent = "SEC-1" ORDER BY updated DESC)",
                                                      R"(parent = "SEC-4" ORDER BY updated DESC)"}));
}

// A null issue list counts as no issues. The related part is still present, with two empty objects
// and an empty list rather than null; comparing the raw text tells these apart.
TEST(JiraSnapshot, WithoutRootsHasEmptyRelatedLists) {
  Connector c;
  c.stub.Script("POST", std::string(kSearch), {{.body = R"({"issues":null})"}});
  auto got = c.Post("/jira/json/data", Connector::Body(R"(,"jql":"x","include_children":true,"include_linked":true)"));
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_NE(got.body.find(R"("related_work_items":{"children_by_parent":{},"linked_by_issue":{},"root_issue_keys":[])"),
            std::string::npos)
      << got.body;
}

TEST(JiraSnapshot, BoundsThePageSize) {
  // Zero and negative sizes become the default of 50, and sizes above 200 are cut to 200. The
  // value used must appear both in the snapshot and in the request to Jira.
  const std::pair<std::string, std::int64_t> cases[] = {{"0", 50}, {"-4", 50}, {"1", 1}, {"200", 200}, {"500", 200}};
  for (const auto& [given, used] : cases) {
    SCOPED_TRACE(given);
    // A new Connector for each case keeps the stub's record to this case, so that at(0) below is
    // its own search.
    Connector c;
    c.stub.Script("POST", std::string(kSearch), {{.body = SearchJson({})}});
    auto got = c.Post("/jira/json/data", Connector::Body(R"(,"jql":"x","max_results":)" + given));
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(Parse(got.body).Find("max_results")->NumberText(), std::to_string(used));
    EXPECT_EQ(Parse(c.RequestsTo(kSearch).at(0).body).Find("maxResults")->NumberText(), std::to_string(used));
  }
}

// Names are compared without regard to case after trimming, and the first spelling wins. A list
// with nothing left falls back to the defaults.
TEST(JiraFields, AreNormalisedAndTheRelationshipFieldsAddedOnce) {
  EXPECT_EQ(normalizeJiraFields({"Summary", "summary", " ", " status "}),
            (std::vector<std::string>{"Summary", "status"}));
  EXPECT_EQ(normalizeJiraFields({}), defaultJiraFields());
  EXPECT_EQ(normalizeJiraFields({"", "  "}), defaultJiraFields());
  // The two flags stand for children and linked issues. Children need subtasks and parent, links
  // need issuelinks; here PARENT and IssueLinks already cover two of them, so only subtasks is
  // added.
  EXPECT_EQ(appendRelationshipFields({"PARENT", "IssueLinks"}, true, true),
            (std::vector<std::string>{"PARENT", "IssueLinks", "subtasks"}));
  EXPECT_EQ(appendRelationshipFields({"summary"}, false, true), (std::vector<std::string>{"summary", "issuelinks"}));
  // The input a\"b is trimmed, then the backslash becomes two and the quote gains one of its own,
  // giving a\\\"b. Escaping the quote first would double the backslash just added to it.
  EXPECT_EQ(escapeJQLString(R"( a\"b )"), R"(a\\\"b)");
}

// An answer that fills the client's cap, refused whatever its status.
const std::string& Oversized() {
  // Static, so that the large string is built once for the three cases that use it.
  static const std::string body(jira::kMaxResponseBytes, ' ');
  return body;
}

// The endpoints map the same failure differently. test-auth passes on Jira's 401 and 403 and turns
// other API errors and failed requests into 502. The snapshot turns every API error tried here,
// 401 included, into 502, but a refused address, a timeout or an oversized answer into 400.
// Reports give 502 for both kinds. Bad input is 400 everywhere.
TEST(JiraEndpoints, AnswerEachFailureWithItsStatus) {
  const std::string myself = "/rest/api/3/myself";
  const std::string issue = "/rest/api/3/issue/SEC-1";
  struct Case {
    std::string why;
    std::string path;
    std::string body;
    std::string stub_path;  // scripted with `answer` when not empty
    StubAnswer answer;
    int status;
    std::string error;  // the whole text, or its start when it ends in "..."
  };
  const std::string api_500 = R"(jira api error: status=500 body={"errorMessages":["boom"]})";
  const StubAnswer boom{.status = 500, .body = R"({"errorMessages":["boom"]})"};
  // The delay of 3 s outlasts the 300 ms timeout that the loop sets for each case with a delay.
  const StubAnswer slow{.body = "{}", .delay = 3s};
  const std::string refused_host = "https://internal.test";
  const std::string refused = "connections to private or reserved addresses are not allowed";
  const std::string oversized = "jira response exceeded 33554432 bytes; narrow the query or lower max_results";
  // Comma-led members for Body: the smallest valid snapshot request here, and below it the same
  // for a report.
  const std::string key = R"(,"issue_key":"SEC-1")";
  const std::string report = R"(,"project_key":"SEC","preset_id":"aging_open_work")";
  // Cases without a stub path are meant to fail before any request reaches Jira, either on their
  // input or on the address check.
  const Case cases[] = {
      {"auth: 401",
       "/jira/json/test-auth",
       Connector::Body(""),
       myself,
       {.status = 401, .body = "no"},
       401,
       "jira api error: status=401 body=no"},
      {"auth: 403",
       "/jira/json/test-auth",
       Connector::Body(""),
       myself,
       {.status = 403, .body = "no"},
       403,
       "jira api error: status=403 body=no"},
      {"auth: API error 500", "/jira/json/test-auth", Connector::Body(""), myself, boom, 502, api_500},
      {"auth: refused address",
       "/jira/json/test-auth",
       Connector::Body("", refused_host),
       "",
       {},
       502,
       "jira request failed: GET \"https://internal.test/rest/api/3/myself\": " + refused},
      {"auth: timeout", "/jira/json/test-auth", Connector::Body(""), myself, slow, 502, "jira request failed: ..."},
      {"auth: oversized", "/jira/json/test-auth", Connector::Body(""), myself, {.body = Oversized()}, 502, oversized},
      {"auth: missing input",
       "/jira/json/test-auth",
       R"({"base_url":"https://jira.test","email":" "})",
       "",
       {},
       400,
       "base_url, email, and api_token are required"},
      {"auth: plain http",
       "/jira/json/test-auth",
       Connector::Body("", "http://jira.test"),
       "",
       {},
       400,
       "invalid base_url: endpoint must use https"},
      {"auth: broken body", "/jira/json/test-auth", "{", "", {}, 400, "invalid JSON body"},
      {"auth: wrong type", "/jira/json/test-auth", R"({"email":7})", "", {}, 400, "invalid JSON body"},
      {"data: API error 500", "/jira/json/data", Connector::Body(key), issue, boom, 502, api_500},
      {"data: API error 401",
       "/jira/json/data",
       Connector::Body(key),
       issue,
       {.status = 401},
       502,
       "jira api error: status=401 body="},
      {"data: refused address",
       "/jira/json/data",
       Connector::Body(key, refused_host),
       "",
       {},
       400,
       "jira request failed: GET \"https://internal.test/rest/api/3/issue/SEC-1?fields=...\""},
      {"data: timeout", "/jira/json/data", Connector::Body(key), issue, slow, 400, "jira request failed: ..."},
      {"data: oversized", "/jira/json/data", Connector::Body(key), issue, {.body = Oversized()}, 400, oversized},
      {"data: nothing to fetch",
       "/jira/json/data",
       Connector::Body(R"(,"fields":["a"])"),
       "",
       {},
       400,
       "provide at least one of project_key, issue_key, or jql"},
      {"data: missing input",
       "/jira/json/data",
       R"({"issue_key":"SEC-1"})",
       "",
       {},
       400,
       "base_url, email, and api_token are required"},
      {"data: fraction",
       "/jira/json/data",
       Connector::Body(key + R"(,"max_results":5.5)"),
       "",
       {},
       400,
       "invalid JSON body"},
      {"reports: unknown preset",
       "/jira/reports/data",
       Connector::Body(R"(,"project_key":"SEC","preset_id":"nope")"),
       "",
       {},
       400,
       "unsupported preset_id"},
      {"reports: capitalised preset",
       "/jira/reports/data",
       Connector::Body(R"(,"project_key":"SEC","preset_id":"Created_vs_resolved_30d")"),
       "",
       {},
       400,
       "unsupported preset_id"},
      {"reports: blank project key with JQL",
       "/jira/reports/data",
       Connector::Body(R"(,"project_key":"  ","jql":"project = SEC")"),
       "",
       {},
       400,
       "project_key is required"},
      {"reports: missing input",
       "/jira/reports/data",
       R"({"project_key":"SEC"})",
       "",
       {},
       400,
       "base_url, email, and api_token are required"},
      {"reports: API error 500", "/jira/reports/data", Connector::Body(report), std::string(kSearch), boom, 502,
       api_500},
      {"reports: refused address",
       "/jira/reports/data",
       Connector::Body(report, refused_host),
       "",
       {},
       502,
       "jira request failed: POST \"https://internal.test/rest/api/3/search/jql\": " + refused},
      {"reports: timeout", "/jira/reports/data", Connector::Body(report), std::string(kSearch), slow, 502,
       "jira request failed: ..."},
      {"reports: oversized",
       "/jira/reports/data",
       Connector::Body(report),
       std::string(kSearch),
       {.body = Oversized()},
       502,
       oversized},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    Connector c;
    if (k.answer.delay > 0ms) c.timeout = 300ms;
    // The search is the one path here that is called with POST.
    if (!k.stub_path.empty())
      c.stub.Script(k.stub_path == myself || k.stub_path == issue ? "GET" : "POST", k.stub_path, {k.answer});
    auto got = c.Post(k.path, k.body);
    EXPECT_EQ(got.status, k.status) << got.body;
    JsonValue answer = Parse(got.body);
    // An error answer holds the error text and nothing else.
    EXPECT_EQ(MemberNames(answer), (std::vector<std::string>{"error"}));
    if (const JsonValue* error = answer.Find("error")) {
      std::string text = error->AsString();
      std::string want = k.error;
      // Only the text before the first "..." is compared; whatever follows it in the expected
      // string is ignored, such as the closing quote in the refused address case for data. The
      // marker stands where the field list or the wording of the timeout would come.
      std::size_t cut = want.find("...");
      if (cut != std::string::npos) {
        EXPECT_EQ(text.substr(0, cut), want.substr(0, cut));
      } else {
        EXPECT_EQ(text, want);
      }
    }
  }
}

// The wrapping text names the issue that was being fetched, and the kind of error must survive it:
// an API error below the root still gives 502, a request that failed still gives 400, just as for
// the root fetch.
TEST(JiraSnapshot, WrapsAChildOrLinkedFailureAndKeepsJirasStatus) {
  {
    Connector c;
    // The root search succeeds with one issue, and only the search for its children fails.
    c.stub.Respond("POST", std::string(kSearch), [](const StubRequest& r) {
      if (Parse(r.body).Find("jql")->AsString().starts_with("parent")) return StubAnswer{.status = 500, .body = "x"};
      return StubAnswer{.body = SearchJson({IssueJson("SEC-1")})};
    });
    auto got = c.Post("/jira/json/data", Connector::Body(R"(,"jql":"x","include_children":true)"));
    EXPECT_EQ(got.status, 502);
    EXPECT_EQ(got.body, R"({"error":"fetch child work items for SEC-1: jira api error: status=500 body=x"})");
  }
  {
    Connector c;
    c.stub.Script("GET", "/rest/api/3/issue/SEC-1", {{.body = IssueJson("SEC-1", {{"SEC-2", ""}})}});
    // Jira's 404 shows in the text, while the response itself is a 502.
    c.stub.Script("GET", "/rest/api/3/issue/SEC-2", {{.status = 404, .body = "gone"}});
    auto got = c.Post("/jira/json/data", Connector::Body(R"(,"issue_key":"SEC-1","include_linked":true)"));
    EXPECT_EQ(got.status, 502);
    EXPECT_EQ(got.body, R"({"error":"fetch linked work item SEC-2 from SEC-1: jira api error: status=404 body=gone"})");
  }
  {
    Connector c;
    c.timeout = 1s;  // room for the first fetch on a loaded machine; the second still outlasts it
    c.stub.Script("GET", "/rest/api/3/issue/SEC-1", {{.body = IssueJson("SEC-1", {{"SEC-2", ""}})}});
    c.stub.Script("GET", "/rest/api/3/issue/SEC-2", {{.body = "{}", .delay = 3s}});
    auto got = c.Post("/jira/json/data", Connector::Body(R"(,"issue_key":"SEC-1","include_linked":true)"));
    EXPECT_EQ(got.status, 400);
    EXPECT_TRUE(got.body.starts_with(R"({"error":"fetch linked work item SEC-2 from SEC-1: jira request failed: )"))
        << got.body;
  }
}

TEST(JiraAuth, AnswersTheAccount) {
  Connector c;
  c.stub.Script("GET", "/rest/api/3/myself", {{.body = R"({"accountId":"a1","displayName":"Ada <A>","x":1})"}});
  auto got = c.Post("/jira/json/test-auth", Connector::Body(""));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, R"({"ok":true,"user":{"accountId":"a1","displayName":"Ada \u003cA\u003e","active":false}})");
}

// Sends `request` on a new connection to `port` and closes it once `until`
// holds (or after 10 s).
void SendAndLeave(std::uint16_t port, std::string_view request, const std::function<bool()>& until) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket client(ioc);
  client.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  // Nothing is read back. The socket closes when the function returns, which is what the server
  // sees as its client leaving.
  boost::asio::write(client, boost::asio::buffer(request.data(), request.size()));
  // Leaving any earlier could end the connection before the server has called Jira, and there
  // would be no retry wait to cut short. 1000 rounds of 10 ms make up the limit.
  for (int i = 0; i < 1000 && !until(); ++i) std::this_thread::sleep_for(10ms);
}

// A client that goes away ends the request's Jira calls: no retry follows,
// and the request ends long before its waits would have.
TEST(JiraAuth, StopsRetryingOnceItsClientHasGoneAway) {
  Connector c;
  c.stub.Script("GET", "/rest/api/3/myself", {{.status = 429, .headers = {{"Retry-After", "20"}}}});
  // Port 0 lets the system choose a free port, which Port() gives after Listen. The Host header
  // below still names the configured address, not this port.
  http::Server server({.listen_addr = "127.0.0.1:0"}, c.router());
  ASSERT_TRUE(server.Listen());
  // Started only after the assertion on Listen, because a fatal assertion returns from the test
  // and destroying a thread that was not joined terminates the process.
  std::thread serving([&] { (void)server.Serve(); });
  const std::string body = Connector::Body("");
  SendAndLeave(server.Port(),
               fmt::format("POST /jira/json/test-auth HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nContent-Type: "
                           "application/json\r\nContent-Length: {}\r\n\r\n{}",
                           body.size(), body),
               [&] { return !c.RequestsTo("/rest/api/3/myself").empty(); });
  const auto left = std::chrono::steady_clock::now();
  // Shutdown waits for the request to end, which the first wait of 20 s
  // would hold up had the client's leaving not cut it short.
  auto shut = server.Shutdown(60s);
  // Joined before the result of Shutdown is asserted, for the same reason: an early return must
  // not leave the thread running.
  serving.join();
  ASSERT_TRUE(shut) << shut.error().Message();
  // A single request shows that no retry was made. The 10 s below is half the wait that
  // Retry-After asks for, so a request that sat out its wait cannot pass.
  EXPECT_EQ(c.RequestsTo("/rest/api/3/myself").size(), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - left, 10s) << "the request outlived its client by its wait";
}

// The request path is written after the whole base address, as the user
// typed it: after a query it becomes part of the query, after a fragment
// part of the fragment. The credentials go
// to the base address's host alone, whatever the query names.
TEST(JiraAuth, SendsTheRequestPathAfterTheWholeBaseAddressToItsHostAlone) {
  struct Case {
    std::string base;
    std::string target;  // what the site receives
  };
  const Case cases[] = {
      {"https://jira.test?x=1", "/?x=1/rest/api/3/myself"},
      {"https://jira.test/wiki/?x=1/", "/wiki/?x=1/rest/api/3/myself"},
      {"https://jira.test?next=@other.test", "/?next=@other.test/rest/api/3/myself"},
      // After a fragment the request path is part of the fragment, which is never sent.
      {"https://jira.test/#f", "/"},
      {"https://jira.test#@other.test", "/"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.base);
    Connector c;
    // A fallback instead of a script, as the path differs from case to case.
    c.stub.Fallback([](const StubRequest&) { return StubAnswer{.body = R"({"accountId":"a1"})"}; });
    auto got = c.Post("/jira/json/test-auth", Connector::Body("", k.base));
    EXPECT_EQ(got.status, 200) << got.body;
    const auto requests = c.stub.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, k.target);
    // The resolver does not know other.test, so a client that took it for the host would already
    // have failed the test there; these lines also pin the names sent to the site.
    EXPECT_EQ(requests[0].server_name, "jira.test");
    EXPECT_EQ(requests[0].Header("Host"), "jira.test");
    EXPECT_EQ(requests[0].Header("Authorization"),
              "Basic " + common::Base64Encode("ada@example.com:" + std::string(kToken)));
  }
}

TEST(JiraReports, ListsTheSixPresets) {
  Connector c;
  auto got = c.Send("GET", "/jira/reports/presets");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(
      got.body,
      R"({"items":[)"
      R"js({"id":"created_vs_resolved_30d","name":"Created vs Resolved (30d)","description":"Issues created or resolved in the last 30 days, aligned to Created vs Resolved tracking.","jql_template":"project = {{PROJECT}} AND (created \u003e= -30d OR resolved \u003e= -30d) ORDER BY updated DESC"},)js"
      R"js({"id":"resolution_time_30d","name":"Resolution Time (30d)","description":"Recently resolved issues to evaluate resolution-time behavior.","jql_template":"project = {{PROJECT}} AND statusCategory = Done AND resolved \u003e= -30d ORDER BY resolved DESC"},)js"
      R"js({"id":"aging_open_work","name":"Aging Open Work","description":"Open items ordered by age to surface long-running tickets.","jql_template":"project = {{PROJECT}} AND statusCategory != Done ORDER BY created ASC"},)js"
      R"js({"id":"sprint_health_open","name":"Sprint Health (Open Sprint)","description":"Work currently in open sprints, aligned with sprint-health and burndown-style review.","jql_template":"project = {{PROJECT}} AND sprint IN openSprints() ORDER BY updated DESC"},)js"
      R"js({"id":"high_priority_open","name":"High Priority Open","description":"Highest/high priority unfinished issues for escalations and risk review.","jql_template":"project = {{PROJECT}} AND statusCategory != Done AND priority IN (Highest, High) ORDER BY updated DESC"},)js"
      R"js({"id":"assignee_workload","name":"Assignee Workload","description":"Open issues sorted by assignee to quickly assess work distribution.","jql_template":"project = {{PROJECT}} AND statusCategory != Done ORDER BY assignee ASC, priority DESC, updated DESC"})js"
      "]}");
}

TEST(JiraReports, RunsAPresetAndCountsTheRows) {
  Connector c;
  // The four status categories test the counting: "to do" is matched without regard to case, while
  // "Review" is none of the three counted groups and adds to the total only. The sum of the groups
  // can therefore be less than the total.
  c.stub.Script("POST", std::string(kSearch),
                {{.body = SearchJson({IssueJson("SEC-1", {}, "In Progress"), IssueJson(" SEC-2 ", {}, "Review"),
                                      IssueJson("SEC-3", {}, "to do"), IssueJson("SEC-4", {}, "Done")})}});
  auto got =
      c.Post("/jira/reports/data",
             Connector::Body(R"(,"project_key":" ABC ","preset_id":" created_vs_resolved_30d ","max_results":1000)"));
  ASSERT_EQ(got.status, 200) << got.body;
  JsonValue report = Parse(got.body);
  EXPECT_EQ(MemberNames(report), (std::vector<std::string>{"items", "jql", "max_results", "preset_id", "project_key",
                                                           "raw", "returned", "summary"}));
  // The {{PROJECT}} mark of the preset is replaced by the trimmed key in quotes. The > appears as
  // itself here, since parsing has undone the escape.
  const std::string jql = R"(project = "ABC" AND (created >= -30d OR resolved >= -30d) ORDER BY updated DESC)";
  EXPECT_EQ(report.Find("jql")->AsString(), jql);
  EXPECT_EQ(report.Find("preset_id")->AsString(), "created_vs_resolved_30d");
  EXPECT_EQ(report.Find("project_key")->AsString(), "ABC");
  EXPECT_EQ(report.Find("max_results")->NumberText(), "200");
  EXPECT_EQ(report.Find("returned")->NumberText(), "4");
  EXPECT_EQ(report.Find("summary")->Dump(), R"({"done":1,"in_progress":1,"todo":1,"total":4})");
  const JsonValue& second = report.Find("items")->Items()[1];
  EXPECT_EQ(MemberNames(second), (std::vector<std::string>{"key", "summary", "issue_type", "status", "status_category",
                                                           "assignee", "priority", "created", "updated"}));
  // The key keeps its blanks while the summary is trimmed: " S " and " SEC-2 " joined give "S
  // SEC-2", with two blanks inside.
  EXPECT_EQ(second.Find("key")->AsString(), " SEC-2 ");
  EXPECT_EQ(second.Find("summary")->AsString(), "S  SEC-2");
  EXPECT_EQ(report.Find("raw")->Find("isLast")->AsBool(), true);
  JsonValue sent = Parse(c.RequestsTo(kSearch).at(0).body);
  EXPECT_EQ(sent.Find("jql")->AsString(), jql);
  EXPECT_EQ(sent.Find("maxResults")->NumberText(), "200");
  EXPECT_EQ(Texts(sent.Find("fields")), defaultJiraFields());
}

// With a JQL given, the preset id is not checked against the list but only echoed; without one,
// the same id would be refused as unsupported. The project key stays required either way.
TEST(JiraReports, TakesAnExplicitJQLOverAnUnknownPreset) {
  Connector c;
  c.stub.Script("POST", std::string(kSearch), {{.body = R"({"issues":[]})"}});
  auto got =
      c.Post("/jira/reports/data", Connector::Body(R"(,"project_key":"SEC","preset_id":"mine","jql":" x = 1 ")"));
  ASSERT_EQ(got.status, 200) << got.body;
  JsonValue report = Parse(got.body);
  EXPECT_EQ(report.Find("preset_id")->AsString(), "mine");
  EXPECT_EQ(report.Find("jql")->AsString(), "x = 1");
  EXPECT_EQ(report.Find("max_results")->NumberText(), "50");
  EXPECT_EQ(report.Find("items")->Dump(), "[]");
  EXPECT_EQ(report.Find("summary")->Dump(), R"({"done":0,"in_progress":0,"todo":0,"total":0})");
}

TEST(JiraExport, FileNamesLandInTheExportFolder) {
  // Fixed, so that the fallback name for input with nothing usable left is known in advance.
  const std::time_t now = 1700000000;
  // Separators, colons and blanks become underscores one for one, then dots, dashes and
  // underscores are stripped from the front: "../notes" turns into ".._notes" and then "notes".
  // Letters outside ASCII leave nothing behind, so the last case has one underscore, from its
  // blank. No extension is added at this stage.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"../notes", "notes"},
      {"report.JSON", "report.JSON"},
      {"...", "jira_snapshot_1700000000.json"},
      {"", "jira_snapshot_1700000000.json"},
      {"  -_.  ", "jira_snapshot_1700000000.json"},
      {"a b/c\\d", "a_b_c_d"},
      {"C:\\x", "C__x"},
      {"/etc/passwd", "etc_passwd"},
      {".hidden", "hidden"},
      {"\xC3\xA9t\xC3\xA9 report", "t_report"},
  };
  for (const auto& [given, want] : cases) {
    SCOPED_TRACE(given);
    EXPECT_EQ(sanitizeJiraFileName(given, now), want);
  }
}

// Windows opens a device for these names whatever the extension; refused on
// every system, so that an export folder copied over stays readable.
TEST(JiraExport, RefusesAWindowsDeviceNameAndWritesNothing) {
  Connector c(true);
  // Needed by the last export of the test alone; the refused names must never get as far as a
  // search.
  c.stub.Script("POST", std::string(kSearch), {{.body = SearchJson({})}});
  // The second column is the name as the error shows it: cleaned, and with .json added unless it
  // already ends so in either case. The part before the first dot decides, so "con.tar" is refused
  // as well.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"con", "con.json"},   {"AUX", "AUX.json"},      {"nul.json", "nul.json"},    {"com1", "com1.json"},
      {"Lpt1", "Lpt1.json"}, {" ../prn ", "prn.json"}, {"con.tar", "con.tar.json"}, {"COM9.JSON", "COM9.JSON"},
  };
  for (const auto& [given, shown] : cases) {
    SCOPED_TRACE(given);
    auto got = c.Post("/jira/json/export", Connector::Body(R"(,"jql":"x","file_name":")" + std::string(given) + "\""));
    EXPECT_EQ(got.status, 400);
    EXPECT_EQ(got.body,
              R"({"error":"\")" + std::string(shown) + R"(\": the name is reserved for a device on Windows"})");
  }
  EXPECT_TRUE(c.stub.Requests().empty()) << "Jira is not asked for what cannot be written";
  std::error_code ec;
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(c.dir()) / "exports", ec));
  // A name that only starts like one is written.
  auto written = c.Post("/jira/json/export", Connector::Body(R"(,"jql":"x","file_name":"console")"));
  EXPECT_EQ(written.status, 200) << written.body;
}

// Without the option the route is not registered at all, hence an empty 404 instead of a JSON
// error.
TEST(JiraExport, HasNoRouteWithoutTheOption) {
  Connector c(false);
  auto got = c.Post("/jira/json/export", Connector::Body(R"(,"jql":"x")"));
  EXPECT_EQ(got.status, 404);
  EXPECT_EQ(got.body, "");
  EXPECT_TRUE(c.stub.Requests().empty());
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Keeps the permission bits only, without the file type that st_mode also holds.
mode_t ModeOf(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// The umask is set first because the expected modes depend on it: 0750 under 022 stays 0750, but
// under 077 it would become 0700. It applies to the whole process and is not restored.
TEST(JiraExport, WritesTheIndentedSnapshotAndReplacesAnEarlierFileWhole) {
  ::umask(022);
  Connector c(true);
  c.stub.Script("POST", std::string(kSearch), {{.body = SearchJson({IssueJson("SEC-1")})}});
  const std::filesystem::path folder = std::filesystem::path(c.dir()) / "exports" / "jira";
  std::filesystem::create_directories(folder);
  {
    std::ofstream earlier(folder / "notes.json", std::ios::binary);
    // Far longer than the snapshot, so that writing over the file without truncating it would
    // leave a tail of x. The stream has to close before the export, hence the block.
    earlier << std::string(200000, 'x');
  }
  auto got = c.Post("/jira/json/export", Connector::Body(R"(,"jql":"x","file_name":" ../notes ")"));
  ASSERT_EQ(got.status, 200) << got.body;
  JsonValue answer = Parse(got.body);
  EXPECT_EQ(MemberNames(answer), (std::vector<std::string>{"bytes", "file", "path", "snapshot"}));
  EXPECT_EQ(answer.Find("file")->AsString(), "notes.json");
  // Relative to the export root. The "../" in the requested name has been cleaned away, so the
  // file stays inside the folder.
  EXPECT_EQ(answer.Find("path")->AsString(), "exports/jira/notes.json");
  std::string file = ReadFile(folder / "notes.json");
  EXPECT_EQ(answer.Find("bytes")->NumberText(), std::to_string(file.size()));
  EXPECT_TRUE(file.starts_with("{\n  \"fields\": [\n    \"summary\",")) << file.substr(0, 80);
  EXPECT_TRUE(file.ends_with("\n}"));
  // The file is indented and the answer is not, so both are compared after parsing.
  EXPECT_EQ(Parse(file).Dump(), answer.Find("snapshot")->Dump());
  // The earlier file was created with the default mode, 0644 under this umask, so 0600 shows that
  // a new file took its place.
  EXPECT_EQ(ModeOf(folder / "notes.json"), 0600);
  // A single entry means that no temporary file was left beside the result.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);

  // A fresh folder gets 0750, and a blank name the time-stamped one.
  Connector fresh(true);
  fresh.stub.Script("POST", std::string(kSearch), {{.body = SearchJson({})}});
  auto named = fresh.Post("/jira/json/export", Connector::Body(R"(,"jql":"x","file_name":"  ")"));
  ASSERT_EQ(named.status, 200) << named.body;
  // A blank name gets a date and time stamp, unlike the seconds count that sanitizeJiraFileName
  // falls back on.
  EXPECT_TRUE(
      std::regex_match(Parse(named.body).Find("file")->AsString(), std::regex(R"(jira_snapshot_\d{8}_\d{6}\.json)")));
  EXPECT_EQ(ModeOf(std::filesystem::path(fresh.dir()) / "exports"), 0750);
  EXPECT_EQ(ModeOf(std::filesystem::path(fresh.dir()) / "exports" / "jira"), 0750);
}

TEST(JiraExport, AnswersAFolderThatCannotBeMade) {
  Connector c(true);
  c.stub.Script("POST", std::string(kSearch), {{.body = SearchJson({})}});
  { std::ofstream blocker(std::filesystem::path(c.dir()) / "exports"); }
  // A plain file named "exports" now stands where the folder would go. The answer is a fixed text
  // that gives no path.
  auto got = c.Post("/jira/json/export", Connector::Body(R"(,"jql":"x")"));
  EXPECT_EQ(got.status, 500);
  EXPECT_EQ(got.body, R"({"error":"failed to create export directory"})");
}

TEST(JiraExport, SaysWhyAWriteFailedInTheSystemsWords) {
  testing::TempDatabase scratch(testing::Engine::SQLite);
  const std::filesystem::path missing = std::filesystem::path(scratch.dir()) / "missing";
  // The function does not create the folder, so a missing one fails at its first step, opening the
  // temporary file.
  common::Status s = writeFileAtomically(missing, "keep.json", "x");
  ASSERT_FALSE(s);
  const std::string message = s.error().Message();
  EXPECT_TRUE(message.starts_with("create a temporary file in " + missing.string() + ": open ")) << message;
  EXPECT_TRUE(message.ends_with(": No such file or directory")) << message;
  EXPECT_EQ(message.find("errno"), std::string::npos) << message;
}

TEST(JiraExport, AFailedWriteKeepsTheEarlierFileAndLeavesNoTemporaryFile) {
  testing::TempDatabase scratch(testing::Engine::SQLite);
  const std::filesystem::path dir = scratch.dir();
  // The sizes are chosen around the 8192-byte limit below: the earlier 3000 bytes fit, the later
  // 50000 do not, so the second write fails partway.
  const std::string earlier(3000, 'e');
  ASSERT_TRUE(writeFileAtomically(dir, "keep.json", earlier));
  const std::string later(50000, 'n');
  // In a child, so that the file size limit binds it alone; with SIGXFSZ
  // ignored the write fails with EFBIG instead of ending the process.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{.rlim_cur = 8192, .rlim_max = 8192};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // The result goes back as the exit code. 3 stands for the expected failure, and _exit skips
    // the exit handlers that the child inherited from the test process.
    bool ok = static_cast<bool>(writeFileAtomically(dir, "keep.json", later));
    ::_exit(ok ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child ended by a signal would fail here, so a crash is not mistaken for a failed write.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(ReadFile(dir / "keep.json"), earlier);
  std::vector<std::string> left;
  // The folder is shared with the temporary database, so only names containing "keep" are counted.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name.find("keep") != std::string::npos) left.push_back(name);
  }
  EXPECT_EQ(left, (std::vector<std::string>{"keep.json"}));
  // The same write succeeds in the parent, which has no limit, so the failure above came from the
  // limit and the failed attempt does not block a later one.
  ASSERT_TRUE(writeFileAtomically(dir, "keep.json", later));
  EXPECT_EQ(ReadFile(dir / "keep.json"), later);
}

}  // namespace
}  // namespace vesk::app
