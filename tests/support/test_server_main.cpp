// The server's main for test builds: the same program as veskapp, with
//  - the release version fixed when the build is made (VESK_TEST_VERSION);
//    with VESK_TEST_EXIT_AT_ONCE it answers "-version" and otherwise ends
//    with status 3 before serving,
//    and the update server, its signing key and the certificates to trust
//    read from the environment (VESK_TEST_UPDATE_MANIFEST_URL,
//    VESK_TEST_UPDATE_PUBLIC_KEY, VESK_TEST_UPDATE_CA_FILE), so that a test
//    can point two builds at an update server of its own;
//  - an HTTPS stub in this process answering as the Jira site
//    https://jira.test from the fixture file (VESK_TEST_JIRA_SITE, fixed
//    when the build is made). The connector keeps its own client and
// address check; only its resolver, dialer and trusted CA are the test's:
//  - "jira.test" resolves to a documentation address (the check refuses
//    loopback, so the stub's own address would never be dialled), an IP
//    literal to itself, every other name fails without a lookup;
//  - the dialer connects that one address to the stub on 127.0.0.1 and
//    refuses everything else without touching the network.
// Every request the stub reads is appended as one JSON line to
// jira-stub-requests.jsonl in the working folder, for the tests to read.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "app/jira_guard.hpp"
#include "http/http.hpp"
#include "httpclient/httpclient.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "support/https_stub.hpp"
#include "update/update_internal.hpp"

