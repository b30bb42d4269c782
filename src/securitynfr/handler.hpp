// The Security NFR catalog's HTTP endpoints: list, domains, the file-shaped
// object, export and import of the catalog file, update, weight, deletion,
// the list and editor pages and the printable detail page. Every change that
// affects links rebuilds them.
//
//   auto handler = NewHandler(Service(NewSQLiteRepository(conn)), links);
//   router.Get("/security-nfrs/data", [handler](http::Request& r) { return handler->ListNFRs(r); });
#pragma once

#include <memory>

#include "catalogfile/handler.hpp"
#include "http/http.hpp"
#include "securitynfr/securitynfr.hpp"

namespace vesk::securitynfr {

// The routes of the catalog; holds no per-request state, so one serves every thread.
class Handler : public catalogfile::CatalogHandler<Service> {
 public:
  // `links` may be null: then no change rebuilds the link table.
  Handler(Service service, std::shared_ptr<linkBuilder> links);

  // GET "/security-nfrs/data": filtered by "search" and "domain".
  http::Response ListNFRs(http::Request& request);
  // GET "/security-nfrs/domains": the distinct trimmed domains in byte order.
  http::Response ListDomains(http::Request& request);
  // GET "/security-nfrs/json/data": key to file entry, the id always as text.
  http::Response NFRJSONData(http::Request& request);
  // GET "/security-nfrs/export/json": the catalog file as an attachment.
  http::Response ExportNFRsJSON(http::Request& request);
  // POST "/security-nfrs/import": replaces the catalog with the uploaded file.
  http::Response ImportNFRs(http::Request& request);
  // PUT "/security-nfrs/:key": creates or replaces one record.
  http::Response UpdateNFR(http::Request& request);
  // PUT "/security-nfrs/:key/weight": changes one weight; links stay as they are.
  http::Response SetNFRWeight(http::Request& request);
  // DELETE "/security-nfrs/:key".
  http::Response DeleteNFR(http::Request& request);
  // GET "/security-nfrs": the catalog browser; its data comes through its script.
  http::Response Page(http::Request& request);
  // GET "/security-nfrs/manage": the editor of the catalog and its weights.
  http::Response ManagePage(http::Request& request);
  // GET "/security-nfrs/detail/:key": the printable page.
  http::Response DetailPage(http::Request& request);
};

// A handler over `service` whose changes rebuild `links`.
std::shared_ptr<Handler> NewHandler(Service service, std::shared_ptr<linkBuilder> links);

}  // namespace vesk::securitynfr
