/*
 * Reads and writes firmware volumes. For reading, VolumeLength vets the volume header, ForEachFile
 * steps through the file headers within that length, and ForEachSection steps through one file's
 * sections; the finders and DescribeVolume are visitors on these walks. For writing,
 * VolumeLengthFor and BuildVolume take their sizes from the same helpers, so the length computed
 * first has room for what is then written. Nothing is cached between calls: each file lookup
 * starts again at the volume header.
 */
#include "sim/firmware_volume.h"

#include <algorithm>

namespace sim {
namespace {

constexpr uint32_t kFileHeaderSize = 24;
constexpr uint32_t kLargeFileHeaderSize = 32;
constexpr uint8_t kFfsAttribLargeFile = 0x01;
constexpr uint32_t kMaxFiles = 0x10000;
constexpr uint32_t kMaxSections = 0x10000;

// Lowest byte first; n is at most 4, since shifting a uint32_t by 32 or more is undefined.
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

// Rounds up with a mask, so a must be a power of two: Align(9, 8) is 16 and Align(16, 8) stays 16.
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
  // A length that would run past the top of the 32-bit address space is refused too, so the walks
  // can add an offset within the length to volume without wrapping.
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
    // Aligned from the volume start, not by absolute address, so the result does not depend on
    // where the volume is placed.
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
    // With the large-file attribute this 24-bit size is dropped for the 64-bit one at +24, whose
    // upper half must be 0.
    file.size = Le(f + 20, 3);
    file.header_size = kFileHeaderSize;
    if ((file.attributes & kFfsAttribLargeFile) != 0) {
      if (*length - offset < kLargeFileHeaderSize) return;
      read(volume + offset + kFileHeaderSize, f + kFileHeaderSize, 8);
      if (Le(f + 28, 4) != 0) return;  // beyond any volume
      file.size = Le(f + 24, 4);
      file.header_size = kLargeFileHeaderSize;
    }
    // The lower bound makes offset advance by at least 24 bytes; the upper one keeps a file that
    // reaches past the volume from the visitor.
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
    // Files come in ascending address order, so the walk stops once it has passed handle; a handle
    // in the middle of a file matches no header and gives nullopt.
    return !found && f.address < handle;
  });
  return found;
}

void ForEachSection(const ByteReader& read, const FfsFile& file,
                    const std::function<bool(const FfsSection&)>& visit) {
  const uint32_t end = file.address + file.size;
  uint32_t at = file.data();
  for (uint32_t count = 0; count < kMaxSections; ++count) {
    // Sections align from the file header: after a 24-byte header and a 7-byte section, 31 rounds
    // up to 32.
    at = file.address + Align(at - file.address, 4);
    if (at >= end || end - at < 4) return;
    uint8_t s[8];
    read(at, s, 4);
    FfsSection sec;
    sec.address = at;
    sec.type = s[3];
    sec.size = Le(s, 3);
    sec.header_size = 4;
    if (sec.size == 0xFFFFFF) {
      if (end - at < 8) return;
      read(at + 4, s + 4, 4);
      sec.size = Le(s + 4, 4);
      sec.header_size = 8;
    }
    // Without the lower bound, a size of 0 would hand out the same section until the count ran
    // out.
    if (sec.size < sec.header_size || sec.size > end - at) return;
    if (!visit(sec)) return;
    at += sec.size;
  }
}

std::optional<FfsSection> FindSection(const ByteReader& read, const FfsFile& file, uint8_t type) {
  std::optional<FfsSection> found;
  ForEachSection(read, file, [&](const FfsSection& sec) {
    if (sec.type == type) found = sec;
    return !found;
  });
  return found;
}

// --- Layout --------------------------------------------------------------------------

