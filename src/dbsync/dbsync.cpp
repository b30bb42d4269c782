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
// The merged tables' batches wait in a temporary table of the managed
// columns, gone with the table's transaction.
constexpr std::string_view kStage = "vesk_copy_stage";
constexpr std::string_view kCreateStage = "CREATE TEMPORARY TABLE {} ON COMMIT DROP AS SELECT {} FROM {} WITH NO DATA";
constexpr std::string_view kCopyRows = "COPY {} ({}) FROM STDIN";
constexpr std::string_view kEmptyStage = "TRUNCATE {}";
// The merge of a batch counts the staged rows as it takes them, in a
// sequence that a rollback leaves alone, so that the row at which the merge
// was refused is known after its savepoint is undone. The sequence belongs to
// the staging table and goes with it.
constexpr std::string_view kStageCounter = "vesk_copy_stage_row";
constexpr std::string_view kCreateCounter = "CREATE TEMPORARY SEQUENCE {} OWNED BY {}.{}";
constexpr std::string_view kResetCounter = "SELECT setval('{}', 1, false)";
constexpr std::string_view kCountedMerge = "INSERT INTO {0} ({1}) SELECT {1} FROM {2} WHERE nextval('{3}') > 0";
constexpr std::string_view kReadCounter = "SELECT CASE WHEN is_called THEN last_value ELSE 0 END FROM {}";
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

// The rows of one table sent to PostgreSQL in batches through COPY: one
// round trip per row is what a copy spends nearly all its time on otherwise,
// and the schema's statement triggers then run once per batch instead of once
// per row. COPY's text format is used, not its binary one: every column of
// the managed tables is a text or an integer, which the text format carries
// with four escapes (db::AppendCopyText) where the binary one would need each
// column's type. A table that is replaced takes its rows straight; one that
// is merged gets them in a temporary table first, merged from there with
// the same conflict clause as the single-row insert, which makes a batch
// merge as the same rows inserted one after the other do. Where it does not
// (a key twice in one batch, which PostgreSQL refuses in one ON CONFLICT
// statement) and wherever a batch fails, the batch is taken back to its
// savepoint and sent again row by row through the single-row statement: the
// copy then goes on, or stops on the very row and with the very error that
// the row-by-row copy met, with the same count. A target that refuses a row
// only when it has run often enough (a trigger that draws on a sequence,
// which no rollback undoes) may refuse the resent batch sooner than the
// first time: the rows it had taken before its first refusal were executed
// all the same, and that is the count.
class batchWriter {
 public:
  batchWriter(db::Tx& tx, db::Stmt& single, const managedTable& table) : tx_(tx), single_(single), table_(table) {
    const std::string columns = fmt::format("{}", fmt::join(table.columns, ", "));
    merge_ = !(table.replace || table.conflictKeys.empty());
    copy_sql_ = fmt::format(kCopyRows, merge_ ? kStage : table.name, columns);
    if (merge_) {
      merge_sql_ = fmt::format(kCountedMerge, table.name, columns, kStage, kStageCounter) + conflictClause(table);
    }
    pending_.reserve(kBatchRows);
  }

  // Holds `row` for the next batch, sending the batch when it is full.
  Status Add(const std::vector<db::Value>& row) {
    for (const auto& v : row) {
      if (auto t = v.TextView()) bytes_ += t->size();
    }
    pending_.push_back(row);
    if (pending_.size() >= kBatchRows || bytes_ >= kBatchBytes) return Flush();
    return {};
  }

  // Sends what is held.
  Status Flush() {
    if (pending_.empty()) return {};
    auto sent = Send();
    if (sent) {
      rows_ += static_cast<std::int64_t>(pending_.size());
    } else {
      sent = Replay(sent.error());
    }
    pending_.clear();
    bytes_ = 0;
    return sent;
  }

  // The rows written so far.
  std::int64_t rows() const { return rows_; }

 private:
  Status Send() {
    refused_at_.reset();
    counted_ = false;
    if (merge_ && !staged_) {
      // Outside the batches' savepoints, so that a batch taken back keeps them.
      auto created = tx_.Exec(fmt::format(kCreateStage, kStage, fmt::join(table_.columns, ", "), table_.name));
      if (!created) return created.error();
      created = tx_.Exec(fmt::format(kCreateCounter, kStageCounter, kStage, table_.columns.front()));
      if (!created) return created.error();
      staged_ = true;
    }
    if (auto saved = tx_.Exec(kBatchSavepoint); !saved) return saved.error();
    auto copy = tx_.CopyIn(copy_sql_);
    if (!copy) return copy.error();
    for (const auto& row : pending_) {
      if (auto s = copy->Row(row); !s) return s;
    }
    if (auto stored = copy->End(); !stored) {
      if (auto row = copy->RefusedRow()) refused_at_ = *row;
      return stored.error();
    }
    if (merge_) {
      if (auto reset = tx_.Exec(fmt::format(kResetCounter, kStageCounter)); !reset) return reset.error();
      counted_ = true;
      if (auto merged = tx_.Exec(merge_sql_); !merged) return merged.error();
      if (auto emptied = tx_.Exec(fmt::format(kEmptyStage, kStage)); !emptied) return emptied.error();
    }
    if (auto released = tx_.Exec(kBatchRelease); !released) return released.error();
    return {};
  }

