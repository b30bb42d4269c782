#include "json/writer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "common/unicode.hpp"
#include "json/value.hpp"

namespace vesk::json {

using common::Error;
using common::Status;

namespace {

constexpr char kHex[] = "0123456789abcdef";

template <class T, class... Format>
void AppendChars(std::string& out, T value, Format... format) {
  std::array<char, 64> buf;
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, format...);
  // 64 bytes hold any int64 and any shortest double in either notation.
  if (ec != std::errc()) return;
  out.append(buf.data(), end);
}

// Lays the shortest digits of "-d.ddde+XX" out without exponent. Fixed
// notation of std::to_chars is no substitute: above 2^53 it prints the exact
// binary value (999999999999999868928) where the shortest digits padded with
// zeros (999999999999999900000) are what readers of our files expect.
std::string Positional(std::string_view sci) {
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  } else if (digits.size() <= static_cast<std::size_t>(exp) + 1) {
    out += digits;
    out.append(static_cast<std::size_t>(exp) + 1 - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(exp) + 1);
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(exp) + 1);
  }
  return out;
}

// Bytes that AppendJsonString must look at: controls, the quote, the
// backslash, everything beyond ASCII, and (when HTML escaping is on) < > &.
// Every other byte is copied as it is, so long plain runs skip the switch.
constexpr std::array<bool, 256> PlainBytes(bool escape_html) {
  std::array<bool, 256> plain{};
  for (int b = 0x20; b < 0x80; ++b) plain[b] = b != '"' && b != '\\';
  if (escape_html) plain['<'] = plain['>'] = plain['&'] = false;
  return plain;
}

// Constant-initialised, so that writers run during static initialisation see them too.
constexpr std::array<bool, 256> kPlainEscaped = PlainBytes(true);
constexpr std::array<bool, 256> kPlainUnescaped = PlainBytes(false);

}  // namespace

void AppendJsonString(std::string& out, std::string_view text, bool escape_html) {
  out.push_back('"');
  std::size_t start = 0;  // the bytes from here on still need copying as they are
  auto flush = [&](std::size_t upto) { out.append(text.substr(start, upto - start)); };
  const std::array<bool, 256>& plain = escape_html ? kPlainEscaped : kPlainUnescaped;
  for (std::size_t pos = 0; pos < text.size();) {
    auto b = static_cast<unsigned char>(text[pos]);
    if (plain[b]) {
      ++pos;
      continue;
    }
    if (b < 0x80) {
      const char* short_form = nullptr;
      switch (b) {
        case '"': short_form = "\\\""; break;
        case '\\': short_form = "\\\\"; break;
        case '\n': short_form = "\\n"; break;
        case '\r': short_form = "\\r"; break;
        case '\t': short_form = "\\t"; break;
        case '\b': short_form = "\\b"; break;
        case '\f': short_form = "\\f"; break;
        default: break;
      }
      bool html = escape_html && (b == '<' || b == '>' || b == '&');
      if (short_form == nullptr && b >= 0x20 && !html) {
        ++pos;
        continue;
      }
      flush(pos);
      if (short_form != nullptr) {
        out += short_form;
      } else {
        out += "\\u00";
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
      }
      start = ++pos;
      continue;
    }
    std::size_t size = 0;
    char32_t c = common::DecodeRune(text, pos, size);
    if (c == 0xFFFD && size == 1) {
      flush(pos);
      out += "\\ufffd";
      start = ++pos;
      continue;
    }
    // Line and paragraph separators end a line in JavaScript, so JSON
    // embedded in a script must not carry them raw.
    if (c == 0x2028 || c == 0x2029) {
      flush(pos);
      out += c == 0x2028 ? "\\u2028" : "\\u2029";
      pos += size;
      start = pos;
      continue;
    }
    pos += size;
  }
  flush(text.size());
  out.push_back('"');
}

std::string FormatJsonNumber(double value) {
  // NaN and the infinities have no JSON form; we write null rather than
  // failing the whole answer over one value.
  if (!std::isfinite(value)) return "null";
  std::string sci;
  AppendChars(sci, value, std::chars_format::scientific);
  double abs = std::fabs(value);
  if (abs == 0 || (abs >= 1e-6 && abs < 1e21)) return Positional(sci);
  // A two-digit negative exponent loses its leading zero ("1e-07" -> "1e-7");
  // positive exponents keep the form they have ("1e+21").
  std::size_t n = sci.size();
  if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') sci.erase(n - 2, 1);
  return sci;
}

std::string ErrorJson(std::string_view message) {
  JsonWriter w;
  w.BeginObject();
  w.Key("error");
  w.String(message);
  w.EndObject();
  return std::move(w).str();
}

JsonWriter::JsonWriter(JsonOptions options) : options_(std::move(options)) {}

void JsonWriter::NewLine() {
  if (options_.indent.empty()) return;
  out_.push_back('\n');
  for (std::size_t i = 0; i < stack_.size(); ++i) out_ += options_.indent;
}

void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (!top.empty) out_.push_back(',');
  top.empty = false;
  NewLine();
}

void JsonWriter::Key(std::string_view name) {
  // Same separator and line break as an array element; the value that
  // follows then goes straight after the colon.
  BeforeValue();
  AppendJsonString(out_, name, options_.escape_html);
  out_.push_back(':');
  if (!options_.indent.empty()) out_.push_back(' ');
  after_key_ = true;
}

void JsonWriter::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  stack_.push_back({true, true});
}

void JsonWriter::EndObject() {
  bool empty = stack_.empty() || stack_.back().empty;
  if (!stack_.empty()) stack_.pop_back();
  if (!empty) NewLine();
  out_.push_back('}');
}

void JsonWriter::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  stack_.push_back({false, true});
}

void JsonWriter::EndArray() {
  bool empty = stack_.empty() || stack_.back().empty;
  if (!stack_.empty()) stack_.pop_back();
  if (!empty) NewLine();
  out_.push_back(']');
}

void JsonWriter::String(std::string_view text) {
  BeforeValue();
  AppendJsonString(out_, text, options_.escape_html);
}

void JsonWriter::Int(std::int64_t value) {
  BeforeValue();
  AppendChars(out_, value);
}

void JsonWriter::Double(double value) {
  BeforeValue();
  out_ += FormatJsonNumber(value);
}

void JsonWriter::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
}

void JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
}

// The text goes in exactly as given, even in indented output: callers pass
// small compact fragments, and reindenting would mean parsing them again.
void JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  out_.append(json);
}

void AppendIndented(std::string& out, std::string_view text, std::string_view indent) {
  for (std::size_t start = 0;;) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.append(text.substr(start));
      return;
    }
    out.append(text.substr(start, nl + 1 - start));
    out.append(indent);
    start = nl + 1;
  }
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

}  // namespace vesk::json
