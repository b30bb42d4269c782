// The data-set file: every managed table written as one JSON document, and
// read back into the managed tables in one transaction.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>
#include <numeric>
#include <optional>

#include "common/text.hpp"
#include "common/time_format.hpp"
#include "common/unicode.hpp"
#include "dbsync/dbsync.hpp"
#include "dbsync/dbsync_internal.hpp"
#include "platform/platform.hpp"

namespace vesk::dbsync {
namespace {

using common::Error;
using json::JsonValue;
using JsonNode = json::JsonTape::Node;
using common::Result;
using common::Status;

// Table and column names reach statement text only from managedTables().
constexpr std::string_view kSelect = "SELECT {} FROM {}";
constexpr std::string_view kClear = "DELETE FROM {}";
constexpr std::string_view kInsert = "INSERT INTO {} ({}) VALUES ({})";

std::string UTCSeconds(std::chrono::system_clock::time_point now) {
  return common::FormatTime(std::chrono::system_clock::to_time_t(now), "{:%Y-%m-%dT%H:%M:%SZ}", common::Zone::UTC);
}

// JSON can carry only Unicode text: the writer would put U+FFFD in place of
// a broken byte, and importing the file would then restore other bytes than
// the database holds.
bool ValidUTF8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Most text is ASCII: eight bytes at a time while no byte has its top bit.
    std::uint64_t word = 0;
    if (text.size() - pos >= sizeof word) {
      std::memcpy(&word, text.data() + pos, sizeof word);
      if ((word & 0x8080808080808080ULL) == 0) {
        pos += sizeof word;
        continue;
      }
    }
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    std::size_t size = 0;
    char32_t c = common::DecodeRune(text, pos, size);
    if (c == 0xFFFD && size == 1) return false;
    pos += size;
  }
  return true;
}

// Appends `text` as a JSON string, or says false when it is not UTF-8. A
// run of eight bytes that are all printable ASCII other than the quote, the
// backslash and < > & is copied as it stands, which is most of a data set's
// text; anything else goes through the escaping writer.
bool AppendText(std::string& out, std::string_view text) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  auto has_byte = [](std::uint64_t word, unsigned char b) {
    const std::uint64_t x = word ^ (kOnes * b);
    return (x - kOnes) & ~x & kHighs;
  };
  std::size_t pos = 0;
  for (; text.size() - pos >= sizeof(std::uint64_t); pos += sizeof(std::uint64_t)) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + pos, sizeof word);
    // A byte below 0x20 or from 0x80 up; then the five that are escaped.
    if ((((word - kOnes * 0x20) | word) & kHighs) != 0) break;
    if ((has_byte(word, '"') | has_byte(word, '\\') | has_byte(word, '<') | has_byte(word, '>') |
         has_byte(word, '&')) != 0) {
      break;
    }
  }
  for (; pos < text.size(); ++pos) {
    const auto b = static_cast<unsigned char>(text[pos]);
    if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\' || b == '<' || b == '>' || b == '&') break;
  }
  if (pos == text.size()) {
    out.push_back('"');
    out.append(text);
    out.push_back('"');
    return true;
  }
  if (!ValidUTF8(text.substr(pos))) return false;
  json::AppendJsonString(out, text, true);
  return true;
}

Error WrongType(const JsonNode& v, std::string_view what, std::string_view want) {
  return Error::New(fmt::format("json: cannot read {} into {} (want {})", json::JsonKindName(v.kind()), what, want));
}

// The value bound for one member of a row object: texts as texts, read where
// they lie on the tape, every number as a double, true and false as 1 and 0,
// null as null. A text holding NUL is refused.
Result<db::Value> Bound(const JsonNode& v, std::string_view column) {
  switch (v.kind()) {
    case JsonValue::Kind::Null: return db::Value();
    case JsonValue::Kind::Bool: return db::Value(v.AsBool());
    case JsonValue::Kind::String: {
      // PostgreSQL cannot store a NUL in a text and the catalogs' own readers
      // refuse one, so a data set imports alike on both engines.
      if (auto s = json::CheckNoNUL(v.Text(), column); !s) return s.error();
      return db::Value::Borrow(v.Text());
    }
    case JsonValue::Kind::Number: {
      double d = 0;
      if (auto s = json::ReadValue(v, column, d); !s) return s.error();
      return db::Value(d);
    }
    case JsonValue::Kind::Array:
    case JsonValue::Kind::Object: break;
  }
  return Error::New(fmt::format("column {} holds {}, which no column can store", column,
                                v.kind() == JsonValue::Kind::Array ? "a list" : "an object"));
}