  // The batch again, one row at a time, after `failure` took it back.
  Status Replay(const common::Error& failure) {
    // A connection that cannot even return to the savepoint is gone: its
    // failure is the one to report.
    if (auto back = tx_.Exec(kBatchRollback); !back) return failure;
    const std::optional<std::int64_t> taken = RowsTakenBeforeRefusal();
    const std::int64_t before = rows_;
    for (const auto& row : pending_) {
      auto done = single_.Exec(row);
      if (!done) {
        if (taken && rows_ - before < *taken) rows_ = before + *taken;
        return done.error();
      }
      ++rows_;
    }
    if (auto released = tx_.Exec(kBatchRelease); !released) return released.error();
    return {};
  }

  // The rows of the batch that the target took before the first attempt's
  // refusal, when the refusal named its row. The merge's counter stops at
  // the row being merged, so it names that row only when rows were left
  // after it: a refusal at the last row is one of the whole statement too
  // (an AFTER trigger's, which runs once every row is in).
  std::optional<std::int64_t> RowsTakenBeforeRefusal() {
    const auto batch = static_cast<std::int64_t>(pending_.size());
    if (refused_at_) {
      if (*refused_at_ <= batch) return *refused_at_ - 1;
      return std::nullopt;
    }
    if (!counted_) return std::nullopt;
    std::int64_t reached = 0;
    if (auto s = tx_.QueryRow(fmt::format(kReadCounter, kStageCounter)).Scan(reached); !s) return std::nullopt;
    if (reached < 1 || reached >= batch) return std::nullopt;
    return reached - 1;
  }

  db::Tx& tx_;
  db::Stmt& single_;
  const managedTable& table_;
  bool merge_ = false;
  bool staged_ = false;                     // the temporary table and its counter exist
  std::optional<std::int64_t> refused_at_;  // the row the COPY was refused at, from 1
  bool counted_ = false;                    // the batch's merge ran with its counter reset
  std::string copy_sql_;
  std::string merge_sql_;
  std::vector<db::Args> pending_;  // the held rows
  std::size_t bytes_ = 0;          // their texts' size
  std::int64_t rows_ = 0;
};

}  // namespace

const std::vector<managedTable>& managedTables() {
  static const std::vector<managedTable> tables = {
      {"vesk_controls",
       {"source_key", "control_id", "control_type", "name", "family", "in_low", "in_moderate", "in_high", "in_privacy",
        "mapping_baselines_json", "threats_json", "confidentiality_status", "integrity_status", "availability_status",
        "justification", "potentially_common_inheritable", "requirements", "discussion", "appendix_json"},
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

std::string conflictClause(const managedTable& table) {
  if (table.replace || table.conflictKeys.empty()) return {};
  // A taken id names another document, which is never overwritten.
  if (table.serialID) return fmt::format(kKeepTarget, fmt::join(table.conflictKeys, ", "));
  std::vector<std::string> assignments;
  for (auto column : table.columns) {
    if (!Contains(table.conflictKeys, column)) assignments.push_back(fmt::format(kAssign, column, column));
  }
  if (assignments.empty()) return fmt::format(kKeepTarget, fmt::join(table.conflictKeys, ", "));
  return fmt::format(kUpsert, fmt::join(table.conflictKeys, ", "), fmt::join(assignments, ", "));
}

std::string buildInsertSQL(const managedTable& table) {
  std::vector<std::string_view> marks(table.columns.size(), "?");
  return fmt::format(kInsert, table.name, fmt::join(table.columns, ", "), fmt::join(marks, ", ")) +
         conflictClause(table);
}

Status resetSequence(db::Target target, std::string_view table) {
  if (target.Dialect() != db::Dialect::Postgres) return {};
  auto done = target.Exec(fmt::format(kSetSequence, table));
  if (!done) return done.error();
  return {};
}

copyResult copyTable(db::Conn& source, db::Conn& target, const managedTable& table, const beforeCommit& before_commit) {
  const std::string insert = buildInsertSQL(table);
  // The source is read outside any transaction while the target's is open;
  // the cursor, the transaction and its statements all end on every way out,
  // an open transaction by rolling back.
  auto rows = source.Stream(fmt::format(kSelect, fmt::join(table.columns, ", "), table.name));
  if (!rows) return {0, common::Wrap(rows.error(), "read source")};
  auto tx = target.Begin();
  if (!tx) return {0, tx.error()};
  // A target that a server uses meanwhile rebuilds its links: the copy's
  // writes to the catalogs and links wait for its rebuild, as rebuilds do.
  if (auto locked = db::LockLinkTable(*tx); !locked) return {0, locked.error()};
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
