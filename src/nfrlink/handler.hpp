// The link table's endpoints under "/security-nfrs/links": the rows, the
// manual overrides, the rebuild and the link page. Every override change
// rebuilds the table.
//
//   auto handler = NewHandler(std::make_shared<Service>(conn));
//   router.Get("/security-nfrs/links/data", [handler](http::Request& r) { return handler->ListLinkRows(r); });
#pragma once

#include <memory>
#include <string>

#include "http/http.hpp"
#include "nfrlink/nfrlink.hpp"

namespace vesk::nfrlink {

// The routes of the link table; holds no per-request state.
class Handler {
 public:
  explicit Handler(std::shared_ptr<Service> service) : service_(std::move(service)) {}

  // The link-table service, shared with both catalog handlers.
  Service& service() { return *service_; }

  // GET "/security-nfrs/links/data": "search", and "onlyUnmatched" equal to true in any case.
  http::Response ListLinkRows(http::Request& request);
  // GET "/security-nfrs/links/overrides".
  http::Response ListOverrides(http::Request& request);
  // PUT "/security-nfrs/links/overrides": stores one override, then rebuilds.
  http::Response SetOverride(http::Request& request);
  // DELETE "/security-nfrs/links/overrides/:nfrKey/:mappingRequirementID", then rebuilds.
  http::Response DeleteOverride(http::Request& request);
  // POST "/security-nfrs/links/rebuild".
  http::Response Rebuild(http::Request& request);
  // GET "/security-nfrs/links": the link page; its data comes through its script.
  http::Response Page(http::Request& request);

 private:
  std::shared_ptr<Service> service_;
};

// A handler over the shared link-table service.
std::shared_ptr<Handler> NewHandler(std::shared_ptr<Service> service);

// The link page, one fixed document made on first use (NewHandler makes it,
// so that a missing asset fails the start).
const std::string& linkPage();

}  // namespace vesk::nfrlink
