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
      .snapshots = handlers.snapshots,
  };
}

common::Result<std::shared_ptr<const ExceptionsWorkbookData>> CatalogSnapshots::Load() {
  auto tx = conn_.BeginRead();
  if (!tx) return common::Wrap(tx.error(), "security NFRs");
  // The first read fixes the state the transaction sees, the count included.
  auto version = db::CatalogVersion(*tx);
  if (!version) return common::Wrap(version.error(), "security NFRs");
  std::lock_guard lock(mu_);
  if (kept_ && *version && kept_version_ == *version) return kept_;
  auto data = Read(*tx);
  if (!data) return data.error();
  auto fresh = std::make_shared<const ExceptionsWorkbookData>(std::move(*data));
  // A request whose transaction began before a later change was kept must
  // not put the older state back.
  if (*version && (!kept_version_ || *kept_version_ < **version)) {
    kept_ = fresh;
    kept_version_ = *version;
  }
  return fresh;
}

common::Result<ExceptionsWorkbookData> CatalogSnapshots::Read(db::Tx& tx) {
  auto hook = [this](std::string_view list) {
    if (read_hook_) read_hook_(list);
  };
  ExceptionsWorkbookData data;
  auto nfr_list = securitynfr::SQLiteRepository(tx).List("", "");
  if (!nfr_list) return common::Wrap(nfr_list.error(), "security NFRs");
  data.nfrs = std::move(*nfr_list);
  hook("security NFRs");
  auto link_list = nfrlink::ListLinks(tx, "", false);
  if (!link_list) return common::Wrap(link_list.error(), "NFR-requirement links");
  data.links = std::move(*link_list);
  hook("NFR-requirement links");
  auto requirement_list = requirementcatalog::SQLiteRepository(tx).List("", "", "");
  if (!requirement_list) return common::Wrap(requirement_list.error(), "requirements");
  data.requirements = std::move(*requirement_list);
  hook("requirements");
  return data;
}

common::Result<std::shared_ptr<const ExceptionsWorkbookData>> loadExceptionsWorkbookData(
    const CatalogServices& services) {
  if (!services.nfrs || !services.links || !services.requirements || !services.snapshots) return ErrServicesMissing;
  return services.snapshots->Load();
}

}  // namespace vesk::app
