/*
 * Reads a catalog text into entries and writes entries back as text in one layout. ReadBytes hands
 * ReadEntry and CheckEntry to the shared catalog reader: the first fills an entry from a parsed
 * JSON object, the second refuses NUL characters in what was filled. Marshal hands the shared
 * writer a callback that turns one entry into indented JSON through marshalEntry. The ID keeps its
 * JSON type in a variant on both ways, so ReadID, WriteID and IDToString each branch over the same
 * alternatives and must change together.
 */
#include "nfrfile/nfrfile.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <system_error>
#include <utility>
#include <vector>

#include "catalogfile/catalogfile.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"
#include "json/writer.hpp"
#include "nfrfile/nfrfile_internal.hpp"

namespace vesk::nfrfile {

namespace {

using common::Error;
using common::Status;
using json::JsonValue;

Status ReadID(const JsonValue& v, IDValue& out) {
  switch (v.kind()) {
    case JsonValue::Kind::Null: out = std::monostate(); return {};
    case JsonValue::Kind::Bool: out = v.AsBool(); return {};
    case JsonValue::Kind::String: out = v.AsString(); return {};
    // The ID is held as a double, so 3.0 and 3e0 both become 3 and whole numbers beyond 2^53 may
    // lose digits; a number too large for a double is an error.
    case JsonValue::Kind::Number: {
      double number = 0;
      if (Status s = json::ReadValue(v, "ID", number); !s) return s;
      out = number;
      return {};
    }
    case JsonValue::Kind::Array:
    case JsonValue::Kind::Object: out = v; return {};
  }
  return {};
}

// Members are visited in document order, every match read, so a later
// duplicate wins; a null leaves a text or weight as it was, but an "ID" of
// null is the absent id.
Status ReadEntry(const JsonValue& obj, Entry& out) {
  // A null entry is accepted and leaves `out` as it came in.
  if (obj.IsNull()) return {};
  if (obj.kind() != JsonValue::Kind::Object) {
    return Error::New(
        fmt::format("json: cannot read {} into an entry (want an object)", json::JsonKindName(obj.kind())));
  }
  struct TextMember {
    std::string_view name;
    std::string Entry::*field;
  };
  static constexpr std::array<TextMember, 7> kTexts = {{
      {"Summary", &Entry::Summary},
      {"Issue Type", &Entry::IssueType},
      {"Description", &Entry::Description},
      {"NIST Mapping", &Entry::NISTMapping},
      {"Additional Details", &Entry::AdditionalDetails},
      {"Implementation", &Entry::Implementation},
      {"Domain", &Entry::Domain},
  }};
  // Names match without regard to case, so "id" fills ID too. A member that matches nothing is
  // skipped whatever its type, and so is not there when the entry is written again.
  for (const auto& [name, value] : obj.Members()) {
    if (common::EqualFold(name, "ID")) {
      if (Status s = ReadID(value, out.ID); !s) return s;
      continue;
    }
    if (common::EqualFold(name, "Weight")) {
      if (Status s = json::ReadValue(value, "Weight", out.Weight); !s) return s;
      continue;
    }
    for (const TextMember& member : kTexts) {
      if (!common::EqualFold(name, member.name)) continue;
      if (Status s = json::ReadValue(value, member.name, out.*member.field); !s) return s;
      break;
    }
  }
  return {};
}

// Every text of an entry as read, named as the file names it. An "ID" list
// or object is kept as compact JSON, in which a NUL is an escape, not a byte.
Status CheckEntry(std::string_view key, const Entry& entry) {
  if (key.find('\0') != std::string_view::npos) return Error::New("json: the key holds a NUL character");
  if (Status s = json::CheckNoNUL(entry.Summary, "Summary"); !s) return s;
  // Only the text form needs the check; the other alternatives hold no raw text.
  if (const auto* id = std::get_if<std::string>(&entry.ID)) {
    if (Status s = json::CheckNoNUL(*id, "ID"); !s) return s;
  }
  for (auto [text, what] : {std::pair{&entry.IssueType, "Issue Type"},
                            {&entry.Description, "Description"},
                            {&entry.NISTMapping, "NIST Mapping"},
                            {&entry.AdditionalDetails, "Additional Details"},
                            {&entry.Implementation, "Implementation"},
                            {&entry.Domain, "Domain"}}) {
    if (Status s = json::CheckNoNUL(*text, what); !s) return s;
  }
  return {};
}

// Lists and objects stand on the member's one line, as compact JSON.
Status WriteID(json::JsonWriter& w, const IDValue& id) {
  if (const auto* number = std::get_if<double>(&id)) {
    // Refused here because the writer would turn a NaN or an infinity into null, and the ID would
    // be lost without an error.
    if (!std::isfinite(*number)) return Error::New(fmt::format("json: unsupported value: {}", *number));
    w.Double(*number);
  } else if (const auto* text = std::get_if<std::string>(&id)) {
    w.String(*text);
  } else if (const auto* flag = std::get_if<bool>(&id)) {
    w.Bool(*flag);
  } else if (const auto* json = std::get_if<JsonValue>(&id)) {
    w.Raw(json->Dump());
  } else {
    w.Null();
  }
  return {};
}

}  // namespace

// Members come out in a fixed order, not the order read. A null ID and empty texts are still
// written, while a weight of 0 is left out, as 0 stands for no weight.
common::Result<std::string> marshalEntry(const Entry& entry) {
  json::JsonWriter w(json::JsonOptions{.escape_html = false, .indent = "  "});
  w.BeginObject();
  w.Key("Summary");
  w.String(entry.Summary);
  w.Key("ID");
  if (Status s = WriteID(w, entry.ID); !s) return s.error();
  for (auto [name, text] : {std::pair{"Issue Type", &entry.IssueType},
                            {"Description", &entry.Description},
                            {"NIST Mapping", &entry.NISTMapping},
                            {"Additional Details", &entry.AdditionalDetails},
                            {"Implementation", &entry.Implementation},
                            {"Domain", &entry.Domain}}) {
    w.Key(name);
    w.String(*text);
  }
  if (entry.Weight != 0) {
    w.Key("Weight");
    w.Int(entry.Weight);
  }
  w.EndObject();
  // Member lines two levels deeper than the writer puts them, so that the
  // entry sits under its key in the file.
  std::string out;
  // Only text after a line break is moved, so the opening brace stays where the caller puts it;
  // members end up six spaces in and the closing brace four.
  json::AppendIndented(out, w.str(), "    ");
  return out;
}

common::Result<File> ReadBytes(std::string_view bytes) {
  return catalogfile::ReadFile<Entry>(bytes, ReadEntry, CheckEntry);
}

common::Result<std::string> Marshal(const File& file) {
  return catalogfile::WriteFile(file, [](const Entry& entry, std::string& out) -> Status {
    auto text = marshalEntry(entry);
    if (!text) return text.error();
    // Appended only once the whole entry has been built, so a failed entry adds nothing to `out`.
    out += *text;
    return {};
  });
}

// Different IDs can give the same text: the number 12 and the text " 12 " both give "12", and null
// and a blank text both give "".
std::string IDToString(const IDValue& id) {
  if (const auto* number = std::get_if<double>(&id)) {
    std::array<char, 400> buf;  // the widest double in fixed notation with six decimals
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), *number, std::chars_format::fixed, 6);
    if (ec != std::errc()) return {};
    std::string text(buf.data(), end);
    if (text.find('.') != std::string::npos) {
      // 1.5 is printed as "1.500000" and cut to "1.5"; 100 becomes "100." and then loses the
      // point. The cut stops at the point, so zeros of the whole part stay. 0.0000001 rounds to
      // "0.000000" and gives "0".
      text.erase(text.find_last_not_of('0') + 1);
      if (text.ends_with('.')) text.pop_back();
    }
    return text;
  }
  if (const auto* text = std::get_if<std::string>(&id)) return std::string(common::Trim(*text));
  if (const auto* flag = std::get_if<bool>(&id)) return *flag ? "true" : "false";
  if (const auto* json = std::get_if<JsonValue>(&id)) return json->Dump();
  return {};
}

}  // namespace vesk::nfrfile
