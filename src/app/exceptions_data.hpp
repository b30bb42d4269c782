// The three catalogs that the report pages and the workbook download read,
// taken whole through the catalog services.
//
//   auto data = loadExceptionsWorkbookData(nfrs, links, requirements);
//   if (!data) ...;  // "security NFRs: <cause>", ...
//   auto report = exceptionbook::ReportFor(data->nfrs, data->links, data->requirements, exercise);
#pragma once

#include <memory>
#include <vector>

#include "common/error.hpp"
#include "nfrlink/nfrlink.hpp"
#include "requirementcatalog/requirementcatalog.hpp"
#include "securitynfr/securitynfr.hpp"

namespace vesk::app {

struct Handlers;

// Every Security NFR, every link row and every requirement, in the services' own order.
struct ExceptionsWorkbookData {
  std::vector<securitynfr::NFR> nfrs;
  std::vector<nfrlink::LinkRow> links;
  std::vector<requirementcatalog::Requirement> requirements;
};

// The three catalog services; a pointer is null when its handler has none.
// Each one shares ownership of the handler that holds it.
struct CatalogServices {
  std::shared_ptr<securitynfr::Service> nfrs;
  std::shared_ptr<nfrlink::Service> links;
  std::shared_ptr<requirementcatalog::Service> requirements;
};

// The services of the catalog handlers, each null where its handler is missing.
CatalogServices catalogServicesOf(const Handlers& handlers);

// The whole catalogs, read in this order and stopping at the first failure:
// "the catalog services are not available" when any service is missing, else
// the failing read wrapped as "security NFRs: %w", "NFR-requirement links: %w"
// or "requirements: %w".
[[nodiscard]] common::Result<ExceptionsWorkbookData> loadExceptionsWorkbookData(
    securitynfr::Service* nfrs, nfrlink::Service* links, requirementcatalog::Service* requirements);

}  // namespace vesk::app
