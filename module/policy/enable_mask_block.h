// The enable-mask block (config block D7E7E1E6 of `SiliconPolicy`): four per-instance
// enable bytes from `Setup`, each masked with the matching byte of the
// platform-information HOB when there is one, and three further `Setup` values.
// `UpdateEnableMaskBlock` (declared in updates.h) runs for every nonzero
// `PolicyUpdateMode`; unlike most block updates it writes nothing when `Setup` cannot
// be read: it returns the error of locating the variable service, or any status of
// the read but EFI_SUCCESS.
//
// Fields written (offsets from the block start, header included):
//   0x1C  16  `Setup` word at 0x722        0x1E  16  `Setup` word at 0x724
//   0x21   8  `Setup` byte at 0x8E4
//   0x24 + 4*i, i = 0..3   8   `Setup` byte 0x6F2 + i AND HOB data byte 0x18 + i
//
// A platform-information HOB whose data ends before byte 0x1B cannot supply all four
// mask bytes and counts as missing: the entries then take the `Setup` bytes alone.
#pragma once

#include <cstdint>

#include "module/platform/efi_types.h"

namespace pei {

inline constexpr Guid kEnableMaskBlockGuid = {
    0xD7E7E1E6, 0xCBEC, 0x4F5F, {0xAE, 0xD3, 0xFD, 0xC0, 0xA8, 0xB0, 0x7E, 0x25}};
inline constexpr Guid kPlatformInfoHobGuid = {
    0x455702CE, 0x4ADB, 0x45D9, {0x8B, 0x27, 0xF7, 0xB0, 0xD9, 0x79, 0x8A, 0xE0}};

inline constexpr uint32_t kEnableMaskInstanceCount = 4;
inline constexpr uint32_t kPlatformInfoMaskOffset = 0x18;  // HOB data offset of mask byte 0

}  // namespace pei
