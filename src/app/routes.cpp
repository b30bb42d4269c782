#include <unistd.h>

#include <fmt/format.h>

#include "app/app_internal.hpp"
#include "app/guard.hpp"
#include "app/theme_middleware.hpp"
#include "http/http.hpp"

namespace vesk::app {

namespace {

struct RouteEntry {
  std::string_view method;
  std::string_view path;
  http::Handler handler;
  std::optional<http::BodyLimit> limit = std::nullopt;
};

http::Response healthHandler(http::Request&) { return http::Json(200, R"({"status":"ok"})"); }

http::Response rootHandler(http::Request& request) { return http::Redirect(request.method, 302, "/exceptions"); }

void addRoutes(http::Router& router, std::vector<RouteEntry> routes) {
  for (RouteEntry& route : routes) router.Handle(route.method, route.path, std::move(route.handler), std::move(route.limit));
}

// The router's start-up lines on the standard output, one per route.
void printRoutes(const http::Router& router) {
  std::string out = "[VESK-debug] routes of this process:\n";
  for (const auto& [method, path] : router.Routes()) out += fmt::format("[VESK-debug] {:<7} {}\n", method, path);
  (void)!::write(STDOUT_FILENO, out.data(), out.size());
}

}  // namespace

std::shared_ptr<http::Router> newRouter(const Options& options) {
  auto router = std::make_shared<http::Router>();
  router->Use(http::RequestLogger());
  router->Use(http::Recovery());
  router->Use(guardMiddleware(options.ListenAddr));
  router->Use(themeMiddleware());
  return router;
}

void registerPageRoutes(http::Router& router) {
  addRoutes(router, {
                        {"GET", "/", rootHandler},
                        {"GET", "/health", healthHandler},
                    });
}

common::Result<std::shared_ptr<http::Router>> buildRouter(db::Conn& conn, const Options& options) {
  (void)conn;
  auto router = newRouter(options);
  registerPageRoutes(*router);
  printRoutes(*router);
  return router;
}

}  // namespace vesk::app
