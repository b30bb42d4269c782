#include "app/exceptions_data.hpp"

#include "app/app_internal.hpp"
#include "nfrlink/handler.hpp"
#include "requirementcatalog/handler.hpp"
#include "securitynfr/handler.hpp"

namespace vesk::app {

namespace {

const common::Error ErrServicesMissing = common::Error::New("the catalog services are not available");

// Points at the handler's service while keeping the handler itself alive.
template <class Service, class Handler>
std::shared_ptr<Service> serviceOf(const std::shared_ptr<Handler>& handler) {
  if (!handler) return nullptr;
  return std::shared_ptr<Service>(handler, &handler->service());
}

}  // namespace

CatalogServices catalogServicesOf(const Handlers& handlers) {
  return CatalogServices{
      .nfrs = serviceOf<securitynfr::Service>(handlers.nfrs),
      .links = serviceOf<nfrlink::Service>(handlers.links),
      .requirements = serviceOf<requirementcatalog::Service>(handlers.requirements),
  };
}

common::Result<ExceptionsWorkbookData> loadExceptionsWorkbookData(securitynfr::Service* nfrs, nfrlink::Service* links,
                                                                  requirementcatalog::Service* requirements) {
  if (nfrs == nullptr || links == nullptr || requirements == nullptr) return ErrServicesMissing;
  ExceptionsWorkbookData data;
  auto nfr_list = nfrs->List("", "");
  if (!nfr_list) return common::Wrap(nfr_list.error(), "security NFRs");
  data.nfrs = std::move(*nfr_list);
  auto link_list = links->List("", false);
  if (!link_list) return common::Wrap(link_list.error(), "NFR-requirement links");
  data.links = std::move(*link_list);
  auto requirement_list = requirements->List("", "", "");
  if (!requirement_list) return common::Wrap(requirement_list.error(), "requirements");
  data.requirements = std::move(*requirement_list);
  return data;
}

}  // namespace vesk::app
