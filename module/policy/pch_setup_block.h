// The `PchSetup` fields of the full policy update (`PolicyUpdateMode` 2).
// `UpdatePchSetupBlocks` (declared in updates.h) runs after every other PCH step and
// adds fields to blocks that `UpdatePchBlocks` has already filled, in this order:
//
//   0A53B507  root port block     the per-port values (`UpdatePchRootPortValues`)
//   B3A61210  0x1C bit 0          set when some root port's `PchSetup` byte 0x361 + i
//                                 is exactly 1; otherwise unchanged
//   F5F87B4F  SATA block 0x1D     <- `PchSetup` byte 0x94
//   B2DA9CCD  USB block 0x1C b2   <- `PchSetup` 0x44
//   93826157  0x24 bit 5, 0x30    (`UpdatePchBlock93826157Full`)
//   2474DCB8  0x1C bit 0          1 when `PchSetup` byte 0x682 is 0, else 0
//
// A block that is missing is skipped. A failed `PchSetup` read is not fatal: the
// fields are filled from zeros and the read's status is returned.
#pragma once

#include <cstdint>

#include "module/platform/efi_types.h"

namespace pei {

inline constexpr Guid kBlock2474DCB8Guid = {
    0x2474DCB8, 0x4BB4, 0x49DA, {0x87, 0x83, 0x7C, 0xD3, 0xD3, 0x85, 0xFF, 0x07}};

}  // namespace pei
