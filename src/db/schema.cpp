// The six tables and six indexes, created at every open. The two engines'
// scripts differ only in the type of the surrogate key.
#include <string>

#include "db/db.hpp"

namespace vesk::db {
namespace {

std::string Script(std::string_view key) {
  std::string k(key);
  return "CREATE TABLE IF NOT EXISTS vesk_controls (\n"
         "  id " + k + ",\n"
         "  source_key TEXT NOT NULL DEFAULT '',\n"
         "  control_id TEXT NOT NULL UNIQUE,\n"
         "  control_type TEXT NOT NULL DEFAULT '',\n"
         "  name TEXT NOT NULL DEFAULT '',\n"
         "  family TEXT NOT NULL,\n"
         "  in_low INTEGER NOT NULL DEFAULT 0,\n"
         "  in_moderate INTEGER NOT NULL DEFAULT 0,\n"
         "  in_high INTEGER NOT NULL DEFAULT 0,\n"
         "  in_privacy INTEGER NOT NULL DEFAULT 0,\n"
         "  mapping_baselines_json TEXT NOT NULL,\n"
         "  threats_json TEXT NOT NULL,\n"
         "  confidentiality_status TEXT NOT NULL DEFAULT '',\n"
         "  integrity_status TEXT NOT NULL DEFAULT '',\n"
         "  availability_status TEXT NOT NULL DEFAULT '',\n"
         "  justification TEXT NOT NULL DEFAULT '',\n"
         "  potentially_common_inheritable TEXT NOT NULL DEFAULT '',\n"
         "  requirements TEXT NOT NULL DEFAULT '',\n"
         "  discussion TEXT NOT NULL DEFAULT '',\n"
         "  appendix_json TEXT NOT NULL DEFAULT 'null'\n"
         ");\n"
         "CREATE TABLE IF NOT EXISTS security_nfrs (\n"
         "  id " + k + ",\n"
         "  record_key TEXT NOT NULL UNIQUE,\n"
         "  nfr_id TEXT NOT NULL DEFAULT '',\n"
         "  summary TEXT NOT NULL DEFAULT '',\n"
         "  issue_type TEXT NOT NULL DEFAULT '',\n"
         "  description TEXT NOT NULL DEFAULT '',\n"
         "  nist_mapping TEXT NOT NULL DEFAULT '',\n"
         "  additional_details TEXT NOT NULL DEFAULT '',\n"
         "  implementation TEXT NOT NULL DEFAULT '',\n"
         "  domain TEXT NOT NULL DEFAULT '',\n"
         "  weight INTEGER NOT NULL DEFAULT 3\n"
         ");\n"
         "CREATE TABLE IF NOT EXISTS security_nfr_control_links (\n"
         "  id " + k + ",\n"
         "  nfr_key TEXT NOT NULL,\n"
         "  nfr_id TEXT NOT NULL DEFAULT '',\n"
         "  nfr_summary TEXT NOT NULL DEFAULT '',\n"
         "  nfr_domain TEXT NOT NULL DEFAULT '',\n"
         "  nist_mapping_raw TEXT NOT NULL DEFAULT '',\n"
         "  mapping_control_id TEXT NOT NULL DEFAULT '',\n"
         "  control_id TEXT NOT NULL DEFAULT '',\n"
         "  control_name TEXT NOT NULL DEFAULT '',\n"
         "  control_family TEXT NOT NULL DEFAULT '',\n"
         "  matched INTEGER NOT NULL DEFAULT 0\n"
         ");\n"
         "CREATE TABLE IF NOT EXISTS nfr_control_link_overrides (\n"
         "  nfr_key TEXT NOT NULL,\n"
         "  mapping_control_id TEXT NOT NULL,\n"
         "  override_control_id TEXT NOT NULL DEFAULT '',\n"
         "  matched INTEGER NOT NULL DEFAULT 0,\n"
         "  PRIMARY KEY (nfr_key, mapping_control_id)\n"
         ");\n"
         "CREATE TABLE IF NOT EXISTS stored_json_documents (\n"
         "  id " + k + ",\n"
         "  name TEXT NOT NULL DEFAULT '',\n"
         "  source TEXT NOT NULL DEFAULT '',\n"
         "  content_json TEXT NOT NULL DEFAULT '{}',\n"
         "  created_at TEXT NOT NULL DEFAULT ''\n"
         ");\n"
         "CREATE TABLE IF NOT EXISTS app_state (\n"
         "  key TEXT PRIMARY KEY,\n"
         "  value TEXT NOT NULL DEFAULT ''\n"
         ");\n"
         "CREATE INDEX IF NOT EXISTS idx_vesk_controls_control_id ON vesk_controls (control_id);\n"
         "CREATE INDEX IF NOT EXISTS idx_vesk_controls_family_type ON vesk_controls (family, control_type);\n"
         "CREATE INDEX IF NOT EXISTS idx_security_nfrs_domain ON security_nfrs (domain);\n"
         "CREATE INDEX IF NOT EXISTS idx_security_nfr_links_control_match ON security_nfr_control_links (control_id, matched);\n"
         "CREATE INDEX IF NOT EXISTS idx_security_nfr_links_nfr_key ON security_nfr_control_links (nfr_key, mapping_control_id);\n"
         "CREATE INDEX IF NOT EXISTS idx_stored_json_documents_created_at ON stored_json_documents (created_at DESC);\n";
}

}  // namespace

std::string_view SchemaSQLite() {
  static const std::string script = Script("INTEGER PRIMARY KEY AUTOINCREMENT");
  return script;
}

std::string_view SchemaPostgres() {
  static const std::string script = Script("BIGSERIAL PRIMARY KEY");
  return script;
}

}  // namespace vesk::db
