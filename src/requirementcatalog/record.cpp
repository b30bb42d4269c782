/*
 * Brings requirements into one normal form and converts them to and from catalog-file entries.
 * normalizeRequirement is the centre: FileEntry and requirementFromEntry both run it, so the two
 * directions follow the same rules for identifiers, flags, lists and baseline membership.
 * exportFile builds on FileEntry and finds a distinct key for each record. checkUpdateTexts stands
 * apart, as it changes nothing and only refuses unsuitable texts.
 */
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <utility>

#include "common/text.hpp"
#include "common/unicode.hpp"
#include "json/reader.hpp"
#include "requirementcatalog/record_internal.hpp"
#include "requirementcatalog/requirementcatalog.hpp"
#include "requirementid/requirementid.hpp"

namespace vesk::requirementcatalog {

namespace {

std::string Trimmed(std::string_view text) { return std::string(common::Trim(text)); }

// Stored texts are trimmed already as a rule; keeping the string spares a
// copy of every long text on each read.
void TrimInPlace(std::string& text) {
  std::string_view trimmed = common::Trim(text);
  // Trimming only cuts the ends, so an equal size means that nothing was cut. The new string is
  // built before the assignment because the view points into the very text being replaced.
  if (trimmed.size() != text.size()) text = std::string(trimmed);
}

struct FamilyName {
  std::string_view code;
  std::string_view name;
};

// Codes are in upper case because requirementFamilyName raises its input before comparing. The
// array size must match the list: a spare slot would have an empty code, and a blank input would
// then match it and not reach "Unknown family".
constexpr std::array<FamilyName, 20> kFamilies = {{
    {"AC", "Access Control"},
    {"AT", "Awareness and Training"},
    {"AU", "Audit and Accountability"},
    {"CA", "Assessment, Authorization, and Monitoring"},
    {"CM", "Configuration Management"},
    {"CP", "Contingency Planning"},
    {"IA", "Identification and Authentication"},
    {"IR", "Incident Response"},
    {"MA", "Maintenance"},
    {"MP", "Media Protection"},
    {"PE", "Physical and Environmental Protection"},
    {"PL", "Planning"},
    {"PM", "Program Management"},
    {"PS", "Personnel Security"},
    {"PT", "Personally Identifiable Information Processing and Transparency"},
    {"RA", "Risk Assessment"},
    {"SA", "System and Services Acquisition"},
    {"SC", "System and Communications Protection"},
    {"SI", "System and Information Integrity"},
    {"SR", "Supply Chain Risk Management"},
}};

// The one stored text of a set flag; an unset flag is empty text.
constexpr std::string_view kYes = "Yes";

}  // namespace

// The order of steps matters. The identifier is made canonical first because the type and the
// family are derived from it, and the baseline lists are cleaned before membership is read from
// them.
void normalizeRequirement(Requirement& r) {
  TrimInPlace(r.SourceKey);
  r.ID = requirementid::Canonical(r.ID);
  TrimInPlace(r.Type);
  // Only a blank type is filled in, from the form of the identifier: "AC-2(1)" gives "Control
  // Enhancement" and "AC-2" gives "Control".
  if (r.Type.empty()) r.Type = r.ID.find('(') != std::string::npos ? "Control Enhancement" : "Control";
  TrimInPlace(r.Name);
  // A family already in the record is overwritten, so it cannot disagree with the identifier.
  r.Family = requirementid::Family(r.ID);
  r.Threats = uniqueSorted(r.Threats);
  // Cleaning drops blank items, which can empty a list: a High list of {" "} becomes {} and the
  // record then does not count as High.
  r.MappingBaselines = normalizeBaselines(r.MappingBaselines);
  // Whatever the stored baseline columns said, the lists decide.
  r.Baselines = deriveBaselineMembership(r.MappingBaselines);
  r.Confidentiality = normalizeFlag(r.Confidentiality);
  r.Integrity = normalizeFlag(r.Integrity);
  r.Availability = normalizeFlag(r.Availability);
  TrimInPlace(r.Justification);
  TrimInPlace(r.PotentiallyCommonInheritable);
  TrimInPlace(r.Requirements);
  TrimInPlace(r.Discussion);
  // An empty appendix already is the absent one.
}

// Items are compared after trimming and with their case kept. From {" AC-2", "AC-1", "AC-2", ""}
// the second AC-2 and the blank are dropped, and Sort then orders the other two. The search
// through the kept items is linear, which suits short lists.
std::vector<std::string> uniqueSorted(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const std::string& item : items) {
    std::string_view text = common::Trim(item);
    if (text.empty() || std::find(out.begin(), out.end(), text) != out.end()) continue;
    out.emplace_back(text);
  }
  requirementid::Sort(out);
  return out;
}

Baselines normalizeBaselines(const Baselines& baselines) {
  // C++ requires designated initializers to follow the order in which the fields are declared, so
  // these lines cannot be rearranged freely.
  return Baselines{
      .High = uniqueSorted(baselines.High),
      .Low = uniqueSorted(baselines.Low),
      .Moderate = uniqueSorted(baselines.Moderate),
      .Privacy = uniqueSorted(baselines.Privacy),
  };
}

