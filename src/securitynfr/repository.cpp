/*
 * Keeps the Security NFR records in one table, security_nfrs, with SQL that serves SQLite and
 * PostgreSQL alike. Lookups and single-row changes run one statement on the handle or transaction
 * the repository was built on, and report a missing row as db::ErrNoRows. Replacing the catalog
 * and grouping calls into one write transaction go through catalogfile, which gets this table's
 * statements from kTable. Values meet columns by position alone, so the column list, UpsertArgs
 * and ScanNFR must keep the same order.
 */
#include <algorithm>

#include "catalogfile/catalogfile.hpp"
#include "catalogfile/storage.hpp"
#include "common/unicode.hpp"
#include "securitynfr/securitynfr.hpp"

namespace vesk::securitynfr {

namespace {

using common::Result;
using common::Status;

// A macro, so that the list joins the neighbouring string literals at compile time. A further
// column also needs a placeholder and an assignment in kUpsert.
#define VESK_NFR_COLUMNS \
  "record_key, nfr_id, summary, issue_type, description, nist_mapping, additional_details, implementation, domain, weight"

// On PostgreSQL a write transaction takes this first: its reads then see
// every earlier writer's commit and no writer can commit before it ends, as
// SQLite's BEGIN IMMEDIATE gives. Plain reads do not wait for it.
constexpr std::string_view kLockForWrite = "LOCK TABLE security_nfrs IN SHARE ROW EXCLUSIVE MODE";
// On a conflict the row keeps only its record_key: the weight is overwritten too, so a caller that
// wants the old weight must read it first.
constexpr std::string_view kUpsert =
    "INSERT INTO security_nfrs (" VESK_NFR_COLUMNS
    ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(record_key) DO UPDATE SET "
    "nfr_id = excluded.nfr_id, summary = excluded.summary, issue_type = excluded.issue_type, "
    "description = excluded.description, nist_mapping = excluded.nist_mapping, "
    "additional_details = excluded.additional_details, implementation = excluded.implementation, "
    "domain = excluded.domain, weight = excluded.weight";
constexpr std::string_view kSelectOne = "SELECT " VESK_NFR_COLUMNS " FROM security_nfrs WHERE record_key = ?";
// The condition that always holds gives List a WHERE clause to extend: kSearch and kDomain both
// begin with AND and can follow alone or together.
constexpr std::string_view kSelectAll = "SELECT " VESK_NFR_COLUMNS " FROM security_nfrs WHERE 1=1";
// The search's pattern is db::ContainsPattern's, written for ESCAPE '\' on both engines.
constexpr std::string_view kSearch =
    " AND (UPPER(record_key) LIKE ? ESCAPE '\\' OR UPPER(nfr_id) LIKE ? ESCAPE '\\' OR UPPER(summary) LIKE ? "
    "ESCAPE '\\')";
// Only the column is upper-cased here; the argument must arrive in upper case, which List sees to.
constexpr std::string_view kDomain = " AND UPPER(domain) = ?";
constexpr std::string_view kSetWeight = "UPDATE security_nfrs SET weight = ? WHERE record_key = ?";
constexpr std::string_view kDelete = "DELETE FROM security_nfrs WHERE record_key = ?";
constexpr std::string_view kSelectKeys = "SELECT record_key FROM security_nfrs";

#undef VESK_NFR_COLUMNS

constexpr catalogfile::TableStatements kTable{
    .lock_for_write = kLockForWrite, .select_keys = kSelectKeys, .upsert = kUpsert, .delete_key = kDelete};

// The texts are bound where they stand: `n` must outlive the statement's run.
db::Args UpsertArgs(const NFR& n) {
  using db::Value;
  return db::Args{Value::Borrow(n.Key),
                  Value::Borrow(n.ID),
                  Value::Borrow(n.Summary),
                  Value::Borrow(n.IssueType),
                  Value::Borrow(n.Description),
                  Value::Borrow(n.NISTMapping),
                  Value::Borrow(n.AdditionalDetails),
                  Value::Borrow(n.Implementation),
                  Value::Borrow(n.Domain),
                  n.Weight};
}

// Reads the current row, so Next must have returned true. Two swapped text members would still
// compile and scan, but each would hold the other's column.
Status ScanNFR(const db::Rows& rows, NFR& n) {
  return rows.Scan(n.Key, n.ID, n.Summary, n.IssueType, n.Description, n.NISTMapping, n.AdditionalDetails,
                   n.Implementation, n.Domain, n.Weight);
}

}  // namespace

std::shared_ptr<Repository> NewSQLiteRepository(db::Conn& conn) { return std::make_shared<SQLiteRepository>(conn); }

Status SQLiteRepository::Upsert(const NFR& nfr) {
  auto done = db_.Exec(kUpsert, UpsertArgs(nfr));
  if (!done) return done.error();
  return {};
}

Result<NFR> SQLiteRepository::GetByKey(std::string_view key) {
  auto rows = db_.Query(kSelectOne, std::string(key));
  if (!rows) return rows.error();
  // One row at most can match, since the upsert's ON CONFLICT needs record_key to be unique; hence
  // no loop.
  if (!rows->Next()) return db::ErrNoRows;
  NFR n;
  if (auto s = ScanNFR(*rows, n); !s) return s.error();
  return n;
}

// Arguments are added in the order of their placeholders. With search "tls" and domain "Ops" the
// statement gets four: the pattern for "TLS" three times, for key, id and summary, then "OPS".
Result<std::vector<NFR>> SQLiteRepository::List(std::string_view search, std::string_view domain) {
  std::string sql(kSelectAll);
  db::Args args;
  if (!search.empty()) {
    sql += kSearch;
    std::string pattern = db::ContainsPattern(common::ToUpper(search));
    for (int i = 0; i < 3; ++i) args.emplace_back(pattern);
  }
  if (!domain.empty()) {
    sql += kDomain;
    args.emplace_back(common::ToUpper(domain));
  }
  auto rows = db_.Query(sql, args);
  if (!rows) return rows.error();
  std::vector<NFR> out;
  out.reserve(rows->Size());
  while (rows->Next()) {
    NFR n;
    if (auto s = ScanNFR(*rows, n); !s) return s.error();
    out.push_back(std::move(n));
  }
  // The statement has no ORDER BY, so the engine promises no order; RecordKeyLess gives the same
  // one on both.
  std::stable_sort(out.begin(), out.end(),
                   [](const NFR& a, const NFR& b) { return catalogfile::RecordKeyLess(a.Key, b.Key); });
  return out;
}

// The arguments borrow their texts from the elements of `records`, which must therefore stay
// unchanged until ReplaceRecords returns.
Result<ReplaceCounts> SQLiteRepository::ReplaceAll(const std::vector<NFR>& records) {
  return catalogfile::ReplaceRecords(db_, kTable, records, [](const NFR& r) {
    return catalogfile::StoredRecord{.key = r.Key, .args = UpsertArgs(r)};
  });
}

// `work` must make its calls on `tx`; calls on this outer repository would not belong to the
// transaction.
Status SQLiteRepository::Write(const std::function<Status(Repository& tx)>& work) {
  return catalogfile::WriteLocked<SQLiteRepository>(db_, kTable, work);
}

Status SQLiteRepository::SetWeight(std::string_view key, std::int64_t weight) {
  auto done = db_.Exec(kSetWeight, weight, std::string(key));
  if (!done) return done.error();
  // An UPDATE that matches nothing still succeeds, so the row count is what reveals an unknown
  // key. Setting the weight a record already has counts as one row on both engines.
  if (done->RowsAffected == 0) return db::ErrNoRows;
  return {};
}

Status SQLiteRepository::DeleteByKey(std::string_view key) {
  auto done = db_.Exec(kDelete, std::string(key));
  if (!done) return done.error();
  if (done->RowsAffected == 0) return db::ErrNoRows;
  return {};
}

}  // namespace vesk::securitynfr
