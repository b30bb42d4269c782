#include <algorithm>
#include <bit>
#include <limits>
#include <numeric>
#include <unordered_map>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "common/unicode.hpp"
#include "exceptionbook/evaluation_internal.hpp"
#include "exceptionbook/exceptionbook.hpp"
#include "exceptionbook/order_internal.hpp"

namespace vesk::exceptionbook {

namespace {

using internal::NaturalCompare;
using internal::NaturalText;
using internal::NotBlank;
using internal::TrimFast;

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// Weights are not validated here, so sums saturate instead of overflowing.
std::int64_t AddSaturated(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// The flat tables keep their entries in one array, so a lookup in a table of
// 100,000 texts costs one or two cache misses where a node table costs three.
using textSet = boost::unordered_flat_set<std::string_view>;
template <class T>
using textMap = boost::unordered_flat_map<std::string_view, T>;

// The trimmed texts, viewing `texts`.
textSet TrimmedSet(const std::vector<std::string>& texts) {
  textSet out;
  out.reserve(texts.size());
  for (const std::string& text : texts) out.insert(TrimFast(text));
  return out;
}

// The positions 0 to n-1 in a stable order by `less` over positions. Input
// already in that order costs one pass.
std::vector<std::size_t> StableOrder(std::size_t n, auto less) {
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  if (!std::is_sorted(order.begin(), order.end(), less)) std::stable_sort(order.begin(), order.end(), less);
  return order;
}

// For each text its place among the distinct `texts` sorted by the natural
// order, bytes breaking its ties: two ranks are equal exactly when the texts are.
// The texts before `split` and those after are sorted apart and merged: the
// requirement rows' identifiers lead, in the catalog's order, which is mostly
// the natural one already and then only checked.
std::vector<std::uint32_t> NaturalRanks(const std::vector<std::string_view>& texts, std::size_t split) {
  std::vector<NaturalText> natural;
  natural.reserve(texts.size());
  for (std::string_view text : texts) natural.emplace_back(text);
  std::vector<std::uint32_t> order(texts.size());
  std::iota(order.begin(), order.end(), std::uint32_t{0});
  auto less = [&](std::uint32_t a, std::uint32_t b) {
    if (int c = NaturalCompare(natural[a].view(), natural[b].view()); c != 0) return c < 0;
    return texts[a] < texts[b];
  };
  const auto middle = order.begin() + static_cast<std::ptrdiff_t>(std::min(split, order.size()));
  if (!std::is_sorted(order.begin(), middle, less)) std::sort(order.begin(), middle, less);
  if (!std::is_sorted(middle, order.end(), less)) std::sort(middle, order.end(), less);
  std::inplace_merge(order.begin(), middle, order.end(), less);
  std::vector<std::uint32_t> rank(texts.size());
  for (std::size_t i = 0; i < order.size(); ++i) rank[order[i]] = static_cast<std::uint32_t>(i);
  return rank;
}

// The exercise's four lookups, viewing its texts.
struct exerciseLookups {
  bool scoped = false;
  textSet keys;
  textSet scope;
  textSet partial;
  textMap<std::string_view> descriptions;
};

exerciseLookups lookupsOf(const Exercise& exercise) {
  exerciseLookups lookups;
  lookups.scoped = exercise.Scoped;
  lookups.keys = TrimmedSet(exercise.Keys);
  if (exercise.Scoped) lookups.scope = TrimmedSet(exercise.Scope);
  lookups.partial = TrimmedSet(exercise.Partial);
  for (const auto& [key, text] : exercise.Descriptions) {
    lookups.descriptions.insert_or_assign(TrimFast(key), TrimFast(text));
  }
  return lookups;
}

// Copies of the texts side by side in `store`, viewed in the order given.
std::vector<std::string_view> CopiedTexts(std::vector<char>& store, const std::vector<std::string_view>& texts) {
  std::size_t total = 0;
  for (std::string_view text : texts) total += text.size();
  store.assign(total, '\0');
  std::vector<std::string_view> views;
  views.reserve(texts.size());
  char* at = store.data();
  for (std::string_view text : texts) {
    std::copy(text.begin(), text.end(), at);
    views.emplace_back(at, text.size());
    at += text.size();
  }
  return views;
}

// Distinct texts numbered in the order first seen, so that each is hashed
// once and compared as a number after. The requirement identifiers of the
// requirement rows and of the link rows share one numbering, in which slot r
// below the number of requirement rows is row r.
struct textNumbers {
  textMap<std::uint32_t> byText;
  std::vector<std::string_view> texts;

  // The number of `text`, a new one when it has none yet.
  std::uint32_t of(std::string_view text) {
    auto [it, added] = byText.try_emplace(text, static_cast<std::uint32_t>(texts.size()));
    if (added) texts.push_back(text);
    return it->second;
  }
};

// The threats of the requirement rows by number, the numbers in byte order
// of the names, so that the walk marks bits instead of inserting texts into
// sets. Requirement row r has the numbers [start[r], start[r + 1]) of
// `ofRequirement`, ascending.
struct threatNumbers {
  std::vector<std::string_view> names;  // by number
  std::vector<std::uint32_t> ofRequirement;
  std::vector<std::size_t> start{0};
};

// Which threats each Security NFR row touches: one bit per threat number.
struct touchedThreats {
  std::size_t words = 0;
  std::vector<std::uint64_t> bits;

  touchedThreats(std::size_t nfrs, std::size_t threats) : words((threats + 63) / 64), bits(nfrs * words) {}
  void mark(std::size_t nfr, std::uint32_t t) { bits[nfr * words + t / 64] |= std::uint64_t{1} << (t % 64); }

  std::size_t count(std::size_t nfr) const {
    std::size_t n = 0;
    for (std::size_t w = 0; w < words; ++w) n += static_cast<std::size_t>(std::popcount(bits[nfr * words + w]));
    return n;
  }

  // Calls f with each threat number that row `nfr` touches, ascending.
  template <class F>
  void forEach(std::size_t nfr, F f) const {
    for (std::size_t w = 0; w < words; ++w) {
      for (std::uint64_t word = bits[nfr * words + w]; word != 0; word &= word - 1) {
        f(w * 64 + static_cast<std::size_t>(std::countr_zero(word)));
      }
    }
  }
};

// Security NFR rows: the first record of each trimmed key, in the Security
// NFR order. Returns each key's row position.
textMap<std::uint32_t> addNFRRows(evaluation& ev, const std::vector<securitynfr::NFR>& nfrs,
                                  const exerciseLookups& lookups) {
  std::vector<std::string_view> trimmed;
  trimmed.reserve(nfrs.size());
  for (const securitynfr::NFR& nfr : nfrs) trimmed.push_back(TrimFast(nfr.Key));
  trimmed = CopiedTexts(ev.keyTexts, trimmed);

  std::vector<const securitynfr::NFR*> kept;
  std::vector<std::string_view> keptKeys;
  kept.reserve(nfrs.size());
  keptKeys.reserve(nfrs.size());
  textMap<std::uint32_t> positions;  // the place in `kept` first, the row position at the end
  positions.reserve(nfrs.size());
  for (std::size_t i = 0; i < nfrs.size(); ++i) {
    std::string_view key = trimmed[i];
    if (key.empty() || !positions.try_emplace(key, static_cast<std::uint32_t>(kept.size())).second) continue;
    kept.push_back(&nfrs[i]);
    keptKeys.push_back(key);
  }
  std::vector<internal::NFRSortKey> keys;
  keys.reserve(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) keys.push_back(internal::MakeNFRSortKey(kept[i]->ID, keptKeys[i]));
  // The catalog lists its records by key, which is the id order when keys
  // are ids: then they are found in order and not sorted.
  const std::vector<std::size_t> order =
      StableOrder(kept.size(), [&](std::size_t a, std::size_t b) { return internal::NFRKeyLess(keys[a], keys[b]); });

  std::vector<std::uint32_t> rowOf(kept.size());
  for (std::size_t p = 0; p < order.size(); ++p) rowOf[order[p]] = static_cast<std::uint32_t>(p);
  for (auto& entry : positions) entry.second = rowOf[entry.second];

  ev.nfrs.reserve(kept.size());
  for (std::size_t i : order) {
    nfrRow& row = ev.nfrs.emplace_back(*kept[i]);
    row.key = keptKeys[i];
    row.inScope = !lookups.scoped || lookups.scope.contains(row.key);
    row.selected = row.inScope && lookups.keys.contains(row.key);
    row.partial = row.selected && lookups.partial.contains(row.key);
    if (row.partial) {
      if (auto it = lookups.descriptions.find(row.key); it != lookups.descriptions.end()) row.note = it->second;
    }
  }
  return positions;
}

// Requirement rows: the last record of each identifier, at the first one's
// place, with their threats.
void addRequirementRows(evaluation& ev, const std::vector<requirementcatalog::Requirement>& requirements,
                        textNumbers& identifiers, threatNumbers& threats) {
  std::vector<std::string_view> ids;
  ids.reserve(requirements.size());
  for (const requirementcatalog::Requirement& requirement : requirements) ids.push_back(TrimFast(requirement.ID));
  ids = CopiedTexts(ev.idTexts, ids);

  std::vector<const requirementcatalog::Requirement*> chosen;
  chosen.reserve(requirements.size());
  for (std::size_t i = 0; i < requirements.size(); ++i) {
    if (ids[i].empty()) continue;
    const std::uint32_t slot = identifiers.of(ids[i]);
    if (slot == chosen.size()) {
      chosen.push_back(&requirements[i]);
    } else {
      chosen[slot] = &requirements[i];
    }
  }

  // Each row's trimmed, distinct threat names in byte order, viewing the
  // records. The catalog repeats a few names many times: they are numbered
  // in the order first seen while their texts are at hand, and only the
  // distinct ones are sorted after.
  std::vector<std::string_view> names;
  textMap<std::uint32_t> firstSeen;
  std::vector<std::string_view> distinct;
  ev.requirements.reserve(chosen.size());
  ev.requirementIndex.reserve(chosen.size());
  threats.start.reserve(chosen.size() + 1);
  for (const requirementcatalog::Requirement* requirement : chosen) {
    requirementRow& row = ev.requirements.emplace_back(*requirement);
    row.id = identifiers.texts[ev.requirements.size() - 1];
    const std::size_t first = names.size();
    for (const std::string& threat : requirement->Threats) {
      std::string_view trimmed = TrimFast(threat);
      if (!trimmed.empty()) names.push_back(trimmed);
    }
    auto begin = names.begin() + static_cast<std::ptrdiff_t>(first);
    std::sort(begin, names.end());
    names.erase(std::unique(begin, names.end()), names.end());
    for (auto it = names.begin() + static_cast<std::ptrdiff_t>(first); it != names.end(); ++it) {
      row.threats.emplace_hint(row.threats.end(), *it);
      auto [seen, added] = firstSeen.try_emplace(*it, static_cast<std::uint32_t>(distinct.size()));
      if (added) distinct.push_back(*it);
      threats.ofRequirement.push_back(seen->second);
    }
    threats.start.push_back(names.size());
    ev.requirementIndex.emplace(row.id, ev.requirements.size() - 1);
  }

  std::vector<std::uint32_t> byName(distinct.size());
  std::iota(byName.begin(), byName.end(), std::uint32_t{0});
  std::sort(byName.begin(), byName.end(), [&](std::uint32_t a, std::uint32_t b) { return distinct[a] < distinct[b]; });
  std::vector<std::uint32_t> number(distinct.size());
  threats.names.resize(distinct.size());
  for (std::size_t i = 0; i < byName.size(); ++i) {
    number[byName[i]] = static_cast<std::uint32_t>(i);
    threats.names[i] = distinct[byName[i]];
  }
  for (std::uint32_t& t : threats.ofRequirement) t = number[t];
}

// What the walk reads of a link row, so that it need not go back to the
// record: whether the row is matched, and its trimmed key and requirement
// identifier as numbers.
struct linkStep {
  bool matched = false;
  std::uint32_t key = 0;   // the Security NFR row's position; keys without a row are numbered after the rows
  std::uint32_t slot = 0;  // the requirement identifier's slot
};

// Link rows in the link order, with the positions of their rows, and the
// walk's steps in the same order: by the Security NFR's position, keys
// without a row last by a rank of their own, then by a rank of the
// requirement identifier, the mapping identifier last. `nfrIndex` gives each
// key's row position.
std::vector<linkStep> addLinkRows(evaluation& ev, const std::vector<nfrlink::LinkRow>& links,
                                  const textMap<std::uint32_t>& nfrIndex, textNumbers& identifiers) {
  // Each record is read once, in the order given; the sorted rows are made
  // from these facts, numbers only: they are read again and again, and the
  // texts are found by number.
  struct linkFacts {
    std::uint32_t nfr = kNone;
    std::uint32_t unknownKey = kNone;  // the number of a key without a Security NFR row
    std::uint32_t slot = 0;
    bool matched = false;
  };
  std::vector<linkFacts> facts(links.size());
  textNumbers unknownKeys;
  // The link table lists its rows by key, so most rows share the last row's
  // key and take its numbers without a lookup.
  std::string_view lastKey;
  std::uint32_t lastNFR = kNone;
  std::uint32_t lastUnknown = kNone;
  for (std::size_t i = 0; i < links.size(); ++i) {
    linkFacts& f = facts[i];
    const std::string_view key = TrimFast(links[i].NFRKey);
    f.matched = links[i].Matched;
    if (i == 0 || key != lastKey) {
      lastKey = key;
      if (auto it = nfrIndex.find(key); it != nfrIndex.end()) {
        lastNFR = it->second;
        lastUnknown = kNone;
      } else {
        lastNFR = kNone;
        lastUnknown = unknownKeys.of(key);
      }
    }
    f.nfr = lastNFR;
    f.unknownKey = lastUnknown;
    f.slot = identifiers.of(TrimFast(links[i].RequirementID));
  }

  const std::vector<std::uint32_t> keyRanks = NaturalRanks(unknownKeys.texts, 0);
  const std::vector<std::uint32_t> requirementRanks = NaturalRanks(identifiers.texts, ev.requirements.size());

  // The Security NFR's position is a number below the row count: the rows
  // are dealt into one bucket per position, in the order given, and keys
  // without a row into one bucket after them. Only each bucket, a few rows
  // but for the last, is then sorted by the rest of the order.
  const std::size_t rows = ev.nfrs.size();
  auto bucketOf = [&](const linkFacts& f) { return f.nfr == kNone ? rows : std::size_t{f.nfr}; };
  std::vector<std::uint32_t> bucketStart(rows + 2, 0);
  for (const linkFacts& f : facts) ++bucketStart[bucketOf(f) + 1];
  for (std::size_t b = 1; b < bucketStart.size(); ++b) bucketStart[b] += bucketStart[b - 1];
  std::vector<std::uint32_t> order(links.size());
  {
    std::vector<std::uint32_t> next(bucketStart.begin(), bucketStart.end() - 1);
    for (std::size_t i = 0; i < facts.size(); ++i) order[next[bucketOf(facts[i])]++] = static_cast<std::uint32_t>(i);
  }
  auto less = [&](std::uint32_t a, std::uint32_t b) {
    const linkFacts& x = facts[a];
    const linkFacts& y = facts[b];
    const std::uint32_t keyX = x.unknownKey == kNone ? 0 : keyRanks[x.unknownKey];
    const std::uint32_t keyY = y.unknownKey == kNone ? 0 : keyRanks[y.unknownKey];
    if (keyX != keyY) return keyX < keyY;
    const std::uint32_t rankX = requirementRanks[x.slot];
    const std::uint32_t rankY = requirementRanks[y.slot];
    if (rankX != rankY) return rankX < rankY;
    return NaturalCompare(NaturalText(links[a].MappingRequirementID).view(),
                          NaturalText(links[b].MappingRequirementID).view()) < 0;
  };
  for (std::size_t b = 0; b + 1 < bucketStart.size(); ++b) {
    const auto first = order.begin() + bucketStart[b];
    const auto last = order.begin() + bucketStart[b + 1];
    if (last - first <= 16) {
      // Insertion sort: stable, and no buffer to allocate for a handful of rows.
      for (auto it = first + (first != last); it != last; ++it) {
        const std::uint32_t value = *it;
        auto hole = it;
        for (; hole != first && less(value, *(hole - 1)); --hole) *hole = *(hole - 1);
        *hole = value;
      }
    } else if (!std::is_sorted(first, last, less)) {
      std::stable_sort(first, last, less);
    }
  }

  const auto rowCount = static_cast<std::uint32_t>(rows);
  std::vector<linkStep> steps;
  steps.reserve(links.size());
  ev.links.reserve(links.size());
  for (const std::uint32_t i : order) {
    const linkFacts& f = facts[i];
    linkRow& row = ev.links.emplace_back(links[i]);
    // The same texts as the record's, from the evaluation's copies where
    // there are some: readers of the rows then stay in these few pages.
    row.key = f.nfr != kNone ? ev.nfrs[f.nfr].key : unknownKeys.texts[f.unknownKey];
    row.requirement = identifiers.texts[f.slot];
    if (f.nfr != kNone) row.nfrPosition = f.nfr;
    if (f.slot < ev.requirements.size()) row.requirementPosition = f.slot;
    const std::uint32_t key = f.nfr != kNone ? f.nfr : rowCount + f.unknownKey;
    steps.push_back(linkStep{.matched = f.matched, .key = key, .slot = f.slot});
  }
  return steps;
}

// The link walk in the link order: linked, excepted and new rows, the
// Security NFR rows' link counts and touches, and the missed identifiers
// (by slot). Rows of one (key, requirement) pair sit next to each other in
// the link order, so a pair is new exactly when it differs from the last
// linked one.
std::vector<char> walkLinks(evaluation& ev, const std::vector<linkStep>& steps, const threatNumbers& threats,
                            std::size_t slotCount, touchedThreats& touched) {
  struct marks {
    bool c, i, a;
  };
  std::vector<marks> requirementMarks;
  requirementMarks.reserve(ev.requirements.size());
  for (const requirementRow& row : ev.requirements) {
    const requirementcatalog::Requirement& r = *row.record;
    requirementMarks.push_back({NotBlank(r.Confidentiality), NotBlank(r.Integrity), NotBlank(r.Availability)});
  }

  std::vector<char> missed(slotCount);
  std::int64_t excepted = 0;
  std::uint32_t lastKey = kNone;
  std::uint32_t lastSlot = kNone;
  for (std::size_t s = 0; s < ev.links.size(); ++s) {
    linkRow& link = ev.links[s];
    const linkStep& step = steps[s];
    if (!step.matched || link.key.empty() || link.requirement.empty()) continue;
    if (step.slot == lastSlot && step.key == lastKey) continue;
    lastKey = step.key;
    lastSlot = step.slot;
    link.linked = true;
    if (link.nfrPosition == kNoRow) continue;
    nfrRow& nfr = ev.nfrs[link.nfrPosition];
    ++nfr.linked;
    if (const std::size_t r = link.requirementPosition; r != kNoRow) {
      const marks& m = requirementMarks[r];
      nfr.touchC = nfr.touchC || m.c;
      nfr.touchI = nfr.touchI || m.i;
      nfr.touchA = nfr.touchA || m.a;
      for (std::size_t t = threats.start[r]; t < threats.start[r + 1]; ++t) {
        touched.mark(link.nfrPosition, threats.ofRequirement[t]);
      }
    }
    if (!nfr.selected) continue;
    link.excepted = true;
    link.order = ++excepted;
    if (!missed[step.slot]) {
      missed[step.slot] = 1;
      link.isNew = true;
      ++ev.result.MissedCount;
    }
  }
  return missed;
}

// The requirement rows that an excepted link reaches, and their marks.
void markMissed(evaluation& ev, const std::vector<char>& missed) {
  for (std::size_t r = 0; r < ev.requirements.size(); ++r) {
    requirementRow& row = ev.requirements[r];
    if (!missed[r]) continue;
    row.excepted = true;
    if (NotBlank(row.record->Confidentiality)) ++ev.result.MissedC;
    if (NotBlank(row.record->Integrity)) ++ev.result.MissedI;
    if (NotBlank(row.record->Availability)) ++ev.result.MissedA;
  }
}

// Each Security NFR row's threats from its bits; the numbers run in byte order of the names.
void fillTouchThreats(evaluation& ev, const touchedThreats& touched, const threatNumbers& threats) {
  for (std::size_t i = 0; i < ev.nfrs.size(); ++i) {
    std::vector<std::string_view>& names = ev.nfrs[i].touchThreats;
    names.reserve(touched.count(i));
    touched.forEach(i, [&](std::size_t t) { names.push_back(threats.names[t]); });
  }
}

// STRIDE first, always; a threat that differs from one of them only in
// letter case is another threat.
std::vector<std::string> threatListOf(const threatNumbers& threats) {
  std::vector<std::string_view> list(strideThreats.begin(), strideThreats.end());
  for (std::string_view threat : threats.names) {
    if (std::find(strideThreats.begin(), strideThreats.end(), threat) == strideThreats.end()) list.push_back(threat);
  }
  internal::SortThreats(list);
  return {list.begin(), list.end()};
}

// The threat and mark figures. One pass over the rows' own threats gives the
// same sums as a pass over the rows for every threat.
void weighTouches(evaluation& ev, const touchedThreats& touched, const threatNumbers& threats) {
  Result& result = ev.result;
  std::unordered_map<std::string_view, std::size_t> threatIndex;
  result.Threats.reserve(ev.threatList.size());
  for (const std::string& threat : ev.threatList) {
    threatIndex.emplace(threat, result.Threats.size());
    result.Threats.push_back(ThreatCount{.Threat = threat, .Requirements = 0, .Weight = {}});
  }
  std::vector<std::size_t> position(threats.names.size());
  for (std::size_t t = 0; t < threats.names.size(); ++t) position[t] = threatIndex.at(threats.names[t]);

  for (std::size_t r = 0; r < ev.requirements.size(); ++r) {
    if (!ev.requirements[r].excepted) continue;
    for (std::size_t t = threats.start[r]; t < threats.start[r + 1]; ++t) {
      ++result.Threats[position[threats.ofRequirement[t]]].Requirements;
    }
  }
  for (std::size_t i = 0; i < ev.nfrs.size(); ++i) {
    const nfrRow& row = ev.nfrs[i];
    if (!row.inScope) continue;
    touched.forEach(i, [&](std::size_t t) { row.add(result.Threats[position[t]].Weight); });
    if (row.touchC) row.add(result.C);
    if (row.touchI) row.add(result.I);
    if (row.touchA) row.add(result.A);
  }
}

// The totals, the weight table and the selected rows' order.
void countTotals(evaluation& ev) {
  Result& result = ev.result;
  for (std::int64_t weight = securitynfr::kMinWeight; weight <= securitynfr::kMaxWeight; ++weight) {
    result.Weights.push_back(WeightCount{.Weight = weight, .Scope = 0, .Selected = 0});
  }
  for (nfrRow& row : ev.nfrs) {
    ++result.Catalog;
    if (!row.inScope) continue;
    const std::int64_t weight = row.record->Weight;
    ++result.InScope;
    result.Total.Scope = AddSaturated(result.Total.Scope, weight);
    WeightCount* count = securitynfr::ValidWeight(weight)
                             ? &result.Weights[static_cast<std::size_t>(weight - securitynfr::kMinWeight)]
                             : nullptr;
    if (count != nullptr) ++count->Scope;
    if (!row.selected) continue;
    row.order = ++result.Selected;
    result.Total.Excepted += row.factor() * static_cast<double>(weight);
    if (count != nullptr) ++count->Selected;
  }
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

const std::string& nfrRow::comments() const { return note.empty() ? record->Description : note; }

void nfrRow::add(WeightedCoverage& w) const {
  w.Scope = AddSaturated(w.Scope, record->Weight);
  w.Excepted += factor() * static_cast<double>(record->Weight);
}

evaluation evaluate(const std::vector<securitynfr::NFR>& nfrs, const std::vector<nfrlink::LinkRow>& links,
                    const std::vector<requirementcatalog::Requirement>& requirements, const Exercise& exercise) {
  evaluation ev;
  const exerciseLookups lookups = lookupsOf(exercise);
  const textMap<std::uint32_t> nfrIndex = addNFRRows(ev, nfrs, lookups);

  textNumbers identifiers;
  // Room for the requirement rows' identifiers: the few that only link rows
  // name grow it at most once, where room for every link row would spread
  // the table over more cache than its entries need.
  identifiers.byText.reserve(requirements.size() + requirements.size() / 4);
  threatNumbers threats;
  addRequirementRows(ev, requirements, identifiers, threats);
  const std::vector<linkStep> steps = addLinkRows(ev, links, nfrIndex, identifiers);

  touchedThreats touched(ev.nfrs.size(), threats.names.size());
  const std::vector<char> missed = walkLinks(ev, steps, threats, identifiers.texts.size(), touched);
  markMissed(ev, missed);
  fillTouchThreats(ev, touched, threats);

  ev.threatList = threatListOf(threats);
  weighTouches(ev, touched, threats);
  countTotals(ev);
  return ev;
}

}  // namespace vesk::exceptionbook
