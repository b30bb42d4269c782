// The managed tables and the pieces of the copy, private to the dbsync module
// (the data-set export and import share the list).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "db/db.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace vesk::dbsync {

// One table of the copy. Columns are selected and inserted in this order.
struct managedTable {
  std::string_view name;
  std::vector<std::string_view> columns;
  // The table's unique key, for the insert's conflict clause; empty when none.
  std::vector<std::string_view> conflictKeys;
  // The target table is emptied first and rows are inserted plainly.
  bool replace = false;
  // The `id` travels with the rows; PostgreSQL's id sequence is set past it.
  bool serialID = false;
};

// The five managed tables, in the order of every copy, export and import.
const std::vector<managedTable>& managedTables();

// What copyTable wrote: the successful executions, and its failure.
struct copyResult {
  std::int64_t rows = 0;
  common::Status status;
  std::int64_t renumbered = 0;  // of the rows, the documents written under a new id
};

// Runs inside the table's transaction after the last row, before the commit.
using beforeCommit = std::function<common::Status(db::Tx&)>;

// Copies one table in one target transaction, rolled back on every failure.
copyResult copyTable(db::Conn& source, db::Conn& target, const managedTable& table,
                     const beforeCommit& before_commit = {});

// The table's insert: plain for a replaced or keyless table, one that leaves
// a taken id alone for the documents, else an upsert on its conflict keys.
std::string buildInsertSQL(const managedTable& table);
// The insert's conflict clause (with its leading space), empty for a
// replaced or keyless table.
std::string conflictClause(const managedTable& table);

// The most a batch of rows sent to PostgreSQL holds: rows or bytes of text,
// whichever is reached first. The rows read from the source are held until
// their batch is stored, so these bound the copy's memory.
inline constexpr std::size_t kBatchRows = 2000;
inline constexpr std::size_t kBatchBytes = 4u << 20;

// On PostgreSQL, sets the table's id sequence so that the next id is the
// highest one plus one (1 for an empty table); elsewhere nothing.
common::Status resetSequence(db::Target target, std::string_view table);

// Inserts the rows of one table from a data set (`rows`: an array of row
// objects, or null) in the import's transaction, one prepared statement per
// set of columns present.
copyResult importTable(db::Tx& tx, const json::JsonValue* rows, const managedTable& table);

}  // namespace vesk::dbsync
