// The one-shot copy of the managed tables from one database to another, in
// any direction between SQLite and PostgreSQL.
//
//   dbsync::Report report;
//   auto s = dbsync::Sync(*source, *target, report);
//   for (const auto& t : report.Tables) log(t.Table, t.Rows);   // also after a failure
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "db/db.hpp"

namespace vesk::dbsync {

// The rows written to the target for one table.
struct TableResult {
  std::string Table;
  std::int64_t Rows = 0;
};

// One entry per table copied or attempted, in the managed tables' order.
struct Report {
  std::vector<TableResult> Tables;
  // The sum of the entries' rows; 0 for an empty report.
  std::int64_t Total() const;
};

// Copies every managed table from `source` into `target`, each in one target
// transaction of its own. `report` gets an entry per table attempted, the
// failing one included; on a failure the tables before it stay committed,
// the failing one is as it was and later ones are not touched.
[[nodiscard]] common::Status Sync(db::Conn& source, db::Conn& target, Report& report);

}  // namespace vesk::dbsync
