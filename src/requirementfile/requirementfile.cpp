#include "requirementfile/requirementfile.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/record_key.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"
#include "requirementfile/requirementfile_internal.hpp"

namespace vesk::requirementfile {

namespace {

using common::Error;
using common::JsonValue;
using common::Status;


Error NotAnObject(const JsonValue& v, std::string_view what) {
  return Error::New(fmt::format("json: cannot read {} into \"{}\" (want an object)", common::JsonKindName(v.kind()), what));
}

// Members are visited in document order and every one whose name matches
// is read, so a later duplicate wins and a null one leaves the field as the
// earlier member set it, as a decoder that merges into one record does.
template <class Visit>
Status ForEachMember(const JsonValue& obj, std::string_view what, Visit visit) {
  if (obj.IsNull()) return {};
  if (obj.kind() != JsonValue::Kind::Object) return NotAnObject(obj, what);
  for (const auto& [name, value] : obj.Members()) {
    if (Status s = visit(name, value); !s) return s;
  }
  return {};
}

Status ReadBaselines(const JsonValue& obj, BaselineFlags& out) {
  return ForEachMember(obj, "nist.baselines", [&](std::string_view name, const JsonValue& v) -> Status {
    if (common::EqualFold(name, "high")) return common::ReadValue(v, "nist.baselines.high", out.High);
    if (common::EqualFold(name, "low")) return common::ReadValue(v, "nist.baselines.low", out.Low);
    if (common::EqualFold(name, "moderate")) return common::ReadValue(v, "nist.baselines.moderate", out.Moderate);
    if (common::EqualFold(name, "privacy")) return common::ReadValue(v, "nist.baselines.privacy", out.Privacy);
    return {};
  });
}

Status ReadCIA(const JsonValue& obj, CIA& out) {
  return ForEachMember(obj, "nist.cia", [&](std::string_view name, const JsonValue& v) -> Status {
    if (common::EqualFold(name, "confidentiality")) return common::ReadValue(v, "nist.cia.confidentiality", out.Confidentiality);
    if (common::EqualFold(name, "integrity")) return common::ReadValue(v, "nist.cia.integrity", out.Integrity);
    if (common::EqualFold(name, "availability")) return common::ReadValue(v, "nist.cia.availability", out.Availability);
    if (common::EqualFold(name, "justification")) return common::ReadValue(v, "nist.cia.justification", out.Justification);
    return {};
  });
}

Status ReadNIST(const JsonValue& obj, NISTEntry& out) {
  return ForEachMember(obj, "nist", [&](std::string_view name, const JsonValue& v) -> Status {
    if (common::EqualFold(name, "control_id")) return common::ReadValue(v, "nist.control_id", out.ControlID);
    if (common::EqualFold(name, "type")) return common::ReadValue(v, "nist.type", out.Type);
    if (common::EqualFold(name, "name")) return common::ReadValue(v, "nist.name", out.Name);
    if (common::EqualFold(name, "threats")) {
      // A null list empties the threats rather than keeping an earlier duplicate's.
      if (v.IsNull()) out.Threats.clear();
      return common::ReadValue(v, "nist.threats", out.Threats);
    }
    if (common::EqualFold(name, "baselines")) return ReadBaselines(v, out.Baselines);
    if (common::EqualFold(name, "cia")) return ReadCIA(v, out.Cia);
    if (common::EqualFold(name, "nist_requirements")) return common::ReadValue(v, "nist.nist_requirements", out.NISTRequirements);
    if (common::EqualFold(name, "nist_discussion")) return common::ReadValue(v, "nist.nist_discussion", out.NISTDiscussion);
    return {};
  });
}

Status ReadEntry(const JsonValue& obj, Entry& out) {
  return ForEachMember(obj, "entry", [&](std::string_view name, const JsonValue& v) -> Status {
    if (common::EqualFold(name, "nist")) return ReadNIST(v, out.NIST);
    if (common::EqualFold(name, "appendix")) out.Appendix = decodeAppendix(v);
    return {};
  });
}

// Every text of an entry as read, named as the file names it.
Status CheckEntry(std::string_view key, const Entry& entry) {
  if (key.find('\0') != std::string_view::npos) return Error::New("json: the key holds a NUL character");
  const NISTEntry& n = entry.NIST;
  for (auto [text, what] : {std::pair{&n.ControlID, "nist.control_id"}, {&n.Type, "nist.type"}, {&n.Name, "nist.name"}}) {
    if (Status s = common::CheckNoNUL(*text, what); !s) return s;
  }
  for (std::size_t i = 0; i < n.Threats.size(); ++i) {
    if (Status s = common::CheckNoNUL(n.Threats[i], fmt::format("nist.threats[{}]", i)); !s) return s;
  }
  for (auto [text, what] : {std::pair{&n.Cia.Justification, "nist.cia.justification"},
                            {&n.NISTRequirements, "nist.nist_requirements"},
                            {&n.NISTDiscussion, "nist.nist_discussion"}}) {
    if (Status s = common::CheckNoNUL(*text, what); !s) return s;
  }
  return CheckAppendix(entry.Appendix, "appendix");
}

// `v` sits `depth` arrays and objects deep inside the appendix member named
// `member`; `path` names `v` itself. Returns at the first problem, so the
// recursion never goes further than one level past the limit.
Status CheckAppendixValue(const JsonValue& v, std::string_view member, std::string& path, std::size_t depth) {
  switch (v.kind()) {
    case JsonValue::Kind::String: return common::CheckNoNUL(v.AsString(), path);
    case JsonValue::Kind::Array:
    case JsonValue::Kind::Object: break;
    default: return {};
  }
  if (depth + 1 > kMaxAppendixDepth) {
    return Error::New(fmt::format("json: {} is nested deeper than {} levels", common::Quote(member), kMaxAppendixDepth));
  }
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



}  // namespace

Status CheckAppendix(const Appendix& appendix, std::string_view what) {
  for (const auto& [title, value] : appendix) {
    if (title.find('\0') != std::string::npos) {
      return Error::New(fmt::format("json: the member name {} in {} holds a NUL character", common::Quote(title),
                                    common::Quote(what)));
    }
    std::string member = fmt::format("{}.{}", what, title);
    std::string path = member;
    if (Status s = CheckAppendixValue(value, member, path, 0); !s) return s;
  }
  return {};
}

Appendix decodeAppendix(const JsonValue& value) {
  Appendix out;
  if (value.kind() != JsonValue::Kind::Object) return out;
  for (const auto& [name, member] : value.Members()) out[name] = member;
  return out;
}

void WriteAppendixValue(common::JsonWriter& w, const JsonValue& v) {
  // Numbers as read cannot fail.
  (void)common::WriteJsonValue(w, v, common::JsonLayout{.members = common::JsonLayout::Members::ByName});
}

void WriteEntry(common::JsonWriter& w, const Entry& entry) {
  const NISTEntry& n = entry.NIST;
  w.BeginObject();
  w.Key("nist");
  w.BeginObject();
  w.Key("control_id");
  w.String(n.ControlID);
  w.Key("type");
  w.String(n.Type);
  w.Key("name");
  w.String(n.Name);
  w.Key("threats");
  w.BeginArray();
  for (const std::string& threat : n.Threats) w.String(threat);
  w.EndArray();
  w.Key("baselines");
  w.BeginObject();
  w.Key("high");
  w.Bool(n.Baselines.High);
  w.Key("low");
  w.Bool(n.Baselines.Low);
  w.Key("moderate");
  w.Bool(n.Baselines.Moderate);
  w.Key("privacy");
  w.Bool(n.Baselines.Privacy);
  w.EndObject();
  w.Key("cia");
  w.BeginObject();
  w.Key("confidentiality");
  w.Bool(n.Cia.Confidentiality);
  w.Key("integrity");
  w.Bool(n.Cia.Integrity);
  w.Key("availability");
  w.Bool(n.Cia.Availability);
  w.Key("justification");
  w.String(n.Cia.Justification);
  w.EndObject();
  w.Key("nist_requirements");
  w.String(n.NISTRequirements);
  w.Key("nist_discussion");
  w.String(n.NISTDiscussion);
  w.EndObject();
  w.Key("appendix");
  if (entry.Appendix.empty()) {
    w.Null();
  } else {
    w.BeginObject();
    for (const auto& [title, value] : entry.Appendix) {
      w.Key(title);
      WriteAppendixValue(w, value);
    }
    w.EndObject();
  }
  w.EndObject();
}

std::string marshalEntry(const Entry& entry) {
  common::JsonWriter w(common::JsonOptions{.escape_html = false, .indent = "  "});
  WriteEntry(w, entry);
  std::string out;
  common::AppendIndented(out, w.str(), "  ");
  return out;
}

common::Result<File> ReadBytes(std::string_view bytes) {
  auto doc = common::ParseJson(bytes);
  if (!doc) return doc.error();
  File file;
  if (doc->IsNull()) return file;
  if (doc->kind() != JsonValue::Kind::Object) {
    return Error::New(fmt::format("json: cannot read {} into a catalog file (want an object)", common::JsonKindName(doc->kind())));
  }
  for (const auto& [key, value] : doc->Members()) {
    // A repeated key gets a fresh entry: the later one replaces the earlier whole.
    Entry entry;
    Status s = ReadEntry(value, entry);
    if (s) s = CheckEntry(key, entry);
    if (!s) return common::Wrap(s.error(), "entry " + common::Quote(key));
    file[key] = std::move(entry);
  }
  return file;
}

std::string Marshal(const File& file) {
  std::vector<const File::value_type*> entries;
  entries.reserve(file.size());
  for (const auto& item : file) entries.push_back(&item);
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto* a, const auto* b) { return common::RecordKeyLess(a->first, b->first); });
  std::string out = "{\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out += "  ";
    common::AppendJsonString(out, entries[i]->first, /*escape_html=*/true);
    out += ": ";
    common::AppendIndented(out, marshalEntry(entries[i]->second), "  ");
    if (i + 1 < entries.size()) out += ',';
    out += '\n';
  }
  out += "}\n";
  return out;
}

}  // namespace vesk::requirementfile
