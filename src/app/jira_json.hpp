// The Jira connector's endpoints: the credential test, the snapshot (a
// project, an issue and one page of a JQL search, with optional child and
// linked work items) answered or written under exports/jira, and the report
// presets and report runs. Each request builds its own Jira client from the
// credentials in its body, over a new HTTP client from `clients`.
//
//   router.Post("/jira/json/data", jiraJSONData(jiraHTTPClientFactory()));
//   auto snapshot = buildJiraSnapshot(clients, request);   // or the first error
//   json::JsonWriter w; writeJiraSnapshot(w, *snapshot);
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/jira_guard.hpp"
#include "common/error.hpp"
#include "http/http.hpp"
#include "jira/jira.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace vesk::app {

// What every Jira body opens with: the site, the account and the project.
struct jiraSite {
  std::string base_url;
  std::string email;
  std::string api_token;
  std::string project_key;
};

// Reads the members of jiraSite from `body`, an object, in the order above;
// absent members are left as they are, one of the wrong type is an error.
[[nodiscard]] common::Status readJiraSite(const json::JsonValue& body, jiraSite& out);

// The body of POST "/jira/json/data" (and, with file_name, of the export).
struct jiraSnapshotRequest : jiraSite {
  std::string issue_key;
  std::string jql;
  std::vector<std::string> fields;
  std::int64_t max_results = 0;
  bool include_children = false;
  bool include_linked = false;
  std::string file_name;  // the export's only
};

// A root's link and the issue at its other end; members in this order.
struct jiraLinkedWorkItem {
  jira::IssueLink link;
  jira::Issue issue;
};

struct jiraRelatedWorkItems {
  std::vector<std::string> root_issue_keys;
  // Each only with its include_* flag; keys written in byte order.
  std::optional<std::map<std::string, jira::SearchResponse>> children_by_parent;
  std::optional<std::map<std::string, std::vector<jiraLinkedWorkItem>>> linked_by_issue;
};

struct jiraSnapshot {
  std::string generated_at;
  std::string project_key;
  std::string issue_key;
  std::string jql;
  std::vector<std::string> fields;
  std::vector<std::string> request_fields;
  std::int64_t max_results = 0;
  bool include_children = false;
  bool include_linked = false;
  std::optional<jira::Project> project;
  std::optional<jira::Issue> issue;
  std::optional<jira::SearchResponse> search;
  std::optional<jiraRelatedWorkItems> related_work_items;
};

inline constexpr std::string_view kJiraSnapshotSource = "jira-cloud-rest-v3";

// "summary", "status", "assignee", "priority", "issuetype", "created", "updated", "reporter".
const std::vector<std::string>& defaultJiraFields();

// The request read as the endpoints read it: null is an empty request,
// unnamed members are ignored, a member of the wrong type is an error.
common::Result<jiraSnapshotRequest> readJiraSnapshotRequest(std::string_view body);

// A Jira client for the three texts (trimmed; "base_url, email, and
// api_token are required"; "invalid base_url: %w"), over a new HTTP client
// from `clients`, with the client's default retries.
common::Result<jira::Client> jiraClientFromInput(const JiraHTTPClientFactory& clients, std::string_view base_url,
                                                 std::string_view email, std::string_view api_token);

// The snapshot of `request` at `now`, or the first error of any step; the
// Jira calls end when `stop` (the incoming request's) fires.
common::Result<jiraSnapshot> buildJiraSnapshot(const std::stop_token& stop, const JiraHTTPClientFactory& clients,
                                               const jiraSnapshotRequest& request, std::time_t now);
// The children and the linked issues of `roots`, one level deep; each linked
// issue is fetched once per call.
common::Result<jiraRelatedWorkItems> buildJiraRelatedWorkItems(const std::stop_token& stop, const jira::Client& client,
                                                               const std::vector<const jira::Issue*>& roots,
                                                               const std::vector<std::string>& fields,
                                                               std::int64_t max_results, bool include_children,
                                                               bool include_linked);

// Names trimmed, blanks dropped, each kept once (letter case ignored) in the
// spelling of its first appearance; nothing left: the default list.
std::vector<std::string> normalizeJiraFields(const std::vector<std::string>& names);
// normalizeJiraFields, then "subtasks" and "parent" with children and
// "issuelinks" with links, each unless already there in any letter case.
std::vector<std::string> appendRelationshipFields(const std::vector<std::string>& names, bool include_children,
                                                  bool include_linked);
// Trimmed, backslashes doubled, quotation marks escaped: for a quoted JQL string.
std::string escapeJQLString(std::string_view text);
// The issues with a non-blank trimmed key, the first of each trimmed key, in order.
std::vector<const jira::Issue*> dedupeJiraIssues(const std::vector<const jira::Issue*>& issues);
// The keys as Jira gave them of the issues with a non-blank trimmed key.
std::vector<std::string> issueKeys(const std::vector<const jira::Issue*>& issues);
// The trimmed key of the link's outward end, else of its inward end, that is
// not blank and not the root's; none when neither is.
std::optional<std::string> linkedIssueKey(std::string_view root_key, const jira::IssueLink& link);
// 50 for 0 or less, 200 above 200.
std::int64_t jiraPageSize(std::int64_t max_results);

// A name that lands directly in the export folder: backslashes and runs of
// characters other than [a-zA-Z0-9._-] become "_", ".", "_" and "-" trimmed
// from both ends; nothing left: "jira_snapshot_" with `now` in Unix seconds and ".json".
std::string sanitizeJiraFileName(std::string_view name, std::time_t now);

// Members in byte order of their names, the Jira records in their own order.
void writeJiraSnapshot(json::JsonWriter& w, const jiraSnapshot& snapshot);

// Replaces `dir`/`name` with `bytes` (mode 0600) through a temporary file in
// `dir` renamed into place: a failure leaves an earlier file whole and no
// temporary file behind.
common::Status writeFileAtomically(const std::filesystem::path& dir, const std::string& name, std::string_view bytes);

// POST "/jira/json/test-auth".
http::Handler jiraJSONTestAuth(JiraHTTPClientFactory clients);
// POST "/jira/json/data".
http::Handler jiraJSONData(JiraHTTPClientFactory clients);
// POST "/jira/json/export": the file goes to exports/jira under `root` (the
// working folder when empty); the answer names it relative to `root`.
http::Handler jiraJSONExport(JiraHTTPClientFactory clients, std::filesystem::path root = {});

// A built-in report: members in this order.
struct jiraReportPreset {
  std::string_view id;
  std::string_view name;
  std::string_view description;
  std::string_view jql_template;
};
const std::vector<jiraReportPreset>& jiraReportPresets();

// The JQL of a report: a non-blank `jql` as it is, else the preset `preset_id`
// (exactly; "unsupported preset_id") with "{{PROJECT}}" as the quoted,
// escaped project key ("project_key is required" for a blank one).
common::Result<std::string> resolveReportJQL(std::string_view project_key, std::string_view preset_id,
                                             std::string_view jql);

// GET "/jira/reports/presets".
http::Handler jiraReportPresetsData();
// POST "/jira/reports/data".
http::Handler jiraReportsData(JiraHTTPClientFactory clients);

}  // namespace vesk::app
