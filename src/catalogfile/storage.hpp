// The storage frame of both catalogs: one table of records under a unique
// key, whose writers take the table's lock on PostgreSQL so that a read and
// the write built on it see no change between.
//
//   constexpr TableStatements kTable{.lock_for_write = ..., .select_keys = ..., .upsert = ..., .delete_key = ...};
//   return WriteLocked<SQLiteRepository>(db_, kTable, work);   // work(Repository&), bound to the transaction
//   return ReplaceRecords(db_, kTable, records, [](const NFR& n) { return StoredRecord{n.Key, UpsertArgs(n)}; });
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

#include "catalogfile/catalogfile.hpp"
#include "common/error.hpp"
#include "db/db.hpp"

namespace vesk::catalogfile {

// The statements of a catalog's table that its writers share.
struct TableStatements {
  std::string_view lock_for_write;  // PostgreSQL's lock of the table for one write transaction
  std::string_view select_keys;     // every stored key
  std::string_view upsert;          // one record, its arguments from StoredRecord
  std::string_view delete_key;      // the record of one key, the key its one argument
};

// One record as a replacement writes it: its key and the upsert's arguments.
struct StoredRecord {
  std::string_view key;
  db::Args args;
};

// Runs `work` in one transaction on `db` (on PostgreSQL after the catalogs'
// change lock and the table's lock), committed when it succeeds.
[[nodiscard]] common::Status WriteLocked(db::Target db, const TableStatements& table,
                                         const std::function<common::Status(db::Tx& tx)>& work);

// WriteLocked for a repository's Write: `work` gets a `Bound`, the
// repository made on the transaction.
template <typename Bound, typename Work>
[[nodiscard]] common::Status WriteLocked(db::Target db, const TableStatements& table, const Work& work) {
  return WriteLocked(db, table, [&](db::Tx& tx) -> common::Status {
    Bound bound(tx);
    return work(bound);
  });
}

// Makes the table exactly the `count` records that `record` gives, in one
// locked transaction: each upserted through one prepared statement, the
// stored keys that none has deleted. A failure names the key ("upsert 7:
// <cause>", "delete 7: <cause>") and leaves the table as it was.
[[nodiscard]] common::Result<ReplaceCounts> ReplaceRecords(db::Target db, const TableStatements& table,
                                                           std::size_t count,
                                                           const std::function<StoredRecord(std::size_t)>& record);

// ReplaceRecords over `records`, each stored as `store` gives it.
template <typename Record, typename Store>
[[nodiscard]] common::Result<ReplaceCounts> ReplaceRecords(db::Target db, const TableStatements& table,
                                                           const std::vector<Record>& records, const Store& store) {
  return ReplaceRecords(db, table, records.size(), [&](std::size_t i) { return store(records[i]); });
}

}  // namespace vesk::catalogfile
