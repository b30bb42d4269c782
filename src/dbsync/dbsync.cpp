#include "dbsync/dbsync.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <optional>
#include <unordered_set>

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
constexpr std::string_view kHeldIDs = "SELECT id FROM {} WHERE {}";
constexpr std::string_view kSameColumn = "{} = ?";
constexpr std::string_view kHighestID = "SELECT COALESCE(MAX(id), 0) FROM {}";
// A batch runs under a savepoint of its own, so that a batch PostgreSQL
// refuses can be taken back and sent again row by row.
constexpr std::string_view kBatchSavepoint = "SAVEPOINT vesk_copy_batch";
constexpr std::string_view kBatchRollback = "ROLLBACK TO SAVEPOINT vesk_copy_batch";
constexpr std::string_view kBatchRelease = "RELEASE SAVEPOINT vesk_copy_batch";
constexpr std::string_view kSetSequence =
    "SELECT setval(pg_get_serial_sequence('{0}', 'id'), COALESCE((SELECT MAX(id) FROM {0}), 1), "
    "(SELECT COUNT(*) > 0 FROM {0}))";

bool Contains(const std::vector<std::string_view>& list, std::string_view name) {
  for (auto item : list) {
    if (item == name) return true;
  }
  return false;
}

// A stored document's id names it only within its own database, so two
// installations that each saved a document hold different documents under
// the same id. No document of either side may be lost: a source document that
// the target already holds (same name, source, content and time) is not
// written again, and one whose id the target gives to another document is
// written under a new id, above every id of both sides, so that the source
// documents still to come keep theirs.
class documentPlacer {
 public:
  enum class Outcome { Held, Written, Renumbered };

  static common::Result<documentPlacer> Prepare(db::Conn& source, db::Tx& tx, const managedTable& table) {
    documentPlacer placer;
    std::vector<std::string> same;
    for (std::size_t i = 0; i < table.columns.size(); ++i) {
      if (table.columns[i] == "id") {
        placer.id_index_ = i;
      } else {
        same.push_back(fmt::format(kSameColumn, table.columns[i]));
        placer.other_index_.push_back(i);
      }
    }
    placer.highest_id_ = fmt::format(kHighestID, table.name);
    if (auto s = source.QueryRow(placer.highest_id_).Scan(placer.source_highest_); !s) {
      return common::Wrap(s.error(), "read source");
    }
    // The target compares, so that a large document is not sent back.
    auto stmt = tx.Prepare(fmt::format(kHeldIDs, table.name, fmt::join(same, " AND ")));
    if (!stmt) return stmt.error();
    placer.held_.emplace(std::move(*stmt));
    return placer;
  }

  // Writes `row` through `insert` (which leaves a taken id alone) unless the
  // target holds the document already. Each target document stands for one
  // source document only, so a source that holds a document twice gets it
  // twice.
  common::Result<Outcome> Place(db::Tx& tx, db::Stmt& insert, const std::vector<db::Value>& row) {
    std::int64_t id = 0;
    if (auto s = db::ScanValue(row[id_index_], id); !s) return common::Wrap(s.error(), "document id");
    db::Args same;
    same.reserve(other_index_.size());
    for (auto i : other_index_) same.push_back(row[i]);
    auto held = held_->Query(same);
    if (!held) return held.error();
    std::optional<std::int64_t> other;
    while (held->Next()) {
      std::int64_t held_id = 0;
      if (auto s = held->Scan(held_id); !s) return s.error();
      if (matched_.contains(held_id)) continue;
      if (held_id == id) {
        other = held_id;
        break;
      }
      if (!other) other = held_id;
    }
    if (other) {
      matched_.insert(*other);
      return Outcome::Held;
    }

    auto written = insert.Exec(row);
    if (!written) return written.error();
    if (written->RowsAffected == 1) {
      matched_.insert(id);
      return Outcome::Written;
    }
    std::int64_t target_highest = 0;
    if (auto s = tx.QueryRow(highest_id_).Scan(target_highest); !s) return s.error();
    const std::int64_t new_id = std::max(target_highest, source_highest_) + 1;
    std::vector<db::Value> moved = row;
    moved[id_index_] = db::Value(new_id);
    written = insert.Exec(moved);
    if (!written) return written.error();
    if (written->RowsAffected != 1) {
      return Error::New(fmt::format("document #{} could not be given the new id {}", id, new_id));
    }
    matched_.insert(new_id);
    return Outcome::Renumbered;
  }

 private:
  std::optional<db::Stmt> held_;
  std::string highest_id_;
  std::int64_t source_highest_ = 0;
  std::size_t id_index_ = 0;
  std::vector<std::size_t> other_index_;
  // The target documents that already stand for a source document.
  std::unordered_set<std::int64_t> matched_;
};

// The rows of one table sent to PostgreSQL many to a statement: one round
// trip per row is what a copy spends nearly all its time on otherwise, and
// the schema's statement triggers then run once per batch instead of once
// per row. A multi-row INSERT with bound parameters keeps every value a
// parameter, as the single-row insert had it: nothing is escaped by hand,
// and a batch merges as the same rows inserted one after the other do.
// Where they do not (a key twice in one batch, which PostgreSQL refuses in
// one ON CONFLICT statement) and wherever a batch fails, the batch is taken
// back to its savepoint and sent again row by row through the single-row
// statement: the copy then goes on, or stops on the very row and with the
// very error that the row-by-row copy met, with the same count.
class batchWriter {
 public:
  batchWriter(db::Tx& tx, db::Stmt& single, const managedTable& table)
      : tx_(tx), single_(single), table_(table), columns_(table.columns.size()) {
    limit_ = std::max<std::size_t>(1, std::min(kBatchRows, kBatchParameters / columns_));
    pending_.reserve(limit_ * columns_);
  }

