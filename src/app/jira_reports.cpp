// The report endpoints: the built-in presets and one page of a report search.
#include <fmt/format.h>

#include "app/jira_json.hpp"
#include "common/unicode.hpp"
#include "json/reader.hpp"

namespace vesk::app {

using common::Error;
using common::Result;
using common::Status;
using json::JsonWriter;

namespace {

constexpr std::string_view kProjectPlaceholder = "{{PROJECT}}";

struct jiraReportRequest : jiraSite {
  std::string preset_id;
  std::string jql;
  std::int64_t max_results = 0;
};

// A body of null passes as an empty request here; jiraReportsData then turns it down when
// jiraClientFromInput finds the credentials blank.
Result<jiraReportRequest> ReadReportRequest(std::string_view body) {
  auto doc = json::ParseObjectOrNull(body);
  if (!doc) return doc.error();
  jiraReportRequest req;
  if (doc->IsNull()) return req;
  if (Status s = readJiraSite(*doc, req); !s) return s.error();
  for (auto [name, out] : {std::pair{"preset_id", &req.preset_id}, {"jql", &req.jql}}) {
    if (Status s = json::ReadMember(*doc, name, *out); !s) return s.error();
  }
  if (Status s = json::ReadMember(*doc, "max_results", req.max_results); !s) return s.error();
  return req;
}

struct jiraReportItem {
  std::string key;
  std::string summary;
  std::string issue_type;
  std::string status;
  std::string status_category;
  std::string assignee;
  std::string priority;
  std::string created;
  std::string updated;
};

// The key is copied as Jira gave it; the other texts are trimmed, so a blank one comes out empty.
// The trimmed status category is also what jiraReportsData counts by.
jiraReportItem ItemOf(const jira::Issue& issue) {
  const jira::IssueFields& f = issue.Fields;
  auto t = [](const std::string& text) { return std::string(common::Trim(text)); };
  return {issue.Key,
          t(f.Summary),
          t(f.IssueType.Name),
          t(f.Status.Name),
          t(f.Status.Category.Name),
          t(f.Assignee.DisplayName),
          t(f.Priority.Name),
          t(f.Created),
          t(f.Updated)};
}

void WriteItem(JsonWriter& w, const jiraReportItem& item) {
  w.BeginObject();
  for (auto [name, value] : {std::pair{"key", &item.key},
                             {"summary", &item.summary},
                             {"issue_type", &item.issue_type},
                             {"status", &item.status},
                             {"status_category", &item.status_category},
                             {"assignee", &item.assignee},
                             {"priority", &item.priority},
                             {"created", &item.created},
                             {"updated", &item.updated}}) {
    w.Key(name);
    w.String(*value);
  }
  w.EndObject();
}

}  // namespace

const std::vector<jiraReportPreset>& jiraReportPresets() {
  // Built on the first call and kept for the life of the program, so the pointer that
  // resolveReportJQL takes into the list stays valid.
  static const std::vector<jiraReportPreset> presets = {
      {"created_vs_resolved_30d", "Created vs Resolved (30d)",
       "Issues created or resolved in the last 30 days, aligned to Created vs Resolved tracking.",
       "project = {{PROJECT}} AND (created >= -30d OR resolved >= -30d) ORDER BY updated DESC"},
      {"resolution_time_30d", "Resolution Time (30d)", "Recently resolved issues to evaluate resolution-time behavior.",
       "project = {{PROJECT}} AND statusCategory = Done AND resolved >= -30d ORDER BY resolved DESC"},
      {"aging_open_work", "Aging Open Work", "Open items ordered by age to surface long-running tickets.",
       "project = {{PROJECT}} AND statusCategory != Done ORDER BY created ASC"},
      {"sprint_health_open", "Sprint Health (Open Sprint)",
       "Work currently in open sprints, aligned with sprint-health and burndown-style review.",
       "project = {{PROJECT}} AND sprint IN openSprints() ORDER BY updated DESC"},
      {"high_priority_open", "High Priority Open",
       "Highest/high priority unfinished issues for escalations and risk review.",
       "project = {{PROJECT}} AND statusCategory != Done AND priority IN (Highest, High) ORDER BY updated DESC"},
      {"assignee_workload", "Assignee Workload", "Open issues sorted by assignee to quickly assess work distribution.",
       "project = {{PROJECT}} AND statusCategory != Done ORDER BY assignee ASC, priority DESC, updated DESC"},
  };
  return presets;
}

// An explicit query wins outright: neither the preset nor the project key is looked at. Otherwise
// the preset is checked before the key, so an unknown preset with a blank key reports the preset.
Result<std::string> resolveReportJQL(std::string_view project_key, std::string_view preset_id, std::string_view jql) {
  if (std::string_view explicit_jql = common::Trim(jql); !explicit_jql.empty()) return std::string(explicit_jql);
  std::string_view id = common::Trim(preset_id);
  const jiraReportPreset* preset = nullptr;
  for (const jiraReportPreset& p : jiraReportPresets()) {
    if (p.id == id) preset = &p;
  }
  if (preset == nullptr) return Error::New("unsupported preset_id");
  if (common::Trim(project_key).empty()) return Error::New("project_key is required");
  // escapeJQLString trims as well as escapes, so the key A"B with blanks around it becomes "A\"B"
  // here.
  const std::string quoted = "\"" + escapeJQLString(project_key) + "\"";
  std::string out;
  std::string_view rest = preset->jql_template;
  // Each round copies the text before a placeholder, adds the quoted key and drops both from
  // `rest`, so inserted text is never searched again, even if the key itself holds {{PROJECT}}. In
  // aging_open_work the placeholder is at 10 and 21 characters are dropped; the key AB gives
  // project = "AB" AND statusCategory != Done ORDER BY created ASC.
  for (std::size_t at; (at = rest.find(kProjectPlaceholder)) != std::string_view::npos;) {
    out.append(rest.substr(0, at)).append(quoted);
    rest.remove_prefix(at + kProjectPlaceholder.size());
  }
  out.append(rest);
  return out;
}

// The answer is rendered here, when the handler is made, and the same text serves each request, as
// the presets never change.
http::Handler jiraReportPresetsData() {
  JsonWriter w;
  w.BeginObject();
  w.Key("items");
  w.BeginArray();
  for (const jiraReportPreset& p : jiraReportPresets()) {
    w.BeginObject();
    for (auto [name, value] :
         {std::pair{"id", p.id}, {"name", p.name}, {"description", p.description}, {"jql_template", p.jql_template}}) {
      w.Key(name);
      w.String(value);
    }
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return [body = std::move(w).str()](http::Request&) { return http::Json(200, body); };
}

// Faults in the request end with 400 before the search starts, a failed search with 502.
http::Handler jiraReportsData(JiraHTTPClientFactory clients) {
  return [clients = std::move(clients)](http::Request& request) {
    auto req = ReadReportRequest(request.body);
    if (!req) return http::JsonError(400, "invalid JSON body");
    auto client = jiraClientFromInput(clients, req->base_url, req->email, req->api_token);
    if (!client) return http::JsonError(400, client.error().Message());
    std::string project_key(common::Trim(req->project_key));
    // Stricter than resolveReportJQL: a blank key is refused here even when the body brings its
    // own jql.
    if (project_key.empty()) return http::JsonError(400, "project_key is required");
    auto jql = resolveReportJQL(project_key, req->preset_id, req->jql);
    if (!jql) return http::JsonError(400, jql.error().Message());
    // 0 gives 50 and 500 gives 200; the answer reports this size, not the number asked for.
    std::int64_t page_size = jiraPageSize(req->max_results);
    // ItemOf reads its texts from the fields requested here, so a new column there needs its field
    // in this list too.
    auto page = client->SearchIssues(request.stop, *jql, page_size, defaultJiraFields(), "");
    if (!page) return http::JsonError(502, page.error().Message());

    std::vector<jiraReportItem> items;
    std::int64_t todo = 0, in_progress = 0, done = 0;
    if (page->Issues) {
      items.reserve(page->Issues->size());
      for (const jira::Issue& issue : *page->Issues) {
        items.push_back(ItemOf(issue));
        std::string category = common::ToLower(items.back().status_category);
        if (category == "to do") ++todo;
        if (category == "in progress") ++in_progress;
        if (category == "done") ++done;
      }
    }

    JsonWriter w;
    w.BeginObject();
    // Members go out in byte order of their names, here and in the summary object, so a new one
    // belongs at its sorted place.
    w.Key("items");
    w.BeginArray();
    for (const jiraReportItem& item : items) WriteItem(w, item);
    w.EndArray();
    w.Key("jql");
    w.String(*jql);
    w.Key("max_results");
    w.Int(page_size);
    w.Key("preset_id");
    // Echoed, trimmed, even when an explicit jql overrode it, so it may name no known preset.
    w.String(common::Trim(req->preset_id));
    w.Key("project_key");
    w.String(project_key);
    w.Key("raw");
    jira::Write(w, *page);
    w.Key("returned");
    // Both this and the total below count the issues on this one page, not the matches of the
    // whole query.
    w.Int(static_cast<std::int64_t>(items.size()));
    w.Key("summary");
    w.BeginObject();
    w.Key("done");
    w.Int(done);
    w.Key("in_progress");
    w.Int(in_progress);
    w.Key("todo");
    w.Int(todo);
    w.Key("total");
    w.Int(static_cast<std::int64_t>(items.size()));
    w.EndObject();
    w.EndObject();
    return http::Json(200, std::move(w).str());
  };
}

}  // namespace vesk::app
