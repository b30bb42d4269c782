// The requirement catalog file reader over arbitrary bytes. What it accepts
// must write out and read back to the same file: the export of an imported
// catalog is what the next import reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "requirementfile/requirementfile.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vesk::requirementfile;
  auto file = ReadBytes(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!file) return 0;
  std::string written = Marshal(*file);
  auto again = ReadBytes(written);
  if (!again) std::abort();                      // our own output refused
  if (Marshal(*again) != written) std::abort();  // the round trip changed the file
  return 0;
}
