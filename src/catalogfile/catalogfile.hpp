// What the two catalog files and the two catalogs share: the order of record
// keys, the file frame (a JSON object from record key to entry, read whole
// and written in one fixed layout), the import's refusal summary and the
// figures an import or an export hands back.
//
//   auto file = ReadFile<Entry>(bytes, ReadEntry, CheckEntry);   // errors read: entry "7": ...
//   std::string text = WriteFile(*file, writeEntry).value();
//   for (const std::string& key : SortedKeys(*file)) ...   // 2, 10, B, a
#pragma once

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "json/reader.hpp"

namespace vesk::catalogfile {

// The value of a key made of an optional sign and ASCII digits only,
// within 64 bits ("+3", "-1", "007"); nothing for any other text.
inline std::optional<std::int64_t> RecordKeyNumber(std::string_view key) {
  std::string_view digits = key;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes the minus sign but not the plus sign.
  std::string_view text = negative ? key : digits;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// True when `a` comes before `b`. Number-by-value and byte order together
// are not transitive (9 < 10 < 1a < 9), so this total order puts the keys
// in three bands: other keys that sort before "0" byte by byte, then every
// number by value (equal values byte by byte), then the remaining keys byte
// by byte. It agrees with both rules among numbers, among other keys, and
// between a number and any key that starts with a letter.
inline bool RecordKeyLess(std::string_view a, std::string_view b) {
  std::optional<std::int64_t> na = RecordKeyNumber(a);
  std::optional<std::int64_t> nb = RecordKeyNumber(b);
  auto band = [](std::string_view key, bool number) { return number ? 1 : (key < "0" ? 0 : 2); };
  int ba = band(a, na.has_value());
  int bb = band(b, nb.has_value());
  if (ba != bb) return ba < bb;
  if (na && *na != *nb) return *na < *nb;
  return a < b;
}

// The keys of a file in record-key order.
template <class Entry>
std::vector<std::string> SortedKeys(const std::map<std::string, Entry>& file) {
  std::vector<std::string> keys;
  keys.reserve(file.size());
  for (const auto& item : file) keys.push_back(item.first);
  std::stable_sort(keys.begin(), keys.end(), RecordKeyLess);
  return keys;
}

// How a whole-catalog replacement changed the stored records.
struct ReplaceCounts {
  std::int64_t Added = 0;    // records not stored before
  std::int64_t Removed = 0;  // stored records missing from the new list
};

// The figures of a successful import.
struct ImportCounts {
  std::int64_t Imported = 0;
  std::int64_t Added = 0;
  std::int64_t Removed = 0;
};

// A catalog file written by the export and the number of records in it.
struct ExportedFile {
  std::string Bytes;
  std::int64_t Count = 0;
};

// Reads a whole catalog file and hands each member to `read` in document
// order. A byte-order mark, text after the value, or a value that is neither
// an object nor null refuses it with the reader's error; null is a file
// without entries. An error of `read` is wrapped with the entry's key:
//   entry "7": json: "Summary" holds a NUL character
[[nodiscard]] common::Status ReadMembers(
    std::string_view bytes,
    const std::function<common::Status(const std::string& key, const json::JsonValue& value)>& read);

// ReadMembers into a map: each member read by `read(value, entry)` into a
// fresh entry, so that a repeated key's later entry replaces the earlier
// whole, and then put to `check(key, entry)`.
template <class Entry, class Read, class Check>
[[nodiscard]] common::Result<std::map<std::string, Entry>> ReadFile(std::string_view bytes, Read read, Check check) {
  std::map<std::string, Entry> file;
  common::Status s = ReadMembers(bytes, [&](const std::string& key, const json::JsonValue& value) -> common::Status {
    Entry entry;
    if (common::Status r = read(value, entry); !r) return r;
    if (common::Status c = check(key, entry); !c) return c;
    file[key] = std::move(entry);
    return {};
  });
  if (!s) return s.error();
  return file;
}

// Appends one entry's written text to `out`: its first line unindented, the
// lines after it indented to sit under their key ("    " for a member).
using EntryWriter = std::function<common::Status(const std::string& key, std::string& out)>;

// The fixed layout of a file: "{", one line per key in record-key order
// ("  " key ": " entry, a comma between entries), "}" and a line break. An
// error of `write` is wrapped with the entry's key.
[[nodiscard]] common::Result<std::string> WriteKeys(const std::vector<std::string>& keys, const EntryWriter& write);

// WriteKeys over a map, `write(entry, out)` appending each entry.
template <class Entry, class Write>
[[nodiscard]] common::Result<std::string> WriteFile(const std::map<std::string, Entry>& file, Write write) {
  return WriteKeys(SortedKeys(file),
                   [&](const std::string& key, std::string& out) { return write(file.at(key), out); });
}

// The import's problems as one refusal detail: the first five joined by
// "; ", then "; and N more" when there were more.
std::string SummarizeProblems(const std::vector<std::string>& problems);

// "<fixed>: <detail>", recognisable as `fixed` (Error::Is).
common::Error Refusal(const common::Error& fixed, std::string_view detail);

}  // namespace vesk::catalogfile
