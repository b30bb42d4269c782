#include <algorithm>
#include <limits>
#include <numeric>
#include <unordered_set>

#include "common/unicode.hpp"
#include "exceptionbook/evaluation_internal.hpp"
#include "exceptionbook/exceptionbook.hpp"
#include "exceptionbook/order_internal.hpp"
#include "exceptionbook/report_internal.hpp"

namespace vesk::exceptionbook {

namespace {

using internal::NaturalCompare;
using internal::NaturalText;
using internal::NotBlank;

std::string Trimmed(std::string_view text) { return std::string(internal::TrimFast(text)); }

// A key copied with the record is mostly trimmed already; only a key with
// blanks around it needs a text of its own.
void AssignTrimmed(std::string& target, std::string_view source) {
  std::string_view trimmed = internal::TrimFast(source);
  if (target.size() != trimmed.size() || target != trimmed) target.assign(trimmed);
}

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
      // Built from the record in place: a default row assigned afterwards
      // would allocate every text twice.
      nfrRow& row = full ? ev.nfrs.emplace_back(nfr) : ev.nfrs.emplace_back();
      if (!full) row.Weight = nfr.Weight;
      AssignTrimmed(row.Key, nfr.Key);
      row.inScope = !exercise.Scoped || scopeSet.contains(row.Key);
      row.selected = row.inScope && keySet.contains(row.Key);
      // The report reads the texts of the exceptions only.
      if (!full && row.selected) {
        row.ID = nfr.ID;
        row.Summary = nfr.Summary;
        row.Domain = nfr.Domain;
      }
      row.partial = row.selected && partialSet.contains(row.Key);
      if (row.partial) {
        if (auto it = descriptions.find(row.Key); it != descriptions.end()) row.note = std::string(it->second);
      }
    }
  }
  std::unordered_map<std::string_view, std::size_t> nfrIndex;
  nfrIndex.reserve(ev.nfrs.size());
  for (std::size_t i = 0; i < ev.nfrs.size(); ++i) nfrIndex.emplace(ev.nfrs[i].Key, i);

  // Every distinct trimmed requirement identifier, of the requirement rows
  // and of the link rows, gets one slot: slot r < requirements is row r.
  // Identifiers are hashed once here and compared as numbers from then on.
  std::unordered_map<std::string_view, std::uint32_t> requirementSlots;
  std::vector<std::string_view> slotTexts;

  // The threat names of each requirement row, sorted and distinct, as views
  // of the listed record (which outlives the call), one flat list.
  std::vector<std::string_view> threatNameList;
  std::vector<std::size_t> threatNameStart{0};

  // Requirement rows: the last record of each identifier, at the first one's place.
  ev.requirements.reserve(requirements.size());
  {
    std::vector<const requirementcatalog::Requirement*> chosen;
    chosen.reserve(requirements.size());
    requirementSlots.reserve(requirements.size() + links.size() / 4);
    for (const requirementcatalog::Requirement& requirement : requirements) {
      std::string_view id = internal::TrimFast(requirement.ID);
      if (id.empty()) continue;
      auto [it, added] = requirementSlots.try_emplace(id, static_cast<std::uint32_t>(chosen.size()));
      if (added) {
        chosen.push_back(&requirement);
        slotTexts.push_back(id);
      } else {
        chosen[it->second] = &requirement;
      }
    }
    ev.requirementIndex.reserve(chosen.size());
    threatNameStart.reserve(chosen.size() + 1);
    for (const requirementcatalog::Requirement* requirement : chosen) {
      requirementRow& row = full ? ev.requirements.emplace_back(*requirement) : ev.requirements.emplace_back();
      if (!full) {
        row.ID = requirement->ID;
        row.Name = requirement->Name;
        row.Family = requirement->Family;
        row.Confidentiality = requirement->Confidentiality;
        row.Integrity = requirement->Integrity;
        row.Availability = requirement->Availability;
      }
      row.id = Trimmed(requirement->ID);
      const std::size_t first = threatNameList.size();
      for (const std::string& threat : requirement->Threats) {
        std::string_view trimmed = internal::TrimFast(threat);
        if (!trimmed.empty()) threatNameList.push_back(trimmed);
      }
      auto begin = threatNameList.begin() + static_cast<std::ptrdiff_t>(first);
      std::sort(begin, threatNameList.end());
      threatNameList.erase(std::unique(begin, threatNameList.end()), threatNameList.end());
      threatNameStart.push_back(threatNameList.size());
      if (full) {
        for (auto it = threatNameList.begin() + static_cast<std::ptrdiff_t>(first); it != threatNameList.end(); ++it) {
          row.threats.emplace_hint(row.threats.end(), *it);
        }
      }
      ev.requirementIndex.emplace(row.id, ev.requirements.size() - 1);
    }
  }
  const std::size_t requirementCount = ev.requirements.size();

  // The link order as numbers: the Security NFR's position, a rank for keys
  // without a row, a rank for the requirement identifier. Ranks sort the
  // distinct texts once by the natural order, bytes breaking its ties, so two
  // ranks are equal exactly when the texts are.
  constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  struct LinkKey {
    std::uint32_t nfr;
    std::uint32_t keyRank;
    std::uint32_t requirementRank;
    std::uint32_t link;
  };
  std::vector<LinkKey> linkKeys(links.size());
  std::vector<std::uint32_t> linkSlots(links.size());
  {
    std::unordered_map<std::string_view, std::uint32_t> unknownKeys;
    std::vector<std::string_view> unknownTexts;
    std::vector<std::uint32_t> keySlots(links.size(), kNone);
    for (std::size_t i = 0; i < links.size(); ++i) {
      std::string_view key = internal::TrimFast(links[i].NFRKey);
      std::string_view requirement = internal::TrimFast(links[i].RequirementID);
      LinkKey& k = linkKeys[i];
      k.link = static_cast<std::uint32_t>(i);
      k.keyRank = 0;
      if (auto it = nfrIndex.find(key); it != nfrIndex.end()) {
        k.nfr = static_cast<std::uint32_t>(it->second);
      } else {
        k.nfr = kNone;
        auto [at, added] = unknownKeys.try_emplace(key, static_cast<std::uint32_t>(unknownTexts.size()));
        if (added) unknownTexts.push_back(key);
        keySlots[i] = at->second;
      }
      auto [at, added] = requirementSlots.try_emplace(requirement, static_cast<std::uint32_t>(slotTexts.size()));
      if (added) slotTexts.push_back(requirement);
      linkSlots[i] = at->second;
    }
    auto ranks = [](const std::vector<std::string_view>& texts) {
      std::vector<NaturalText> natural;
      natural.reserve(texts.size());
      for (std::string_view text : texts) natural.emplace_back(text);
      std::vector<std::uint32_t> order(texts.size());
      std::iota(order.begin(), order.end(), std::uint32_t{0});
      std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        if (int c = NaturalCompare(natural[a].view(), natural[b].view()); c != 0) return c < 0;
        return texts[a] < texts[b];
      });
      std::vector<std::uint32_t> rank(texts.size());
      for (std::size_t i = 0; i < order.size(); ++i) rank[order[i]] = static_cast<std::uint32_t>(i);
      return rank;
    };
    const std::vector<std::uint32_t> keyRanks = ranks(unknownTexts);
    const std::vector<std::uint32_t> requirementRanks = ranks(slotTexts);
    for (std::size_t i = 0; i < links.size(); ++i) {
      if (keySlots[i] != kNone) linkKeys[i].keyRank = keyRanks[keySlots[i]];
      linkKeys[i].requirementRank = requirementRanks[linkSlots[i]];
    }
    std::stable_sort(linkKeys.begin(), linkKeys.end(), [&](const LinkKey& a, const LinkKey& b) {
      if (a.nfr != b.nfr) return a.nfr < b.nfr;
      if (a.keyRank != b.keyRank) return a.keyRank < b.keyRank;
      if (a.requirementRank != b.requirementRank) return a.requirementRank < b.requirementRank;
      return NaturalCompare(NaturalText(links[a.link].MappingRequirementID).view(),
                            NaturalText(links[b.link].MappingRequirementID).view()) < 0;
    });
  }

  // Threats by number, in byte order, so that the walk marks bits instead of
  // inserting texts into sets; the rows' sets are filled once at the end.
  // The catalog repeats a few threat names many times: they are told apart
  // by hashing, and only the distinct ones are sorted.
  std::vector<std::string_view> threatNames;
  std::vector<std::uint32_t> requirementThreats(threatNameList.size());
  {
    std::unordered_map<std::string_view, std::uint32_t> firstSeen;
    for (std::size_t t = 0; t < threatNameList.size(); ++t) {
      auto [it, added] = firstSeen.try_emplace(threatNameList[t], static_cast<std::uint32_t>(threatNames.size()));
      if (added) threatNames.push_back(threatNameList[t]);
      requirementThreats[t] = it->second;
    }
    std::vector<std::uint32_t> byName(threatNames.size());
    std::iota(byName.begin(), byName.end(), std::uint32_t{0});
    std::sort(byName.begin(), byName.end(), [&](std::uint32_t a, std::uint32_t b) { return threatNames[a] < threatNames[b]; });
    std::vector<std::uint32_t> number(threatNames.size());
    std::vector<std::string_view> sorted(threatNames.size());
    for (std::size_t i = 0; i < byName.size(); ++i) {
      number[byName[i]] = static_cast<std::uint32_t>(i);
      sorted[i] = threatNames[byName[i]];
    }
    threatNames = std::move(sorted);
    for (std::uint32_t& t : requirementThreats) t = number[t];
  }
  const std::size_t words = (threatNames.size() + 63) / 64;
  std::vector<std::uint64_t> touched(ev.nfrs.size() * words);
  auto isTouched = [&](std::size_t nfr, std::size_t t) { return (touched[nfr * words + t / 64] >> (t % 64)) & 1U; };
  struct MarkFlags {
    bool c, i, a;
  };
  std::vector<MarkFlags> marks;
  marks.reserve(ev.requirements.size());
  for (const requirementRow& row : ev.requirements) {
    marks.push_back({NotBlank(row.Confidentiality), NotBlank(row.Integrity), NotBlank(row.Availability)});
  }

  // The link walk in the link order. Rows of one (key, requirement) pair sit
  // next to each other in that order, so a pair is new exactly when it
  // differs from the last linked one.
  struct WalkFlags {
    bool linked = false;
    bool excepted = false;
    bool isNew = false;
    std::int64_t order = 0;
  };
  std::vector<WalkFlags> walk(links.size());
  std::vector<char> missedSlots(slotTexts.size());
  {
    std::int64_t excepted = 0;
    std::string_view lastKey;
    std::uint32_t lastSlot = kNone;
    for (std::size_t s = 0; s < linkKeys.size(); ++s) {
      const LinkKey& k = linkKeys[s];
      const nfrlink::LinkRow& link = links[k.link];
      std::string_view key = internal::TrimFast(link.NFRKey);
      const std::uint32_t slot = linkSlots[k.link];
      if (!link.Matched || key.empty() || slotTexts[slot].empty()) continue;
      if (slot == lastSlot && key == lastKey) continue;
      lastKey = key;
      lastSlot = slot;
      WalkFlags& flags = walk[s];
      flags.linked = true;
      if (k.nfr == kNone) continue;
      nfrRow& row = ev.nfrs[k.nfr];
      ++row.linked;
      if (slot < requirementCount) {
        // touch, with the threats as bits
        const MarkFlags& m = marks[slot];
        row.touchC = row.touchC || m.c;
        row.touchI = row.touchI || m.i;
        row.touchA = row.touchA || m.a;
        std::uint64_t* bits = &touched[k.nfr * words];
        for (std::size_t t = threatNameStart[slot]; t < threatNameStart[slot + 1]; ++t) {
          bits[requirementThreats[t] / 64] |= std::uint64_t{1} << (requirementThreats[t] % 64);
        }
      }
      if (!row.selected) continue;
      flags.excepted = true;
      flags.order = ++excepted;
      if (!missedSlots[slot]) {
        missedSlots[slot] = 1;
        flags.isNew = true;
        ++result.MissedCount;
      }
    }
  }

  // Link rows in the link order. The report reads only the rows that are
  // new to their requirement, so the figures leave out the others.
  ev.links.reserve(full ? links.size() : static_cast<std::size_t>(result.MissedCount));
  for (std::size_t s = 0; s < linkKeys.size(); ++s) {
    const WalkFlags& flags = walk[s];
    if (!full && !flags.isNew) continue;
    const nfrlink::LinkRow& link = links[linkKeys[s].link];
    linkRow& row = full ? ev.links.emplace_back(link) : ev.links.emplace_back();
    if (!full) {
      row.RequirementName = link.RequirementName;
      row.RequirementFamily = link.RequirementFamily;
      row.Matched = link.Matched;
    }
    row.key = std::string(internal::TrimFast(link.NFRKey));
    row.requirement = std::string(slotTexts[linkSlots[linkKeys[s].link]]);
    row.linked = flags.linked;
    row.excepted = flags.excepted;
    row.isNew = flags.isNew;
    row.order = flags.order;
  }
  if (full) {
    for (std::size_t i = 0; i < ev.nfrs.size(); ++i) {
      std::set<std::string>& set = ev.nfrs[i].touchThreats;
      for (std::size_t t = 0; t < threatNames.size(); ++t) {
        if (isTouched(i, t)) set.emplace_hint(set.end(), threatNames[t]);
      }
    }
  }

  // Missed requirement rows.
  for (std::size_t r = 0; r < requirementCount; ++r) {
    requirementRow& row = ev.requirements[r];
    if (!missedSlots[r]) continue;
    row.excepted = true;
    if (NotBlank(row.Confidentiality)) ++result.MissedC;
    if (NotBlank(row.Integrity)) ++result.MissedI;
    if (NotBlank(row.Availability)) ++result.MissedA;
  }

  // The threat list: STRIDE first, always; a threat that differs from one of
  // them only in letter case is another threat.
  {
    std::vector<std::string_view> threats(strideThreats.begin(), strideThreats.end());
    for (std::string_view threat : threatNames) {
      if (std::find(strideThreats.begin(), strideThreats.end(), threat) == strideThreats.end()) {
        threats.push_back(threat);
      }
    }
    internal::SortThreats(threats);
    ev.threatList.assign(threats.begin(), threats.end());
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
  for (std::size_t r = 0; r < requirementCount; ++r) {
    if (!ev.requirements[r].excepted) continue;
    for (std::size_t t = threatNameStart[r]; t < threatNameStart[r + 1]; ++t) {
      ++result.Threats[threatPosition[requirementThreats[t]]].Requirements;
    }
  }
  for (std::size_t i = 0; i < ev.nfrs.size(); ++i) {
    const nfrRow& row = ev.nfrs[i];
    if (!row.inScope) continue;
    for (std::size_t t = 0; t < threatNames.size(); ++t) {
      if (isTouched(i, t)) row.add(result.Threats[threatPosition[t]].Weight);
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
