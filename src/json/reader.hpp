// The one JSON reader of the program, with a rule set for each kind of text:
//  - Request: request bodies and catalog files. A \u escape naming half of
//    a surrogate pair that stands alone is refused; numbers keep their
//    text, and a field that reads one refuses it when a double cannot hold
//    it, so one in a member that nothing reads does not refuse the text.
//  - Document: stored documents, kept as they came: any text the JSON
//    grammar allows (RFC 8259); an escaped lone surrogate reads as U+FFFD.
// Under both, texts must be UTF-8, nesting at most kMaxJsonDepth, and a
// byte-order mark is refused. The whole text must be one value (white
// space around it is fine), unless only its first value is read: whatever
// follows that value is then not read, so it may be anything.
//
// A refusal reads "invalid JSON: <what> at byte <n>", n counting from 1;
// one because the text ended inside its value has ErrJsonIncomplete as its
// cause. Nothing recurses on a text's nesting.
//
//   auto doc = ParseJson(body);
//   if (!doc) return doc.error();
#pragma once

#include <string_view>

#include "common/error.hpp"
#include "json/value.hpp"

namespace vesk::json {

enum class JsonRules { Request, Document };

enum class JsonExtent {
  WholeText,   // one value and white space
  FirstValue,  // the first value; what follows it is not read
};

// Reads `text` into a tree.
common::Result<JsonValue> ParseJson(std::string_view text, JsonRules rules = JsonRules::Request,
                                    JsonExtent extent = JsonExtent::WholeText);
// Reads a request body that must be an object, or null for one that gives
// no member; any other value is refused with "want an object".
common::Result<JsonValue> ParseObjectOrNull(std::string_view text);
// Reads `text` onto a tape, for large texts read once.
common::Result<JsonTape> ParseJsonTape(std::string_view text, JsonRules rules = JsonRules::Request,
                                       JsonExtent extent = JsonExtent::WholeText);
// Success exactly when ParseJson would take `text`, without building the
// value: for large texts that are only checked.
common::Status ValidateJson(std::string_view text, JsonRules rules = JsonRules::Request);

// The cause of a refusal because the text ended before its value did.
extern const common::Error ErrJsonIncomplete;

}  // namespace vesk::json
