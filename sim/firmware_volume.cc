#include "sim/firmware_volume.h"

namespace sim {
namespace {

constexpr uint32_t kFileHeaderSize = 24;
constexpr uint32_t kLargeFileHeaderSize = 32;
constexpr uint8_t kFfsAttribLargeFile = 0x01;
constexpr uint32_t kMaxFiles = 0x10000;
constexpr uint32_t kMaxSections = 0x10000;

uint32_t Le(const uint8_t* b, unsigned n) {
  uint32_t v = 0;
  for (unsigned i = 0; i < n; ++i) v |= static_cast<uint32_t>(b[i]) << (8 * i);
  return v;
}

pei::Guid GuidFrom(const uint8_t* b) {
  pei::Guid g{};
  g.data1 = Le(b, 4);
  g.data2 = static_cast<uint16_t>(Le(b + 4, 2));
  g.data3 = static_cast<uint16_t>(Le(b + 6, 2));
  for (unsigned i = 0; i < 8; ++i) g.data4[i] = b[8 + i];
  return g;
}

uint32_t Align(uint32_t v, uint32_t a) { return (v + a - 1) & ~(a - 1); }

}  // namespace

std::optional<uint32_t> VolumeLength(const ByteReader& read, uint32_t volume) {
  uint8_t h[0x38];
  if (volume > 0xFFFFFFFFu - sizeof h) return std::nullopt;
  read(volume, h, sizeof h);
  if (Le(h + 0x28, 4) != kFvSignature) return std::nullopt;
  const uint32_t length_hi = Le(h + 0x24, 4);
  const uint32_t length = Le(h + 0x20, 4);
  const uint32_t header_length = Le(h + 0x30, 2);
  if (length_hi != 0 || length > kMaxVolumeLength || header_length < sizeof h ||
      header_length > length || length > 0xFFFFFFFFu - volume) {
    return std::nullopt;
  }
  return length;
}

void ForEachFile(const ByteReader& read, uint32_t volume,
                 const std::function<bool(const FfsFile&)>& visit) {
  const std::optional<uint32_t> length = VolumeLength(read, volume);
  if (!length) return;
  uint8_t h[0x38];
  read(volume, h, sizeof h);
  uint32_t offset = Le(h + 0x30, 2);
  const uint32_t ext_offset = Le(h + 0x34, 2);
  if (ext_offset != 0) {
    // Files follow the extended header (its size is the word at +16).
    uint8_t ext[20];
    if (uint64_t{ext_offset} + sizeof ext > *length) return;
    read(volume + ext_offset, ext, sizeof ext);
    const uint32_t ext_size = Le(ext + 16, 4);
    if (ext_size > *length - ext_offset) return;
    offset = ext_offset + ext_size;
  }
  for (uint32_t count = 0; count < kMaxFiles; ++count) {
    offset = Align(offset, 8);
    if (offset > *length || *length - offset < kFileHeaderSize) return;
    uint8_t f[kLargeFileHeaderSize];
    read(volume + offset, f, kFileHeaderSize);
    bool erased = true;
    for (uint32_t i = 0; i < kFileHeaderSize; ++i) erased = erased && f[i] == 0xFF;
    if (erased) return;  // free space
    FfsFile file;
    file.address = volume + offset;
    file.name = GuidFrom(f);
    file.type = f[18];
    file.attributes = f[19];
    file.size = Le(f + 20, 3);
    file.header_size = kFileHeaderSize;
    if ((file.attributes & kFfsAttribLargeFile) != 0) {
      if (*length - offset < kLargeFileHeaderSize) return;
      read(volume + offset + kFileHeaderSize, f + kFileHeaderSize, 8);
      if (Le(f + 28, 4) != 0) return;  // beyond any volume
      file.size = Le(f + 24, 4);
      file.header_size = kLargeFileHeaderSize;
    }
    if (file.size < file.header_size || file.size > *length - offset) return;
    if (!visit(file)) return;
    offset += file.size;
  }
}

std::optional<FfsFile> FindFileByName(const ByteReader& read, uint32_t volume,
                                      const pei::Guid& name) {
  std::optional<FfsFile> found;
  ForEachFile(read, volume, [&](const FfsFile& f) {
    if (f.name == name) found = f;
    return !found;
  });
  return found;
}

std::optional<FfsFile> FileAt(const ByteReader& read, uint32_t volume, uint32_t handle) {
  std::optional<FfsFile> found;
  ForEachFile(read, volume, [&](const FfsFile& f) {
    if (f.address == handle) found = f;
    return !found && f.address < handle;
  });
  return found;
}

std::optional<FfsSection> FindSection(const ByteReader& read, const FfsFile& file, uint8_t type) {
  const uint32_t end = file.address + file.size;
  uint32_t at = file.data();
  for (uint32_t count = 0; count < kMaxSections; ++count) {
    at = file.address + Align(at - file.address, 4);
    if (at >= end || end - at < 4) return std::nullopt;
    uint8_t s[8];
    read(at, s, 4);
    FfsSection sec;
    sec.address = at;
    sec.type = s[3];
    sec.size = Le(s, 3);
    sec.header_size = 4;
    if (sec.size == 0xFFFFFF) {
      if (end - at < 8) return std::nullopt;
      read(at + 4, s + 4, 4);
      sec.size = Le(s + 4, 4);
      sec.header_size = 8;
    }
    if (sec.size < sec.header_size || sec.size > end - at) return std::nullopt;
    if (sec.type == type) return sec;
    at += sec.size;
  }
  return std::nullopt;
}

}  // namespace sim
