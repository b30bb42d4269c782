// The floor of every benchmark that writes a workbook: raw deflate of its
// parts at level 6, as the zip entries hold them.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <string>
#include <vector>

namespace vesk::bench {

// The compressed size of `parts`, each deflated on its own.
inline std::size_t Deflate(const std::vector<std::string>& parts) {
  std::size_t total = 0;
  std::vector<unsigned char> out(std::size_t{1} << 16);
  for (const auto& part : parts) {
    z_stream z{};
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(part.data()));
    z.avail_in = static_cast<uInt>(part.size());
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      rc = deflate(&z, Z_FINISH);
      total += out.size() - z.avail_out;
    }
    deflateEnd(&z);
  }
  return total;
}

}  // namespace vesk::bench
