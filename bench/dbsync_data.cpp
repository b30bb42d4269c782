#include "dbsync_data.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_support.hpp"
#include "db/db.hpp"

namespace vesk::bench {
namespace {

constexpr int kFamilies = 20;
constexpr int kRequirements = 1200;
constexpr int kNFRs = 2000;
constexpr int kLinksPerNFR = 5;  // 10,000 link rows
constexpr const char* kFamilyCodes[kFamilies] = {"AC", "AT", "AU", "CA", "CM", "CP", "IA", "IR", "MA", "MP",
                                                 "PE", "PL", "PM", "PS", "PT", "RA", "SA", "SC", "SI", "SR"};

std::string RequirementID(int i) { return fmt::format("{}-{}", kFamilyCodes[i % kFamilies], i / kFamilies + 1); }

void Must(const vesk::common::Status& s, const char* what) {
  if (!s) {
    std::fprintf(stderr, "%s: %s\n", what, s.error().Message().c_str());
    std::exit(1);
  }
}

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
    std::string mapping = fmt::format("{}", fmt::join(ids, ", "));
    std::string summary = "Security requirement " + key + " of the organisation";
    (void)Must(nfr.Exec({key, "NFR-" + key, summary, text, mapping, 1 + static_cast<int>(seq.Next(5))}),
               "insert nfr");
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
    for (std::size_t p = 0; p < body.size(); p += 97) body[p] = static_cast<char>('a' + seq.Next(26));
    std::string content = "{\"issues\":\"" + body + "\"}";
    (void)Must(doc.Exec({fmt::format("jira_snapshot_{}.json", i), content}), "insert document");
  }
  Must(tx.Commit(), "commit");
}


}  // namespace vesk::bench
