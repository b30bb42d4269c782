// The production router for the benchmarks that serve requests: a temporary
// SQLite database, a data set imported through the real import endpoints,
// and app::buildRouter over it, so that the chain measured (request log,
// crash recovery, Host/Origin guard, global UI layer, every route) is the
// one users get.
//
//   auto app = OpenApp(MakeDataSet());
//   if (!app) return Fail(app.error());
//   http::Response r = Call(**app, "GET", "/reports?" + ExerciseQuery(data.exercise));
//   fmt::print(Figures(), "{} bytes\n", r.body.size());
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "app/app_internal.hpp"
#include "app/exceptions_data.hpp"
#include "catalog_data.hpp"
#include "common/error.hpp"
#include "db/db.hpp"
#include "http/http.hpp"
#include "support/temp_database.hpp"

namespace vesk::bench {

// Members in the order they are made; they go in the reverse order.
struct App {
  std::unique_ptr<testing::TempDatabase> database;
  std::unique_ptr<db::Conn> conn;
  // A port on 127.0.0.1 that was free when the app was opened, and
  // "127.0.0.1:<port>". The router's Host guard wants it, so it is chosen
  // before the router is built; nothing listens on it until a benchmark
  // serves the router there.
  std::uint16_t port = 0;
  std::string listen_addr;
  std::shared_ptr<http::Router> router;
  // Services over the same database, for timing the parts of a request on their own.
  app::CatalogServices services;
};

// The app with `data` imported. Fails unless the import answers' link counts
// and the stored catalogs agree with `data`, so that a benchmark timing the
// data set in memory times what the server holds.
[[nodiscard]] common::Result<std::unique_ptr<App>> OpenApp(const DataSet& data);

// One request through the app's router, with the Host header it expects;
// `content_type` is sent when it is not empty.
http::Response Call(const App& app, std::string method, std::string_view target, std::string body = "",
                    std::string_view content_type = "");

// The standard output as it was when the process started, for the figures.
// The request log writes to file descriptor 1, which the first call of this
// (OpenApp makes it) points at /dev/null: every request still pays for its
// log line's write, and no figure is buried under them.
std::FILE* Figures();

}  // namespace vesk::bench
