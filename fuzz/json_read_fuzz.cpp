// ParseJson over arbitrary bytes against nlohmann's parser alone: ParseJson
// reads most texts with a reader of its own, and whichever reader takes a
// text, the verdict, the message and the tree must be nlohmann's.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json_read.hpp"
#include "common/json_read_internal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vesk::common;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ours = ParseJson(text);
  auto theirs = ParseJsonThroughNlohmann(text);
  if (ours.ok() != theirs.ok()) std::abort();
  if (!ours.ok()) {
    if (ours.error().Message() != theirs.error().Message()) std::abort();
    return 0;
  }
  if (ours->kind() != theirs->kind() || ours->Dump() != theirs->Dump()) std::abort();
  return 0;
}
