// The requirement catalog's HTTP endpoints: the JSON reads and changes, the
// catalog-file import and export, the CSV and spreadsheet exports and the
// three pages. Every stored change rebuilds the link table before answering.
//
//   auto handler = NewHandler(Service(NewSQLiteRepository(conn)), links);
//   router.Get("/requirements/data", [handler](http::Request& r) { return handler->ListRequirements(r); });
#pragma once

#include <memory>

#include "catalogfile/handler.hpp"
#include "http/http.hpp"
#include "requirementcatalog/requirementcatalog.hpp"

namespace vesk::requirementcatalog {

// The routes of the catalog; holds no per-request state, so one serves every thread.
class Handler : public catalogfile::CatalogHandler<Service> {
 public:
  // `links` may be null: then no change rebuilds the link table.
  Handler(Service service, std::shared_ptr<linkBuilder> links);

  // GET "/requirements/data": the filtered list, slim copies with slim=1.
  http::Response ListRequirements(http::Request& request);
  // GET "/requirements/data/:requirementID".
  http::Response GetRequirement(http::Request& request);
  // GET "/requirements/families".
  http::Response ListFamilies(http::Request& request);
  // GET "/requirements/family-json/data": record key to catalog-file entry.
  http::Response FamilyJSONData(http::Request& request);
  // GET "/requirements/export/json": the catalog file as an attachment.
  http::Response ExportRequirementsJSON(http::Request& request);
  // GET "/requirements/export": CSV or Excel 2003 XML of the filtered list.
  http::Response ExportRequirements(http::Request& request);
  // POST "/requirements/import": replaces the catalog with the uploaded file.
  http::Response ImportRequirements(http::Request& request);
  // PUT "/requirements/:requirementID": creates or replaces one record.
  http::Response UpdateRequirement(http::Request& request);
  // DELETE "/requirements/:requirementID".
  http::Response DeleteRequirement(http::Request& request);
  // GET "/requirements": the database page, a fixed document filled by its script.
  http::Response Page(http::Request& request);
  // GET "/requirements/manage": the editor page, a fixed document filled by its script.
  http::Response ManagePage(http::Request& request);
  // GET "/requirements/detail/:requirementID": the server-rendered page.
  http::Response DetailPage(http::Request& request);
};

// A handler over `service` whose changes rebuild `links`.
std::shared_ptr<Handler> NewHandler(Service service, std::shared_ptr<linkBuilder> links);

}  // namespace vesk::requirementcatalog
