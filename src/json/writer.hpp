// JSON writing with exactly the output the system's answers and files need:
//  - members in the order they are written (records write their declared
//    order; objects built on the spot use WriteSortedObject or sort first);
//  - '<', '>' and '&' in texts as \u003c \u003e \u0026 unless switched off,
//    U+2028 and U+2029 always escaped, invalid UTF-8 as \ufffd;
//  - numbers: integers as they are, doubles in their shortest round-trip form
//    (positional between 1e-6 and 1e21, exponent form outside, "1e-07" as "1e-7");
//  - compact, or indented by a given unit ("  ") with "key": value spacing;
//    empty arrays and objects as [] and {} in both forms.
//
//   JsonWriter w;
//   w.BeginObject(); w.Key("error"); w.String("not found"); w.EndObject();
//   w.str() == R"({"error":"not found"})"
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "json/value.hpp"

namespace vesk::json {

struct JsonOptions {
  bool escape_html = true;
  std::string indent;  // empty: compact
};

class JsonWriter {
 public:
  explicit JsonWriter(JsonOptions options = {});

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view name);

  void String(std::string_view text);
  void Int(std::int64_t value);
  void Double(double value);
  void Bool(bool value);
  void Null();
  // Inserts already-encoded JSON (compact) as one value.
  void Raw(std::string_view json);
  // Room for `bytes` of output, for callers that know roughly how much they write.
  void Reserve(std::size_t bytes) { out_.reserve(bytes); }

  const std::string& str() const& { return out_; }
  std::string str() && { return std::move(out_); }

 private:
  void BeforeValue();
  void NewLine();
  JsonOptions options_;
  std::string out_;
  struct Level {
    bool is_object;
    bool empty;
  };
  std::vector<Level> stack_;
  bool after_key_ = false;
};

// Appends `text` as a JSON string literal.
void AppendJsonString(std::string& out, std::string_view text, bool escape_html);
// The shortest round-trip text of a double as JSON writes it.
std::string FormatJsonNumber(double value);

// Appends `text` with `indent` after every line break. JSON texts carry their
// own line breaks escaped, so every raw one starts a layout line: this moves
// an indented value deeper into an enclosing layout.
void AppendIndented(std::string& out, std::string_view text, std::string_view indent);

// {"error": message} as the compact answer body of a failed request.
std::string ErrorJson(std::string_view message);

// How WriteJsonValue lays a value out.
struct JsonLayout {
  enum class Members {
    AsRead,  // document order, duplicates included
    ByName,  // byte order of the names; of equal names only the last
  };
  enum class Numbers {
    AsRead,    // the text as written
    AsDouble,  // the shortest form of the nearest double; beyond a double's range an error
  };
  Members members = Members::AsRead;
  Numbers numbers = Numbers::AsRead;
};

// Writes `value` through `writer` as one value, so that the writer's rules
// (HTML escaping, indentation) apply to it; numbers keep their text.
void WriteJsonValue(JsonWriter& writer, const JsonValue& value);
// The same in `layout`; fails only for a number that a double cannot hold,
// and then the writer holds part of the value.
[[nodiscard]] common::Status WriteJsonValue(JsonWriter& writer, const JsonValue& value, JsonLayout layout);

}  // namespace vesk::json
