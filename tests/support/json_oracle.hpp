// nlohmann-json's parser as a second opinion on the program's JSON reader,
// for the tests and the fuzz target that compare the two on every text.
// Header-only: nlohmann is a test dependency, never linked into the program.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "json/writer.hpp"

namespace vesk::testing {

// What nlohmann's parser makes of a text.
struct OracleVerdict {
  bool taken = false;
  std::string dump;              // taken: the value as compact JSON, members in document order
  bool incomplete = false;       // refused because the text ended inside the value
  bool beyond_a_double = false;  // refused for a number that a double cannot hold
  bool lone_surrogate = false;   // refused for an escaped half of a surrogate pair standing alone
};

namespace oracle_internal {

// Writes nlohmann's SAX events as compact JSON: nlohmann's own json type
// would sort and merge the members.
class Dumper {
 public:
  using json = nlohmann::json;

  explicit Dumper(std::size_t input_size) : input_size_(input_size) {}

  bool null() {
    return Value([&] { w.Null(); });
  }
  bool boolean(bool value) {
    return Value([&] { w.Bool(value); });
  }
  // nlohmann reports only negative integers here, so a zero can only have
  // been written "-0"; every other integer's text is its value's.
  bool number_integer(json::number_integer_t value) {
    return Value([&] { w.Raw(value == 0 ? std::string("-0") : std::to_string(value)); });
  }
  bool number_unsigned(json::number_unsigned_t value) {
    return Value([&] { w.Raw(std::to_string(value)); });
  }
  bool number_float(json::number_float_t /*value*/, const json::string_t& text) {
    return Value([&] { w.Raw(text); });
  }
  bool string(json::string_t& text) {
    return Value([&] { w.String(text); });
  }
  bool binary(json::binary_t& /*bytes*/) { return false; }
  bool key(json::string_t& name) {
    w.Key(name);
    return true;
  }
  bool start_object(std::size_t /*size*/) {
    return Open([&] { w.BeginObject(); });
  }
  bool end_object() {
    return Close([&] { w.EndObject(); });
  }
  bool start_array(std::size_t /*size*/) {
    return Open([&] { w.BeginArray(); });
  }
  bool end_array() {
    return Close([&] { w.EndArray(); });
  }

  bool parse_error(std::size_t position, const std::string& /*last_token*/, const nlohmann::detail::exception& ex) {
    const std::string_view what = ex.what();
    verdict.beyond_a_double = what.find("number overflow") != std::string_view::npos;
    verdict.lone_surrogate = what.find("surrogate") != std::string_view::npos;
    // The lexer reports a text that stops inside a value at the byte after the last one.
    verdict.incomplete = position > input_size_;
    return false;
  }

  vesk::json::JsonWriter w{vesk::json::JsonOptions{.escape_html = false, .indent = {}}};
  OracleVerdict verdict;
  std::size_t depth = 0;
  bool too_deep = false;
  bool done = false;

 private:
  template <class F>
  bool Value(F write) {
    write();
    if (depth == 0) done = true;
    return true;
  }
  template <class F>
  bool Open(F write) {
    if (++depth > vesk::json::kMaxJsonDepth) {
      too_deep = true;
      return false;
    }
    write();
    return true;
  }
  template <class F>
  bool Close(F write) {
    write();
    if (--depth == 0) done = true;
    return true;
  }

  const std::size_t input_size_;
};

}  // namespace oracle_internal

// nlohmann's verdict on `text` as one whole JSON value or, with
// `first_value_only`, on its first value; nesting beyond kMaxJsonDepth, a
// byte-order mark (which nlohmann skips) and a NUL byte anywhere in a whole
// text (which nlohmann takes for the end of the input) are refused.
inline OracleVerdict NlohmannReads(std::string_view text, bool first_value_only = false) {
  OracleVerdict refused;
  if (text.starts_with("\xEF\xBB\xBF")) return refused;
  oracle_internal::Dumper dumper(text.size());
  const bool ok = nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &dumper,
                                            nlohmann::json::input_format_t::json, /*strict=*/!first_value_only);
  if (!ok || !dumper.done || dumper.too_deep) {
    OracleVerdict v = dumper.verdict;
    v.taken = false;
    if (!dumper.too_deep && !dumper.done && ok) v.incomplete = true;
    return v;
  }
  if (!first_value_only && text.find('\0') != std::string_view::npos) return refused;
  OracleVerdict v;
  v.taken = true;
  v.dump = std::move(dumper.w).str();
  return v;
}

}  // namespace vesk::testing