struct prepared {
  db::Stmt stmt;
  std::vector<std::size_t> cols;  // indexes into the table's columns
};

// The data-set file is written into one text whose room is set before the
// first row: a file of tens of megabytes written into a text that grows as
// it goes would be copied again each time it outgrew its room, and each
// copy would touch fresh memory. The room is what the database's storage
// of the tables takes (which holds every value's bytes, beside the tables'
// indexes and free space) and, for each row, its members' names and layout;
// a file that still outgrows it (values whose escapes take more than the
// storage spares) grows as any text does. Room reserved and never written is
// never touched; the rest is asked of the system in large pages, since a
// fault for each small page written costs as much as writing the file.
constexpr std::string_view kSQLiteStorage =
    "SELECT (SELECT page_count FROM pragma_page_count()) * (SELECT page_size FROM pragma_page_size())";
constexpr std::string_view kPostgresStorage =
    "SELECT COALESCE(SUM(pg_total_relation_size(c.oid)), 0) FROM pg_class c "
    "WHERE c.relname = ANY(string_to_array(?, ',')) AND c.relkind = 'r' "
    "AND pg_table_is_visible(c.oid)";
constexpr std::string_view kCountRows = "SELECT COUNT(*) FROM {}";
// A row object's layout around its members, and each member's around its
// name: the indentation, the quotes, ": " and the separator.
constexpr std::size_t kRowLayoutBytes = 16;
constexpr std::size_t kMemberLayoutBytes = 13;

std::size_t FileRoom(db::Conn& conn) {
  std::int64_t storage = 0;
  if (conn.Dialect() == db::Dialect::Postgres) {
    std::vector<std::string_view> names;
    for (const auto& table : managedTables()) names.push_back(table.name);
    (void)conn.QueryRow(kPostgresStorage, {fmt::format("{}", fmt::join(names, ","))}).Scan(storage);
  } else {
    (void)conn.QueryRow(kSQLiteStorage).Scan(storage);
  }
  std::size_t room = 4096 + static_cast<std::size_t>(std::max<std::int64_t>(storage, 0));
  for (const auto& table : managedTables()) {
    std::int64_t rows = 0;
    (void)conn.QueryRow(fmt::format(kCountRows, table.name)).Scan(rows);
    std::size_t per_row = kRowLayoutBytes;
    for (auto column : table.columns) per_row += kMemberLayoutBytes + column.size();
    room += per_row * static_cast<std::size_t>(std::max<std::int64_t>(rows, 0));
  }
  return room;
}

// The file's layout: two spaces per level, the tables at the third level of
// the document ("tables" is the second), each row object's members at the
// fifth.
constexpr std::string_view kTableIndent = "\n    ";
constexpr std::string_view kRowIndent = "\n      ";
constexpr std::string_view kMemberIndent = "\n        ";

void AppendKey(std::string& out, std::string_view name) {
  json::AppendJsonString(out, name, true);
  out += ": ";
}

void AppendInt(std::string& out, std::int64_t value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

}  // namespace

Result<Snapshot> ReadSnapshot(std::string_view text) {
  auto parsed = json::ParseJsonTape(text, json::JsonRules::Request, json::JsonExtent::FirstValue);
  if (!parsed) return parsed.error();
  Snapshot out;
  auto doc = std::make_shared<const json::JsonTape>(std::move(*parsed));
  out.document = doc;
  const JsonNode root = doc->Root();
  if (root.IsNull()) return out;
  if (root.kind() != JsonValue::Kind::Object) return WrongType(root, "the data set", "an object");
  if (auto s = json::ReadMember(root, "version", out.Version); !s) return s.error();
  if (auto s = json::ReadMember(root, "exported_at", out.ExportedAt); !s) return s.error();
  const auto tables = root.Find("tables");
  if (!tables || tables->IsNull()) return out;
  if (tables->kind() != JsonValue::Kind::Object) return WrongType(*tables, "\"tables\"", "an object");
  JsonNode rows = tables->FirstChild();
  for (std::size_t t = 0; t < tables->Children(); ++t, rows = rows.Next()) {
    const std::string_view name = rows.Name();
    if (!rows.IsNull() && rows.kind() != JsonValue::Kind::Array) {
      return WrongType(rows, fmt::format("table {}", common::Quote(name)), "a list of rows");
    }
    JsonNode row = rows.FirstChild();
    for (std::size_t r = 0; r < rows.Children(); ++r, row = row.Next()) {
      if (!row.IsNull() && row.kind() != JsonValue::Kind::Object) {
        return WrongType(row, fmt::format("a row of table {}", common::Quote(name)), "an object");
      }
      // Every number of a row is read as a double: one that a double cannot
      // hold is refused here, before anything is touched.
      JsonNode member = row.FirstChild();
      for (std::size_t m = 0; m < row.Children(); ++m, member = member.Next()) {
        double unused = 0;
        if (member.kind() != JsonValue::Kind::Number) continue;
        if (auto s = json::ReadValue(member, member.Name(), unused); !s) {
          return common::Wrap(s.error(), fmt::format("a row of table {}", common::Quote(name)));
        }
      }
    }
    out.Tables.insert_or_assign(std::string(name), rows);
  }
  return out;
}

