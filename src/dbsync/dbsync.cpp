#include "dbsync/dbsync.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <optional>

#include "dbsync/dbsync_internal.hpp"

namespace vesk::dbsync {
namespace {

using common::Error;
using common::Status;

// Table and column names reach statement text only from managedTables().
constexpr std::string_view kSelect = "SELECT {} FROM {}";
constexpr std::string_view kClear = "DELETE FROM {}";
constexpr std::string_view kInsert = "INSERT INTO {} ({}) VALUES ({})";
constexpr std::string_view kUpsert = " ON CONFLICT ({}) DO UPDATE SET {}";
constexpr std::string_view kKeepTarget = " ON CONFLICT ({}) DO NOTHING";
constexpr std::string_view kAssign = "{} = excluded.{}";
constexpr std::string_view kSameByID = "SELECT {} FROM {} WHERE id = ?";
constexpr std::string_view kSameColumn = "{} = ?";
constexpr std::string_view kSetSequence =
    "SELECT setval(pg_get_serial_sequence('{0}', 'id'), COALESCE((SELECT MAX(id) FROM {0}), 1), "
    "(SELECT COUNT(*) > 0 FROM {0}))";

bool Contains(const std::vector<std::string_view>& list, std::string_view name) {
  for (auto item : list) {
    if (item == name) return true;
  }
  return false;
}

// A surrogate id names a row only within its own database: the upsert on it
// would overwrite whatever unrelated row the target keeps under that id. So a
// source row may only meet a target row with the same id that already holds
// the same values.
class idGuard {
 public:
  static common::Result<idGuard> Prepare(db::Tx& tx, const managedTable& table) {
    idGuard guard;
    std::vector<std::string> same;
    for (std::size_t i = 0; i < table.columns.size(); ++i) {
      if (table.columns[i] == "id") {
        guard.id_index_ = i;
      } else {
        same.push_back(fmt::format(kSameColumn, table.columns[i]));
        guard.other_index_.push_back(i);
      }
    }
    // The target compares, so that a large document is not sent back.
    auto stmt = tx.Prepare(fmt::format(kSameByID, fmt::join(same, " AND "), table.name));
    if (!stmt) return stmt.error();
    guard.stmt_.emplace(std::move(*stmt));
    return guard;
  }

  Status Check(const std::vector<db::Value>& row) {
    db::Args args;
    args.reserve(other_index_.size() + 1);
    for (auto i : other_index_) args.push_back(row[i]);
    args.push_back(row[id_index_]);
    auto held = stmt_->Query(args);
    if (!held) return held.error();
    if (!held->Next()) return {};
    bool same = false;
    if (auto s = held->Scan(same); !s) return s;
    if (same) return {};
    std::int64_t id = 0;
    (void)db::ScanValue(row[id_index_], id);
    return Error::New(fmt::format("the target's document #{} is a different document", id));
  }

