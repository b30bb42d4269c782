/*
 * Parses JSON in one forward pass without building tokens first. Reader checks the grammar byte by
 * byte and reports what it finds to a sink: JsonBuilder makes a tree, JsonTapeBuilder a flat tape
 * and JsonChecker nothing, so the three public parse and check functions share one grammar. Inside
 * an object the sink gets a member's name before its value, and a container's start and end calls
 * enclose those of its children. A builder's Finish is called only after Read has returned true;
 * otherwise the reader's message and its flag for cut-off text become the returned Error.
 */
#include "json/reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "common/unicode.hpp"

namespace vesk::json {

using common::Error;
using common::Result;
using common::Status;

const Error ErrJsonIncomplete = Error::New("unexpected end of input");

// Receives the reader's values and builds the tree with members in
// document order.
class JsonBuilder {
 public:
  static constexpr bool kKeepsTexts = true;

  void null() { Add(JsonValue()); }
  void boolean(bool value) {
    JsonValue v;
    v.kind_ = JsonValue::Kind::Bool;
    v.bool_ = value;
    Add(std::move(v));
  }
  // The view points into the source text, so it is copied here. The texts given to string() and
  // key() sit in the reader's scratch buffer and may be moved out, because the reader clears that
  // buffer before using it again.
  void number_text(std::string_view text) { AddText(JsonValue::Kind::Number, std::string(text)); }
  void string(std::string& text) { AddText(JsonValue::Kind::String, std::move(text)); }
  // Needs an open frame; the reader calls this only inside an object.
  void key(std::string& name) { open_.back().key = std::move(name); }
  void start_object() { Open(JsonValue::Kind::Object); }
  void start_array() { Open(JsonValue::Kind::Array); }
  void end_object() { Close(); }
  void end_array() { Close(); }

  JsonValue Finish() && { return std::move(root_); }

 private:
  struct Frame {
    JsonValue value;
    std::string key;  // the name of the member whose value comes next
  };

  void AddText(JsonValue::Kind kind, std::string text) {
    JsonValue v;
    v.kind_ = kind;
    v.text_ = std::move(text);
    Add(std::move(v));
  }

  // Puts a finished value into the innermost open container, or makes it the root when none is
  // open. Members are appended without a look at earlier names, so duplicates all stay, in order.
  void Add(JsonValue v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return;
    }
    Frame& top = open_.back();
    if (top.value.kind_ == JsonValue::Kind::Object) {
      top.value.members_.emplace_back(std::move(top.key), std::move(v));
      // A moved-from string has an unspecified content; clearing it gives the frame a known state
      // for the next name.
      top.key.clear();
    } else {
      top.value.items_.push_back(std::move(v));
    }
  }

  // An open container lives in its own frame and joins its parent only in Close, so nothing points
  // into a vector that may still grow.
  void Open(JsonValue::Kind kind) {
    open_.emplace_back();
    open_.back().value.kind_ = kind;
  }

  void Close() {
    // The value leaves the frame before the pop destroys it, and the pop comes before Add so that
    // Add sees the parent on top. In {"a":[1]} the ']' pops the array's frame, and Add then finds
    // the object with its key still "a".
    JsonValue v = std::move(open_.back().value);
    open_.pop_back();
    Add(std::move(v));
  }

  std::vector<Frame> open_;
  JsonValue root_;
};

// Receives the reader's values in document order and lays them on a tape.
// Decoded texts are never longer than their source, so the text buffer
// reserved at the source's size never moves.
class JsonTapeBuilder {
 public:
  static constexpr bool kKeepsTexts = true;

  explicit JsonTapeBuilder(std::size_t source_size) { tape_.texts_.reserve(source_size); }

  void null() { Add(JsonValue::Kind::Null, {}); }
  void boolean(bool value) {
    Add(JsonValue::Kind::Bool, {});
    tape_.nodes_.back().flag = value;
  }
  void number_text(std::string_view text) { Add(JsonValue::Kind::Number, text); }
  void string(std::string& text) { Add(JsonValue::Kind::String, text); }
  void key(std::string& name) {
    // The name goes into the text buffer before its value has an entry. One pending name is
    // enough: the value's own Add takes it, even for a container, before any nested key can
    // replace it.
    name_ = Keep(name);
    name_size_ = static_cast<std::uint32_t>(name.size());
  }
  void start_object() { Open(JsonValue::Kind::Object); }
  void start_array() { Open(JsonValue::Kind::Array); }
  void end_object() { Close(); }
  void end_array() { Close(); }

  JsonTape Finish() && { return std::move(tape_); }

 private:
  std::uint32_t Keep(std::string_view text) {
    const auto at = static_cast<std::uint32_t>(tape_.texts_.size());
    tape_.texts_.append(text);
    return at;
  }