  // Holds `row` for the next batch, sending the batch when it is full.
  Status Add(const std::vector<db::Value>& row) {
    for (const auto& v : row) {
      if (auto t = v.TextView()) bytes_ += t->size();
      pending_.push_back(v);
    }
    if (pending_.size() / columns_ >= limit_ || bytes_ >= kBatchBytes) return Flush();
    return {};
  }

  // Sends what is held.
  Status Flush() {
    const std::size_t count = pending_.size() / columns_;
    if (count == 0) return {};
    auto sent = Send(count);
    if (sent) {
      rows_ += static_cast<std::int64_t>(count);
    } else {
      sent = Replay(count, sent.error());
    }
    pending_.clear();
    bytes_ = 0;
    return sent;
  }

  // The rows written so far.
  std::int64_t rows() const { return rows_; }

 private:
  Status Send(std::size_t count) {
    if (auto saved = tx_.Exec(kBatchSavepoint); !saved) return saved.error();
    common::Result<db::ExecResult> done = db::ExecResult{};
    if (count == limit_) {
      if (!full_) {
        auto prepared = tx_.Prepare(buildBatchInsertSQL(table_, limit_));
        if (!prepared) return prepared.error();
        full_.emplace(std::move(*prepared));
      }
      done = full_->Exec(pending_);
    } else {
      done = tx_.Exec(buildBatchInsertSQL(table_, count), pending_);
    }
    if (!done) return done.error();
    if (auto released = tx_.Exec(kBatchRelease); !released) return released.error();
    return {};
  }

  // The batch again, one row at a time, after `failure` took it back.
  Status Replay(std::size_t count, const common::Error& failure) {
    // A connection that cannot even return to the savepoint is gone: its
    // failure is the one to report.
    if (auto back = tx_.Exec(kBatchRollback); !back) return failure;
    db::Args row(columns_);
    for (std::size_t r = 0; r < count; ++r) {
      std::move(pending_.begin() + static_cast<std::ptrdiff_t>(r * columns_),
                pending_.begin() + static_cast<std::ptrdiff_t>((r + 1) * columns_), row.begin());
      auto done = single_.Exec(row);
      if (!done) return done.error();
      ++rows_;
    }
    if (auto released = tx_.Exec(kBatchRelease); !released) return released.error();
    return {};
  }

  db::Tx& tx_;
  db::Stmt& single_;
  const managedTable& table_;
  const std::size_t columns_;
  std::size_t limit_ = 1;
  std::optional<db::Stmt> full_;  // the insert of a full batch, prepared once
  db::Args pending_;              // the held rows' values, row after row
  std::size_t bytes_ = 0;         // their texts' size
  std::int64_t rows_ = 0;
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

std::string buildInsertSQL(const managedTable& table) { return buildBatchInsertSQL(table, 1); }

std::string buildBatchInsertSQL(const managedTable& table, std::size_t rows) {
  std::vector<std::string_view> marks(table.columns.size(), "?");
  const std::string group = fmt::format("{}", fmt::join(marks, ", "));
  std::string values;
  values.reserve(rows * (group.size() + 4));
  for (std::size_t i = 0; i < rows; ++i) {
    if (i > 0) values += "), (";
    values += group;
  }
  std::string sql = fmt::format(kInsert, table.name, fmt::join(table.columns, ", "), values);
  if (table.replace || table.conflictKeys.empty()) return sql;
  // A taken id names another document, which is never overwritten.
  if (table.serialID) return sql + fmt::format(kKeepTarget, fmt::join(table.conflictKeys, ", "));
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
  std::optional<documentPlacer> placer;
  if (table.serialID) {
    auto prepared = documentPlacer::Prepare(source, *tx, table);
    if (!prepared) return {0, prepared.error()};
    placer.emplace(std::move(*prepared));
  }

  copyResult out;
  std::optional<batchWriter> batches;
  if (!placer && target.Dialect() == db::Dialect::Postgres) batches.emplace(*tx, *stmt, table);
  // A binary value arrives from the database layer already as a text of the
  // same bytes, so every value is bound as it was read.
  out.status = rows->Each([&](const std::vector<db::Value>& row) -> Status {
    if (batches) {
      auto s = batches->Add(row);
      out.rows = batches->rows();
      return s;
    }
    if (placer) {
      auto placed = placer->Place(*tx, *stmt, row);
      if (!placed) return placed.error();
      if (*placed == documentPlacer::Outcome::Renumbered) ++out.renumbered;
      ++out.rows;
      return {};
    }
    auto done = stmt->Exec(row);
    if (!done) return done.error();
    ++out.rows;
    return {};
  });
  if (batches && out.status) {
    out.status = batches->Flush();
    out.rows = batches->rows();
  }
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
    report.Tables.push_back({std::string(table.name), copied.rows, copied.renumbered});
    if (!copied.status) {
      if (reset_failed) return common::Wrap(copied.status.error(), fmt::format("reset {} id sequence", table.name));
      return common::Wrap(copied.status.error(), fmt::format("sync {}", table.name));
    }
  }
  return {};
}

}  // namespace vesk::dbsync
