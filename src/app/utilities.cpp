#include "app/utilities.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "common/log.hpp"
#include "common/time_format.hpp"
#include "dbsync/dbsync.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "nfrlink/nfrlink.hpp"
#include "platform/platform.hpp"

namespace vesk::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kInvalidFile = "invalid data set file: ";
constexpr std::string_view kBackupOnPostgres =
    "raw database backup is only available for SQLite; this deployment is using PostgreSQL, so back it up with "
    "pg_dump against the configured connection instead";
constexpr std::string_view kCheckOnPostgres = "integrity check is only available for SQLite";
constexpr std::string_view kSnapshotInto = "VACUUM INTO ?";
constexpr std::string_view kIntegrityCheck = "PRAGMA integrity_check";
constexpr std::string_view kForeignKeyCheck = "PRAGMA foreign_key_check";

http::Response Attachment(std::string_view content_type, std::string file_name, std::string body) {
  http::Response response = http::Bytes(200, content_type, std::move(body));
  response.headers.Set("Content-Disposition", fmt::format("attachment; filename=\"{}\"", file_name));
  return response;
}

// The data set of an upload: the "file" part of a multipart form, else the
// whole body. A form without that part has nothing else to offer: reading it
// used up the body, so the data set is empty and fails as such.
std::string_view uploadedDataSet(const http::Request& request, std::string& part_body) {
  http::MediaType media = http::ParseMediaType(request.headers.Value("Content-Type"));
  if (media.type != "multipart/form-data") return request.body;
  auto part = http::FormFile(request, "file");
  if (!part) return {};
  part_body = std::move(part->body);
  return part_body;
}

std::string importAnswer(const dbsync::Report& report) {
  json::JsonWriter w;
  w.BeginObject();
  w.Key("tables");
  w.BeginArray();
  for (const auto& t : report.Tables) {
    w.BeginObject();
    w.Key("rows");
    w.Int(t.Rows);
    w.Key("table");
    w.String(t.Table);
    w.EndObject();
  }
  w.EndArray();
  w.Key("total");
  w.Int(report.Total());
  w.EndObject();
  return std::move(w).str();
}

// A folder of its own in the system's temporary folder, gone with the object
// whatever happened in between. Its name carries this process's id and
// start, so that a later start can tell the folder of a killed process from
// a live one's.
class backupFolder {
 public:
  static common::Result<backupFolder> Make() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) return common::Error::New(ec.message());
    const platform::ProcessID self = platform::CurrentProcessID();
    const std::optional<std::uint64_t> started = platform::ProcessStartTime(self);
    const std::string owner = started ? fmt::format("{}{}-{}-", kBackupFolderPrefix, self, *started)
                                      : fmt::format("{}{}-", kBackupFolderPrefix, self);
    auto made = platform::MakeUniqueFolder(base, owner);
    if (!made) return made.error();
    backupFolder folder;
    folder.path_ = std::move(*made);
    return folder;
  }
  backupFolder(backupFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  backupFolder& operator=(backupFolder&&) = delete;
  ~backupFolder() {
    if (path_.empty()) return;
    // A scanner looking at the fresh copy holds it for a moment on Windows:
    // the removal waits for it; what stays is removed at the next start.
    if (common::Status removed = platform::RemoveAll(path_); !removed) {
      common::Logf("remove backup folder {}: {}", platform::PathToUtf8(path_), removed.error().Message());
    }
  }
  const fs::path& path() const { return path_; }

 private:
  backupFolder() = default;
  fs::path path_;
};

}  // namespace

std::optional<BackupFolderOwner> backupFolderOwner(std::string_view name) {
  if (!name.starts_with(kBackupFolderPrefix)) return std::nullopt;
  name.remove_prefix(kBackupFolderPrefix.size());
  // The forms this program writes, and no other: numbers without leading
  // zeros, then letters and digits.
  std::vector<std::string_view> parts;
  for (std::size_t dash; (dash = name.find('-')) != std::string_view::npos;) {
    parts.push_back(name.substr(0, dash));
    name.remove_prefix(dash + 1);
  }
  const std::string_view random = name;
  if (parts.empty() || parts.size() > 2 || random.empty()) return std::nullopt;
  auto letter_or_digit = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (!std::all_of(random.begin(), random.end(), letter_or_digit)) return std::nullopt;
  auto number = [](std::string_view text, auto& into) {
    if (text.empty() || text.front() == '0') return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), into);
    return ec == std::errc() && end == text.data() + text.size();
  };
  BackupFolderOwner owner;
  if (!number(parts[0], owner.pid)) return std::nullopt;
  if (parts.size() == 2) {
    std::uint64_t started = 0;
    if (!number(parts[1], started)) return std::nullopt;
    owner.started = started;
  }
  return owner;
}

