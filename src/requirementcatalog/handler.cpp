/*
 * Turns HTTP requests on the requirement catalog into service_ calls and writes the results as
 * JSON. Single records and lists go out through writeRequirementJSON, while the family view goes
 * through FileEntry to get catalog-file entries. An update is parsed and checked before service_
 * sees it, and the success answers of update and delete pass through Rebuilt. Import and export of
 * the catalog file are handed to the base class.
 */
#include "requirementcatalog/handler.hpp"

#include <fmt/format.h>

#include <initializer_list>
#include <map>

#include "common/text.hpp"
#include "common/unicode.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "requirementcatalog/handler_internal.hpp"
#include "requirementcatalog/record_internal.hpp"

namespace vesk::requirementcatalog {

using common::Error;
using common::Result;
using common::Status;
using json::JsonValue;
using json::JsonWriter;

namespace {

// The wording that the shared catalog handler needs for this catalog. It has static storage, so it
// outlives any handler, whether the base class copies it or keeps a reference.
constexpr catalogfile::CatalogTexts kTexts = {
    .refusal = &ErrNotNISTRequirement,
    .file_stem = "nist_requirements",
    .export_failed = "failed to export the requirement catalog",
    .export_empty = "the requirement catalog is empty: there is nothing to export",
    .linking_failed = "the requirements were imported, but linking the NFRs to them failed: ",
    .counting_failed = "the requirements were imported and linked, but the links could not be counted: ",
};

void WriteTexts(JsonWriter& w, const std::vector<std::string>& items) {
  w.BeginArray();
  for (const std::string& item : items) w.String(item);
  w.EndArray();
}

// The 3 stands for the two quotes and the comma around each item: {"AC-1", "AC-2"} counts as 4 + 3
// + 4 + 3 = 14. The list's brackets fall under the record frame.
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
    // The three flags are left out of the sum because they are short, and the record frame leaves
    // room for them.
    size += kRecordFrame + r.SourceKey.size() + r.ID.size() + r.Type.size() + r.Name.size() + r.Family.size() +
            TextsSize(r.Baselines) + TextsSize(r.Threats) + TextsSize(r.MappingBaselines.High) +
            TextsSize(r.MappingBaselines.Low) + TextsSize(r.MappingBaselines.Moderate) +
            TextsSize(r.MappingBaselines.Privacy);
    // slimRequirement empties these four texts, so counting them for a slim answer would reserve
    // memory that is not used.
    if (!slim) {
      size +=
          r.Justification.size() + r.PotentiallyCommonInheritable.size() + r.Requirements.size() + r.Discussion.size();
    }
  }
  return size;
}

// An explicit null leaves the lists as they were, which is empty for a new record. Reading stops
// at the first bad member with the earlier lists already filled, so a caller must drop the record
// on error, as ReadUpdateRequest does.
Status ReadBaselines(const JsonValue& v, Baselines& out) {
  if (v.IsNull()) return {};
  if (v.kind() != JsonValue::Kind::Object) return Error::New("mapping_baselines: want an object");
  if (auto s = json::ReadMember(v, "High", out.High); !s) return s;
  if (auto s = json::ReadMember(v, "Low", out.Low); !s) return s;
  if (auto s = json::ReadMember(v, "Moderate", out.Moderate); !s) return s;
  return json::ReadMember(v, "Privacy", out.Privacy);
}

// The editor's update body as a record; any unreadable body is one error.
Result<Requirement> ReadUpdateRequest(std::string_view body) {
  auto doc = json::ParseObjectOrNull(body);
  if (!doc) return doc.error();
  Requirement r;
  // A null body is accepted as a record with nothing set, and the flags then stay empty, just as
  // three false values would leave them.
  if (doc->IsNull()) return r;
  bool confidentiality = false, integrity = false, availability = false;
  for (auto [name, out] : {std::pair{"source_key", &r.SourceKey},
                           {"type", &r.Type},
                           {"name", &r.Name},
                           {"justification", &r.Justification},
                           {"requirements", &r.Requirements},
                           {"discussion", &r.Discussion}}) {
    if (auto s = json::ReadMember(*doc, name, *out); !s) return s.error();
  }
  // The body carries the flags as booleans but the record stores them as text, so they are read
  // into locals first and converted at the end: true becomes "Yes" and false becomes empty text.
  for (auto [name, out] :
       {std::pair{"confidentiality", &confidentiality}, {"integrity", &integrity}, {"availability", &availability}}) {
    if (auto s = json::ReadMember(*doc, name, *out); !s) return s.error();
  }
  if (auto s = json::ReadMember(*doc, "threats", r.Threats); !s) return s.error();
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
  // The body's potentially_common_inheritable member is not read, so this text goes to the service
  // empty whatever the client sent. The same holds for id, family and baselines, which are also
  // left unread.
  r.PotentiallyCommonInheritable.clear();
  return r;
}

}  // namespace