// Only whether a list is empty counts, not what it holds. The names come out in this fixed order,
// so lists with the same members compare equal.
std::vector<std::string> deriveBaselineMembership(const Baselines& baselines) {
  std::vector<std::string> out;
  if (!baselines.Low.empty()) out.emplace_back("Low");
  if (!baselines.Moderate.empty()) out.emplace_back("Moderate");
  if (!baselines.High.empty()) out.emplace_back("High");
  if (!baselines.Privacy.empty()) out.emplace_back("Privacy");
  return out;
}

std::string TypeLabel(std::string_view type) {
  std::string_view text = common::Trim(type);
  constexpr std::string_view kControl = "control";
  // Only the leading word is replaced and the rest keeps its case: "Control Enhancement" becomes
  // "Requirement Enhancement". A type that does not begin with the word is returned trimmed.
  if (text.size() > 6 && common::EqualFold(text.substr(0, kControl.size()), kControl)) {
    return "Requirement" + std::string(text.substr(kControl.size()));
  }
  return std::string(text);
}

std::string requirementFamilyName(std::string_view code) {
  // The raised text needs a variable of its own because key is a view into it. An input of " ac "
  // gives "Access Control".
  std::string upper = common::ToUpper(code);
  std::string_view key = common::Trim(upper);
  for (const FamilyName& family : kFamilies) {
    if (family.code == key) return std::string(family.name);
  }
  return "Unknown family";
}

// A cleared text looks the same as one that was never set, so a slim copy is for display and must
// not be stored over the full record.
Requirement slimRequirement(const Requirement& r) {
  Requirement slim = r;
  slim.Justification.clear();
  slim.PotentiallyCommonInheritable.clear();
  slim.Requirements.clear();
  slim.Discussion.clear();
  slim.Appendix.clear();
  return slim;
}

// Any text other than blanks counts as set, so "x" and " yes " both become "Yes".
std::string normalizeFlag(std::string_view text) {
  return common::Trim(text).empty() ? std::string() : std::string(kYes);
}

std::string boolFlag(bool flag) { return flag ? std::string(kYes) : std::string(); }

std::string boolMarker(bool flag) { return flag ? std::string(kYes) : std::string(); }

// Expects a flag that normalizeFlag has already handled, since a lone blank would count as set
// here.
std::string boolText(std::string_view status) { return status.empty() ? "No" : std::string(kYes); }

std::pair<std::string, requirementfile::Entry> FileEntry(const Requirement& requirement) {
  Requirement r = requirement;
  // Works on a copy, which the moves below then empty. Normalizing comes before the key is chosen,
  // so that a source key of blanks counts as missing and the identifier takes its place.
  normalizeRequirement(r);
  std::string key = r.SourceKey.empty() ? r.ID : r.SourceKey;
  requirementfile::Entry entry;
  requirementfile::NISTEntry& n = entry.NIST;
  n.ControlID = r.ID;
  n.Type = std::move(r.Type);
  n.Name = std::move(r.Name);
  n.Threats = std::move(r.Threats);
  // Each list shrinks to whether it has members: {"AC-1"} and {"AC-1", "AC-2"} both give true, and
  // the identifiers themselves do not reach the file.
  n.Baselines = requirementfile::BaselineFlags{
      .High = !r.MappingBaselines.High.empty(),
      .Low = !r.MappingBaselines.Low.empty(),
      .Moderate = !r.MappingBaselines.Moderate.empty(),
      .Privacy = !r.MappingBaselines.Privacy.empty(),
  };
  n.Cia = requirementfile::CIA{
      .Confidentiality = !r.Confidentiality.empty(),
      .Integrity = !r.Integrity.empty(),
      .Availability = !r.Availability.empty(),
      .Justification = std::move(r.Justification),
  };
  n.NISTRequirements = std::move(r.Requirements);
  n.NISTDiscussion = std::move(r.Discussion);
  entry.Appendix = std::move(r.Appendix);
  return {std::move(key), std::move(entry)};
}

Requirement requirementFromEntry(std::string_view key, const requirementfile::Entry& entry) {
  const requirementfile::NISTEntry& n = entry.NIST;
  Requirement r;
  r.ID = requirementid::Normalize(n.ControlID);
  // The key stands in when the entry names no usable identifier. This must be settled before the
  // family and the baseline lists, which are built from r.ID.
  if (r.ID.empty()) r.ID = requirementid::Normalize(key);
  r.SourceKey = Trimmed(key);
  r.Type = Trimmed(n.Type);
  r.Name = Trimmed(n.Name);
  r.Family = requirementid::Family(r.ID);
  r.Threats = uniqueSorted(n.Threats);
  // The file keeps only whether a baseline applies, so the requirement
  // stands for itself under each baseline that does.
  auto own = [&](bool applies) { return applies ? std::vector<std::string>{r.ID} : std::vector<std::string>{}; };
  // An entry for AC-2 with only High set gets {"AC-2"} under High and empty lists elsewhere, from
  // which normalizeRequirement derives the membership {"High"}.
  r.MappingBaselines = Baselines{
      .High = own(n.Baselines.High),
      .Low = own(n.Baselines.Low),
      .Moderate = own(n.Baselines.Moderate),
      .Privacy = own(n.Baselines.Privacy),
  };
  r.Confidentiality = boolFlag(n.Cia.Confidentiality);
  r.Integrity = boolFlag(n.Cia.Integrity);
  r.Availability = boolFlag(n.Cia.Availability);
  r.Justification = Trimmed(n.Cia.Justification);
  r.Requirements = Trimmed(n.NISTRequirements);
  r.Discussion = Trimmed(n.NISTDiscussion);
  r.Appendix = entry.Appendix;
  normalizeRequirement(r);
  return r;
}

