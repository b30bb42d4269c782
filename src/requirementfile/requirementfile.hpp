// The requirement catalog file ("nist_requirements.json"): a JSON object from
// record key to entry, read whole and strictly, written in one fixed layout
// so that two exports can be compared line by line.
//
//   auto file = ReadBytes(bytes);
//   if (!file) return file.error();
//   std::string again = Marshal(*file);
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace vesk::requirementfile {

// Whether each mapping baseline applies; members in file order.
struct BaselineFlags {
  bool High = false;
  bool Low = false;
  bool Moderate = false;
  bool Privacy = false;
};

// The "cia" object: the three marks and the source justification.
struct CIA {
  bool Confidentiality = false;
  bool Integrity = false;
  bool Availability = false;
  std::string Justification;
};

// The "nist" member of an entry.
struct NISTEntry {
  std::string ControlID;
  std::string Type;
  std::string Name;
  std::vector<std::string> Threats;
  BaselineFlags Baselines;
  CIA Cia;
  std::string NISTRequirements;
  std::string NISTDiscussion;
};

// Further NIST fields by title; empty stands for no appendix (written null).
using Appendix = std::map<std::string, json::JsonValue>;

// One member value of the file.
struct Entry {
  NISTEntry NIST;
  requirementfile::Appendix Appendix;
};

// Record key to entry.
using File = std::map<std::string, Entry>;

// The deepest nesting that an appendix member's value may have. The depth of
// a value is the number of arrays and objects on the longest path from the
// value down into it, the value itself included: a text, number, true/false
// or null has depth 0, [] and {"a": 1} depth 1, [[]] and {"a": {"b": 1}}
// depth 2. The appendix object itself is not counted. The written forms of a
// value (file, answers, pages) indent every level, so they grow with the
// square of the depth; 64 levels is far beyond any NIST field.
inline constexpr std::size_t kMaxAppendixDepth = 64;

// Refuses an appendix that storage could not keep whole or that would be
// written at an unreasonable size: a NUL character in any text or member
// name at any depth, or a member value deeper than kMaxAppendixDepth. `what`
// names the appendix in the message ("appendix"); a member is named
// `what.title`, an element inside it `[i]` and a nested member `.name`:
//   json: "appendix.Control Description" is nested deeper than 64 levels
//   json: "appendix.Related[2].x" holds a NUL character
//   json: the member name "a\x00b" in "appendix.Related" holds a NUL character
[[nodiscard]] common::Status CheckAppendix(const Appendix& appendix, std::string_view what);

// Reads a whole catalog file; a byte-order mark, text after the value or a
// value of the wrong JSON type anywhere refuses it with the reader's error.
// So does a text that storage could not keep whole or an appendix nested too
// deeply (CheckAppendix), with an error naming the entry and the field:
//   entry "7": json: "nist.name" holds a NUL character
//   entry "a\x00b": json: the key holds a NUL character
[[nodiscard]] common::Result<File> ReadBytes(std::string_view bytes);

// The file in its fixed layout, keys in record-key order. Never fails.
std::string Marshal(const File& file);

// Writes one entry as its JSON object; the writer's options decide the
// escaping and layout (the file writes it indented, answers compact).
void WriteEntry(json::JsonWriter& w, const Entry& entry);

// Writes an appendix value as JSON: objects with their members in byte
// order, a repeated name once with its later value, like the appendix itself.
void WriteAppendixValue(json::JsonWriter& w, const json::JsonValue& v);

// Writes the appendix as JSON: null when it has no member, else an object of
// its titles in byte order with their values written by WriteAppendixValue.
void WriteAppendix(json::JsonWriter& w, const Appendix& appendix);

}  // namespace vesk::requirementfile