void writeRequirementJSON(JsonWriter& w, const Requirement& r) {
  using Texts = std::initializer_list<std::pair<const char*, const std::string*>>;
  using Lists = std::initializer_list<std::pair<const char*, const std::vector<std::string>*>>;
  // The helpers take pointers, so long texts are not copied on their way to the writer. The
  // pointers are used only during the call, while r is alive.
  auto texts = [&w](Texts members) {
    for (const auto& [name, text] : members) {
      w.Key(name);
      w.String(*text);
    }
  };
  auto lists = [&w](Lists members) {
    for (const auto& [name, list] : members) {
      w.Key(name);
      WriteTexts(w, *list);
    }
  };
  w.BeginObject();
  texts({{"source_key", &r.SourceKey}, {"id", &r.ID}, {"type", &r.Type}, {"name", &r.Name}, {"family", &r.Family}});
  lists({{"baselines", &r.Baselines}, {"threats", &r.Threats}});
  w.Key("mapping_baselines");
  w.BeginObject();
  lists({{"High", &r.MappingBaselines.High},
         {"Low", &r.MappingBaselines.Low},
         {"Moderate", &r.MappingBaselines.Moderate},
         {"Privacy", &r.MappingBaselines.Privacy}});
  // The inner object must be closed here, or the members that follow would land inside
  // mapping_baselines.
  w.EndObject();
  texts({{"confidentiality", &r.Confidentiality},
         {"integrity", &r.Integrity},
         {"availability", &r.Availability},
         {"justification", &r.Justification},
         {"potentially_common_inheritable", &r.PotentiallyCommonInheritable},
         {"requirements", &r.Requirements},
         {"discussion", &r.Discussion}});
  // An empty appendix is still passed to WriteAppendix, because the key just written needs a
  // value. appendixJSONString differs here and gives empty text instead.
  w.Key("appendix");
  requirementfile::WriteAppendix(w, r.Appendix);
  w.EndObject();
}

Handler::Handler(Service service, std::shared_ptr<linkBuilder> links)
    : CatalogHandler(std::move(service), std::move(links), kTexts) {}

// The three page calls are made for their side effect alone, and their results are dropped. Code
// that constructs a Handler directly skips this and leaves the building to the first page request.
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
  // Only the exact text "1" asks for slim records; a missing parameter or slim=true gives full
  // ones.
  bool slim = request.query.Get("slim") == "1";
  JsonWriter w;
  // The answer runs to megabytes; growing it by doubling copies it over and over.
  w.Reserve(ListAnswerEstimate(*records, slim));
  w.BeginArray();
  // A slim record keeps each member of the full one, with the long texts and the appendix empty,
  // so clients read one shape in both cases.
  for (const Requirement& r : *records) writeRequirementJSON(w, slim ? slimRequirement(r) : r);
  w.EndArray();
  return http::Json(200, std::move(w).str());
}

http::Response Handler::GetRequirement(http::Request& request) {
  std::string_view id = common::Trim(request.Param("requirementID"));
  if (id.empty()) return http::JsonError(400, "requirementID is required");
  auto found = service_.Get(id);
  if (!found) {
    // Only the not-found error becomes a 404. Any other failure gets a fixed text, which keeps the
    // underlying message out of the answer.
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
    // The pair is taken by value and not as const, so that the entry can be moved into the map
    // rather than copied.
    auto [key, entry] = FileEntry(r);
    entries[key] = std::move(entry);
  }
  JsonWriter w;
  w.BeginObject();
  // The map yields its keys in byte order, so "AC-10" comes before "AC-2", unlike the order that
  // requirementid::Less gives exportFile.
  for (const auto& [key, entry] : entries) {
    w.Key(key);
    requirementfile::WriteEntry(w, entry);
  }
  w.EndObject();
  return http::Json(200, std::move(w).str());
}

// The request is not passed on, so the query filters that ExportRequirements honours have no
// effect here.
http::Response Handler::ExportRequirementsJSON(http::Request&) { return ExportFile(); }

http::Response Handler::ImportRequirements(http::Request& request) { return ImportFile(request); }

http::Response Handler::UpdateRequirement(http::Request& request) {
  auto record = ReadUpdateRequest(request.body);
  if (!record) return http::JsonError(400, "invalid JSON body");
  std::string_view id = request.Param("requirementID");
  // Refused here, before storage, on every engine: PostgreSQL would cut a
  // text at a NUL, and a deep appendix makes every written form huge.
  if (id.find('\0') != std::string_view::npos) {
    return http::JsonError(400, fmt::format("entry {}: the requirementID holds a NUL character", common::Quote(id)));
  }
  // This covers the texts of the body. The identifier comes from the path and is not in the
  // record, which is why it has its own check above.
  if (auto s = checkUpdateTexts(*record); !s) {
    return http::JsonError(400, fmt::format("entry {}: {}", common::Quote(id), s.error().Message()));
  }
  auto stored = service_.Update(id, std::move(*record));
  if (!stored) {
    const std::string& message = stored.error().Message();
    // The status hangs on the wording of the error: a message such as "Name is required" gives 400
    // and one without that word gives 500. Rewording a service error can thus change the status
    // clients see.
    return http::JsonError(common::ToLower(message).find("required") != std::string::npos ? 400 : 500, message);
  }
  JsonWriter w;
  // The answer shows the record that the service returned, not the one that was sent, which has
  // been moved from by now.
  writeRequirementJSON(w, *stored);
  return Rebuilt(http::Json(200, std::move(w).str()));
}

http::Response Handler::DeleteRequirement(http::Request& request) {
  if (auto s = service_.Delete(request.Param("requirementID")); !s) {
    return s.error().Is(ErrRequirementNotFound) ? http::JsonError(404, "requirement not found")
                                                : http::JsonError(500, s.error().Message());
  }
  // Reached only after a successful delete, so a refused or failed one does not go through
  // Rebuilt.
  return Rebuilt(http::Empty(204));
}

}  // namespace vesk::requirementcatalog
