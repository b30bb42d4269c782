/*
 * Builds the link table from the NFRs, the requirements and the manual overrides, and answers
 * queries on it. Rebuild works in one transaction: it empties the table, reads the three sources
 * into memory, splits each mapping text into identifiers, resolves them through an override or
 * else the catalog, and writes a row for each. SetOverride and DeleteOverride touch only the
 * override table, so the requirement a row links to changes with the next Rebuild. Overrides and
 * rows are paired through overrideKey, which Rebuild and ListLinks must both use.
 */
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "common/unicode.hpp"
#include "nfrlink/link_internal.hpp"
#include "nfrlink/nfrlink.hpp"
#include "requirementid/requirementid.hpp"

namespace vesk::nfrlink {

namespace {

using common::Error;
using common::Result;
using common::Status;

// Macros, so that the lists join the neighbouring string literals at compile time. The order is a
// contract: the values pushed by add_row and the Scan in ListLinks follow it by position, and
// kLinkColumns is its length.
#define VESK_LINK_COLUMNS                                                                        \
  "nfr_key, nfr_id, nfr_summary, nfr_domain, nist_mapping_raw, mapping_control_id, control_id, " \
  "control_name, control_family, matched"
#define VESK_OVERRIDE_COLUMNS "nfr_key, mapping_control_id, override_control_id, matched"

constexpr std::string_view kDeleteLinks = "DELETE FROM security_nfr_control_links";
constexpr std::string_view kSelectRequirements = "SELECT control_id, name, family FROM vesk_controls";
constexpr std::string_view kSelectOverrides = "SELECT " VESK_OVERRIDE_COLUMNS " FROM nfr_control_link_overrides";
constexpr std::string_view kSelectNFRs = "SELECT record_key, nfr_id, summary, domain, nist_mapping FROM security_nfrs";
constexpr std::string_view kInsertLinkColumns =
    "INSERT INTO security_nfr_control_links (" VESK_LINK_COLUMNS ") VALUES ";
constexpr std::string_view kCopyLinks = "COPY security_nfr_control_links (" VESK_LINK_COLUMNS ") FROM STDIN";
// Sorts the rows into three groups that do not overlap: linked, identifier named but not linked,
// and no identifier at all. A row without an identifier is stored with matched 0, so it falls into
// the third group only. COALESCE is needed because SUM over an empty table is NULL.
constexpr std::string_view kCounts =
    "SELECT COALESCE(SUM(CASE WHEN matched = 1 THEN 1 ELSE 0 END), 0), "
    "COALESCE(SUM(CASE WHEN matched = 0 AND mapping_control_id <> '' THEN 1 ELSE 0 END), 0), "
    "COALESCE(SUM(CASE WHEN mapping_control_id = '' THEN 1 ELSE 0 END), 0) FROM security_nfr_control_links";
// The condition that is always true lets ListLinks append its filters, each starting with AND, in
// whatever combination is asked for.
constexpr std::string_view kSelectLinks = "SELECT " VESK_LINK_COLUMNS " FROM security_nfr_control_links WHERE 1=1";
// This also keeps the rows of NFRs whose mapping names no identifier, as they are stored with
// matched 0 too.
constexpr std::string_view kOnlyUnmatched = " AND matched = 0";
// The search's pattern is db::ContainsPattern's, written for ESCAPE '\' on both engines.
constexpr std::string_view kSearchLinks =
    " AND (UPPER(nfr_key) LIKE ? ESCAPE '\\' OR UPPER(nfr_id) LIKE ? ESCAPE '\\' OR UPPER(nfr_summary) LIKE ? "
    "ESCAPE '\\' OR UPPER(mapping_control_id) LIKE ? ESCAPE '\\' OR UPPER(control_id) LIKE ? ESCAPE '\\')";
constexpr std::string_view kSelectOverrideKeys = "SELECT nfr_key, mapping_control_id FROM nfr_control_link_overrides";
constexpr std::string_view kListOverrides =
    "SELECT " VESK_OVERRIDE_COLUMNS " FROM nfr_control_link_overrides ORDER BY nfr_key, mapping_control_id";
constexpr std::string_view kCountRequirement = "SELECT COUNT(*) FROM vesk_controls WHERE control_id = ?";
// A second override for the same pair replaces the first one's target and flag. The conflict
// clause needs a unique constraint on exactly these two columns.
constexpr std::string_view kUpsertOverride =
    "INSERT INTO nfr_control_link_overrides (" VESK_OVERRIDE_COLUMNS
    ") "
    "VALUES (?, ?, ?, ?) ON CONFLICT(nfr_key, mapping_control_id) DO UPDATE SET "
    "override_control_id = excluded.override_control_id, matched = excluded.matched";
constexpr std::string_view kDeleteOverride =
    "DELETE FROM nfr_control_link_overrides WHERE nfr_key = ? AND mapping_control_id = ?";

#undef VESK_OVERRIDE_COLUMNS
#undef VESK_LINK_COLUMNS

// Must equal the number of names in the link column list and of placeholders per row in
// InsertStatement, since flush divides by it to count the rows in a batch.
constexpr std::size_t kLinkColumns = 10;
// Rows per insert statement: one round trip per batch instead of per row on
// PostgreSQL, and 1,000 parameters stay far below either engine's limit.
constexpr std::size_t kBatchRows = 100;

// Two overlapping rebuilds could each delete and then insert, leaving the
// rows of both; one at a time in the process keeps them from waiting on
// each other's database lock with a pooled connection each.
std::mutex& RebuildMutex() {
  static std::mutex mu;
  return mu;
}

struct requirementLookup {
  std::string ID;
  std::string Name;
  std::string Family;
};

struct nfrMapping {
  std::string Key;
  std::string ID;
  std::string Summary;
  std::string Domain;
  std::string MappingRaw;
};

// The statement for a given number of rows, with one group of ten placeholders each. At least one
// row is needed, as nothing after VALUES would be a syntax error.
std::string InsertStatement(std::size_t rows) {
  std::string sql(kInsertLinkColumns);
  for (std::size_t r = 0; r < rows; ++r) {
    if (r > 0) sql += ", ";
    sql += "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
  }
  return sql;
}

}  // namespace

// The mutex is not recursive: a thread that holds this lock must release it before it calls
// Rebuild, which takes the same one.
std::unique_lock<std::mutex> LockRebuilds() { return std::unique_lock<std::mutex>(RebuildMutex()); }

Status Service::Rebuild() {
  // Declared before the transaction and so destroyed after it: on every return the transaction
  // object is gone before the next rebuild in the process may start.
  auto lock = LockRebuilds();
  auto tx = db_.Begin();
  if (!tx) return tx.error();
  // Before anything else, so that rebuilds in other processes on the same
  // database wait here rather than each deleting and inserting beside the
  // other; the change count's lock, which the delete takes next, always
  // comes after it.
  if (auto locked = db::LockLinkTable(*tx); !locked) return locked;
  if (auto deleted = tx->Exec(kDeleteLinks); !deleted) return deleted.error();
  if (auto counted = db::CountCatalogChange(*tx); !counted) return counted;

  std::unordered_map<std::string, requirementLookup> requirements;
  {
    auto rows = tx->Query(kSelectRequirements);
    if (!rows) return rows.error();
    while (rows->Next()) {
      requirementLookup r;
      if (auto s = rows->Scan(r.ID, r.Name, r.Family); !s) return s.error();
      // The key is a copy because the stored value keeps its own ID, which add_row later writes as
      // the linked identifier.
      std::string id = r.ID;
      requirements.emplace(std::move(id), std::move(r));
    }
  }

  std::unordered_map<std::string, Override> overrides;
  {
    auto rows = tx->Query(kSelectOverrides);
    if (!rows) return rows.error();
    while (rows->Next()) {
      Override o;
      std::int64_t matched = 0;
      if (auto s = rows->Scan(o.NFRKey, o.MappingRequirementID, o.OverrideRequirementID, matched); !s) return s.error();
      o.Matched = matched == 1;
      // Stored pairs that differ only in ways overrideKey evens out, such as blanks around the NFR
      // key, fall on one entry, and the one read last wins.
      overrides.insert_or_assign(overrideKey(o.NFRKey, o.MappingRequirementID), std::move(o));
    }
  }

  std::vector<nfrMapping> nfrs;
  {
    auto rows = tx->Query(kSelectNFRs);
    if (!rows) return rows.error();
    nfrs.reserve(rows->Size());
    while (rows->Next()) {
      nfrMapping n;
      if (auto s = rows->Scan(n.Key, n.ID, n.Summary, n.Domain, n.MappingRaw); !s) return s.error();
      nfrs.push_back(std::move(n));
    }
  }

  // Rows go out as they are made, their texts bound where they stand in the
  // two catalogs read above; only the token is a text of its own. On
  // PostgreSQL one COPY carries them all; on SQLite, whose inserts cost no
  // round trip, full batches go through one prepared statement and the rest
  // through another.
  std::optional<db::CopyIn> copy;
  if (tx->Dialect() == db::Dialect::Postgres) {
    auto started = tx->CopyIn(kCopyLinks);
    if (!started) return started.error();
    copy.emplace(std::move(*started));
  }
  std::optional<db::Stmt> full_batch;
  db::Args batch;
  batch.reserve((copy ? 1 : kBatchRows) * kLinkColumns);
  const std::string_view blank("");
  // Sends what the batch holds and empties it. On SQLite 250 rows make two runs of the 100-row
  // statement, and the closing call prepares one for the remaining 50. An empty batch is no error,
  // which covers a catalog without NFRs and a row count that is a multiple of 100.
  auto flush = [&]() -> Status {
    const std::size_t rows = batch.size() / kLinkColumns;
    if (rows == 0) return {};
    if (copy) {
      auto queued = copy->Row(batch);
      batch.clear();
      return queued;
    }
    if (rows == kBatchRows) {
      // Prepared on the first full batch, so a table of fewer than 100 rows never pays for it.
      if (!full_batch) {
        auto stmt = tx->Prepare(InsertStatement(kBatchRows));
        if (!stmt) return stmt.error();
        full_batch = std::move(*stmt);
      }
      if (auto done = full_batch->Exec(batch); !done) return done.error();
      batch.clear();
      return {};
    }
    if (full_batch) full_batch->Close();
    auto stmt = tx->Prepare(InsertStatement(rows));
    if (!stmt) return stmt.error();
    if (auto done = stmt->Exec(batch); !done) return done.error();
    stmt->Close();
    batch.clear();
    return {};
  };
  // The size at which add_row flushes: 10 values, one row, for COPY, and 1,000 values for the
  // batched inserts.
  const std::size_t batch_values = (copy ? 1 : kBatchRows) * kLinkColumns;
  // Appends one row, with a null `linked` meaning no requirement: blank requirement columns and
  // matched 0. The borrowed values point into `nfrs` and `requirements`, so neither may change
  // until the last flush. The token is moved in because its vector ends with the loop pass, while
  // a batch can span several NFRs.
  auto add_row = [&](const nfrMapping& n, std::string token, const requirementLookup* linked) -> Status {
    batch.push_back(db::Value::Borrow(n.Key));
    batch.push_back(db::Value::Borrow(n.ID));
    batch.push_back(db::Value::Borrow(n.Summary));
    batch.push_back(db::Value::Borrow(n.Domain));
    batch.push_back(db::Value::Borrow(n.MappingRaw));
    batch.emplace_back(std::move(token));
    batch.push_back(db::Value::Borrow(linked != nullptr ? std::string_view(linked->ID) : blank));
    batch.push_back(db::Value::Borrow(linked != nullptr ? std::string_view(linked->Name) : blank));
    batch.push_back(db::Value::Borrow(linked != nullptr ? std::string_view(linked->Family) : blank));
    batch.emplace_back(static_cast<std::int64_t>(linked != nullptr ? 1 : 0));
    if (batch.size() == batch_values) return flush();
    return {};
  };
  auto find = [&](const std::string& id) -> const requirementLookup* {
    auto it = requirements.find(id);
    return it == requirements.end() ? nullptr : &it->second;
  };
  for (const nfrMapping& n : nfrs) {
    std::vector<std::string> tokens = extractMappingTokens(n.MappingRaw);
    // An NFR whose mapping names nothing still gets one row with an empty identifier, so that it
    // stays in the list and is counted as unmapped.
    if (tokens.empty()) {
      if (auto s = add_row(n, std::string(), nullptr); !s) return s;
      continue;
    }
    for (std::string& token : tokens) {
      // An override decides alone, with no fallback to the catalog. Without one, AC-2 links to
      // requirement AC-2 if that exists. With one whose Matched is false, `linked` stays null even
      // though AC-2 exists. With one that names a requirement since removed from the catalog, find
      // gives null and the row is unmatched.
      auto o = overrides.empty() ? overrides.end() : overrides.find(overrideKey(n.Key, token));
      const requirementLookup* linked = nullptr;
      if (o == overrides.end()) {
        linked = find(token);
      } else if (o->second.Matched && !common::Trim(o->second.OverrideRequirementID).empty()) {
        linked = find(o->second.OverrideRequirementID);
      }
      if (auto s = add_row(n, std::move(token), linked); !s) return s;
    }
  }
  // Sends the last partial batch; under COPY each row has gone out already and this does nothing.
  if (auto s = flush(); !s) return s;
  if (full_batch) full_batch->Close();
  // The COPY must be ended before the next statement, as a PostgreSQL connection takes no other
  // command while one is running.
  if (copy) {
    if (auto stored = copy->End(); !stored) return stored.error();
  }
  // Last, after every write that moves the change count.
  if (auto recorded = db::RecordLinksBuilt(*tx); !recorded) return recorded;
  return tx->Commit();
}

Result<bool> Service::BuiltFromCurrentCatalogs() { return db::LinksBuiltFromCurrentCatalogs(db_); }

Result<Counts> Service::Counts() {
  nfrlink::Counts counts;
  // The targets follow the order of the three sums in kCounts; swapping either side would exchange
  // the counts without an error.
  if (auto s = db_.QueryRow(kCounts).Scan(counts.Matched, counts.Unmatched, counts.Unmapped); !s) return s.error();
  return counts;
}

Result<std::vector<LinkRow>> Service::List(std::string_view search, bool only_unmatched) {
  return ListLinks(db_, search, only_unmatched);
}

Result<std::vector<LinkRow>> ListLinks(db::Target db, std::string_view search, bool only_unmatched) {
  std::string_view trimmed = common::Trim(search);
  std::string sql(kSelectLinks);
  db::Args args;
  if (only_unmatched) sql += kOnlyUnmatched;
  if (!trimmed.empty()) {
    sql += kSearchLinks;
    std::string pattern = db::ContainsPattern(common::ToUpper(trimmed));
    // One argument for each of the five placeholders in kSearchLinks; a column added to the search
    // needs another here. The pattern is upper-cased because the query compares it with UPPER of
    // the columns.
    for (int i = 0; i < 5; ++i) args.emplace_back(pattern);
  }
  auto rows = db.Query(sql, args);
  if (!rows) return rows.error();

  // The pairs that have an override now, read from the override table rather than from the links.
  // A row is therefore marked whether its override links it or unlinks it, and also when the
  // override was stored after the last rebuild.
  std::unordered_set<std::string> overridden;
  {
    auto keys = db.Query(kSelectOverrideKeys);
    if (!keys) return keys.error();
    while (keys->Next()) {
      std::string key;
      std::string id;
      if (auto s = keys->Scan(key, id); !s) return s.error();
      overridden.insert(overrideKey(key, id));
    }
  }

  std::vector<LinkRow> out;
  out.reserve(rows->Size());
  while (rows->Next()) {
    LinkRow r;
    std::int64_t matched = 0;
    if (auto s = rows->Scan(r.NFRKey, r.NFRID, r.NFRSummary, r.NFRDomain, r.NISTMappingRaw, r.MappingRequirementID,
                            r.RequirementID, r.RequirementName, r.RequirementFamily, matched);
        !s) {
      return s.error();
    }
    r.Matched = matched == 1;
    r.OverrideApplied = overridden.contains(overrideKey(r.NFRKey, r.MappingRequirementID));
    out.push_back(std::move(r));
  }
  // Sorted here and not in SQL because linkRowLess orders numeric ids by value: "9" comes before
  // "10", which a comparison of texts would reverse.
  std::stable_sort(out.begin(), out.end(), linkRowLess);
  return out;
}

Result<std::vector<Override>> Service::ListOverrides() {
  auto rows = db_.Query(kListOverrides);
  if (!rows) return rows.error();
  std::vector<Override> out;
  out.reserve(rows->Size());
  while (rows->Next()) {
    Override o;
    std::int64_t matched = 0;
    if (auto s = rows->Scan(o.NFRKey, o.MappingRequirementID, o.OverrideRequirementID, matched); !s) return s.error();
    o.Matched = matched == 1;
    out.push_back(std::move(o));
  }
  return out;
}

// Callers test for this with Is, as the handler does to answer 400 instead of 500, so each refusal
// of bad input must be made through Refusal.
const Error ErrInvalidOverride = Error::New("invalid override");

namespace {

// The refusal's own text, recognisable as a refusal rather than a storage failure.
Error Refusal(std::string message) { return Error::WithCause(std::move(message), ErrInvalidOverride); }

}  // namespace

Status Service::SetOverride(const Override& override_row) {
  // The key and identifiers are stored in the form that DeleteOverride also gives its arguments,
  // so a pair typed with other blanks around the key still finds its row.
  std::string key(common::Trim(override_row.NFRKey));
  std::string mapping = requirementid::Canonical(override_row.MappingRequirementID);
  std::string target = requirementid::Canonical(override_row.OverrideRequirementID);
  if (key.empty()) return Refusal("nfr_key is required");
  if (mapping.empty()) return Refusal("mapping_requirement_id is required");
  // Only a linking override needs a target. With Matched false a given target is stored unchecked,
  // and Rebuild does not look at it.
  if (override_row.Matched) {
    if (target.empty()) return Refusal("override_requirement_id is required when matched is true");
    std::int64_t count = 0;
    if (auto s = db_.QueryRow(kCountRequirement, target).Scan(count); !s) return s.error();
    if (count == 0) return Refusal("override_requirement_id does not exist");
  }
  auto stored =
      db_.Exec(kUpsertOverride, key, mapping, target, static_cast<std::int64_t>(override_row.Matched ? 1 : 0));
  if (!stored) return stored.error();
  return {};
}

Status Service::DeleteOverride(std::string_view nfr_key, std::string_view mapping_requirement_id) {
  auto deleted =
      db_.Exec(kDeleteOverride, std::string(common::Trim(nfr_key)), requirementid::Canonical(mapping_requirement_id));
  if (!deleted) return deleted.error();
  // A delete that hits no row succeeds in SQL, so the count is what tells a missing override; the
  // handler turns this error into 404.
  if (deleted->RowsAffected == 0) return db::ErrNoRows;
  return {};
}

}  // namespace vesk::nfrlink
