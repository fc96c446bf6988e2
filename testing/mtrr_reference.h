// The processor's view of an MTRR settings record, computed independently of the
// calculator: which memory type an access to one physical address gets.
//
// Test-only. It matches variable MTRRs the way the processor does (address & mask ==
// base & mask over the implemented address bits) instead of converting them to
// ranges, so that it shares no code or reasoning with module/caching.
#pragma once

#include <cstdint>

#include "module/caching/mtrr.h"

namespace pei::testing {

// Returned when matching variable MTRRs combine in a way the processor leaves
// undefined (two types other than UC, and not just WT with WB).
inline constexpr uint32_t kMtrrTypeUndefined = 0xFFFFFFFFu;

// Effective type of `address`:
//  - MTRRs disabled (bit 11 of the default-type value clear): UC;
//  - below 1 MiB with fixed ranges enabled (bit 10): the fixed MTRR's byte;
//  - else the matching variable MTRRs among the first `variable_count`: UC if any is
//    UC, WT if they are WT and WB, their type if they all agree;
//  - else the default type (bits 7:0).
uint32_t EffectiveMemoryType(const MtrrSettings& settings, uint32_t variable_count,
                             uint32_t address_width, uint64_t address);

}  // namespace pei::testing
