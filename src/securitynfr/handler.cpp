/*
 * Answers the catalog's JSON requests: a handler reads query, route or body, calls the service and
 * turns the result or error into a status and a JSON text. Bodies are parsed completely before the
 * service is called, so a malformed one changes nothing. Update and deletion pass their success
 * answer through Rebuilt, a weight change does not. Export and import of the file are left to the
 * CatalogHandler base, which takes its wording from kTexts.
 */
#include "securitynfr/handler.hpp"
#include "securitynfr/handler_internal.hpp"
#include "securitynfr/record_internal.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <variant>

#include "common/text.hpp"
#include "common/unicode.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace vesk::securitynfr {

using common::Result;
using json::JsonValue;
using json::JsonWriter;

namespace {

constexpr catalogfile::CatalogTexts kTexts = {
    .refusal = &ErrNotSecurityNFRFile,
    .file_stem = "security_nfrs",
    .export_failed = "failed to export the Security NFR catalog",
    .export_empty = "the Security NFR catalog is empty: there is nothing to export",
    .linking_failed = "the Security NFRs were imported, but linking them to the requirements failed: ",
    .counting_failed = "the Security NFRs were imported and linked, but the links could not be counted: ",
};

// Members come in a fixed order: key, the texts in the order of kTextMembers, weight.
// ReadUpdateRequest walks the same table, so a text added there is both written and read.
void WriteNFR(JsonWriter& w, const NFR& n) {
  w.BeginObject();
  w.Key("key");
  w.String(n.Key);
  for (auto [name, member] : kTextMembers) {
    w.Key(name);
    w.String(n.*member);
  }
  w.Key("weight");
  w.Int(n.Weight);
  w.EndObject();
}

std::string NFRJSON(const NFR& n) {
  JsonWriter w;
  WriteNFR(w, n);
  return std::move(w).str();
}

// The members of the update body; a weight of nullopt was not given.
struct UpdateRequest {
  // Its Weight is filled in by UpdateNFR after the range test, and the key travels separately as a
  // route parameter.
  NFR nfr;
  std::optional<std::int64_t> weight;
};

// Reads "weight" when given and not null; a wrong type fails the whole body.
common::Status ReadWeight(const JsonValue& doc, std::optional<std::int64_t>& out) {
  const JsonValue* v = doc.Find("weight");
  // Succeeds with `out` unset, so the caller decides what a missing weight means: UpdateNFR passes
  // on 0, SetNFRWeight refuses.
  if (v == nullptr || v->IsNull()) return {};
  // Read into a local first, so that a wrong type leaves `out` unset.
  std::int64_t weight = 0;
  if (auto s = json::ReadValue(*v, "weight", weight); !s) return s;
  out = weight;
  return {};
}

// A body of null succeeds with empty texts and no weight. The first member of a wrong type ends
// the reading with its error.
Result<UpdateRequest> ReadUpdateRequest(std::string_view body) {
  auto doc = json::ParseObjectOrNull(body);
  if (!doc) return doc.error();
  UpdateRequest req;
  if (doc->IsNull()) return req;
  for (auto [name, member] : kTextMembers) {
    if (auto s = json::ReadMember(*doc, name, req.nfr.*member); !s) return s.error();
  }
  if (auto s = ReadWeight(*doc, req.weight); !s) return s.error();
  return req;
}

}  // namespace

Handler::Handler(Service service, std::shared_ptr<linkBuilder> links)
    : CatalogHandler(std::move(service), std::move(links), kTexts) {}

std::shared_ptr<Handler> NewHandler(Service service, std::shared_ptr<linkBuilder> links) {
  (void)detailShell();
  (void)listPage();
  (void)editorPage();
  return std::make_shared<Handler>(std::move(service), std::move(links));
}

// A filter missing from the query is passed on as empty text.
http::Response Handler::ListNFRs(http::Request& request) {
  auto nfrs = service_.List(request.query.Get("search").value_or(""), request.query.Get("domain").value_or(""));
  if (!nfrs) return http::JsonError(500, "failed to list security NFRs");
  JsonWriter w;
  w.BeginArray();
  for (const NFR& n : *nfrs) WriteNFR(w, n);
  w.EndArray();
  return http::Json(200, std::move(w).str());
}

http::Response Handler::ListDomains(http::Request&) {
  auto nfrs = service_.List("", "");
  if (!nfrs) return http::JsonError(500, "failed to load domains");
  // The set drops repeats and gives the byte order. Trimming comes first, so "Access " and
  // "Access" are one domain, while "access" stays another.
  std::set<std::string> domains;
  for (const NFR& n : *nfrs) {
    std::string_view domain = common::Trim(n.Domain);
    if (!domain.empty()) domains.emplace(domain);
  }
  JsonWriter w;
  w.BeginArray();
  for (const std::string& d : domains) w.String(d);
  w.EndArray();
  return http::Json(200, std::move(w).str());
}

