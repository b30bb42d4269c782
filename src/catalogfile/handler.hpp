// The frame that both catalogs' handlers share: the catalog-file upload, the
// import and export answers, and the link table that every stored change
// rebuilds (the link table itself lives in nfrlink, which builds on the
// catalogs' storage and implements linkBuilder).
//
//   router.Post("/security-nfrs/import", import, catalogfile::UploadLimit());
//   class Handler : public catalogfile::CatalogHandler<Service> { ... };
//   http::Response Handler::ImportNFRs(http::Request& request) { return ImportFile(request); }
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "catalogfile/catalogfile.hpp"
#include "common/error.hpp"
#include "http/http.hpp"

namespace vesk::catalogfile {

// The largest catalog file an import takes: 32 MiB.
inline constexpr std::uint64_t kMaxUploadBytes = std::uint64_t{32} << 20;

// A refused upload: the status to answer and its message.
struct UploadRefusal {
  int status;
  std::string message;
};

// The uploaded catalog file: the multipart part "file", else the raw body of
// a request that is no multipart one. Refused with 413 past the cap, 400 for
// a multipart form without a readable "file" part or a file of only blanks.
std::variant<std::string, UploadRefusal> ReadUpload(const http::Request& request);

// The body rules of the import routes: 413 {"error": ...} past the cap,
// 400 {"error": "failed to read the uploaded file: ..."} for a broken body.
http::BodyLimit UploadLimit();

// The three row counts of the link table.
struct LinkCounts {
  std::int64_t Matched = 0;
  std::int64_t Unmatched = 0;
  std::int64_t Unmapped = 0;
};

// What the catalog handlers need of the link table, in this order.
class linkBuilder {
 public:
  virtual ~linkBuilder() = default;
  // The three row counts of the current table.
  virtual common::Result<LinkCounts> Counts() = 0;
  // Recomputes the whole table in one transaction; on failure the old rows stay.
  virtual common::Status Rebuild() = 0;
};

// The texts one catalog's import and export answers carry.
struct CatalogTexts {
  const common::Error* refusal;      // wrapped by every refusal of an import file, which is answered 400
  std::string_view file_stem;        // the export's name before "-<local time>.json"
  std::string_view export_failed;    // 500 when the catalog cannot be read
  std::string_view export_empty;     // 404 for an empty catalog
  std::string_view linking_failed;   // 500 before the rebuild's error, after an import
  std::string_view counting_failed;  // 500 before the count's error, after an import
};

// The answer to an import: its figures with the rebuilt link table's counts
// (members in byte order of their names), its refusal (400) or its failure.
http::Response ImportAnswer(const common::Result<ImportCounts>& imported, linkBuilder* links,
                            const CatalogTexts& texts);

// The export as an attachment named by the local time, with its record count.
http::Response ExportAnswer(common::Result<ExportedFile> file, const CatalogTexts& texts);

// `answer` once the link table (when there is one) is rebuilt after a stored
// change, else 500 "failed to rebuild NFR-requirement links".
http::Response RebuiltAnswer(linkBuilder* links, http::Response answer);

// A catalog's handler: its service, the link table its changes rebuild and
// the import and export routes, which read alike for both catalogs. Holds no
// per-request state, so one serves every thread.
template <class Service>
class CatalogHandler {
 public:
  // `links` may be null: then no change rebuilds the link table. `texts` must outlive the handler.
  CatalogHandler(Service service, std::shared_ptr<linkBuilder> links, const CatalogTexts& texts)
      : service_(std::move(service)), links_(std::move(links)), texts_(texts) {}

  // The catalog service, for the readers of other modules.
  Service& service() { return service_; }

 protected:
  // Replaces the catalog with the uploaded file and rebuilds the link table.
  http::Response ImportFile(const http::Request& request) {
    auto upload = ReadUpload(request);
    if (auto* refused = std::get_if<UploadRefusal>(&upload)) return http::JsonError(refused->status, refused->message);
    return ImportAnswer(service_.Import(std::get<std::string>(upload)), links_.get(), texts_);
  }
  // The whole catalog as its file.
  http::Response ExportFile() { return ExportAnswer(service_.ExportJSON(), texts_); }
  // `answer` after the rebuild that a stored change needs.
  http::Response Rebuilt(http::Response answer) { return RebuiltAnswer(links_.get(), std::move(answer)); }

  Service service_;

 private:
  std::shared_ptr<linkBuilder> links_;
  const CatalogTexts& texts_;
};

}  // namespace vesk::catalogfile
