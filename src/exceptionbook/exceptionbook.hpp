// The exceptions exercise: which Security NFRs are in scope and excepted, its
// evaluation against the three catalogs, the report figures and texts drawn
// from it, and the DORA and RTS citations that the excepted links reach.
//
//   Exercise exercise = ExerciseFromQuery(query);          // ?scope=..&key=..&partial=..
//   ExerciseReport report = ReportFor(nfrs, links, requirements, exercise);
//   for (const SummarySection& section : Summary(report.Result)) ...
//   DORAReport dora = DORAReportFor(nfrs, links, requirements, exercise);
//
// Every operation here is pure and cannot fail: the catalogs come in as lists,
// nothing is stored, and any number of callers may run at the same time.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nfrlink/nfrlink.hpp"
#include "requirementcatalog/requirementcatalog.hpp"
#include "securitynfr/securitynfr.hpp"
#include "xlsx/xlsx.hpp"

namespace vesk::exceptionbook {

// ---------------------------------------------------------------------------
// The exercise

// The user's choice over the Security NFR catalog, taken as given: keys are
// trimmed when evaluated, nothing else is checked.
struct Exercise {
  std::vector<std::string> Keys;                             // the excepted Security NFRs ("key", every value)
  std::vector<std::string> Scope;                            // the Security NFRs in scope ("scope", every value)
  bool Scoped = false;                                       // false: everything is in scope and Scope is not read
  std::vector<std::string> Partial;                          // the partial exceptions ("partial", every value)
  std::map<std::string, std::string> Descriptions;           // a partial exception's description by key
  std::optional<std::chrono::system_clock::time_point> Now;  // read only by the workbook
};

// The exercise of a report page's decoded query: every "key", "scope" and
// "partial" value in order; Scoped when any "scope" parameter is present,
// even an empty one. Other parameters are ignored.
Exercise ExerciseFromQuery(const std::vector<std::pair<std::string, std::string>>& query);

// The six STRIDE threats, which lead every threat list in this order.
inline constexpr std::array<std::string_view, 6> strideThreats = {
    "Spoofing", "Tampering", "Repudiation", "Information Disclosure", "Denial of Service", "Elevation of Privilege",
};

// ---------------------------------------------------------------------------
// Figures

// The weight that touches one mark, one threat or the whole scope.
struct WeightedCoverage {
  double Excepted = 0;     // selected weight times factor: always a whole multiple of 0.5
  std::int64_t Scope = 0;  // in-scope weight

