// Trace-hub memory: the reserved block of system memory that both trace hubs (the CPU
// trace hub at 0:9.0, the PCH trace hub at 0:31.7) keep their trace output in, and the
// field of config block 4ED6D282 of `SiliconPolicy` that tells the silicon code where
// it is.
//
// `UpdateTraceHubMemoryPolicy` (declared in updates.h) runs `ReserveTraceHubMemory`
// and writes the address it yields to offset 0x2C of the block. On an S3 resume the
// address comes from the variable `TraceHubData`; otherwise `GetTraceHubMemorySize`
// sizes the block from `SiSetup`, `SaSetup` and `PchSetup` (asking `IsTraceHubInUse`
// about a trace hub whose enable byte is 0) and the block is allocated as reserved
// pages aligned to its own size.
#pragma once

#include <cstdint>

#include "module/hw/regs.h"
#include "module/platform/efi_types.h"
#include "module/platform/machine.h"

namespace pei {

inline constexpr Guid kTraceHubMemoryBlockGuid = {
    0x4ED6D282, 0x22F3, 0x4FE1, {0xA6, 0x61, 0x06, 0x1A, 0x97, 0x38, 0x59, 0xD8}};
inline constexpr uint32_t kTraceHubMemoryAddressOffset = 0x2C;

// Setup inputs.
inline constexpr uint32_t kTraceHubSizingModeSiSetup = 0x01;
inline constexpr uint32_t kCpuTraceHubEnableSaSetup = 0x8E;
inline constexpr uint32_t kCpuTraceHubRegion1SaSetup = 0x8F;
inline constexpr uint32_t kCpuTraceHubRegion2SaSetup = 0x90;
inline constexpr uint32_t kPchTraceHubEnablePchSetup = 0x65C;
inline constexpr uint32_t kPchTraceHubRegion1PchSetup = 0x65D;
inline constexpr uint32_t kPchTraceHubRegion2PchSetup = 0x65E;

// Sizes by region index; an index of kTraceHubRegionCount or more is invalid.
inline constexpr uint32_t kTraceHubRegionCount = 7;
inline constexpr uint32_t TraceHubRegionSizes[kTraceHubRegionCount] = {
    0, 0x100000, 0x800000, 0x4000000, 0x8000000, 0x10000000, 0x20000000,
};
inline constexpr uint32_t kTraceHubDefaultSize = 0x2000000;   // 32 MB
inline constexpr uint32_t kTraceHubMaximumSize = 0x20000000;  // 512 MB

// The two trace hubs and what IsTraceHubInUse touches.
enum class TraceHub : uint8_t { kCpu = 0, kPch = 1 };
inline constexpr PciCfgAddress kCpuTraceHubDevice = PciAddress(0, 9, 0, 0);
inline constexpr PciCfgAddress kPchTraceHubDevice = PciAddress(0, 31, 7, 0);
inline constexpr uint32_t kCpuTraceHubFixedWindow = 0xFAD00000;
inline constexpr uint32_t kPchTraceHubFixedWindow = 0xFE100000;
// Device 0:22.0: present with bit 1 of register 0x6C set, it keeps the trace hubs out.
inline constexpr PciCfgAddress kTraceHubGateDevice = PciAddress(0, 22, 0, 0);
inline constexpr uint32_t kTraceHubGateRegister = 0x6C;
inline constexpr uint32_t kTraceHubGateBit = 1u << 1;
inline constexpr uint32_t kTraceHubCommandRegister = 0x04;
inline constexpr uint8_t kTraceHubMemoryDecode = 0x02;
inline constexpr uint32_t kTraceHubBarLow = 0x10;
inline constexpr uint32_t kTraceHubBarHigh = 0x14;
inline constexpr uint32_t kTraceHubBarMask = 0xFFF00000;  // 1 MB aligned window
inline constexpr uint32_t kTraceHubInUseRegister = 0xE0;  // in the window
inline constexpr uint32_t kTraceHubInUseBit = 1u << 24;

// Whether a trace hub reports itself in use (bit 24 of window register 0xE0). False
// without touching either trace hub when 0:22.0 is present with bit 1 of its register
// 0x6C set. A hidden trace hub (vendor id 0xFFFF) is asked through its fixed window; a
// visible one through its BAR, which is programmed with the fixed window when it holds
// none, with memory decode switched on for the read; the command byte and the BAR
// (its address bits) are put back afterwards. A window that reads all ones, or a BAR
// that still reads 0 after programming (no window to ask), means not in use.
bool IsTraceHubInUse(Machine& m, TraceHub which);

// The size in bytes of the trace memory to reserve (0: none), from the `SiSetup`
// sizing mode and the enable and region bytes of both trace hubs. 0 when any region
// index is 7 or more; the 32 MB default for a sizing mode other than 0 and 7, and for
// a total above 512 MB; otherwise the regions of each trace hub that is enabled or in
// use, summed and raised to a power of two.
uint32_t GetTraceHubMemorySize(Machine& m, uint8_t mode, uint8_t cpu_enable, uint8_t cpu_region1,
                               uint8_t cpu_region2, uint8_t pch_enable, uint8_t pch_region1,
                               uint8_t pch_region2);

// Finds or reserves the trace memory and stores its address in *address_out.
//   S3 resume: the 32-bit value of `TraceHubData` when it reads with EFI_SUCCESS
//     (*address_out unchanged otherwise); always EFI_SUCCESS, nothing allocated.
//   Otherwise: the size's worth of reserved pages aligned to the size; *address_out
//     receives their address, or 0 when the size is 0 or the pages cannot be had.
//     EFI_SUCCESS with memory, EFI_OUT_OF_RESOURCES without.
EfiStatus ReserveTraceHubMemory(Machine& m, uint32_t* address_out);

}  // namespace pei
