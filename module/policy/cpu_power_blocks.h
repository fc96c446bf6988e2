// The CPU power-management blocks, the last part of the CPU update (cpu_block.h).
// `UpdateCpuPowerPolicy` carries the power values, time windows, ratio lists, voltage
// settings and feature bits of `CpuSetup` into four blocks of `SiliconPolicy`:
//
//   A021E31D  power-management block (the CPU update has written some fields first)
//   562FA1C8  ratio-table block: ratio count and lists, three power groups
//   04E7F850  two power values and flags
//   254766C9  voltage settings, entry 0 of its five-entry arrays
//
// Two limits from MSR 0xCE act as floors: a turbo ratio byte from setup below the
// maximum non-turbo ratio (bits 15:8) is not taken, and the ratio-table block's first
// byte is at least the maximum efficiency ratio (bits 47:40). Power values in setup
// are 32-bit thousandths, stored as 16-bit eighths (unsigned division by 125). A
// signed setup value is a 16-bit magnitude with a separate sign byte (1: negative).
// A block that is missing is skipped.
#pragma once

#include <cstdint>

#include "module/platform/efi_types.h"
#include "module/platform/machine.h"
#include "module/platform/setup_vars.h"

namespace pei {

inline constexpr Guid kPowerManagementBlockGuid = {
    0xA021E31D, 0x7C14, 0x47DA, {0xB5, 0xEC, 0xCA, 0xBB, 0x4D, 0x76, 0xED, 0xC8}};
inline constexpr Guid kBlock254766C9Guid = {
    0x254766C9, 0x929D, 0x4EAC, {0x9E, 0xEC, 0xDF, 0xA2, 0x02, 0x44, 0xB5, 0xEA}};
inline constexpr Guid kRatioTableBlockGuid = {
    0x562FA1C8, 0x55EE, 0x4E2F, {0x91, 0xCA, 0x8D, 0x84, 0x50, 0x03, 0x2F, 0x0E}};
inline constexpr Guid kBlock04E7F850Guid = {
    0x04E7F850, 0x19B5, 0x47BA, {0x9D, 0x28, 0xB1, 0xE7, 0x5E, 0x1F, 0x48, 0x53}};

inline constexpr MsrIndex kMsrPlatformInfo{0xCE};

using CpuSetupBuffer = VariableBuffer<kCpuSetupSize>;

// Reads MSR 0xCE and fills the four blocks from `cpu_setup` (and one `Setup` byte),
// in a fixed order. Always EFI_SUCCESS.
EfiStatus UpdateCpuPowerPolicy(Machine& m, const VariableBuffer<kSetupSize>& setup,
                               const CpuSetupBuffer& cpu_setup);

}  // namespace pei