namespace {

constexpr uint32_t kVolumeHeaderLength = 0x48;      // 0x38 bytes and a two-entry block map
constexpr uint32_t kVolumeAttributes = 0x000C0E06;  // read, memory-mapped, erased 1s, 4 KiB aligned
constexpr uint8_t kFileStateValid = 0xF8;           // header and data valid (erase polarity 1)
constexpr uint8_t kFileChecksumNone = 0xAA;
constexpr uint32_t kSectionEscape = 0xFFFFFF;
constexpr pei::Guid kFfs2Guid = {
    0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3}};
constexpr pei::Guid kFfs3Guid = {
    0x5473C07A, 0x3DCB, 0x4DCA, {0xBD, 0x6F, 0x1E, 0x96, 0x89, 0xE7, 0x34, 0x9A}};

uint64_t Align64(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

uint64_t DataSize(const VolumeSectionSpec& s) { return s.data != nullptr ? s.data->size() : 0; }
// The plain size counts its own 4 header bytes and must stay below the escape value: 0xFFFFFA data
// bytes give 0xFFFFFE and stay plain, 0xFFFFFB give 0xFFFFFF and need the extended form.
bool Extended(const VolumeSectionSpec& s) {
  return s.extended || 4 + DataSize(s) >= kSectionEscape;
}
uint64_t SectionSize(const VolumeSectionSpec& s) { return (Extended(s) ? 8 : 4) + DataSize(s); }

// The sections of a file with their padding (none after the last).
uint64_t BodySize(const VolumeFileSpec& f) {
  uint64_t body = 0;
  for (const VolumeSectionSpec& s : f.sections) body = Align64(body, 4) + SectionSize(s);
  return body;
}
// Decided with the 24-byte header counted in: a body of 0xFFFFE7 bytes makes exactly 0xFFFFFF and
// keeps it, one byte more switches to 32.
uint32_t FileHeaderSize(const VolumeFileSpec& f) {
  return kFileHeaderSize + BodySize(f) > 0xFFFFFF ? kLargeFileHeaderSize : kFileHeaderSize;
}

void PutLe(std::vector<uint8_t>& v, size_t at, uint64_t value, unsigned n) {
  for (unsigned i = 0; i < n; ++i) v[at + i] = static_cast<uint8_t>(value >> (8 * i));
}
void PutGuid(std::vector<uint8_t>& v, size_t at, const pei::Guid& g) {
  for (unsigned i = 0; i < 16; ++i) v[at + i] = g.Byte(i);
}

}  // namespace

// Takes the same steps as BuildVolume, so the two must change together. An empty list still gives
// one block: the 0x48 header bytes round up to 0x1000.
uint64_t VolumeLengthFor(const std::vector<VolumeFileSpec>& files) {
  uint64_t offset = kVolumeHeaderLength;
  for (const VolumeFileSpec& f : files)
    offset = Align64(offset, 8) + FileHeaderSize(f) + BodySize(f);
  return Align64(offset, kVolumeBlockSize);
}

