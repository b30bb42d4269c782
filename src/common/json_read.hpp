// JSON reading with the system's rules, on top of nlohmann-json (stored
// documents by the JSON grammar alone, with a reader of our own):
//  - the whole text must be one value (white space around it is fine; a
//    byte-order mark or anything after the value is an error);
//  - members are kept in document order, duplicates included, and looked up
//    without regard to letter case, the later occurrence winning;
//  - numbers keep their text, so 3.0 and 3e0 are not whole numbers;
//  - reading a value of the wrong JSON type is an error; null reads as
//    "leave the field as it was";
//  - nothing recurses on a document's nesting (reading, writing, copying,
//    freeing): a deep document costs heap, never stack, so it fits the
//    1 MiB stack of a thread on Windows.
//
//   auto doc = ParseJson(body);
//   if (!doc) return doc.error();
//   std::string name; int64_t weight = 3;
//   if (auto s = ReadMember(*doc, "name", name); !s) return s.error();
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace vesk::common {

class JsonValue {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };

  JsonValue() = default;
  // Copies and frees walk the tree with a stack of their own.
  JsonValue(const JsonValue& other) : JsonValue(Shallow{}, other) {
    if (other.HasChildren()) CopyChildren(other);
  }
  JsonValue(JsonValue&& other) noexcept = default;
  JsonValue& operator=(const JsonValue& other);
  JsonValue& operator=(JsonValue&& other) noexcept;
  ~JsonValue() {
    if (HasChildren()) FreeChildren();
  }

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::Null; }

  bool AsBool() const { return bool_; }
  // The number as written in the document ("3", "-2.5", "1e3").
  const std::string& NumberText() const { return text_; }
  const std::string& AsString() const { return text_; }
  const std::vector<JsonValue>& Items() const { return items_; }
  const std::vector<std::pair<std::string, JsonValue>>& Members() const { return members_; }

  // The last member whose name equals `name` under simple case folding, or null.
  const JsonValue* Find(std::string_view name) const;

  // The value written back as compact JSON (members in document order).
  std::string Dump() const;

 private:
  friend class JsonBuilder;
  struct Shallow {};

 public:
  // The kind and scalar of `from`, without its children; only this class
  // can name the tag.
  JsonValue(Shallow, const JsonValue& from) : kind_(from.kind_), bool_(from.bool_), text_(from.text_) {}

 private:
  void CopyChildren(const JsonValue& other);
  void FreeChildren() noexcept;
  // The child of `v` at `index`, counting items before members.
  static JsonValue& Child(JsonValue& v, std::size_t index);
  static const JsonValue& Child(const JsonValue& v, std::size_t index);
  std::size_t Children() const { return items_.size() + members_.size(); }
  bool HasChildren() const { return !items_.empty() || !members_.empty(); }

  Kind kind_ = Kind::Null;
  bool bool_ = false;
  std::string text_;
  std::vector<JsonValue> items_;
  std::vector<std::pair<std::string, JsonValue>> members_;
};

class JsonWriter;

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
[[nodiscard]] Status WriteJsonValue(JsonWriter& writer, const JsonValue& value, JsonLayout layout);

// The kind of a value as error messages name it: "null", "true or false",
// "number", "text", "list", "object".
std::string_view JsonKindName(JsonValue::Kind kind);

// The deepest nesting of arrays and objects that a reader takes.
inline constexpr std::size_t kMaxJsonDepth = 10000;

// Parses one whole JSON text. The error message names the problem and its place.
// A number beyond a double's range and an escaped half of a surrogate pair
// standing alone are refused.
Result<JsonValue> ParseJson(std::string_view text);

// Parses one whole JSON text by the JSON grammar alone (RFC 8259), for
// documents that are kept as they came: every number is taken with its text,
// also one beyond a double's range, and an escaped half of a surrogate pair
// that stands alone reads as U+FFFD. Texts must be UTF-8, nesting at most
// kMaxJsonDepth.
Result<JsonValue> ParseJsonDocument(std::string_view text);
// Success exactly when ParseJsonDocument would take `text`, without building
// the value: for large texts that are only checked.
Status ValidateJsonDocument(std::string_view text);

