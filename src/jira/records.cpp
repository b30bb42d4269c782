// The records as Jira sends them and as the connector writes them.
#include <fmt/format.h>

#include <initializer_list>
#include <utility>

#include "jira/jira.hpp"

namespace vesk::jira {

using common::Error;
using common::JsonValue;
using common::JsonWriter;
using common::Status;

namespace {

// ---- writing

void Text(JsonWriter& w, std::string_view key, const std::string& value) {
  w.Key(key);
  w.String(value);
}
void TextIf(JsonWriter& w, std::string_view key, const std::string& value) {
  if (!value.empty()) Text(w, key, value);
}
void BoolIf(JsonWriter& w, std::string_view key, bool value) {
  if (!value) return;
  w.Key(key);
  w.Bool(true);
}
void IntIf(JsonWriter& w, std::string_view key, std::int64_t value) {
  if (value == 0) return;
  w.Key(key);
  w.Int(value);
}
void RawIf(JsonWriter& w, std::string_view key, const std::optional<JsonValue>& value) {
  if (!value) return;
  w.Key(key);
  common::WriteJsonValue(w, *value);
}
void TextsIf(JsonWriter& w, std::string_view key, const std::vector<std::string>& values) {
  if (values.empty()) return;
  w.Key(key);
  w.BeginArray();
  for (const std::string& v : values) w.String(v);
  w.EndArray();
}

void WriteFields(JsonWriter& w, const IssueFields& f);

void WriteUserRef(JsonWriter& w, const UserRef& v) {
  w.BeginObject();
  TextIf(w, "accountId", v.AccountID);
  TextIf(w, "accountType", v.AccountType);
  TextIf(w, "displayName", v.DisplayName);
  TextIf(w, "emailAddress", v.EmailAddress);
  BoolIf(w, "active", v.Active);
  TextIf(w, "self", v.Self);
  w.EndObject();
}

void WriteNamed(JsonWriter& w, const NamedEntity& v) {
  w.BeginObject();
  TextIf(w, "id", v.ID);
  TextIf(w, "name", v.Name);
  TextIf(w, "description", v.Description);
  TextIf(w, "self", v.Self);
  w.EndObject();
}

void NamedListIf(JsonWriter& w, std::string_view key, const std::vector<NamedEntity>& values) {
  if (values.empty()) return;
  w.Key(key);
  w.BeginArray();
  for (const NamedEntity& v : values) WriteNamed(w, v);
  w.EndArray();
}

void WriteFields(JsonWriter& w, const IssueFields& f) {
  w.BeginObject();
  TextIf(w, "summary", f.Summary);
  RawIf(w, "description", f.Description);
  w.Key("status");
  w.BeginObject();
  TextIf(w, "name", f.Status.Name);
  w.Key("statusCategory");
  w.BeginObject();
  TextIf(w, "key", f.Status.Category.Key);
  TextIf(w, "name", f.Status.Category.Name);
  w.EndObject();
  w.EndObject();
  w.Key("assignee");
  w.BeginObject();
  TextIf(w, "accountId", f.Assignee.AccountID);
  TextIf(w, "displayName", f.Assignee.DisplayName);
  w.EndObject();
  w.Key("priority");
  w.BeginObject();
  TextIf(w, "name", f.Priority.Name);
  w.EndObject();
  w.Key("reporter");
  WriteUserRef(w, f.Reporter);
  w.Key("creator");
  WriteUserRef(w, f.Creator);
  TextIf(w, "created", f.Created);
  TextIf(w, "updated", f.Updated);
  TextIf(w, "resolutiondate", f.ResolutionDate);
  TextIf(w, "duedate", f.DueDate);
  TextsIf(w, "labels", f.Labels);
  NamedListIf(w, "components", f.Components);
  NamedListIf(w, "fixVersions", f.FixVersions);
  NamedListIf(w, "versions", f.Versions);
  if (f.Resolution) {
    w.Key("resolution");
    WriteNamed(w, *f.Resolution);
  }
  w.Key("issuetype");
  w.BeginObject();
  TextIf(w, "name", f.IssueType.Name);
  TextIf(w, "id", f.IssueType.ID);
  w.EndObject();
  w.Key("project");
  w.BeginObject();
  TextIf(w, "key", f.Project.Key);
  TextIf(w, "id", f.Project.ID);
  w.EndObject();
  if (f.Parent) {
    w.Key("parent");
    Write(w, *f.Parent);
  }
  if (!f.Subtasks.empty()) {
    w.Key("subtasks");
    w.BeginArray();
    for (const IssueRef& v : f.Subtasks) Write(w, v);
    w.EndArray();
  }
  if (!f.IssueLinks.empty()) {
    w.Key("issuelinks");
    w.BeginArray();
    for (const IssueLink& v : f.IssueLinks) Write(w, v);
    w.EndArray();
  }
  RawIf(w, "attachment", f.Attachment);
  RawIf(w, "comment", f.Comment);
  RawIf(w, "environment", f.Environment);
  w.EndObject();
}

// ---- reading

Error WrongType(const JsonValue& v, std::string_view what, std::string_view want) {
  return Error::New(
      fmt::format("json: cannot read {} into \"{}\" (want {})", common::JsonKindName(v.kind()), what, want));
}

// Calls `read` with the member `name` of `obj` when it is an object; absent
// or null leaves everything as it was.
template <class F>
Status Object(const JsonValue& obj, std::string_view name, F read) {
  const JsonValue* v = obj.Find(name);
  if (v == nullptr || v->IsNull()) return {};
  if (v->kind() != JsonValue::Kind::Object) return WrongType(*v, name, "an object");
  return read(*v);
}

// A reference: null clears it, an object fills a new record.
template <class T, class F>
Status Reference(const JsonValue& obj, std::string_view name, std::shared_ptr<T>& out, F read) {
  const JsonValue* v = obj.Find(name);
  if (v == nullptr) return {};
  if (v->IsNull()) {
    out.reset();
    return {};
  }
  if (v->kind() != JsonValue::Kind::Object) return WrongType(*v, name, "an object");
  auto fresh = std::make_shared<T>();
  if (Status s = read(*v, *fresh); !s) return s;
  out = std::move(fresh);
  return {};
}

// A list of records: null leaves it, a list replaces it item by item.
template <class T, class F>
Status List(const JsonValue& obj, std::string_view name, std::vector<T>& out, F read) {
  const JsonValue* v = obj.Find(name);
  if (v == nullptr || v->IsNull()) return {};
  if (v->kind() != JsonValue::Kind::Array) return WrongType(*v, name, "a list");
  std::vector<T> items;
  items.reserve(v->Items().size());
  for (const JsonValue& item : v->Items()) {
    T one{};
    if (!item.IsNull()) {
      if (item.kind() != JsonValue::Kind::Object) return WrongType(item, name, "an object");
      if (Status s = read(item, one); !s) return s;
    }
    items.push_back(std::move(one));
  }
  out = std::move(items);
  return {};
}

void RawMember(const JsonValue& obj, std::string_view name, std::optional<JsonValue>& out) {
  if (const JsonValue* v = obj.Find(name)) out = *v;
}

// Reads the text members `fields` of object `v`, in order.
Status Texts(const JsonValue& v, std::initializer_list<std::pair<std::string_view, std::string*>> fields) {
  for (const auto& [name, field] : fields) {
    if (Status s = common::ReadMember(v, name, *field); !s) return s;
  }
  return {};
}

Status ReadUserRef(const JsonValue& v, UserRef& out) {
  if (Status s = Texts(v, {{"accountId", &out.AccountID},
                           {"accountType", &out.AccountType},
                           {"displayName", &out.DisplayName},
                           {"emailAddress", &out.EmailAddress},
                           {"self", &out.Self}});
      !s) {
    return s;
  }
  return common::ReadMember(v, "active", out.Active);
}

Status ReadNamed(const JsonValue& v, NamedEntity& out) {
  return Texts(v, {{"id", &out.ID}, {"name", &out.Name}, {"description", &out.Description}, {"self", &out.Self}});
}

// `depth` counts the issues that hold the one being read: 0 for the issue
// of an answer, 1 for its parent, subtasks and link ends, and so on.
Status ReadFields(const JsonValue& v, IssueFields& out, int depth);

Status ReadIssueRef(const JsonValue& v, IssueRef& out, int depth) {
  if (depth > kMaxIssueNesting) {
    return Error::New(fmt::format("json: issues nested deeper than {} levels", kMaxIssueNesting));
  }
  if (Status s = Texts(v, {{"id", &out.ID}, {"key", &out.Key}, {"self", &out.Self}}); !s) return s;
  return Object(v, "fields", [&](const JsonValue& f) { return ReadFields(f, out.Fields, depth); });
}

// The reader of the issues one level below `depth`.
auto NestedIssueRef(int depth) {
  return [depth](const JsonValue& v, IssueRef& out) { return ReadIssueRef(v, out, depth + 1); };
}

Status ReadLink(const JsonValue& v, IssueLink& out, int depth) {
  if (Status s = Texts(v, {{"id", &out.ID}, {"self", &out.Self}}); !s) return s;
  IssueLinkType& type = out.Type;
  if (Status s = Object(v, "type",
                        [&](const JsonValue& t) {
                          return Texts(t, {{"id", &type.ID},
                                           {"name", &type.Name},
                                           {"inward", &type.Inward},
                                           {"outward", &type.Outward},
                                           {"self", &type.Self}});
                        });
      !s) {
    return s;
  }
  if (Status s = Reference(v, "inwardIssue", out.InwardIssue, NestedIssueRef(depth)); !s) return s;
  return Reference(v, "outwardIssue", out.OutwardIssue, NestedIssueRef(depth));
}

Status ReadStatus(const JsonValue& v, IssueStatus& out) {
  if (Status s = Texts(v, {{"name", &out.Name}}); !s) return s;
  return Object(v, "statusCategory", [&](const JsonValue& c) {
    return Texts(c, {{"key", &out.Category.Key}, {"name", &out.Category.Name}});
  });
}

Status ReadFields(const JsonValue& v, IssueFields& out, int depth) {
  if (Status s = Texts(v, {{"summary", &out.Summary}}); !s) return s;
  RawMember(v, "description", out.Description);
  if (Status s = Object(v, "status", [&](const JsonValue& o) { return ReadStatus(o, out.Status); }); !s) return s;
  if (Status s = Object(v, "assignee",
                        [&](const JsonValue& o) {
                          return Texts(o, {{"accountId", &out.Assignee.AccountID},
                                           {"displayName", &out.Assignee.DisplayName}});
                        });
      !s) {
    return s;
  }
  if (Status s = Object(v, "priority", [&](const JsonValue& o) { return Texts(o, {{"name", &out.Priority.Name}}); });
      !s) {
    return s;
  }
  if (Status s = Object(v, "reporter", [&](const JsonValue& o) { return ReadUserRef(o, out.Reporter); }); !s) return s;
  if (Status s = Object(v, "creator", [&](const JsonValue& o) { return ReadUserRef(o, out.Creator); }); !s) return s;
  if (Status s = Texts(v, {{"created", &out.Created},
                           {"updated", &out.Updated},
                           {"resolutiondate", &out.ResolutionDate},
                           {"duedate", &out.DueDate}});
      !s) {
    return s;
  }
  if (Status s = common::ReadMember(v, "labels", out.Labels); !s) return s;
  if (Status s = List(v, "components", out.Components, ReadNamed); !s) return s;
  if (Status s = List(v, "fixVersions", out.FixVersions, ReadNamed); !s) return s;
  if (Status s = List(v, "versions", out.Versions, ReadNamed); !s) return s;
  if (Status s = Reference(v, "resolution", out.Resolution, ReadNamed); !s) return s;
  if (Status s = Object(v, "issuetype",
                        [&](const JsonValue& o) {
                          return Texts(o, {{"name", &out.IssueType.Name}, {"id", &out.IssueType.ID}});
                        });
      !s) {
    return s;
  }
  if (Status s = Object(v, "project",
                        [&](const JsonValue& o) {
                          return Texts(o, {{"key", &out.Project.Key}, {"id", &out.Project.ID}});
                        });
      !s) {
    return s;
  }
  if (Status s = Reference(v, "parent", out.Parent, NestedIssueRef(depth)); !s) return s;
  if (Status s = List(v, "subtasks", out.Subtasks, NestedIssueRef(depth)); !s) return s;
  if (Status s = List(v, "issuelinks", out.IssueLinks,
                      [depth](const JsonValue& link, IssueLink& o) { return ReadLink(link, o, depth); });
      !s) {
    return s;
  }
  RawMember(v, "attachment", out.Attachment);
  RawMember(v, "comment", out.Comment);
  RawMember(v, "environment", out.Environment);
  return {};
}

Status ReadIssue(const JsonValue& v, Issue& out) {
  if (Status s = Texts(v, {{"id", &out.ID}, {"key", &out.Key}, {"self", &out.Self}}); !s) return s;
  return Object(v, "fields", [&](const JsonValue& f) { return ReadFields(f, out.Fields, 0); });
}

// The top of an answer: an object, or null that leaves the record as it was.
Status Top(const JsonValue& v, std::string_view what) {
  if (v.IsNull() || v.kind() == JsonValue::Kind::Object) return {};
  return WrongType(v, what, "an object");
}

}  // namespace

void Write(JsonWriter& w, const User& v) {
  w.BeginObject();
  Text(w, "accountId", v.AccountID);
  TextIf(w, "accountType", v.AccountType);
  TextIf(w, "emailAddress", v.EmailAddress);
  TextIf(w, "displayName", v.DisplayName);
  w.Key("active");
  w.Bool(v.Active);
  TextIf(w, "self", v.Self);
  w.EndObject();
}

void Write(JsonWriter& w, const Project& v) {
  w.BeginObject();
  Text(w, "id", v.ID);
  Text(w, "key", v.Key);
  Text(w, "name", v.Name);
  Text(w, "self", v.Self);
  w.EndObject();
}

void Write(JsonWriter& w, const Issue& v) {
  w.BeginObject();
  Text(w, "id", v.ID);
  Text(w, "key", v.Key);
  Text(w, "self", v.Self);
  w.Key("fields");
  WriteFields(w, v.Fields);
  w.EndObject();
}

void Write(JsonWriter& w, const IssueRef& v) {
  w.BeginObject();
  TextIf(w, "id", v.ID);
  TextIf(w, "key", v.Key);
  TextIf(w, "self", v.Self);
  w.Key("fields");
  WriteFields(w, v.Fields);
  w.EndObject();
}

void Write(JsonWriter& w, const IssueLink& v) {
  w.BeginObject();
  TextIf(w, "id", v.ID);
  TextIf(w, "self", v.Self);
  w.Key("type");
  w.BeginObject();
  TextIf(w, "id", v.Type.ID);
  TextIf(w, "name", v.Type.Name);
  TextIf(w, "inward", v.Type.Inward);
  TextIf(w, "outward", v.Type.Outward);
  TextIf(w, "self", v.Type.Self);
  w.EndObject();
  if (v.InwardIssue) {
    w.Key("inwardIssue");
    Write(w, *v.InwardIssue);
  }
  if (v.OutwardIssue) {
    w.Key("outwardIssue");
    Write(w, *v.OutwardIssue);
  }
  w.EndObject();
}

void Write(JsonWriter& w, const SearchRequest& v) {
  w.BeginObject();
  Text(w, "jql", v.JQL);
  IntIf(w, "maxResults", v.MaxResults);
  TextsIf(w, "fields", v.Fields);
  TextIf(w, "nextPageToken", v.NextPageToken);
  w.EndObject();
}

void Write(JsonWriter& w, const SearchResponse& v) {
  w.BeginObject();
  IntIf(w, "startAt", v.StartAt);
  IntIf(w, "maxResults", v.MaxResults);
  IntIf(w, "total", v.Total);
  BoolIf(w, "isLast", v.IsLast);
  TextIf(w, "nextPageToken", v.NextPageToken);
  w.Key("issues");
  if (!v.Issues) {
    w.Null();
  } else {
    w.BeginArray();
    for (const Issue& issue : *v.Issues) Write(w, issue);
    w.EndArray();
  }
  w.EndObject();
}

Status Read(const JsonValue& v, User& out) {
  if (Status s = Top(v, "user"); !s || v.IsNull()) return s;
  if (Status s = Texts(v, {{"accountId", &out.AccountID},
                           {"accountType", &out.AccountType},
                           {"emailAddress", &out.EmailAddress},
                           {"displayName", &out.DisplayName},
                           {"self", &out.Self}});
      !s) {
    return s;
  }
  return common::ReadMember(v, "active", out.Active);
}

Status Read(const JsonValue& v, Project& out) {
  if (Status s = Top(v, "project"); !s || v.IsNull()) return s;
  return Texts(v, {{"id", &out.ID}, {"key", &out.Key}, {"name", &out.Name}, {"self", &out.Self}});
}

Status Read(const JsonValue& v, Issue& out) {
  if (Status s = Top(v, "issue"); !s || v.IsNull()) return s;
  return ReadIssue(v, out);
}

Status Read(const JsonValue& v, IssueLink& out) {
  if (Status s = Top(v, "issuelink"); !s || v.IsNull()) return s;
  return ReadLink(v, out, 0);
}

Status Read(const JsonValue& v, SearchResponse& out) {
  if (Status s = Top(v, "search"); !s || v.IsNull()) return s;
  for (auto [name, field] : {std::pair<std::string_view, std::int64_t*>{"startAt", &out.StartAt},
                             {"maxResults", &out.MaxResults},
                             {"total", &out.Total}}) {
    if (Status s = common::ReadMember(v, name, *field); !s) return s;
  }
  if (Status s = common::ReadMember(v, "isLast", out.IsLast); !s) return s;
  if (Status s = common::ReadMember(v, "nextPageToken", out.NextPageToken); !s) return s;
  const JsonValue* issues = v.Find("issues");
  if (issues == nullptr) return {};
  if (issues->IsNull()) {
    out.Issues.reset();
    return {};
  }
  std::vector<Issue> list;
  if (Status s = List(v, "issues", list, ReadIssue); !s) return s;
  out.Issues = std::move(list);
  return {};
}

}  // namespace vesk::jira