  // Appends one entry in document order. `size` is the text length for a scalar but the number of
  // children for a container, which starts at 0 and grows here as children arrive.
  void Add(JsonValue::Kind kind, std::string_view text) {
    JsonTape::Entry e;
    e.kind = kind;
    if (!open_.empty()) {
      // This reference is good only until the push_back below, which may move the entries.
      JsonTape::Entry& parent = tape_.nodes_[open_.back()];
      ++parent.size;
      if (parent.kind == JsonValue::Kind::Object) {
        e.name = name_;
        e.name_size = name_size_;
      }
    }
    e.text = Keep(text);
    e.size = static_cast<std::uint32_t>(text.size());
    // `end` is the index just past this value and all it contains. That is final for a scalar;
    // Close overwrites it for a container. In [1,[2]] the entries 0 to 3 end at 4, 2, 4 and 4.
    e.end = static_cast<std::uint32_t>(tape_.nodes_.size() + 1);
    tape_.nodes_.push_back(e);
  }

  void Open(JsonValue::Kind kind) {
    Add(kind, {});
    // An index is kept, not a pointer, since the entries may move as the tape grows.
    open_.push_back(static_cast<std::uint32_t>(tape_.nodes_.size() - 1));
  }

  void Close() {
    tape_.nodes_[open_.back()].end = static_cast<std::uint32_t>(tape_.nodes_.size());
    open_.pop_back();
  }

  JsonTape tape_;
  std::vector<std::uint32_t> open_;
  std::uint32_t name_ = 0, name_size_ = 0;
};

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Keeps nothing: for texts that are only checked.
struct JsonChecker {
  static constexpr bool kKeepsTexts = false;
  void null() {}
  void boolean(bool) {}
  void number_text(std::string_view) {}
  void string(std::string&) {}
  void key(std::string&) {}
  void start_object() {}
  void start_array() {}
  void end_object() {}
  void end_array() {}
};

