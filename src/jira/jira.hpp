// A small client for the Jira Cloud REST API version 3: the current account,
// one issue, one project and one page of a JQL search, over one JSON request
// routine with Basic authentication, a cap on the answer's size and retries
// on rate limiting; and the records it decodes, which are also what the
// connector writes back out (member order and omission rules included).
//
//   auto client = jira::NewClient(base_url, email, token, http_client, 0);
//   if (!client) return client.error();
//   auto issue = client->GetIssue("PROJ-1", {"summary", "status"});
//   if (!issue) { if (auto* api = issue.error().As<jira::APIError>()) api->StatusCode; }
//   json::JsonWriter w; jira::Write(w, *issue);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "httpclient/httpclient.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace vesk::jira {

// Records. Member names in comments are the JSON names; "omitted when empty"
// leaves out an empty text, a false, a zero, an empty list or an absent
// reference; nested records are always written.

struct User {
  std::string AccountID;     // accountId, always written
  std::string AccountType;   // accountType, omitted when empty
  std::string EmailAddress;  // emailAddress, omitted when empty
  std::string DisplayName;   // displayName, omitted when empty
  bool Active = false;       // active, always written
  std::string Self;          // self, omitted when empty
};

// Reporter or creator; every member omitted when empty.
struct UserRef {
  std::string AccountID;
  std::string AccountType;
  std::string DisplayName;
  std::string EmailAddress;
  bool Active = false;
  std::string Self;
};

// Component, version or resolution; every member omitted when empty.
struct NamedEntity {
  std::string ID;
  std::string Name;
  std::string Description;
  std::string Self;
};

// Every member always written.
struct Project {
  std::string ID;
  std::string Key;
  std::string Name;
  std::string Self;
};

struct StatusCategory {
  std::string Key;
  std::string Name;
};
struct IssueStatus {
  std::string Name;
  StatusCategory Category;  // statusCategory
};
struct Assignee {
  std::string AccountID;
  std::string DisplayName;
};
struct Priority {
  std::string Name;
};
struct IssueType {
  std::string Name;
  std::string ID;
};
struct ProjectRef {
  std::string Key;
  std::string ID;
};

struct IssueRef;
struct IssueLink;

// The deepest chain of issues inside issues that the readers take: the
// parent, the subtasks and the link ends of an answer's issue are level 1,
// theirs level 2. Jira gives those only their summary fields, so its answers
// stop at level 1; the bound keeps the records' reading, writing, copying and
// freeing, which recurse on this chain, within a small thread stack.
inline constexpr int kMaxIssueNesting = 32;

// The 24 members of an issue's fields, in this order.
struct IssueFields {
  std::string Summary;
  // description, attachment, comment, environment: Jira's value unchanged
  // (null included), written exactly when Jira sent the member.
  std::optional<json::JsonValue> Description;
  IssueStatus Status;
  jira::Assignee Assignee;
  jira::Priority Priority;
  UserRef Reporter;
  UserRef Creator;
  std::string Created;
  std::string Updated;
  std::string ResolutionDate;  // resolutiondate
  std::string DueDate;         // duedate
  std::vector<std::string> Labels;
  std::vector<NamedEntity> Components;
  std::vector<NamedEntity> FixVersions;
  std::vector<NamedEntity> Versions;
  std::shared_ptr<NamedEntity> Resolution;
  jira::IssueType IssueType;  // issuetype
  ProjectRef Project;
  std::shared_ptr<IssueRef> Parent;
  std::vector<IssueRef> Subtasks;
  std::vector<IssueLink> IssueLinks;  // issuelinks
  std::optional<json::JsonValue> Attachment;
  std::optional<json::JsonValue> Comment;
  std::optional<json::JsonValue> Environment;
};

// id, key and self always written; fields always written.
struct Issue {
  std::string ID;
  std::string Key;
  std::string Self;
  IssueFields Fields;
};

// A parent, subtask or link end: id, key and self omitted when empty.
struct IssueRef {
  std::string ID;
  std::string Key;
  std::string Self;
  IssueFields Fields;
};

struct IssueLinkType {
  std::string ID;
  std::string Name;
  std::string Inward;
  std::string Outward;
  std::string Self;
};

struct IssueLink {
  std::string ID;
  std::string Self;
  IssueLinkType Type;
  std::shared_ptr<IssueRef> InwardIssue;
  std::shared_ptr<IssueRef> OutwardIssue;
};

// The body of the search call.
struct SearchRequest {
  std::string JQL;                  // jql, always written
  std::int64_t MaxResults = 0;      // maxResults, omitted when 0
  std::vector<std::string> Fields;  // omitted when empty
  std::string NextPageToken;        // omitted when empty
};

