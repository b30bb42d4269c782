// The requirement catalog: one NIST SP 800-53 requirement per record, always
// handed on in canonical form, and its conversions to and from entries of
// the requirement catalog file.
//
//   auto [key, entry] = FileEntry(requirement);   // key: the source key, or the id
//   Service catalog(NewSQLiteRepository(conn));
//   auto imported = catalog.Import(bytes);          // all or nothing
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalogfile/catalogfile.hpp"
#include "catalogfile/handler.hpp"
#include "common/error.hpp"
#include "db/db.hpp"
#include "requirementfile/requirementfile.hpp"

namespace vesk::requirementcatalog {

// Per mapping baseline, the requirement identifiers listed under it.
struct Baselines {
  std::vector<std::string> High;
  std::vector<std::string> Low;
  std::vector<std::string> Moderate;
  std::vector<std::string> Privacy;
};

// One requirement; members in the order its JSON form lists them.
struct Requirement {
  std::string SourceKey;  // the member name in the file it came from; may be empty
  std::string ID;         // canonical identifier, the storage key
  std::string Type;
  std::string Name;
  std::string Family;                  // always the family code of ID
  std::vector<std::string> Baselines;  // derived from MappingBaselines: "Low", "Moderate", "High", "Privacy"
  std::vector<std::string> Threats;
  requirementcatalog::Baselines MappingBaselines;
  std::string Confidentiality;  // "Yes" or empty
  std::string Integrity;        // "Yes" or empty
  std::string Availability;     // "Yes" or empty
  std::string Justification;
  std::string PotentiallyCommonInheritable;
  std::string Requirements;
  std::string Discussion;
  requirementfile::Appendix Appendix;  // empty: absent, written as null
};

// A family of the catalog as the families list shows it.
struct Family {
  std::string Family;  // the family code
  std::string Name;    // from requirementFamilyName
};

// The type as pages and sheets show it: trimmed, a leading "control" (any
// case) of a text longer than six bytes becoming "Requirement".
std::string TypeLabel(std::string_view type);

// The record key and the file entry that an export writes for `requirement`.
std::pair<std::string, requirementfile::Entry> FileEntry(const Requirement& requirement);

// A lookup or deletion of an identifier that is not stored.
extern const common::Error ErrRequirementNotFound;
// Wrapped by every refusal of an import file (a bad file, not a storage failure).
extern const common::Error ErrNotNISTRequirement;
// An update whose identifier trims to nothing: "requirementID is required".
extern const common::Error ErrRequirementIDRequired;
// An update whose name is blank: "name is required".
extern const common::Error ErrNameRequired;

using catalogfile::ExportedFile;
using catalogfile::ImportCounts;
using catalogfile::ReplaceCounts;

// The rebuild of the link table, reached by the catalog's handlers.
using linkBuilder = catalogfile::linkBuilder;

// Storage of the catalog, one record per identifier.
class Repository {
 public:
  virtual ~Repository() = default;
  // Deletes the row of `id`; db::ErrNoRows when none was deleted.
  virtual common::Status DeleteByRequirementID(std::string_view id) = 0;
  // The record stored under exactly `id`, or db::ErrNoRows.
  virtual common::Result<Requirement> GetByRequirementID(std::string_view id) = 0;
  // Records matching the filters (search: identifier or family contains it,
  // "%" and "_" as wildcards; baseline: "Low"/"Moderate"/"High"/"Privacy";
  // cia: "c"/"i"/"a"), in natural identifier order.
  virtual common::Result<std::vector<Requirement>> List(std::string_view search, std::string_view baseline,
                                                        std::string_view cia) = 0;
  // The family's records in natural identifier order; every record for a blank code.
  virtual common::Result<std::vector<Requirement>> ListByFamily(std::string_view code) = 0;
  // The distinct family codes, trimmed and upper-cased, in ascending order.
  virtual common::Result<std::vector<std::string>> ListFamilies() = 0;
  // Makes the stored catalog exactly `records` in one transaction; on failure nothing changed.
  virtual common::Result<ReplaceCounts> ReplaceAll(const std::vector<Requirement>& records) = 0;
  // Runs `work` with a repository whose every call runs in one write
  // transaction, committed when `work` succeeds and rolled back when it
  // fails, so that a read and the write built on it see no change between.
  virtual common::Status Write(const std::function<common::Status(Repository& tx)>& work) = 0;
  // Inserts the record or overwrites every column of the row with its identifier.
  virtual common::Status Upsert(const Requirement& requirement) = 0;
};

// The repository on the shared handle, for SQLite and PostgreSQL alike.
class SQLiteRepository final : public Repository {
 public:
  // The handle or transaction in `target` must outlive the repository.
  explicit SQLiteRepository(db::Target target) : db_(target) {}
  common::Status DeleteByRequirementID(std::string_view id) override;
  common::Result<Requirement> GetByRequirementID(std::string_view id) override;
  common::Result<std::vector<Requirement>> List(std::string_view search, std::string_view baseline,
                                                std::string_view cia) override;
  common::Result<std::vector<Requirement>> ListByFamily(std::string_view code) override;
  common::Result<std::vector<std::string>> ListFamilies() override;
  common::Result<ReplaceCounts> ReplaceAll(const std::vector<Requirement>& records) override;
  common::Status Write(const std::function<common::Status(Repository& tx)>& work) override;
  common::Status Upsert(const Requirement& requirement) override;

 private:
  db::Target db_;
};

// A repository on `conn`, which must outlive it.
std::shared_ptr<Repository> NewSQLiteRepository(db::Conn& conn);

// The catalog's rules between the endpoints and storage. Logs nothing and
// never rebuilds the link table (the handlers do that after a change).
class Service {
 public:
  explicit Service(std::shared_ptr<Repository> repo) : repo_(std::move(repo)) {}

  // Replaces the whole catalog with the file's requirements, or refuses the
  // file (wrapping ErrNotNISTRequirement) and changes nothing.
  common::Result<ImportCounts> Import(std::string_view bytes);
  // The whole catalog as catalog-file bytes.
  common::Result<ExportedFile> ExportJSON();
  // The repository's List with the filters trimmed and cia lower-cased.
  common::Result<std::vector<Requirement>> List(std::string_view search, std::string_view baseline,
                                                std::string_view cia);
  // The family's records; the code is trimmed and upper-cased first.
  common::Result<std::vector<Requirement>> ListByFamily(std::string_view code);
  // The record of the normalised `id`, or ErrRequirementNotFound.
  common::Result<Requirement> Get(std::string_view id);
  // Creates or replaces the record of the normalised `id`; a blank source key
  // or type and an empty appendix keep the stored ones. Returns it as stored.
  common::Result<Requirement> Update(std::string_view id, Requirement requirement);
  // Deletes the record of the normalised `id`, or ErrRequirementNotFound.
  common::Status Delete(std::string_view id);
  // One Family per stored family code, with its display name.
  common::Result<std::vector<Family>> ListFamilies();

 private:
  std::shared_ptr<Repository> repo_;
};

}  // namespace vesk::requirementcatalog