std::vector<std::string> removeStaleBackupFolders(const fs::path& temp_dir) {
  const platform::ProcessID self = platform::CurrentProcessID();
  std::vector<std::string> failures;
  std::error_code ec;
  fs::directory_iterator entries(temp_dir, ec);
  if (ec) {
    failures.push_back(
        fmt::format("look for stale backup folders in {}: {}", platform::PathToUtf8(temp_dir), ec.message()));
    return failures;
  }
  std::vector<fs::path> stale;
  for (const fs::directory_entry& entry : entries) {
    auto owner = backupFolderOwner(platform::PathToUtf8(entry.path().filename()));
    if (!owner || !platform::IsOwnFolder(entry.path())) continue;
    if (owner->pid != self && platform::ProcessRunning(owner->pid)) {
      // A live process of that id: its maker unless it started at another
      // instant (where the system tells).
      const std::optional<std::uint64_t> started = platform::ProcessStartTime(owner->pid);
      if (!owner->started || !started || *started == *owner->started) continue;
    }
    stale.push_back(entry.path());
  }
  for (const fs::path& folder : stale) {
    if (common::Status removed = platform::RemoveAll(folder); !removed) {
      failures.push_back(
          fmt::format("remove stale backup folder {}: {}", platform::PathToUtf8(folder), removed.error().Message()));
    }
  }
  return failures;
}

void removeStaleBackupFolders() {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) return;  // no temporary folder, so no backup either, nor anything left of one
  for (const std::string& failure : removeStaleBackupFolders(base)) common::Log(failure);
}

std::string downloadStamp(std::chrono::system_clock::time_point now) {
  return common::FormatTime(std::chrono::system_clock::to_time_t(now), "{:%Y%m%d-%H%M%S}", common::Zone::Local);
}

http::Handler utilitiesExport(db::Conn& conn, UtilitiesClock now) {
  return [&conn, now](http::Request&) {
    const auto when = now();
    auto file = dbsync::Export(conn, when);
    if (!file) return http::JsonError(500, "failed to export data set: " + file.error().Message());
    return Attachment(http::kJsonType, fmt::format("veskapp-data-export-{}.json", downloadStamp(when)),
                      std::move(*file));
  };
}

http::BodyLimit dataSetUploadLimit() {
  return http::BodyLimit{
      .max_bytes = kDataSetMaxBytes,
      .answer = http::JsonError(400, std::string(kInvalidFile) + http::ErrBodyTooLarge.Message()),
      .unreadable =
          [](std::string_view cause) { return http::JsonError(400, std::string(kInvalidFile) + std::string(cause)); },
      // The cap applies to the data set, not to what follows it, which is
      // never read: the body is cut at the cap and judged here.
      .read_to_cap = true};
}

http::Handler utilitiesImport(db::Conn& conn) {
  return [&conn](http::Request& request) {
    // The server stops reading at the route's cap; a request served another
    // way is held to the same cap here.
    if (request.body.size() > kDataSetMaxBytes) {
      return http::JsonError(400, std::string(kInvalidFile) + http::ErrBodyTooLarge.Message());
    }
    std::string part_body;
    auto snapshot = dbsync::ReadSnapshot(uploadedDataSet(request, part_body));
    if (!snapshot) {
      // A value still going where the body was cut is past the cap.
      if (request.body_cut && snapshot.error().Is(json::ErrJsonIncomplete)) {
        return http::JsonError(400, std::string(kInvalidFile) + http::ErrBodyTooLarge.Message());
      }
      return http::JsonError(400, std::string(kInvalidFile) + snapshot.error().Message());
    }
    // Refused before anything is touched.
    if (snapshot->Version != dbsync::kDataSetVersion) {
      return http::JsonError(400,
                             fmt::format("unsupported data set version {} (this build can import versions 1 to {})",
                                         snapshot->Version, dbsync::kDataSetVersion));
    }
    dbsync::Report report;
    common::Status imported;
    {
      // The import replaces the link table's rows in its own transaction; a
      // rebuild beside it could leave both sets of rows on PostgreSQL.
      auto no_rebuilds = nfrlink::LockRebuilds();
      imported = dbsync::Import(conn, &*snapshot, report);
    }
    if (!imported) return http::JsonError(500, "import failed and was rolled back: " + imported.error().Message());
    return http::Json(200, importAnswer(report));
  };
}

