// The stored JSON documents: one statement per endpoint.
#include "app/stored_json.hpp"

#include <ctime>

#include "common/time_format.hpp"
#include "common/unicode.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "platform/reserved_names.hpp"

namespace vesk::app {

using common::Status;
using json::JsonWriter;

namespace {

constexpr std::string_view kInsertDocument =
    "INSERT INTO stored_json_documents (name, source, content_json, created_at) VALUES (?, ?, ?, ?)";
constexpr std::string_view kListDocuments =
    "SELECT id, name, source, created_at FROM stored_json_documents ORDER BY id DESC LIMIT ?";
constexpr std::string_view kGetDocument =
    "SELECT id, name, source, created_at, content_json FROM stored_json_documents WHERE id = ?";

constexpr std::string_view kNotConfigured = "stored JSON database is not configured";

struct Metadata {
  std::int64_t id = 0;
  std::string name;
  std::string source;
  std::string created_at;
};

// The members that the metadata and the whole document both give, in this order.
void WriteIdentity(JsonWriter& w, const Metadata& m) {
  w.Key("id");
  w.Int(m.id);
  w.Key("name");
  w.String(m.name);
  w.Key("source");
  w.String(m.source);
}

void WriteMetadata(JsonWriter& w, const Metadata& m) {
  w.BeginObject();
  WriteIdentity(w, m);
  w.Key("created_at");
  w.String(m.created_at);
  w.EndObject();
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t SkipSpace(std::string_view text, std::size_t at) {
  while (at < text.size() && IsSpace(text[at])) ++at;
  return at;
}

// `at` is on the opening quotation mark; returns the place after the closing one.
std::size_t SkipString(std::string_view text, std::size_t at) {
  for (++at; at < text.size() && text[at] != '"'; ++at) {
    if (text[at] == '\\') ++at;
  }
  return at + 1;
}

std::size_t SkipValue(std::string_view text, std::size_t at) {
  if (at >= text.size()) return at;
  char c = text[at];
  if (c == '"') return SkipString(text, at);
  if (c == '{' || c == '[') {
    std::size_t depth = 0;
    while (at < text.size()) {
      char d = text[at];
      if (d == '"') {
        at = SkipString(text, at);
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      if ((d == '}' || d == ']') && --depth == 0) return at + 1;
      ++at;
    }
    return at;
  }
  while (at < text.size() && !IsSpace(text[at]) && text[at] != ',' && text[at] != '}' && text[at] != ']') ++at;
  return at;
}

// The value as JSON with the reading rules of a generic document: members
// in byte order of their names with the later of two equal names winning,
// every number as a double. Fails for a number beyond a double's range.
constexpr json::JsonLayout kRewritten{.members = json::JsonLayout::Members::ByName,
                                      .numbers = json::JsonLayout::Numbers::AsDouble};

// A base-10 64-bit integer above 0, an optional "+" before it.
std::optional<std::int64_t> ParseID(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::int64_t id = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (id > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
    id = id * 10 + (c - '0');
  }
  if (id <= 0) return std::nullopt;
  return id;
}

}  // namespace

std::vector<std::pair<std::string_view, std::string_view>> rawJsonMembers(std::string_view object) {
  std::vector<std::pair<std::string_view, std::string_view>> members;
  std::size_t at = SkipSpace(object, 0);
  if (at >= object.size() || object[at] != '{') return members;
  at = SkipSpace(object, at + 1);
  while (at < object.size() && object[at] != '}') {
    std::size_t name_end = SkipString(object, at);
    std::string_view name = object.substr(at, name_end - at);
    at = SkipSpace(object, SkipSpace(object, name_end) + 1);  // past the colon
    std::size_t end = SkipValue(object, at);
    members.emplace_back(name, object.substr(at, end - at));
    at = SkipSpace(object, end);
    if (at < object.size() && object[at] == ',') at = SkipSpace(object, at + 1);
  }
  return members;
}

http::BodyLimit storedJSONSaveLimit() {
  return http::BodyLimit{.max_bytes = kStoredJSONSaveMaxBytes,
                         .answer = http::JsonError(413, "stored JSON document too large"),
                         .unreadable = nullptr};
}

http::Handler saveStoredJSONDocument(db::Conn* conn) {
  return [conn](http::Request& request) {
    if (conn == nullptr) return http::JsonError(500, kNotConfigured);
    // The body is only checked whole; of its members only the name and the
    // source are read, and the content is kept as the bytes received.
    // By the grammar alone: a number beyond a double's range is JSON too.
    if (!json::ValidateJson(request.body, json::JsonRules::Document)) return http::JsonError(400, "invalid JSON body");
    std::string_view body = common::Trim(request.body);
    if (body != "null" && !body.starts_with('{')) return http::JsonError(400, "invalid JSON body");
    std::string name, source;
    std::string_view content;
    for (const auto& [raw_name, raw_value] : rawJsonMembers(body)) {
      auto member = json::ParseJson(raw_name, json::JsonRules::Document);
      if (!member) return http::JsonError(400, "invalid JSON body");
      const std::string& member_name = member->AsString();
      if (common::EqualFold(member_name, "content")) {
        content = raw_value;
        continue;
      }
      std::string* text = common::EqualFold(member_name, "name")     ? &name
                          : common::EqualFold(member_name, "source") ? &source
                                                                     : nullptr;
      if (text == nullptr) continue;
      auto value = json::ParseJson(raw_value, json::JsonRules::Document);
      if (!value || !json::ReadValue(*value, member_name, *text)) return http::JsonError(400, "invalid JSON body");
    }
    // An empty text holds no document either: refused alike.
    content = common::Trim(content);
    if (content.empty() || content == R"("")") return http::JsonError(400, "content must be valid JSON");
    // PostgreSQL cannot store a NUL in a text; refused on every engine alike.
    for (auto [what, text] : {std::pair{"name", &name}, {"source", &source}}) {
      if (Status s = json::CheckNoNUL(*text, what); !s) return http::JsonError(400, s.error().Message());
    }

    std::time_t now = std::time(nullptr);
    Metadata m;
    m.name = std::string(common::Trim(name));
    // The name goes with the document to a file, on whichever system.
    if (Status s = platform::CheckReservedName(m.name); !s) return http::JsonError(400, s.error().Message());
    if (m.name.empty())
      m.name = "stored_json_" + common::FormatTime(now, "{:%Y%m%d_%H%M%S}", common::Zone::UTC) + ".json";
    m.source = std::string(common::Trim(source));
    if (m.source.empty()) m.source = "manual";
    m.created_at = common::FormatTime(now, "{:%Y-%m-%dT%H:%M:%SZ}", common::Zone::UTC);
    auto id = conn->Insert(kInsertDocument, m.name, m.source, db::Value::Borrow(content), m.created_at);
    if (!id) return http::JsonError(500, "failed to save JSON document");
    m.id = *id;
    JsonWriter w;
    WriteMetadata(w, m);
    return http::Json(200, std::move(w).str());
  };
}

http::Handler listStoredJSONDocuments(db::Conn* conn) {
  return [conn](http::Request&) {
    if (conn == nullptr) return http::JsonError(500, kNotConfigured);
    auto rows = conn->Query(kListDocuments, kStoredJSONListLimit);
    if (!rows) return http::JsonError(500, "failed to list JSON documents");
    JsonWriter w;
    w.BeginObject();
    w.Key("items");
    w.BeginArray();
    while (rows->Next()) {
      Metadata m;
      if (!rows->Scan(m.id, m.name, m.source, m.created_at))
        return http::JsonError(500, "failed to read JSON document");
      WriteMetadata(w, m);
    }
    w.EndArray();
    w.EndObject();
    return http::Json(200, std::move(w).str());
  };
}

http::Handler getStoredJSONDocument(db::Conn* conn) {
  return [conn](http::Request& request) {
    if (conn == nullptr) return http::JsonError(500, kNotConfigured);
    std::optional<std::int64_t> id = ParseID(request.Param("id"));
    if (!id) return http::JsonError(400, "invalid stored JSON id");
    Metadata m;
    std::string content;
    if (Status s = conn->QueryRow(kGetDocument, *id).Scan(m.id, m.name, m.source, m.created_at, content); !s) {
      if (s.error().Is(db::ErrNoRows)) return http::JsonError(404, "stored JSON document not found");
      return http::JsonError(500, "failed to load JSON document");
    }
    // Read as it was saved; the rewrite then refuses what a double cannot hold.
    auto parsed = json::ParseJson(content, json::JsonRules::Document);
    if (!parsed) return http::JsonError(500, "stored JSON document is invalid");
    JsonWriter w;
    w.Reserve(content.size() + 256);
    w.BeginObject();
    w.Key("content");
    if (Status s = json::WriteJsonValue(w, *parsed, kRewritten); !s) {
      return http::JsonError(500, "stored JSON document is invalid");
    }
    w.Key("created_at");
    w.String(m.created_at);
    WriteIdentity(w, m);
    w.EndObject();
    return http::Json(200, std::move(w).str());
  };
}

}  // namespace vesk::app
