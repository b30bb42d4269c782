// The utilities endpoints: the data set downloaded and uploaded as one JSON
// file, a consistent copy of the SQLite file, and SQLite's own checks.
//
//   registerUtilitiesRoutes(router, conn);            // after the catalog routes
//   registerUtilitiesRoutes(router, conn, fixedNow);  // tests: names and stamps from a fixed clock
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "db/db.hpp"
#include "http/http.hpp"
#include "platform/platform.hpp"

namespace vesk::app {

// The largest data-set file an import reads: 128 MiB.
inline constexpr std::uint64_t kDataSetMaxBytes = std::uint64_t{128} << 20;

// The time a download is named after and a data set stamped with.
using UtilitiesClock = std::function<std::chrono::system_clock::time_point()>;

// GET "/utilities" (the page), GET "/utilities/export", POST "/utilities/import",
// GET "/utilities/backup" and GET "/utilities/integrity-check" over `conn`,
// which must outlive the router.
void registerUtilitiesRoutes(
    http::Router& router, db::Conn& conn, UtilitiesClock now = [] { return std::chrono::system_clock::now(); });

// The utilities page: a fixed document whose script drives the endpoints
// here and the update status and install.
http::Handler utilitiesPage();
// The data-set file as "veskapp-data-export-YYYYMMDD-HHMMSS.json" (local time).
http::Handler utilitiesExport(db::Conn& conn, UtilitiesClock now);
// Replaces the managed tables by an uploaded data set; answers the counts.
http::Handler utilitiesImport(db::Conn& conn);
// The import route's body rules: past 128 MiB, 400 "invalid data set file: ...".
http::BodyLimit dataSetUploadLimit();
// SQLite only: VACUUM INTO a temporary folder, answered as
// "veskapp-sqlite-backup-YYYYMMDD-HHMMSS.db"; the folder goes before the answer.
http::Handler utilitiesBackup(db::Conn& conn, UtilitiesClock now);
// SQLite only: "ok", "integrity_check" and "foreign_key_issues".
http::Handler utilitiesIntegrityCheck(db::Conn& conn);

// The lines of "PRAGMA integrity_check", in order.
common::Result<std::vector<std::string>> runIntegrityCheck(db::Conn& conn);
// One message per row of "PRAGMA foreign_key_check".
common::Result<std::vector<std::string>> runForeignKeyCheck(db::Conn& conn);

// A backup's temporary folder is named this, the id of the process that made
// it, "-", the instant that process started as the system counts it
// (platform::ProcessStartTime), "-" and a random part of letters and digits.
// The start tells the maker from a later process that got its id again,
// which Windows hands out again soon.
inline constexpr std::string_view kBackupFolderPrefix = "veskapp-backup-";

// The process that made a backup folder, as its name gives it.
struct BackupFolderOwner {
  platform::ProcessID pid = 0;
  // None for the name of an earlier build, which carried the id alone.
  std::optional<std::uint64_t> started;
  friend bool operator==(const BackupFolderOwner&, const BackupFolderOwner&) = default;
};

// The maker of the backup folder `name`; none for a name of any other form.
std::optional<BackupFolderOwner> backupFolderOwner(std::string_view name);

// Removes from `temp_dir` the backup folders of processes that no longer run
// (a process killed in the middle of a backup leaves its folder behind): a
// folder whose maker's id names no process, or a process that started at
// another instant. For a start, before this process has made any: a folder
// under this process's own id is an earlier process's that had the same id.
// Folders of running processes, entries that are not this user's folders and
// names of another form stay. Returns one line for each folder it could not
// remove.
std::vector<std::string> removeStaleBackupFolders(const std::filesystem::path& temp_dir);
// The same in the system's temporary folder, each failure logged.
void removeStaleBackupFolders();

// The local time of `now` as the download names carry it: YYYYMMDD-HHMMSS.
std::string downloadStamp(std::chrono::system_clock::time_point now);

}  // namespace vesk::app
