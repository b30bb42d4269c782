/*
 * Parses a zip archive held in memory, starting from the 22-byte record at its end, which gives
 * the entry count and the offset of the central directory. ReadZip walks that directory and
 * follows each entry's offset to its local header and the packed bytes behind it. Cursor does the
 * reading, Inflate unpacks, and ZipPart looks up one entry by name on top of ReadZip. A checksum
 * mismatch is only recorded in the entry and does not reject the archive.
 */
#include "xlsx/zip_reader.hpp"

#include <zlib.h>

namespace vesk::xlsx::testing {
namespace {

struct Cursor {
  std::string_view bytes;
  std::size_t pos = 0;
  // Stays false once a read runs past the end, so a caller can make a run of reads and test it
  // once afterwards.
  bool ok = true;

  std::uint32_t Read(int width) {
    if (pos + static_cast<std::size_t>(width) > bytes.size()) {
      ok = false;
      return 0;
    }
    std::uint32_t v = 0;
    // Goes from the last byte to the first because zip fields are little-endian: 50 4b 05 06 gives
    // 0x06054b50.
    for (int i = width - 1; i >= 0; --i)
      v = (v << 8) | static_cast<unsigned char>(bytes[pos + static_cast<std::size_t>(i)]);
    pos += static_cast<std::size_t>(width);
    return v;
  }
  std::uint16_t U16() { return static_cast<std::uint16_t>(Read(2)); }
  std::uint32_t U32() { return Read(4); }
  std::string_view Take(std::size_t n) {
    if (pos + n > bytes.size()) {
      ok = false;
      return {};
    }
    auto s = bytes.substr(pos, n);
    pos += n;
    return s;
  }
};

std::optional<std::string> Inflate(std::string_view in, std::size_t size) {
  std::string out(size, '\0');
  z_stream z{};
  // Negative window bits select raw deflate, since zip entries carry no zlib header or trailer.
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&z, Z_FINISH);
  inflateEnd(&z);
  // The stream must end exactly when the buffer is full, so a wrong size in either direction
  // fails.
  if (rc != Z_STREAM_END || z.avail_out != 0) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::vector<ZipEntry>> ReadZip(std::string_view archive) {
  constexpr std::size_t kEndSize = 22;  // end of central directory, no comment
  if (archive.size() < kEndSize) return std::nullopt;
  Cursor end{archive, archive.size() - kEndSize};
  if (end.U32() != 0x06054b50) return std::nullopt;
  end.Take(6);
  const std::uint16_t count = end.U16();
  end.U32();
  const std::uint32_t dirOffset = end.U32();

  std::vector<ZipEntry> entries;
  Cursor dir{archive, dirOffset};
  for (std::uint16_t i = 0; i < count; ++i) {
    ZipEntry e;
    if (dir.U32() != 0x02014b50) return std::nullopt;
    dir.U16();  // version made by
    dir.U16();  // version needed
    ZipHeader& c = e.central;
    c.flags = dir.U16();
    c.method = dir.U16();
    c.time = dir.U16();
    c.date = dir.U16();
    c.crc = dir.U32();
    c.compressed = dir.U32();
    c.size = dir.U32();
    const std::uint16_t nameLen = dir.U16();
    c.extra = dir.U16();
    const std::uint16_t commentLen = dir.U16();
    dir.Take(8);  // disk, internal and external attributes
    const std::uint32_t localOffset = dir.U32();
    e.name = std::string(dir.Take(nameLen));
    // Steps over the variable-length tail, leaving the cursor at the next directory header.
    dir.Take(c.extra + commentLen);
    if (!dir.ok) return std::nullopt;

    Cursor local{archive, localOffset};
    if (local.U32() != 0x04034b50) return std::nullopt;
    local.U16();
    ZipHeader& l = e.local;
    l.flags = local.U16();
    l.method = local.U16();
    l.time = local.U16();
    l.date = local.U16();
    l.crc = local.U32();
    l.compressed = local.U32();
    l.size = local.U32();
    const std::uint16_t localNameLen = local.U16();
    l.extra = local.U16();
    if (local.Take(localNameLen) != e.name) return std::nullopt;
    local.Take(l.extra);
    // The length comes from the central header; the local sizes are only stored for the caller.
    const std::string_view packed = local.Take(c.compressed);
    if (!local.ok) return std::nullopt;
    if (c.method == 8) {
      auto data = Inflate(packed, c.size);
      if (!data) return std::nullopt;
      e.data = std::move(*data);
    } else {
      e.data = std::string(packed);
    }
    e.crc_ok = crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())) == c.crc;
    entries.push_back(std::move(e));
  }
  return entries;
}

std::optional<std::string> ZipPart(std::string_view archive, std::string_view name) {
  auto entries = ReadZip(archive);
  if (!entries) return std::nullopt;
  for (auto& e : *entries) {
    // With duplicate names the first in directory order wins.
    if (e.name == name) return std::move(e.data);
  }
  return std::nullopt;
}

}  // namespace vesk::xlsx::testing