requirementfile::File exportFile(const std::vector<Requirement>& requirements) {
  std::vector<std::pair<std::string, requirementfile::Entry>> entries;
  entries.reserve(requirements.size());
  for (const Requirement& r : requirements) entries.push_back(FileEntry(r));
  // Identifiers are unique in a stored catalog; stable all the same, so that
  // which record counts as the last stays fixed.
  std::vector<std::size_t> order(entries.size());
  // Positions are sorted in place of the entries, so the large texts stay where they are and an
  // index means the same record throughout.
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return requirementid::Less(entries[a].second.NIST.ControlID, entries[b].second.NIST.ControlID);
  });
  std::set<std::string> ids;  // every record's own identifier, reserved for it
  for (const auto& [key, entry] : entries) ids.insert(entry.NIST.ControlID);
  std::map<std::string, std::size_t> last_with_key;
  // Later assignments replace earlier ones, so each key ends up with the last record in identifier
  // order, not in input order.
  for (std::size_t i : order) last_with_key[entries[i].first] = i;

  requirementfile::File file;
  std::vector<std::size_t> repeats;  // records whose identifier an earlier record already holds
  for (std::size_t i : order) {
    const std::string& key = entries[i].first;
    const std::string& id = entries[i].second.NIST.ControlID;
    // A record keeps its key if that is its own identifier, or if no record has the key as
    // identifier and this is the last one using it. With AC-1 and AC-2 both keyed "K", AC-2 keeps
    // "K" and AC-1 is filed under "AC-1".
    bool keeps_key = key == id || (!ids.contains(key) && last_with_key.at(key) == i);
    std::string chosen = keeps_key ? key : id;
    if (file.contains(chosen)) {
      repeats.push_back(i);
      continue;
    }
    // The entry is empty after this move. The key was copied beforehand, and the set of
    // identifiers has its own copies.
    file.emplace(std::move(chosen), std::move(entries[i].second));
  }
  // Only after every other key is placed, so that these take none of them.
  for (std::size_t i : repeats) {
    const std::string& id = entries[i].second.NIST.ControlID;
    std::string key;
    // Numbering starts at 2 because the first record has the plain identifier. Two repeats of AC-1
    // become "AC-1#2" and "AC-1#3", and a number whose key is already taken is passed over.
    for (int n = 2; key.empty() || file.contains(key); ++n) key = fmt::format("{}#{}", id, n);
    file.emplace(std::move(key), std::move(entries[i].second));
  }
  return file;
}

// Stops at the first refused text and names it by its JSON member. The identifier is not checked
// here, so the caller has to do that.
common::Status checkUpdateTexts(const Requirement& r) {
  for (auto [text, what] : {std::pair{&r.SourceKey, "source_key"}, {&r.Type, "type"}, {&r.Name, "name"}}) {
    if (auto s = json::CheckNoNUL(*text, what); !s) return s;
  }
  auto check_list = [](const std::vector<std::string>& items, std::string_view what) -> common::Status {
    for (std::size_t i = 0; i < items.size(); ++i) {
      // The position counts from zero, so a NUL in the second threat is reported as threats[1].
      if (auto s = json::CheckNoNUL(items[i], fmt::format("{}[{}]", what, i)); !s) return s;
    }
    return {};
  };
  if (auto s = check_list(r.Threats, "threats"); !s) return s;
  for (auto [items, what] : {std::pair{&r.MappingBaselines.High, "mapping_baselines.High"},
                             {&r.MappingBaselines.Low, "mapping_baselines.Low"},
                             {&r.MappingBaselines.Moderate, "mapping_baselines.Moderate"},
                             {&r.MappingBaselines.Privacy, "mapping_baselines.Privacy"}}) {
    if (auto s = check_list(*items, what); !s) return s;
  }
  for (auto [text, what] : {std::pair{&r.Justification, "justification"},
                            {&r.Requirements, "requirements"},
                            {&r.Discussion, "discussion"}}) {
    if (auto s = json::CheckNoNUL(*text, what); !s) return s;
  }
  return requirementfile::CheckAppendix(r.Appendix, "appendix");
}

}  // namespace vesk::requirementcatalog
