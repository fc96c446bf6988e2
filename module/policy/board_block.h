// The board block (config block FB631590 of `SiliconPolicy`): the fields that the
// board's build-time PCD values and one `Setup` option decide. `UpdateBoardBlock`
// (declared in updates.h) runs in every policy-update mode; the system-agent update
// writes further fields of the same block at other offsets.
//
// Fields written here (offsets from the block start, header included):
//   0x108, 0x10C, 0x110, 0x114   bits 7:0 <- 8-bit PCDs 0x23..0x26, bit 8 <- bit j of PCD 0x29
//   0x118, 0x11C                 byte <- 8-bit PCDs 0x27, 0x28
//   0x134..0x153                 four pad pairs of the table `Setup` byte 0x78C selects
//   0x154, 0x156                 16-bit: 0x0010 when that byte is 1 (else 0), and 0
#pragma once

#include <cstdint>

#include "module/hw/gpio.h"
#include "module/platform/efi_types.h"

namespace pei {

inline constexpr Guid kBoardBlockGuid = {
    0xFB631590, 0x79C9, 0x4F0D, {0xA9, 0x96, 0xEE, 0xE2, 0x98, 0x66, 0xFA, 0xFD}};

// One entry of a board pad-pair table: two GPIO pad identifiers, passed to the
// silicon code unchanged.
struct BoardPadPair {
  PadId first;
  PadId second;
};

inline constexpr uint32_t kBoardPadPairCount = 4;
inline constexpr uint32_t kBoardPadTableOffset = 0x134;
inline constexpr uint32_t kBoardPadSelectSetupOffset = 0x78C;

}  // namespace pei
