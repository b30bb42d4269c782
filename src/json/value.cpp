#include "json/value.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <tuple>

#include "common/text.hpp"
#include "common/unicode.hpp"
#include "json/writer.hpp"

namespace vesk::json {

using common::Error;
using common::Status;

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

std::string_view TextOf(const JsonValue& v) {
  return v.kind() == JsonValue::Kind::Number ? v.NumberText() : v.AsString();
}
std::string_view TextOf(const JsonTape::Node& v) { return v.Text(); }

}  // namespace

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
    if (common::EqualFold(it->first, name)) return &it->second;
  }
  return nullptr;
}

std::optional<JsonTape::Node> JsonTape::Node::Find(std::string_view name) const {
  std::optional<Node> found;
  if (kind() != JsonValue::Kind::Object) return found;
  Node member = FirstChild();
  for (std::size_t i = 0; i < Children(); ++i, member = member.Next()) {
    if (common::EqualFold(member.Name(), name)) found = member;
  }
  return found;
}

std::string JsonValue::Dump() const {
  JsonWriter w(JsonOptions{.escape_html = false, .indent = {}});
  WriteJsonValue(w, *this);
  return std::move(w).str();
}

Status CheckNoNUL(std::string_view text, std::string_view what) {
  if (text.find('\0') == std::string_view::npos) return {};
  return Error::New(fmt::format("json: {} holds a NUL character", common::Quote(what)));
}

namespace {

// Whether a number that from_chars cannot hold lies below a double's range
// rather than beyond it: its value rounds to zero.
bool TooSmallForADouble(std::string_view text) {
  const double value = std::strtod(std::string(text).c_str(), nullptr);
  return !std::isinf(value);
}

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
    if (!TooSmallForADouble(text)) {
      return Error::New(fmt::format("json: \"{}\" must be a number within a double's range, not {}", what, text));
    }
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

Status ReadValue(const JsonTape::Node& v, std::string_view what, std::int64_t& out) { return ReadWhole(v, what, out); }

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

}  // namespace vesk::json
