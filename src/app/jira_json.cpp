// The snapshot endpoints: credential test, snapshot, and the snapshot
// written as a file.
#include <fmt/format.h>

#include <unordered_map>
#include <unordered_set>

#include "app/jira_json.hpp"
#include "common/time_format.hpp"
#include "common/unicode.hpp"
#include "json/reader.hpp"
#include "platform/platform.hpp"
#include "platform/reserved_names.hpp"

namespace vesk::app {

using common::Error;
using common::Result;
using common::Status;
using json::JsonWriter;

namespace {

// The Z in the pattern is plain text, true only because the zone is UTC; time 0 gives
// "1970-01-01T00:00:00Z".
std::string Rfc3339(std::time_t when) { return common::FormatTime(when, "{:%Y-%m-%dT%H:%M:%SZ}", common::Zone::UTC); }

// The key that two field names share when they differ only in letter case.
std::string FoldKey(std::string_view name) { return common::ToLower(common::ToUpper(name)); }

// The same trimming, dropping and case-insensitive uniqueness over `names`
// followed by `additions`.
std::vector<std::string> appendUniqueJiraFields(const std::vector<std::string>& names,
                                                const std::vector<std::string_view>& additions) {
  // The first spelling wins and order is kept: " Summary", "summary" and "" give just "Summary".
  // As names go in before additions, the caller's spelling beats the built-in one.
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  auto add = [&](std::string_view raw) {
    std::string_view name = common::Trim(raw);
    if (name.empty()) return;
    if (seen.insert(FoldKey(name)).second) out.emplace_back(name);
  };
  for (const std::string& name : names) add(name);
  for (std::string_view name : additions) add(name);
  return out;
}

void WriteTexts(JsonWriter& w, const std::vector<std::string>& texts) {
  w.BeginArray();
  for (const std::string& t : texts) w.String(t);
  w.EndArray();
}

// A group that was not asked for is left out, while one that was asked for but has no roots is
// written as an empty object.
void WriteRelated(JsonWriter& w, const jiraRelatedWorkItems& related) {
  w.BeginObject();
  if (related.children_by_parent) {
    w.Key("children_by_parent");
    w.BeginObject();
    for (const auto& [key, page] : *related.children_by_parent) {
      w.Key(key);
      jira::Write(w, page);
    }
    w.EndObject();
  }
  if (related.linked_by_issue) {
    w.Key("linked_by_issue");
    w.BeginObject();
    for (const auto& [key, items] : *related.linked_by_issue) {
      w.Key(key);
      w.BeginArray();
      for (const jiraLinkedWorkItem& item : items) {
        w.BeginObject();
        w.Key("link");
        jira::Write(w, item.link);
        w.Key("issue");
        jira::Write(w, item.issue);
        w.EndObject();
      }
      w.EndArray();
    }
    w.EndObject();
  }
  w.Key("root_issue_keys");
  WriteTexts(w, related.root_issue_keys);
  w.EndObject();
}

// A snapshot error's status: an error answer of Jira (also wrapped inside
// the child or linked message) is the far side's fault, everything else the
// request's.
int SnapshotFailureStatus(const Error& error) {
  // Searching the text works for wrapped errors because buildJiraRelatedWorkItems copies the
  // cause's message into its own. A failure without that phrase gives 400, even one met while
  // calling Jira.
  return common::ToLower(error.Message()).find("jira api error") != std::string::npos ? 502 : 400;
}

// The data endpoint uses the default options; the export passes an indent for the file.
std::string SnapshotJson(const jiraSnapshot& snapshot, json::JsonOptions options = {}) {
  JsonWriter w(std::move(options));
  writeJiraSnapshot(w, snapshot);
  return std::move(w).str();
}

}  // namespace

const std::vector<std::string>& defaultJiraFields() {
  static const std::vector<std::string> fields = {"summary",   "status",  "assignee", "priority",
                                                  "issuetype", "created", "updated",  "reporter"};
  return fields;
}

// Reading stops at the first member that fails, so out may then be partly filled and should be
// dropped.
Status readJiraSite(const json::JsonValue& body, jiraSite& out) {
  for (auto [name, text] : {std::pair{"base_url", &out.base_url},
                            {"email", &out.email},
                            {"api_token", &out.api_token},
                            {"project_key", &out.project_key}}) {
    if (Status s = json::ReadMember(body, name, *text); !s) return s;
  }
  return {};
}

Result<jiraSnapshotRequest> readJiraSnapshotRequest(std::string_view body) {
  auto doc = json::ParseObjectOrNull(body);
  if (!doc) return doc.error();
  jiraSnapshotRequest req;
  // A JSON null counts as a request with nothing set; it is turned down later, when
  // jiraClientFromInput finds no credentials.
  if (doc->IsNull()) return req;
  if (Status s = readJiraSite(*doc, req); !s) return s.error();
  for (auto [name, out] : {std::pair{"issue_key", &req.issue_key}, {"jql", &req.jql}, {"file_name", &req.file_name}}) {
    if (Status s = json::ReadMember(*doc, name, *out); !s) return s.error();
  }
  if (Status s = json::ReadMember(*doc, "fields", req.fields); !s) return s.error();
  if (Status s = json::ReadMember(*doc, "max_results", req.max_results); !s) return s.error();
  if (Status s = json::ReadMember(*doc, "include_children", req.include_children); !s) return s.error();
  if (Status s = json::ReadMember(*doc, "include_linked", req.include_linked); !s) return s.error();
  return req;
}

// The input is checked before clients() is called, so a bad request makes no HTTP client. The Jira
// client gets the address as validatedEndpoint wrote it, not as it was typed.
Result<jira::Client> jiraClientFromInput(const JiraHTTPClientFactory& clients, std::string_view base_url,
                                         std::string_view email, std::string_view api_token) {
  std::string_view base = common::Trim(base_url);
  std::string_view user = common::Trim(email);
  std::string_view token = common::Trim(api_token);
  // Tested after trimming, so a value of spaces counts as missing.
  if (base.empty() || user.empty() || token.empty()) return Error::New("base_url, email, and api_token are required");
  auto endpoint = validatedEndpoint(base);
  if (!endpoint) return common::Wrap(endpoint.error(), "invalid base_url");
  return jira::NewClient(*endpoint, user, token, clients(), 0);
}

// A list holding only blank names also gets the default fields, since the blanks are dropped
// before the test for empty.
std::vector<std::string> normalizeJiraFields(const std::vector<std::string>& names) {
  std::vector<std::string> out = appendUniqueJiraFields(names, {});
  if (out.empty()) return defaultJiraFields();
  return out;
}

// With both flags set, {"Parent"} becomes {"Parent", "subtasks", "issuelinks"}: the added "parent"
// is dropped as a duplicate. An empty list gets the defaults first and then the additions.
std::vector<std::string> appendRelationshipFields(const std::vector<std::string>& names, bool include_children,
                                                  bool include_linked) {
  std::vector<std::string_view> additions;
  if (include_children) additions.insert(additions.end(), {"subtasks", "parent"});
  // buildJiraRelatedWorkItems finds linked issues through this field of the roots; without it
  // there would be no links to follow.
  if (include_linked) additions.push_back("issuelinks");
  return appendUniqueJiraFields(normalizeJiraFields(names), additions);
}

// Keeps a quote or backslash in the value from ending the quoted JQL string early: a"b becomes
// a\"b. The caller adds the surrounding quotes.
std::string escapeJQLString(std::string_view text) {
  std::string out;
  for (char c : common::Trim(text)) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Keeps the first issue for each trimmed key, comparing letter case exactly, and drops those with
// a blank key. The result points to the caller's issues, which must outlive it.
std::vector<const jira::Issue*> dedupeJiraIssues(const std::vector<const jira::Issue*>& issues) {
  std::vector<const jira::Issue*> out;
  std::unordered_set<std::string_view> seen;
  for (const jira::Issue* issue : issues) {
    std::string_view key = common::Trim(issue->Key);
    if (key.empty() || !seen.insert(key).second) continue;
    out.push_back(issue);
  }
  return out;
}

// Keys are returned untrimmed, so root_issue_keys matches the keys of the two related maps, which
// use root->Key as it stands.
std::vector<std::string> issueKeys(const std::vector<const jira::Issue*>& issues) {
  std::vector<std::string> out;
  for (const jira::Issue* issue : issues) {
    if (!common::Trim(issue->Key).empty()) out.push_back(issue->Key);
  }
  return out;
}

// The outward end is tried first. For root "A-1", a link with outward "A-1" and inward "A-2" gives
// "A-2"; a link whose ends are missing, blank or the root itself gives nothing.
std::optional<std::string> linkedIssueKey(std::string_view root_key, const jira::IssueLink& link) {
  std::string_view root = common::Trim(root_key);
  for (const auto& end : {link.OutwardIssue, link.InwardIssue}) {
    if (!end) continue;
    std::string_view key = common::Trim(end->Key);
    if (!key.empty() && key != root) return std::string(key);
  }
  return std::nullopt;
}

// Zero and negative values give 50, 120 stays 120, and 1000 is cut to 200.
std::int64_t jiraPageSize(std::int64_t max_results) {
  if (max_results <= 0) return 50;
  return std::min<std::int64_t>(max_results, 200);
}

// Sends its requests one after another: one search per distinct root for children, then one fetch
// per distinct linked issue. The first failure ends the work and discards what was gathered. The
// roots must have been fetched with the relationship fields, while fields is what the related
// issues themselves are fetched with.
Result<jiraRelatedWorkItems> buildJiraRelatedWorkItems(const std::stop_token& stop, const jira::Client& client,
                                                       const std::vector<const jira::Issue*>& issues,
                                                       const std::vector<std::string>& fields, std::int64_t max_results,
                                                       bool include_children, bool include_linked) {
  std::vector<const jira::Issue*> roots = dedupeJiraIssues(issues);
  jiraRelatedWorkItems related;
  related.root_issue_keys = issueKeys(roots);
  if (include_children) {
    // Set before the loop, so the group is present even when there are no roots.
    auto& children = related.children_by_parent.emplace();
    for (const jira::Issue* root : roots) {
      std::string jql = fmt::format("parent = \"{}\" ORDER BY updated DESC", escapeJQLString(root->Key));
      auto page = client.SearchIssues(stop, jql, max_results, fields, "");
      if (!page) {
        // Carries the cause's message in the text, where SnapshotFailureStatus looks for it, and
        // keeps the cause itself as well.
        return Error::WithCause(fmt::format("fetch child work items for {}: {}", root->Key, page.error().Message()),
                                page.error());
      }
      children[root->Key] = std::move(*page);
    }
  }
  if (include_linked) {
    auto& linked = related.linked_by_issue.emplace();
    // Shared by all roots: if two of them link to "X-9", it is fetched once and put into both
    // lists.
    std::unordered_map<std::string, jira::Issue> fetched;
    for (const jira::Issue* root : roots) {
      std::vector<jiraLinkedWorkItem> items;
      for (const jira::IssueLink& link : root->Fields.IssueLinks) {
        std::optional<std::string> other = linkedIssueKey(root->Key, link);
        if (!other) continue;
        auto found = fetched.find(*other);
        if (found == fetched.end()) {
          auto issue = client.GetIssue(stop, *other, fields);
          if (!issue) {
            return Error::WithCause(
                fmt::format("fetch linked work item {} from {}: {}", *other, root->Key, issue.error().Message()),
                issue.error());
          }
          found = fetched.emplace(*other, std::move(*issue)).first;
        }
        // Copied, not moved, since a later link may need the same fetched issue.
        items.push_back({link, found->second});
      }
      // A root without usable links still gets an entry, with an empty list.
      linked[root->Key] = std::move(items);
    }
  }
  return related;
}

// Missing credentials, a bad address and a request that names nothing to fetch are turned down
// before the first call to Jira. After that the project, the issue, the search and the related
// items are fetched in turn, and the first error is returned in place of a partial snapshot.
Result<jiraSnapshot> buildJiraSnapshot(const std::stop_token& stop, const JiraHTTPClientFactory& clients,
                                       const jiraSnapshotRequest& request, std::time_t now) {
  auto client = jiraClientFromInput(clients, request.base_url, request.email, request.api_token);
  if (!client) return client.error();

  jiraSnapshot snapshot;
  snapshot.project_key = std::string(common::Trim(request.project_key));
  snapshot.issue_key = std::string(common::Trim(request.issue_key));
  snapshot.jql = std::string(common::Trim(request.jql));
  snapshot.fields = normalizeJiraFields(request.fields);
  // Used for the issue and the search, whose results become roots; related items are fetched with
  // the plain fields.
  snapshot.request_fields = appendRelationshipFields(snapshot.fields, request.include_children, request.include_linked);
  // JQL from the request wins over one made from the project. Project key "OPS" alone gives
  // project = "OPS" ORDER BY updated DESC. With only an issue key the query stays empty and the
  // search below is skipped.
  if (snapshot.jql.empty()) {
    if (!snapshot.project_key.empty()) {
      snapshot.jql = fmt::format("project = \"{}\" ORDER BY updated DESC", escapeJQLString(snapshot.project_key));
    } else if (snapshot.issue_key.empty()) {
      return Error::New("provide at least one of project_key, issue_key, or jql");
    }
  }
  snapshot.generated_at = Rfc3339(now);
  // Limits the main search and each search for children alike.
  snapshot.max_results = jiraPageSize(request.max_results);
  snapshot.include_children = request.include_children;
  snapshot.include_linked = request.include_linked;

  // Fetched even when the request brought its own JQL, which need not mention this project.
  if (!snapshot.project_key.empty()) {
    auto project = client->GetProject(stop, snapshot.project_key);
    if (!project) return project.error();
    snapshot.project = std::move(*project);
  }
  if (!snapshot.issue_key.empty()) {
    auto issue = client->GetIssue(stop, snapshot.issue_key, snapshot.request_fields);
    if (!issue) return issue.error();
    snapshot.issue = std::move(*issue);
  }
  if (!snapshot.jql.empty()) {
    auto page = client->SearchIssues(stop, snapshot.jql, snapshot.max_results, snapshot.request_fields, "");
    if (!page) return page.error();
    snapshot.search = std::move(*page);
  }
  if (request.include_children || request.include_linked) {
    // Pointers into snapshot.issue and snapshot.search, so neither may change until the related
    // items are built.
    std::vector<const jira::Issue*> roots;
    // Goes in first, so when the search finds the same issue again, dedupeJiraIssues keeps this
    // one.
    if (snapshot.issue) roots.push_back(&*snapshot.issue);
    if (snapshot.search && snapshot.search->Issues) {
      for (const jira::Issue& issue : *snapshot.search->Issues) roots.push_back(&issue);
    }
    auto related = buildJiraRelatedWorkItems(stop, *client, roots, snapshot.fields, snapshot.max_results,
                                             request.include_children, request.include_linked);
    if (!related) return related.error();
    snapshot.related_work_items = std::move(*related);
  }
  return snapshot;
}

// Turns each run of other characters into one underscore, then strips separators from both ends:
// "Sprint 12 / ops.json" becomes "Sprint_12_ops.json" and "../x.json" becomes "x.json". The
// extension is left to the caller.
std::string sanitizeJiraFileName(std::string_view name, std::time_t now) {
  const std::string fallback = fmt::format("jira_snapshot_{}.json", static_cast<long long>(now));
  std::string_view trimmed = common::Trim(name);
  if (trimmed.empty()) return fallback;
  auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  };
  std::string out;
  bool in_run = false;
  for (char c : trimmed) {
    // The underscore is itself allowed, so backslashes are not merged: two of them give two
    // underscores, where two slashes give one.
    if (c == '\\') c = '_';
    if (allowed(c)) {
      out.push_back(c);
      in_run = false;
    } else if (!in_run) {
      out.push_back('_');
      in_run = true;
    }
  }
  std::size_t first = out.find_first_not_of("._-");
  // Nothing but separators is left, as for "..." or "///".
  if (first == std::string::npos) return fallback;
  return out.substr(first, out.find_last_not_of("._-") - first + 1);
}

// Keys are written in alphabetical order, and a part that was not fetched is left out instead of
// written as null. The site address, email and token are not among them; a new member should keep
// to both rules.
void writeJiraSnapshot(JsonWriter& w, const jiraSnapshot& s) {
  w.BeginObject();
  w.Key("fields");
  WriteTexts(w, s.fields);
  w.Key("generated_at");
  w.String(s.generated_at);
  w.Key("include_children");
  w.Bool(s.include_children);
  w.Key("include_linked");
  w.Bool(s.include_linked);
  if (s.issue) {
    w.Key("issue");
    jira::Write(w, *s.issue);
  }
  w.Key("issue_key");
  w.String(s.issue_key);
  w.Key("jql");
  w.String(s.jql);
  w.Key("max_results");
  w.Int(s.max_results);
  if (s.project) {
    w.Key("project");
    jira::Write(w, *s.project);
  }
  w.Key("project_key");
  w.String(s.project_key);
  if (s.related_work_items) {
    w.Key("related_work_items");
    WriteRelated(w, *s.related_work_items);
  }
  w.Key("request_fields");
  WriteTexts(w, s.request_fields);
  if (s.search) {
    w.Key("search");
    jira::Write(w, *s.search);
  }
  w.Key("source");
  w.String(kJiraSnapshotSource);
  w.EndObject();
}

// Readers of the target see the old file or the complete new one, as the bytes go to a temporary
// file that is renamed at the end. Both are in dir, so the rename stays within one folder. The
// name must be a plain file name, as it also becomes part of the temporary one.
Status writeFileAtomically(const std::filesystem::path& dir, const std::string& name, std::string_view bytes) {
  // Converted first, so a name that cannot be a path fails before there is a temporary file to
  // remove.
  auto target = platform::PathFromUtf8(name);
  if (!target) return target.error();
  auto made = platform::CreateUniqueFile(dir, "." + name + ".tmp-", "");  // this user's alone
  if (!made) {
    return Error::WithCause(
        fmt::format("create a temporary file in {}: {}", platform::PathToUtf8(dir), made.error().Message()),
        made.error());
  }
  const std::filesystem::path temp = made->path;
  auto fail = [&](std::string_view what, const Error& why) {
    // Closed first: Windows removes no file that is still open.
    { platform::File closing = std::move(made->file); }
    // A failed removal is ignored so that the caller gets the error that came first.
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return Error::WithCause(fmt::format("{} {}: {}", what, platform::PathToUtf8(temp), why.Message()), why);
  };
  if (Status s = made->file.Write(bytes); !s) return fail("write", s.error());
  // Flushed before the rename, so the final name is not given to data that has yet to be written
  // out.
  if (Status s = made->file.Flush(); !s) return fail("sync", s.error());
  if (Status s = made->file.Close(); !s) return fail("close", s.error());
  // Replaces an existing file, so a second export under the same name overwrites the first.
  if (Status s = platform::RenameReplacing(temp, dir / *target); !s) return fail("rename", s.error());
  return common::Ok();
}

http::Handler jiraJSONTestAuth(JiraHTTPClientFactory clients) {
  return [clients = std::move(clients)](http::Request& request) {
    auto req = readJiraSnapshotRequest(request.body);
    if (!req) return http::JsonError(400, "invalid JSON body");
    auto client = jiraClientFromInput(clients, req->base_url, req->email, req->api_token);
    if (!client) return http::JsonError(400, client.error().Message());
    auto user = client->GetMyself(request.stop);
    if (!user) {
      // Jira's own 401 and 403 are passed on, so the page can tell bad credentials from other
      // trouble; a Jira 404 or a failed connection gives 502.
      int status = 502;
      if (const auto* api = user.error().As<jira::APIError>();
          api && (api->StatusCode == 401 || api->StatusCode == 403)) {
        status = api->StatusCode;
      }
      return http::JsonError(status, user.error().Message());
    }
    JsonWriter w;
    w.BeginObject();
    w.Key("ok");
    w.Bool(true);
    w.Key("user");
    jira::Write(w, *user);
    w.EndObject();
    return http::Json(200, std::move(w).str());
  };
}

http::Handler jiraJSONData(JiraHTTPClientFactory clients) {
  return [clients = std::move(clients)](http::Request& request) {
    auto req = readJiraSnapshotRequest(request.body);
    if (!req) return http::JsonError(400, "invalid JSON body");
    // request.stop goes down into each Jira call, so a stopped request can end the work between or
    // during them.
    auto snapshot = buildJiraSnapshot(request.stop, clients, *req, std::time(nullptr));
    if (!snapshot) return http::JsonError(SnapshotFailureStatus(snapshot.error()), snapshot.error().Message());
    return http::Json(200, SnapshotJson(*snapshot));
  };
}

// The name is settled and checked before Jira is asked, and the folder is made only once the
// snapshot is complete, so a failed fetch leaves no files behind.
http::Handler jiraJSONExport(JiraHTTPClientFactory clients, std::filesystem::path root) {
  return [clients = std::move(clients), root = std::move(root)](http::Request& request) {
    auto req = readJiraSnapshotRequest(request.body);
    if (!req) return http::JsonError(400, "invalid JSON body");
    // One reading of the clock serves both the default file name and generated_at.
    std::time_t now = std::time(nullptr);
    std::string name(common::Trim(req->file_name));
    if (name.empty())
      name = "jira_snapshot_" + common::FormatTime(now, "{:%Y%m%d_%H%M%S}", common::Zone::UTC) + ".json";
    name = sanitizeJiraFileName(name, now);
    // Added after cleaning, which may have changed the ending: "report.txt" becomes
    // "report.txt.json", while "Report.JSON" stays as it is.
    if (!common::ToLower(name).ends_with(".json")) name += ".json";
    // "con" and the like stay devices on Windows whatever follows them;
    // refused before Jira is asked for what could not be written.
    if (Status s = platform::CheckReservedName(name); !s) return http::JsonError(400, s.error().Message());

    auto snapshot = buildJiraSnapshot(request.stop, clients, *req, now);
    if (!snapshot) return http::JsonError(SnapshotFailureStatus(snapshot.error()), snapshot.error().Message());
    std::string text = SnapshotJson(*snapshot, {.indent = "  "});

    // Kept apart from dir because the answer reports the path relative to root. With an empty root
    // the files go below the current directory.
    const std::filesystem::path folder = std::filesystem::path(u8"exports") / u8"jira";
    const std::filesystem::path dir = root.empty() ? folder : root / folder;
    if (!platform::MakeFolders(dir, static_cast<std::filesystem::perms>(0750))) {
      return http::JsonError(500, "failed to create export directory");
    }
    // The detailed error, which holds full paths, is not sent to the client.
    if (Status s = writeFileAtomically(dir, name, text); !s) return http::JsonError(500, "failed to write export file");

    JsonWriter w;
    // The indented text is longer than the compact snapshot written below, so this leaves room for
    // the other members too.
    w.Reserve(text.size() + 256);
    w.BeginObject();
    w.Key("bytes");
    // The size of the indented file, not of the compact snapshot in this answer.
    w.Int(static_cast<std::int64_t>(text.size()));
    w.Key("file");
    w.String(name);
    w.Key("path");
    // The name is ASCII by now.
    w.String(platform::PathToUtf8(folder / *platform::PathFromUtf8(name)));
    w.Key("snapshot");
    writeJiraSnapshot(w, *snapshot);
    w.EndObject();
    return http::Json(200, std::move(w).str());
  };
}

}  // namespace vesk::app
