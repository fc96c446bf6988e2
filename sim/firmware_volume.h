// Firmware volumes in the firmware file system 2 format (PI): the walk over a volume's
// files and over a file's sections, as the firmware-volume PPI of the platform serves
// them, and the builder that lays a volume out from a list of files.
//
// The volume's bytes are outside input (placed flash contents), so every walk is
// bounded by the volume's own length, by the file's size and by a count, and a header
// that does not fit ends the walk.
//
// The builder writes what the walk reads: a volume header (signature "_FVH", the FFS2
// file system GUID, one run of 4 KiB blocks, header checksum), files with the 24-byte
// header (the 32-byte large-file form when a file exceeds the 24-bit size; the volume
// then names the FFS3 file system, which alone allows it), each 8-byte aligned from the
// volume start with erased bytes (0xFF) between, and sections with the 4-byte header,
// 4-byte aligned within the file with zero padding, in the extended-size form (24-bit
// size 0xFFFFFF, 32-bit size after it) when a section needs it or asks for it. The
// free space after the last file up to the volume's length is erased.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "module/platform/efi_types.h"

namespace sim {

// Reads `n` bytes at an address (bytes that are not there read 0xFF).
using ByteReader = std::function<void(uint32_t address, uint8_t* out, uint32_t n)>;

struct FfsFile {
  uint32_t address = 0;      // the file header: the file handle
  uint32_t header_size = 0;  // 24, or 32 for a large file
  uint32_t size = 0;         // header included
  uint8_t type = 0;
  uint8_t attributes = 0;
  pei::Guid name{};
  uint32_t data() const { return address + header_size; }
};

struct FfsSection {
  uint32_t address = 0;
  uint32_t header_size = 0;  // 4, or 8 for the extended-size form
  uint32_t size = 0;         // header included
  uint8_t type = 0;
};

inline constexpr uint32_t kFvSignature = 0x4856465F;  // "_FVH"
inline constexpr uint32_t kMaxVolumeLength = 0x04000000;

// The length of the volume at `volume` (its header checked: signature, a header
// length inside the volume), or nullopt.
std::optional<uint32_t> VolumeLength(const ByteReader& read, uint32_t volume);

// Calls `visit` for each file of the volume in order until it returns false.
void ForEachFile(const ByteReader& read, uint32_t volume,
                 const std::function<bool(const FfsFile&)>& visit);

std::optional<FfsFile> FindFileByName(const ByteReader& read, uint32_t volume,
                                      const pei::Guid& name);
// The file whose header is at `handle`, when it is one of the volume's files.
std::optional<FfsFile> FileAt(const ByteReader& read, uint32_t volume, uint32_t handle);
// The first section of `type` in the file.
std::optional<FfsSection> FindSection(const ByteReader& read, const FfsFile& file, uint8_t type);
// Calls `visit` for each section of the file in order until it returns false; a
// section header that does not fit the file, or a size below its header, ends the walk.
void ForEachSection(const ByteReader& read, const FfsFile& file,
                    const std::function<bool(const FfsSection&)>& visit);

// --- Layout ------------------------------------------------------------------------

struct VolumeSectionSpec {
  uint8_t type = 0;
  const std::vector<uint8_t>* data = nullptr;  // the section's data (null: none)
  bool extended = false;                       // the extended-size header in any case
};
struct VolumeFileSpec {
  pei::Guid name{};
  uint8_t type = 0x02;  // EFI_FV_FILETYPE_FREEFORM: a file of sections
  std::vector<VolumeSectionSpec> sections;
};

// Where everything of a volume lies (absolute addresses).
struct VolumeSectionLayout {
  uint8_t type = 0;
  uint32_t address = 0;       // the section header
  uint32_t data_address = 0;  // after the 4- or 8-byte header
  uint32_t size = 0;          // data bytes
};
struct VolumeFileLayout {
  pei::Guid name{};
  uint32_t address = 0;  // the file header: the file handle
  uint32_t size = 0;     // header included
  std::vector<VolumeSectionLayout> sections;
};
struct VolumeLayout {
  uint32_t address = 0;
  uint32_t size = 0;  // the volume length
  std::vector<VolumeFileLayout> files;
};

inline constexpr uint32_t kVolumeBlockSize = 0x1000;
// The largest section data the builder lays out (the extended form holds more, but no
// flash region of this platform does).
inline constexpr uint32_t kMaxSectionData = 0x01000000;

// The length of the volume `files` make: header, files and padding, rounded up to
// whole blocks. Computed in 64 bits, so any list gives its true length.
uint64_t VolumeLengthFor(const std::vector<VolumeFileSpec>& files);

struct BuiltVolume {
  std::vector<uint8_t> bytes;  // the whole volume, `layout.size` bytes
  VolumeLayout layout;
};
// Lays out the volume at `base`. The caller keeps VolumeLengthFor(files) within
// kMaxVolumeLength and each section's data within kMaxSectionData.
BuiltVolume BuildVolume(const std::vector<VolumeFileSpec>& files, uint32_t base);

// The layout of the volume at `volume` as its bytes describe it (files and their
// sections as the walks find them), or nullopt when its header is not one.
std::optional<VolumeLayout> DescribeVolume(const ByteReader& read, uint32_t volume);

}  // namespace sim
