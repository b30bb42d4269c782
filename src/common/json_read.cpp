#include "common/json_read.hpp"

#include <fmt/format.h>

#include <charconv>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/json.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"

namespace vesk::common {

const Error ErrJsonIncomplete = Error::New("unexpected end of input");

namespace {

// Deeper documents are refused: values are freed and written back
// recursively, and no request of ours nests anywhere near this.
constexpr std::size_t kMaxDepth = 10000;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// nlohmann's messages carry a "[json.exception.parse_error.101] parse error
// at line 1, column 5: syntax error while parsing value - " prefix that
// repeats the place we already name; what follows it is worth showing.
std::string ParseErrorDetail(std::string_view what) {
  if (what.starts_with('[')) {
    if (std::size_t close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  if (what.starts_with("parse error")) {
    if (std::size_t colon = what.find(": "); colon != std::string_view::npos) what.remove_prefix(colon + 2);
  }
  if (what.starts_with("syntax error while parsing ")) {
    if (std::size_t dash = what.find(" - "); dash != std::string_view::npos) what.remove_prefix(dash + 3);
  }
  return std::string(what);
}

void DumpTo(JsonWriter& w, const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::Null: w.Null(); return;
    case JsonValue::Kind::Bool: w.Bool(v.AsBool()); return;
    case JsonValue::Kind::Number: w.Raw(v.NumberText()); return;
    case JsonValue::Kind::String: w.String(v.AsString()); return;
    case JsonValue::Kind::Array:
      w.BeginArray();
      for (const JsonValue& item : v.Items()) DumpTo(w, item);
      w.EndArray();
      return;
    case JsonValue::Kind::Object:
      w.BeginObject();
      for (const auto& [name, member] : v.Members()) {
        w.Key(name);
        DumpTo(w, member);
      }
      w.EndObject();
      return;
  }
}

}  // namespace

std::string_view JsonKindName(JsonValue::Kind kind) {
  switch (kind) {
    case JsonValue::Kind::Null: return "null";
    case JsonValue::Kind::Bool: return "true or false";
    case JsonValue::Kind::Number: return "number";
    case JsonValue::Kind::String: return "text";
    case JsonValue::Kind::Array: return "list";
    case JsonValue::Kind::Object: return "object";
  }
  return "value";
}

namespace {

Error WrongType(const JsonValue& v, std::string_view what, std::string_view want) {
  return Error::New(fmt::format("json: cannot read {} into \"{}\" (want {})", JsonKindName(v.kind()), what, want));
}

}  // namespace

// Receives nlohmann's SAX events and builds the tree with members in
// document order; nlohmann's own json type would sort and merge them.
class JsonBuilder {
 public:
  using json = nlohmann::json;

  explicit JsonBuilder(std::size_t input_size) : input_size_(input_size) {}

  bool null() { return Add(JsonValue()); }

  bool boolean(bool value) {
    JsonValue v;
    v.kind_ = JsonValue::Kind::Bool;
    v.bool_ = value;
    return Add(std::move(v));
  }

  // nlohmann reports only negative integers here, so a zero can only have
  // been written "-0", which the caller may want back as it was.
  bool number_integer(json::number_integer_t value) {
    return AddNumber(value == 0 ? std::string("-0") : std::to_string(value));
  }

  bool number_unsigned(json::number_unsigned_t value) { return AddNumber(std::to_string(value)); }

  // Fractions, exponents and integers too large for 64 bits come with
  // the text the lexer read.
  bool number_float(json::number_float_t /*value*/, const json::string_t& text) { return AddNumber(text); }

  bool string(json::string_t& text) {
    JsonValue v;
    v.kind_ = JsonValue::Kind::String;
    v.text_ = std::move(text);
    return Add(std::move(v));
  }

  bool binary(json::binary_t& /*bytes*/) { return false; }  // not produced by the text parser

  bool start_object(std::size_t /*size*/) { return Open(JsonValue::Kind::Object); }
  bool end_object() { return Close(); }
  bool start_array(std::size_t /*size*/) { return Open(JsonValue::Kind::Array); }
  bool end_array() { return Close(); }

