// The three catalogs that the report pages and the workbook download read,
// taken whole as one committed state of the database.
//
//   auto data = loadExceptionsWorkbookData(services);
//   if (!data) ...;  // "security NFRs: <cause>", ...
//   const ExceptionsWorkbookData& catalogs = **data;
//   auto report = exceptionbook::ReportFor(catalogs.nfrs, catalogs.links, catalogs.requirements, exercise);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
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

// The catalogs as the database last held them, shared by every request that
// reads them until the database's change count moves: a report then costs
// one small read instead of three whole lists. The count is raised by the
// database itself on every change, so writes of another process on the same
// database, of the copy or of a data-set import are seen by the next read.
//
// Memory: the snapshot in use, and the one being read to replace it (loads
// run one at a time); a replaced one lives on only while a request holds it.
class CatalogSnapshots {
 public:
  // `conn` must outlive the snapshots.
  explicit CatalogSnapshots(db::Conn& conn) : conn_(conn) {}

  // The three lists as one committed state: the one kept, when the count
  // read in a fresh read transaction equals its count, else read whole in
  // that transaction. Failures are worded as loadExceptionsWorkbookData's.
  common::Result<std::shared_ptr<const ExceptionsWorkbookData>> Load();

  // Called inside the read transaction after each list is read, with the
  // list's name as the failures word it; for tests that write in between.
  void SetReadHook(std::function<void(std::string_view)> hook) { read_hook_ = std::move(hook); }

 private:
  common::Result<ExceptionsWorkbookData> Read(db::Tx& tx);

  db::Conn& conn_;
  std::function<void(std::string_view)> read_hook_;
  std::mutex mu_;  // one load at a time; guards the two below
  std::shared_ptr<const ExceptionsWorkbookData> kept_;
  std::optional<std::int64_t> kept_version_;
};

// The three catalog services; a pointer is null when its handler has none.
// Each one shares ownership of the handler that holds it. The report pages
// read the catalogs through `snapshots`, made over the services' handle.
struct CatalogServices {
  std::shared_ptr<securitynfr::Service> nfrs;
  std::shared_ptr<nfrlink::Service> links;
  std::shared_ptr<requirementcatalog::Service> requirements;
  std::shared_ptr<CatalogSnapshots> snapshots;
};

// The services of the catalog handlers, each null where its handler is missing.
CatalogServices catalogServicesOf(const Handlers& handlers);

// The whole catalogs, read in this order and stopping at the first failure:
// "the catalog services are not available" when any service is missing, else
// the failing read wrapped as "security NFRs: %w", "NFR-requirement links: %w"
// or "requirements: %w".
[[nodiscard]] common::Result<std::shared_ptr<const ExceptionsWorkbookData>> loadExceptionsWorkbookData(
    const CatalogServices& services);

}  // namespace vesk::app
