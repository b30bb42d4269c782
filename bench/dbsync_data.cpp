/*
 * Builds two kinds of SQLite source file for the copy benchmarks. One function writes every row
 * itself with prepared inserts, link rows included; the other imports generated catalogs through
 * the services, has the links rebuilt, and then adds overrides and documents by hand. In both, the
 * hand-written rows go into one transaction that is committed last. Each fallible call passes
 * through a helper that prints the error and ends the process, so a caller that gets control back
 * has a complete file.
 */
#include "dbsync_data.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_support.hpp"
#include "db/db.hpp"
#include "nfrlink/nfrlink.hpp"
#include "requirementcatalog/requirementcatalog.hpp"
#include "securitynfr/securitynfr.hpp"

namespace vesk::bench {
namespace {

constexpr int kFamilies = 20;
constexpr int kRequirements = 1200;
constexpr int kNFRs = 2000;
constexpr int kLinksPerNFR = 5;  // 10,000 link rows
// Each code is exactly two letters; the inserts below rely on this when they take the family as
// the first two characters of an id.
constexpr const char* kFamilyCodes[kFamilies] = {"AC", "AT", "AU", "CA", "CM", "CP", "IA", "IR", "MA", "MP",
                                                 "PE", "PL", "PM", "PS", "PT", "RA", "SA", "SC", "SI", "SR"};

// Maps an index to a distinct id by cycling through the families and raising the number after each
// full cycle: 0 gives AC-1, 19 gives SR-1, 20 gives AC-2 and 23 gives CA-2. With 1,200
// requirements each family runs from 1 to 60.
std::string RequirementID(int i) { return fmt::format("{}-{}", kFamilyCodes[i % kFamilies], i / kFamilies + 1); }

// For calls that return no value, such as Commit and Rebuild. std::exit does not unwind the
// caller's locals, so a transaction still open at that point is never committed.
void Must(const vesk::common::Status& s, const char* what) {
  if (!s) {
    std::fprintf(stderr, "%s: %s\n", what, s.error().Message().c_str());
    std::exit(1);
  }
}

// Unwraps a result by moving its value out, so that connections, transactions and statements can
// be initialised in one expression.
template <class T>
T Must(vesk::common::Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().Message().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

}  // namespace

void MakeSyncSource(const std::string& path, int documents, std::size_t document_bytes) {
  auto conn = Must(vesk::db::Open(path), "open source");
  auto tx = Must(conn->Begin(), "begin");
  vesk::bench::Sequence seq;
  std::string text(900, 'x');
  auto req = Must(tx.Prepare("INSERT INTO vesk_controls (source_key, control_id, control_type, name, family, in_low, "
                             "in_moderate, in_high, mapping_baselines_json, threats_json, requirements, discussion) "
                             "VALUES (?, ?, 'Control', ?, ?, ?, ?, 1, '{\"High\":[\"x\"]}', '[\"T1\"]', ?, ?)"),
                  "prepare requirements");
  for (int i = 0; i < kRequirements; ++i) {
    std::string id = RequirementID(i);
    (void)Must(req.Exec({id, id, "Requirement " + id, id.substr(0, 2), static_cast<int>(seq.Next(2)),
                         static_cast<int>(seq.Next(2)), text, text}),
               "insert requirement");
  }
  auto nfr = Must(tx.Prepare("INSERT INTO security_nfrs (record_key, nfr_id, summary, description, nist_mapping, "
                             "domain, weight) VALUES (?, ?, ?, ?, ?, 'Access', ?)"),
                  "prepare nfrs");
  auto link = Must(tx.Prepare("INSERT INTO security_nfr_control_links (nfr_key, nfr_id, nfr_summary, nfr_domain, "
                              "nist_mapping_raw, mapping_control_id, control_id, control_name, control_family, "
                              "matched) VALUES (?, ?, ?, 'Access', ?, ?, ?, ?, ?, 1)"),
                   "prepare links");
  for (int i = 0; i < kNFRs; ++i) {
    std::string key = std::to_string(i + 1);
    std::vector<std::string> ids;
    for (int k = 0; k < kLinksPerNFR; ++k) ids.push_back(RequirementID(static_cast<int>(seq.Next(kRequirements))));
    // The same joined text goes into the NFR row and into each of its link rows, so the links
    // agree with the mapping they stand for although no rebuild is run here.
    std::string mapping = fmt::format("{}", fmt::join(ids, ", "));
    std::string summary = "Security requirement " + key + " of the organisation";
    (void)Must(nfr.Exec({key, "NFR-" + key, summary, text, mapping, 1 + static_cast<int>(seq.Next(5))}), "insert nfr");
    for (const auto& id : ids) {
      (void)Must(link.Exec({key, "NFR-" + key, summary, mapping, id, id, "Requirement " + id, id.substr(0, 2)}),
                 "insert link");
    }
  }
  auto doc = Must(tx.Prepare("INSERT INTO stored_json_documents (name, source, content_json, created_at) "
                             "VALUES (?, 'jira', ?, '2026-12-16T10:00:00Z')"),
                  "prepare documents");
  std::string body(document_bytes, 'a');
  for (int i = 0; i < documents; ++i) {
    // Changes one byte in every 97, so documents differ without refilling the whole body: 1,000
    // bytes get 11 new letters, at 0, 97 and so on to 970. Only letters are written, so the JSON
    // string needs no escaping.
    for (std::size_t p = 0; p < body.size(); p += 97) body[p] = static_cast<char>('a' + seq.Next(26));
    std::string content = "{\"issues\":\"" + body + "\"}";
    (void)Must(doc.Exec({fmt::format("jira_snapshot_{}.json", i), content}), "insert document");
  }
  Must(tx.Commit(), "commit");
}

void MakeCatalogSyncSource(const std::string& path, const DataSetSize& size, int documents,
                           std::size_t document_bytes) {
  const DataSet data = MakeDataSet(size);
  auto conn = Must(vesk::db::Open(path), "open source");
  vesk::requirementcatalog::Service requirements(vesk::requirementcatalog::NewSQLiteRepository(*conn));
  vesk::securitynfr::Service nfrs(vesk::securitynfr::NewSQLiteRepository(*conn));
  (void)Must(requirements.Import(RequirementFile(data.requirements)), "import requirements");
  (void)Must(nfrs.Import(NFRFile(data.nfrs)), "import security nfrs");
  // Needs both catalogs imported first. The overrides are inserted afterwards with no second
  // rebuild, so the stored link rows were computed without them.
  Must(vesk::nfrlink::Service(*conn).Rebuild(), "rebuild links");
  auto tx = Must(conn->Begin(), "begin");
  auto override_row = Must(tx.Prepare("INSERT INTO nfr_control_link_overrides (nfr_key, mapping_control_id, "
                                      "override_control_id, matched) VALUES (?, ?, ?, 1)"),
                           "prepare overrides");
  // Steps through the generated links, not the NFRs: 25 links would give overrides for links 0, 10
  // and 20. Each override names the requirement that the link already maps to.
  for (std::size_t i = 0; i < data.links.size(); i += 10) {
    const auto& link = data.links[i];
    (void)Must(override_row.Exec({link.NFRKey, link.MappingRequirementID, link.MappingRequirementID}),
               "insert override");
  }
  auto doc = Must(tx.Prepare("INSERT INTO stored_json_documents (name, source, content_json, created_at) "
                             "VALUES (?, 'jira', ?, '2026-12-16T10:00:00Z')"),
                  "prepare documents");
  vesk::bench::Sequence seq;
  // Holds JSON escapes, which are real backslashes in the stored text, and a raw newline and tab
  // between elements. COPY's text format must escape all of these, so the copy's escaping gets
  // real work.
  const std::string piece = "{\"summary\":\"Tab\\there\\nline \\\\ back \\\"quote\\\" caf\u00e9 \xC3\xA9\"},\n\t";
  for (int i = 0; i < documents; ++i) {
    std::string body = "[";
    while (body.size() < document_bytes) body += piece;
    // Each piece ends with a comma, so a last element is needed to keep the array valid JSON; the
    // number serves as that and varies the documents. The body passes the requested size by less
    // than one piece, plus this ending.
    body += std::to_string(seq.Next(1000000)) + "]";
    (void)Must(doc.Exec({fmt::format("jira_snapshot_{}.json", i), body}), "insert document");
  }
  Must(tx.Commit(), "commit");
}

}  // namespace vesk::bench
