// Seams between start-up and the server shell, private to the app module.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/app.hpp"
#include "common/error.hpp"
#include "db/db.hpp"

namespace vesk::http {
class Router;
}

namespace vesk::app {

// An installed update handed from the install endpoint to the server shell.
struct Swap {
  std::string ProgramPath;
  std::string PreviousPath;
  std::string Version;
};

// The restart queue: room for one staged update.
class RestartQueue {
 public:
  // Puts `swap` in the queue unless it is full; true when it was taken.
  bool TryPut(Swap swap);
  // Takes the queued update, if any, without waiting.
  std::optional<Swap> TryTake();
  // Waits until an update is queued or `stop` turns true (see Wake).
  std::optional<Swap> WaitTake(const bool& stop);
  // Wakes a WaitTake so that it can look at its stop flag again.
  void Wake();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Swap> slot_;
};

// The router with every route of the process.
common::Result<std::shared_ptr<http::Router>> buildRouter(db::Conn& conn, const Options& options);

// Serves until a signal (returns no Swap) or a staged update (returns it);
// "server failed: %w" when the listen address cannot be used.
common::Result<std::optional<Swap>> serve(const std::string& listen_addr, http::Router& router,
                                          RestartQueue& restarts);

// Imports the catalog files beside the executable into empty catalogs.
void importCatalogsBesideBinary(db::Conn& conn);

// The one-shot database copy of -sync-to / -sync-from.
common::Status runDBSync(db::Conn& conn, const Options& options);

}  // namespace vesk::app