 private:
  std::optional<db::Stmt> stmt_;
  std::size_t id_index_ = 0;
  std::vector<std::size_t> other_index_;
};

}  // namespace

const std::vector<managedTable>& managedTables() {
  static const std::vector<managedTable> tables = {
      {"vesk_controls",
       {"source_key", "control_id", "control_type", "name", "family", "in_low", "in_moderate", "in_high",
        "in_privacy", "mapping_baselines_json", "threats_json", "confidentiality_status", "integrity_status",
        "availability_status", "justification", "potentially_common_inheritable", "requirements", "discussion",
        "appendix_json"},
       {"control_id"},
       false,
       false},
      {"security_nfrs",
       {"record_key", "nfr_id", "summary", "issue_type", "description", "nist_mapping", "additional_details",
        "implementation", "domain", "weight"},
       {"record_key"},
       false,
       false},
      {"nfr_control_link_overrides",
       {"nfr_key", "mapping_control_id", "override_control_id", "matched"},
       {"nfr_key", "mapping_control_id"},
       false,
       false},
      {"stored_json_documents", {"id", "name", "source", "content_json", "created_at"}, {"id"}, false, true},
      {"security_nfr_control_links",
       {"nfr_key", "nfr_id", "nfr_summary", "nfr_domain", "nist_mapping_raw", "mapping_control_id", "control_id",
        "control_name", "control_family", "matched"},
       {},
       true,
       false},
  };
  return tables;
}

std::int64_t Report::Total() const {
  std::int64_t total = 0;
  for (const auto& t : Tables) total += t.Rows;
  return total;
}

std::string buildInsertSQL(const managedTable& table) {
  std::vector<std::string_view> marks(table.columns.size(), "?");
  std::string sql = fmt::format(kInsert, table.name, fmt::join(table.columns, ", "), fmt::join(marks, ", "));
  if (table.replace || table.conflictKeys.empty()) return sql;
  std::vector<std::string> assignments;
  for (auto column : table.columns) {
    if (!Contains(table.conflictKeys, column)) assignments.push_back(fmt::format(kAssign, column, column));
  }
  if (assignments.empty()) return sql + fmt::format(kKeepTarget, fmt::join(table.conflictKeys, ", "));
  return sql + fmt::format(kUpsert, fmt::join(table.conflictKeys, ", "), fmt::join(assignments, ", "));
}

Status resetSequence(db::Target target, std::string_view table) {
  if (target.Dialect() != db::Dialect::Postgres) return {};
  auto done = target.Exec(fmt::format(kSetSequence, table));
  if (!done) return done.error();
  return {};
}

copyResult copyTable(db::Conn& source, db::Conn& target, const managedTable& table,
                     const beforeCommit& before_commit) {
  const std::string insert = buildInsertSQL(table);
  // The source is read outside any transaction while the target's is open;
  // the cursor, the transaction and its statements all end on every way out,
  // an open transaction by rolling back.
  auto rows = source.Stream(fmt::format(kSelect, fmt::join(table.columns, ", "), table.name));
  if (!rows) return {0, common::Wrap(rows.error(), "read source")};
  auto tx = target.Begin();
  if (!tx) return {0, tx.error()};
  if (table.replace) {
    if (auto cleared = tx->Exec(fmt::format(kClear, table.name)); !cleared) {
      return {0, common::Wrap(cleared.error(), "clear destination")};
    }
  }
  auto stmt = tx->Prepare(insert);
  if (!stmt) return {0, stmt.error()};
  std::optional<idGuard> guard;
  if (table.serialID) {
    auto prepared = idGuard::Prepare(*tx, table);
    if (!prepared) return {0, prepared.error()};
    guard.emplace(std::move(*prepared));
  }

  copyResult out;
  // A binary value arrives from the database layer already as a text of the
  // same bytes, so every value is bound as it was read.
  out.status = rows->Each([&](const std::vector<db::Value>& row) -> Status {
    if (guard) {
      if (auto s = guard->Check(row); !s) return s;
    }
    auto done = stmt->Exec(row);
    if (!done) return done.error();
    ++out.rows;
    return {};
  });
  if (!out.status) return out;
  if (before_commit) {
    if (auto s = before_commit(*tx); !s) {
      out.status = s;
      return out;
    }
  }
  out.status = tx->Commit();
  return out;
}

Status Sync(db::Conn& source, db::Conn& target, Report& report) {
  report.Tables.clear();
  for (const auto& table : managedTables()) {
    // The reset runs inside the table's transaction, so a copy that cannot
    // set its sequence leaves the table as it was.
    bool reset_failed = false;
    beforeCommit reset;
    if (table.serialID) {
      reset = [&](db::Tx& tx) -> Status {
        auto s = resetSequence(tx, table.name);
        reset_failed = !s;
        return s;
      };
    }
    auto copied = copyTable(source, target, table, reset);
    report.Tables.push_back({std::string(table.name), copied.rows});
    if (!copied.status) {
      if (reset_failed) return common::Wrap(copied.status.error(), fmt::format("reset {} id sequence", table.name));
      return common::Wrap(copied.status.error(), fmt::format("sync {}", table.name));
    }
  }
  return {};
}

}  // namespace vesk::dbsync
