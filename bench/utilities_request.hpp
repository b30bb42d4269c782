// One request to the utilities endpoints through the router with its
// middlewares, as the server serves it, timed alone: the database is already
// open and the body already read.
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "app/app_internal.hpp"
#include "app/utilities.hpp"
#include "bench_support.hpp"
#include "db/db.hpp"

namespace vesk::bench {

struct TimedResponse {
  http::Response response;
  double ms = 0;
  double cpu_ms = 0;  // the serving thread's own CPU time: on a loaded machine, the steadier figure
};

inline TimedResponse ServeUtilities(db::Conn& conn, const char* method, const char* target, std::string body = "") {
  app::Options options;
  options.ListenAddr = "127.0.0.1:8080";
  auto router = app::newRouter(options);
  app::registerUtilitiesRoutes(*router, conn);
  http::Request request = http::MakeRequest(method, target);
  request.headers.Set("Host", "127.0.0.1:8080");
  if (!body.empty()) request.headers.Set("Content-Type", "application/json");
  request.peer = "127.0.0.1:40000";
  request.body = std::move(body);
  TimedResponse out;
  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = ThreadCpuMs();
  out.response = router->Serve(request);
  out.cpu_ms = ThreadCpuMs() - cpu_start;
  out.ms = Since(start);
  return out;
}

}  // namespace vesk::bench
