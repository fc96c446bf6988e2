// The two end-of-PEI handlers (prototypes in module/startup/handlers.h).
//
// `EndOfPeiSecurityStateHandler` sets the unlocked-platform PCD when the processor or
// the management engine shows any unlock condition. `EndOfPeiPlatformHandler`, in
// order: carries out a reset that another module requested through the reset-request
// HOB, runs the caching plan, checks readiness (its result), publishes the PCI address
// windows as PCDs, and writes the boot-event code with the CMOS checksum. The two
// share no data and may run in either order.
//
// HOB fields beyond a HOB's own data length count as absent: the step that needs them
// is skipped, as when the HOB itself is missing.
#pragma once

#include <cstdint>

#include "module/platform/efi_types.h"
#include "module/platform/machine.h"
#include "module/startup/handlers.h"

namespace pei {

inline constexpr Guid kResetRequestHobGuid = {
    0xEA0597FF, 0x8858, 0x41CA, {0xBB, 0xC1, 0xFE, 0x18, 0xFC, 0xD2, 0x8E, 0x22}};
inline constexpr Guid kBootEventHobGuid = {
    0xDCA916DA, 0x2A6F, 0x4336, {0xA2, 0x98, 0x3F, 0xBE, 0x52, 0xE3, 0x94, 0x90}};

// PCDs (token-number interface).
inline constexpr uint32_t kPcdUnlockedPlatform = 0x15F;  // boolean
inline constexpr uint32_t kPcdPlatformInfoMode = 0x184;  // 8 bits
inline constexpr uint32_t kPcdLowMmioBase = 0x182;       // 32 bits
inline constexpr uint32_t kPcdLowMmioLimit = 0x183;      // 32 bits
inline constexpr uint32_t kPcdHighMmioBase = 0x180;      // 64 bits
inline constexpr uint32_t kPcdHighMmioLimit = 0x181;     // 64 bits
inline constexpr uint32_t kPcdBootEventCode = 0x124;     // 8 bits

inline constexpr uint64_t kHighMmioBase = 0x4000000000ull;
inline constexpr uint64_t kHighMmioLimit = 0x7FFFFFFFFFull;
inline constexpr uint32_t kDefaultLowMmioEnd = 0xC0000000u;

// Reset-request HOB: 32-bit reset type, then the data of a platform-specific reset.
inline constexpr uint32_t kResetTypePlatformSpecific = 3;
inline constexpr uint32_t kResetDataOffset = 4;
inline constexpr uint32_t kResetDataSize = 36;

// Platform-information HOB flags (data byte 0).
inline constexpr uint8_t kPlatformInfoReady = 1u << 0;
inline constexpr uint8_t kPlatformInfoModeSelect = 1u << 1;

inline constexpr uint32_t kBootEventHobValueOffset = 0x18;

// CMOS bank reached through index/data ports.
inline constexpr IoPort kCmosIndexPort{0x72};
inline constexpr IoPort kCmosDataPort{0x73};
inline constexpr uint8_t kCmosBootEventCode = 0x4F;
inline constexpr uint8_t kCmosChecksumHigh = 0x5E;
inline constexpr uint8_t kCmosChecksumLow = 0x5F;
inline constexpr uint8_t kCmosChecksumFirst = 0x10;
inline constexpr uint8_t kCmosChecksumLast = 0x5D;

// The second handler's work, with the caching plan as a parameter so that tests can
// stand in for it; the handler runs it with the module's caching plan. Returns the
// readiness status.
using CachingPlanStep = EfiStatus (*)(Machine& m);
EfiStatus RunEndOfPeiPlatformWork(Machine& m, CachingPlanStep caching_plan);

uint8_t CmosRead(Machine& m, uint8_t index);
void CmosWrite(Machine& m, uint8_t index, uint8_t value);
// 16-bit wrapping sum of CMOS 0x10..0x5D, read through the ports.
uint16_t CmosChecksum(Machine& m);

}  // namespace pei
