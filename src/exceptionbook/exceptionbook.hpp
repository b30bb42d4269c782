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
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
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
  std::vector<std::string> Keys;     // the excepted Security NFRs ("key", every value)
  std::vector<std::string> Scope;    // the Security NFRs in scope ("scope", every value)
  bool Scoped = false;               // false: everything is in scope and Scope is not read
  std::vector<std::string> Partial;  // the partial exceptions ("partial", every value)
  std::map<std::string, std::string> Descriptions;  // a partial exception's description by key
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
  std::int64_t Catalog = 0;      // Security NFR rows (distinct non-blank keys)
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
// The evaluation

// One Security NFR with the flags the exercise gives it.
struct nfrRow : securitynfr::NFR {  // Key: trimmed
  bool inScope = false;
  bool selected = false;  // in scope and excepted
  bool partial = false;   // selected, and the exception is partial
  std::int64_t order = 0;   // 1, 2, 3, ... over the selected rows; 0 for the others
  std::int64_t linked = 0;  // distinct linked (Security NFR, requirement) pairs of this row
  std::string note;         // the trimmed description of a partial exception
  bool touchC = false;      // a linked requirement carries a confidentiality mark
  bool touchI = false;
  bool touchA = false;
  std::set<std::string> touchThreats;  // the threats of the linked requirements

  // 1 for a full exception, 0.5 for a partial one, 0 when not selected.
  double factor() const;
  // "Full", "Partial" or "" on the same three cases.
  std::string_view mark() const;
  // The note when there is one, else the stored description.
  const std::string& comments() const;
  // Adds the weight to w's scope and factor times the weight to its excepted weight.
  void add(WeightedCoverage& w) const;
};

// One row of the link table with the flags of the link walk.
struct linkRow : nfrlink::LinkRow {
  std::string key;          // trimmed NFRKey
  std::string requirement;  // trimmed RequirementID
  bool linked = false;      // matched, neither blank, first of its (key, requirement) pair
  bool excepted = false;    // linked, and its Security NFR row is selected
  bool isNew = false;       // excepted, and the first excepted row of its requirement
  std::int64_t order = 0;   // 1, 2, 3, ... over the excepted rows; 0 for the others
};

// One requirement with the flags of the exercise.
struct requirementRow : requirementcatalog::Requirement {
  std::string id;                 // trimmed ID
  std::set<std::string> threats;  // trimmed, blank ones left out
  bool excepted = false;          // missed: an excepted link reaches the identifier
};

// What evaluate returns; the figures, the DORA model and the workbook read it.
struct evaluation {
  std::vector<nfrRow> nfrs;                  // in the Security NFR order
  std::vector<linkRow> links;                // in the link order
  std::vector<requirementRow> requirements;  // each identifier once, at its first place
  std::unordered_map<std::string, std::size_t> requirementIndex;  // trimmed id to position
  std::vector<std::string> threatList;       // the six STRIDE threats, then the others
  exceptionbook::Result result;
};

// Joins the exercise with the whole catalogs; the lists may come in any order.
evaluation evaluate(const std::vector<securitynfr::NFR>& nfrs, const std::vector<nfrlink::LinkRow>& links,
                    const std::vector<requirementcatalog::Requirement>& requirements, const Exercise& exercise);

// The natural text order: lower-cased, digit runs by value (a007 equals a7),
// other bytes as unsigned numbers, a text that ends first is less.
bool naturalLess(std::string_view a, std::string_view b);

// The Security NFR order, a strict weak order fit for std::stable_sort:
// ids that read whole as decimal numbers (sign, digits, fraction, exponent;
// no nan, inf or hexadecimal) by value, other ids by naturalLess. Numbers sit
// between the other ids that begin below "0" and those that begin from "0"
// on; equal ids (by value, then naturally, then byte by byte) go by naturalLess
// of the keys.
bool nfrLess(const securitynfr::NFR& a, const securitynfr::NFR& b);

// Marks on `nfr` the confidentiality, integrity, availability marks and the
// threats that `requirement` carries; a set mark stays set.
void touch(nfrRow& nfr, const requirementRow& requirement);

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

// "Scope: 12 of 40 Security NFRs".
std::string ScopeLine(const Result& result);

// "Linked Requirements: 7 | C: 3 | I: 2 | A: 1".
std::string CIALine(const Result& result);

// The shortest text that reads back as `weight`, never with an exponent: 7.5, 12, 0.
std::string weightText(double weight);

// The excepted weight per selected Security NFR to the hundredth, halves
// going up; 0 with nothing selected.
double AverageWeight(const Result& result);

// The weight table: labels "1" to "5", values the scope and selection counts.
std::vector<SummaryRow> weightRows(const Result& result);

// ---------------------------------------------------------------------------
// DORA citations

// One cited reference of a requirement's "References" text.
struct doraCitation {
  std::string regulation;  // "DORA" or the RTS name
  std::string reference;   // "Article 5", "Section 2", "Chapter II"; "" for a whole RTS
  std::string articles;    // "Articles 5-16" for a chapter with a range, else ""
  std::string title;       // may be empty
  int rank = 0;            // 0 article, 1 section, 2 chapter, 3 a whole RTS
  std::int64_t number = 0;  // article or section number, chapter numeral's value, 0 for an RTS

  // regulation "|" reference: the identity of a citation.
  std::string id() const;
};

// The citations of one References text, in order of first occurrence, each id once.
std::vector<doraCitation> parseReferences(std::string_view text);

// One item cut before each regulation name that does not open it, trimmed, empty parts dropped.
std::vector<std::string> referenceParts(std::string_view item);

// The name an RTS is cited under; any name mentioning risk management is
// "RTS on ICT risk management framework".
std::string rtsName(std::string_view name);

// An article, section or chapter citation without its regulation; nothing
// for any other text, and for a number too large to hold.
std::optional<doraCitation> parseCitation(std::string_view text);

// The value of a Roman numeral of I, V, X, L and C: IV 4, XCIX 99.
std::int64_t romanValue(std::string_view numeral);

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

// One distinct (Security NFR or requirement, citation) pair.
struct doraPair {
  std::string name;           // a Security NFR key or a requirement identifier
  std::size_t citation = 0;   // position in the model's rows
  bool inScope = false;
  bool excepted = false;      // selected Security NFR, or missed requirement
};

// One linked (Security NFR, requirement) pair whose requirement cites anything.
struct doraReach {
  std::string requirement;
  std::string key;
  bool inScope = false;  // the Security NFR is in scope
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

// Everything the DORA pages and sheets show.
struct doraModel {
  std::vector<DORARow> rows;  // every reached citation, in or out of scope, in citation order
  std::vector<doraPair> nfrPairs;
  std::vector<doraPair> requirementPairs;
  std::vector<doraReach> reach;  // in link order
  DORAReport report;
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

// The DORA model of one evaluation.
doraModel doraOf(const evaluation& ev);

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

// "Security NFRs in scope: 4 | Exceptions: 2 | DORA references: 3 in scope, 1 with exceptions | RTS ...".
std::string Line(const DORAReport& report);

// Rows 2 to `lastRow` of `column` on the sheet "DORA data": 'DORA data'!$C$2:$C$40.
std::string doraDataRange(int column, int lastRow);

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

// A requirement row's threats in one line, in the threat order of the
// evaluation's threat list (the STRIDE threats first in their order, then
// the others by their lower-cased text, then their exact text), joined with ", ".
std::string threatText(const requirementRow& requirement);

}  // namespace vesk::exceptionbook
