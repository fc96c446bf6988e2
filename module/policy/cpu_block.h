// The CPU block and the microcode patch copy. `UpdateCpuPolicy` (declared in
// updates.h) reads `Setup` and `CpuSetup`, then:
//
//   48C3AAC9  CPU block     0x28 feature bits 0, 1, 3-4, 6, 7 from `CpuSetup`;
//                           0x1C the total size and 0x20 the 64-bit address of the
//                           copy of the microcode patch that fits the processor
//   PCDs 5, 6 (token space below)   the copy's address and the word at 0x1C
//   A021E31D  power-management block  0x1C bits 19, 20, 25, 0x28, 0x3C, 0x40 from
//                           `CpuSetup`, and 0x20-0x27 the bytes of MSR 0x1AD
//
// and finally runs the power-management update (cpu_power_blocks.h) with both
// buffers. A block that is missing is skipped wherever it is to be written.
//
// Microcode area: the flash firmware volume at 0xFFC8F000, 0x90000 bytes long. Its
// first file holds patches one after another, the first at 0xFFC8F000 + H + 0x18,
// where H is the volume's 16-bit header length at 0xFFC8F030. A patch is a 48-byte
// header (offsets below), the update data and an optional extended signature table
// (a 20-byte header with the entry count first, then 12-byte entries: signature,
// processor flags, checksum). No checksum is verified.
//
// Every read of the scan stays inside the area: a candidate whose header does not fit
// before its end ends the scan, and a patch whose total size runs past the end is not
// taken. Advancing past the end (or past 4 GiB) ends the scan.
#pragma once

#include <cstdint>

#include "module/platform/efi_types.h"
#include "module/platform/machine.h"
#include "module/platform/setup_vars.h"
#include "module/policy/cpu_power_blocks.h"

namespace pei {

inline constexpr Guid kCpuBlockGuid = {
    0x48C3AAC9, 0xD66C, 0x42E4, {0x9B, 0x1D, 0x39, 0x04, 0x5F, 0x46, 0x53, 0x41}};
// Token space of the CPU PCDs (set through EFI_PEI_PCD_PPI).
inline constexpr Guid kCpuPcdTokenSpaceGuid = {
    0xAC05BF33, 0x995A, 0x4ED4, {0xAA, 0xB8, 0xEF, 0x7A, 0xE8, 0x0F, 0x5C, 0xB0}};
inline constexpr uint32_t kMicrocodeAddressPcd = 5;  // 64-bit: the copy's address
inline constexpr uint32_t kMicrocodeSizePcd = 6;     // 64-bit: CPU block word 0x1C

// The microcode area in flash.
inline constexpr uint32_t kMicrocodeAreaBase = 0xFFC8F000;
inline constexpr uint32_t kMicrocodeAreaSize = 0x90000;
inline constexpr uint32_t kMicrocodeAreaEnd = kMicrocodeAreaBase + kMicrocodeAreaSize;
inline constexpr uint32_t kMicrocodeVolumeHeaderLengthOffset = 0x30;  // 16-bit
inline constexpr uint32_t kMicrocodeFileHeaderSize = 0x18;

// The microcode patch header.
struct MicrocodeHeader {
  static constexpr uint32_t kSize = 48;
  static constexpr uint32_t kHeaderVersionOffset = 0x00;
  static constexpr uint32_t kUpdateRevisionOffset = 0x04;
  static constexpr uint32_t kProcessorSignatureOffset = 0x0C;
  static constexpr uint32_t kLoaderRevisionOffset = 0x14;
  static constexpr uint32_t kProcessorFlagsOffset = 0x18;
  static constexpr uint32_t kDataSizeOffset = 0x1C;
  static constexpr uint32_t kTotalSizeOffset = 0x20;
};
struct MicrocodeExtendedTable {
  static constexpr uint32_t kHeaderSize = 20;  // count, checksum, 12 reserved bytes
  static constexpr uint32_t kCountOffset = 0;
  static constexpr uint32_t kEntrySize = 12;  // signature, processor flags, checksum
  static constexpr uint32_t kEntrySignatureOffset = 0;
  static constexpr uint32_t kEntryFlagsOffset = 4;
};
// The largest patch that is copied (128 KiB).
inline constexpr uint32_t kMicrocodeCopyLimit = 0x20000;

inline constexpr MsrIndex kMsrPlatformId{0x17};  // platform id in bits 52:50
inline constexpr MsrIndex kMsrBiosSignId{0x8B};  // loaded revision in bits 63:32
inline constexpr MsrIndex kMsrTurboRatioLimit{0x1AD};

// True when the patch at `patch` is for the processor with CPUID leaf 1 EAX
// `signature` whose loaded revision is `current_revision`: header version 1; an
// update revision that is negative (bit 31) or not below `current_revision`; and
// either the header's signature with processor flags holding the platform-id bit
// (1 << MSR 0x17 bits 52:50), or such an entry in the extended table. The table is
// looked at only when the data size is not 0 and the room after the data (total
// size - data size - 48) is a nonzero multiple of 4; only its entries that lie
// wholly inside the total size count, at most its entry count of them.
// False, with nothing of the patch read, when its header does not lie inside the
// microcode area; false when its total size runs past the area's end. Reads MSR 0x17
// once for every patch whose header is read.
bool IsMicrocodePatchForCpu(Machine& m, uint32_t signature, PhysAddr patch,
                            uint32_t current_revision);

// Scans the microcode area for the first patch in flash order that fits the running
// processor (CPUID leaf 1; MSR 0x8B written with 0, CPUID leaf 1 again, then read for
// the loaded revision). The scan tests the first patch, then steps over each tested
// candidate by its total size (0x800 when that is 0) and on by 0x400 bytes over
// anything whose header version and loader revision are not both 1.
// On a match the patch's total size is stored at `size_out` (a 32-bit location;
// skipped when null), and the patch is copied into fresh EfiBootServicesData pages
// whose address is returned. Returns 0 when no patch fits, when the patch is larger
// than 128 KiB or when no pages are available (the size is stored all the same).
uint64_t FindMicrocodePatch(Machine& m, PhysAddr size_out);

}  // namespace pei
