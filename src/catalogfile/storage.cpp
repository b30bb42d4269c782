/*
 * Runs catalog writes inside one transaction, under locks where the database is PostgreSQL.
 * ReplaceRecords builds on WriteLocked: it reads the stored keys, upserts the new records while
 * crossing their keys off, and deletes the keys left over. An error returned from any of these
 * steps ends the work and reaches the caller in place of the counts.
 */
#include "catalogfile/storage.hpp"

#include <fmt/format.h>

#include <string>
#include <unordered_set>

namespace vesk::catalogfile {

using common::Result;
using common::Status;

namespace {

Status LockForWrite(db::Tx& tx, const TableStatements& table) {
  if (tx.Dialect() != db::Dialect::Postgres) return {};
  // The shared change lock comes before the table's own. With one fixed order, two writers coming
  // through here cannot each hold the lock that the other waits for.
  if (auto locked = db::LockCatalogChanges(tx); !locked) return locked;
  if (auto done = tx.Exec(table.lock_for_write); !done) return done.error();
  return {};
}

Result<std::unordered_set<std::string>> StoredKeys(db::Tx& tx, const TableStatements& table) {
  auto rows = tx.Query(table.select_keys);
  if (!rows) return rows.error();
  std::unordered_set<std::string> keys;
  while (rows->Next()) {
    std::string key;
    if (auto s = rows->Scan(key); !s) return s.error();
    keys.insert(std::move(key));
  }
  return keys;
}

}  // namespace

Status WriteLocked(db::Target db, const TableStatements& table, const std::function<Status(db::Tx& tx)>& work) {
  return db.Transaction([&](db::Tx& tx) -> Status {
    if (auto locked = LockForWrite(tx, table); !locked) return locked;
    return work(tx);
  });
}

Result<ReplaceCounts> ReplaceRecords(db::Target db, const TableStatements& table, std::size_t count,
                                     const std::function<StoredRecord(std::size_t)>& record) {
  ReplaceCounts counts;
  auto replaced = WriteLocked(db, table, [&](db::Tx& tx) -> Status {
    // Read after the locks are taken and in the same transaction: on PostgreSQL, a key added
    // between an earlier read and the lock would be missed by the deletes.
    auto stored = StoredKeys(tx, table);
    if (!stored) return stored.error();
    auto stmt = tx.Prepare(table.upsert);
    if (!stmt) return stmt.error();
    for (std::size_t i = 0; i < count; ++i) {
      StoredRecord r = record(i);
      if (auto done = stmt->Exec(r.args); !done) return Wrap(done.error(), fmt::format("upsert {}", r.key));
      // Crossing a key off does two jobs: a key not found is a new record, and what remains is due
      // for deletion. With 1, 2, 3 stored and 2, 3, 4 given, 4 counts as added and 1 is left to be
      // removed.
      if (stored->erase(std::string(r.key)) == 0) ++counts.Added;
    }
    stmt->Close();
    // With a `count` of 0 nothing was crossed off, so this empties the table.
    for (const std::string& key : *stored) {
      if (auto done = tx.Exec(table.delete_key, key); !done) return Wrap(done.error(), fmt::format("delete {}", key));
      ++counts.Removed;
    }
    return {};
  });
  // The counts are handed out only once the transaction has succeeded; after a failure they would
  // describe changes that were not kept.
  if (!replaced) return replaced.error();
  return counts;
}

}  // namespace vesk::catalogfile
