// A zip archive built in memory, every entry deflated and stamped
// 2000-01-01 00:00:00, so that the same entries always give the same bytes.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace vesk::xlsx {

// DOS date of 2000-01-01 (years from 1980 in bits 9-15, month, day) and time 00:00:00.
inline constexpr unsigned kZipDosDate = 0x2821;
inline constexpr unsigned kZipDosTime = 0;

class ZipWriter {
 public:
  // The archive grows in blocks of `blockBytes`, joined when it is taken.
  explicit ZipWriter(std::size_t blockBytes = std::size_t{1} << 20);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Adds one entry holding `data`. The error carries only the cause; the
  // caller names the entry.
  common::Status Add(std::string_view name, std::string_view data);
  // Starts an entry whose data follows in any number of Write calls and ends
  // with CloseEntry; the bytes are those of one Add of the whole data. On a
  // failure of Write the entry is closed.
  common::Status OpenEntry(std::string_view name);
  common::Status Write(std::string_view data);
  common::Status CloseEntry();
  // Writes the central directory; the archive is complete in Bytes() afterwards.
  common::Status Close();
  // A copy of the archive so far.
  std::string Bytes() const;
  // The archive so far, leaving the writer empty.
  std::string Take();

 private:
  struct Memory;
  std::unique_ptr<Memory> memory_;
  void* zip_ = nullptr;
};

}  // namespace vesk::xlsx
