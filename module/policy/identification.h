// Identification of the CPU and the PCH's SATA ports, used by the policy block
// updates to size their per-instance loops.
#pragma once

#include <cstdint>

#include "module/platform/machine.h"

namespace pei {

// CPUID leaf 1 EAX without stepping and processor type (mask 0x0FFF0FF0).
uint32_t GetCpuSignature(Machine& m);
// 4 for signature 0x806D0, 1 for any other.
uint8_t GetCpuPolicyEntryCount(Machine& m);
// 8 on series A, 2 on series B, 0 when the series is not known.
uint8_t GetPchSataPortCount(Machine& m);

}  // namespace pei
