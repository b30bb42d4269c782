/*
 * Converts entries of the requirement catalog file between JSON and Entry records, and checks
 * their texts. ReadBytes hands catalogfile two callbacks: ReadEntry fills an entry by walking
 * nested tables of expected members, and CheckEntry then refuses NUL characters and an appendix
 * nested too deep. Marshal goes the other way through WriteEntry, which fixes the member order.
 * Appendix values stay generic JSON throughout, so their content is carried along without being
 * interpreted.
 */
#include "requirementfile/requirementfile.hpp"

#include <fmt/format.h>

#include <functional>
#include <initializer_list>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "catalogfile/catalogfile.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"
#include "json/writer.hpp"
#include "requirementfile/requirementfile_internal.hpp"

namespace vesk::requirementfile {

namespace {

using common::Error;
using common::Status;
using json::JsonValue;

Error NotAnObject(const JsonValue& v, std::string_view what) {
  return Error::New(
      fmt::format("json: cannot read {} into \"{}\" (want an object)", json::JsonKindName(v.kind()), what));
}

// How one member of an object is read: into a flag or a text, named
// "<object>.<member>" in its error, or by a reader of its own.
using MemberReader = std::variant<bool*, std::string*, std::function<Status(const JsonValue&)>>;

// Pairs an expected member name with the place its value goes. The pointers and lambdas refer to
// the record being filled and to locals of the caller, so a table is good only for the ReadMembers
// call it is written in.
struct Member {
  std::string_view name;  // matched without regard to case
  MemberReader read;
};

// Members are visited in document order and every one whose name matches
// is read, so a later duplicate wins and a null one leaves the field as the
// earlier member set it, as a decoder that merges into one record does.
Status ReadMembers(const JsonValue& obj, std::string_view what, std::initializer_list<Member> members) {
  // A null object counts as an absent one: the fields keep what they hold, and no error is raised.
  if (obj.IsNull()) return {};
  if (obj.kind() != JsonValue::Kind::Object) return NotAnObject(obj, what);
  for (const auto& [name, value] : obj.Members()) {
    for (const Member& member : members) {
      // A name that matches nothing in the table falls through the loop, so unknown members are
      // ignored.
      if (!common::EqualFold(name, member.name)) continue;
      Status s = std::visit(
          [&](const auto& read) -> Status {
            // Tells the alternatives apart at compile time: a std::function can be called with the
            // value, while bool* and std::string* cannot and go to ReadValue. Its error then names
            // the table's spelling, such as "nist.cia.integrity", even if the document wrote the
            // member in capitals.
            if constexpr (std::is_invocable_v<decltype(read), const JsonValue&>) {
              return read(value);
            } else {
              return json::ReadValue(value, fmt::format("{}.{}", what, member.name), *read);
            }
          },
          member.read);
      if (!s) return s;
      break;
    }
  }
  return {};
}

Status ReadBaselines(const JsonValue& obj, BaselineFlags& out) {
  return ReadMembers(obj, "nist.baselines",
                     {{"high", &out.High}, {"low", &out.Low}, {"moderate", &out.Moderate}, {"privacy", &out.Privacy}});
}

Status ReadCIA(const JsonValue& obj, CIA& out) {
  return ReadMembers(obj, "nist.cia",
                     {{"confidentiality", &out.Confidentiality},
                      {"integrity", &out.Integrity},
                      {"availability", &out.Availability},
                      {"justification", &out.Justification}});
}

// The nested readers fill the same `out` each time, so repeated objects merge: "cia" with
// integrity true followed by a second "cia" with only availability true leaves both flags set.
Status ReadNIST(const JsonValue& obj, NISTEntry& out) {
  auto threats = [&](const JsonValue& v) {
    // A null list empties the threats rather than keeping an earlier duplicate's.
    if (v.IsNull()) out.Threats.clear();
    return json::ReadValue(v, "nist.threats", out.Threats);
  };
  return ReadMembers(obj, "nist",
                     {{"control_id", &out.ControlID},
                      {"type", &out.Type},
                      {"name", &out.Name},
                      {"threats", threats},
                      {"baselines", [&](const JsonValue& v) { return ReadBaselines(v, out.Baselines); }},
                      {"cia", [&](const JsonValue& v) { return ReadCIA(v, out.Cia); }},
                      {"nist_requirements", &out.NISTRequirements},
                      {"nist_discussion", &out.NISTDiscussion}});
}

// The two members treat a wrong kind differently. A "nist" that is neither object nor null is an
// error, while such an "appendix" just becomes empty. A repeated "appendix" also replaces the
// earlier one whole, where a repeated "nist" merges into it.
Status ReadEntry(const JsonValue& obj, Entry& out) {
  return ReadMembers(obj, "entry",
                     {{"nist", [&](const JsonValue& v) { return ReadNIST(v, out.NIST); }},
                      {"appendix", [&](const JsonValue& v) -> Status {
                         out.Appendix = decodeAppendix(v);
                         return {};
                       }}});
}

// Every text of an entry as read, named as the file names it.
Status CheckEntry(std::string_view key, const Entry& entry) {
  if (key.find('\0') != std::string_view::npos) return Error::New("json: the key holds a NUL character");
  const NISTEntry& n = entry.NIST;
  // Flags are left out of these checks because a bool cannot carry a character.
  for (auto [text, what] :
       {std::pair{&n.ControlID, "nist.control_id"}, {&n.Type, "nist.type"}, {&n.Name, "nist.name"}}) {
    if (Status s = json::CheckNoNUL(*text, what); !s) return s;
  }
  for (std::size_t i = 0; i < n.Threats.size(); ++i) {
    if (Status s = json::CheckNoNUL(n.Threats[i], fmt::format("nist.threats[{}]", i)); !s) return s;
  }
  for (auto [text, what] : {std::pair{&n.Cia.Justification, "nist.cia.justification"},
                            {&n.NISTRequirements, "nist.nist_requirements"},
                            {&n.NISTDiscussion, "nist.nist_discussion"}}) {
    if (Status s = json::CheckNoNUL(*text, what); !s) return s;
  }
  return CheckAppendix(entry.Appendix, "appendix");
}

// `v` sits `depth` arrays and objects deep inside the appendix member named
// `member`; `path` names `v` itself. Returns at the first problem, so the
// recursion never goes further than one level past the limit.
Status CheckAppendixValue(const JsonValue& v, std::string_view member, std::string& path, std::size_t depth) {
  // Strings are checked at once, whatever the depth; other scalars can neither hold a NUL nor
  // nest. Only arrays and objects go on to the depth test.
  switch (v.kind()) {
    case JsonValue::Kind::String: return json::CheckNoNUL(v.AsString(), path);
    case JsonValue::Kind::Array:
    case JsonValue::Kind::Object: break;
    default: return {};
  }
  // `depth` counts the containers around `v`, and `v` itself adds one. With a limit of 2, [[1]]
  // passes because its inner array reaches exactly 2, while a third array inside it would reach 3
  // and be refused. An empty container counts like a full one.
  if (depth + 1 > kMaxAppendixDepth) {
    return Error::New(
        fmt::format("json: {} is nested deeper than {} levels", common::Quote(member), kMaxAppendixDepth));
  }
  // One buffer serves the whole walk: each child appends its step and the path is cut back
  // afterwards. "appendix.Notes" has 14 characters, grows to "appendix.Notes[0]" and is resized to
  // 14 before "[1]" is added. An early return skips the cut, which does no harm since the error
  // text is already made and the walk ends.
  const std::size_t base = path.size();
  if (v.kind() == JsonValue::Kind::Array) {
    for (std::size_t i = 0; i < v.Items().size(); ++i) {
      path += fmt::format("[{}]", i);
      if (Status s = CheckAppendixValue(v.Items()[i], member, path, depth + 1); !s) return s;
      path.resize(base);
    }
    return {};
  }
  for (const auto& [name, value] : v.Members()) {
    // Tested before the name joins `path`, so the message can name the enclosing object and quote
    // the faulty name separately.
    if (name.find('\0') != std::string::npos) {
      return Error::New(fmt::format("json: the member name {} in {} holds a NUL character", common::Quote(name),
                                    common::Quote(path)));
    }
    path += '.';
    path += name;
    if (Status s = CheckAppendixValue(value, member, path, depth + 1); !s) return s;
    path.resize(base);
  }
  return {};
}

// Members with their values, in the order given.
void WriteTexts(json::JsonWriter& w, std::initializer_list<std::pair<std::string_view, const std::string*>> members) {
  for (const auto& [name, text] : members) {
    w.Key(name);
    w.String(*text);
  }
}

// False flags are written too, so a reader of the file finds each flag spelled out.
void WriteFlags(json::JsonWriter& w, std::initializer_list<std::pair<std::string_view, bool>> members) {
  for (const auto& [name, flag] : members) {
    w.Key(name);
    w.Bool(flag);
  }
}

}  // namespace

Status CheckAppendix(const Appendix& appendix, std::string_view what) {
  for (const auto& [title, value] : appendix) {
    if (title.find('\0') != std::string::npos) {
      return Error::New(fmt::format("json: the member name {} in {} holds a NUL character", common::Quote(title),
                                    common::Quote(what)));
    }
    // Two copies with different jobs: `member` stays fixed for the depth error, which names the
    // whole appendix member, while `path` grows and shrinks to point at the exact value. Depth
    // starts at 0 because the appendix object itself is not counted.
    std::string member = fmt::format("{}.{}", what, title);
    std::string path = member;
    if (Status s = CheckAppendixValue(value, member, path, 0); !s) return s;
  }
  return {};
}

// Null, or any other kind that is not an object, gives an empty appendix rather than an error.
Appendix decodeAppendix(const JsonValue& value) {
  Appendix out;
  if (value.kind() != JsonValue::Kind::Object) return out;
  for (const auto& [name, member] : value.Members()) out[name] = member;
  return out;
}

// Object members are ordered by name, so values that differ only in member order are written
// alike.
void WriteAppendixValue(json::JsonWriter& w, const JsonValue& v) {
  // Numbers as read cannot fail.
  (void)json::WriteJsonValue(w, v, json::JsonLayout{.members = json::JsonLayout::Members::ByName});
}

// An empty appendix becomes null, not an empty object. Reading turns that null back into an empty
// appendix, so the round trip holds for the file and for the stored column.
void WriteAppendix(json::JsonWriter& w, const Appendix& appendix) {
  if (appendix.empty()) {
    w.Null();
    return;
  }
  w.BeginObject();
  for (const auto& [title, value] : appendix) {
    w.Key(title);
    WriteAppendixValue(w, value);
  }
  w.EndObject();
}

// The names written here are the ones ReadEntry and its nested readers look for. Since unknown
// members are ignored on reading, a name changed on one side only would lose its value without an
// error.
void WriteEntry(json::JsonWriter& w, const Entry& entry) {
  const NISTEntry& n = entry.NIST;
  w.BeginObject();
  w.Key("nist");
  w.BeginObject();
  WriteTexts(w, {{"control_id", &n.ControlID}, {"type", &n.Type}, {"name", &n.Name}});
  w.Key("threats");
  w.BeginArray();
  for (const std::string& threat : n.Threats) w.String(threat);
  w.EndArray();
  w.Key("baselines");
  w.BeginObject();
  WriteFlags(w, {{"high", n.Baselines.High},
                 {"low", n.Baselines.Low},
                 {"moderate", n.Baselines.Moderate},
                 {"privacy", n.Baselines.Privacy}});
  w.EndObject();
  w.Key("cia");
  w.BeginObject();
  WriteFlags(w, {{"confidentiality", n.Cia.Confidentiality},
                 {"integrity", n.Cia.Integrity},
                 {"availability", n.Cia.Availability}});
  // Sits outside the flag list because it is the one text in "cia".
  WriteTexts(w, {{"justification", &n.Cia.Justification}});
  w.EndObject();
  WriteTexts(w, {{"nist_requirements", &n.NISTRequirements}, {"nist_discussion", &n.NISTDiscussion}});
  w.EndObject();
  w.Key("appendix");
  WriteAppendix(w, entry.Appendix);
  w.EndObject();
}

std::string marshalEntry(const Entry& entry) {
  json::JsonWriter w(json::JsonOptions{.escape_html = false, .indent = "  "});
  WriteEntry(w, entry);
  std::string out;
  json::AppendIndented(out, w.str(), "  ");
  return out;
}

// Only the shape of a single entry is defined here; the outer object and its keys are handled by
// catalogfile.
common::Result<File> ReadBytes(std::string_view bytes) {
  return catalogfile::ReadFile<Entry>(bytes, ReadEntry, CheckEntry);
}

std::string Marshal(const File& file) {
  // Writing an entry never fails.
  return catalogfile::WriteFile(file,
                                [](const Entry& entry, std::string& out) -> Status {
                                  // The callback has no failing path, which is what allows the
                                  // result to be unwrapped with value() below. If a step that can
                                  // fail is added, Marshal has to return a Result instead.
                                  json::AppendIndented(out, marshalEntry(entry), "  ");
                                  return {};
                                })
      .value();
}

}  // namespace vesk::requirementfile
