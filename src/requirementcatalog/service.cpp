/*
 * Applies the catalog's rules between its callers and the repository. Identifiers and filters are
 * brought into their stored form before a lookup, an import file is checked as a whole before
 * storage is touched, and an update fills its blanks from the stored record inside one write
 * transaction. Lookup and deletion turn db::ErrNoRows into ErrRequirementNotFound, while other
 * storage errors pass through unchanged.
 */
#include <fmt/format.h>

#include <map>
#include <optional>

#include "catalogfile/catalogfile.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"
#include "requirementcatalog/record_internal.hpp"
#include "requirementcatalog/requirementcatalog.hpp"
#include "requirementid/requirementid.hpp"

namespace vesk::requirementcatalog {

using common::Error;
using common::Result;
using common::Status;

const Error ErrRequirementNotFound = Error::New("requirement not found");
const Error ErrNotNISTRequirement = Error::New("not a NIST requirement catalog file");
const Error ErrRequirementIDRequired = Error::New("requirementID is required");
const Error ErrNameRequired = Error::New("name is required");

namespace {

// "not a NIST requirement catalog file: <detail>", recognisable as the fixed error.
Error Refusal(std::string_view detail) { return catalogfile::Refusal(ErrNotNISTRequirement, detail); }

}  // namespace

// Expects the canonical form, so lower case fails. In "AC-2(1)" the first digit run ends at index
// 4 on the parenthesis, the second runs from 5 to 6, and the closing parenthesis at 6 is the last
// character. "AC-2()" fails for its empty run and "AC-2(1)(2)" because text follows the first
// parenthesis.
bool isRequirementID(std::string_view id) {
  auto letter = [](char c) { return c >= 'A' && c <= 'Z'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (id.size() < 4 || !letter(id[0]) || !letter(id[1]) || id[2] != '-') return false;
  std::size_t i = 3;
  std::size_t start = i;
  while (i < id.size() && digit(id[i])) ++i;
  if (i == start) return false;
  if (i == id.size()) return true;
  if (id[i] != '(') return false;
  start = ++i;
  while (i < id.size() && digit(id[i])) ++i;
  return i > start && i + 1 == id.size() && id[i] == ')';
}

// Every entry is checked before ReplaceAll runs, and one bad entry refuses the file. Walking the
// keys in SortedKeys order makes the problem list, and which of two duplicates is called the
// earlier, the same for the same file.
Result<ImportCounts> Service::Import(std::string_view bytes) {
  auto file = requirementfile::ReadBytes(bytes);
  if (!file) return Refusal(file.error().Message());
  if (file->empty()) return Refusal("it holds no requirements");

  std::vector<std::string> problems;
  std::vector<Requirement> accepted;
  // Maps each accepted identifier to its file key, so a duplicate can be reported under both keys.
  // Different keys can lead to one identifier, which is why distinct keys are not enough.
  std::map<std::string, std::string> key_of_id;
  for (const std::string& key : catalogfile::SortedKeys(*file)) {
    Requirement r = requirementFromEntry(key, file->at(key));
    if (!isRequirementID(r.ID)) {
      problems.push_back(fmt::format("entry {} has no requirement id such as AC-2 or AC-2(1)", common::Quote(key)));
    } else if (r.Name.empty()) {
      problems.push_back(fmt::format("entry {} ({}) has no name", common::Quote(key), r.ID));
    } else if (auto earlier = key_of_id.find(r.ID); earlier != key_of_id.end()) {
      problems.push_back(
          fmt::format("entries {} and {} are both {}", common::Quote(earlier->second), common::Quote(key), r.ID));
    } else {
      key_of_id.emplace(r.ID, key);
      accepted.push_back(std::move(r));
    }
  }
  // Comes before the problem list: when not one entry was accepted, the file is probably of
  // another kind, and a single sentence says more than a complaint per entry.
  if (accepted.empty()) {
    return Refusal(fmt::format(
        "none of its {} entries is a requirement with an id such as AC-2 and a name (is it the Security NFR file?)",
        file->size()));
  }
  if (!problems.empty()) return Refusal(catalogfile::SummarizeProblems(problems));

  auto replaced = repo_->ReplaceAll(accepted);
  if (!replaced) return replaced.error();
  return ImportCounts{
      .Imported = static_cast<std::int64_t>(accepted.size()),
      .Added = replaced->Added,
      .Removed = replaced->Removed,
  };
}

Result<ExportedFile> Service::ExportJSON() {
  auto all = repo_->List("", "", "");
  if (!all) return all.error();
  return ExportedFile{.Bytes = requirementfile::Marshal(exportFile(*all)),
                      .Count = static_cast<std::int64_t>(all->size())};
}

Result<std::vector<Requirement>> Service::List(std::string_view search, std::string_view baseline,
                                               std::string_view cia) {
  // Only cia is lower-cased. The baseline keeps its case, and the repository compares it exactly.
  return repo_->List(common::Trim(search), common::Trim(baseline), common::ToLower(common::Trim(cia)));
}

Result<std::vector<Requirement>> Service::ListByFamily(std::string_view code) {
  return repo_->ListByFamily(common::ToUpper(common::Trim(code)));
}

Result<Requirement> Service::Get(std::string_view id) {
  auto found = repo_->GetByRequirementID(requirementid::Canonical(id));
  if (!found && found.error().Is(db::ErrNoRows)) return ErrRequirementNotFound;
  return found;
}

Result<Requirement> Service::Update(std::string_view id, Requirement requirement) {
  // The stored form: "x.y.z" is kept as X(Y(Z)), which finds itself again.
  std::string canonical = requirementid::Canonical(id);
  // A record without an identifier has no family and could not be read,
  // exported and imported again.
  if (canonical.empty()) return ErrRequirementIDRequired;
  // Set only at the end of a successful `work`, so it may be read only after the status of Write
  // has been checked.
  std::optional<Requirement> written;
  // The blanks are filled from the stored record and written back in one
  // transaction, so that an import between the two cannot be undone by them.
  auto s = repo_->Write([&](Repository& tx) -> Status {
    auto stored = tx.GetByRequirementID(canonical);
    // A missing row is not a failure here; it means the record is being created. Any other error
    // ends the transaction.
    if (!stored && !stored.error().Is(db::ErrNoRows)) return stored.error();
    requirement.ID = canonical;
    if (common::Trim(requirement.SourceKey).empty()) {
      requirement.SourceKey = stored ? std::string(common::Trim(stored->SourceKey)) : std::string();
    }
    if (common::Trim(requirement.Type).empty()) {
      requirement.Type = stored ? std::string(common::Trim(stored->Type)) : std::string();
    }
    // An empty appendix means "keep", so sending one does not clear what is stored.
    if (requirement.Appendix.empty() && stored) requirement.Appendix = stored->Appendix;
    // Runs after the blanks are filled, so kept values are normalised too, and before the name
    // check, which tests only for empty text.
    normalizeRequirement(requirement);
    if (requirement.Name.empty()) return ErrNameRequired;
    if (auto u = tx.Upsert(requirement); !u) return u;
    // Read back inside the transaction, so the caller gets the record as storage returns it,
    // before another writer can change it.
    auto back = tx.GetByRequirementID(requirement.ID);
    if (!back) return back.error();
    written = std::move(*back);
    return {};
  });
  if (!s) return s.error();
  return std::move(*written);
}

Status Service::Delete(std::string_view id) {
  auto deleted = repo_->DeleteByRequirementID(requirementid::Canonical(id));
  if (!deleted && deleted.error().Is(db::ErrNoRows)) return ErrRequirementNotFound;
  return deleted;
}

Result<std::vector<Family>> Service::ListFamilies() {
  auto codes = repo_->ListFamilies();
  if (!codes) return codes.error();
  std::vector<Family> out;
  out.reserve(codes->size());
  for (std::string& code : *codes) {
    // Looked up before the next line moves `code` away.
    std::string name = requirementFamilyName(code);
    out.push_back(Family{.Family = std::move(code), .Name = std::move(name)});
  }
  return out;
}

}  // namespace vesk::requirementcatalog
