// What the floors of the data-set and copy benchmarks read from a SQLite
// file with the sqlite3 C API: the managed tables with their columns (the
// program's own list is private to dbsync) and the loop over a SELECT's rows.
#pragma once

#include <sqlite3.h>

#include <string>

namespace vesk::bench {

struct FloorTable {
  const char* name;
  const char* columns;
  int count;
};
inline constexpr FloorTable kFloorTables[] = {
    {"vesk_controls",
     "source_key, control_id, control_type, name, family, in_low, in_moderate, in_high, in_privacy, "
     "mapping_baselines_json, threats_json, confidentiality_status, integrity_status, availability_status, "
     "justification, potentially_common_inheritable, requirements, discussion, appendix_json",
     19},
    {"security_nfrs",
     "record_key, nfr_id, summary, issue_type, description, nist_mapping, additional_details, implementation, "
     "domain, weight",
     10},
    {"nfr_control_link_overrides", "nfr_key, mapping_control_id, override_control_id, matched", 4},
    {"stored_json_documents", "id, name, source, content_json, created_at", 5},
    {"security_nfr_control_links",
     "nfr_key, nfr_id, nfr_summary, nfr_domain, nist_mapping_raw, mapping_control_id, control_id, control_name, "
     "control_family, matched",
     10},
};

// Calls `row(stmt)` for every row of `table`'s columns in `lite` until it
// answers false; true when every row was read and taken.
template <class F>
bool ForEachRow(sqlite3* lite, const FloorTable& table, F row) {
  const std::string select = std::string("SELECT ") + table.columns + " FROM " + table.name;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(lite, select.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return false;
  int step = 0;
  bool taken = true;
  while (taken && (step = sqlite3_step(stmt)) == SQLITE_ROW) taken = row(stmt);
  sqlite3_finalize(stmt);
  return taken && step == SQLITE_DONE;
}

}  // namespace vesk::bench
