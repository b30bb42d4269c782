#include "requirementcatalog/handler.hpp"

#include <fmt/format.h>

#include <ctime>
#include <map>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/json_read.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"
#include "requirementcatalog/handler_internal.hpp"
#include "requirementcatalog/record_internal.hpp"

namespace vesk::requirementcatalog {

using common::Error;
using common::JsonValue;
using common::JsonWriter;
using common::Result;
using common::Status;

namespace {

constexpr std::string_view kRebuildFailed = "failed to rebuild NFR-requirement links";

void WriteTexts(JsonWriter& w, const std::vector<std::string>& items) {
  w.BeginArray();
  for (const std::string& item : items) w.String(item);
  w.EndArray();
}

std::size_t TextsSize(const std::vector<std::string>& items) {
  std::size_t size = 0;
  for (const std::string& item : items) size += item.size() + 3;
  return size;
}

// Roughly the bytes of the list answer: the texts plus the fixed member names
// and punctuation of each record; escapes and the appendix may add to it.
std::size_t ListAnswerEstimate(const std::vector<Requirement>& records, bool slim) {
  constexpr std::size_t kRecordFrame = 512;
  std::size_t size = 2;
  for (const Requirement& r : records) {
    size += kRecordFrame + r.SourceKey.size() + r.ID.size() + r.Type.size() + r.Name.size() + r.Family.size() +
            TextsSize(r.Baselines) + TextsSize(r.Threats) + TextsSize(r.MappingBaselines.High) +
            TextsSize(r.MappingBaselines.Low) + TextsSize(r.MappingBaselines.Moderate) +
            TextsSize(r.MappingBaselines.Privacy);
    if (!slim) {
      size += r.Justification.size() + r.PotentiallyCommonInheritable.size() + r.Requirements.size() +
              r.Discussion.size();
    }
  }
  return size;
}

Status ReadBaselines(const JsonValue& v, Baselines& out) {
  if (v.IsNull()) return {};
  if (v.kind() != JsonValue::Kind::Object) return Error::New("mapping_baselines: want an object");
  if (auto s = common::ReadMember(v, "High", out.High); !s) return s;
  if (auto s = common::ReadMember(v, "Low", out.Low); !s) return s;
  if (auto s = common::ReadMember(v, "Moderate", out.Moderate); !s) return s;
  return common::ReadMember(v, "Privacy", out.Privacy);
}

// The editor's update body as a record; any unreadable body is one error.
Result<Requirement> ReadUpdateRequest(std::string_view body) {
  auto doc = common::ParseJson(body);
  if (!doc) return doc.error();
  Requirement r;
  if (doc->IsNull()) return r;
  if (doc->kind() != JsonValue::Kind::Object) return Error::New("want an object");
  bool confidentiality = false, integrity = false, availability = false;
  for (auto [name, out] : {std::pair{"source_key", &r.SourceKey}, {"type", &r.Type}, {"name", &r.Name},
                           {"justification", &r.Justification}, {"requirements", &r.Requirements},
                           {"discussion", &r.Discussion}}) {
    if (auto s = common::ReadMember(*doc, name, *out); !s) return s.error();
  }
  for (auto [name, out] : {std::pair{"confidentiality", &confidentiality}, {"integrity", &integrity},
                           {"availability", &availability}}) {
    if (auto s = common::ReadMember(*doc, name, *out); !s) return s.error();
  }
  if (auto s = common::ReadMember(*doc, "threats", r.Threats); !s) return s.error();
  if (const JsonValue* v = doc->Find("mapping_baselines")) {
    if (auto s = ReadBaselines(*v, r.MappingBaselines); !s) return s.error();
  }
  if (const JsonValue* v = doc->Find("appendix"); v != nullptr && !v->IsNull()) {
    if (v->kind() != JsonValue::Kind::Object) return Error::New("appendix: want an object");
    for (const auto& [title, value] : v->Members()) r.Appendix[title] = value;
  }
  r.Confidentiality = boolMarker(confidentiality);
  r.Integrity = boolMarker(integrity);
  r.Availability = boolMarker(availability);
  r.PotentiallyCommonInheritable.clear();
  return r;
}

}  // namespace

void writeRequirementJSON(JsonWriter& w, const Requirement& r) {
  w.BeginObject();
  w.Key("source_key");
  w.String(r.SourceKey);
  w.Key("id");
  w.String(r.ID);
  w.Key("type");
  w.String(r.Type);
  w.Key("name");
  w.String(r.Name);
  w.Key("family");
  w.String(r.Family);
  w.Key("baselines");
  WriteTexts(w, r.Baselines);
  w.Key("threats");
  WriteTexts(w, r.Threats);
  w.Key("mapping_baselines");
  w.BeginObject();
  w.Key("High");
  WriteTexts(w, r.MappingBaselines.High);
  w.Key("Low");
  WriteTexts(w, r.MappingBaselines.Low);
  w.Key("Moderate");
  WriteTexts(w, r.MappingBaselines.Moderate);
  w.Key("Privacy");
  WriteTexts(w, r.MappingBaselines.Privacy);
  w.EndObject();
  w.Key("confidentiality");
  w.String(r.Confidentiality);
  w.Key("integrity");
  w.String(r.Integrity);
  w.Key("availability");
  w.String(r.Availability);
  w.Key("justification");
  w.String(r.Justification);
  w.Key("potentially_common_inheritable");
  w.String(r.PotentiallyCommonInheritable);
  w.Key("requirements");
  w.String(r.Requirements);
  w.Key("discussion");
  w.String(r.Discussion);
  w.Key("appendix");
  if (r.Appendix.empty()) {
    w.Null();
  } else {
    w.BeginObject();
    for (const auto& [title, value] : r.Appendix) {
      w.Key(title);
      requirementfile::WriteAppendixValue(w, value);
    }
    w.EndObject();
  }
  w.EndObject();
}

std::shared_ptr<Handler> NewHandler(Service service, std::shared_ptr<linkBuilder> links) {
  (void)detailShell();
  (void)databasePage();
  (void)editorPage();
  return std::make_shared<Handler>(std::move(service), std::move(links));
}

http::Response Handler::ListRequirements(http::Request& request) {
  auto records = service_.List(request.query.Get("search").value_or(""), request.query.Get("baseline").value_or(""),
                               request.query.Get("cia").value_or(""));
  if (!records) return http::JsonError(500, "failed to list requirements");
  bool slim = request.query.Get("slim") == "1";
  JsonWriter w;
  // The answer runs to megabytes; growing it by doubling copies it over and over.
  w.Reserve(ListAnswerEstimate(*records, slim));
  w.BeginArray();
  for (const Requirement& r : *records) writeRequirementJSON(w, slim ? slimRequirement(r) : r);
  w.EndArray();
  return http::Json(200, std::move(w).str());
}

http::Response Handler::GetRequirement(http::Request& request) {
  std::string_view id = common::Trim(request.Param("requirementID"));
  if (id.empty()) return http::JsonError(400, "requirementID is required");
  auto found = service_.Get(id);
  if (!found) {
    return found.error().Is(ErrRequirementNotFound) ? http::JsonError(404, "requirement not found")
                                                     : http::JsonError(500, "failed to load requirement");
  }
  JsonWriter w;
  writeRequirementJSON(w, *found);
  return http::Json(200, std::move(w).str());
}

http::Response Handler::ListFamilies(http::Request&) {
  auto families = service_.ListFamilies();
  if (!families) return http::JsonError(500, "failed to load requirement families");
  JsonWriter w;
  w.BeginArray();
  for (const Family& f : *families) {
    w.BeginObject();
    w.Key("family");
    w.String(f.Family);
    w.Key("name");
    w.String(f.Name);
    w.EndObject();
  }
  w.EndArray();
  return http::Json(200, std::move(w).str());
}

http::Response Handler::FamilyJSONData(http::Request& request) {
  auto records = service_.ListByFamily(request.query.Get("family").value_or(""));
  if (!records) return http::JsonError(500, "failed to load requirements");
  // A key that several records share goes to the last of them, as a map assignment would.
  std::map<std::string, requirementfile::Entry> entries;
  for (const Requirement& r : *records) {
    auto [key, entry] = FileEntry(r);
    entries[key] = std::move(entry);
  }
  JsonWriter w;
  w.BeginObject();
  for (const auto& [key, entry] : entries) {
    w.Key(key);
    requirementfile::WriteEntry(w, entry);
  }
  w.EndObject();
  return http::Json(200, std::move(w).str());
}

http::Response Handler::ExportRequirementsJSON(http::Request&) {
  auto file = service_.ExportJSON();
  if (!file) return http::JsonError(500, "failed to export the requirement catalog");
  if (file->Count == 0) return http::JsonError(404, "the requirement catalog is empty: there is nothing to export");
  http::Response response = http::Json(200, std::move(file->Bytes));
  response.headers.Set("Content-Disposition", fmt::format("attachment; filename=\"nist_requirements-{}.json\"", common::FormatNow("%Y%m%d-%H%M%S", common::Zone::Local)));
  response.headers.Set("X-Record-Count", std::to_string(file->Count));
  response.headers.Set("Cache-Control", "no-store");
  return response;
}

http::Response Handler::ImportRequirements(http::Request& request) {
  auto upload = nfrlink::ReadCatalogUpload(request);
  if (auto* refused = std::get_if<nfrlink::UploadRefusal>(&upload)) return http::JsonError(refused->status, refused->message);
  auto imported = service_.Import(std::get<std::string>(upload));
  if (!imported) {
    if (imported.error().Is(ErrNotNISTRequirement)) return http::JsonError(400, imported.error().Message());
    return http::JsonError(500, "import failed and was rolled back: " + imported.error().Message());
  }
  // Members in byte order of their names.
  JsonWriter w;
  w.BeginObject();
  w.Key("added");
  w.Int(imported->Added);
  w.Key("imported");
  w.Int(imported->Imported);
  if (links_) {
    if (auto s = links_->Rebuild(); !s) {
      return http::JsonError(500, "the requirements were imported, but linking the NFRs to them failed: " + s.error().Message());
    }
    auto counts = links_->Counts();
    if (!counts) {
      return http::JsonError(500, "the requirements were imported and linked, but the links could not be counted: " +
                           counts.error().Message());
    }
    w.Key("links");
    w.BeginObject();
    w.Key("matched");
    w.Int(counts->Matched);
    w.Key("unmatched");
    w.Int(counts->Unmatched);
    w.Key("unmapped");
    w.Int(counts->Unmapped);
    w.EndObject();
  }
  w.Key("removed");
  w.Int(imported->Removed);
  w.EndObject();
  return http::Json(200, std::move(w).str());
}

http::Response Handler::UpdateRequirement(http::Request& request) {
  auto record = ReadUpdateRequest(request.body);
  if (!record) return http::JsonError(400, "invalid JSON body");
  std::string_view id = request.Param("requirementID");
  // Refused here, before storage, on every engine: PostgreSQL would cut a
  // text at a NUL, and a deep appendix makes every written form huge.
  if (id.find('\0') != std::string_view::npos) {
    return http::JsonError(400, fmt::format("entry {}: the requirementID holds a NUL character", common::Quote(id)));
  }
  if (auto s = checkUpdateTexts(*record); !s) {
    return http::JsonError(400, fmt::format("entry {}: {}", common::Quote(id), s.error().Message()));
  }
  auto stored = service_.Update(id, std::move(*record));
  if (!stored) {
    const std::string& message = stored.error().Message();
    return http::JsonError(common::ToLower(message).find("required") != std::string::npos ? 400 : 500, message);
  }
  if (links_) {
    if (auto s = links_->Rebuild(); !s) return http::JsonError(500, kRebuildFailed);
  }
  JsonWriter w;
  writeRequirementJSON(w, *stored);
  return http::Json(200, std::move(w).str());
}

http::Response Handler::DeleteRequirement(http::Request& request) {
  if (auto s = service_.Delete(request.Param("requirementID")); !s) {
    return s.error().Is(ErrRequirementNotFound) ? http::JsonError(404, "requirement not found") : http::JsonError(500, s.error().Message());
  }
  if (links_) {
    if (auto s = links_->Rebuild(); !s) return http::JsonError(500, kRebuildFailed);
  }
  return http::Empty(204);
}

}  // namespace vesk::requirementcatalog
