// Small catalog records for the exceptionbook tests, built field by field.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "exceptionbook/exceptionbook.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace vesk::exceptionbook::testing_fixtures {

inline securitynfr::NFR Nfr(std::string key, std::string id, std::int64_t weight, std::string summary = "",
                            std::string domain = "") {
  securitynfr::NFR nfr;
  nfr.Key = std::move(key);
  nfr.ID = std::move(id);
  nfr.Weight = weight;
  nfr.Summary = std::move(summary);
  nfr.Domain = std::move(domain);
  nfr.Description = "description of " + nfr.Key;
  return nfr;
}

struct Marks {
  bool c = false;
  bool i = false;
  bool a = false;
};

inline requirementcatalog::Requirement Req(std::string id, Marks marks = {}, std::vector<std::string> threats = {}) {
  requirementcatalog::Requirement requirement;
  requirement.ID = std::move(id);
  requirement.Name = "name of " + requirement.ID;
  requirement.Family = requirement.ID.substr(0, 2);
  requirement.Confidentiality = marks.c ? "Yes" : "";
  requirement.Integrity = marks.i ? "Yes" : "";
  requirement.Availability = marks.a ? "Yes" : "";
  requirement.Threats = std::move(threats);
  return requirement;
}

// `json` is the appendix value of "References" as JSON text ("\"DORA Article 5\"", "5", "[]").
inline requirementcatalog::Requirement WithReferences(requirementcatalog::Requirement requirement,
                                                      std::string_view json) {
  auto value = json::ParseJson(json);
  if (value) requirement.Appendix.emplace("References", std::move(*value));
  return requirement;
}

inline std::string JsonText(std::string_view text) {
  std::string out;
  json::AppendJsonString(out, text, false);
  return out;
}

inline nfrlink::LinkRow Link(std::string key, std::string requirement, bool matched = true, std::string mapping = "") {
  nfrlink::LinkRow row;
  row.NFRKey = std::move(key);
  row.RequirementID = std::move(requirement);
  row.MappingRequirementID = mapping.empty() ? row.RequirementID : std::move(mapping);
  row.Matched = matched;
  return row;
}

inline Exercise Exceptions(std::vector<std::string> keys, std::vector<std::string> partial = {}) {
  Exercise exercise;
  exercise.Keys = std::move(keys);
  exercise.Partial = std::move(partial);
  return exercise;
}

inline Exercise Scoped(std::vector<std::string> scope, std::vector<std::string> keys,
                       std::vector<std::string> partial = {}) {
  Exercise exercise = Exceptions(std::move(keys), std::move(partial));
  exercise.Scope = std::move(scope);
  exercise.Scoped = true;
  return exercise;
}

// Four Security NFRs (one duplicate key, one blank key), three requirements
// and eight link rows: the shared fixture whose figures the tests work out by hand.
struct Catalog {
  std::vector<securitynfr::NFR> nfrs = {
      Nfr("N4", "NFR-4", 2), Nfr("N3", "10", 4), Nfr(" N1 ", "1", 5),
      Nfr("N2", "2", 3),     Nfr("N1", "99", 1),  // same trimmed key as " N1 ": ignored
      Nfr("  ", "0", 5),                          // blank key: no row
  };
  std::vector<requirementcatalog::Requirement> requirements = {
      Req("AC-1", {.c = true}, {"Spoofing", "Tampering"}),
      Req("AC-2", {.i = true, .a = true}, {"Tampering", " Phishing ", " "}),
      Req("SC-7", {.c = true}, {"spoofing"}),
  };
  std::vector<nfrlink::LinkRow> links = {
      Link("GHOST", "AC-1"),  // no Security NFR row: linked, counts nowhere
      Link("N4", "ZZ-9"),     // no requirement row
      Link("N3", "SC-7"),
      Link("N2", "SC-7", /*matched=*/false),  // never linked
      Link("N2", "AC-2"),
      Link("N1", "AC-2"),
      Link("N1", "AC-1", true, "AC-1.b"),  // same pair again, later by mapping: not linked
      Link("N1 ", "AC-1", true, "AC-1.a"),
  };
  Catalog() {
    links[1].RequirementName = "Ghost";
    links[1].RequirementFamily = "ZZ";
  }
};

// Threats that only a Unicode lower-casing puts in order, beside STRIDE ones:
// "Émeute" lower-cases to "émeute", so the others go "äx", "éa", "Émeute"
// (a byte-wise ASCII lower-casing would put "Émeute" first). N1 and N2 are
// excepted, each with one linked requirement.
struct AccentedThreatCatalog {
  std::vector<securitynfr::NFR> nfrs = {Nfr("N1", "1", 3), Nfr("N2", "2", 2)};
  std::vector<requirementcatalog::Requirement> requirements = {
      Req("AC-1", {.c = true}, {"Émeute", "éa", "Tampering", "äx"}),
      Req("AC-2", {.i = true}, {"éa", "Spoofing", "Émeute"}),
  };
  std::vector<nfrlink::LinkRow> links = {Link("N1", "AC-1"), Link("N2", "AC-2")};
  Exercise exercise = Exceptions({"N1", "N2"});

  static std::vector<std::string> OtherThreats() { return {"äx", "éa", "Émeute"}; }
};

// Shares whose exact fraction lies a hair below a half percent as a double:
// 11.5 of 20 (0.575 is stored as 0.57499999...) is 58%, and 3.5 of 7 is 50%.
// AC-1 (C and A, Spoofing) is linked from all six Security NFRs, in scope
// weight 20 with 5 partial + 1 + 4 + 4 = 11.5 excepted; AC-2 (I, Tampering)
// from a, b and g only, weight 7 with 2.5 + 1 = 3.5 excepted. The total is
// that of AC-1.
struct ShareCatalog {
  std::vector<securitynfr::NFR> nfrs = {Nfr("a", "1", 5), Nfr("b", "2", 1), Nfr("g", "3", 1),
                                        Nfr("c", "4", 4), Nfr("d", "5", 4), Nfr("e", "6", 5)};
  std::vector<requirementcatalog::Requirement> requirements = {
      Req("AC-1", {.c = true, .a = true}, {"Spoofing"}),
      Req("AC-2", {.i = true}, {"Tampering"}),
  };
  std::vector<nfrlink::LinkRow> links = {
      Link("a", "AC-1"), Link("b", "AC-1"), Link("g", "AC-1"), Link("c", "AC-1"), Link("d", "AC-1"),
      Link("e", "AC-1"), Link("a", "AC-2"), Link("b", "AC-2"), Link("g", "AC-2"),
  };
  Exercise exercise = Exceptions({"a", "b", "c", "d"}, {"a"});
};

}  // namespace vesk::exceptionbook::testing_fixtures
