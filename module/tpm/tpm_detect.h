// TPM host-interface detection, the first step of the start-up sequence.
//
// The TPM answers at the fixed locality-0 register block of the PC Client Platform
// TPM Profile. The interface it offers is recorded in two PCDs of the TPM token space
// for the TPM drivers; the PCDs act as a cache, so a value that an earlier module or
// the platform's defaults already set is left alone.
#pragma once

#include <cstdint>

#include "module/platform/efi_types.h"
#include "module/platform/machine.h"

namespace pei {

inline constexpr Guid kTpmTokenSpaceGuid = {
    0x0D3FB176, 0x9569, 0x4D51, {0xA3, 0xEF, 0x7D, 0x61, 0xC6, 0x4F, 0xEA, 0xBA}};
inline constexpr uint32_t kPcdActiveTpmInterfaceType = 0x1001E;
inline constexpr uint32_t kPcdCrbIdleBypass = 0x1001F;

// Locality-0 registers.
inline constexpr uint32_t kTpmAccess0 = 0xFED40000;              // 8 bits
inline constexpr uint32_t kTpmInterfaceCapability0 = 0xFED40014;  // 32 bits
inline constexpr uint32_t kTpmInterfaceId0 = 0xFED40030;          // 32 bits

// Values of the active-interface PCD.
inline constexpr uint8_t kTpmInterfaceTis = 0;
inline constexpr uint8_t kTpmInterfaceFifo = 1;
inline constexpr uint8_t kTpmInterfaceCrb = 2;
inline constexpr uint8_t kTpmInterfaceNone = 3;
inline constexpr uint8_t kTpmPcdUnset = 0xFF;

// Decides the interface from the registers: kTpmInterfaceNone when TPM_ACCESS_0
// reads 0xFF (nothing else is read), otherwise CRB, FIFO or TIS from
// TPM_INTERFACE_ID_0 and TPM_INTF_CAPABILITY_0.
uint8_t DetectTpmInterfaceType(Machine& m);

// The start-up step: fills PCD 0x1001E when it is unset, and for a CRB interface
// PCD 0x1001F from the idle-bypass bit when that is unset. Always EFI_SUCCESS; PCD
// write statuses are ignored.
EfiStatus DetectTpmInterface(Machine& m);

}  // namespace pei
