/*
 * Builds the benchmark records by drawing from a single Sequence, then turns them into catalog
 * files, a report query and link counts. MakeDataSet draws the requirements first, because the
 * Security NFRs' mappings pick from the finished requirement list and step past each family's
 * highest control to name identifiers the catalog lacks. Link rows are derived beside each
 * Security NFR from the identifiers its mapping was built with, not by parsing the mapping text.
 * All the helpers advance the same sequence, so adding, dropping or moving one draw changes every
 * record drawn after it.
 */
#include "catalog_data.hpp"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>

#include "bench_support.hpp"
#include "http/http.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "nfrfile/nfrfile.hpp"
#include "requirementfile/requirementfile.hpp"
#include "requirementid/requirementid.hpp"

namespace vesk::bench {

namespace {

// MakeRequirements walks this table in order and MakeMapping draws from it. The code "PT" is also
// compared literally in MakeRequirement, where it forces the privacy baseline.
constexpr std::array<std::string_view, 20> kFamilies = {"AC", "AT", "AU", "CA", "CM", "CP", "IA", "IR", "MA", "MP",
                                                        "PE", "PL", "PM", "PS", "PT", "RA", "SA", "SC", "SI", "SR"};

// The six STRIDE threats lead; the others are the kind a risk team adds.
constexpr std::string_view kThreats[] = {"Spoofing",
                                         "Tampering",
                                         "Repudiation",
                                         "Information Disclosure",
                                         "Denial of Service",
                                         "Elevation of Privilege",
                                         "Insider Misuse",
                                         "Malware",
                                         "Supply Chain Compromise",
                                         "Data Loss",
                                         "Misconfiguration",
                                         "Physical Intrusion"};

constexpr std::string_view kTopics[] = {
    "Account Management",       "Access Enforcement",     "Information Flow Enforcement",
    "Separation of Duties",     "Least Privilege",        "Audit Record Review",
    "Baseline Configuration",   "Configuration Settings", "System Backup",
    "Incident Handling",        "Media Sanitization",     "Boundary Protection",
    "Cryptographic Protection", "Flaw Remediation",       "Malicious Code Protection",
    "Supplier Assessments",     "Continuous Monitoring",  "Vulnerability Monitoring and Scanning"};

constexpr std::string_view kEnhancementTopics[] = {
    "Automated Support",      "Restrictions on Use", "Dynamic Privilege Management", "Review and Update",
    "Centralised Management", "Automated Alerts",    "Protection of Information",    "Testing and Training"};

// The empty last entry leaves about one requirement in four without a justification.
constexpr std::string_view kJustifications[] = {
    "Ratings from the source catalog.", "Weakness here exposes account data and the integrity of audit trails.",
    "Bears on availability of the service during incidents; confidentiality through access paths.", ""};

// Prose like the NIST texts: mostly ASCII words, some punctuation that the
// file writes unescaped, quotes, a few non-ASCII letters and line breaks.
constexpr std::string_view kWords[] = {
    "Develop,",   "document,", "and",          "disseminate", "to",       "[Assignment:", "organization-defined",
    "personnel]", "the",       "policy",       "<system>",    "&",        "procedures;",  "\"controls\"",
    "réseau",     "access",    "monitoring\n", "information", "security", "privacy",      "review",
    "update",     "events",    "accounts",     "shall",       "ensure",   "that",         "of",
    "for",        "with",      "approved",     "mechanisms."};

constexpr std::string_view kDomains[] = {"Access Control",     "Cryptography",      "Logging and Monitoring",
                                         "Network Security",   "Data Protection",   "Identity",
                                         "Secure Development", "Resilience",        "Vulnerability Management",
                                         "Third-Party Risk",   "Physical Security", "Privacy"};

constexpr std::string_view kActions[] = {"Enforce", "Log",    "Encrypt", "Review", "Restrict",  "Monitor",
                                         "Verify",  "Rotate", "Back up", "Patch",  "Segregate", "Document"};
constexpr std::string_view kObjects[] = {"privileged access",  "administrator sessions",  "personal data at rest",
                                         "service accounts",   "third-party connections", "audit records",
                                         "cryptographic keys", "production changes",      "remote access",
                                         "backup media",       "external interfaces",     "security events"};
constexpr std::string_view kSystems[] = {"the payment platform", "the customer portal", "the data warehouse",
                                         "internal services",    "the mobile apps",     "the core banking system"};
// An entry listed twice is drawn twice as often, so about half the records get "Security
// Requirement".
constexpr std::string_view kIssueTypes[] = {"Security Requirement", "Security Requirement", "Story", "Epic"};

// N is deduced from the array and bounds the draw, so the index stays in range when a table grows
// or shrinks. Each call uses up exactly one draw.
template <class T, std::size_t N>
const T& Pick(Sequence& seq, const T (&items)[N]) {
  return items[seq.Next(static_cast<unsigned>(N))];
}

// `size` bytes of prose or a little less: never cut inside a character, no
// white space at either end (the import trims it, and the records here are
// what the server stores).
std::string Prose(Sequence& seq, std::size_t size) {
  std::string out;
  // The loop overshoots `size` by less than one word and its space. The longest word has 20 bytes,
  // so 32 spare bytes avoid a reallocation; a much longer word would call for more.
  out.reserve(size + 32);
  while (out.size() < size) {
    std::string_view word = Pick(seq, kWords);
    out += word;
    // A word that ends in a line break brings its own white space, so no space follows it.
    if (word.back() != '\n') out += ' ';
  }
  // The cut may fall inside a two-byte letter such as the one in "réseau". The steps below drop
  // trailing continuation bytes, then the lead byte they leave behind; a complete non-ASCII letter
  // at the very end goes too, which costs a byte or two but keeps the text valid UTF-8.
  out.resize(size);
  while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
  if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
  while (!out.empty() && (out.back() == ' ' || out.back() == '\n')) out.pop_back();
  return out;
}

// Goes through the JSON writer and parser to get a text value for an appendix entry. The result is
// dereferenced unchecked, which relies on the writer's output always parsing.
json::JsonValue JsonText(std::string_view text) {
  std::string json;
  json::AppendJsonString(json, text, false);
  return *json::ParseJson(json);
}

// Citations the DORA parser reads: articles, a chapter with a range, an RTS
// and a labelled other framework; or a single article.
std::string References(Sequence& seq) {
  if (seq.Next(3) == 0) return fmt::format("DORA Article {} ICT risk", 1 + seq.Next(40));
  return fmt::format(
      "DORA Article {} ICT risk management framework; Article {}; RTS on ICT risk management framework Article {} "
      "Governance; PCI DSS: 6.4.{}; DORA Chapter {} Operations",
      1 + seq.Next(60), 1 + seq.Next(60), 1 + seq.Next(40), seq.Next(9),
      seq.Next(2) == 0 ? "II (Articles 5\u201316)" : "IV");
}

// Makes one record; `enhancement` 0 stands for the control itself. `earlier` holds the identifiers
// already made, in this family and those before it, and may be empty.
requirementcatalog::Requirement MakeRequirement(Sequence& seq, std::string_view family, int control, int enhancement,
                                                const std::string& base_name, const std::vector<std::string>& earlier) {
  requirementcatalog::Requirement r;
  // Family AC, control 2 gives "AC-2"; with enhancement 3 it gives "AC-2(3)". MakeMapping depends
  // on this bracket form when it writes the dotted variant.
  r.ID =
      enhancement == 0 ? fmt::format("{}-{}", family, control) : fmt::format("{}-{}({})", family, control, enhancement);
  r.SourceKey = r.ID;
  r.Type = enhancement == 0 ? "Control" : "Control Enhancement";
  r.Name = enhancement == 0 ? base_name : fmt::format("{} | {}", base_name, Pick(seq, kEnhancementTopics));
  r.Family = std::string(family);

  // High, then Moderate within High, then Low within Moderate, as the NIST
  // baselines nest; enhancements are in fewer of them.
  bool high = seq.Next(100) < (enhancement == 0 ? 85u : 50u);
  // Each percentage applies within the level above: of the controls about 85% are High, 60%
  // Moderate (0.85 x 0.70) and 33% Low (0.595 x 0.55). A failed level skips the draws below it, so
  // records use differing numbers of draws.
  bool moderate = high && seq.Next(100) < (enhancement == 0 ? 70u : 45u);
  bool low = moderate && seq.Next(100) < (enhancement == 0 ? 55u : 15u);
  bool privacy = family == "PT" || seq.Next(12) == 0;
  if (high) r.MappingBaselines.High = {r.ID};
  if (low) r.MappingBaselines.Low = {r.ID};
  if (moderate) r.MappingBaselines.Moderate = {r.ID};
  if (privacy) r.MappingBaselines.Privacy = {r.ID};
  // This order, not the order of the draws, is the order of the names in Baselines.
  const std::pair<bool, const char*> memberships[] = {
      {low, "Low"}, {moderate, "Moderate"}, {high, "High"}, {privacy, "Privacy"}};
  for (auto [on, name] : memberships) {
    if (on) r.Baselines.emplace_back(name);
  }

  // About one requirement in fifteen is left without threats.
  if (seq.Next(15) != 0) {
    std::set<unsigned> chosen;
    // One to four distinct threats: the set swallows a repeated draw and the loop draws again. It
    // ends because at most 4 are wanted from a table of 12; the table must never hold fewer than
    // 4.
    const unsigned wanted = 1 + seq.Next(4);
    while (chosen.size() < wanted) chosen.insert(seq.Next(static_cast<unsigned>(std::size(kThreats))));
    for (unsigned t : chosen) r.Threats.emplace_back(kThreats[t]);
    // The set yields table positions in ascending order, which is not the names' sorted order, so
    // they are sorted here.
    requirementid::Sort(r.Threats);
  }
  // A mark is "Yes" or empty, never "No". Availability is set for about two in three, the other
  // two marks for about half.
  r.Confidentiality = seq.Next(2) ? "Yes" : "";
  r.Integrity = seq.Next(2) ? "Yes" : "";
  r.Availability = seq.Next(3) ? "Yes" : "";
  r.Justification = std::string(Pick(seq, kJustifications));

  // About 2 KiB of text, most of it in the requirement.
  std::size_t requirement_bytes = 1280 + seq.Next(512);
  // The two texts share a budget of 2048 bytes: 1280 to 1791 go here and the remaining 257 to 768
  // to the discussion.
  r.Requirements = Prose(seq, requirement_bytes);
  r.Discussion = Prose(seq, 2048 - requirement_bytes);

  if (seq.Next(3) != 0) r.Appendix.emplace("References", JsonText(References(seq)));
  // The empty check must come first: the very first requirement has nothing to refer to, and a
  // draw with bound 0 would divide by zero.
  if (!earlier.empty() && seq.Next(2) == 0) {
    std::string related;
    // Two to four identifiers joined with ", "; the same one may come up twice.
    for (unsigned i = 0, n = 2 + seq.Next(3); i < n; ++i) {
      related += (i > 0 ? ", " : "") + earlier[seq.Next(static_cast<unsigned>(earlier.size()))];
    }
    r.Appendix.emplace("Related NIST Controls", JsonText(related));
  }
  return r;
}

// Each family's requirements in natural order: controls 1, 2, ... each
// followed by up to five enhancements.
std::vector<requirementcatalog::Requirement> MakeRequirements(Sequence& seq, int count,
                                                              std::map<std::string_view, int>& last_control) {
  std::vector<requirementcatalog::Requirement> out;
  out.reserve(static_cast<std::size_t>(count));
  std::vector<std::string> ids;
  const int families = static_cast<int>(kFamilies.size());
  for (int f = 0; f < families; ++f) {
    // The remainder goes to the first families, one each. 1,200 gives 60 to all 20; 45 would give
    // 3 to the first five and 2 to the others.
    const int in_family = count / families + (f < count % families ? 1 : 0);
    int control = 0, enhancement = 0, enhancements = 0;
    std::string base_name;
    for (int k = 0; k < in_family; ++k) {
      // Both counters start at 0, so the first pass opens control 1. With 2 enhancements drawn the
      // family runs AC-1, AC-1(1), AC-1(2), and then AC-2 opens with a fresh draw and name.
      if (enhancement == enhancements) {
        ++control;
        enhancement = 0;
        enhancements = static_cast<int>(seq.Next(6));
        base_name = control == 1 ? "Policy and Procedures" : std::string(Pick(seq, kTopics));
      } else {
        ++enhancement;
      }
      out.push_back(MakeRequirement(seq, kFamilies[static_cast<std::size_t>(f)], control, enhancement, base_name, ids));
      // Added after the record is made, so a requirement never lists itself as related.
      ids.push_back(out.back().ID);
    }
    // The highest control number used, or 0 for a family that got no requirements. The keys are
    // views into kFamilies, which outlives the map.
    last_control[kFamilies[static_cast<std::size_t>(f)]] = control;
  }
  return out;
}

// About five identifiers, one in twenty outside the catalog, written the ways
// people write them (a dotted enhancement, lower case, a leading label); one
// Security NFR in fifty names none. Returns the mapping and its identifiers in
// their stored form.
std::pair<std::string, std::set<std::string>> MakeMapping(Sequence& seq,
                                                          const std::vector<requirementcatalog::Requirement>& catalog,
                                                          const std::map<std::string_view, int>& last_control) {
  std::set<std::string> ids;
  // The raw mapping is either empty or a sentence that names no identifier; both give an empty
  // set, from which MakeDataSet makes a single unmapped row.
  if (seq.Next(50) == 0) return {seq.Next(2) == 0 ? "" : "Organisation policy only; no NIST requirement applies", ids};
  std::string text = seq.Next(4) == 0 ? "NIST SP 800-53 rev5: " : "";
  // Aims for three to seven distinct identifiers; the count is drawn once, and repeats don't count
  // towards it.
  for (unsigned n = 3 + seq.Next(5); ids.size() < n;) {
    std::string id, written;
    if (seq.Next(20) == 0 || catalog.empty()) {
      std::string_view family = kFamilies[seq.Next(static_cast<unsigned>(kFamilies.size()))];
      auto last = last_control.find(family);
      // Starts above the family's highest control, so it can't be in the catalog: with 12 as the
      // last control the number falls between 13 and 42. An empty catalog takes this branch every
      // time.
      id = fmt::format("{}-{}", family, (last == last_control.end() ? 0 : last->second) + 1 + seq.Next(30));
      written = id;
    } else {
      const auto& r = catalog[seq.Next(static_cast<unsigned>(catalog.size()))];
      id = r.ID;
      written = id;
      if (auto open = id.find('('); open != std::string::npos && seq.Next(8) == 0) {
        // "AC-2(3)" becomes "AC-2.3": the bracket is at 4, and the 7 - 4 - 2 = 1 character after
        // it is the enhancement number. Only `written` changes; `id` keeps the stored form for the
        // link rows.
        written = id.substr(0, open) + "." + id.substr(open + 1, id.size() - open - 2);
      }
      if (seq.Next(10) == 0) {
        for (char& c : written) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
    }
    // A repeat is skipped before any text is added, so the mapping text and the set name the same
    // identifiers.
    if (!ids.insert(id).second) continue;
    if (ids.size() > 1) {
      static constexpr std::string_view kSeparators[] = {", ", ", ", ", ", "; ", " and ", ", also "};
      text += Pick(seq, kSeparators);
    }
    text += written;
  }
  return {text, ids};
}

// Fills just the columns taken from the Security NFR. Left as it is, the row is the unmapped one;
// MakeDataSet adds the requirement columns for the others.
nfrlink::LinkRow RowOf(const securitynfr::NFR& nfr) {
  nfrlink::LinkRow row;
  row.NFRKey = nfr.Key;
  row.NFRID = nfr.ID;
  row.NFRSummary = nfr.Summary;
  row.NFRDomain = nfr.Domain;
  row.NISTMappingRaw = nfr.NISTMapping;
  return row;
}

}  // namespace

DataSet MakeDataSet(const DataSetSize& size) {
  Sequence seq;
  DataSet data;
  std::map<std::string_view, int> last_control;
  data.requirements = MakeRequirements(seq, size.requirements, last_control);
  // Points into data.requirements, which must not grow or be reordered while this map is in use.
  std::unordered_map<std::string, const requirementcatalog::Requirement*> by_id;
  for (const auto& r : data.requirements) by_id.emplace(r.ID, &r);

  data.nfrs.reserve(static_cast<std::size_t>(size.nfrs));
  for (int i = 0; i < size.nfrs; ++i) {
    securitynfr::NFR n;
    // Record keys and ids are small whole numbers, as the organisation's own
    // files have them; the link table then lists them in key order.
    n.Key = std::to_string(i + 1);
    n.ID = n.Key;
    n.Summary = fmt::format("{} {} in {}", Pick(seq, kActions), Pick(seq, kObjects), Pick(seq, kSystems));
    n.IssueType = std::string(Pick(seq, kIssueTypes));
    n.Description = Prose(seq, 200 + seq.Next(200));
    n.AdditionalDetails = Prose(seq, 100);
    n.Implementation = Prose(seq, 150);
    n.Domain = std::string(Pick(seq, kDomains));
    // 1 to 5, never 0, because a 0 would leave the weight out of the written file.
    n.Weight = 1 + static_cast<std::int64_t>(seq.Next(5));
    auto [mapping, ids] = MakeMapping(seq, data.requirements, last_control);
    n.NISTMapping = std::move(mapping);

    // The rebuild's rows: the identifiers in byte order, each matched when
    // the catalog holds it.
    if (ids.empty()) data.links.push_back(RowOf(n));
    // The set gives byte order, so "AC-10" comes before "AC-2". An identifier the catalog lacks
    // keeps its row, with the requirement columns unset.
    for (const std::string& id : ids) {
      nfrlink::LinkRow row = RowOf(n);
      row.MappingRequirementID = id;
      if (auto found = by_id.find(id); found != by_id.end()) {
        row.RequirementID = found->second->ID;
        row.RequirementName = found->second->Name;
        row.RequirementFamily = found->second->Family;
        row.Matched = true;
      }
      data.links.push_back(std::move(row));
    }
    // The move comes last because RowOf copies from `n` for each row above.
    data.nfrs.push_back(std::move(n));
  }

  // Clamped so that each step below is at least 1 and the indexes stay in range. At 0 the loops
  // don't run, so their divisions are not reached.
  const int exceptions = std::min(size.exceptions, size.nfrs);
  const int partial = std::min(size.partial, exceptions);
  for (int i = 0; i < exceptions; ++i) {
    // The standard sizes give a step of 2000 / 300 = 6, so keys 1, 7, 13 and so on up to 1795. The
    // partial ones take every third of these: 1, 19, 37.
    data.exercise.Keys.push_back(data.nfrs[static_cast<std::size_t>(i * (size.nfrs / exceptions))].Key);
  }
  for (int i = 0; i < partial; ++i) {
    data.exercise.Partial.push_back(data.exercise.Keys[static_cast<std::size_t>(i * (exceptions / partial))]);
  }
  return data;
}

// Counts rows, not Security NFRs: one that names five identifiers adds five. Each row lands in
// exactly one count, so the three add up to the number of rows.
nfrlink::Counts CountsOf(const std::vector<nfrlink::LinkRow>& links) {
  nfrlink::Counts counts;
  for (const auto& row : links) {
    if (row.Matched) {
      ++counts.Matched;
    } else if (row.MappingRequirementID.empty()) {
      ++counts.Unmapped;
    } else {
      ++counts.Unmatched;
    }
  }
  return counts;
}

std::string RequirementFile(const std::vector<requirementcatalog::Requirement>& requirements) {
  requirementfile::File file;
  for (const auto& r : requirements) {
    auto [key, entry] = requirementcatalog::FileEntry(r);
    file[key] = std::move(entry);
  }
  return requirementfile::Marshal(file);
}

std::string NFRFile(const std::vector<securitynfr::NFR>& nfrs) {
  nfrfile::File file;
  for (const auto& n : nfrs) file[n.Key] = securitynfr::FileEntry(n);
  auto bytes = nfrfile::Marshal(file);
  if (!bytes) {
    std::fprintf(stderr, "security_nfrs.json: %s\n", bytes.error().Message().c_str());
    std::abort();
  }
  return std::move(*bytes);
}

std::string ExerciseQuery(const exceptionbook::Exercise& exercise) {
  http::QueryPairs pairs;
  for (const auto& key : exercise.Keys) pairs.emplace_back("key", key);
  for (const auto& key : exercise.Scope) pairs.emplace_back("scope", key);
  // An exercise that is scoped to nothing still sends one empty "scope", which keeps it apart from
  // an exercise without a scope.
  if (exercise.Scoped && exercise.Scope.empty()) pairs.emplace_back("scope", "");
  for (const auto& key : exercise.Partial) pairs.emplace_back("partial", key);
  return http::FormEncode(std::move(pairs));
}

common::Status WriteCatalogFiles(const DataSet& data, const std::filesystem::path& folder) {
  // The list is built in full before the loop starts, so both files are already in memory when the
  // first is opened; if NFRFile aborts, neither file on disk has been touched.
  for (auto [name, bytes] : {std::pair{"nist_requirements.json", RequirementFile(data.requirements)},
                             std::pair{"security_nfrs.json", NFRFile(data.nfrs)}}) {
    const std::filesystem::path path = folder / name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // Checked after close(), which flushes the last bytes, so a failed open, write or flush all
    // show up here. A failure on the second file leaves the first one written.
    if (!out) return common::Error::New(fmt::format("write {}: {}", path.string(), std::strerror(errno)));
  }
  return {};
}

}  // namespace vesk::bench
