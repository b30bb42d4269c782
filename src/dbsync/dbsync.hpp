// The managed tables moved between databases: the one-shot copy from one
// database to another, in any direction between SQLite and PostgreSQL, and
// the data-set file that carries them between deployments.
//
//   dbsync::Report report;
//   auto s = dbsync::Sync(*source, *target, report);
//   for (const auto& t : report.Tables) log(t.Table, t.Rows);   // also after a failure
//
//   auto file = dbsync::Export(conn, std::chrono::system_clock::now());
//   auto snapshot = dbsync::ReadSnapshot(*file);
//   auto s = dbsync::Import(conn, &*snapshot, report);
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "db/db.hpp"
#include "json/reader.hpp"

namespace vesk::dbsync {

// The rows written to the target for one table.
struct TableResult {
  std::string Table;
  std::int64_t Rows = 0;
  // Of those, the documents written under a new id because the target's own
  // id named another document.
  std::int64_t Renumbered = 0;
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
// the failing one is as it was and later ones are not touched. Stored
// documents are never overwritten: one the target holds already counts as
// written, one whose id the target gives to another document gets a new id.
[[nodiscard]] common::Status Sync(db::Conn& source, db::Conn& target, Report& report);

// The data-set file's version that Export writes and Import takes.
inline constexpr std::int64_t kDataSetVersion = 1;

// A data-set file as read: "version", "exported_at" and "tables", found as
// every request body's members are (letter case aside, a later duplicate
// winning); table names exactly, a later duplicate winning.
struct Snapshot {
  std::int64_t Version = 0;  // 0 when the file names none
  std::string ExportedAt;
  // Table name to its array of row objects (null: no rows); the nodes lie
  // on `document`. A null row stands for a row naming no column.
  std::map<std::string, json::JsonTape::Node> Tables;
  std::shared_ptr<const json::JsonTape> document;
};

// The first JSON value of `text` as a data set; what follows it is not read.
// Fails on broken JSON and on a member of the wrong type; a row's values may
// be of any type (Import refuses an object or a list).
[[nodiscard]] common::Result<Snapshot> ReadSnapshot(std::string_view text);

// The data-set file of every managed table: version 1, `now` in UTC as
// "exported_at", each table's rows as the database delivers them, written
// from the streamed rows with two-space indentation and members in byte
// order. Fails with "export %s: %w" naming the table, also for a text that is
// not valid UTF-8 (which JSON could only carry altered).
[[nodiscard]] common::Result<std::string> Export(db::Conn& conn, std::chrono::system_clock::time_point now);

// Replaces every managed table by the snapshot's rows in one transaction:
// on any failure every table is as it was. `report` gets an entry per table
// attempted. On PostgreSQL the document id sequence follows the imported
// ids. A caller beside running link rebuilds holds nfrlink::LockRebuilds
// around it.
[[nodiscard]] common::Status Import(db::Conn& conn, const Snapshot* snapshot, Report& report);

}  // namespace vesk::dbsync
