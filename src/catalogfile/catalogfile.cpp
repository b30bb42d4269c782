/*
 * Turns catalog files from JSON text into entries and back, and words the refusals of an import.
 * Reading parses the whole document before the first member is handed on, so malformed text
 * reaches no callback. Writing keeps the order of the keys it is given; WriteFile supplies them
 * sorted.
 */
#include "catalogfile/catalogfile.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "json/writer.hpp"

namespace vesk::catalogfile {

using common::Error;
using common::Status;
using json::JsonValue;

namespace {

constexpr std::size_t kProblemsShown = 5;

}  // namespace

Status ReadMembers(std::string_view bytes,
                   const std::function<Status(const std::string& key, const JsonValue& value)>& read) {
  auto doc = json::ParseJson(bytes);
  if (!doc) return doc.error();
  if (doc->IsNull()) return {};
  if (doc->kind() != JsonValue::Kind::Object) {
    return Error::New(
        fmt::format("json: cannot read {} into a catalog file (want an object)", json::JsonKindName(doc->kind())));
  }
  for (const auto& [key, value] : doc->Members()) {
    // The first failing entry ends the reading, but the members before it have already been handed
    // to `read`; ReadFile drops its partly filled map in that case.
    if (Status s = read(key, value); !s) return common::Wrap(s.error(), "entry " + common::Quote(key));
  }
  return {};
}

common::Result<std::string> WriteKeys(const std::vector<std::string>& keys, const EntryWriter& write) {
  std::string out = "{\n";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    out += "  ";
    json::AppendJsonString(out, keys[i], /*escape_html=*/true);
    out += ": ";
    if (Status s = write(keys[i], out); !s) return common::Wrap(s.error(), "entry " + common::Quote(keys[i]));
    // JSON allows no trailing comma, so the last entry goes without. An empty key list gives "{",
    // a line break and "}".
    if (i + 1 < keys.size()) out += ',';
    out += '\n';
  }
  out += "}\n";
  return out;
}

std::string SummarizeProblems(const std::vector<std::string>& problems) {
  std::string out;
  for (std::size_t i = 0; i < problems.size() && i < kProblemsShown; ++i) {
    if (i > 0) out += "; ";
    out += problems[i];
  }
  // Seven problems show five and end in "; and 2 more"; exactly five get no tail, and an empty
  // list gives an empty text.
  if (problems.size() > kProblemsShown) out += fmt::format("; and {} more", problems.size() - kProblemsShown);
  return out;
}

Error Refusal(const Error& fixed, std::string_view detail) {
  // Keeping `fixed` as the cause is what lets ImportAnswer tell a refused file (400) from a failed
  // import (500).
  return Error::WithCause(fmt::format("{}: {}", fixed.Message(), detail), fixed);
}

}  // namespace vesk::catalogfile