// Parses the first JSON value of `text` (white space before it is fine);
// whatever follows that value is not read, so it may be anything. A text
// that ends inside the value fails with ErrJsonIncomplete as the cause.
Result<JsonValue> ParseFirstJson(std::string_view text);
// The cause of a parse failure because the text ended before its value did.
extern const Error ErrJsonIncomplete;

// One JSON value read into two blocks, for large texts read once: its nodes
// in document order, and every text, number and member name decoded into one
// buffer. Nodes are views of the tape, valid while it lives; nothing is
// allocated per value.
class JsonTape {
 private:
  struct Entry {
    std::uint32_t name = 0, name_size = 0;  // a member's name in `texts_`
    std::uint32_t text = 0;                 // a scalar's text in `texts_`
    std::uint32_t size = 0;                 // the scalar text's bytes; a container's children
    std::uint32_t end = 0;                  // the node after this one and its children
    JsonValue::Kind kind = JsonValue::Kind::Null;
    bool flag = false;
  };

 public:
  class Node {
   public:
    JsonValue::Kind kind() const { return at().kind; }
    bool IsNull() const { return kind() == JsonValue::Kind::Null; }
    bool AsBool() const { return at().flag; }
    // A text decoded, or a number as written.
    std::string_view Text() const { return tape_->Slice(at().text, at().size); }
    // The name of a member, as decoded.
    std::string_view Name() const { return tape_->Slice(at().name, at().name_size); }
    // The items of an array or the members of an object.
    std::size_t Children() const { return IsContainer() ? at().size : 0; }
    // The first child of an array or an object; then each next one.
    Node FirstChild() const { return {tape_, index_ + 1}; }
    Node Next() const { return {tape_, at().end}; }
    // The last member whose name equals `name` under simple case folding.
    std::optional<Node> Find(std::string_view name) const;

   private:
    friend class JsonTape;
    Node(const JsonTape* tape, std::uint32_t index) : tape_(tape), index_(index) {}
    bool IsContainer() const { return kind() == JsonValue::Kind::Array || kind() == JsonValue::Kind::Object; }
    const Entry& at() const { return tape_->nodes_[index_]; }
    const JsonTape* tape_;
    std::uint32_t index_;
  };

  Node Root() const { return {this, 0}; }

 private:
  friend class JsonTapeBuilder;
  std::string_view Slice(std::uint32_t from, std::uint32_t size) const { return {texts_.data() + from, size}; }
  std::vector<Entry> nodes_;
  std::string texts_;
};

// ParseFirstJson into a tape, with its verdicts and messages.
Result<JsonTape> ParseFirstJsonTape(std::string_view text);

// Type-checked reads of one value. Null leaves `out` unchanged. A wrong type
// gives an error naming `what` and the expected type.
Status ReadValue(const JsonValue& v, std::string_view what, std::string& out);
Status ReadValue(const JsonValue& v, std::string_view what, bool& out);
// A whole number in the range of int64 written without fraction or exponent.
Status ReadValue(const JsonValue& v, std::string_view what, std::int64_t& out);
Status ReadValue(const JsonValue& v, std::string_view what, double& out);
Status ReadValue(const JsonValue& v, std::string_view what, std::vector<std::string>& out);
// The same reads of a node on a tape.
Status ReadValue(const JsonTape::Node& v, std::string_view what, std::string& out);
Status ReadValue(const JsonTape::Node& v, std::string_view what, std::int64_t& out);
Status ReadValue(const JsonTape::Node& v, std::string_view what, double& out);

// Refuses a text that holds a NUL character, with the error
// `json: "<what>" holds a NUL character` (`what` quoted as %q quotes). PostgreSQL
// cannot store a NUL in a text (libpq would cut the text there), so the
// readers of stored texts refuse one on every engine.
Status CheckNoNUL(std::string_view text, std::string_view what);

// Reads member `name` of object `obj` when present (see Find); absent leaves
// `out` unchanged. `obj` must be an object.
template <class T>
Status ReadMember(const JsonValue& obj, std::string_view name, T& out) {
  const JsonValue* v = obj.Find(name);
  if (v == nullptr) return {};
  return ReadValue(*v, name, out);
}
template <class T>
Status ReadMember(const JsonTape::Node& obj, std::string_view name, T& out) {
  auto v = obj.Find(name);
  if (!v) return {};
  return ReadValue(*v, name, out);
}

}  // namespace vesk::common
