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
#include "common/json.hpp"
#include "common/json_read.hpp"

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
using Appendix = std::map<std::string, common::JsonValue>;

// One member value of the file.
struct Entry {
  NISTEntry NIST;
  requirementfile::Appendix Appendix;
};

// Record key to entry.
using File = std::map<std::string, Entry>;

// Reads a whole catalog file; a byte-order mark, text after the value or a
// value of the wrong JSON type anywhere refuses it with the reader's error.
[[nodiscard]] common::Result<File> ReadBytes(std::string_view bytes);

// The file in its fixed layout, keys in record-key order. Never fails.
std::string Marshal(const File& file);

// Writes one entry as its JSON object; the writer's options decide the
// escaping and layout (the file writes it indented, answers compact).
void WriteEntry(common::JsonWriter& w, const Entry& entry);

// Writes an appendix value as JSON: objects with their members in byte
// order, a repeated name once with its later value, like the appendix itself.
void WriteAppendixValue(common::JsonWriter& w, const common::JsonValue& v);

}  // namespace vesk::requirementfile
