#include "common/json_read.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>
#include <tuple>

#include "common/json.hpp"
#include "common/json_read_internal.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"

namespace vesk::common {

const Error ErrJsonIncomplete = Error::New("unexpected end of input");

namespace {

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

Error WrongType(JsonValue::Kind kind, std::string_view what, std::string_view want) {
  return Error::New(fmt::format("json: cannot read {} into \"{}\" (want {})", JsonKindName(kind), what, want));
}

Error WrongType(const JsonValue& v, std::string_view what, std::string_view want) {
  return WrongType(v.kind(), what, want);
}

std::string_view TextOf(const JsonValue& v) { return v.kind() == JsonValue::Kind::Number ? v.NumberText() : v.AsString(); }
std::string_view TextOf(const JsonTape::Node& v) { return v.Text(); }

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

  static constexpr bool kKeepsTexts = true;
  // A number from a reader that hands over its text as written.
  bool number_text(std::string_view text) { return AddNumber(std::string(text)); }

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
    if (open_.size() >= kMaxJsonDepth) {
      error_ = fmt::format("invalid JSON: nested deeper than {} levels", kMaxJsonDepth);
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

// ---- the tree without recursion

JsonValue& JsonValue::Child(JsonValue& v, std::size_t index) {
  return index < v.items_.size() ? v.items_[index] : v.members_[index - v.items_.size()].second;
}

const JsonValue& JsonValue::Child(const JsonValue& v, std::size_t index) {
  return index < v.items_.size() ? v.items_[index] : v.members_[index - v.items_.size()].second;
}

namespace {

// A value on the path from the root to the one being worked on, and the
// first of its children not yet visited.
template <class Value>
struct PathStep {
  Value* value;
  std::size_t next;
};

}  // namespace

// Children are freed before their parents, on a path of our own: each value
// is emptied only after every child of it that holds children has been
// emptied, so no destructor below this one has more than leaves to free.
void JsonValue::FreeChildren() noexcept {
  auto flat = [](const JsonValue& v) {
    for (std::size_t i = 0; i < v.Children(); ++i) {
      if (Child(v, i).HasChildren()) return false;
    }
    return true;
  };
  if (!flat(*this)) {
    std::vector<PathStep<JsonValue>> path{{this, 0}};
    while (!path.empty()) {
      PathStep<JsonValue>& step = path.back();
      JsonValue& v = *step.value;
      const std::size_t count = v.Children();
      while (step.next < count && !Child(v, step.next).HasChildren()) ++step.next;
      if (step.next < count) {
        JsonValue& child = Child(v, step.next++);
        path.push_back({&child, 0});  // `step` is not used past here
        continue;
      }
      v.items_.clear();
      v.members_.clear();
      path.pop_back();
    }
  }
  items_.clear();
  members_.clear();
}

// Each value's children are copied without theirs first, then the path goes
// down into each of them that has children of its own; a vector is complete
// before the path keeps the address of one of its elements.
void JsonValue::CopyChildren(const JsonValue& other) {
  bool flat = true;
  auto copy_children = [&flat](const JsonValue& from, JsonValue& to) {
    to.items_.reserve(from.items_.size());
    for (const JsonValue& item : from.items_) {
      to.items_.emplace_back(Shallow{}, item);
      flat = flat && !item.HasChildren();
    }
    to.members_.reserve(from.members_.size());
    for (const auto& [name, member] : from.members_) {
      to.members_.emplace_back(std::piecewise_construct, std::forward_as_tuple(name),
                               std::forward_as_tuple(Shallow{}, member));
      flat = flat && !member.HasChildren();
    }
  };
  copy_children(other, *this);
  if (flat) return;
  std::vector<PathStep<const JsonValue>> from_path{{&other, 0}};
  std::vector<JsonValue*> to_path{this};
  while (!from_path.empty()) {
    PathStep<const JsonValue>& step = from_path.back();
    const JsonValue& from = *step.value;
    const std::size_t count = from.Children();
    while (step.next < count && !Child(from, step.next).HasChildren()) ++step.next;
    if (step.next < count) {
      const std::size_t index = step.next++;
      const JsonValue& from_child = Child(from, index);
      JsonValue& to_child = Child(*to_path.back(), index);
      copy_children(from_child, to_child);
      from_path.push_back({&from_child, 0});  // `step` is not used past here
      to_path.push_back(&to_child);
      continue;
    }
    from_path.pop_back();
    to_path.pop_back();
  }
}

JsonValue& JsonValue::operator=(const JsonValue& other) {
  // Copied aside first: `other` may be a part of this value.
  if (this != &other) *this = JsonValue(other);
  return *this;
}

JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
  if (this == &other) return *this;
  // The old content goes with `old`, after `other` (which may be a part of
  // it) has been taken over.
  JsonValue old(std::move(*this));
  kind_ = other.kind_;
  bool_ = other.bool_;
  text_ = std::move(other.text_);
  items_ = std::move(other.items_);
  members_ = std::move(other.members_);
  return *this;
}

const JsonValue* JsonValue::Find(std::string_view name) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (EqualFold(it->first, name)) return &it->second;
  }
  return nullptr;
}