namespace {

using vesk::httpclient::IpAddress;
using vesk::json::JsonValue;
using vesk::json::JsonWriter;
using vesk::testing::StubAnswer;
using vesk::testing::StubRequest;

constexpr std::string_view kJiraHost = "jira.test";
// TEST-NET-3: a public-looking address that nothing on the network answers.
constexpr std::string_view kJiraAddress = "203.0.113.80";
constexpr std::string_view kRequestLog = "jira-stub-requests.jsonl";

// The API token of a Basic authorisation header, "" without one.
std::string TokenOf(const StubRequest& request) {
  std::string header = request.Header("Authorization").value_or("");
  if (!header.starts_with("Basic ")) return "";
  std::string pair = vesk::update::decodeBase64(header.substr(6)).value_or("");
  std::size_t colon = pair.find(':');
  return colon == std::string::npos ? "" : pair.substr(colon + 1);
}

// A path segment as the site names it; a malformed escape is kept as sent.
std::string PathSegment(std::string_view text) {
  return vesk::http::PercentDecode(text, false).value_or(std::string(text));
}

StubAnswer Json(int status, std::string body) {
  return StubAnswer{.status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

// A fixture answer {status, body}: a text body goes out as it is, any other
// value as its JSON.
StubAnswer Failure(const JsonValue& rule) {
  const JsonValue* status = rule.Find("status");
  const JsonValue* body = rule.Find("body");
  std::string text;
  if (body != nullptr) text = body->kind() == JsonValue::Kind::String ? body->AsString() : body->Dump();
  return Json(status ? std::stoi(status->NumberText()) : 500, text);
}

StubAnswer NotFound(std::string_view message) {
  JsonWriter w;
  w.BeginObject();
  w.Key("errorMessages");
  w.BeginArray();
  w.String(message);
  w.EndArray();
  w.EndObject();
  return Json(404, std::move(w).str());
}

class JiraSite {
 public:
  explicit JiraSite(JsonValue site) : site_(std::move(site)) {}

  StubAnswer Answer(const StubRequest& request) {
    Record(request);
    if (const JsonValue* tokens = site_.Find("tokens")) {
      for (const auto& [token, rule] : tokens->Members()) {
        if (token == TokenOf(request)) return Failure(rule);
      }
    }
    const std::string path = request.Path();
    constexpr std::string_view kApi = "/rest/api/3/";
    if (!path.starts_with(kApi)) return NotFound("no such resource");
    const std::string_view rest = std::string_view(path).substr(kApi.size());
    if (request.method == "GET" && rest == "myself") return Json(200, site_.Find("myself")->Dump());
    if (request.method == "GET" && rest.starts_with("project/")) {
      return Named("projects", PathSegment(rest.substr(8)), "No project could be found with key '%'.");
    }
    if (request.method == "GET" && rest.starts_with("issue/")) {
      return Named("issues", PathSegment(rest.substr(6)),
                   "Issue % does not exist or you do not have permission to see it.");
    }
    if (request.method == "POST" && rest == "search/jql") return Search(request);
    return NotFound("no such resource");
  }

 private:
  StubAnswer Named(const char* group, const std::string& key, std::string message) {
    // Find folds letter case; Jira keys are compared exactly.
    for (const auto& [name, value] : site_.Find(group)->Members()) {
      if (name == key) return Json(200, value.Dump());
    }
    message.replace(message.find('%'), 1, key);
    return NotFound(message);
  }

  StubAnswer Search(const StubRequest& request) {
    auto body = vesk::json::ParseJson(request.body);
    if (!body || body->Find("jql") == nullptr) return Json(400, R"({"errorMessages":["Invalid request payload."]})");
    const std::string jql = body->Find("jql")->AsString();
    std::size_t page = 50;
    if (const JsonValue* max = body->Find("maxResults")) page = std::stoul(max->NumberText());
    for (const JsonValue& rule : site_.Find("searches")->Items()) {
      if (jql.find(rule.Find("match")->AsString()) == std::string::npos) continue;
      const JsonValue* keys = rule.Find("issues");
      if (keys == nullptr) return Failure(rule);
      std::string out = R"({"isLast":true,"issues":[)";
      std::size_t n = 0;
      for (const JsonValue& key : keys->Items()) {
        if (n == page) break;
        if (n++ > 0) out += ",";
        for (const auto& [name, value] : site_.Find("issues")->Members()) {
          if (name == key.AsString()) out += value.Dump();
        }
      }
      return Json(200, out + "]}");
    }
    return Json(200, R"({"isLast":true,"issues":[]})");
  }

  void Record(const StubRequest& request) {
    JsonWriter w;
    w.BeginObject();
    w.Key("method");
    w.String(request.method);
    w.Key("target");
    w.String(request.target);
    w.Key("server_name");
    w.String(request.server_name);
    w.Key("authorization");
    w.String(request.Header("Authorization").value_or(""));
    w.Key("body");
    w.String(request.body);
    w.EndObject();
    std::lock_guard lock(mu_);
    std::ofstream log(std::string(kRequestLog), std::ios::app | std::ios::binary);
    log << w.str() << '\n';
  }

  JsonValue site_;
  std::mutex mu_;
};

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

int main(int argc, char** argv) {
#ifdef VESK_TEST_EXIT_AT_ONCE
  // A release that passes the updater's "-version" look and then fails to
  // start, as a broken build would.
  if (argc != 2 || std::string_view(argv[1]) != "-version") return 3;
#endif
  std::ifstream file(VESK_TEST_JIRA_SITE, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  auto site = vesk::json::ParseJson(text.str());
  if (!file || !site) {
    std::cerr << "cannot read the Jira fixture site " << VESK_TEST_JIRA_SITE << "\n";
    return 1;
  }
  JiraSite jira(std::move(*site));

  vesk::testing::HttpsStub stub(vesk::testing::HttpsStub::Options{.names = {std::string(kJiraHost)}});
  stub.Fallback([&jira](const StubRequest& request) { return jira.Answer(request); });

  const IpAddress jira_address = *IpAddress::Parse(kJiraAddress);
  vesk::app::JiraClientSeams seams;
  seams.ca_pem = stub.ca_pem();
  seams.resolve = [jira_address](const std::string& host, std::chrono::milliseconds,
                                 const std::stop_token&) -> vesk::common::Result<std::vector<IpAddress>> {
    if (auto ip = IpAddress::Parse(host)) return std::vector<IpAddress>{*ip};
    if (host == kJiraHost) return std::vector<IpAddress>{jira_address};
    return vesk::common::Error::New("lookup " + host + ": no such host (the Jira test build knows only jira.test)");
  };
  const std::uint16_t port = stub.port();
  seams.dial = [jira_address, port](const IpAddress& address, std::uint16_t, std::chrono::milliseconds timeout,
                                    const std::stop_token& stop) -> vesk::common::Result<vesk::httpclient::Socket> {
    if (address.ToString() != jira_address.ToString()) {
      return vesk::common::Error::New("dial " + address.ToString() + ": the Jira test build connects only jira.test");
    }
    return vesk::httpclient::SystemDial(*IpAddress::Parse("127.0.0.1"), port, timeout, stop);
  };

  const vesk::app::BuildSettings build{
      .Version = VESK_TEST_VERSION,
      .UpdateManifestURL = Env("VESK_TEST_UPDATE_MANIFEST_URL"),
      .UpdatePublicKey = Env("VESK_TEST_UPDATE_PUBLIC_KEY"),
      .UpdateCAFile = Env("VESK_TEST_UPDATE_CA_FILE"),
  };
  return vesk::app::Main(argc, argv, build, {.jira_clients = vesk::app::jiraHTTPClientFactory(std::move(seams))});
}
