// Seams between start-up and the server shell, private to the app module.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "app/exceptions_data.hpp"
#include "app/jira_guard.hpp"
#include "common/error.hpp"
#include "db/db.hpp"
#include "http/http.hpp"
#include "update/update.hpp"

namespace vesk::http {
class Router;
}
namespace vesk::requirementcatalog {
class Handler;
}
namespace vesk::securitynfr {
class Handler;
}
namespace vesk::nfrlink {
class Handler;
}
namespace vesk::dbsync {
struct TableResult;
}

namespace vesk::app {

// An installed update handed from the install endpoint to the server shell.
using Swap = update::Swap;

// The restart queue: room for one staged update.
class RestartQueue {
 public:
  // Puts `swap` in the queue unless it is full; true when it was taken.
  bool TryPut(Swap swap);
  // Takes the queued update, if any, without waiting.
  std::optional<Swap> TryTake();
  // Waits until an update is queued (and takes it) or a stop is requested (none).
  std::optional<Swap> WaitTake(std::stop_token stop);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<Swap> slot_;
};

// The handlers of the two catalogs and the link table, made once from the
// one handle; both catalog handlers rebuild links through the link handler's service.
struct Handlers {
  std::shared_ptr<requirementcatalog::Handler> requirements;
  std::shared_ptr<securitynfr::Handler> nfrs;
  std::shared_ptr<nfrlink::Handler> links;
  std::shared_ptr<CatalogSnapshots> snapshots;  // what the report pages read
  // The handle of the stored JSON documents; null answers 500 on their routes.
  db::Conn* stored_json = nullptr;
  // A new HTTP client for each Jira connector request.
  JiraHTTPClientFactory jira_clients;
  // Where exports/jira of the Jira snapshot files lies; empty: the working folder.
  std::filesystem::path export_root;
};

// The catalog and link handlers over `conn`, which must outlive them.
common::Result<Handlers> buildHandlers(db::Conn& conn);
// The catalog and link routes in the route table's order, with the Jira and
// stored JSON routes after the workbook download; POST "/jira/json/export"
// comes last and only with `allow_json_save`.
void registerCatalogRoutes(http::Router& router, const Handlers& handlers, bool allow_json_save);
// GET of a fixed page whose data comes through its script: the files
// assets/pages/NAME.html, .css and .js, made once when the route is added.
http::Handler staticPage(std::string title, std::string name, std::string nav);
// GET of a backdrop engine's script, the embedded asset `asset` as it is
// (read when the route is added, so a build without it fails the start).
http::Handler themeEffectScript(std::string_view asset);
// The report pages and the workbook download, at their place among the
// catalog routes (registerCatalogRoutes calls it).
void registerReportRoutes(http::Router& router, const CatalogServices& services);

// The router with every route of the process.
// A test build's `seams` replace the matching parts of the handlers.
common::Result<std::shared_ptr<http::Router>> buildRouter(db::Conn& conn, const Options& options,
                                                          const TestSeams& seams = {});
// The router with its middlewares and no route: request logger, crash
// recovery, Host and Origin guard for `options.ListenAddr`, global UI layer.
std::shared_ptr<http::Router> newRouter(const Options& options);
// GET "/" and GET "/health", then the shell's pages as they are built.
void registerPageRoutes(http::Router& router);

// Serves until a signal (returns no Swap) or a staged update (returns it);
// "server failed: %w" when the listen address cannot be used.
common::Result<std::optional<Swap>> serve(const std::string& listen_addr, std::shared_ptr<const http::Router> router,
                                          RestartQueue& restarts);

// Imports the catalog files beside the executable into empty catalogs.
void importCatalogsBesideBinary(db::Conn& conn);

// Refuses, before anything is opened, the SQLite paths of the options
// (-sqlite-path while -database-url is empty, -sync-to, -sync-from) that
// db::CheckSQLitePath refuses, and a -docs-dir with a Windows device name in
// it: "-sync-to: %v".
common::Status checkPathOptions(const Options& options);

// The one-shot database copy of -sync-to / -sync-from, between the active
// database `conn` and the other one, which it opens and closes itself.
common::Status runDBSync(db::Conn& conn, const Options& options);
// One table's line of the copy's log: "  %-28s %6d rows".
std::string syncTableLine(const dbsync::TableResult& result);

}  // namespace vesk::app
