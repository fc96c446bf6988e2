// Reading a firmware volume in the firmware file system 2 format (PI): the walk over
// its files and over a file's sections, as the firmware-volume PPI of the platform
// serves them. The volume's bytes are outside input (placed flash contents), so every
// walk is bounded by the volume's own length, by the file's size and by a count, and
// a header that does not fit ends the walk.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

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

}  // namespace sim
