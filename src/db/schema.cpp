// The six tables and six indexes, created at every open, and the count of
// catalog changes that lets a reader tell whether the catalogs it read last
// are still what the database holds. The two engines' tables differ only in
// the type of the surrogate key.
#include <array>
#include <charconv>
#include <string>

#include <fmt/format.h>

#include "db/db.hpp"

namespace vesk::db {
namespace {

// Each engine's script is this shared text, with the engine's own key column spliced into the four
// tables that have a surrogate id, followed by that engine's counting part. The counting part
// refers to app_state and the counted tables, so it has to come after. Triggers, or
// CountCatalogChange for SQLite's link table, then raise the catalog_version row. CatalogVersion
// reads that row, and the functions at the end compare it with a copy taken when the links were
// built. IF NOT EXISTS leaves an existing table as it is, so a column added here does not reach a
// database that already has the table.
std::string Script(std::string_view key) {
  std::string k(key);
  return "CREATE TABLE IF NOT EXISTS vesk_controls (\n"
         "  id " +
         k +
         ",\n"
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
         "  id " +
         k +
         ",\n"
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
         "  id " +
         k +
         ",\n"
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
         "  id " +
         k +
         ",\n"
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

// The tables whose rows the reports are computed from. The count lives in
// app_state, which is neither copied, exported nor imported, so every
// database counts its own changes.
constexpr std::array<std::string_view, 4> kCountedTables = {"vesk_controls", "security_nfrs",
                                                            "security_nfr_control_links", "nfr_control_link_overrides"};

// DO NOTHING keeps the count a database has already reached; setting it back to 0 at an open would
// let old version numbers come round again. The row must exist before any change is counted,
// because the counting statements are plain UPDATEs and would match nothing without it.
constexpr std::string_view kCountRow =
    "INSERT INTO app_state (key, value) VALUES ('catalog_version', '0') ON CONFLICT (key) DO NOTHING;\n";

// SQLite has only row triggers. On the link table, whose rebuild deletes and
// inserts every row, one would double the rebuild's time, so the link
// table's writers count their change once per transaction instead
// (CountCatalogChange).
std::string SQLiteCount() {
  std::string script(kCountRow);
  for (std::string_view table : kCountedTables) {
    if (table == "security_nfr_control_links") continue;
    for (std::string_view event : {"INSERT", "UPDATE", "DELETE"}) {
      // A row trigger adds one per row, so an INSERT of three rows moves the count from 5 to 8.
      // Only whether two counts differ carries meaning, not by how much. The CAST is there because
      // the value column is TEXT.
      script += fmt::format(
          "CREATE TRIGGER IF NOT EXISTS {0}_count_{1} AFTER {1} ON {0} BEGIN "
          "UPDATE app_state SET value = CAST(value AS INTEGER) + 1 WHERE key = 'catalog_version'; END;\n",
          table, event);
    }
  }
  return script;
}

// A statement trigger that runs before the statement touches a row: the
// count's row lock is then the first lock a writer takes, so writers of
// several tables cannot wait on each other in a circle. Created only when
// missing, so that a start beside a running server changes nothing.
std::string PostgresCount() {
  std::string script(kCountRow);
  // to_regprocedure gives NULL for a missing function instead of an error, so the test works on a
  // new database. The function body is quoted with $f$ because a second $$ would end the DO block
  // early. RETURN NULL is fine here, as PostgreSQL ignores the result of a statement trigger.
  script +=
      "DO $$ BEGIN\n"
      "  IF to_regprocedure('vesk_count_catalog_change()') IS NULL THEN\n"
      "    CREATE FUNCTION vesk_count_catalog_change() RETURNS trigger LANGUAGE plpgsql AS $f$\n"
      "    BEGIN\n"
      "      UPDATE app_state SET value = (value::bigint + 1)::text WHERE key = 'catalog_version';\n"
      "      RETURN NULL;\n"
      "    END $f$;\n"
      "  END IF;\n";
  for (std::string_view table : kCountedTables) {
    // The link table is included here, since one statement adds one to the count however many rows
    // it touches. TRUNCATE is named separately because it fires no DELETE trigger. The regclass
    // cast fails on an unknown table, so the tables must already exist.
    script += fmt::format(
        "  IF NOT EXISTS (SELECT 1 FROM pg_trigger WHERE tgrelid = '{0}'::regclass AND tgname = '{0}_count') THEN\n"
        "    CREATE TRIGGER {0}_count BEFORE INSERT OR UPDATE OR DELETE OR TRUNCATE ON {0}\n"
        "      FOR EACH STATEMENT EXECUTE FUNCTION vesk_count_catalog_change();\n"
        "  END IF;\n",
        table);
  }
  script += "END $$;\n";
  return script;
}

}  // namespace

std::string_view SchemaSQLite() {
  // Built once, at the first call; being static, it outlives every view handed out.
  static const std::string script = Script("INTEGER PRIMARY KEY AUTOINCREMENT") + SQLiteCount();
  return script;
}

std::string_view SchemaPostgres() {
  static const std::string script = Script("BIGSERIAL PRIMARY KEY") + PostgresCount();
  return script;
}

// An empty optional means there is no usable count, either because the row is missing or because
// its text is not a whole number. A failed query is returned as an error instead.
Result<std::optional<std::int64_t>> CatalogVersion(Target db) {
  auto rows = db.Query("SELECT value FROM app_state WHERE key = 'catalog_version'");
  if (!rows) return rows.error();
  if (!rows->Next()) return std::optional<std::int64_t>();
  std::string value;
  if (auto s = rows->Scan(value); !s) return s.error();
  std::int64_t version = 0;
  auto [end, failed] = std::from_chars(value.data(), value.data() + value.size(), version);
  // from_chars stops at the first character that is no digit: "12x" yields 12 with the end before
  // the x, so the end is checked as well.
  if (failed != std::errc() || end != value.data() + value.size()) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(version);
}

// On PostgreSQL the link table's own trigger has already counted, so counting here would do it
// twice. The update runs in the caller's transaction, so a rollback takes the count back together
// with the change.
Status CountCatalogChange(Tx& tx) {
  if (tx.Dialect() != Dialect::SQLite) return {};
  auto counted = tx.Exec("UPDATE app_state SET value = CAST(value AS INTEGER) + 1 WHERE key = 'catalog_version'");
  if (!counted) return counted.error();
  return {};
}

namespace {

// Copies the count inside one statement, overwriting an earlier copy. Without a catalog_version
// row the SELECT is empty and nothing is recorded.
constexpr std::string_view kRecordLinksBuilt =
    "INSERT INTO app_state (key, value) SELECT 'links_catalog_version', value FROM app_state "
    "WHERE key = 'catalog_version' ON CONFLICT (key) DO UPDATE SET value = excluded.value";
// Keys are unique, so this gives 1 or 0. With both values at '7' it is 1; with the catalogs at '8'
// and the links at '7', or with either row missing, it is 0.
constexpr std::string_view kLinksBuiltFrom =
    "SELECT COUNT(*) FROM app_state a JOIN app_state b ON b.value = a.value "
    "WHERE a.key = 'catalog_version' AND b.key = 'links_catalog_version'";
constexpr std::string_view kForgetLinksBuilt = "DELETE FROM app_state WHERE key = 'links_catalog_version'";

}  // namespace

// The advisory lock has no unlock call: PostgreSQL releases it when the transaction ends, and a
// second transaction asking for the same key waits until then.
Status LockLinkTable(Tx& tx) {
  if (tx.Dialect() != Dialect::Postgres) return {};
  auto locked = tx.Query("SELECT pg_advisory_xact_lock(?::bigint)", kLinkTableLockKey);
  if (!locked) return locked.error();
  return {};
}

// Call it after the transaction's last counted change. If 7 were recorded and CountCatalogChange
// then made the count 8, the fresh links would look outdated.
Status RecordLinksBuilt(Tx& tx) {
  if (auto recorded = tx.Exec(kRecordLinksBuilt); !recorded) return recorded.error();
  return {};
}

Result<bool> LinksBuiltFromCurrentCatalogs(Target db) {
  std::int64_t same = 0;
  if (auto s = db.QueryRow(kLinksBuiltFrom).Scan(same); !s) return s.error();
  return same > 0;
}

// With the copy gone, LinksBuiltFromCurrentCatalogs answers false until RecordLinksBuilt runs
// again.
Status ForgetLinksBuilt(Target db) {
  if (auto forgotten = db.Exec(kForgetLinksBuilt); !forgotten) return forgotten.error();
  return {};
}

// Locks the very row the statement triggers update, so another transaction's write to a counted
// table waits at its trigger until this one ends, and the count stands still meanwhile. Plain
// reads do not wait.
Status LockCatalogChanges(Tx& tx) {
  if (tx.Dialect() != Dialect::Postgres) return {};
  if (auto locked = tx.Query("SELECT value FROM app_state WHERE key = 'catalog_version' FOR UPDATE"); !locked) {
    return locked.error();
  }
  return {};
}

}  // namespace vesk::db