// ---- writing a tree

namespace {

// False only for a number that a double cannot hold.
inline bool WriteScalar(JsonWriter& w, const JsonValue& v, JsonLayout::Numbers numbers) {
  switch (v.kind()) {
    case JsonValue::Kind::Null: w.Null(); return true;
    case JsonValue::Kind::Bool: w.Bool(v.AsBool()); return true;
    case JsonValue::Kind::String: w.String(v.AsString()); return true;
    case JsonValue::Kind::Number: {
      if (numbers == JsonLayout::Numbers::AsRead) {
        w.Raw(v.NumberText());
        return true;
      }
      double d = std::strtod(v.NumberText().c_str(), nullptr);
      if (std::isinf(d)) return false;
      w.Double(d);
      return true;
    }
    case JsonValue::Kind::Array:
    case JsonValue::Kind::Object: return true;
  }
  return true;
}

Error BeyondADouble(const JsonValue& number) {
  return Error::New(fmt::format("json: number {} is beyond a double's range", number.NumberText()));
}

// One array or object being written: its next child, and for members by
// name the order of the members that are written.
struct OpenContainer {
  const JsonValue* value;
  std::size_t next = 0;
  std::vector<std::size_t> order;
};

void Open(JsonWriter& w, const JsonValue& v, JsonLayout::Members members, std::vector<OpenContainer>& open) {
  if (v.kind() == JsonValue::Kind::Array) {
    w.BeginArray();
    open.push_back({&v, 0, {}});
    return;
  }
  w.BeginObject();
  OpenContainer c{&v, 0, {}};
  if (members == JsonLayout::Members::ByName) {
    const auto& all = v.Members();
    std::vector<std::size_t> order(all.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Equal names stay in document order, so the last of each run wins.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return all[a].first < all[b].first; });
    c.order.reserve(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (i + 1 < order.size() && all[order[i]].first == all[order[i + 1]].first) continue;
      c.order.push_back(order[i]);
    }
  }
  open.push_back(std::move(c));
}

}  // namespace

