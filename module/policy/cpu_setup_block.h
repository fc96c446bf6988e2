// The `CpuSetup` blocks of the full policy update (`PolicyUpdateMode` 2).
// `UpdateCpuSetupBlocks` (declared in updates.h) fills, in this order:
//
//   D4DBA957  0x1C bits 0-6 from `CpuSetup`; 0x20 the 64-bit address and 0x28 the
//             size of the per-processor region (0 when none was reserved)
//   PCD 0x60008006 of the CPU token space   <- `CpuSetup` byte 0xF1
//   5161ED3D  0x1C feature bits, 0x2C, 0x4C; while bit 10 (`CpuSetup` 0x14) is set,
//             a second group: bits 12-14, 17, 18, five 16-bit and five 32-bit
//             values, bit 12 cleared when MSR 0xCF bit 2 is set
//
// Per-processor region: `CpuSetup` byte 0xF3 is an exponent v; when v < 16 each
// logical processor (bits 15:0 of MSR 0x35) gets 4096 << v bytes, and the whole
// region is reserved memory in whole pages aligned to that per-processor size. A
// region whose size the 32-bit size word cannot hold is not asked for (address and
// size stay 0); one that the allocator cannot place is not reserved either.
// A block that is missing is skipped with all its fields; the PCD is set in any case.
#pragma once

#include <cstdint>

#include "module/platform/efi_types.h"
#include "module/platform/machine.h"

namespace pei {

inline constexpr Guid kBlockD4DBA957Guid = {
    0xD4DBA957, 0x0D9C, 0x4AF2, {0x9D, 0x40, 0x35, 0xA8, 0x44, 0xE4, 0x93, 0xAD}};
inline constexpr Guid kBlock5161ED3DGuid = {
    0x5161ED3D, 0x90BF, 0x436F, {0xB8, 0x33, 0xD7, 0x17, 0x89, 0xB3, 0x48, 0xC1}};

inline constexpr uint32_t kCpuSetupPcdToken = 0x60008006;  // 8-bit, CPU token space
inline constexpr MsrIndex kMsrCoreThreadCount{0x35};       // threads in bits 15:0
inline constexpr MsrIndex kMsrPlatformFeature{0xCF};

// The pages to reserve for the per-processor region: `threads` regions of 4096 << v
// bytes each (v < 16), and the alignment (4096 << v). `size` is the region's size in
// bytes (up to 2^43); `fits` is false when it needs more than 32 bits. A size that
// fits is a multiple of the alignment below 4 GiB, so the aligned allocation's
// surplus pages fit below 4 GiB as well.
struct PerProcessorRegion {
  uint32_t pages = 0;
  uint32_t alignment = 0;
  uint64_t size = 0;
  bool fits = false;
};
PerProcessorRegion DescribePerProcessorRegion(uint8_t exponent, uint16_t threads);

}  // namespace pei
