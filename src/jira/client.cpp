// The request routine and the four calls.
#include <fmt/format.h>

#include <boost/url/parse.hpp>

#include <algorithm>
#include <thread>

#include "common/cancel.hpp"
#include "common/text.hpp"
#include "http/http.hpp"
#include "jira/jira.hpp"

namespace vesk::jira {

using common::Error;
using common::Result;
using common::Status;
using json::JsonValue;

namespace {

// This limit applies only to the HTTP client that NewClient makes itself; a client handed in by
// the caller keeps its own.
constexpr std::chrono::milliseconds kDefaultTimeout = std::chrono::seconds(20);
constexpr std::chrono::milliseconds kMaxRetryAfter = std::chrono::seconds(20);
constexpr std::chrono::milliseconds kFirstBackoff = std::chrono::milliseconds(500);
constexpr std::chrono::milliseconds kMaxBackoff = std::chrono::seconds(5);
constexpr int kDefaultRetries = 3;

// The result is a view into the argument, so it lives no longer than that text. Blank input gives
// an empty view, which the callers use as their test for a missing value.
std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// Decodes a 2xx answer's body into `out` with `read`.
template <class T>
std::function<Status(const JsonValue&)> Into(T& out) {
  // The returned function holds a reference to `out`, not a copy, so it must not outlive that
  // record. The calls below keep to this: doJSON runs it before it returns, while their local
  // record is still alive.
  return [&out](const JsonValue& v) { return Read(v, out); };
}

}  // namespace

// Text that is not all digits, such as an HTTP date or "-5", falls through to the backoff, and so
// do "0" and a lone "+". " 7 " gives 7 seconds and "120" is cut to 20.
std::chrono::milliseconds retryDelay(std::string_view retry_after, int attempt) {
  std::string_view text = TrimSpace(retry_after);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (!text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Any run of digits counts; past the cap its exact value does not matter.
    std::int64_t seconds = 0;
    for (char c : text) {
      // Limiting the sum at every digit keeps a very long run from overflowing. The bound is the
      // cap's count of milliseconds, 20000, used here on seconds; it only has to be larger than
      // the real cap, which the next step applies.
      seconds = std::min<std::int64_t>(seconds * 10 + (c - '0'), kMaxRetryAfter.count());
    }
    if (seconds > 0) return std::min<std::chrono::milliseconds>(std::chrono::seconds(seconds), kMaxRetryAfter);
  }
  std::chrono::milliseconds wait = kFirstBackoff;
  // Attempts 0 to 4 give 0.5, 1, 2, 4 and 5 seconds: the last doubling reaches 8 and is cut by the
  // return. Testing `wait` as well as `i` stops the doubling there, so a large attempt number
  // cannot overflow it.
  for (int i = 0; i < attempt && wait < kMaxBackoff; ++i) wait *= 2;
  return std::min(wait, kMaxBackoff);
}

Result<Client> NewClient(std::string_view base_url, std::string_view email, std::string_view api_token,
                         std::shared_ptr<const httpclient::Client> http_client, int max_retries, Sleeper sleep) {
  std::string_view base = TrimSpace(base_url);
  std::string_view user = TrimSpace(email);
  std::string_view token = TrimSpace(api_token);
  if (base.empty() || user.empty() || token.empty()) {
    return Error::New("jira config requires base url, email, and api token");
  }
  // An absolute URL, or an absolute path, as a request line would carry it;
  // a fragment is taken along as text, as the request paths that follow it are.
  bool parsed = base.starts_with('/') ? boost::urls::parse_origin_form(base).has_value()
                                      : boost::urls::parse_uri(base).has_value();
  if (!parsed) {
    return Error::New(fmt::format("invalid jira base url: parse {}: invalid URI for request", common::Quote(base)));
  }
  while (base.ends_with('/')) base.remove_suffix(1);

  Client client;
  // The request paths begin with "/", so a base that kept its own trailing slash would produce
  // "//rest/...". The members are owned strings because the views point into the caller's texts.
  client.baseURL = std::string(base);
  client.email = std::string(user);
  client.apiToken = std::string(token);
  if (!http_client) {
    httpclient::Config plain;
    plain.timeout = kDefaultTimeout;
    http_client = std::make_shared<const httpclient::Client>(std::move(plain));
  }
  client.httpClient = std::move(http_client);
  // This counts retries, not requests: 3 allows up to four requests, with waits of 0.5, 1 and 2
  // seconds between them when no usable Retry-After arrives.
  client.maxRetries = max_retries <= 0 ? kDefaultRetries : max_retries;
  // doJSON calls the sleeper without testing it, so it has to be set here.
  client.sleep = sleep ? std::move(sleep) : Sleeper([](std::chrono::milliseconds wait, const std::stop_token& stop) {
    return common::SleepFor(wait, stop);
  });
  return client;
}

namespace {

// Below this length a token cannot be told from the letters of ordinary
// words, so it is masked only where it stands alone.
constexpr std::size_t kShortSecret = 8;

// "-" and "_" count as part of a word, so a short token "abc" does not stand alone in "abc-1", but
// it does in "token=abc".
bool SecretChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::string Client::Redact(std::string text) const {
  // Only a server that echoes our Authorization header back, or a token
  // typed into the address, could put these into a text; none of them may
  // reach a log, an answer or the user.
  constexpr std::string_view kMask = "xxxxx";
  // This is built exactly as doJSON builds the Authorization header; if one changes, the other
  // must follow, or an echoed header would no longer match.
  const std::string credentials = common::Base64Encode(email + ":" + apiToken);
  for (const std::string& secret : {credentials, common::Base64Encode(apiToken), apiToken}) {
    // An empty text is found at every position, so it would put masks all through the message.
    if (secret.empty()) continue;
    // A six-letter token is masked in "key=abc123;" and left in "xabc1234"; one of eight
    // characters or more is masked wherever it occurs.
    const bool only_alone = secret.size() < kShortSecret;
    for (std::size_t at = text.find(secret); at != std::string::npos;) {
      const std::size_t end = at + secret.size();
      const bool alone = (at == 0 || !SecretChar(text[at - 1])) && (end == text.size() || !SecretChar(text[end]));
      if (only_alone && !alone) {
        // The search moves on by one character, not by the secret's length, so an occurrence that
        // overlaps the rejected one is still looked at.
        at = text.find(secret, at + 1);
        continue;
      }
      text.replace(at, secret.size(), kMask);
      // Going on behind the mask keeps its own letters from being matched again, and the loop
      // moves forward even when the mask is longer than the secret.
      at = text.find(secret, at + kMask.size());
    }
  }
  return text;
}

Error Client::RedactError(const Error& error) const {
  return error.MapMessages([this](const std::string& message) { return Redact(message); });
}

Status Client::doJSON(const std::stop_token& stop, std::string_view method, std::string_view path,
                      const std::optional<std::string>& body,
                      const std::function<Status(const JsonValue&)>& decode) const {
  // The request is built once, outside the loop, so every attempt sends the same headers and body.
  httpclient::Request request;
  request.stop = stop;
  request.method = std::string(method);
  request.url = baseURL + std::string(path);
  request.headers = {
      {"Authorization", "Basic " + common::Base64Encode(email + ":" + apiToken)},
      {"Accept", "application/json"},
  };
  if (body) request.headers.emplace_back("Content-Type", "application/json");
  request.body = body;
  request.max_body_bytes = kMaxResponseBytes;

  httpclient::Response answer;
  for (int attempt = 0;; ++attempt) {
    // A failure to get any answer ends the call at once; only the statuses 429 and 503 lead to
    // another attempt.
    auto sent = httpClient->Do(request);
    if (!sent) return RedactError(Wrap(sent.error(), "jira request failed"));
    answer = std::move(*sent);
    // A body that fills the cap cannot be told from a longer one.
    if (answer.body.size() >= kMaxResponseBytes) {
      return Error::New(
          fmt::format("jira response exceeded {} bytes; narrow the query or lower max_results", kMaxResponseBytes));
    }
    bool rate_limited = answer.status == 429 || answer.status == 503;
    // When the retries are used up, the last 429 or 503 leaves the loop like any other answer and
    // is reported below as an APIError.
    if (!rate_limited || attempt >= maxRetries) break;
    if (!sleep(retryDelay(answer.headers.Value("Retry-After"), attempt), stop)) return common::ErrCanceled;
  }

  if (answer.status >= 200 && answer.status <= 299) {
    // An empty body counts as success without decoding, so the caller's record keeps its default
    // values.
    if (!decode || answer.body.empty()) return {};
    auto doc = json::ParseJson(answer.body);
    if (!doc) return RedactError(Wrap(doc.error(), "decode response"));
    // A failed decode may leave the record partly filled; the four calls return the error and drop
    // their local record.
    if (Status s = decode(*doc); !s) return RedactError(Wrap(s.error(), "decode response"));
    return {};
  }
  APIError api{answer.status, Redact(std::move(answer.body))};
  // The message has to be formatted before `api` is moved into the error on the next line. Both
  // carry the body that was masked above.
  std::string message = fmt::format("jira api error: status={} body={}", api.StatusCode, api.Body);
  return Error::WithDetail(std::move(message), std::move(api));
}

Result<User> Client::GetMyself(const std::stop_token& stop) const {
  User user;
  if (Status s = doJSON(stop, "GET", "/rest/api/3/myself", std::nullopt, Into(user)); !s) return s.error();
  return user;
}

Result<Issue> Client::GetIssue(const std::stop_token& stop, std::string_view id_or_key,
                               const std::vector<std::string>& fields) const {
  // The trimmed text serves only this test for a blank key; the key itself is escaped and sent as
  // it was given.
  if (TrimSpace(id_or_key).empty()) return Error::New("issue id or key is required");
  std::string path = "/rest/api/3/issue/" + http::PathSegmentEscape(id_or_key);
  if (!fields.empty()) {
    std::string joined;
    for (const std::string& field : fields) {
      if (!joined.empty()) joined += ',';
      joined += field;
    }
    path += "?" + http::FormEncode({{"fields", joined}});
  }
  Issue issue;
  if (Status s = doJSON(stop, "GET", path, std::nullopt, Into(issue)); !s) return s.error();
  return issue;
}

Result<SearchResponse> Client::SearchIssues(const std::stop_token& stop, std::string_view jql, std::int64_t max_results,
                                            const std::vector<std::string>& fields,
                                            std::string_view next_page_token) const {
  if (TrimSpace(jql).empty()) return Error::New("jql is required");
  // The values follow the member order of SearchRequest. A `max_results` of 0, an empty field list
  // and an empty page token are left out of the JSON, so a first page is asked for with no token
  // at all.
  SearchRequest body{std::string(jql), max_results, fields, std::string(next_page_token)};
  SearchResponse page;
  if (Status s = doJSON(stop, "POST", "/rest/api/3/search/jql", ToJson(body), Into(page)); !s) return s.error();
  return page;
}

Result<Project> Client::GetProject(const std::stop_token& stop, std::string_view id_or_key) const {
  if (TrimSpace(id_or_key).empty()) return Error::New("project id or key is required");
  Project project;
  if (Status s =
          doJSON(stop, "GET", "/rest/api/3/project/" + http::PathSegmentEscape(id_or_key), std::nullopt, Into(project));
      !s) {
    return s.error();
  }
  return project;
}

}  // namespace vesk::jira
