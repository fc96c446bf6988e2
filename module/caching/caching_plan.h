// The caching plan at the end of PEI: the variable MTRRs for the final memory map.
//
// It starts from what the processor's MTRRs describe now (a map of the address space
// built from the current variable MTRRs over the default type), adds the SMRAM that
// the SMM code reserved as write-back, and runs each range of that map through the
// MTRR calculator (mtrr.h) in record mode on a fresh record. The low megabyte is left
// to the fixed MTRRs; write-back memory above 4 GiB is set last, halving its end
// until it fits the MTRRs that are left. The product is the current settings with
// their variable pairs replaced by the new ones; the fixed MTRRs and the default type
// stay as read.
#pragma once

#include <cstdint>

#include "module/caching/mtrr.h"
#include "module/platform/efi_types.h"
#include "module/platform/machine.h"

namespace pei {

// EFI_SMM_PEI_SMRAM_MEMORY_RESERVE: a 32-bit descriptor count, then from data offset 8
// that many 32-byte descriptors (physical start, processor start, physical size,
// region state; 64 bits each).
inline constexpr Guid kSmramMemoryReserveHobGuid = {
    0x6DADF1D1, 0xD4CC, 0x4910, {0xBB, 0x6E, 0x82, 0xB1, 0xFD, 0x80, 0xFF, 0x3D}};
inline constexpr uint32_t kSmramDescriptorsOffset = 8;
inline constexpr uint32_t kSmramDescriptorSize = 32;

struct SmramRange {
  uint64_t base;
  uint64_t size;
};

// The SMRAM above 1 MiB named by the first SMRAM reserve HOB: the lowest processor
// start and the total physical size of the descriptors whose physical start lies
// above 1 MiB. Only descriptors wholly inside the HOB's data are read, whatever its
// count says. {0, 0} without the HOB or such descriptors; a total that overflows 64
// bits is kept at the largest value, so that no range can be set from it.
SmramRange FindSmramRange(Machine& m);

// Computes the merged settings record. Returns the status of the last calculator
// call (EFI_UNSUPPORTED for every call when the processor has no MTRRs, in which case
// the record is all zero); a failed call leaves the new record as it was and the plan
// goes on with the next range.
EfiStatus ComputeCachingPlan(Machine& m, MtrrSettings* merged);

// The plan as the second end-of-PEI handler runs it: computes the record and hands it
// to the platform with Machine::RecordMtrrSettings. Returns the plan's status, which
// the handler ignores.
EfiStatus RunCachingPlan(Machine& m);

}  // namespace pei