Status WriteJsonValue(JsonWriter& w, const JsonValue& value, JsonLayout layout) {
  auto is_container = [](const JsonValue& v) {
    return v.kind() == JsonValue::Kind::Array || v.kind() == JsonValue::Kind::Object;
  };
  if (!is_container(value)) {
    if (!WriteScalar(w, value, layout.numbers)) return BeyondADouble(value);
    return {};
  }
  const bool by_name = layout.members == JsonLayout::Members::ByName;
  std::vector<OpenContainer> open;
  Open(w, value, layout.members, open);
  while (!open.empty()) {
    OpenContainer& top = open.back();
    // The children of `top` up to the next array or object, which then
    // becomes the top; `top` is not used past Open.
    const JsonValue* nested = nullptr;
    if (top.value->kind() == JsonValue::Kind::Array) {
      const auto& items = top.value->Items();
      while (nested == nullptr && top.next < items.size()) {
        const JsonValue& child = items[top.next++];
        if (is_container(child)) {
          nested = &child;
        } else if (!WriteScalar(w, child, layout.numbers)) {
          return BeyondADouble(child);
        }
      }
      if (nested == nullptr) w.EndArray();
    } else {
      const auto& members = top.value->Members();
      const std::size_t count = by_name ? top.order.size() : members.size();
      while (nested == nullptr && top.next < count) {
        const auto& member = members[by_name ? top.order[top.next] : top.next];
        ++top.next;
        w.Key(member.first);
        if (is_container(member.second)) {
          nested = &member.second;
        } else if (!WriteScalar(w, member.second, layout.numbers)) {
          return BeyondADouble(member.second);
        }
      }
      if (nested == nullptr) w.EndObject();
    }
    if (nested == nullptr) {
      open.pop_back();
    } else {
      Open(w, *nested, layout.members, open);
    }
  }
  return {};
}

void WriteJsonValue(JsonWriter& writer, const JsonValue& value) {
  // Numbers as read are written as they are: nothing here can fail.
  (void)WriteJsonValue(writer, value, JsonLayout{});
}

std::string JsonValue::Dump() const {
  JsonWriter w(JsonOptions{.escape_html = false, .indent = {}});
  WriteJsonValue(w, *this);
  return std::move(w).str();
}

