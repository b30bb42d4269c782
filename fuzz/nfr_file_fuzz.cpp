// The Security NFR catalog file reader over arbitrary bytes. What it accepts
// and can write must read back to the same file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "nfrfile/nfrfile.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vesk::nfrfile;
  auto file = ReadBytes(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!file) return 0;
  auto written = Marshal(*file);
  if (!written) return 0;
  auto again = ReadBytes(*written);
  if (!again) std::abort();  // our own output refused
  auto rewritten = Marshal(*again);
  if (!rewritten || *rewritten != *written) std::abort();  // the round trip changed the file
  return 0;
}
