// Reads back a zip archive written in memory, independently of the writer:
// the header fields of each entry as both headers give them, and its inflated data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::xlsx::testing {

struct ZipHeader {
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint16_t time = 0;
  std::uint16_t date = 0;
  std::uint32_t crc = 0;
  std::uint32_t compressed = 0;
  std::uint32_t size = 0;
  std::uint16_t extra = 0;  // length of the extra field
};

struct ZipEntry {
  std::string name;
  ZipHeader local;
  ZipHeader central;
  std::string data;  // inflated
  bool crc_ok = false;
};

// The entries in central-directory order; nullopt when the archive is malformed.
std::optional<std::vector<ZipEntry>> ReadZip(std::string_view archive);

// The inflated data of entry `name`, or nullopt.
std::optional<std::string> ZipPart(std::string_view archive, std::string_view name);

}  // namespace vesk::xlsx::testing
