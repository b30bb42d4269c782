/*
 * Turns requests for the link table into calls on the shared Service and writes the results as
 * JSON. Request bodies are parsed here, but the rules for a valid override stay in the service,
 * whose error kind decides between a client and a server status. The two handlers that change
 * overrides write first and rebuild second, because the rebuild reads the overrides back from the
 * database.
 */
#include "nfrlink/handler.hpp"

#include "common/unicode.hpp"
#include "db/db.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace vesk::nfrlink {

using common::Result;
using json::JsonWriter;

namespace {

constexpr std::string_view kRebuildFailed = "failed to rebuild NFR-requirement links";

// Writes one row as an object with its members in LinkRow's order. The first element fixes the
// pair type for the braced ones after it, and the pointers spare copies of the texts.
void WriteRow(JsonWriter& w, const LinkRow& r) {
  w.BeginObject();
  for (auto [name, value] : {std::pair{"nfr_key", &r.NFRKey},
                             {"nfr_id", &r.NFRID},
                             {"nfr_summary", &r.NFRSummary},
                             {"nfr_domain", &r.NFRDomain},
                             {"nist_mapping_raw", &r.NISTMappingRaw},
                             {"mapping_requirement_id", &r.MappingRequirementID},
                             {"requirement_id", &r.RequirementID},
                             {"requirement_name", &r.RequirementName},
                             {"requirement_family", &r.RequirementFamily}}) {
    w.Key(name);
    w.String(*value);
  }
  w.Key("matched");
  w.Bool(r.Matched);
  w.Key("override_applied");
  w.Bool(r.OverrideApplied);
  w.EndObject();
}

// A body of JSON null gives an empty Override rather than an error, so the caller hears the
// service's "nfr_key is required" and not "invalid JSON body".
Result<Override> ReadOverrideRequest(std::string_view body) {
  auto doc = json::ParseObjectOrNull(body);
  if (!doc) return doc.error();
  Override o;
  if (doc->IsNull()) return o;
  for (auto [name, out] : {std::pair{"nfr_key", &o.NFRKey},
                           {"mapping_requirement_id", &o.MappingRequirementID},
                           {"override_requirement_id", &o.OverrideRequirementID}}) {
    if (auto s = json::ReadMember(*doc, name, *out); !s) return s.error();
  }
  if (auto s = json::ReadMember(*doc, "matched", o.Matched); !s) return s.error();
  return o;
}

}  // namespace

std::shared_ptr<Handler> NewHandler(std::shared_ptr<Service> service) {
  (void)linkPage();
  return std::make_shared<Handler>(std::move(service));
}

http::Response Handler::ListLinkRows(http::Request& request) {
  // A missing parameter counts as false; "TRUE" switches the filter on, while "1" or "yes" leaves
  // it off.
  bool only_unmatched = common::EqualFold(request.query.Get("onlyUnmatched").value_or("false"), "true");
  auto rows = service_->List(request.query.Get("search").value_or(""), only_unmatched);
  if (!rows) return http::JsonError(500, "failed to list NFR-requirement links");
  JsonWriter w;
  w.BeginArray();
  for (const LinkRow& r : *rows) WriteRow(w, r);
  w.EndArray();
  return http::Json(200, std::move(w).str());
}

http::Response Handler::ListOverrides(http::Request&) {
  auto overrides = service_->ListOverrides();
  if (!overrides) return http::JsonError(500, "failed to list overrides");
  JsonWriter w;
  w.BeginArray();
  for (const Override& o : *overrides) {
    w.BeginObject();
    for (auto [name, value] : {std::pair{"nfr_key", &o.NFRKey},
                               {"mapping_requirement_id", &o.MappingRequirementID},
                               {"override_requirement_id", &o.OverrideRequirementID}}) {
      w.Key(name);
      w.String(*value);
    }
    w.Key("matched");
    w.Bool(o.Matched);
    w.EndObject();
  }
  w.EndArray();
  return http::Json(200, std::move(w).str());
}

http::Response Handler::SetOverride(http::Request& request) {
  auto o = ReadOverrideRequest(request.body);
  if (!o) return http::JsonError(400, "invalid JSON body");
  if (auto s = service_->SetOverride(*o); !s) {
    // A storage failure is the server's fault, not the caller's input.
    return http::JsonError(s.error().Is(ErrInvalidOverride) ? 400 : 500, s.error().Message());
  }
  // Reached only once the override is stored; a failure here does not take it back, and the next
  // rebuild that completes applies it.
  if (auto s = service_->Rebuild(); !s) return http::JsonError(500, kRebuildFailed);
  return http::Empty(204);
}

http::Response Handler::DeleteOverride(http::Request& request) {
  // A pair without an override answers 404 and skips the rebuild, as nothing has changed that the
  // links depend on.
  if (auto s = service_->DeleteOverride(request.Param("nfrKey"), request.Param("mappingRequirementID")); !s) {
    return http::JsonError(s.error().Is(db::ErrNoRows) ? 404 : 500, s.error().Message());
  }
  if (auto s = service_->Rebuild(); !s) return http::JsonError(500, kRebuildFailed);
  return http::Empty(204);
}

http::Response Handler::Rebuild(http::Request&) {
  if (auto s = service_->Rebuild(); !s) return http::JsonError(500, kRebuildFailed);
  return http::Json(200, R"({"ok":true})");
}

}  // namespace vesk::nfrlink
