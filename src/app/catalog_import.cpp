/*
 * Fills empty catalogs from JSON files in a folder at start-up and then brings the link table in
 * line with them. Both catalogs run through one loop over a small table, and the rebuild comes
 * after the loop so that it sees the outcome of both imports. Failures gather in a list and become
 * one error, while progress goes to the log sink. The wrapper at the end supplies the executable's
 * folder and logs the error instead of returning it.
 */
#include "app/catalog_import.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <vector>

#include "nfrlink/nfrlink.hpp"
#include "platform/platform.hpp"
#include "requirementcatalog/requirementcatalog.hpp"
#include "securitynfr/securitynfr.hpp"

namespace vesk::app {

namespace {

using common::Error;
using common::Result;
using common::Status;

struct Catalog {
  std::string_view file;
  std::string_view page;
  std::string_view count_sql;
  std::function<Result<std::int64_t>(std::string_view bytes)> import;
};

}  // namespace

Status importCatalogsFrom(db::Conn& conn, std::string_view folder, const LogSink& log) {
  requirementcatalog::Service requirements(requirementcatalog::NewSQLiteRepository(conn));
  securitynfr::Service nfrs(securitynfr::NewSQLiteRepository(conn));
  nfrlink::Service links(conn);

  // The import functions capture the services above by reference, so this table must not outlive
  // them.
  const Catalog catalogs[] = {
      {"nist_requirements.json", "Requirement Editor", "SELECT COUNT(*) FROM vesk_controls",
       [&](std::string_view bytes) -> Result<std::int64_t> {
         auto done = requirements.Import(bytes);
         if (!done) return done.error();
         return done->Imported;
       }},
      {"security_nfrs.json", "Security NFR Editor", "SELECT COUNT(*) FROM security_nfrs",
       [&](std::string_view bytes) -> Result<std::int64_t> {
         auto done = nfrs.Import(bytes);
         if (!done) return done.error();
         return done->Imported;
       }},
  };

  std::vector<std::string> failures;
  bool imported = false;
  for (const Catalog& catalog : catalogs) {
    std::int64_t count = 0;
    // Without a count the catalog cannot be known to be empty, so it is left alone rather than
    // risk replacing its rows.
    if (auto s = conn.QueryRow(catalog.count_sql).Scan(count); !s) {
      failures.push_back(fmt::format("count the catalog of {}: {}", catalog.file, s.error().Message()));
      continue;
    }
    // A single row is enough to skip the file, so later starts do not undo edits made in the
    // program.
    if (count > 0) continue;
    auto where = platform::PathFromUtf8(folder);
    if (!where) {
      failures.push_back(fmt::format("read {}: {}", catalog.file, where.error().Message()));
      continue;
    }
    const std::filesystem::path path = *where / *platform::PathFromUtf8(catalog.file);  // ASCII
    const std::string shown = platform::PathToUtf8(path);
    // A file that is not there is told from one that cannot be read (a
    // folder, no permission).
    auto bytes = platform::ReadWholeFile(path);
    // A missing file is logged but is not a failure, so the function can still return success with
    // an empty catalog.
    if (!bytes && platform::IsNotFound(bytes.error())) {
      log(fmt::format("catalog files: {} is not beside the binary in {}; import it with Import JSON in the {}",
                      catalog.file, folder, catalog.page));
      continue;
    }
    if (!bytes) {
      failures.push_back(fmt::format("read {}: {}", shown, bytes.error().Message()));
      continue;
    }
    auto done = catalog.import(*bytes);
    if (!done) {
      failures.push_back(fmt::format("{} was not imported: {}", shown, done.error().Message()));
      continue;
    }
    log(fmt::format("catalog files: imported {} records from {}", *done, shown));
    imported = true;
  }
  // Also without an import when the last completed rebuild saw other
  // catalogs than the database holds: a process killed, or a rebuild failed,
  // between a catalog change and its rebuild left links that match neither,
  // and nothing else would ever mend them. When that cannot be told, rebuild.
  bool current = false;
  // After an import the flag stays false and the rebuild runs without asking. Otherwise a failed
  // check counts as not current, which costs at most an extra rebuild.
  if (!imported) {
    auto built = links.BuiltFromCurrentCatalogs();
    current = built && *built;
  }
  if (!current) {
    if (auto s = links.Rebuild(); !s) {
      failures.push_back(fmt::format("link the NFRs to the requirements: {}", s.error().Message()));
    } else if (auto counts = links.Counts(); counts) {
      log(fmt::format("catalog files: linked {} requirement references, {} not in the catalog", counts->Matched,
                      counts->Unmatched));
    }
  }
  if (failures.empty()) return {};
  std::string joined;
  for (const std::string& f : failures) {
    // The break goes between entries only: two failures give two lines with no trailing newline.
    if (!joined.empty()) joined.push_back('\n');
    joined += f;
  }
  return Error::New(std::move(joined));
}

void importCatalogsBesideBinary(db::Conn& conn, const LogSink& log) {
  auto exe = platform::ExecutablePath();
  if (!exe) {
    // Without the folder nothing is imported and the links are not checked either.
    log(fmt::format("catalog files: cannot find the binary's directory: {}", exe.error().Message()));
    return;
  }
  std::string folder = platform::PathToUtf8(exe->parent_path());
  if (auto s = importCatalogsFrom(conn, folder, log); !s) log(fmt::format("catalog files: {}", s.error().Message()));
}

}  // namespace vesk::app