  bool key(json::string_t& name) {
    open_.back().key = std::move(name);
    return true;
  }

  bool parse_error(std::size_t position, const std::string& /*last_token*/, const nlohmann::detail::exception& ex) {
    error_ = fmt::format("invalid JSON: syntax error at byte {}: {}", position, ParseErrorDetail(ex.what()));
    // The lexer reports a text that stops inside a value at the byte after
    // the last one, in words that vary with what it was reading.
    incomplete_ = position > input_size_;
    return false;
  }

  Result<JsonValue> Finish(bool ok) && {
    if (!ok || !done_) {
      if (error_.empty()) {
        error_ = "invalid JSON: unexpected end of input";
        incomplete_ = true;
      }
      if (incomplete_) return Error::WithCause(std::move(error_), ErrJsonIncomplete);
      return Error::New(std::move(error_));
    }
    return std::move(root_);
  }

 private:
  struct Frame {
    JsonValue value;
    std::string key;  // the name of the member whose value comes next
  };

  bool AddNumber(std::string text) {
    JsonValue v;
    v.kind_ = JsonValue::Kind::Number;
    v.text_ = std::move(text);
    return Add(std::move(v));
  }

  bool Add(JsonValue v) {
    if (open_.empty()) {
      root_ = std::move(v);
      done_ = true;
      return true;
    }
    Frame& top = open_.back();
    if (top.value.kind_ == JsonValue::Kind::Object) {
      top.value.members_.emplace_back(std::move(top.key), std::move(v));
      top.key.clear();
    } else {
      top.value.items_.push_back(std::move(v));
    }
    return true;
  }

  bool Open(JsonValue::Kind kind) {
    if (open_.size() >= kMaxDepth) {
      error_ = fmt::format("invalid JSON: nested deeper than {} levels", kMaxDepth);
      return false;
    }
    open_.emplace_back();
    open_.back().value.kind_ = kind;
    return true;
  }

  bool Close() {
    JsonValue v = std::move(open_.back().value);
    open_.pop_back();
    return Add(std::move(v));
  }

  std::vector<Frame> open_;
  JsonValue root_;
  bool done_ = false;
  const std::size_t input_size_;
  bool incomplete_ = false;  // the text ended inside the value
  std::string error_;
};

const JsonValue* JsonValue::Find(std::string_view name) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (EqualFold(it->first, name)) return &it->second;
  }
  return nullptr;
}

void WriteJsonValue(JsonWriter& writer, const JsonValue& value) { DumpTo(writer, value); }

std::string JsonValue::Dump() const {
  JsonWriter w(JsonOptions{.escape_html = false, .indent = {}});
  DumpTo(w, *this);
  return std::move(w).str();
}

Result<JsonValue> ParseJson(std::string_view text) {
  // nlohmann skips a leading byte-order mark; JSON texts must not carry one.
  if (text.starts_with(kByteOrderMark)) return Error::New("invalid JSON: byte-order mark");
  JsonBuilder builder(text.size());
  bool ok = nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &builder,
                                      nlohmann::json::input_format_t::json, /*strict=*/true);
  auto parsed = std::move(builder).Finish(ok);
  // nlohmann's lexer takes a NUL byte between tokens for the end of input, so
  // "{}\0 anything" would read as "{}". Inside a text a raw NUL is refused,
  // so a NUL that survives the parse stands after the value.
  if (parsed) {
    if (std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
      return Error::New(fmt::format("invalid JSON: syntax error at byte {}: unexpected NUL byte; expected end of input",
                                    nul + 1));
    }
  }
  return parsed;
}

namespace {

// The grammar and depth bound of JsonBuilder, keeping nothing.
struct JsonChecker {
  std::size_t depth = 0;
  std::string error;
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(nlohmann::json::number_integer_t) { return true; }
  bool number_unsigned(nlohmann::json::number_unsigned_t) { return true; }
  bool number_float(nlohmann::json::number_float_t, const std::string&) { return true; }
  bool string(std::string&) { return true; }
  bool binary(nlohmann::json::binary_t&) { return true; }
  bool key(std::string&) { return true; }
  bool start_object(std::size_t) { return Enter(); }
  bool start_array(std::size_t) { return Enter(); }
  bool end_object() { return --depth, true; }
  bool end_array() { return --depth, true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error = ParseErrorDetail(e.what());
    return false;
  }
  bool Enter() {
    if (++depth <= kMaxDepth) return true;
    error = fmt::format("exceeded max depth {}", kMaxDepth);
    return false;
  }
};

}  // namespace

