#include <algorithm>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include "common/unicode.hpp"
#include "exceptionbook/dora_internal.hpp"
#include "exceptionbook/evaluation_internal.hpp"
#include "exceptionbook/exceptionbook.hpp"
#include "exceptionbook/order_internal.hpp"
#include "exceptionbook/report_internal.hpp"
#include "xlsx/xlsx.hpp"

namespace vesk::exceptionbook {

namespace {

using internal::NotBlank;

// The References text of a requirement; any other kind of value cites nothing.
std::string_view ReferencesText(const requirementRow& row) {
  const auto& appendix = row.record->Appendix;
  auto it = appendix.find("References");
  if (it == appendix.end() || it->second.kind() != json::JsonValue::Kind::String) return {};
  return it->second.AsString();
}

// DORA first; one regulation by rank, then number; two RTS by name.
bool CitationLess(const doraCitation& a, const doraCitation& b) {
  const bool doraA = a.regulation == "DORA";
  const bool doraB = b.regulation == "DORA";
  if (doraA != doraB) return doraA;
  if (a.regulation != b.regulation) return a.regulation < b.regulation;
  if (a.rank != b.rank) return a.rank < b.rank;
  if (a.number != b.number) return a.number < b.number;
  // Article 5 and Article 05: the written form settles it, so the order never
  // depends on which requirement came first.
  return a.reference < b.reference;
}

// A (row, citation) pair as one number: both positions stay far below 2^32.
std::uint64_t PairKey(std::size_t row, std::size_t citation) {
  return (static_cast<std::uint64_t>(row) << 32) | static_cast<std::uint64_t>(citation);
}

struct RawPair {
  std::size_t row = 0;  // Security NFR row or requirement row
  std::size_t citation = 0;
};

}  // namespace

doraModel doraOf(const evaluation& ev) {
  doraModel model;

  // Citations of the catalog by number, with the titles and article ranges given to each.
  std::vector<doraCitation> catalog;
  std::vector<std::string> ids;
  std::unordered_map<std::string, std::size_t> byID;
  std::vector<std::map<std::string, std::int64_t>> titles;
  std::vector<std::string> articles;
  // Requirement r cites citedList[citedStart[r]] to citedList[citedStart[r + 1] - 1]:
  // the walk reads them once per link row, from one array.
  std::vector<std::uint32_t> citedStart;
  std::vector<std::uint32_t> citedList;
  citedStart.reserve(ev.requirements.size() + 1);
  citedStart.push_back(0);
  // The texts are found first, in a loop of lookups alone: the records lie
  // scattered through memory, and such a loop waits for several at once.
  std::vector<std::string_view> references;
  references.reserve(ev.requirements.size());
  for (const requirementRow& row : ev.requirements) references.push_back(ReferencesText(row));
  std::string id;  // one buffer for the lookups; only new ids are stored
  for (std::size_t r = 0; r < ev.requirements.size(); ++r) {
    for (doraCitation& citation : parseReferences(references[r])) {
      id.assign(citation.regulation).append("|").append(citation.reference);
      auto it = byID.find(id);
      if (it == byID.end()) {
        it = byID.emplace(id, catalog.size()).first;
        ids.push_back(id);
        titles.emplace_back();
        articles.emplace_back();
        catalog.push_back(citation);
      }
      const std::size_t c = it->second;
      if (!citation.title.empty()) ++titles[c][std::move(citation.title)];
      if (!citation.articles.empty()) articles[c] = std::move(citation.articles);  // the later requirement wins
      citedList.push_back(static_cast<std::uint32_t>(c));
    }
    citedStart.push_back(static_cast<std::uint32_t>(citedList.size()));
  }

  // The walk: which citations are reached, and by which pairs first.
  std::vector<std::size_t> reached;  // citation numbers in the order first reached
  std::vector<bool> isReached(catalog.size());
  std::vector<bool> requirementInScope(ev.requirements.size());
  // A requirement's citations are distinct, so its pairs are all new the
  // first time it is reached and never again. The Security NFR pairs are
  // marked in one bit table while it stays small.
  std::vector<bool> requirementReached(ev.requirements.size());
  const bool dense = catalog.empty() || ev.nfrs.size() <= (std::size_t{1} << 26) / catalog.size();
  std::vector<bool> nfrPairBits(dense ? ev.nfrs.size() * catalog.size() : 0);
  std::unordered_set<std::uint64_t> nfrPairSeen;
  auto newNFRPair = [&](std::size_t n, std::size_t c) {
    if (!dense) return nfrPairSeen.insert(PairKey(n, c)).second;
    auto bit = nfrPairBits[n * catalog.size() + c];
    if (bit) return false;
    bit = true;
    return true;
  };
  std::vector<RawPair> nfrPairs;
  std::vector<RawPair> requirementPairs;
  model.reach.reserve(ev.links.size());
  for (const linkRow& link : ev.links) {
    if (!link.linked || link.nfrPosition == kNoRow) continue;
    const std::size_t r = link.requirementPosition;
    if (r == kNoRow || citedStart[r] == citedStart[r + 1]) continue;
    const nfrRow& n = ev.nfrs[link.nfrPosition];
    // The link row's texts are the evaluation's copies, near at hand, where
    // the records' lie anywhere in the caller's lists.
    model.reach.push_back(
        doraReach{.requirement = std::string(link.requirement), .key = std::string(link.key), .inScope = n.inScope});
    if (n.inScope) requirementInScope[r] = true;
    const bool firstReach = !requirementReached[r];
    requirementReached[r] = true;
    for (std::uint32_t k = citedStart[r]; k < citedStart[r + 1]; ++k) {
      const std::size_t c = citedList[k];
      if (!isReached[c]) {
        isReached[c] = true;
        reached.push_back(c);
      }
      // Keys and identifiers are counted apart: a key equal to an identifier does not collide.
      if (newNFRPair(link.nfrPosition, c)) nfrPairs.push_back(RawPair{link.nfrPosition, c});
      if (firstReach) requirementPairs.push_back(RawPair{r, c});
    }
  }

  // Rows in the citation order.
  std::stable_sort(reached.begin(), reached.end(),
                   [&](std::size_t a, std::size_t b) { return CitationLess(catalog[a], catalog[b]); });
  std::vector<std::size_t> position(catalog.size());
  for (std::size_t c : reached) {
    const doraCitation& citation = catalog[c];
    DORARow row;
    row.Regulation = citation.regulation;
    row.Reference = citation.reference;
    if (!articles[c].empty()) row.Reference += " (" + articles[c] + ")";
    std::int64_t best = 0;
    for (const auto& [title, count] : titles[c]) {
      if (count > best) {  // the map runs in byte order, so ties keep the smallest
        best = count;
        row.Title = title;
      }
    }
    row.RTS = citation.regulation != "DORA";
    position[c] = model.rows.size();
    model.rows.push_back(std::move(row));
  }

  model.nfrPairs.reserve(nfrPairs.size());
  for (const RawPair& raw : nfrPairs) {
    const nfrRow& n = ev.nfrs[raw.row];
    DORARow& row = model.rows[position[raw.citation]];
    if (n.inScope) ++row.NFRsInScope;
    if (n.selected) ++row.Exceptions;
    model.nfrPairs.push_back(doraPair{
        .name = std::string(n.key), .citation = position[raw.citation], .inScope = n.inScope, .excepted = n.selected});
  }
  model.requirementPairs.reserve(requirementPairs.size());
  for (const RawPair& raw : requirementPairs) {
    const requirementRow& requirement = ev.requirements[raw.row];
    DORARow& row = model.rows[position[raw.citation]];
    const bool inScope = requirementInScope[raw.row];
    if (inScope) ++row.RequirementsInScope;
    if (requirement.excepted) ++row.MissedRequirements;
    model.requirementPairs.push_back(doraPair{.name = std::string(requirement.id),
                                              .citation = position[raw.citation],
                                              .inScope = inScope,
                                              .excepted = requirement.excepted});
  }

  DORAReport& report = model.report;
  report.NFRsInScope = ev.result.InScope;
  report.Exceptions = ev.result.Selected;
  for (const DORARow& row : model.rows) {
    if (row.NFRsInScope <= 0) continue;
    report.Rows.push_back(row);
    const bool excepted = row.Exceptions > 0;
    if (row.RTS) {
      ++report.RTSInScope;
      if (excepted) ++report.RTSWithExceptions;
    } else {
      ++report.DORAInScope;
      if (excepted) ++report.DORAWithExceptions;
    }
  }
  return model;
}

DORAReport DORAReportFor(const std::vector<securitynfr::NFR>& nfrs, const std::vector<nfrlink::LinkRow>& links,
                         const std::vector<requirementcatalog::Requirement>& requirements, const Exercise& exercise) {
  return doraOf(evaluate(nfrs, links, requirements, exercise)).report;
}

std::optional<DORADetail> DORADetailFor(const std::vector<securitynfr::NFR>& nfrs,
                                        const std::vector<nfrlink::LinkRow>& links,
                                        const std::vector<requirementcatalog::Requirement>& requirements,
                                        const Exercise& exercise, std::string_view regulation,
                                        std::string_view reference) {
  const evaluation ev = evaluate(nfrs, links, requirements, exercise);
  const doraModel model = doraOf(ev);
  std::size_t found = model.rows.size();
  for (std::size_t i = 0; i < model.rows.size(); ++i) {
    const DORARow& row = model.rows[i];
    if (row.Regulation == regulation && row.Reference == reference && row.NFRsInScope > 0) {
      found = i;
      break;
    }
  }
  if (found == model.rows.size()) return std::nullopt;

  DORADetail detail;
  detail.Row = model.rows[found];
  std::unordered_map<std::string_view, const nfrRow*> nfrByKey;
  for (const nfrRow& row : ev.nfrs) nfrByKey.emplace(row.key, &row);
  for (const doraPair& pair : model.nfrPairs) {
    if (pair.citation != found || !pair.inScope) continue;
    const nfrRow& n = *nfrByKey.at(pair.name);
    DORANFR entry;
    entry.Key = n.key;
    entry.ID = std::string(internal::TrimFast(n.record->ID));
    entry.Summary = n.record->Summary;
    entry.Domain = n.record->Domain;
    entry.Weight = n.record->Weight;
    entry.Partial = n.partial;
    entry.Excepted = n.selected;
    detail.NFRs.push_back(std::move(entry));
  }

  std::vector<DORARequirement> requirementsInScope;
  std::vector<std::string> ids;
  for (const doraPair& pair : model.requirementPairs) {
    if (pair.citation != found || !pair.inScope) continue;
    const requirementRow& row = ev.requirements[ev.requirementIndex.at(pair.name)];
    DORARequirement entry;
    const requirementcatalog::Requirement& requirement = *row.record;
    entry.ID = row.id;
    entry.Name = requirement.Name;
    entry.Family = requirement.Family;
    entry.Confidentiality = NotBlank(requirement.Confidentiality);
    entry.Integrity = NotBlank(requirement.Integrity);
    entry.Availability = NotBlank(requirement.Availability);
    entry.Listed = true;
    entry.Missed = pair.excepted;
    ids.push_back(entry.ID);
    requirementsInScope.push_back(std::move(entry));
  }
  std::vector<std::size_t> order(requirementsInScope.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  internal::SortByNaturalID(order, ids);
  for (std::size_t i : order) detail.Requirements.push_back(std::move(requirementsInScope[i]));
  return detail;
}

SummarySection Summary(const DORAReport& report) {
  auto row = [](std::string label, std::int64_t n) { return SummaryRow{std::move(label), {std::to_string(n)}}; };
  return SummarySection{
      .Title = "Scope and selection",
      .Columns = {},
      .Rows = {row("Security NFRs in scope", report.NFRsInScope), row("Exceptions", report.Exceptions),
               row("DORA references in scope", report.DORAInScope),
               row("DORA references with exceptions", report.DORAWithExceptions),
               row("RTS references in scope", report.RTSInScope),
               row("RTS references with exceptions", report.RTSWithExceptions)},
      .Minor = false,
  };
}

std::string Line(const DORAReport& report) {
  auto n = [](std::int64_t v) { return std::to_string(v); };
  return "Security NFRs in scope: " + n(report.NFRsInScope) + " | Exceptions: " + n(report.Exceptions) +
         " | DORA references: " + n(report.DORAInScope) + " in scope, " + n(report.DORAWithExceptions) +
         " with exceptions | RTS references: " + n(report.RTSInScope) + " in scope, " + n(report.RTSWithExceptions) +
         " with exceptions";
}

std::string doraDataRange(int column, int lastRow) {
  return xlsx::SheetRef("DORA data", xlsx::AbsRange(column, 2, column, lastRow));
}

}  // namespace vesk::exceptionbook
