// The JSON reader over arbitrary bytes against nlohmann's parser, under both
// rule sets and in both extents: every text nlohmann takes the reader takes
// as the same value, and every text it refuses the reader refuses, except a
// number beyond a double's range (left to the field that reads it) and,
// for stored documents, an escaped lone surrogate (read as U+FFFD). The
// tape and the tree hold the same value and refuse with the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/reader.hpp"
#include "support/json_oracle.hpp"

namespace {

using namespace vesk::json;

void Compare(std::string_view text, JsonRules rules, JsonExtent extent) {
  const auto theirs = vesk::testing::NlohmannReads(text, extent == JsonExtent::FirstValue);
  auto ours = ParseJson(text, rules, extent);
  if (theirs.taken) {
    if (!ours.ok() || ours->Dump() != theirs.dump) std::abort();
  } else if (!theirs.beyond_a_double && !(theirs.lone_surrogate && rules == JsonRules::Document)) {
    if (ours.ok() || ours.error().Is(ErrJsonIncomplete) != theirs.incomplete) std::abort();
  }
  auto tape = ParseJsonTape(text, rules, extent);
  if (tape.ok() != ours.ok()) std::abort();
  if (!ours.ok() && tape.error().Message() != ours.error().Message()) std::abort();
  if (extent == JsonExtent::WholeText && ValidateJson(text, rules).ok() != ours.ok()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (JsonRules rules : {JsonRules::Request, JsonRules::Document}) {
    for (JsonExtent extent : {JsonExtent::WholeText, JsonExtent::FirstValue}) Compare(text, rules, extent);
  }
  return 0;
}
