// The `SaSetup` fields of the full policy update (`PolicyUpdateMode` 2).
// `UpdateSaSetupBlocks` (declared in updates.h) adds to each per-port entry of block
// 9749A5FB (entry i, 48 bytes, from 0x1C + 0x30 i; one entry per
// `GetCpuPolicyEntryCount`) the fields at entry bytes 0x1C to 0x27:
//
//   0x38 + 0x30 i   32   0x10031003, for every entry
//   0x3C + 0x30 i    8   <- `SaSetup` 0x343 + i   } only when `SaSetup` byte
//   0x3D + 0x30 i    8   <- `SaSetup` 0x347 + i   } 0x33B + i is exactly 1
//   0x3E + 0x30 i   16   <- `SaSetup` word 0x34B + 2i
//   0x40 + 0x30 i    8   <- `SaSetup` 0x353 + i
//   0x41 + 0x30 i    8   <- `SaSetup` 0x357 + i
//   0x42 + 0x30 i   16   <- `SaSetup` word 0x35B + 2i
//
// The other fields of the block are filled earlier by the system-agent update. A failed
// `SaSetup` read is not fatal: the fields are filled from zeros and the read's status
// is returned.
#pragma once

#include <cstdint>

#include "module/platform/efi_types.h"
#include "module/policy/sa_per_port.h"

namespace pei {

inline constexpr uint32_t kBlock9749A5FBEntryStride = 0x30;

}  // namespace pei