  // Excepted per Scope as a whole percentage, a half going up; 0 when Scope
  // is 0 or less. Exact: 11.5 of 20 is 58, 3.5 of 7 is 50.
  std::int64_t Share() const;
};

// One threat's figures.
struct ThreatCount {
  std::string Threat;
  std::int64_t Requirements = 0;  // missed requirements that carry the threat
  WeightedCoverage Weight;        // in-scope Security NFRs that touch the threat
};

// How many Security NFRs of one weight are in scope and selected.
struct WeightCount {
  std::int64_t Weight = 0;  // 1 to 5
  std::int64_t Scope = 0;
  std::int64_t Selected = 0;
};

// The figures of an evaluated exercise.
struct Result {
  std::int64_t Catalog = 0;  // Security NFR rows (distinct non-blank keys)
  std::int64_t InScope = 0;
  std::int64_t Selected = 0;     // the exceptions, full and partial
  std::int64_t MissedCount = 0;  // distinct identifiers reached by an excepted link, listed or not
  std::int64_t MissedC = 0;      // missed requirement rows with a confidentiality mark
  std::int64_t MissedI = 0;
  std::int64_t MissedA = 0;
  WeightedCoverage C;
  WeightedCoverage I;
  WeightedCoverage A;
  std::vector<ThreatCount> Threats;  // one per entry of the threat list, in its order
  WeightedCoverage Total;            // every in-scope Security NFR
  std::vector<WeightCount> Weights;  // exactly five, for the weights 1 to 5
};

// ---------------------------------------------------------------------------
// The report

// One excepted Security NFR.
struct Exception {
  std::string Key;      // trimmed
  std::string ID;       // trimmed
  std::string Summary;  // as stored
  std::string Domain;   // trimmed
  std::int64_t Weight = 0;
  bool Partial = false;
};

// One missed requirement; Name and Family from the link row when not Listed.
struct MissedRequirement {
  std::string ID;  // the link row's trimmed requirement identifier
  std::string Name;
  std::string Family;
  bool Confidentiality = false;
  bool Integrity = false;
  bool Availability = false;
  bool Listed = false;  // the identifier has a requirement row
};

// The figures with the exceptions, heaviest first, and the missed
// requirements in natural order.
struct ExerciseReport {
  exceptionbook::Result Result;
  std::vector<Exception> Exceptions;
  std::vector<MissedRequirement> Missed;
};

// One labelled row of figures, already written as texts.
struct SummaryRow {
  std::string Label;
  std::vector<std::string> Values;
};

// One table of figures.
struct SummarySection {
  std::string Title;
  std::vector<std::string> Columns;  // headings of the value columns; may be empty
  std::vector<SummaryRow> Rows;
  bool Minor = false;  // a lesser figure, shown smaller
};

// Evaluates the exercise and lists its exceptions and missed requirements.
ExerciseReport ReportFor(const std::vector<securitynfr::NFR>& nfrs, const std::vector<nfrlink::LinkRow>& links,
                         const std::vector<requirementcatalog::Requirement>& requirements, const Exercise& exercise);

// The five tables of the report page, in order: "Scope and selection",
// "CIA coverage", "Threat coverage", "Total weight (minor)", "Weight".
std::vector<SummarySection> Summary(const Result& result);

// ---------------------------------------------------------------------------
// The DORA model

// One cited reference with the figures behind it.
struct DORARow {
  std::string Regulation;
  std::string Reference;  // with " (Articles 5-16)" for a chapter with a range
  std::string Title;      // the most frequent title, the smallest among equals
  bool RTS = false;       // the regulation is not "DORA"
  std::int64_t NFRsInScope = 0;
  std::int64_t Exceptions = 0;
  std::int64_t RequirementsInScope = 0;
  std::int64_t MissedRequirements = 0;
};

// The figures of the DORA page.
struct DORAReport {
  std::int64_t NFRsInScope = 0;
  std::int64_t Exceptions = 0;
  std::int64_t DORAInScope = 0;
  std::int64_t DORAWithExceptions = 0;
  std::int64_t RTSInScope = 0;
  std::int64_t RTSWithExceptions = 0;
  std::vector<DORARow> Rows;  // rows with NFRsInScope above 0
};

// An in-scope Security NFR behind a citation.
struct DORANFR : Exception {  // Domain as stored
  bool Excepted = false;
};

// An in-scope requirement behind a citation.
struct DORARequirement : MissedRequirement {
  bool Missed = false;
};

// What the DORA detail page lists for one citation.
struct DORADetail {
  DORARow Row;
  std::vector<DORANFR> NFRs;                  // in the Security NFR order
  std::vector<DORARequirement> Requirements;  // by ID in natural order
};

// Evaluates the exercise and returns the DORA page's figures.
DORAReport DORAReportFor(const std::vector<securitynfr::NFR>& nfrs, const std::vector<nfrlink::LinkRow>& links,
                         const std::vector<requirementcatalog::Requirement>& requirements, const Exercise& exercise);

// The first in-scope row whose Regulation and Reference (with its articles
// text) equal the given texts exactly, with what stands behind it; nothing
// when no Security NFR in scope reaches such a citation.
std::optional<DORADetail> DORADetailFor(const std::vector<securitynfr::NFR>& nfrs,
                                        const std::vector<nfrlink::LinkRow>& links,
                                        const std::vector<requirementcatalog::Requirement>& requirements,
                                        const Exercise& exercise, std::string_view regulation,
                                        std::string_view reference);

// The DORA page's one table, "Scope and selection".
SummarySection Summary(const DORAReport& report);

// ---------------------------------------------------------------------------
// The exceptions workbook

// A built workbook with the figures of the evaluation it was built from.
struct WorkbookBuild {
  xlsx::Workbook Workbook;       // the nine sheets, opening on "Exceptions"
  exceptionbook::Result Result;  // the evaluation's figures, which the formulas cache
};

// Evaluates the exercise once and builds the nine-sheet exceptions workbook
// over it. Cannot fail; the built workbook always passes Write's validation.
WorkbookBuild Build(const std::vector<securitynfr::NFR>& nfrs, const std::vector<nfrlink::LinkRow>& links,
                    const std::vector<requirementcatalog::Requirement>& requirements, const Exercise& exercise);

// The workbook of Build, whose six long sheets hold no cells: they put their
// rows while the package is written, which gives Build's bytes with no more
// than a row of any sheet held. `nfrs`, `links` and `requirements` must
// outlive the workbook's writing.
WorkbookBuild BuildStreamed(const std::vector<securitynfr::NFR>& nfrs, const std::vector<nfrlink::LinkRow>& links,
                            const std::vector<requirementcatalog::Requirement>& requirements, const Exercise& exercise);

}  // namespace vesk::exceptionbook
