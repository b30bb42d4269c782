#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "xlsx/zip_internal.hpp"

namespace vesk::xlsx {

// minizip writes through this table: the archive grows in blocks of 1 MiB,
// and the seek back that fills in each local header's sizes overwrites bytes
// in place, so no data descriptors are needed. Blocks, not one growing
// string: a string that doubles copies what it holds each time and touches
// twice the memory, which for a large workbook costs more than its deflating
// leaves room for; the archive is joined once, at its final size.
struct ZipWriter::Memory {
  explicit Memory(std::size_t blockBytes) : kBlock(blockBytes) {}
  const std::size_t kBlock;
  std::vector<std::unique_ptr<char[]>> blocks;
  std::size_t size = 0;
  std::size_t pos = 0;

  std::string Joined() const {
    std::string out;
    out.reserve(size);
    for (std::size_t off = 0, i = 0; off < size; off += kBlock, ++i)
      out.append(blocks[i].get(), std::min(kBlock, size - off));
    return out;
  }

  static voidpf Open(voidpf opaque, const void*, int) { return opaque; }

  static uLong Read(voidpf, voidpf, void*, uLong) { return 0; }

  static uLong Write(voidpf, voidpf stream, const void* buf, uLong size) {
    auto* m = static_cast<Memory*>(stream);
    const auto* p = static_cast<const char*>(buf);
    for (std::size_t left = size; left > 0;) {
      const std::size_t block = m->pos / m->kBlock;
      const std::size_t at = m->pos % m->kBlock;
      while (m->blocks.size() <= block) m->blocks.push_back(std::make_unique_for_overwrite<char[]>(m->kBlock));
      const std::size_t n = std::min(left, m->kBlock - at);
      std::memcpy(m->blocks[block].get() + at, p, n);
      p += n;
      left -= n;
      m->pos += n;
    }
    m->size = std::max(m->size, m->pos);
    return size;
  }

  static ZPOS64_T Tell(voidpf, voidpf stream) { return static_cast<Memory*>(stream)->pos; }

  static long Seek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    auto* m = static_cast<Memory*>(stream);
    ZPOS64_T base = 0;
    switch (origin) {
      case ZLIB_FILEFUNC_SEEK_SET: base = 0; break;
      case ZLIB_FILEFUNC_SEEK_CUR: base = m->pos; break;
      case ZLIB_FILEFUNC_SEEK_END: base = m->size; break;
      default: return -1;
    }
    if (base + offset > m->size) return -1;
    m->pos = static_cast<std::size_t>(base + offset);
    return 0;
  }

  static int Close(voidpf, voidpf) { return 0; }

  static int Error(voidpf, voidpf) { return 0; }
};

namespace {

common::Error ZipError(int code) {
  switch (code) {
    case ZIP_ERRNO: return common::Error::New("zip: write error");
    case ZIP_PARAMERROR: return common::Error::New("zip: invalid parameter");
    case ZIP_BADZIPFILE: return common::Error::New("zip: bad archive");
    case ZIP_INTERNALERROR: return common::Error::New("zip: internal error");
    default: return common::Error::New("zip: error " + std::to_string(code));
  }
}

}  // namespace

ZipWriter::ZipWriter(std::size_t blockBytes) : memory_(std::make_unique<Memory>(std::max<std::size_t>(blockBytes, 1))) {
  zlib_filefunc64_def io{};
  io.zopen64_file = Memory::Open;
  io.zread_file = Memory::Read;
  io.zwrite_file = Memory::Write;
  io.ztell64_file = Memory::Tell;
  io.zseek64_file = Memory::Seek;
  io.zclose_file = Memory::Close;
  io.zerror_file = Memory::Error;
  io.opaque = memory_.get();
  // The path is only handed back to Open, which ignores it.
  zip_ = zipOpen2_64("memory", APPEND_STATUS_CREATE, nullptr, &io);
}

ZipWriter::~ZipWriter() {
  if (zip_ != nullptr) zipClose(zip_, nullptr);
}

common::Status ZipWriter::Add(std::string_view name, std::string_view data) {
  if (auto s = OpenEntry(name); !s) return s;
  if (auto s = Write(data); !s) return s;
  return CloseEntry();
}

common::Status ZipWriter::OpenEntry(std::string_view name) {
  if (zip_ == nullptr) return common::Error::New("zip: archive is not open");
  zip_fileinfo info{};
  // A DOS date-time is local time with no zone, so giving it directly keeps
  // the stamp the same on every machine.
  info.dosDate = (kZipDosDate << 16) | kZipDosTime;
  const std::string entry(name);
  const int rc = zipOpenNewFileInZip64(zip_, entry.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                       Z_DEFAULT_COMPRESSION, 0);
  if (rc != ZIP_OK) return ZipError(rc);
  return common::Ok();
}

common::Status ZipWriter::Write(std::string_view data) {
  if (zip_ == nullptr) return common::Error::New("zip: archive is not open");
  // minizip takes unsigned lengths; feed large parts in pieces. Deflate's
  // output does not depend on how its input is cut.
  constexpr std::size_t kChunk = 1u << 30;
  for (std::size_t off = 0; off < data.size(); off += kChunk) {
    const std::size_t n = std::min(kChunk, data.size() - off);
    const int rc = zipWriteInFileInZip(zip_, data.data() + off, static_cast<unsigned>(n));
    if (rc != ZIP_OK) {
      zipCloseFileInZip(zip_);
      return ZipError(rc);
    }
  }
  return common::Ok();
}

common::Status ZipWriter::CloseEntry() {
  if (zip_ == nullptr) return common::Error::New("zip: archive is not open");
  const int rc = zipCloseFileInZip(zip_);
  if (rc != ZIP_OK) return ZipError(rc);
  return common::Ok();
}

common::Status ZipWriter::Close() {
  if (zip_ == nullptr) return common::Error::New("zip: archive is not open");
  const int rc = zipClose(zip_, nullptr);
  zip_ = nullptr;
  if (rc != ZIP_OK) return ZipError(rc);
  return common::Ok();
}

std::string ZipWriter::Bytes() const { return memory_->Joined(); }

std::string ZipWriter::Take() {
  std::string bytes = memory_->Joined();
  memory_->blocks.clear();
  memory_->size = 0;
  memory_->pos = 0;
  return bytes;
}

}  // namespace vesk::xlsx
