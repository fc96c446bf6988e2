// Config-block tables: the policies that the silicon code publishes and the module
// edits. A policy PPI's interface points at a table header (36 bytes) followed by
// GUID-named blocks, each starting with a 28-byte header whose size word gives the
// step to the next block.
//
// `FindConfigBlock` walks a table; `ConfigBlock` is the bounded view through which
// every block update reads and writes fields. A field is given by its byte offset
// from the start of the block (header included); an access whose field does not lie
// entirely inside the block's size does nothing (write) or yields 0 (read), so a
// block smaller than its updater expects is never written past its end.
#pragma once

#include <cstdint>

#include "module/platform/efi_types.h"
#include "module/platform/machine.h"

namespace pei {

inline constexpr Guid kSiliconPolicyGuid = {
    0xAEBFFA01, 0x7EDC, 0x49FF, {0x8D, 0x88, 0xCB, 0x84, 0x8C, 0x5E, 0x86, 0x70}};
inline constexpr Guid kPreMemoryPolicyGuid = {
    0xC133FE57, 0x17C7, 0x4B09, {0x8B, 0x3C, 0x97, 0xC1, 0x89, 0xD0, 0xAB, 0x8D}};

// The 36-byte header of a config-block table; the blocks follow it. Only the total
// length and the block count are read.
struct ConfigBlockTableHeader {
  static constexpr uint32_t kSize = 36;
  static constexpr uint32_t kLengthOffset = 0x02;  // 16-bit: header and all blocks
  static constexpr uint32_t kCountOffset = 0x1E;   // 16-bit block count
};
// The 28-byte header of one config block; the block's fields follow it.
struct ConfigBlockHeader {
  static constexpr uint32_t kSize = 28;
  static constexpr uint32_t kSizeOffset = 0x02;  // 16-bit, header included
  static constexpr uint32_t kGuidOffset = 0x08;
};

inline constexpr uint32_t kConfigBlockTableHeaderSize = ConfigBlockTableHeader::kSize;
inline constexpr uint32_t kConfigBlockTableLengthOffset = ConfigBlockTableHeader::kLengthOffset;
inline constexpr uint32_t kConfigBlockTableCountOffset = ConfigBlockTableHeader::kCountOffset;
inline constexpr uint32_t kConfigBlockHeaderSize = ConfigBlockHeader::kSize;
inline constexpr uint32_t kConfigBlockSizeOffset = ConfigBlockHeader::kSizeOffset;
inline constexpr uint32_t kConfigBlockGuidOffset = ConfigBlockHeader::kGuidOffset;
inline constexpr uint32_t kConfigBlockFirstField = ConfigBlockHeader::kSize;  // 0x1C

// Finds the first block named `guid` in the table at `table`. EFI_SUCCESS stores the
// block's start in *block. EFI_NOT_FOUND (leaving *block unchanged) when no block of
// the table matches: the walk visits at most the table's block count, and ends at the
// first block whose 28-byte header does not lie entirely inside the table's total
// length or whose size is below 28. The table is only read.
EfiStatus FindConfigBlock(Machine& m, PhysAddr table, const Guid& guid, PhysAddr* block);

// A config block in platform memory: `size` bytes from `base` may be accessed.
struct ConfigBlock {
  PhysAddr base;
  uint16_t size = 0;

  // True when the `width`-byte field at `offset` lies entirely inside the block.
  constexpr bool Holds(uint32_t offset, uint32_t width) const {
    return uint64_t{offset} + width <= size;
  }

  uint8_t Read8(Machine& m, uint32_t offset) const {
    return Holds(offset, 1) ? m.Read8(base + offset) : 0;
  }
  uint16_t Read16(Machine& m, uint32_t offset) const {
    return Holds(offset, 2) ? m.Read16(base + offset) : 0;
  }
  uint32_t Read32(Machine& m, uint32_t offset) const {
    return Holds(offset, 4) ? m.Read32(base + offset) : 0;
  }
  void Write8(Machine& m, uint32_t offset, uint8_t v) const {
    if (Holds(offset, 1)) m.Write8(base + offset, v);
  }
  void Write16(Machine& m, uint32_t offset, uint16_t v) const {
    if (Holds(offset, 2)) m.Write16(base + offset, v);
  }
  void Write32(Machine& m, uint32_t offset, uint32_t v) const {
    if (Holds(offset, 4)) m.Write32(base + offset, v);
  }

  // Read-modify-write of bits `hi`:`lo` (0 <= lo <= hi <= 31) of the 32-bit word at
  // `offset`: the field takes the low hi-lo+1 bits of `value`, every other bit keeps
  // its value.
  void SetBits(Machine& m, uint32_t offset, unsigned hi, unsigned lo, uint32_t value) const;
  // Forces bit `bit` of the 32-bit word at `offset` to 1 / 0.
  void SetBit(Machine& m, uint32_t offset, unsigned bit) const { SetBits(m, offset, bit, bit, 1); }
  void ClearBit(Machine& m, uint32_t offset, unsigned bit) const {
    SetBits(m, offset, bit, bit, 0);
  }
  // Bit `bit` of the word at `offset` takes bit 0 of `value`.
  void WriteBit(Machine& m, uint32_t offset, unsigned bit, uint32_t value) const {
    SetBits(m, offset, bit, bit, value);
  }
  // The same on 8- and 16-bit fields (bit numbers within the field).
  void SetBits8(Machine& m, uint32_t offset, unsigned hi, unsigned lo, uint32_t value) const;
  void SetBits16(Machine& m, uint32_t offset, unsigned hi, unsigned lo, uint32_t value) const;
};

// The view of the block at `block` inside the table at `table`: its size word, cut
// back to the table's total length when the block claims to reach beyond it.
ConfigBlock ConfigBlockAt(Machine& m, PhysAddr table, PhysAddr block);

// Locates the policy PPI `policy` (its interface is the table), finds the block
// `guid` in it and describes it in *block. Returns the status of the PPI lookup when
// that fails, else that of FindConfigBlock; *block is set only on EFI_SUCCESS.
EfiStatus LocateConfigBlock(Machine& m, const Guid& policy, const Guid& guid, ConfigBlock* block);

}  // namespace pei
