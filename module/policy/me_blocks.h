// The management-engine blocks. Two updates (declared in updates.h):
//
// `UpdateMeBiosExtensionPolicy` fills the ME feature block 7254546A: word 0x1C bits
// 0-2 and the 16-bit values at 0x20 and 0x22 from `MeSetup` (when it was read), bits
// 3-6 from bytes 0-3 of `MeBiosExtensionSetup` (read at its stored size; bytes it does
// not hold count as 0), bit 7 always set. Then the dependent features are made
// consistent: unless bits 0 and 3 are both 1, bits 1, 2, 4 and 6 are cleared and the
// word at 0x20 is 0. Last it builds the ME constant HOB (16 constant bytes).
//
// `UpdateMeSetupPolicy` fills bits 0-1, 4-5 and 6 of word 0x1C of block 9BAD5628 from
// `MeSetup` (when it was read); bit 2 of the byte register at 0xFE001024 forces bits
// 4-5 to 2.
#pragma once

#include <cstdint>

#include "module/platform/efi_types.h"

namespace pei {

inline constexpr Guid kMeFeatureBlockGuid = {
    0x7254546A, 0xACE3, 0x4A32, {0x9A, 0xC2, 0xF0, 0xCC, 0x28, 0x4E, 0x1E, 0x4D}};
inline constexpr Guid kBlock9BAD5628Guid = {
    0x9BAD5628, 0x657B, 0x48E3, {0xB1, 0x11, 0xC3, 0xB9, 0xEB, 0xEA, 0xEE, 0x17}};
inline constexpr Guid kMeConstantHobGuid = {
    0xACC8E1E4, 0x9F9F, 0x4E40, {0xA5, 0x7E, 0xF9, 0x9E, 0x52, 0xF3, 0x4C, 0xA5}};

// The HOB's data: four little-endian 32-bit constants.
inline constexpr uint32_t kMeConstantHobData[4] = {0x00000045, 0x00000031, 0x00000032, 0x0000FFFF};

// The byte register whose bit 2 forces bits 4-5 of block 9BAD5628 to 2.
inline constexpr uint32_t kMeOverrideRegister = 0xFE001024;

}  // namespace pei
