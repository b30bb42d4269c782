// The records as Jira sends them and as the connector writes them. Each
// record has one table of its members, in the order they are written, and
// both the reader and the writer walk it.
#include <fmt/format.h>

#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "jira/jira.hpp"

namespace vesk::jira {

using common::Error;
using common::Status;
using json::JsonValue;
using json::JsonWriter;

namespace {

// ---- the member tables

// What the writer does with a member that holds nothing: an empty text, a
// false, a zero, an empty list, an absent reference or raw value. A nested
// record never holds nothing, so it is always written.
enum class WhenEmpty { Written, Omitted };

// One row of a record's table: the JSON name, the C++ member it belongs to and how to treat it.
// The reader looks the name up and the writer prints it, so changing a row changes both
// directions.
template <class Record, class Field>
struct Member {
  std::string_view name;
  Field Record::*field;
  WhenEmpty empty;
  // Read after the members without this mark.
  bool read_last = false;
};

template <class Record, class Field>
constexpr Member<Record, Field> Always(std::string_view name, Field Record::*field) {
  return {name, field, WhenEmpty::Written};
}
template <class Record, class Field>
constexpr Member<Record, Field> Omitted(std::string_view name, Field Record::*field) {
  return {name, field, WhenEmpty::Omitted};
}
// The account records have always read `active` after their texts, so an
// answer wrong in both reports the text.
template <class Record, class Field>
constexpr Member<Record, Field> ReadLast(Member<Record, Field> member) {
  // `member` is a copy, so the mark is set on the returned row and the whole table can still be
  // built at compile time.
  member.read_last = true;
  return member;
}

// Each record's `kTable`: a tuple of its members in written order.
template <class T>
struct Members;

// A type counts as a record once it has a table. The overloads below use this to tell records from
// texts, numbers, lists and references, so giving a new type a table is enough to have it read and
// written.
template <class T>
concept Record = requires {
  Members<T>::kTable;
};

// The place of `active` in the table decides only where it is written. If both `active` and `self`
// have a wrong type, the error is about `self`, because `active` is read in a second pass.
template <>
struct Members<User> {
  static constexpr std::tuple kTable{
      Always("accountId", &User::AccountID),        Omitted("accountType", &User::AccountType),
      Omitted("emailAddress", &User::EmailAddress), Omitted("displayName", &User::DisplayName),
      ReadLast(Always("active", &User::Active)),    Omitted("self", &User::Self),
  };
};

// The order differs from User's: here displayName comes before emailAddress. As `active` is
// omitted when false, an inactive account is written without it.
template <>
struct Members<UserRef> {
  static constexpr std::tuple kTable{
      Omitted("accountId", &UserRef::AccountID),     Omitted("accountType", &UserRef::AccountType),
      Omitted("displayName", &UserRef::DisplayName), Omitted("emailAddress", &UserRef::EmailAddress),
      ReadLast(Omitted("active", &UserRef::Active)), Omitted("self", &UserRef::Self),
  };
};

template <>
struct Members<NamedEntity> {
  static constexpr std::tuple kTable{
      Omitted("id", &NamedEntity::ID),
      Omitted("name", &NamedEntity::Name),
      Omitted("description", &NamedEntity::Description),
      Omitted("self", &NamedEntity::Self),
  };
};

template <>
struct Members<Project> {
  static constexpr std::tuple kTable{
      Always("id", &Project::ID),
      Always("key", &Project::Key),
      Always("name", &Project::Name),
      Always("self", &Project::Self),
  };
};

template <>
struct Members<StatusCategory> {
  static constexpr std::tuple kTable{
      Omitted("key", &StatusCategory::Key),
      Omitted("name", &StatusCategory::Name),
  };
};

// The mark on statusCategory has no effect, since a nested record never counts as empty: a status
// with no values is written as {"statusCategory":{}}.
template <>
struct Members<IssueStatus> {
  static constexpr std::tuple kTable{
      Omitted("name", &IssueStatus::Name),
      Omitted("statusCategory", &IssueStatus::Category),
  };
};

// An unassigned issue, with null for its assignee, leaves this record at its defaults, and it is
// written back as an empty object, not as null.
template <>
struct Members<Assignee> {
  static constexpr std::tuple kTable{
      Omitted("accountId", &Assignee::AccountID),
      Omitted("displayName", &Assignee::DisplayName),
  };
};

template <>
struct Members<Priority> {
  static constexpr std::tuple kTable{
      Omitted("name", &Priority::Name),
  };
};

template <>
struct Members<IssueType> {
  static constexpr std::tuple kTable{
      Omitted("name", &IssueType::Name),
      Omitted("id", &IssueType::ID),
  };
};

template <>
struct Members<ProjectRef> {
  static constexpr std::tuple kTable{
      Omitted("key", &ProjectRef::Key),
      Omitted("id", &ProjectRef::ID),
  };
};

// The order of the rows is the order of the output. Seven members are nested records (status,
// assignee, priority, reporter, creator, issuetype, project), so even an issue with no fields set
// writes those seven objects. The four raw values are left out only when the answer lacked them;
// one that came as null is written as null.
template <>
struct Members<IssueFields> {
  static constexpr std::tuple kTable{
      Omitted("summary", &IssueFields::Summary),       Omitted("description", &IssueFields::Description),
      Omitted("status", &IssueFields::Status),         Omitted("assignee", &IssueFields::Assignee),
      Omitted("priority", &IssueFields::Priority),     Omitted("reporter", &IssueFields::Reporter),
      Omitted("creator", &IssueFields::Creator),       Omitted("created", &IssueFields::Created),
      Omitted("updated", &IssueFields::Updated),       Omitted("resolutiondate", &IssueFields::ResolutionDate),
      Omitted("duedate", &IssueFields::DueDate),       Omitted("labels", &IssueFields::Labels),
      Omitted("components", &IssueFields::Components), Omitted("fixVersions", &IssueFields::FixVersions),
      Omitted("versions", &IssueFields::Versions),     Omitted("resolution", &IssueFields::Resolution),
      Omitted("issuetype", &IssueFields::IssueType),   Omitted("project", &IssueFields::Project),
      Omitted("parent", &IssueFields::Parent),         Omitted("subtasks", &IssueFields::Subtasks),
      Omitted("issuelinks", &IssueFields::IssueLinks), Omitted("attachment", &IssueFields::Attachment),
      Omitted("comment", &IssueFields::Comment),       Omitted("environment", &IssueFields::Environment),
  };
};

template <>
struct Members<Issue> {
  static constexpr std::tuple kTable{
      Always("id", &Issue::ID),
      Always("key", &Issue::Key),
      Always("self", &Issue::Self),
      Always("fields", &Issue::Fields),
  };
};

// This is a type apart from Issue for two reasons: its id, key and self may be left out, and
// ReadRecord recognises it by type to count how deeply issues are nested.
template <>
struct Members<IssueRef> {
  static constexpr std::tuple kTable{
      Omitted("id", &IssueRef::ID),
      Omitted("key", &IssueRef::Key),
      Omitted("self", &IssueRef::Self),
      Always("fields", &IssueRef::Fields),
  };
};

template <>
struct Members<IssueLinkType> {
  static constexpr std::tuple kTable{
      Omitted("id", &IssueLinkType::ID),         Omitted("name", &IssueLinkType::Name),
      Omitted("inward", &IssueLinkType::Inward), Omitted("outward", &IssueLinkType::Outward),
      Omitted("self", &IssueLinkType::Self),
  };
};

template <>
struct Members<IssueLink> {
  static constexpr std::tuple kTable{
      Omitted("id", &IssueLink::ID),
      Omitted("self", &IssueLink::Self),
      Always("type", &IssueLink::Type),
      Omitted("inwardIssue", &IssueLink::InwardIssue),
      Omitted("outwardIssue", &IssueLink::OutwardIssue),
  };
};

// Only the writer uses this table; there is no Read for a search request.
template <>
struct Members<SearchRequest> {
  static constexpr std::tuple kTable{
      Always("jql", &SearchRequest::JQL),
      Omitted("maxResults", &SearchRequest::MaxResults),
      Omitted("fields", &SearchRequest::Fields),
      Omitted("nextPageToken", &SearchRequest::NextPageToken),
  };
};

// `issues` is an optional list marked as always written, so an absent list becomes null and an
// empty one []. The counters and `isLast` disappear when they are 0 or false.
template <>
struct Members<SearchResponse> {
  static constexpr std::tuple kTable{
      Omitted("startAt", &SearchResponse::StartAt),
      Omitted("maxResults", &SearchResponse::MaxResults),
      Omitted("total", &SearchResponse::Total),
      Omitted("isLast", &SearchResponse::IsLast),
      Omitted("nextPageToken", &SearchResponse::NextPageToken),
      Always("issues", &SearchResponse::Issues),
  };
};

// ---- whether a member holds nothing

bool HoldsNothing(const std::string& v) { return v.empty(); }
bool HoldsNothing(bool v) { return !v; }
bool HoldsNothing(std::int64_t v) { return v == 0; }
template <class T>
bool HoldsNothing(const std::vector<T>& v) {
  return v.empty();
}
// Only absence counts here. An optional that holds a JSON null or an empty list does hold
// something and is written.
template <class T>
bool HoldsNothing(const std::optional<T>& v) {
  return !v;
}
template <class T>
bool HoldsNothing(const std::shared_ptr<T>& v) {
  return !v;
}
// This overload takes only types with a table. A member of a type that fits none of these
// overloads does not compile, so a new kind of member needs its own here and among the WriteValue
// and ReadValue functions.
template <Record T>
bool HoldsNothing(const T&) {
  return false;
}

// ---- writing

template <Record T>
void WriteRecord(JsonWriter& w, const T& record);

void WriteValue(JsonWriter& w, const std::string& v) { w.String(v); }
void WriteValue(JsonWriter& w, bool v) { w.Bool(v); }
void WriteValue(JsonWriter& w, std::int64_t v) { w.Int(v); }
void WriteValue(JsonWriter& w, const JsonValue& v) { json::WriteJsonValue(w, v); }
// Records and values call each other: this leads back to WriteRecord, which is why that is
// declared ahead. The recursion follows parents, subtasks and link ends as deep as the record
// goes.
template <Record T>
void WriteValue(JsonWriter& w, const T& v) {
  WriteRecord(w, v);
}
template <class T>
void WriteValue(JsonWriter& w, const std::vector<T>& items) {
  w.BeginArray();
  for (const T& item : items) WriteValue(w, item);
  w.EndArray();
}
template <class T>
void WriteValue(JsonWriter& w, const std::optional<T>& v) {
  if (v) {
    WriteValue(w, *v);
  } else {
    // `issues` of a search response gets here when it is absent; the other optional members are
    // marked Omitted and are skipped before this point when they hold nothing.
    w.Null();
  }
}
template <class T>
void WriteValue(JsonWriter& w, const std::shared_ptr<T>& v) {
  if (v) {
    WriteValue(w, *v);
  } else {
    w.Null();
  }
}

template <Record T>
void WriteRecord(JsonWriter& w, const T& record) {
  w.BeginObject();
  auto write = [&](const auto& member) {
    const auto& value = record.*member.field;
    // Both conditions are needed: an empty `key` is skipped in an IssueRef, where it is marked
    // Omitted, but written as "" in an Issue, where it is marked Always.
    if (member.empty == WhenEmpty::Omitted && HoldsNothing(value)) return;
    w.Key(member.name);
    WriteValue(w, value);
  };
  // The comma fold runs through the table from left to right, which is what makes the table's
  // order the written order.
  std::apply([&](const auto&... members) { (write(members), ...); }, Members<T>::kTable);
  w.EndObject();
}

// ---- reading

Error WrongType(const JsonValue& v, std::string_view what, std::string_view want) {
  // The text names only the member itself, not the path to it: a wrong `status` inside a subtask
  // reads the same as one in the issue.
  return Error::New(
      fmt::format("json: cannot read {} into \"{}\" (want {})", json::JsonKindName(v.kind()), what, want));
}

// `depth` counts the issues that hold the record being read: 0 inside the
// issue of an answer, 1 inside its parent, subtasks and link ends, and so on.
template <Record T>
Status ReadRecord(const JsonValue& v, T& out, int depth);

// Reads the value `v` of member `name` into `out`; null leaves a scalar, a
// record and a list as they were.
Status ReadValue(const JsonValue& v, std::string_view name, std::string& out, int) {
  // The overloads for plain values ignore the depth; they take it so that ReadRecord can make the
  // same call for every member.
  return json::ReadValue(v, name, out);
}
Status ReadValue(const JsonValue& v, std::string_view name, bool& out, int) { return json::ReadValue(v, name, out); }
Status ReadValue(const JsonValue& v, std::string_view name, std::int64_t& out, int) {
  return json::ReadValue(v, name, out);
}
Status ReadValue(const JsonValue& v, std::string_view name, std::vector<std::string>& out, int) {
  return json::ReadValue(v, name, out);
}
// Jira's value unchanged, null included.
Status ReadValue(const JsonValue& v, std::string_view, std::optional<JsonValue>& out, int) {
  // Storing even a null makes the optional present, and the writer then prints null. A member
  // missing from the answer never gets here, so its optional stays absent.
  out = v;
  return {};
}
template <Record T>
Status ReadValue(const JsonValue& v, std::string_view name, T& out, int depth) {
  if (v.IsNull()) return {};
  if (v.kind() != JsonValue::Kind::Object) return WrongType(v, name, "an object");
  // The depth is passed on unchanged, here and in the overloads below; only ReadRecord raises it,
  // and only for an issue reference.
  return ReadRecord(v, out, depth);
}
// A reference: null clears it, an object fills a new record.
template <Record T>
Status ReadValue(const JsonValue& v, std::string_view name, std::shared_ptr<T>& out, int depth) {
  if (v.IsNull()) {
    out.reset();
    return {};
  }
  if (v.kind() != JsonValue::Kind::Object) return WrongType(v, name, "an object");
  // Filling a new record means that nothing of an earlier one is mixed in, and that `out` is left
  // as it was when reading fails.
  auto fresh = std::make_shared<T>();
  if (Status s = ReadRecord(v, *fresh, depth); !s) return s;
  out = std::move(fresh);
  return {};
}
// A list replaces the list item by item, a null item an empty record.
template <Record T>
Status ReadValue(const JsonValue& v, std::string_view name, std::vector<T>& out, int depth) {
  // Null keeps the current list here, while the overload for an optional list clears it.
  if (v.IsNull()) return {};
  if (v.kind() != JsonValue::Kind::Array) return WrongType(v, name, "a list");
  std::vector<T> items;
  items.reserve(v.Items().size());
  for (const JsonValue& item : v.Items()) {
    // A null item stays in the list as an empty record, so the positions match the answer: [null,
    // {"id":"7"}] gives two items, the second with the id 7.
    T one{};
    if (!item.IsNull()) {
      if (item.kind() != JsonValue::Kind::Object) return WrongType(item, name, "an object");
      if (Status s = ReadRecord(item, one, depth); !s) return s;
    }
    items.push_back(std::move(one));
  }
  // The list is replaced only after every item was read; an error in any of them returns earlier
  // and leaves `out` untouched.
  out = std::move(items);
  return {};
}
// A list that may be absent: null makes it so.
template <Record T>
Status ReadValue(const JsonValue& v, std::string_view name, std::optional<std::vector<T>>& out, int depth) {
  if (v.IsNull()) {
    out.reset();
    return {};
  }
  std::vector<T> items;
  // Null was handled above, so this call either fills `items` or fails. An empty array therefore
  // ends as a present, empty list, which is written as [] and not as null.
  if (Status s = ReadValue(v, name, items, depth); !s) return s;
  out = std::move(items);
  return {};
}

// `v` is an object. An issue reference is one level below its holder.
template <Record T>
Status ReadRecord(const JsonValue& v, T& out, int depth) {
  if constexpr (std::is_same_v<T, IssueRef>) {
    // `depth` is this call's own copy, raised before the members are read. The parent of an
    // answer's issue arrives with 0 and becomes 1, and its own parent becomes 2. Level 32 is
    // accepted and level 33 is an error. A link does not count as a level; the issues at its ends
    // do.
    if (++depth > kMaxIssueNesting) {
      return Error::New(fmt::format("json: issues nested deeper than {} levels", kMaxIssueNesting));
    }
  }
  Status status;
  // The first pass reads the members without the mark, the second those with it. Most records have
  // no marked member, and their second pass does nothing.
  for (bool last : {false, true}) {
    auto read = [&](const auto& member) {
      // True means "go on with the next member", so a row that belongs to the other pass, or one
      // missing from the answer, is passed over and its member keeps its value.
      if (member.read_last != last) return true;
      const JsonValue* value = v.Find(member.name);
      if (value == nullptr) return true;
      status = ReadValue(*value, member.name, out.*member.field, depth);
      return status.ok();
    };
    // The && fold stops at the first member that fails, and its error is the one returned. Members
    // read before it keep their new values, so `out` can be partly filled after an error.
    if (!std::apply([&](const auto&... members) { return (read(members) && ...); }, Members<T>::kTable)) {
      return status;
    }
  }
  return status;
}

// The top of an answer: an object, or null that leaves the record as it was.
template <Record T>
Status ReadTop(const JsonValue& v, std::string_view what, T& out) {
  // An answer whose whole body is `null` is thus a success with a record at its defaults.
  if (v.IsNull()) return {};
  if (v.kind() != JsonValue::Kind::Object) return WrongType(v, what, "an object");
  // Counting starts at 0 for every kind of record. For a link read on its own, the issues at its
  // ends are level 1, just as they are inside an issue.
  return ReadRecord(v, out, 0);
}

}  // namespace

// These overloads are the way in from outside, since the templates above are local to this source.
// Records without one, such as UserRef or NamedEntity, are written only as part of another.
void Write(JsonWriter& w, const User& v) { WriteRecord(w, v); }
void Write(JsonWriter& w, const Project& v) { WriteRecord(w, v); }
void Write(JsonWriter& w, const Issue& v) { WriteRecord(w, v); }
void Write(JsonWriter& w, const IssueRef& v) { WriteRecord(w, v); }
void Write(JsonWriter& w, const IssueLink& v) { WriteRecord(w, v); }
void Write(JsonWriter& w, const SearchRequest& v) { WriteRecord(w, v); }
void Write(JsonWriter& w, const SearchResponse& v) { WriteRecord(w, v); }

// The quoted name appears only when the answer as a whole has the wrong type: an array in place of
// an issue is reported as unreadable into "issue". Errors further in name the member.
Status Read(const JsonValue& v, User& out) { return ReadTop(v, "user", out); }
Status Read(const JsonValue& v, Project& out) { return ReadTop(v, "project", out); }
Status Read(const JsonValue& v, Issue& out) { return ReadTop(v, "issue", out); }
Status Read(const JsonValue& v, IssueLink& out) { return ReadTop(v, "issuelink", out); }
Status Read(const JsonValue& v, SearchResponse& out) { return ReadTop(v, "search", out); }

}  // namespace vesk::jira
