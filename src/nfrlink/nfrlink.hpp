// The link table: which NIST requirements each Security NFR's mapping names,
// rebuilt from the two catalogs and the manual overrides.
//
//   Service links(conn);
//   if (auto s = links.Rebuild(); !s) return s.error();
//   auto counts = links.Counts();
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "catalogfile/handler.hpp"
#include "common/error.hpp"
#include "db/db.hpp"

namespace vesk::nfrlink {

// One row of the link table. Members in the order of their JSON form.
struct LinkRow {
  std::string NFRKey;
  std::string NFRID;
  std::string NFRSummary;
  std::string NFRDomain;
  std::string NISTMappingRaw;
  std::string MappingRequirementID;
  std::string RequirementID;
  std::string RequirementName;
  std::string RequirementFamily;
  bool Matched = false;
  bool OverrideApplied = false;
};

// The three row counts of the link table, as the catalog handlers report them.
using Counts = catalogfile::LinkCounts;

// A manual override of one link: for an NFR and an identifier its mapping
// names, either no link (Matched false) or a link to a chosen requirement.
struct Override {
  std::string NFRKey;
  std::string MappingRequirementID;
  std::string OverrideRequirementID;
  bool Matched = false;
};

// Wrapped by SetOverride's refusals of bad input (the messages stay their own).
extern const common::Error ErrInvalidOverride;

// What Service::List gives, read where `db` says: the handle or a transaction.
common::Result<std::vector<LinkRow>> ListLinks(db::Target db, std::string_view search, bool only_unmatched);

// The link table and its overrides on the shared handle. Rebuilds run one at
// a time: in the process, and on PostgreSQL also among every process that
// serves the same database.
class Service final : public catalogfile::linkBuilder {
 public:
  // `conn` must outlive the service.
  explicit Service(db::Conn& conn) : db_(conn) {}

  common::Result<nfrlink::Counts> Counts() override;
  common::Status Rebuild() override;
  // Whether the table is what a rebuild would make of the catalogs as they
  // stand, as far as the change count tells: true when the last completed
  // rebuild saw the count that the catalogs have now.
  common::Result<bool> BuiltFromCurrentCatalogs();
  // The rows whose key, id, summary, mapping or requirement identifier
  // contains the trimmed search ("%" and "_" as wildcards), only those not
  // matched when asked, in the link table's order, with OverrideApplied set.
  common::Result<std::vector<LinkRow>> List(std::string_view search, bool only_unmatched);
  // Every override, by NFR key and then mapping identifier as the database orders them.
  common::Result<std::vector<Override>> ListOverrides();
  // Validates and stores one override (key trimmed, identifiers normalised);
  // the refusals name the missing or unknown member.
  common::Status SetOverride(const Override& override_row);
  // Deletes the override of one pair; db::ErrNoRows when there was none.
  common::Status DeleteOverride(std::string_view nfr_key, std::string_view mapping_requirement_id);

 private:
  db::Conn& db_;
};

// Holds off every link rebuild of the process while the lock lives. Work that
// replaces the link table's rows in a transaction of its own (the data-set
// import) takes it before it begins that transaction, as Rebuild does, so
// that the two never overlap and never wait on each other.
[[nodiscard]] std::unique_lock<std::mutex> LockRebuilds();

}  // namespace vesk::nfrlink