Result<JsonValue> ParseJsonThroughNlohmann(std::string_view text) {
  // nlohmann skips a leading byte-order mark; JSON texts must not carry one.
  if (text.starts_with(kByteOrderMark)) return Error::New("invalid JSON: byte-order mark");
  JsonBuilder builder(text.size());
  // nlohmann's parser keeps its nesting on a stack of its own.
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

// ---- the grammar alone

namespace {

// Keeps nothing: for texts that are only checked.
struct JsonChecker {
  static constexpr bool kKeepsTexts = false;
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_text(std::string_view) { return true; }
  bool string(std::string&) { return true; }
  bool key(std::string&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_object() { return true; }
  bool end_array() { return true; }
};

constexpr std::array<bool, 256> PlainTextBytes() {
  std::array<bool, 256> plain{};
  for (int b = 0x20; b < 0x80; ++b) plain[b] = b != '"' && b != '\\';
  return plain;
}
constexpr std::array<bool, 256> kPlainTextBytes = PlainTextBytes();

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The length of the well-formed UTF-8 sequence at `at` (RFC 3629: no
// overlong forms, no surrogates, nothing past U+10FFFF), or 0.
std::size_t UTF8Length(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t i) -> unsigned { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0; };
  auto continuation = [&](std::size_t i) { return (byte(i) & 0xC0) == 0x80; };
  const unsigned lead = byte(at);
  if (lead >= 0xC2 && lead <= 0xDF) return continuation(at + 1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    const unsigned second = byte(at + 1);
    const unsigned low = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned high = lead == 0xED ? 0x9F : 0xBF;
    return second >= low && second <= high && continuation(at + 2) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    const unsigned second = byte(at + 1);
    const unsigned low = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned high = lead == 0xF4 ? 0x8F : 0xBF;
    return second >= low && second <= high && continuation(at + 2) && continuation(at + 3) ? 4 : 0;
  }
  return 0;
}

// Reads one whole JSON text and hands its values to `sink` (JsonBuilder or
// JsonChecker). The open arrays and objects are a stack of their own.
template <class Sink>
class DocumentReader {
 public:
  DocumentReader(std::string_view text, Sink& sink, bool first_value_only = false)
      : text_(text), sink_(sink), first_value_only_(first_value_only) {}

  bool Read() {
    SkipSpace();
    for (;;) {
      // A value is due.
      if (pos_ >= text_.size()) return Fail("unexpected end of input");
      const char c = text_[pos_];
      bool closed = false;
      if (c == '{' || c == '[') {
        if (open_.size() >= kMaxJsonDepth) return Fail(fmt::format("nested deeper than {} levels", kMaxJsonDepth));
        const bool object = c == '{';
        ++pos_;
        open_.push_back(object);
        if (object) {
          sink_.start_object(static_cast<std::size_t>(-1));
        } else {
          sink_.start_array(static_cast<std::size_t>(-1));
        }
        SkipSpace();
        if (pos_ < text_.size() && text_[pos_] == (object ? '}' : ']')) {
          ++pos_;
          Close();
          closed = true;
        } else if (object) {
          if (!Key()) return false;
          continue;
        } else {
          continue;
        }
      }
      if (!closed && !Scalar()) return false;
      // A value has ended: a separator, a closing bracket or the end is due.
      for (;;) {
        SkipSpace();
        if (open_.empty()) return first_value_only_ || pos_ == text_.size() || Fail("unexpected text after the value");
        if (pos_ >= text_.size()) return Fail("unexpected end of input");
        const char d = text_[pos_];
        if (d == ',') {
          ++pos_;
          SkipSpace();
          if (open_.back() && !Key()) return false;
          break;
        }
        if (d != (open_.back() ? '}' : ']')) return Fail(open_.back() ? "expected ',' or '}'" : "expected ',' or ']'");
        ++pos_;
        Close();
      }
    }
  }

  std::string error;
  // Whether the text ended before the value did.
  bool incomplete = false;
  // Whether a \u escape named half of a surrogate pair, paired or not.
  bool surrogate_escape = false;
  // Whether one named half of a pair that stands alone.
  bool lone_surrogate = false;

 private:
  bool Fail(std::string_view what) {
    incomplete = pos_ >= text_.size();
    error = fmt::format("invalid JSON: {} at byte {}", what, pos_ + 1);
    return false;
  }

  void SkipSpace() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  void Close() {
    if (open_.back()) {
      sink_.end_object();
    } else {
      sink_.end_array();
    }
    open_.pop_back();
  }

  // A member name and its colon, and the space up to the value.
  bool Key() {
    if (pos_ >= text_.size() || text_[pos_] != '"') return Fail("expected a member name");
    if (!Text(scratch_)) return false;
    SkipSpace();
    if (pos_ >= text_.size() || text_[pos_] != ':') return Fail("expected ':'");
    ++pos_;
    SkipSpace();
    sink_.key(scratch_);
    return true;
  }

  bool Scalar() {
    const char c = text_[pos_];
    if (c == '"') {
      if (!Text(scratch_)) return false;
      sink_.string(scratch_);
      return true;
    }
    if (c == '-' || IsDigit(c)) return Number();
    for (std::string_view word : {"true", "false", "null"}) {
      if (text_.substr(pos_, word.size()) != word) {
        // A text cut inside the word ends before its value does.
        if (pos_ + word.size() > text_.size() && word.starts_with(text_.substr(pos_))) {
          pos_ = text_.size();
          return Fail("unexpected end of input");
        }
        continue;
      }
      pos_ += word.size();
      if (word == "null") {
        sink_.null();
      } else {
        sink_.boolean(word == "true");
      }
      return true;
    }
    return Fail("expected a value");
  }

  bool Number() {
    const std::size_t start = pos_;
    auto digits = [&] {
      const std::size_t from = pos_;
      while (pos_ < text_.size() && IsDigit(text_[pos_])) ++pos_;
      return pos_ > from;
    };
    auto at = [&](char c) { return pos_ < text_.size() && text_[pos_] == c; };
    if (at('-')) ++pos_;
    if (at('0')) {
      ++pos_;
    } else if (!digits()) {
      return Fail("expected a digit");
    }
    if (at('.')) {
      ++pos_;
      if (!digits()) return Fail("expected a digit after the decimal point");
    }
    if (at('e') || at('E')) {
      ++pos_;
      if (at('+') || at('-')) ++pos_;
      if (!digits()) return Fail("expected a digit in the exponent");
    }
    sink_.number_text(text_.substr(start, pos_ - start));
    return true;
  }

  // A text from its opening quotation mark on; `out` gets it decoded when
  // the sink keeps texts.
  bool Text(std::string& out) {
    ++pos_;
    out.clear();
    std::size_t run = pos_;  // the bytes from here on go into `out` as they are
    for (;;) {
      while (pos_ < text_.size() && kPlainTextBytes[static_cast<unsigned char>(text_[pos_])]) ++pos_;
      if (pos_ >= text_.size()) return Fail("unterminated text");
      const auto b = static_cast<unsigned char>(text_[pos_]);
      if (b == '"') {
        if constexpr (Sink::kKeepsTexts) out.append(text_.substr(run, pos_ - run));
        ++pos_;
        return true;
      }
      if (b == '\\') {
        if constexpr (Sink::kKeepsTexts) out.append(text_.substr(run, pos_ - run));
        if (!Escape(out)) return false;
        run = pos_;
        continue;
      }
      if (b < 0x20) return Fail("control character in a text");
      const std::size_t size = UTF8Length(text_, pos_);
      if (size == 0) {
        if (CutCharacter()) return Fail("unterminated text");
        return Fail("invalid UTF-8 in a text");
      }
      pos_ += size;
    }
  }

  // Whether the bytes from `pos_` to the end begin a well-formed UTF-8
  // sequence that the end cut short; `pos_` then moves to the end.
  bool CutCharacter() {
    const std::size_t left = text_.size() - pos_;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(text_[pos_ + i])); };
    const unsigned lead = byte(0);
    if (lead < 0xC2 || lead > 0xF4) return false;
    const std::size_t want = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (left >= want) return false;
    for (std::size_t i = 1; i < left; ++i) {
      unsigned low = 0x80, high = 0xBF;
      if (i == 1 && lead == 0xE0) low = 0xA0;
      if (i == 1 && lead == 0xED) high = 0x9F;
      if (i == 1 && lead == 0xF0) low = 0x90;
      if (i == 1 && lead == 0xF4) high = 0x8F;
      if (byte(i) < low || byte(i) > high) return false;
    }
    pos_ = text_.size();
    return true;
  }

  // The four hex digits after "\u" at `at`, or -1.
  int CodeUnit(std::size_t at) const {
    if (at + 4 > text_.size()) return -1;
    int unit = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
      const int digit = HexDigit(text_[i]);
      if (digit < 0) return -1;
      unit = unit * 16 + digit;
    }
    return unit;
  }

  bool Escape(std::string& out) {
    ++pos_;  // the backslash
    if (pos_ >= text_.size()) return Fail("unterminated text");
    const char c = text_[pos_++];
    char plain = 0;
    switch (c) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': break;
      default: --pos_; return Fail("invalid escape");
    }
    if (plain != 0) {
      if constexpr (Sink::kKeepsTexts) out.push_back(plain);
      return true;
    }
    const int unit = CodeUnit(pos_);
    if (unit < 0) {
      std::string_view rest = text_.substr(pos_);
      if (rest.size() < 4 && std::all_of(rest.begin(), rest.end(), [](char h) { return HexDigit(h) >= 0; })) {
        pos_ = text_.size();
        return Fail("unterminated text");
      }
      return Fail("expected four hex digits after \\u");
    }
    pos_ += 4;
    if (unit >= 0xD800 && unit <= 0xDFFF) surrogate_escape = true;
    char32_t c32 = static_cast<char32_t>(unit);
    if (unit >= 0xD800 && unit <= 0xDBFF && text_.substr(pos_, 2) == "\\u") {
      const int low = CodeUnit(pos_ + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        c32 = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
        pos_ += 6;
      }
    }
    if (c32 >= 0xD800 && c32 <= 0xDFFF) lone_surrogate = true;
    // A surrogate left alone becomes U+FFFD there.
    if constexpr (Sink::kKeepsTexts) AppendRune(out, c32);
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  Sink& sink_;
  const bool first_value_only_;  // whatever follows the first value is not read
  std::vector<bool> open_;  // per open container: an object?
  std::string scratch_;
};

}  // namespace