http::Response Handler::NFRJSONData(http::Request& request) {
  auto nfrs = service_.List("", request.query.Get("domain").value_or(""));
  if (!nfrs) return http::JsonError(500, "failed to load security NFRs");
  // Holds views and pointers into *nfrs, which must stay alive and unchanged until the writing is
  // done. The map gives the keys in byte order; if a key came twice, the later record would be
  // written.
  std::map<std::string_view, const NFR*> by_key;
  for (const NFR& n : *nfrs) by_key[n.Key] = &n;
  JsonWriter w;
  w.BeginObject();
  for (const auto& [key, n] : by_key) {
    w.Key(key);
    w.BeginObject();
    // Only the first pair names its type; the element type of the list is deduced from it and the
    // braces after it follow. These labels are independent of kTextMembers, so a new field has to
    // be added here by hand.
    for (auto [name, value] : {std::pair{"Summary", &n->Summary},
                               {"ID", &n->ID},
                               {"Issue Type", &n->IssueType},
                               {"Description", &n->Description},
                               {"NIST Mapping", &n->NISTMapping},
                               {"Additional Details", &n->AdditionalDetails},
                               {"Implementation", &n->Implementation},
                               {"Domain", &n->Domain}}) {
      w.Key(name);
      w.String(*value);
    }
    // The file omits a zero weight; a stored record always has one from 1 to 5.
    if (n->Weight != 0) {
      w.Key("Weight");
      w.Int(n->Weight);
    }
    w.EndObject();
  }
  w.EndObject();
  return http::Json(200, std::move(w).str());
}

http::Response Handler::ExportNFRsJSON(http::Request&) { return ExportFile(); }

http::Response Handler::ImportNFRs(http::Request& request) { return ImportFile(request); }

// Tests body, weight, key and texts in that order and calls the service only when all pass, so a
// request refused by them stores nothing.
http::Response Handler::UpdateNFR(http::Request& request) {
  auto req = ReadUpdateRequest(request.body);
  if (!req) return http::JsonError(400, "invalid JSON body");
  // Only a given weight is tested; a missing or null one becomes 0 on the next line and goes to
  // the service untested.
  if (req->weight && !ValidWeight(*req->weight)) return http::JsonError(400, ErrWeightOutOfRange.Message());
  req->nfr.Weight = req->weight.value_or(0);
  std::string_view key = request.Param("key");
  // Refused here, before storage, on every engine: PostgreSQL would cut a
  // text at a NUL.
  if (key.find('\0') != std::string_view::npos) {
    return http::JsonError(400, fmt::format("entry {}: the key holds a NUL character", common::Quote(key)));
  }
  // Must run before req->nfr is moved into the service below.
  if (auto s = checkUpdateTexts(req->nfr); !s) {
    return http::JsonError(400, fmt::format("entry {}: {}", common::Quote(key), s.error().Message()));
  }
  auto stored = service_.Update(key, std::move(req->nfr));
  if (!stored) {
    const std::string& message = stored.error().Message();
    // A message with "required" in any letter case counts as the caller's mistake: "Key is
    // required" would give 400, "disk full" 500. Rewording such an error in the service therefore
    // changes the status.
    bool refusal =
        common::ToLower(message).find("required") != std::string::npos || stored.error().Is(ErrWeightOutOfRange);
    return http::JsonError(refusal ? 400 : 500, message);
  }
  // Failures have returned by now, so links are rebuilt only after a stored change. The answer
  // shows the record as the service returned it, not as it was sent.
  return Rebuilt(http::Json(200, NFRJSON(*stored)));
}

http::Response Handler::SetNFRWeight(http::Request& request) {
  auto doc = json::ParseObjectOrNull(request.body);
  std::optional<std::int64_t> weight;
  // A body of null passes this test without a weight and is refused on the next line with the
  // range message, as is {"weight": null}. A weight of the wrong type is refused here.
  if (!doc || (!doc->IsNull() && !ReadWeight(*doc, weight))) return http::JsonError(400, "invalid JSON body");
  if (!weight) return http::JsonError(400, ErrWeightOutOfRange.Message());
  // The range is not tested here, unlike in UpdateNFR: the service reports it, and the error
  // becomes a 400 below.
  auto stored = service_.SetWeight(request.Param("key"), *weight);
  if (!stored) {
    if (stored.error().Is(ErrWeightOutOfRange)) return http::JsonError(400, ErrWeightOutOfRange.Message());
    if (stored.error().Is(ErrNFRNotFound)) return http::JsonError(404, ErrNFRNotFound.Message());
    // Other failures get this fixed text, while UpdateNFR and DeleteNFR pass on the service's
    // message.
    return http::JsonError(500, "failed to set the weight");
  }
  return http::Json(200, NFRJSON(*stored));
}

// A record that is not found gives 404 without touching the links; only a finished deletion goes
// through Rebuilt.
http::Response Handler::DeleteNFR(http::Request& request) {
  if (auto s = service_.Delete(request.Param("key")); !s) {
    return s.error().Is(ErrNFRNotFound) ? http::JsonError(404, ErrNFRNotFound.Message())
                                        : http::JsonError(500, s.error().Message());
  }
  return Rebuilt(http::Empty(204));
}

}  // namespace vesk::securitynfr
