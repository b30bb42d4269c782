// The Security NFR catalog: the organisation's own security requirements,
// and their entries in the Security NFR catalog file.
//
//   file[nfr.Key] = FileEntry(nfr);   // the export
//   Service catalog(NewSQLiteRepository(conn));
//   auto imported = catalog.Import(bytes);   // all or nothing
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "catalogfile/catalogfile.hpp"
#include "catalogfile/handler.hpp"
#include "common/error.hpp"
#include "db/db.hpp"
#include "nfrfile/nfrfile.hpp"

namespace vesk::securitynfr {

// The weight bounds and the weight of a Security NFR that was given none.
inline constexpr std::int64_t kMinWeight = 1;
inline constexpr std::int64_t kMaxWeight = 5;
inline constexpr std::int64_t kDefaultWeight = 3;

// One Security NFR; members in the order its JSON form lists them.
struct NFR {
  std::string Key;  // the record key, unique, trimmed
  std::string ID;
  std::string Summary;
  std::string IssueType;
  std::string Description;
  std::string NISTMapping;
  std::string AdditionalDetails;
  std::string Implementation;
  std::string Domain;
  std::int64_t Weight = 0;  // 1 to 5 when stored; 0 in a request means "keep the stored weight"
};

// True exactly for the weights 1 to 5.
constexpr bool ValidWeight(std::int64_t weight) { return weight >= kMinWeight && weight <= kMaxWeight; }

// The entry that the export writes for `nfr` under its key; the id goes out
// as a JSON number only where the import reads it back unchanged.
nfrfile::Entry FileEntry(const NFR& nfr);

// The "ID" value for an id: null when blank; a number when both the number's
// text form (how the export writes it, ECMAScript's Number-to-String, which
// writes -0 as "0") and IDToString of the number give the trimmed id back
// ("7", "1.5", "-1"), so that the file shows the id as it is and the import
// reads it back unchanged; else the trimmed text ("007", "1e3", "-0", "0.0",
// "1000000000000000000000", "nan").
nfrfile::IDValue parseID(std::string_view id);

// Refuses a record from the update body that storage could not keep whole: a
// NUL character in any text. The error names the field as the body names it:
//   json: "summary" holds a NUL character
[[nodiscard]] common::Status checkUpdateTexts(const NFR& nfr);

// The record that the import makes of an accepted entry under `key`: texts
// trimmed, the id through IDToString, the file's weight, else `stored_weight`
// when valid, else 3.
NFR nfrFromEntry(std::string_view key, const nfrfile::Entry& entry, std::int64_t stored_weight);

// A lookup, weight change or deletion of a key that is not stored.
extern const common::Error ErrNFRNotFound;
// Wrapped by every refusal of a catalog file (a bad file, not a storage failure).
extern const common::Error ErrNotSecurityNFRFile;
// "weight must be a whole number from 1 to 5".
extern const common::Error ErrWeightOutOfRange;
// An update whose summary is blank: "summary is required".
extern const common::Error ErrSummaryRequired;
// An update whose key trims to nothing: "key is required".
extern const common::Error ErrKeyRequired;

using catalogfile::ExportedFile;
using catalogfile::ImportCounts;
using catalogfile::ReplaceCounts;

// The rebuild of the link table, reached by the catalog's handlers.
using linkBuilder = catalogfile::linkBuilder;

// Storage of the catalog, one record per key.
class Repository {
 public:
  virtual ~Repository() = default;
  // Deletes the row of `key`; db::ErrNoRows when none was deleted.
  virtual common::Status DeleteByKey(std::string_view key) = 0;
  // The record stored under exactly `key`, or db::ErrNoRows.
  virtual common::Result<NFR> GetByKey(std::string_view key) = 0;
  // Records whose key, id or summary contains `search` ("%" and "_" as
  // wildcards) and whose domain equals `domain` without regard to case, in
  // record-key order; empty filters match everything.
  virtual common::Result<std::vector<NFR>> List(std::string_view search, std::string_view domain) = 0;
  // Makes the stored catalog exactly `records` in one transaction; on failure nothing changed.
  virtual common::Result<ReplaceCounts> ReplaceAll(const std::vector<NFR>& records) = 0;
  // Sets one stored weight; db::ErrNoRows when the key is not stored.
  virtual common::Status SetWeight(std::string_view key, std::int64_t weight) = 0;
  // Runs `work` with a repository whose every call runs in one write
  // transaction, committed when `work` succeeds and rolled back when it
  // fails, so that a read and the write built on it see no change between.
  virtual common::Status Write(const std::function<common::Status(Repository& tx)>& work) = 0;
  // Inserts the record or overwrites every column of the row with its key.
  virtual common::Status Upsert(const NFR& nfr) = 0;
};

// The repository on the shared handle, for SQLite and PostgreSQL alike.
class SQLiteRepository final : public Repository {
 public:
  // The handle or transaction in `target` must outlive the repository.
  explicit SQLiteRepository(db::Target target) : db_(target) {}
  common::Status DeleteByKey(std::string_view key) override;
  common::Result<NFR> GetByKey(std::string_view key) override;
  common::Result<std::vector<NFR>> List(std::string_view search, std::string_view domain) override;
  common::Result<ReplaceCounts> ReplaceAll(const std::vector<NFR>& records) override;
  common::Status SetWeight(std::string_view key, std::int64_t weight) override;
  common::Status Write(const std::function<common::Status(Repository& tx)>& work) override;
  common::Status Upsert(const NFR& nfr) override;

 private:
  db::Target db_;
};

// A repository on `conn`, which must outlive it.
std::shared_ptr<Repository> NewSQLiteRepository(db::Conn& conn);

// The catalog's rules between the endpoints and storage: trimming, the
// required summary, the weight rules and the all-or-nothing import.
class Service {
 public:
  explicit Service(std::shared_ptr<Repository> repo) : repo_(std::move(repo)) {}

  // The repository's List with both filters trimmed.
  common::Result<std::vector<NFR>> List(std::string_view search, std::string_view domain);
  // The record of the trimmed key, or ErrNFRNotFound.
  common::Result<NFR> Get(std::string_view key);
  // Creates or replaces the record of the trimmed key (texts trimmed; weight
  // 0 keeps the stored one, else 3). Returns it as stored.
  common::Result<NFR> Update(std::string_view key, NFR nfr);
  // Sets one record's weight and returns the record as stored.
  common::Result<NFR> SetWeight(std::string_view key, std::int64_t weight);
  // Removes the record of the trimmed key, or ErrNFRNotFound.
  common::Status Delete(std::string_view key);
  // Replaces the whole catalog with the file's NFRs, or refuses the file
  // (wrapping ErrNotSecurityNFRFile) and changes nothing.
  common::Result<ImportCounts> Import(std::string_view bytes);
  // The whole catalog as catalog-file bytes.
  common::Result<ExportedFile> ExportJSON();

 private:
  std::shared_ptr<Repository> repo_;
};

}  // namespace vesk::securitynfr