Result<JsonValue> ParseJsonDocument(std::string_view text) {
  JsonBuilder builder(text.size());
  DocumentReader reader(text, builder);
  if (!reader.Read()) return Error::New(std::move(reader.error));
  return std::move(builder).Finish(true);
}

namespace {

// The tree builder behind our own reader when it stands in for nlohmann's
// parser: notes every number that nlohmann might not hand over as written
// (a fraction, an exponent, more digits than 64 bits surely hold), whose
// range nlohmann checks.
class ShortNumbersBuilder : public JsonBuilder {
 public:
  using JsonBuilder::JsonBuilder;
  bool number_text(std::string_view text) {
    std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
    if (digits.empty() || digits.size() > 18 ||
        digits.find_first_not_of("0123456789") != std::string_view::npos) {
      other_number = true;
    }
    return JsonBuilder::number_text(text);
  }
  bool other_number = false;
};

}  // namespace

Result<JsonValue> ParseJson(std::string_view text) {
  // nlohmann skips a leading byte-order mark; JSON texts must not carry one.
  if (text.starts_with(kByteOrderMark)) return Error::New("invalid JSON: byte-order mark");
  // Our own reader first: it takes texts in runs rather than byte by byte,
  // and on a text that both readers take it builds the same tree, except
  // for the numbers whose range nlohmann checks and escaped surrogates,
  // which nlohmann refuses alone. Those, and every text our reader refuses,
  // go through nlohmann, whose verdict and messages stand.
  {
    ShortNumbersBuilder builder(text.size());
    DocumentReader reader(text, builder);
    if (reader.Read() && !reader.surrogate_escape && !builder.other_number) return std::move(builder).Finish(true);
  }
  return ParseJsonThroughNlohmann(text);
}