http::Handler utilitiesBackup(db::Conn& conn, UtilitiesClock now) {
  return [&conn, now](http::Request&) {
    if (conn.Dialect() == db::Dialect::Postgres) return http::JsonError(400, kBackupOnPostgres);
    auto folder = backupFolder::Make();
    if (!folder) return http::JsonError(500, "failed to prepare backup file: " + folder.error().Message());
    const fs::path file = folder->path() / "backup.db";
    if (auto done = conn.Exec(kSnapshotInto, platform::PathToUtf8(file)); !done) {
      return http::JsonError(500, "failed to snapshot database: " + done.error().Message());
    }
    auto bytes = platform::ReadWholeFile(file);
    if (!bytes) {
      return http::JsonError(500, fmt::format("failed to read backup file: open {}: {}", platform::PathToUtf8(file),
                                              bytes.error().Message()));
    }
    return Attachment("application/octet-stream", fmt::format("veskapp-sqlite-backup-{}.db", downloadStamp(now())),
                      std::move(*bytes));
  };
}

common::Result<std::vector<std::string>> runIntegrityCheck(db::Conn& conn) {
  auto rows = conn.Query(kIntegrityCheck);
  if (!rows) return rows.error();
  std::vector<std::string> lines;
  while (rows->Next()) {
    std::string line;
    if (auto s = rows->Scan(line); !s) return s.error();
    lines.push_back(std::move(line));
  }
  return lines;
}

common::Result<std::vector<std::string>> runForeignKeyCheck(db::Conn& conn) {
  auto rows = conn.Query(kForeignKeyCheck);
  if (!rows) return rows.error();
  std::vector<std::string> messages;
  while (rows->Next()) {
    std::string table, parent;
    std::optional<std::int64_t> rowid;
    db::Value index;
    if (auto s = rows->Scan(table, rowid, parent, index); !s) return s.error();
    // A table without rowids names no row; the message says so.
    std::string row = rowid ? std::to_string(*rowid) : "without rowid";
    messages.push_back(fmt::format("{} row {} violates its foreign key to {}", table, row, parent));
  }
  return messages;
}

http::Handler utilitiesIntegrityCheck(db::Conn& conn) {
  return [&conn](http::Request&) {
    if (conn.Dialect() == db::Dialect::Postgres) return http::JsonError(400, kCheckOnPostgres);
    auto lines = runIntegrityCheck(conn);
    if (!lines) return http::JsonError(500, "integrity_check failed: " + lines.error().Message());
    auto issues = runForeignKeyCheck(conn);
    if (!issues) return http::JsonError(500, "foreign_key_check failed: " + issues.error().Message());
    json::JsonWriter w;
    w.BeginObject();
    w.Key("foreign_key_issues");
    if (issues->empty()) {
      w.Null();
    } else {
      w.BeginArray();
      for (const auto& m : *issues) w.String(m);
      w.EndArray();
    }
    w.Key("integrity_check");
    w.BeginArray();
    for (const auto& line : *lines) w.String(line);
    w.EndArray();
    w.Key("ok");
    w.Bool(lines->size() == 1 && (*lines)[0] == "ok" && issues->empty());
    w.EndObject();
    return http::Json(200, std::move(w).str());
  };
}

void registerUtilitiesRoutes(http::Router& router, db::Conn& conn, UtilitiesClock now) {
  router.Handle("GET", "/utilities", utilitiesPage());
  router.Handle("GET", "/utilities/export", utilitiesExport(conn, now));
  router.Handle("POST", "/utilities/import", utilitiesImport(conn), dataSetUploadLimit());
  router.Handle("GET", "/utilities/backup", utilitiesBackup(conn, now));
  router.Handle("GET", "/utilities/integrity-check", utilitiesIntegrityCheck(conn));
}

}  // namespace vesk::app
