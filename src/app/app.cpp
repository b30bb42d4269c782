// Start-up: version, or open the database and either copy it once or serve.
#include <cstdio>

#include "app/app.hpp"
#include "app/app_internal.hpp"
#include "app/catalog_import.hpp"
#include "app/self_update.hpp"
#include "app/utilities.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "dbsync/dbsync.hpp"
#include "nfrlink/nfrlink.hpp"
#include "platform/platform.hpp"

namespace vesk::app {
namespace {

void WriteStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void WriteStderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Set when Run has handed the console to the updated program: its code page
// is then that program's to keep.
bool console_handed_over = false;

}  // namespace

void importCatalogsBesideBinary(db::Conn& conn) {
  importCatalogsBesideBinary(conn, [](std::string_view line) { common::Log(line); });
}

std::string syncTableLine(const dbsync::TableResult& result) {
  std::string line = fmt::format("  {:<28} {:>6} rows", result.Table, result.Rows);
  if (result.Renumbered == 1) line += " (1 given a new id)";
  if (result.Renumbered > 1) line += fmt::format(" ({} given new ids)", result.Renumbered);
  return line;
}

common::Status runDBSync(db::Conn& conn, const Options& options) {
  const bool to_other = !options.SyncTo.empty();
  const std::string& other_name = to_other ? options.SyncTo : options.SyncFrom;
  // The address may carry a password; only its masked form is ever shown.
  const std::string shown = common::MaskPassword(other_name);
  auto opened = db::Open(other_name);
  if (!opened) {
    return common::Wrap(opened.error(),
                        fmt::format("failed to open sync {} {}", to_other ? "target" : "source", common::Quote(shown)));
  }
  // The other database closes when it leaves scope, on every way out.
  std::unique_ptr<db::Conn> other = std::move(*opened);
  db::Conn& source = to_other ? conn : *other;
  db::Conn& target = to_other ? *other : conn;

  common::Logf("database sync starting ({})", to_other ? "active -> " + shown : shown + " -> active");
  // The copy writes the target's link rows without counting a change on
  // SQLite: until the rebuild below completes, a start on the target must
  // not take its links for current. A database that refuses this refuses
  // the copy too.
  (void)db::ForgetLinksBuilt(target);
  dbsync::Report report;
  auto synced = dbsync::Sync(source, target, report);
  for (const auto& table : report.Tables) common::Log(syncTableLine(table));

  // The copied link rows describe the source's catalogs, and after a failed
  // table the target holds catalogs merged up to it beside its old links:
  // either way the target's own catalogs and overrides decide its link table.
  nfrlink::Service links(target);
  auto counts = [&]() -> common::Result<nfrlink::Counts> {
    if (auto rebuilt = links.Rebuild(); !rebuilt) return rebuilt.error();
    return links.Counts();
  }();
  if (counts) {
    common::Logf("  links rebuilt on the target: {} matched, {} unmatched, {} unmapped", counts->Matched,
                 counts->Unmatched, counts->Unmapped);
  }
  if (!synced) {
    if (!counts) common::Logf("  links not rebuilt on the target: {}", counts.error().Message());
    return common::Wrap(synced.error(), "database sync failed");
  }
  if (!counts) return common::Wrap(counts.error(), "database sync failed: rebuild the target's link table");
  common::Logf("database sync complete: {} rows across {} tables", report.Total(), report.Tables.size());
  return {};
}

common::Status Run(Options options, const BuildSettings& build, const TestSeams& seams) {
  if (options.PrintVersion) {
    WriteStdout(build.Version + "\n");
    return {};
  }
  if (options.ListenAddr.empty()) options.ListenAddr = std::string(kDefaultListenAddr);
  if (options.SQLitePath.empty()) options.SQLitePath = std::string(kDefaultSQLitePath);
  if (!options.SyncTo.empty() && !options.SyncFrom.empty()) {
    return common::Error::New("only one of -sync-to / -sync-from may be set");
  }
  if (auto checked = checkPathOptions(options); !checked) return checked;

  auto opened =
      options.DatabaseURL.empty() ? db::OpenSQLite(options.SQLitePath) : db::OpenPostgres(options.DatabaseURL);
  if (!opened) return common::Wrap(opened.error(), "failed to initialize database");
  // The handle closes when it leaves scope, on every path out of Run.
  std::unique_ptr<db::Conn> conn = std::move(*opened);

  if (!options.SyncTo.empty() || !options.SyncFrom.empty()) return runDBSync(*conn, options);

  // What a killed earlier process left of a backup; nothing of this one's exists yet.
  removeStaleBackupFolders();
  importCatalogsBesideBinary(*conn);

  auto router = buildRouter(*conn, options, seams);
  if (!router) return router.error();

  auto self = newSelfUpdate(*conn, options, build);
  registerUpdateRoutes(**router, self);
  startupCheck(self);

  auto served = serve(options.ListenAddr, *router, self->restart);
  if (!served) return served.error();
  if (!served->has_value()) return {};

  if (auto closed = conn->Close(); !closed) common::Logf("close database before restart: {}", closed.error().Message());
  console_handed_over = true;
  return update::Restart(**served, options.ListenAddr);
}

int Main(int argc, char** argv, const BuildSettings& build, const TestSeams& seams) {
  // The start-up lines name paths in any script; the earlier code page comes
  // back at the end.
  platform::Utf8Console console;
  std::vector<std::string> args = platform::ProgramArguments(argc, argv);
  std::string program = args.empty() ? "veskapp" : args.front();
  if (!args.empty()) args.erase(args.begin());
  FlagSet flags = BindFlags();
  switch (flags.Parse(args)) {
    case FlagSet::Outcome::Help: WriteStderr(flags.Usage(program)); return 0;
    case FlagSet::Outcome::Malformed: WriteStderr(flags.problem() + "\n" + flags.Usage(program)); return 2;
    case FlagSet::Outcome::Run: break;
  }
  const common::Status ran = Run(flags.options(), build, seams);
  if (console_handed_over) console.Keep();
  if (!ran) {
    common::Log(ran.error().Message());
    return 1;
  }
  return 0;
}

}  // namespace vesk::app
