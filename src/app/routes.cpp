/*
 * Builds the program's router: the middleware first, then the page, catalogue, report, Jira and
 * stored-document routes, and last the utilities routes. buildRouter drives that order and turns a
 * page that cannot be made into a failed start. The catalogue handlers are built over the database
 * connection and shared by pointer with the routes, so they outlive the local Handlers value. The
 * connection itself is only borrowed and must outlive the router. Routes are given as tables of
 * method, path, handler and optional body limit, which addRoutes feeds to the router row by row.
 */
#include <fmt/format.h>

#include <stdexcept>

#include "app/app_internal.hpp"
#include "app/docs.hpp"
#include "app/exceptions_pages.hpp"
#include "app/guard.hpp"
#include "app/jira_json.hpp"
#include "app/jira_pages.hpp"
#include "app/reports.hpp"
#include "app/stored_json.hpp"
#include "app/theme_middleware.hpp"
#include "app/utilities.hpp"
#include "app/workbook_download.hpp"
#include "catalogfile/handler.hpp"
#include "http/http.hpp"
#include "nfrlink/handler.hpp"
#include "pageui/pageui.hpp"
#include "platform/platform.hpp"
#include "requirementcatalog/handler.hpp"
#include "securitynfr/handler.hpp"

namespace vesk::app {

namespace {

// One row of a route table. The default for limit lets a row stop after its handler, as the GET
// rows do. The method and path are views, so their text must live at least until addRoutes has
// passed the row on; the tables here use constants.
struct RouteEntry {
  std::string_view method;
  std::string_view path;
  http::Handler handler;
  std::optional<http::BodyLimit> limit = std::nullopt;
};

http::Response healthHandler(http::Request&) { return http::Json(200, R"({"status":"ok"})"); }

http::Response rootHandler(http::Request& request) { return http::Redirect(request.method, 302, "/exceptions"); }

// Takes the table by value because it moves the handlers and limits out of the rows; the vector is
// spent afterwards. Rows reach the router in table order.
void addRoutes(http::Router& router, std::vector<RouteEntry> routes) {
  for (RouteEntry& route : routes)
    router.Handle(route.method, route.path, std::move(route.handler), std::move(route.limit));
}

// The router's start-up lines on the standard output, one per route.
void printRoutes(const http::Router& router) {
  std::string out = "[VESK-debug] routes of this process:\n";
  // The method is padded to seven columns so that the paths line up: GET is followed by four
  // blanks and DELETE by one, then the separating space.
  for (const auto& [method, path] : router.Routes()) out += fmt::format("[VESK-debug] {:<7} {}\n", method, path);
  platform::WriteAll(1, out);
}

}  // namespace

// The page object is made once, when the route table is built, and not per request. Copies of the
// handler share it through the pointer, and it is const, so requests cannot alter it through them.
http::Handler staticPage(std::string title, std::string name, std::string nav) {
  auto page = std::make_shared<const pageui::StaticPage>(std::move(title), std::move(name), std::move(nav));
  return [page](http::Request&) { return http::Html(200, page->Page()); };
}

// Holds middleware but no routes yet; buildRouter adds those afterwards. The order of the Use
// calls is the order in which the middleware is registered, so keep it when adding another.
std::shared_ptr<http::Router> newRouter(const Options& options) {
  auto router = std::make_shared<http::Router>();
  router->Use(http::RequestLogger());
  router->Use(http::Recovery());
  router->Use(guardMiddleware(options.ListenAddr));
  router->Use(themeMiddleware());
  return router;
}

// The whole table is built before addRoutes runs, so a page factory that throws leaves none of
// these routes registered, and the exception goes up to buildRouter.
void registerPageRoutes(http::Router& router) {
  addRoutes(router, {
                        {"GET", "/", rootHandler},
                        {"GET", "/health", healthHandler},
                        {"GET", "/JSON_view", jsonViewPage()},
                        {"GET", "/jira/json", jiraJSONPage()},
                        {"GET", "/jira/reports", jiraReportsPage()},
                        {"GET", "/knowledge/:name", markdownKnowledgeDocPage()},
                        {"GET", "/changelog", changeLogPage()},
                        {"GET", "/exceptions", exceptionsPage()},
                        {"GET", "/exceptions/detail", exceptionsDetailPage()},
                        {"GET", "/help", helpPage()},
                        {"GET", "/appearance", appearancePage()},
                        {"GET", "/theme/matrix-rain.js", themeEffectScript("theme/matrix-rain.js")},
                        {"GET", "/theme/lightcycles.js", themeEffectScript("theme/lightcycles.js")},
                        {"GET", "/docs", openAPIPage()},
                    });
}

common::Result<Handlers> buildHandlers(db::Conn& conn) {
  // One link service goes to all three handlers, so the requirement, NFR and link endpoints work
  // on the same instance.
  auto links = std::make_shared<nfrlink::Service>(conn);
  Handlers handlers;
  handlers.requirements =
      requirementcatalog::NewHandler(requirementcatalog::Service(requirementcatalog::NewSQLiteRepository(conn)), links);
  handlers.nfrs = securitynfr::NewHandler(securitynfr::Service(securitynfr::NewSQLiteRepository(conn)), links);
  handlers.links = nfrlink::NewHandler(links);
  handlers.snapshots = std::make_shared<CatalogSnapshots>(conn);
  // Only the address is kept: the stored-document routes use it on later requests, long after this
  // function has returned.
  handlers.stored_json = &conn;
  handlers.jira_clients = jiraHTTPClientFactory();
  return handlers;
}

void registerCatalogRoutes(http::Router& router, const Handlers& handlers, bool allow_json_save) {
  auto req = handlers.requirements;
  auto nfr = handlers.nfrs;
  auto link = handlers.links;
  // Each route holds its handler alive; the handlers keep no per-request state.
  auto on = [](auto handler, http::Response (std::remove_reference_t<decltype(*handler)>::*method)(http::Request&)) {
    // on(req, &R::Page) yields a function that calls Page on the object req points to. The pointer
    // is dereferenced first because shared_ptr has no ->* operator for member pointers. The
    // capture is by value, since the local req, nfr and link are gone when a request arrives.
    return [handler, method](http::Request& request) { return ((*handler).*method)(request); };
  };
  using R = requirementcatalog::Handler;
  using N = securitynfr::Handler;
  using L = nfrlink::Handler;
  // Derived once from the handlers and passed to every report route below, so the reports draw on
  // the same services as the catalogue pages.
  CatalogServices services = catalogServicesOf(handlers);
  addRoutes(router, {
                        {"GET", "/requirements", on(req, &R::Page)},
                        {"GET", "/requirements/detail/:requirementID", on(req, &R::DetailPage)},
                        {"GET", "/requirements/manage", on(req, &R::ManagePage)},
                        {"GET", "/requirements/family-json/data", on(req, &R::FamilyJSONData)},
                        {"GET", "/requirements/families", on(req, &R::ListFamilies)},
                        {"GET", "/requirements/data", on(req, &R::ListRequirements)},
                        {"GET", "/requirements/data/:requirementID", on(req, &R::GetRequirement)},
                        {"GET", "/requirements/export", on(req, &R::ExportRequirements)},
                        {"GET", "/requirements/export/json", on(req, &R::ExportRequirementsJSON)},
                        {"GET", "/security-nfrs", on(nfr, &N::Page)},
                        {"GET", "/security-nfrs/manage", on(nfr, &N::ManagePage)},
                        {"GET", "/security-nfrs/detail/:key", on(nfr, &N::DetailPage)},
                        {"GET", "/security-nfrs/data", on(nfr, &N::ListNFRs)},
                        {"GET", "/security-nfrs/json/data", on(nfr, &N::NFRJSONData)},
                        {"GET", "/security-nfrs/domains", on(nfr, &N::ListDomains)},
                        {"GET", "/security-nfrs/export/json", on(nfr, &N::ExportNFRsJSON)},
                        {"GET", "/security-nfrs/links", on(link, &L::Page)},
                        {"GET", "/security-nfrs/links/data", on(link, &L::ListLinkRows)},
                    });
  registerReportRoutes(router, services);
  // The Jira handlers take their client factory here, while the table is built; replacing it in
  // handlers later would not reach them. Saving a document is the one row here with a body limit.
  addRoutes(router, {
                        {"GET", "/jira/reports/presets", jiraReportPresetsData()},
                        {"POST", "/jira/json/test-auth", jiraJSONTestAuth(handlers.jira_clients)},
                        {"POST", "/jira/json/data", jiraJSONData(handlers.jira_clients)},
                        {"POST", "/jira/reports/data", jiraReportsData(handlers.jira_clients)},
                        {"GET", "/stored-json", listStoredJSONDocuments(handlers.stored_json)},
                        {"GET", "/stored-json/:id", getStoredJSONDocument(handlers.stored_json)},
                        {"POST", "/stored-json", saveStoredJSONDocument(handlers.stored_json), storedJSONSaveLimit()},
                    });
  // Apart from the list of overrides, these rows use POST, PUT or DELETE. The two imports carry
  // the upload limit. Deleting an override names it by two path parameters, the NFR key and the
  // mapping requirement, while setting one uses the bare path.
  addRoutes(router, {
                        {"POST", "/requirements/import", on(req, &R::ImportRequirements), catalogfile::UploadLimit()},
                        {"POST", "/security-nfrs/import", on(nfr, &N::ImportNFRs), catalogfile::UploadLimit()},
                        {"PUT", "/requirements/:requirementID", on(req, &R::UpdateRequirement)},
                        {"DELETE", "/requirements/:requirementID", on(req, &R::DeleteRequirement)},
                        {"PUT", "/security-nfrs/:key", on(nfr, &N::UpdateNFR)},
                        {"PUT", "/security-nfrs/:key/weight", on(nfr, &N::SetNFRWeight)},
                        {"DELETE", "/security-nfrs/:key", on(nfr, &N::DeleteNFR)},
                        {"GET", "/security-nfrs/links/overrides", on(link, &L::ListOverrides)},
                        {"PUT", "/security-nfrs/links/overrides", on(link, &L::SetOverride)},
                        {"DELETE", "/security-nfrs/links/overrides/:nfrKey/:mappingRequirementID",
                         on(link, &L::DeleteOverride)},
                        {"POST", "/security-nfrs/links/rebuild", on(link, &L::Rebuild)},
                    });
  // With saving off, the export route is not registered at all, rather than registered and
  // refusing. The flag is read only while the router is built, so a change needs a restart.
  if (allow_json_save) {
    addRoutes(router, {{"POST", "/jira/json/export", jiraJSONExport(handlers.jira_clients, handlers.export_root)}});
  }
}

// The workbook download answers both GET and POST on one path, each with a handler of its own;
// only the POST, which can bring a form body, has a limit.
void registerReportRoutes(http::Router& router, const CatalogServices& services) {
  addRoutes(router, {
                        {"GET", "/reports", reportsPage(services)},
                        {"GET", "/reports/dora", doraReportPage(services)},
                        {"GET", "/reports/dora/detail", doraDetailPage(services)},
                        {"GET", "/reports/exceptions-workbook", exceptionsWorkbookPage()},
                        {"GET", kWorkbookDownloadPath, exceptionsWorkbookDownload(services)},
                        {"POST", kWorkbookDownloadPath, exceptionsWorkbookDownload(services), descriptionFormLimit()},
                    });
}

common::Result<std::shared_ptr<http::Router>> buildRouter(db::Conn& conn, const Options& options,
                                                          const TestSeams& seams) {
  // A page whose embedded asset is missing refuses to be made; the start
  // fails with its name rather than a page being served without it.
  try {
    auto handlers = buildHandlers(conn);
    if (!handlers) return handlers.error();
    // Must come before registerCatalogRoutes, which hands the factory to the Jira handlers. An
    // empty seam keeps the default set by buildHandlers.
    if (seams.jira_clients) handlers->jira_clients = seams.jira_clients;
    configureDocsDir(options.DocsDir);
    auto router = newRouter(options);
    registerPageRoutes(*router);
    registerCatalogRoutes(*router, *handlers, options.AllowJSONSave);
    registerUtilitiesRoutes(*router, conn);
    // Printed last, so that the list includes the utilities routes too.
    printRoutes(*router);
    return router;
  } catch (const std::logic_error& e) {
    // Only std::logic_error and the types derived from it become an error result; another
    // exception, such as std::runtime_error, passes through to the caller.
    return common::Error::New(fmt::format("failed to build the pages: {}", e.what()));
  }
}

}  // namespace vesk::app