// One page of search results.
struct SearchResponse {
  std::int64_t StartAt = 0;
  std::int64_t MaxResults = 0;
  std::int64_t Total = 0;
  bool IsLast = false;
  std::string NextPageToken;
  std::optional<std::vector<Issue>> Issues;  // written as null when Jira sent none
};

// Each record as JSON through `w`, members in the order above, texts with
// <, > and & escaped when `w` escapes them.
void Write(json::JsonWriter& w, const User& v);
void Write(json::JsonWriter& w, const Project& v);
void Write(json::JsonWriter& w, const Issue& v);
void Write(json::JsonWriter& w, const IssueRef& v);
void Write(json::JsonWriter& w, const IssueLink& v);
void Write(json::JsonWriter& w, const SearchRequest& v);
void Write(json::JsonWriter& w, const SearchResponse& v);
// The record as compact JSON with HTML escaping on.
template <class T>
std::string ToJson(const T& v) {
  json::JsonWriter w;
  Write(w, v);
  return std::move(w).str();
}

// Each record read from a JSON value: members matched without regard to
// letter case, unnamed members dropped, a member of the wrong type an error,
// null leaving a member as it was.
common::Status Read(const json::JsonValue& v, User& out);
common::Status Read(const json::JsonValue& v, Project& out);
common::Status Read(const json::JsonValue& v, Issue& out);
common::Status Read(const json::JsonValue& v, IssueLink& out);
common::Status Read(const json::JsonValue& v, SearchResponse& out);

// A Jira answer that is not a success, carried by the error that reports it:
// "jira api error: status=%d body=%s".
struct APIError {
  int StatusCode = 0;
  std::string Body;
};

// Answers are read up to this size; one that reaches it is refused.
inline constexpr std::size_t kMaxResponseBytes = 33554432;

// The wait before attempt `attempt` + 1 after a rate-limited answer: a
// Retry-After of a whole number of seconds above 0, at most 20 seconds;
// otherwise 0.5 s doubled per attempt, at most 5 seconds.
std::chrono::milliseconds retryDelay(std::string_view retry_after, int attempt);

// Waits before a retry: the wait, ended early by the stop; false when the
// stop ended it.
using Sleeper = std::function<bool(std::chrono::milliseconds, const std::stop_token&)>;

// Fixed after construction; each call makes its own requests. Every call
// takes the stop of the request it works for: a stop ends the call's
// request or its wait before a retry, with common::ErrCanceled.
class Client {
 public:
  // GET /rest/api/3/myself.
  common::Result<User> GetMyself(const std::stop_token& stop) const;
  // GET /rest/api/3/issue/{key}[?fields=a%2Cb]; "issue id or key is required" for a blank key.
  common::Result<Issue> GetIssue(const std::stop_token& stop, std::string_view id_or_key,
                                 const std::vector<std::string>& fields) const;
  // POST /rest/api/3/search/jql, one page; "jql is required" for a blank JQL.
  common::Result<SearchResponse> SearchIssues(const std::stop_token& stop, std::string_view jql,
                                              std::int64_t max_results, const std::vector<std::string>& fields,
                                              std::string_view next_page_token) const;
  // GET /rest/api/3/project/{key}; "project id or key is required" for a blank key.
  common::Result<Project> GetProject(const std::stop_token& stop, std::string_view id_or_key) const;

  // One JSON exchange with retries on 429 and 503; `body` is sent as given
  // on every attempt, a 2xx answer's non-empty body is handed to `decode`.
  // A stop during the wait before a retry answers common::ErrCanceled itself.
  common::Status doJSON(const std::stop_token& stop, std::string_view method, std::string_view path,
                        const std::optional<std::string>& body,
                        const std::function<common::Status(const json::JsonValue&)>& decode) const;

 private:
  friend common::Result<Client> NewClient(std::string_view, std::string_view, std::string_view,
                                          std::shared_ptr<const httpclient::Client>, int, Sleeper);
  Client() = default;
  // Error texts with the token and the Basic credentials masked.
  std::string Redact(std::string text) const;
  common::Error RedactError(const common::Error& error) const;

  std::string baseURL;
  std::string email;
  std::string apiToken;
  std::shared_ptr<const httpclient::Client> httpClient;
  int maxRetries = 3;
  Sleeper sleep;
};

// A client for the site at `base_url`: the three texts trimmed and required
// ("jira config requires base url, email, and api token"), the URL an
// absolute URL or absolute path ("invalid jira base url: %w") without its
// trailing "/"s; no `http_client`: a plain one with a 20-second limit;
// `max_retries` of 0 or less: 3; no `sleep`: the thread sleeps until the
// wait is over or the stop fires.
common::Result<Client> NewClient(std::string_view base_url, std::string_view email, std::string_view api_token,
                                 std::shared_ptr<const httpclient::Client> http_client, int max_retries,
                                 Sleeper sleep = nullptr);

}  // namespace vesk::jira
