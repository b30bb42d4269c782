/*
 * Applies the catalog's rules between callers and the repository: it trims keys and texts,
 * requires a summary, bounds the weights and turns db::ErrNoRows into ErrNFRNotFound. Changes that
 * need a stored value, or that return the record as stored, do their reads and writes inside one
 * Repository::Write. Their result leaves the callback through a captured variable, which is used
 * only after Write has succeeded. The import judges the whole file before it opens a transaction,
 * so a refused file never touches the stored records.
 */
#include <fmt/format.h>

#include <map>
#include <optional>
#include <unordered_map>

#include "catalogfile/catalogfile.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"
#include "securitynfr/record_internal.hpp"
#include "securitynfr/securitynfr.hpp"

namespace vesk::securitynfr {

using common::Error;
using common::Result;
using common::Status;

const Error ErrNFRNotFound = Error::New("security NFR not found");
const Error ErrNotSecurityNFRFile = Error::New("not a Security NFR catalog file");
// The import appends this message to its own report of a bad weight, so both name the same bounds.
const Error ErrWeightOutOfRange =
    Error::New(fmt::format("weight must be a whole number from {} to {}", kMinWeight, kMaxWeight));
const Error ErrSummaryRequired = Error::New("summary is required");
const Error ErrKeyRequired = Error::New("key is required");

namespace {

std::string Trimmed(std::string_view text) { return std::string(common::Trim(text)); }

// "not a Security NFR catalog file: <detail>", recognisable as the fixed error.
Error Refusal(std::string_view detail) { return catalogfile::Refusal(ErrNotSecurityNFRFile, detail); }

// Other failures pass through unchanged, so that a storage fault is not mistaken for a missing
// record.
Result<NFR> NotFoundAsNamed(Result<NFR> found) {
  if (!found && found.error().Is(db::ErrNoRows)) return ErrNFRNotFound;
  return found;
}

}  // namespace

Result<std::vector<NFR>> Service::List(std::string_view search, std::string_view domain) {
  return repo_->List(common::Trim(search), common::Trim(domain));
}

Result<NFR> Service::Get(std::string_view key) { return NotFoundAsNamed(repo_->GetByKey(common::Trim(key))); }

// `nfr` is a working copy: its key is replaced by the argument, its texts are trimmed and its
// weight is filled in before it is written.
Result<NFR> Service::Update(std::string_view key, NFR nfr) {
  nfr.Key = Trimmed(key);
  // A record under the empty key could not be read back by its key, and the
  // catalog's own export would not import again.
  if (nfr.Key.empty()) return ErrKeyRequired;
  for (auto [name, member] : kTextMembers) nfr.*member = Trimmed(nfr.*member);
  // Comes after the trimming, so a summary of blanks alone counts as missing.
  if (nfr.Summary.empty()) return ErrSummaryRequired;
  // Weight 0 passes, as the request to keep the stored weight; a 7 is refused here, before a
  // transaction is opened.
  if (nfr.Weight != 0 && !ValidWeight(nfr.Weight)) return ErrWeightOutOfRange;
  std::optional<NFR> written;
  // The stored weight is read and written back in one transaction, so that
  // a weight change or an import between the two is not undone.
  auto s = repo_->Write([&](Repository& tx) -> Status {
    // With weight 0, a stored 5 stays 5 and a new key gets 3. A failure other than a missing row
    // ends the work, since taking the default then could overwrite a weight that exists.
    if (nfr.Weight == 0) {
      auto stored = tx.GetByKey(nfr.Key);
      if (stored) {
        nfr.Weight = stored->Weight;
      } else if (stored.error().Is(db::ErrNoRows)) {
        nfr.Weight = kDefaultWeight;
      } else {
        return stored.error();
      }
    }
    // The weight may now come from storage, which the check above did not cover.
    if (!ValidWeight(nfr.Weight)) return ErrWeightOutOfRange;
    if (auto u = tx.Upsert(nfr); !u) return u;
    // Read back in the same transaction, so the caller gets the row as this update left it and not
    // a later writer's.
    auto back = tx.GetByKey(nfr.Key);
    if (!back) return back.error();
    written = std::move(*back);
    return {};
  });
  if (!s) return s.error();
  return std::move(*written);
}

Result<NFR> Service::SetWeight(std::string_view key, std::int64_t weight) {
  // Unlike in Update, 0 is refused: there is no "keep" when the weight is the whole change.
  if (!ValidWeight(weight)) return ErrWeightOutOfRange;
  std::string trimmed = Trimmed(key);
  std::optional<NFR> written;
  auto s = repo_->Write([&](Repository& tx) -> Status {
    if (auto set = tx.SetWeight(trimmed, weight); !set) {
      if (set.error().Is(db::ErrNoRows)) return ErrNFRNotFound;
      return set;
    }
    auto back = tx.GetByKey(trimmed);
    if (!back) return back.error();
    written = std::move(*back);
    return {};
  });
  if (!s) return s.error();
  return std::move(*written);
}

Status Service::Delete(std::string_view key) {
  auto deleted = repo_->DeleteByKey(common::Trim(key));
  if (!deleted && deleted.error().Is(db::ErrNoRows)) return ErrNFRNotFound;
  return deleted;
}

Result<ImportCounts> Service::Import(std::string_view bytes) {
  auto file = nfrfile::ReadBytes(bytes);
  if (!file) return Refusal(file.error().Message());
  if (file->empty()) return Refusal("it holds no Security NFRs");

  std::vector<std::string> problems;
  std::vector<std::string> accepted;             // keys as the file writes them
  std::map<std::string, std::string> first_key;  // trimmed key -> the key as the file writes it
  // Each entry gets at most one problem, from the first check it fails. The sorted order decides
  // which of two equal keys counts as the earlier.
  for (const std::string& key : catalogfile::SortedKeys(*file)) {
    const nfrfile::Entry& entry = file->at(key);
    std::string trimmed = Trimmed(key);
    if (trimmed.empty()) {
      problems.emplace_back("an entry has an empty key");
    } else if (common::Trim(entry.Summary).empty()) {
      problems.push_back(fmt::format("entry {} has no Summary", common::Quote(key)));
    } else if (entry.Weight != 0 && !ValidWeight(entry.Weight)) {
      problems.push_back(
          fmt::format("entry {} has Weight {}; {}", common::Quote(key), entry.Weight, ErrWeightOutOfRange.Message()));
    } else if (auto earlier = first_key.find(trimmed); earlier != first_key.end()) {
      // "A1" and " A1 " are two keys in the file but one record once trimmed. Only accepted
      // entries are in first_key, so an entry refused for another reason does not clash with its
      // twin.
      problems.push_back(
          fmt::format("entries {} and {} are the same key", common::Quote(earlier->second), common::Quote(key)));
    } else {
      accepted.push_back(key);
      first_key.emplace(std::move(trimmed), key);
    }
  }
  // Tested before the list of problems, so that a file of another kind gets one plain answer
  // instead of a complaint per entry.
  if (accepted.empty()) {
    return Refusal(fmt::format(
        "none of its {} entries is a Security NFR with a Summary (is it the NIST requirement file?)", file->size()));
  }
  // One bad entry refuses the file, even when the others were accepted.
  if (!problems.empty()) return Refusal(catalogfile::SummarizeProblems(problems));

  // Entries without a weight keep the stored one: read inside the
  // replacement's transaction, so that a weight set meanwhile is kept.
  ReplaceCounts replaced;
  auto s = repo_->Write([&](Repository& tx) -> Status {
    auto stored = tx.List("", "");
    if (!stored) return stored.error();
    std::unordered_map<std::string, std::int64_t> stored_weight;
    for (const NFR& n : *stored) stored_weight.emplace(n.Key, n.Weight);
    std::vector<NFR> records;
    records.reserve(accepted.size());
    for (const std::string& key : accepted) {
      // Stored keys are trimmed, so the lookup trims too, while file->at needs the key as the file
      // writes it. For an entry without a weight, a stored 4 stays 4; a key not yet stored passes
      // 0, which nfrFromEntry turns into 3.
      auto weight = stored_weight.find(Trimmed(key));
      records.push_back(nfrFromEntry(key, file->at(key), weight == stored_weight.end() ? 0 : weight->second));
    }
    auto done = tx.ReplaceAll(records);
    if (!done) return done.error();
    replaced = *done;
    return {};
  });
  if (!s) return s.error();
  return ImportCounts{
      .Imported = static_cast<std::int64_t>(accepted.size()),
      .Added = replaced.Added,
      .Removed = replaced.Removed,
  };
}

Result<ExportedFile> Service::ExportJSON() {
  auto all = repo_->List("", "");
  if (!all) return all.error();
  nfrfile::File file;
  for (const NFR& n : *all) file[n.Key] = FileEntry(n);
  auto bytes = nfrfile::Marshal(file);
  if (!bytes) return bytes.error();
  return ExportedFile{.Bytes = std::move(*bytes), .Count = static_cast<std::int64_t>(all->size())};
}

}  // namespace vesk::securitynfr