Status ValidateJsonDocument(std::string_view text) {
  JsonChecker checker;
  DocumentReader reader(text, checker);
  if (!reader.Read()) return Error::New(std::move(reader.error));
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

// Receives the reader's values in document order and lays them on a tape.
// Decoded texts are never longer than their source, so the text buffer
// reserved at the source's size never moves.
class JsonTapeBuilder {
 public:
  static constexpr bool kKeepsTexts = true;

  explicit JsonTapeBuilder(std::size_t source_size) { tape_.texts_.reserve(source_size); }

  bool null() { return Add(JsonValue::Kind::Null, {}); }
  bool boolean(bool value) {
    Add(JsonValue::Kind::Bool, {});
    tape_.nodes_.back().flag = value;
    return true;
  }
  bool number_text(std::string_view text) {
    double value = 0;
    if (std::from_chars(text.data(), text.data() + text.size(), value).ec != std::errc()) unsure_number = true;
    return Add(JsonValue::Kind::Number, text);
  }
  bool string(std::string& text) { return Add(JsonValue::Kind::String, text); }

  // Whether a number lies beyond a double's range, where nlohmann judges it.
  bool unsure_number = false;
  bool key(std::string& name) {
    name_ = Keep(name);
    name_size_ = static_cast<std::uint32_t>(name.size());
    return true;
  }
  bool start_object(std::size_t /*size*/) { return Open(JsonValue::Kind::Object); }
  bool start_array(std::size_t /*size*/) { return Open(JsonValue::Kind::Array); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }

  JsonTape Finish() && { return std::move(tape_); }

 private:
  std::uint32_t Keep(std::string_view text) {
    const auto at = static_cast<std::uint32_t>(tape_.texts_.size());
    tape_.texts_.append(text);
    return at;
  }

  bool Add(JsonValue::Kind kind, std::string_view text) {
    if (!open_.empty()) ++tape_.nodes_[open_.back()].size;
    JsonTape::Entry e;
    e.kind = kind;
    if (!open_.empty() && tape_.nodes_[open_.back()].kind == JsonValue::Kind::Object) {
      e.name = name_;
      e.name_size = name_size_;
    }
    e.text = Keep(text);
    e.size = static_cast<std::uint32_t>(text.size());
    e.end = static_cast<std::uint32_t>(tape_.nodes_.size() + 1);
    tape_.nodes_.push_back(e);
    return true;
  }

  bool Open(JsonValue::Kind kind) {
    Add(kind, {});
    tape_.nodes_.back().size = 0;
    open_.push_back(static_cast<std::uint32_t>(tape_.nodes_.size() - 1));
    return true;
  }

  bool Close() {
    tape_.nodes_[open_.back()].end = static_cast<std::uint32_t>(tape_.nodes_.size());
    open_.pop_back();
    return true;
  }

  JsonTape tape_;
  std::vector<std::uint32_t> open_;
  std::uint32_t name_ = 0, name_size_ = 0;
};

std::optional<JsonTape::Node> JsonTape::Node::Find(std::string_view name) const {
  std::optional<Node> found;
  if (kind() != JsonValue::Kind::Object) return found;
  Node member = FirstChild();
  for (std::size_t i = 0; i < Children(); ++i, member = member.Next()) {
    if (EqualFold(member.Name(), name)) found = member;
  }
  return found;
}

Result<JsonTape> ParseFirstJsonTape(std::string_view text) {
  // Offsets on the tape are 32 bits wide.
  if (text.size() >= std::numeric_limits<std::uint32_t>::max() / 2) return Error::New("invalid JSON: text too large");
  if (text.starts_with(kByteOrderMark)) return Error::New("invalid JSON: byte-order mark");
  JsonTapeBuilder builder(text.size());
  DocumentReader reader(text, builder, /*first_value_only=*/true);
  const bool read = reader.Read();
  // What our reader refuses, and the escapes and numbers that nlohmann
  // judges, keep nlohmann's verdict and message.
  if (!read || reader.lone_surrogate || builder.unsure_number) {
    auto theirs = ParseFirstJson(text);
    if (!theirs) return theirs.error();
    if (!read) {
      if (reader.incomplete) return Error::WithCause(std::move(reader.error), ErrJsonIncomplete);
      return Error::New(std::move(reader.error));
    }
  }
  return std::move(builder).Finish();
}

Status CheckNoNUL(std::string_view text, std::string_view what) {
  if (text.find('\0') == std::string_view::npos) return {};
  return Error::New(fmt::format("json: {} holds a NUL character", Quote(what)));
}

namespace {

// The reads below, for a tree's value and a tape's node alike.
template <class V>
Status ReadText(const V& v, std::string_view what, std::string& out) {
  if (v.IsNull()) return {};
  if (v.kind() != JsonValue::Kind::String) return WrongType(v.kind(), what, "a text");
  out = TextOf(v);
  return {};
}

template <class V>
Status ReadWhole(const V& v, std::string_view what, std::int64_t& out) {
  if (v.IsNull()) return {};
  if (v.kind() != JsonValue::Kind::Number) return WrongType(v.kind(), what, "a whole number");
  std::string_view text = TextOf(v);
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

template <class V>
Status ReadDouble(const V& v, std::string_view what, double& out) {
  if (v.IsNull()) return {};
  if (v.kind() != JsonValue::Kind::Number) return WrongType(v.kind(), what, "a number");
  std::string_view text = TextOf(v);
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

}  // namespace

Status ReadValue(const JsonValue& v, std::string_view what, std::string& out) { return ReadText(v, what, out); }

Status ReadValue(const JsonValue& v, std::string_view what, bool& out) {
  if (v.IsNull()) return {};
  if (v.kind() != JsonValue::Kind::Bool) return WrongType(v, what, "true or false");
  out = v.AsBool();
  return {};
}

Status ReadValue(const JsonValue& v, std::string_view what, std::int64_t& out) { return ReadWhole(v, what, out); }

Status ReadValue(const JsonValue& v, std::string_view what, double& out) { return ReadDouble(v, what, out); }

Status ReadValue(const JsonTape::Node& v, std::string_view what, std::string& out) { return ReadText(v, what, out); }

Status ReadValue(const JsonTape::Node& v, std::string_view what, std::int64_t& out) {
  return ReadWhole(v, what, out);
}

Status ReadValue(const JsonTape::Node& v, std::string_view what, double& out) { return ReadDouble(v, what, out); }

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