Status ValidateJson(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) return Error::New("invalid JSON: byte-order mark");
  JsonChecker checker;
  bool ok = nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &checker,
                                      nlohmann::json::input_format_t::json, /*strict=*/true);
  if (!ok) return Error::New("invalid JSON: " + (checker.error.empty() ? std::string("unexpected end") : checker.error));
  if (std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return Error::New(fmt::format("invalid JSON: syntax error at byte {}: unexpected NUL byte; expected end of input", nul + 1));
  }
  return {};
}

Result<JsonValue> ParseFirstJson(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) return Error::New("invalid JSON: byte-order mark");
  JsonBuilder builder(text.size());
  // Not strict: the parser stops after the first value instead of asking
  // for the end of the input.
  bool ok = nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &builder,
                                      nlohmann::json::input_format_t::json, /*strict=*/false);
  return std::move(builder).Finish(ok);
}

Status CheckNoNUL(std::string_view text, std::string_view what) {
  if (text.find('\0') == std::string_view::npos) return {};
  return Error::New(fmt::format("json: {} holds a NUL character", Quote(what)));
}

Status ReadValue(const JsonValue& v, std::string_view what, std::string& out) {
  if (v.IsNull()) return {};
  if (v.kind() != JsonValue::Kind::String) return WrongType(v, what, "a text");
  out = v.AsString();
  return {};
}

Status ReadValue(const JsonValue& v, std::string_view what, bool& out) {
  if (v.IsNull()) return {};
  if (v.kind() != JsonValue::Kind::Bool) return WrongType(v, what, "true or false");
  out = v.AsBool();
  return {};
}

Status ReadValue(const JsonValue& v, std::string_view what, std::int64_t& out) {
  if (v.IsNull()) return {};
  if (v.kind() != JsonValue::Kind::Number) return WrongType(v, what, "a whole number");
  const std::string& text = v.NumberText();
  if (text.find_first_of(".eE") != std::string::npos) {
    return Error::New(fmt::format("json: \"{}\" must be a whole number, not {}", what, text));
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return Error::New(fmt::format("json: \"{}\" must be a whole number within 64 bits, not {}", what, text));
  }
  out = value;
  return {};
}

Status ReadValue(const JsonValue& v, std::string_view what, double& out) {
  if (v.IsNull()) return {};
  if (v.kind() != JsonValue::Kind::Number) return WrongType(v, what, "a number");
  const std::string& text = v.NumberText();
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // The parser refuses numbers that overflow a double, so this is a value
    // too small for one, which rounds to zero.
    value = text.starts_with('-') ? -0.0 : 0.0;
  } else if (ec != std::errc() || end != text.data() + text.size()) {
    return Error::New(fmt::format("json: \"{}\" is no number: {}", what, text));
  }
  out = value;
  return {};
}

Status ReadValue(const JsonValue& v, std::string_view what, std::vector<std::string>& out) {
  if (v.IsNull()) return {};
  if (v.kind() != JsonValue::Kind::Array) return WrongType(v, what, "a list of texts");
  // Built aside so that a bad element leaves `out` as it was.
  std::vector<std::string> texts;
  texts.reserve(v.Items().size());
  for (std::size_t i = 0; i < v.Items().size(); ++i) {
    const JsonValue& item = v.Items()[i];
    if (item.IsNull()) {
      texts.emplace_back();  // a null element is an empty text
    } else if (item.kind() == JsonValue::Kind::String) {
      texts.push_back(item.AsString());
    } else {
      return WrongType(item, fmt::format("{}[{}]", what, i), "a text");
    }
  }
  out = std::move(texts);
  return {};
}

}  // namespace vesk::common
