#include <algorithm>
#include <limits>
#include <numeric>
#include <unordered_set>

#include "common/unicode.hpp"
#include "exceptionbook/exceptionbook.hpp"
#include "exceptionbook/order_internal.hpp"
#include "exceptionbook/report_internal.hpp"

namespace vesk::exceptionbook {

namespace {

using internal::NaturalCompare;
using internal::NaturalText;
using internal::NotBlank;

std::string Trimmed(std::string_view text) { return std::string(internal::TrimFast(text)); }

// Weights are not validated here, so sums saturate instead of overflowing.
std::int64_t AddSaturated(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// The trimmed texts, viewing `texts`.
std::unordered_set<std::string_view> TrimmedSet(const std::vector<std::string>& texts) {
  std::unordered_set<std::string_view> out;
  out.reserve(texts.size());
  for (const std::string& text : texts) out.insert(internal::TrimFast(text));
  return out;
}

struct PairHash {
  std::size_t operator()(const std::pair<std::string_view, std::string_view>& p) const {
    std::size_t h = std::hash<std::string_view>()(p.first);
    return h ^ (std::hash<std::string_view>()(p.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

constexpr std::size_t kNoNFR = std::numeric_limits<std::size_t>::max();

// What the link order compares, viewing the listed row.
struct LinkSortKey {
  std::size_t nfr = kNoNFR;  // position of the Security NFR row; rows without one go last
  std::string_view key;
  std::string_view requirement;
  NaturalText naturalKey;
  NaturalText naturalRequirement;
  NaturalText naturalMapping;
};

bool LinkLess(const LinkSortKey& a, const LinkSortKey& b) {
  if (a.nfr != b.nfr) return a.nfr < b.nfr;
  if (a.nfr == kNoNFR) {
    if (int c = NaturalCompare(a.naturalKey.view(), b.naturalKey.view()); c != 0) return c < 0;
    // Keys equal only naturally ("a7", "a07") stay apart, or the order by
    // requirement within one key would not be transitive.
    if (a.key != b.key) return a.key < b.key;
  }
  if (int c = NaturalCompare(a.naturalRequirement.view(), b.naturalRequirement.view()); c != 0) return c < 0;
  if (a.requirement != b.requirement) return a.requirement < b.requirement;
  return NaturalCompare(a.naturalMapping.view(), b.naturalMapping.view()) < 0;
}

// The positions 0 to n-1 in a stable order by `less` over positions.
std::vector<std::size_t> StableOrder(std::size_t n, auto less) {
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), less);
  return order;
}

}  // namespace

Exercise ExerciseFromQuery(const std::vector<std::pair<std::string, std::string>>& query) {
  Exercise exercise;
  for (const auto& [name, value] : query) {
    if (name == "key") {
      exercise.Keys.push_back(value);
    } else if (name == "scope") {
      exercise.Scope.push_back(value);
      exercise.Scoped = true;
    } else if (name == "partial") {
      exercise.Partial.push_back(value);
    }
  }
  return exercise;
}

double nfrRow::factor() const {
  if (!selected) return 0;
  return partial ? 0.5 : 1;
}

std::string_view nfrRow::mark() const {
  if (!selected) return "";
  return partial ? "Partial" : "Full";
}

const std::string& nfrRow::comments() const { return note.empty() ? Description : note; }

void nfrRow::add(WeightedCoverage& w) const {
  w.Scope = AddSaturated(w.Scope, Weight);
  w.Excepted += factor() * static_cast<double>(Weight);
}

void touch(nfrRow& nfr, const requirementRow& requirement) {
  nfr.touchC = nfr.touchC || NotBlank(requirement.Confidentiality);
  nfr.touchI = nfr.touchI || NotBlank(requirement.Integrity);
  nfr.touchA = nfr.touchA || NotBlank(requirement.Availability);
  nfr.touchThreats.insert(requirement.threats.begin(), requirement.threats.end());
}

namespace internal {

evaluation Evaluate(const std::vector<securitynfr::NFR>& nfrs, const std::vector<nfrlink::LinkRow>& links,
                    const std::vector<requirementcatalog::Requirement>& requirements, const Exercise& exercise,
                    Detail detail) {
  const bool full = detail == Detail::full;
  evaluation ev;
  Result& result = ev.result;

  const std::unordered_set<std::string_view> keySet = TrimmedSet(exercise.Keys);
  const std::unordered_set<std::string_view> scopeSet =
      exercise.Scoped ? TrimmedSet(exercise.Scope) : std::unordered_set<std::string_view>{};
  const std::unordered_set<std::string_view> partialSet = TrimmedSet(exercise.Partial);
  std::unordered_map<std::string_view, std::string_view> descriptions;
  for (const auto& [key, text] : exercise.Descriptions) descriptions.insert_or_assign(internal::TrimFast(key), internal::TrimFast(text));

  // Security NFR rows: the first record of each trimmed key wins.
  {
    std::vector<const securitynfr::NFR*> kept;
    kept.reserve(nfrs.size());
    std::vector<internal::NFRSortKey> keys;
    keys.reserve(nfrs.size());
    std::unordered_set<std::string_view> seen;
    seen.reserve(nfrs.size());
    for (const securitynfr::NFR& nfr : nfrs) {
      std::string_view key = internal::TrimFast(nfr.Key);
      if (key.empty() || !seen.insert(key).second) continue;
      kept.push_back(&nfr);
    }
    for (const securitynfr::NFR* nfr : kept) keys.push_back(internal::MakeNFRSortKey(nfr->ID, internal::TrimFast(nfr->Key)));
    std::vector<std::size_t> order =
        StableOrder(kept.size(), [&](std::size_t a, std::size_t b) { return internal::NFRKeyLess(keys[a], keys[b]); });
    ev.nfrs.reserve(kept.size());
    for (std::size_t i : order) {
      const securitynfr::NFR& nfr = *kept[i];
      nfrRow& row = ev.nfrs.emplace_back();
      if (full) {
        static_cast<securitynfr::NFR&>(row) = nfr;
      } else {
        row.ID = nfr.ID;
        row.Summary = nfr.Summary;
        row.Domain = nfr.Domain;
        row.Weight = nfr.Weight;
      }
      row.Key = Trimmed(nfr.Key);
      row.inScope = !exercise.Scoped || scopeSet.contains(row.Key);
      row.selected = row.inScope && keySet.contains(row.Key);
      row.partial = row.selected && partialSet.contains(row.Key);
      if (row.partial) {
        if (auto it = descriptions.find(row.Key); it != descriptions.end()) row.note = std::string(it->second);
      }
    }
  }
  std::unordered_map<std::string_view, std::size_t> nfrIndex;
  nfrIndex.reserve(ev.nfrs.size());
  for (std::size_t i = 0; i < ev.nfrs.size(); ++i) nfrIndex.emplace(ev.nfrs[i].Key, i);

  std::vector<std::vector<std::string_view>> requirementThreatNames;

  // Requirement rows: the last record of each identifier, at the first one's place.
  ev.requirements.reserve(requirements.size());
  {
    std::vector<const requirementcatalog::Requirement*> chosen;
    chosen.reserve(requirements.size());
    std::unordered_map<std::string_view, std::size_t> positions;
    positions.reserve(requirements.size());
    for (const requirementcatalog::Requirement& requirement : requirements) {
      std::string_view id = internal::TrimFast(requirement.ID);
      if (id.empty()) continue;
      auto [it, added] = positions.try_emplace(id, chosen.size());
      if (added) {
        chosen.push_back(&requirement);
      } else {
        chosen[it->second] = &requirement;
      }
    }
    ev.requirementIndex.reserve(chosen.size());
    requirementThreatNames.resize(chosen.size());
    for (const requirementcatalog::Requirement* requirement : chosen) {
      requirementRow& row = ev.requirements.emplace_back();
      if (full) {
        static_cast<requirementcatalog::Requirement&>(row) = *requirement;
      } else {
        row.ID = requirement->ID;
        row.Name = requirement->Name;
        row.Family = requirement->Family;
        row.Confidentiality = requirement->Confidentiality;
        row.Integrity = requirement->Integrity;
        row.Availability = requirement->Availability;
      }
      row.id = Trimmed(requirement->ID);
      // The threat set as sorted views of the listed record, which outlives the call.
      std::vector<std::string_view>& names = requirementThreatNames[ev.requirements.size() - 1];
      for (const std::string& threat : requirement->Threats) {
        std::string_view trimmed = internal::TrimFast(threat);
        if (!trimmed.empty()) names.push_back(trimmed);
      }
      std::sort(names.begin(), names.end());
      names.erase(std::unique(names.begin(), names.end()), names.end());
      if (full) row.threats.insert(names.begin(), names.end());
      ev.requirementIndex.emplace(row.id, ev.requirements.size() - 1);
    }
  }

  // Link rows in the link order, sorted before they are copied.
  {
    std::vector<LinkSortKey> keys;
    keys.reserve(links.size());
    for (const nfrlink::LinkRow& link : links) {
      LinkSortKey& key = keys.emplace_back();
      key.key = internal::TrimFast(link.NFRKey);
      key.requirement = internal::TrimFast(link.RequirementID);
      if (auto it = nfrIndex.find(key.key); it != nfrIndex.end()) {
        key.nfr = it->second;
      } else {
        key.naturalKey = NaturalText(key.key);
      }
      key.naturalRequirement = NaturalText(key.requirement);
      key.naturalMapping = NaturalText(link.MappingRequirementID);
    }
    std::vector<std::size_t> order =
        StableOrder(links.size(), [&](std::size_t a, std::size_t b) { return LinkLess(keys[a], keys[b]); });
    ev.links.reserve(links.size());
    for (std::size_t i : order) {
      linkRow& row = ev.links.emplace_back();
      if (full) {
        static_cast<nfrlink::LinkRow&>(row) = links[i];
      } else {
        row.RequirementName = links[i].RequirementName;
        row.RequirementFamily = links[i].RequirementFamily;
        row.Matched = links[i].Matched;
      }
      row.key = std::string(keys[i].key);
      row.requirement = std::string(keys[i].requirement);
    }
  }

  // Threats by number, in byte order, so that the walk marks bits instead of
  // inserting texts into sets; the rows' sets are filled once at the end.
  std::vector<std::string_view> threatNames;
  {
    std::set<std::string_view> distinct;
    for (const auto& names : requirementThreatNames) distinct.insert(names.begin(), names.end());
    threatNames.assign(distinct.begin(), distinct.end());
  }
  std::vector<std::vector<std::uint32_t>> requirementThreats(ev.requirements.size());
  for (std::size_t r = 0; r < ev.requirements.size(); ++r) {
    for (std::string_view threat : requirementThreatNames[r]) {
      auto at = std::lower_bound(threatNames.begin(), threatNames.end(), std::string_view(threat));
      requirementThreats[r].push_back(static_cast<std::uint32_t>(at - threatNames.begin()));
    }
  }
  std::vector<std::vector<bool>> touched(ev.nfrs.size());
  struct MarkFlags {
    bool c, i, a;
  };
  std::vector<MarkFlags> marks;
  marks.reserve(ev.requirements.size());
  for (const requirementRow& row : ev.requirements) {
    marks.push_back({NotBlank(row.Confidentiality), NotBlank(row.Integrity), NotBlank(row.Availability)});
  }

  // The link walk. The views point into ev.links, which no longer grows.
  std::unordered_set<std::string_view> missed;
  {
    std::unordered_set<std::pair<std::string_view, std::string_view>, PairHash> pairs;
    pairs.reserve(ev.links.size());
    std::int64_t excepted = 0;
    for (linkRow& link : ev.links) {
      if (!link.Matched || link.key.empty() || link.requirement.empty()) continue;
      if (!pairs.emplace(link.key, link.requirement).second) continue;
      link.linked = true;
      auto nfr = nfrIndex.find(link.key);
      if (nfr == nfrIndex.end()) continue;
      nfrRow& row = ev.nfrs[nfr->second];
      ++row.linked;
      if (auto req = ev.requirementIndex.find(link.requirement); req != ev.requirementIndex.end()) {
        // touch, with the threats as bits
        const MarkFlags& flags = marks[req->second];
        row.touchC = row.touchC || flags.c;
        row.touchI = row.touchI || flags.i;
        row.touchA = row.touchA || flags.a;
        std::vector<bool>& bits = touched[nfr->second];
        if (bits.empty()) bits.resize(threatNames.size());
        for (std::uint32_t t : requirementThreats[req->second]) bits[t] = true;
      }
      if (!row.selected) continue;
      link.excepted = true;
      link.order = ++excepted;
      if (missed.insert(link.requirement).second) {
        link.isNew = true;
        ++result.MissedCount;
      }
    }
  }
  if (full) {
    for (std::size_t i = 0; i < ev.nfrs.size(); ++i) {
      const std::vector<bool>& bits = touched[i];
      for (std::size_t t = 0; t < bits.size(); ++t) {
        if (bits[t]) ev.nfrs[i].touchThreats.emplace_hint(ev.nfrs[i].touchThreats.end(), threatNames[t]);
      }
    }
  }

  // Missed requirement rows.
  for (requirementRow& row : ev.requirements) {
    if (!missed.contains(row.id)) continue;
    row.excepted = true;
    if (NotBlank(row.Confidentiality)) ++result.MissedC;
    if (NotBlank(row.Integrity)) ++result.MissedI;
    if (NotBlank(row.Availability)) ++result.MissedA;
  }

  // The threat list: STRIDE first, always; a threat that differs from one of
  // them only in letter case is another threat.
  ev.threatList.assign(strideThreats.begin(), strideThreats.end());
  {
    std::vector<std::pair<std::string, std::string_view>> others;  // (lower-cased, exact)
    for (std::string_view threat : threatNames) {
      if (std::find(strideThreats.begin(), strideThreats.end(), threat) == strideThreats.end()) {
        others.emplace_back(internal::Lower(threat), threat);
      }
    }
    std::sort(others.begin(), others.end());
    for (const auto& [lower, threat] : others) ev.threatList.emplace_back(threat);
  }

  // Threat figures: one pass over the rows' own threat sets, which gives the
  // same sums as a pass over the rows for every threat.
  std::unordered_map<std::string_view, std::size_t> threatIndex;
  result.Threats.reserve(ev.threatList.size());
  for (const std::string& threat : ev.threatList) {
    threatIndex.emplace(threat, result.Threats.size());
    result.Threats.push_back(ThreatCount{.Threat = threat, .Requirements = 0, .Weight = {}});
  }
  // The threats by number in byte order are the sets' own order.
  std::vector<std::size_t> threatPosition(threatNames.size());
  for (std::size_t t = 0; t < threatNames.size(); ++t) threatPosition[t] = threatIndex.at(threatNames[t]);
  for (std::size_t r = 0; r < ev.requirements.size(); ++r) {
    if (!ev.requirements[r].excepted) continue;
    for (std::uint32_t t : requirementThreats[r]) ++result.Threats[threatPosition[t]].Requirements;
  }
  for (std::size_t i = 0; i < ev.nfrs.size(); ++i) {
    const nfrRow& row = ev.nfrs[i];
    if (!row.inScope) continue;
    const std::vector<bool>& bits = touched[i];
    for (std::size_t t = 0; t < bits.size(); ++t) {
      if (bits[t]) row.add(result.Threats[threatPosition[t]].Weight);
    }
    if (row.touchC) row.add(result.C);
    if (row.touchI) row.add(result.I);
    if (row.touchA) row.add(result.A);
  }

  // Totals and the weight table.
  for (std::int64_t weight = securitynfr::kMinWeight; weight <= securitynfr::kMaxWeight; ++weight) {
    result.Weights.push_back(WeightCount{.Weight = weight, .Scope = 0, .Selected = 0});
  }
  std::int64_t selected = 0;
  for (nfrRow& row : ev.nfrs) {
    ++result.Catalog;
    if (!row.inScope) continue;
    ++result.InScope;
    result.Total.Scope = AddSaturated(result.Total.Scope, row.Weight);
    WeightCount* count = securitynfr::ValidWeight(row.Weight)
                             ? &result.Weights[static_cast<std::size_t>(row.Weight - securitynfr::kMinWeight)]
                             : nullptr;
    if (count != nullptr) ++count->Scope;
    if (!row.selected) continue;
    row.order = ++selected;
    ++result.Selected;
    result.Total.Excepted += row.factor() * static_cast<double>(row.Weight);
    if (count != nullptr) ++count->Selected;
  }
  return ev;
}

}  // namespace internal

evaluation evaluate(const std::vector<securitynfr::NFR>& nfrs, const std::vector<nfrlink::LinkRow>& links,
                    const std::vector<requirementcatalog::Requirement>& requirements, const Exercise& exercise) {
  return internal::Evaluate(nfrs, links, requirements, exercise, internal::Detail::full);
}

}  // namespace vesk::exceptionbook