namespace {

// Writes the table's rows as a JSON array of row objects, members in byte
// order, onto `out`.
Status exportTable(db::Conn& conn, const managedTable& table, std::string& out) {
  // Members in byte order of their names, the columns read in the table's order.
  std::vector<std::size_t> order(table.columns.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return table.columns[a] < table.columns[b]; });

  // Each member's text before its value, written once for every row: the
  // separator (none before the first), the indentation and the quoted name.
  std::vector<std::string> keys;
  keys.reserve(order.size());
  for (std::size_t i : order) {
    std::string key(keys.empty() ? "" : ",");
    key += kMemberIndent;
    AppendKey(key, table.columns[i]);
    keys.push_back(std::move(key));
  }

  auto rows = conn.Stream(fmt::format(kSelect, fmt::join(table.columns, ", "), table.name));
  if (!rows) return common::Wrap(rows.error(), "read source");
  out += '[';
  bool first_row = true;
  auto read = rows->Each([&](const std::vector<db::Value>& row) -> Status {
    if (!first_row) out += ',';
    first_row = false;
    out += kRowIndent;
    out += '{';
    for (std::size_t k = 0; k < order.size(); ++k) {
      const std::size_t i = order[k];
      out += keys[k];
      const db::Value& v = row[i];
      if (v.IsNull()) {
        out += "null";
      } else if (const auto* n = v.Int()) {
        AppendInt(out, *n);
      } else if (const auto* d = v.Double()) {
        out += json::FormatJsonNumber(*d);
      } else {
        // A binary value arrives from the database layer as a text of the same bytes.
        if (!AppendText(out, *v.Text())) {
          return Error::New(fmt::format("column {} holds bytes that are not UTF-8 text", table.columns[i]));
        }
      }
    }
    out += kRowIndent;
    out += '}';
    return {};
  });
  if (!read) return read;
  if (!first_row) out += kTableIndent;
  out += ']';
  return {};
}

}  // namespace

Result<std::string> Export(db::Conn& conn, std::chrono::system_clock::time_point now) {
  std::vector<const managedTable*> by_name;
  for (const auto& table : managedTables()) by_name.push_back(&table);
  std::sort(by_name.begin(), by_name.end(),
            [](const managedTable* a, const managedTable* b) { return a->name < b->name; });

  std::string out;
  out.reserve(FileRoom(conn));
  platform::AdviseLargePages(out.data(), out.capacity());
  out += "{\n  ";
  AppendKey(out, "version");
  AppendInt(out, kDataSetVersion);
  out += ",\n  ";
  AppendKey(out, "exported_at");
  json::AppendJsonString(out, UTCSeconds(now), true);
  out += ",\n  ";
  AppendKey(out, "tables");
  out += '{';
  // The file names the tables in byte order, so they are read in that order
  // and each one is written as its rows arrive.
  bool first_table = true;
  for (const managedTable* table : by_name) {
    if (!first_table) out += ',';
    first_table = false;
    out += kTableIndent;
    AppendKey(out, table->name);
    if (auto s = exportTable(conn, *table, out); !s)
      return common::Wrap(s.error(), fmt::format("export {}", table->name));
  }
  out += "\n  }\n}";
  return out;
}

