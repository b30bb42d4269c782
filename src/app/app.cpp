// Start-up: version, or open the database and either copy it once or serve.
#include <unistd.h>

#include <cstdio>

#include "app/app.hpp"
#include "app/app_internal.hpp"
#include "app/catalog_import.hpp"
#include "common/log.hpp"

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

// Hands the process over to an installed update. The update engine that
// stages such a program does not exist yet, so nothing can reach this.
common::Status Restart(const Swap& swap, const std::string& listen_addr) {
  (void)swap;
  (void)listen_addr;
  return common::Error::New("restarting into an update is not built yet");
}

}  // namespace

void importCatalogsBesideBinary(db::Conn& conn) {
  importCatalogsBesideBinary(conn, [](std::string_view line) { common::Log(line); });
}

common::Status runDBSync(db::Conn& conn, const Options& options) {
  (void)conn;
  (void)options;
  return common::Error::New("the database copy is not built yet");
}

common::Status Run(Options options) {
  if (options.PrintVersion) {
    WriteStdout(std::string(ReleaseVersion()) + "\n");
    return {};
  }
  if (options.ListenAddr.empty()) options.ListenAddr = std::string(kDefaultListenAddr);
  if (options.SQLitePath.empty()) options.SQLitePath = std::string(kDefaultSQLitePath);
  if (!options.SyncTo.empty() && !options.SyncFrom.empty()) {
    return common::Error::New("only one of -sync-to / -sync-from may be set");
  }

  auto opened = options.DatabaseURL.empty() ? db::OpenSQLite(options.SQLitePath) : db::OpenPostgres(options.DatabaseURL);
  if (!opened) return common::Wrap(opened.error(), "failed to initialize database");
  // The handle closes when it leaves scope, on every path out of Run.
  std::unique_ptr<db::Conn> conn = std::move(*opened);

  if (!options.SyncTo.empty() || !options.SyncFrom.empty()) return runDBSync(*conn, options);

  importCatalogsBesideBinary(*conn);

  auto router = buildRouter(*conn, options);
  if (!router) return router.error();

  // The updater joins here: its routes, its queue and its background tasks.
  RestartQueue restarts;

  auto served = serve(options.ListenAddr, *router, restarts);
  if (!served) return served.error();
  if (!served->has_value()) return {};

  if (auto closed = conn->Close(); !closed) common::Logf("close database before restart: {}", closed.error().Message());
  return Restart(**served, options.ListenAddr);
}

int Main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string program = argc > 0 ? argv[0] : "veskapp";
  FlagSet flags = BindFlags();
  switch (flags.Parse(args)) {
    case FlagSet::Outcome::Help:
      WriteStderr(flags.Usage(program));
      return 0;
    case FlagSet::Outcome::Malformed:
      WriteStderr(flags.problem() + "\n" + flags.Usage(program));
      return 2;
    case FlagSet::Outcome::Run:
      break;
  }
  if (auto s = Run(flags.options()); !s) {
    common::Log(s.error().Message());
    return 1;
  }
  return 0;
}

}  // namespace vesk::app