BuiltVolume BuildVolume(const std::vector<VolumeFileSpec>& files, uint32_t base) {
  BuiltVolume out;
  const uint32_t length = static_cast<uint32_t>(VolumeLengthFor(files));
  std::vector<uint8_t>& v = out.bytes;
  // Everything starts erased, so the gaps between files and the free space at the end need no
  // write of their own.
  v.assign(length, 0xFF);
  out.layout.address = base;
  out.layout.size = length;

  bool large = false;
  uint32_t offset = kVolumeHeaderLength;
  for (const VolumeFileSpec& f : files) {
    offset = Align(offset, 8);
    const uint32_t header = FileHeaderSize(f);
    const uint32_t size = header + static_cast<uint32_t>(BodySize(f));
    large = large || header == kLargeFileHeaderSize;
    VolumeFileLayout file;
    file.name = f.name;
    file.address = base + offset;
    file.size = size;
    // Sections, zero padding between them.
    std::fill(v.begin() + offset + header, v.begin() + offset + size, 0);
    // Counted from the file header, as in the walk; both header sizes are multiples of 4, so the
    // first section follows the header directly.
    uint32_t at = header;
    for (const VolumeSectionSpec& s : f.sections) {
      at = Align(at, 4);
      const uint32_t data = static_cast<uint32_t>(DataSize(s));
      const size_t h = offset + at;
      v[h + 3] = s.type;
      uint32_t section_header = 4;
      if (Extended(s)) {
        PutLe(v, h, kSectionEscape, 3);
        PutLe(v, h + 4, 8 + uint64_t{data}, 4);
        section_header = 8;
      } else {
        PutLe(v, h, 4 + data, 3);
      }
      if (data != 0) std::copy(s.data->begin(), s.data->end(), v.begin() + h + section_header);
      file.sections.push_back(
          {s.type, base + offset + at, base + offset + at + section_header, data});
      at += section_header + data;
    }
    // The file header: its checksum makes the header's bytes sum to 0 with the state
    // and the file checksum taken as 0.
    PutGuid(v, offset, f.name);
    v[offset + 18] = f.type;
    v[offset + 19] = header == kLargeFileHeaderSize ? kFfsAttribLargeFile : 0;
    PutLe(v, offset + 20, header == kLargeFileHeaderSize ? 0 : size, 3);
    if (header == kLargeFileHeaderSize) PutLe(v, offset + 24, size, 8);
    // These three bytes still hold 0xFF from the initial fill and must be 0 for the sum; their
    // final values go in after it.
    v[offset + 16] = 0;
    v[offset + 17] = 0;
    v[offset + 23] = 0;
    uint8_t sum = 0;
    for (uint32_t i = 0; i < header; ++i) sum = static_cast<uint8_t>(sum + v[offset + i]);
    v[offset + 16] = static_cast<uint8_t>(0x100 - sum);
    v[offset + 17] = kFileChecksumNone;
    v[offset + 23] = kFileStateValid;
    out.layout.files.push_back(std::move(file));
    offset += size;
  }

  // The volume header; its 16-bit words sum to 0.
  std::fill(v.begin(), v.begin() + kVolumeHeaderLength, 0);
  // The volume header is written last because its GUID depends on whether any file turned out
  // large.
  PutGuid(v, 0x10, large ? kFfs3Guid : kFfs2Guid);
  PutLe(v, 0x20, length, 8);
  PutLe(v, 0x28, kFvSignature, 4);
  PutLe(v, 0x2C, kVolumeAttributes, 4);
  PutLe(v, 0x30, kVolumeHeaderLength, 2);
  v[0x37] = 2;  // revision
  // One run covers the whole volume; the entry after it stays zero from the fill and ends the map.
  PutLe(v, 0x38, length / kVolumeBlockSize, 4);
  PutLe(v, 0x3C, kVolumeBlockSize, 4);
  // The checksum word at 0x32 is still 0 here, so storing the negated sum brings the total to 0.
  uint16_t sum = 0;
  for (uint32_t i = 0; i < kVolumeHeaderLength; i += 2) {
    sum = static_cast<uint16_t>(sum + (v[i] | v[i + 1] << 8));
  }
  PutLe(v, 0x32, static_cast<uint16_t>(0x10000 - sum), 2);
  return out;
}

std::optional<VolumeLayout> DescribeVolume(const ByteReader& read, uint32_t volume) {
  const std::optional<uint32_t> length = VolumeLength(read, volume);
  if (!length) return std::nullopt;
  VolumeLayout layout;
  layout.address = volume;
  layout.size = *length;
  // A bad file or section header only cuts its own walk short, so the layout then holds what came
  // before it.
  ForEachFile(read, volume, [&](const FfsFile& f) {
    VolumeFileLayout file;
    file.name = f.name;
    file.address = f.address;
    file.size = f.size;
    ForEachSection(read, f, [&](const FfsSection& s) {
      file.sections.push_back(
          {s.type, s.address, s.address + s.header_size, s.size - s.header_size});
      return true;
    });
    layout.files.push_back(std::move(file));
    return true;
  });
  return layout;
}

}  // namespace sim