copyResult importTable(db::Tx& tx, const JsonNode* rows, const managedTable& table) {
  copyResult out;
  if (rows == nullptr || rows->Children() == 0) return out;
  // One statement per set of columns that rows name.
  std::map<std::vector<std::size_t>, prepared> cache;
  // Statements end with the transaction too; closing them here frees them on
  // the server while the import goes on with the next table.
  struct closer {
    std::map<std::vector<std::size_t>, prepared>& cache;
    ~closer() {
      for (auto& [key, p] : cache) p.stmt.Close();
    }
  } close_all{cache};

  // Per column the row's last member of that exact name.
  std::vector<std::optional<JsonNode>> found(table.columns.size());
  std::vector<std::size_t> present;
  db::Args args;
  JsonNode row = rows->FirstChild();
  for (std::size_t r = 0; r < rows->Children(); ++r, row = row.Next()) {
    present.clear();
    std::fill(found.begin(), found.end(), std::nullopt);
    JsonNode member = row.FirstChild();
    for (std::size_t m = 0; m < row.Children(); ++m, member = member.Next()) {
      for (std::size_t i = 0; i < table.columns.size(); ++i) {
        if (member.Name() == table.columns[i]) {
          found[i] = member;
          break;
        }
      }
    }
    for (std::size_t i = 0; i < found.size(); ++i) {
      if (found[i]) present.push_back(i);
    }
    if (present.empty()) continue;  // names no column: nothing to insert

    auto stmt = cache.find(present);
    if (stmt == cache.end()) {
      std::vector<std::string_view> names;
      names.reserve(present.size());
      for (std::size_t i : present) names.push_back(table.columns[i]);
      std::vector<std::string_view> marks(names.size(), "?");
      auto made = tx.Prepare(fmt::format(kInsert, table.name, fmt::join(names, ", "), fmt::join(marks, ", ")));
      if (!made) {
        out.status = made.error();
        return out;
      }
      stmt = cache.emplace(present, prepared{std::move(*made), present}).first;
    }

    args.clear();
    for (std::size_t i : present) {
      auto bound = Bound(*found[i], table.columns[i]);
      if (!bound) {
        out.status = bound.error();
        return out;
      }
      args.push_back(std::move(*bound));
    }
    if (auto done = stmt->second.stmt.Exec(args); !done) {
      out.status = done.error();
      return out;
    }
    ++out.rows;
  }
  return out;
}

Status Import(db::Conn& conn, const Snapshot* snapshot, Report& report) {
  report.Tables.clear();
  if (snapshot == nullptr) return Error::New("nil snapshot");
  const auto& tables = managedTables();
  // Every early return rolls the transaction back as it goes.
  auto tx = conn.Begin();
  if (!tx) return tx.error();
  // The link table's lock before all others, as every rebuild takes it; then
  // the catalogs' change count: its lock, as every catalog writer takes it,
  // and counted for the link table, which has no trigger of its own on SQLite.
  if (auto locked = db::LockLinkTable(*tx); !locked) return locked;
  if (auto locked = db::LockCatalogChanges(*tx); !locked) return locked;
  if (auto counted = db::CountCatalogChange(*tx); !counted) return counted;
  for (auto it = tables.rbegin(); it != tables.rend(); ++it) {
    if (auto cleared = tx->Exec(fmt::format(kClear, it->name)); !cleared) {
      return common::Wrap(cleared.error(), fmt::format("clear {}", it->name));
    }
  }
  for (const auto& table : tables) {
    auto found = snapshot->Tables.find(std::string(table.name));
    const JsonNode* rows = found == snapshot->Tables.end() ? nullptr : &found->second;
    auto imported = importTable(*tx, rows, table);
    report.Tables.push_back({std::string(table.name), imported.rows});
    if (!imported.status) return common::Wrap(imported.status.error(), fmt::format("import {}", table.name));
  }
  // The sequence is set inside the transaction, so that a failure to set it
  // leaves the tables as they were.
  for (const auto& table : tables) {
    if (!table.serialID) continue;
    if (auto s = resetSequence(*tx, table.name); !s) {
      return common::Wrap(s.error(), fmt::format("reset {} id sequence", table.name));
    }
  }
  if (auto s = tx->Commit(); !s) {
    // PostgreSQL does not roll a sequence back with the transaction: set it
    // again for the rows that stayed, so that the next document does not take
    // the id of one of them.
    for (const auto& table : tables) {
      if (table.serialID) (void)resetSequence(conn, table.name);
    }
    return s;
  }
  return {};
}

}  // namespace vesk::dbsync
