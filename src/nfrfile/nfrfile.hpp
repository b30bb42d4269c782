// The Security NFR catalog file ("security_nfrs.json"): a JSON object from
// record key to entry, read whole and strictly, written in one fixed layout.
//
//   auto file = ReadBytes(bytes);
//   if (!file) return file.error();
//   std::string id = IDToString(file->at("12").ID);
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.hpp"
#include "json/reader.hpp"

namespace vesk::nfrfile {

// The "ID" member as the file holds it: absent or null, a number, a text,
// true or false, or any other JSON value (a list or an object).
using IDValue = std::variant<std::monostate, double, std::string, bool, json::JsonValue>;

// One member value of the file; members in file order.
struct Entry {
  std::string Summary;
  IDValue ID;
  std::string IssueType;
  std::string Description;
  std::string NISTMapping;
  std::string AdditionalDetails;
  std::string Implementation;
  std::string Domain;
  std::int64_t Weight = 0;  // 0: the file gives no weight
};

// Record key to entry.
using File = std::map<std::string, Entry>;

// Reads a whole catalog file; a byte-order mark, text after the value or a
// value of the wrong JSON type anywhere refuses it with the reader's error.
// So does a text holding a NUL character, which storage could not keep whole,
// in a key or any text member, with an error naming the entry and the field:
//   entry "7": json: "Summary" holds a NUL character
[[nodiscard]] common::Result<File> ReadBytes(std::string_view bytes);

// The file in its fixed layout, keys in record-key order; fails only for an
// "ID" number that JSON cannot hold (infinite or not a number).
[[nodiscard]] common::Result<std::string> Marshal(const File& file);

// The "ID" as text: "" for null, a number with at most six decimals and no
// trailing zeros (1.5, 12), a text trimmed, "true"/"false", other values as
// compact JSON.
std::string IDToString(const IDValue& id);

}  // namespace vesk::nfrfile