// Marks the bytes that Text can pass over without a closer look. Quotation marks, backslashes,
// control characters and bytes from 0x80 up are left out, as each needs its own handling.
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
  // A byte past the end reads as 0, which fits no range tested below, so a sequence cut short
  // gives length 0 without reading out of bounds.
  auto byte = [&](std::size_t i) -> unsigned { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0; };
  auto continuation = [&](std::size_t i) { return (byte(i) & 0xC0) == 0x80; };
  const unsigned lead = byte(at);
  if (lead >= 0xC2 && lead <= 0xDF) return continuation(at + 1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    const unsigned second = byte(at + 1);
    // The second byte's range shuts out the bad forms: after E0, anything below A0 would encode a
    // value under U+0800; after ED, anything above 9F would be a surrogate.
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

// Reads one JSON text by `rules` and hands its values to `sink` (a tree,
// a tape or nothing). The open arrays and objects are a stack of their own.
template <class Sink>
class Reader {
 public:
  // The text and the sink are referred to, not copied, so both must outlive the reader.
  Reader(std::string_view text, Sink& sink, JsonRules rules, JsonExtent extent)
      : text_(text), sink_(sink), rules_(rules), first_value_only_(extent == JsonExtent::FirstValue) {}

  // The outer loop runs when a value is due, the inner one after a value has ended. A comma leads
  // back to the outer loop; a closing bracket ends the container, itself a value, so the inner
  // loop goes round again. Start and end state is not reset, so a reader serves for one call.
  bool Read() {
    if (text_.starts_with(kByteOrderMark)) return Fail("byte-order mark");
    SkipSpace();
    for (;;) {
      // A value is due.
      if (pos_ >= text_.size()) return Fail("unexpected end of input");
      const char c = text_[pos_];
      bool closed = false;
      if (c == '{' || c == '[') {
        // Checked before the push: exactly kMaxJsonDepth containers may be open at once, and the
        // next bracket is refused.
        if (open_.size() >= kMaxJsonDepth) return Fail(fmt::format("nested deeper than {} levels", kMaxJsonDepth));
        const bool object = c == '{';
        ++pos_;
        open_.push_back(object);
        if (object) {
          sink_.start_object();
        } else {
          sink_.start_array();
        }
        SkipSpace();
        // Only here may a closing bracket come where a value or name could. After a comma it is
        // not looked for, so [1,] fails in Scalar and {"a":1,} in Key.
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
        // With no container open the outermost value is done. For FirstValue that is success
        // whatever follows; otherwise only the white space just skipped may come after it.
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

 private:
  // Both the position and `incomplete` come from `pos_`, so callers move it to the right place
  // first: to the offending byte, or to the end when the text was cut. For [1 2] it is 3, reported
  // as byte 4. It returns false so that callers can return its result directly.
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
    // The name must be handed over before the value is read, because a text value reuses the same
    // buffer.
    sink_.key(scratch_);
    return true;
  }

  // Needs `pos_` to be within the text, which Read has checked.
  bool Scalar() {
    const char c = text_[pos_];
    if (c == '"') {
      if (!Text(scratch_)) return false;
      sink_.string(scratch_);
      return true;
    }
    if (c == '-' || IsDigit(c)) return Number();
    // Nothing checks what follows a word: in "nullx" the null is read, and Read then trips over
    // the x.
    for (std::string_view word : {"true", "false", "null"}) {
      if (text_.substr(pos_, word.size()) != word) {
        // A text cut inside the word ends before its value does.
        if (pos_ + word.size() > text_.size() && word.starts_with(text_.substr(pos_))) {
          // For "tr" the text ends inside "true"; moving to the end makes Fail mark it incomplete.
          // "trx" is no prefix of a word and ends up as "expected a value".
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

  // Checks the grammar only and passes the digits on as written, so neither range nor precision
  // matters here.
  bool Number() {
    const std::size_t start = pos_;
    auto digits = [&] {
      const std::size_t from = pos_;
      while (pos_ < text_.size() && IsDigit(text_[pos_])) ++pos_;
      return pos_ > from;
    };
    auto at = [&](char c) { return pos_ < text_.size() && text_[pos_] == c; };
    if (at('-')) ++pos_;
    // A leading zero stands alone: in 012 the number is 0, and the 1 after it is left for Read,
    // which finds no separator there.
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
    // Plain and multi-byte characters are not copied singly but gathered into a run, which is
    // appended at an escape or at the closing mark. For a\nb that appends "a", then the newline
    // from Escape, then "b".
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
        // The run must go out before Escape appends its character, or the order would be wrong.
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
    // With enough bytes left for the whole sequence, the fault is in the bytes and not in the cut.
    // A text ending in E2 82 lacks one byte and counts as cut; one ending in E0 80 is short too,
    // but 80 can never follow E0.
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
    // The result lies between 0 and 0xFFFF, so -1 cannot be mistaken for a unit. "00e9" gives 14 *
    // 16 + 9 = 233.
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
    const std::size_t start = pos_;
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
      // Steps back so that the error names the letter after the backslash.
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
    char32_t c32 = static_cast<char32_t>(unit);
    if (unit >= 0xD800 && unit <= 0xDBFF && text_.substr(pos_, 2) == "\\u") {
      const int low = CodeUnit(pos_ + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        c32 = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
        pos_ += 6;
      }
    }
    // Tested outside the `if constexpr`, so a sink that keeps no texts refuses the same input. The
    // position goes back to the backslash for the message.
    if (c32 >= 0xD800 && c32 <= 0xDFFF && rules_ == JsonRules::Request) {
      pos_ = start;
      return Fail("unpaired surrogate in a \\u escape");
    }
    // A surrogate left alone becomes U+FFFD there.
    if constexpr (Sink::kKeepsTexts) common::AppendRune(out, c32);
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  Sink& sink_;
  const JsonRules rules_;
  const bool first_value_only_;  // whatever follows the first value is not read
  std::vector<bool> open_;       // per open container: an object?
  // Shared by names and text values, one at a time; Text clears it on entry.
  std::string scratch_;
};

Error Refusal(std::string message, bool incomplete) {
  if (incomplete) return Error::WithCause(std::move(message), ErrJsonIncomplete);
  return Error::New(std::move(message));
}

}  // namespace

Result<JsonValue> ParseJson(std::string_view text, JsonRules rules, JsonExtent extent) {
  JsonBuilder builder;
  Reader reader(text, builder, rules, extent);
  if (!reader.Read()) return Refusal(std::move(reader.error), reader.incomplete);
  return std::move(builder).Finish();
}

// Uses ParseJson's defaults, so Request rules hold and the whole text must be one value. An empty
// text is refused as incomplete, not taken as null.
Result<JsonValue> ParseObjectOrNull(std::string_view text) {
  auto doc = ParseJson(text);
  if (!doc) return doc.error();
  if (!doc->IsNull() && doc->kind() != JsonValue::Kind::Object) return Error::New("want an object");
  return doc;
}

// The size is checked before the builder reserves memory. Each entry and each kept byte uses up at
// least one source byte, so offsets and indexes stay below the limit of 2147483647 and the 32-bit
// casts lose nothing.
Result<JsonTape> ParseJsonTape(std::string_view text, JsonRules rules, JsonExtent extent) {
  // Places on the tape are 32 bits wide.
  if (text.size() >= std::numeric_limits<std::uint32_t>::max() / 2) return Error::New("invalid JSON: text too large");
  JsonTapeBuilder builder(text.size());
  Reader reader(text, builder, rules, extent);
  if (!reader.Read()) return Refusal(std::move(reader.error), reader.incomplete);
  return std::move(builder).Finish();
}

// Escapes, UTF-8 and depth are checked as in a parse, but no decoded text is collected.
Status ValidateJson(std::string_view text, JsonRules rules) {
  JsonChecker checker;
  Reader reader(text, checker, rules, JsonExtent::WholeText);
  if (!reader.Read()) return Refusal(std::move(reader.error), reader.incomplete);
  return {};
}

}  // namespace vesk::json
