/*
 * Stores requirement records as rows of vesk_controls and turns rows back into canonical records.
 * Writing flattens a record into one bound value per column, with the lists and the appendix as
 * JSON text; reading scans the same columns in the same order, decodes the JSON and normalises the
 * result. Lists of records are sorted here after the query, while a single lookup or deletion that
 * matches nothing gives db::ErrNoRows. Replacing the whole catalog and grouping calls in one
 * transaction are left to catalogfile, which gets its SQL from kTable.
 */
#include <algorithm>
#include <map>

#include "catalogfile/storage.hpp"
#include "common/unicode.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "requirementcatalog/record_internal.hpp"
#include "requirementcatalog/requirementcatalog.hpp"
#include "requirementid/requirementid.hpp"

namespace vesk::requirementcatalog {

namespace {

using common::Error;
using common::Result;
using common::Status;
using json::JsonValue;

// The insert and the record selects share this list, and its order is matched by position in
// upsertRequirementArgs and in the Scan of scanRequirement. A column added or moved here must
// follow in both, and in the placeholders and the update list of kUpsert.
#define VESK_REQUIREMENT_COLUMNS                                                                          \
  "source_key, control_id, control_type, name, family, in_low, in_moderate, in_high, in_privacy, "        \
  "mapping_baselines_json, threats_json, confidentiality_status, integrity_status, availability_status, " \
  "justification, potentially_common_inheritable, requirements, discussion, appendix_json"

// On PostgreSQL a write transaction takes this first: its reads then see
// every earlier writer's commit and no writer can commit before it ends, as
// SQLite's BEGIN IMMEDIATE gives. Plain reads do not wait for it.
constexpr std::string_view kLockForWrite = "LOCK TABLE vesk_controls IN SHARE ROW EXCLUSIVE MODE";
// On a conflict every column except control_id takes the incoming value, so nothing of the old row
// survives. Keeping old values is the caller's work, as Service::Update does before it calls
// Upsert.
constexpr std::string_view kUpsert =
    "INSERT INTO vesk_controls (" VESK_REQUIREMENT_COLUMNS
    ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(control_id) DO UPDATE SET "
    "source_key = excluded.source_key, control_type = excluded.control_type, name = excluded.name, "
    "family = excluded.family, in_low = excluded.in_low, in_moderate = excluded.in_moderate, "
    "in_high = excluded.in_high, in_privacy = excluded.in_privacy, "
    "mapping_baselines_json = excluded.mapping_baselines_json, threats_json = excluded.threats_json, "
    "confidentiality_status = excluded.confidentiality_status, integrity_status = excluded.integrity_status, "
    "availability_status = excluded.availability_status, justification = excluded.justification, "
    "potentially_common_inheritable = excluded.potentially_common_inheritable, "
    "requirements = excluded.requirements, discussion = excluded.discussion, appendix_json = excluded.appendix_json";
constexpr std::string_view kSelectKeys = "SELECT control_id FROM vesk_controls";
constexpr std::string_view kDelete = "DELETE FROM vesk_controls WHERE control_id = ?";
// The condition that is true for every row lets each filter be appended as " AND ..." without
// asking whether another came before it.
constexpr std::string_view kSelectAll = "SELECT " VESK_REQUIREMENT_COLUMNS " FROM vesk_controls WHERE 1=1";
// The search's pattern is db::ContainsPattern's, written for ESCAPE '\' on both engines.
constexpr std::string_view kSearch = " AND (UPPER(control_id) LIKE ? ESCAPE '\\' OR UPPER(family) LIKE ? ESCAPE '\\')";
constexpr std::string_view kSelectFamily =
    "SELECT " VESK_REQUIREMENT_COLUMNS " FROM vesk_controls WHERE UPPER(TRIM(family)) = ?";
constexpr std::string_view kSelectOne = "SELECT " VESK_REQUIREMENT_COLUMNS " FROM vesk_controls WHERE control_id = ?";
// Spellings that differ only in case or outer spaces fall together: rows with "ac" and "AC " give
// the single code "AC". Blank families are left out.
constexpr std::string_view kListFamilies =
    "SELECT DISTINCT UPPER(TRIM(family)) AS family FROM vesk_controls WHERE TRIM(family) <> '' ORDER BY family";

#undef VESK_REQUIREMENT_COLUMNS

constexpr catalogfile::TableStatements kTable{
    .lock_for_write = kLockForWrite, .select_keys = kSelectKeys, .upsert = kUpsert, .delete_key = kDelete};

bool Has(const std::vector<std::string>& items, std::string_view item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

// The record's texts are bound where they stand, so `r` must outlive the
// statement's run; only the three JSON texts are made here.
db::Args upsertRequirementArgs(const Requirement& r) {
  // The flag columns come from the derived list Baselines, not from MappingBaselines, so a record
  // has to be normalised before it is stored or the flags and the JSON column can disagree.
  auto flag = [&](std::string_view name) { return static_cast<std::int64_t>(Has(r.Baselines, name) ? 1 : 0); };
  using db::Value;
  return db::Args{
      Value::Borrow(r.SourceKey),
      Value::Borrow(r.ID),
      Value::Borrow(r.Type),
      Value::Borrow(r.Name),
      Value::Borrow(r.Family),
      flag("Low"),
      flag("Moderate"),
      flag("High"),
      flag("Privacy"),
      marshalBaselines(r.MappingBaselines),
      marshalThreats(r.Threats),
      Value::Borrow(r.Confidentiality),
      Value::Borrow(r.Integrity),
      Value::Borrow(r.Availability),
      Value::Borrow(r.Justification),
      Value::Borrow(r.PotentiallyCommonInheritable),
      Value::Borrow(r.Requirements),
      Value::Borrow(r.Discussion),
      marshalAppendix(r.Appendix),
  };
}

// Reads the row that `rows` stands on, so Next must have returned true first. Text that fails to
// decode in any of the three JSON columns fails the whole record.
Result<Requirement> scanRequirement(const db::Rows& rows) {
  Requirement r;
  std::int64_t low = 0, moderate = 0, high = 0, privacy = 0;
  std::string baselines_json, threats_json, appendix_json;
  if (auto s = rows.Scan(r.SourceKey, r.ID, r.Type, r.Name, r.Family, low, moderate, high, privacy, baselines_json,
                         threats_json, r.Confidentiality, r.Integrity, r.Availability, r.Justification,
                         r.PotentiallyCommonInheritable, r.Requirements, r.Discussion, appendix_json);
      !s) {
    return s.error();
  }
  // Only the number 1 counts as set. The fixed order of these four lines gives the list the order
  // "Low", "Moderate", "High", "Privacy", whatever order it had when written.
  if (low == 1) r.Baselines.emplace_back("Low");
  if (moderate == 1) r.Baselines.emplace_back("Moderate");
  if (high == 1) r.Baselines.emplace_back("High");
  if (privacy == 1) r.Baselines.emplace_back("Privacy");
  if (auto s = unmarshalBaselines(baselines_json, r.MappingBaselines); !s) return s.error();
  if (auto s = unmarshalThreats(threats_json, r.Threats); !s) return s.error();
  if (auto s = unmarshalAppendix(appendix_json, r.Appendix); !s) return s.error();
  normalizeRequirement(r);
  return r;
}

// Takes the query's result unopened, so callers can pass Query straight in and a failed query
// comes back as its own error. One unreadable row fails the whole list instead of being dropped
// from it.
Result<std::vector<Requirement>> ScanAll(Result<db::Rows> rows) {
  if (!rows) return rows.error();
  std::vector<Requirement> out;
  out.reserve(rows->Size());
  while (rows->Next()) {
    auto r = scanRequirement(*rows);
    if (!r) return r.error();
    out.push_back(std::move(*r));
  }
  // The statements have no ORDER BY because text order would put "AC-10" before "AC-2"; the
  // natural order is made here.
  std::stable_sort(out.begin(), out.end(),
                   [](const Requirement& a, const Requirement& b) { return requirementid::Less(a.ID, b.ID); });
  return out;
}

void WriteTexts(json::JsonWriter& w, const std::vector<std::string>& items) {
  w.BeginArray();
  for (const std::string& item : items) w.String(item);
  w.EndArray();
}

}  // namespace

// All four members are written even when their lists are empty, in alphabetical order, so equal
// lists give equal text.
std::string marshalBaselines(const Baselines& b) {
  json::JsonWriter w;
  w.BeginObject();
  w.Key("High");
  WriteTexts(w, b.High);
  w.Key("Low");
  WriteTexts(w, b.Low);
  w.Key("Moderate");
  WriteTexts(w, b.Moderate);
  w.Key("Privacy");
  WriteTexts(w, b.Privacy);
  w.EndObject();
  return std::move(w).str();
}

std::string marshalThreats(const std::vector<std::string>& threats) {
  json::JsonWriter w;
  WriteTexts(w, threats);
  return std::move(w).str();
}

std::string marshalAppendix(const requirementfile::Appendix& appendix) {
  json::JsonWriter w;
  requirementfile::WriteAppendix(w, appendix);
  return std::move(w).str();
}

// A stored null leaves `out` as it was. Blank text gets no such exception, unlike in
// unmarshalAppendix, and goes to the parser.
Status unmarshalBaselines(std::string_view stored, Baselines& out) {
  auto doc = json::ParseJson(stored);
  if (!doc) return Wrap(doc.error(), "mapping_baselines_json");
  if (doc->IsNull()) return {};
  if (doc->kind() != JsonValue::Kind::Object) return Error::New("mapping_baselines_json: not a JSON object");
  for (auto [name, list] : {std::pair{"High", &out.High}, std::pair{"Low", &out.Low},
                            std::pair{"Moderate", &out.Moderate}, std::pair{"Privacy", &out.Privacy}}) {
    if (auto s = json::ReadMember(*doc, name, *list); !s) return Wrap(s.error(), "mapping_baselines_json");
  }
  return {};
}

// ReadValue is given the column name for its errors, so only the parser's error is wrapped with it
// here.
Status unmarshalThreats(std::string_view stored, std::vector<std::string>& out) {
  auto doc = json::ParseJson(stored);
  if (!doc) return Wrap(doc.error(), "threats_json");
  if (auto s = json::ReadValue(*doc, "threats_json", out); !s) return s.error();
  return {};
}

// Blank text and null both mean an absent appendix and leave `out` untouched. Should a member name
// occur twice, the later value stands.
Status unmarshalAppendix(std::string_view stored, requirementfile::Appendix& out) {
  std::string_view text = common::Trim(stored);
  if (text.empty() || text == "null") return {};
  auto doc = json::ParseJson(text);
  if (!doc) return Wrap(doc.error(), "appendix_json");
  if (doc->kind() != JsonValue::Kind::Object) return Error::New("appendix_json: not a JSON object");
  for (const auto& [name, value] : doc->Members()) out[name] = value;
  return {};
}

std::shared_ptr<Repository> NewSQLiteRepository(db::Conn& conn) { return std::make_shared<SQLiteRepository>(conn); }

Status SQLiteRepository::Upsert(const Requirement& requirement) {
  auto done = db_.Exec(kUpsert, upsertRequirementArgs(requirement));
  if (!done) return done.error();
  return {};
}

// The key handed over is the value bound to control_id, which is also what kSelectKeys returns and
// kDelete takes; the three must stay the same identifier for rows to be matched with records.
Result<ReplaceCounts> SQLiteRepository::ReplaceAll(const std::vector<Requirement>& records) {
  return catalogfile::ReplaceRecords(db_, kTable, records, [](const Requirement& r) {
    return catalogfile::StoredRecord{.key = r.ID, .args = upsertRequirementArgs(r)};
  });
}

// `work` gets a repository of its own on the transaction. Calls it makes on this object instead of
// on `tx` would not go through that transaction.
Status SQLiteRepository::Write(const std::function<Status(Repository& tx)>& work) {
  return catalogfile::WriteLocked<SQLiteRepository>(db_, kTable, work);
}

// The search text is bound as an argument, while baseline and cia only choose fixed pieces of SQL,
// compared exactly. A value that matches none of them, such as "low", adds no condition. Search
// "ac", baseline "High" and cia "c" give the base select with three conditions and two arguments.
Result<std::vector<Requirement>> SQLiteRepository::List(std::string_view search, std::string_view baseline,
                                                        std::string_view cia) {
  std::string sql(kSelectAll);
  db::Args args;
  if (!search.empty()) {
    sql += kSearch;
    // Upper-cased to meet the UPPER() in kSearch, and bound twice below because that text has one
    // placeholder for the identifier and one for the family.
    std::string pattern = db::ContainsPattern(common::ToUpper(search));
    args.emplace_back(pattern);
    args.emplace_back(pattern);
  }
  if (baseline == "Low") sql += " AND in_low = 1";
  if (baseline == "Moderate") sql += " AND in_moderate = 1";
  if (baseline == "High") sql += " AND in_high = 1";
  if (baseline == "Privacy") sql += " AND in_privacy = 1";
  if (cia == "c") sql += " AND confidentiality_status <> ''";
  if (cia == "i") sql += " AND integrity_status <> ''";
  if (cia == "a") sql += " AND availability_status <> ''";
  return ScanAll(db_.Query(sql, args));
}

Result<std::vector<Requirement>> SQLiteRepository::ListByFamily(std::string_view code) {
  std::string upper = common::ToUpper(common::Trim(code));
  // A blank code would match only rows with a blank family, so it is turned into the unfiltered
  // list.
  if (upper.empty()) return List("", "", "");
  return ScanAll(db_.Query(kSelectFamily, upper));
}

// Compares `id` exactly as given; bringing it into canonical form is the caller's part. A row that
// exists but cannot be decoded returns its own error, not db::ErrNoRows.
Result<Requirement> SQLiteRepository::GetByRequirementID(std::string_view id) {
  auto rows = db_.Query(kSelectOne, std::string(id));
  if (!rows) return rows.error();
  if (!rows->Next()) return db::ErrNoRows;
  return scanRequirement(*rows);
}

Status SQLiteRepository::DeleteByRequirementID(std::string_view id) {
  auto done = db_.Exec(kDelete, std::string(id));
  if (!done) return done.error();
  // Deleting nothing is no error to the database, so the row count is what tells a missing
  // identifier apart.
  if (done->RowsAffected == 0) return db::ErrNoRows;
  return {};
}

Result<std::vector<std::string>> SQLiteRepository::ListFamilies() {
  auto rows = db_.Query(kListFamilies);
  if (!rows) return rows.error();
  std::vector<std::string> out;
  while (rows->Next()) {
    std::string family;
    if (auto s = rows->Scan(family); !s) return s.error();
    out.push_back(std::move(family));
  }
  return out;
}

}  // namespace vesk::requirementcatalog
