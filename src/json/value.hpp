// A JSON value as read, in two forms, and the type-checked reads of its fields:
//  - `JsonValue`, a tree: members kept in document order, duplicates
//    included, and looked up without regard to letter case, the later
//    occurrence winning; copied, moved and freed with stacks of its own, so
//    a deep document costs heap, never stack (it fits the 1 MiB stack of a
//    thread on Windows);
//  - `JsonTape`, the same value laid out in two blocks (its nodes in
//    document order, every text in one buffer), for a large text read once;
//  - numbers keep their text in both until a field reads them, so 3.0 and
//    3e0 are not whole numbers and a number that a double cannot hold is
//    refused only where a field reads one;
//  - reading a value of the wrong JSON type is an error; null reads as
//    "leave the field as it was".
//
//   std::string name; int64_t weight = 3;
//   if (auto s = ReadMember(*doc, "name", name); !s) return s.error();
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace vesk::json {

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

// One JSON value in two blocks: its nodes in document order, and every
// text, number and member name decoded into one buffer. Nodes are views of
// the tape, valid while it lives; nothing is allocated per value.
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

// The kind of a value as error messages name it: "null", "true or false",
// "number", "text", "list", "object".
std::string_view JsonKindName(JsonValue::Kind kind);

// The deepest nesting of arrays and objects that a reader takes.
inline constexpr std::size_t kMaxJsonDepth = 10000;

// Type-checked reads of one value. Null leaves `out` unchanged. A wrong type
// gives an error naming `what` and the expected type.
common::Status ReadValue(const JsonValue& v, std::string_view what, std::string& out);
common::Status ReadValue(const JsonValue& v, std::string_view what, bool& out);
// A whole number in the range of int64 written without fraction or exponent.
common::Status ReadValue(const JsonValue& v, std::string_view what, std::int64_t& out);
// Any number a double holds; one too small for a double reads as zero.
common::Status ReadValue(const JsonValue& v, std::string_view what, double& out);
common::Status ReadValue(const JsonValue& v, std::string_view what, std::vector<std::string>& out);
// The same reads of a node on a tape.
common::Status ReadValue(const JsonTape::Node& v, std::string_view what, std::string& out);
common::Status ReadValue(const JsonTape::Node& v, std::string_view what, std::int64_t& out);
common::Status ReadValue(const JsonTape::Node& v, std::string_view what, double& out);

// Refuses a text that holds a NUL character, with the error
// `json: "<what>" holds a NUL character` (`what` quoted as %q quotes). PostgreSQL
// cannot store a NUL in a text (libpq would cut the text there), so the
// readers of stored texts refuse one on every engine.
common::Status CheckNoNUL(std::string_view text, std::string_view what);

// Reads member `name` of object `obj` when present (see Find); absent leaves
// `out` unchanged. `obj` must be an object.
template <class T>
common::Status ReadMember(const JsonValue& obj, std::string_view name, T& out) {
  const JsonValue* v = obj.Find(name);
  if (v == nullptr) return {};
  return ReadValue(*v, name, out);
}
template <class T>
common::Status ReadMember(const JsonTape::Node& obj, std::string_view name, T& out) {
  auto v = obj.Find(name);
  if (!v) return {};
  return ReadValue(*v, name, out);
}

}  // namespace vesk::json
