// MTRR settings calculator: turns "give this address range that memory type" into
// MTRR values.
//
// It works on an `MtrrSettings` record in memory (record mode) or, when no record is
// given, on the processor's registers (direct mode). Below 1 MiB it edits the
// fixed-range MTRRs byte by byte. Above 1 MiB it rebuilds the whole variable-MTRR set:
// the current variable MTRRs are turned into a map of the address space (a sorted,
// contiguous `MemoryRange` list), the new range is set into the map, the optimizer
// (mtrr_optimizer.h) finds the fewest MTRRs that reproduce the map, and only the slots
// whose contents change are rewritten.
//
// Nothing is allocated: the working map, the MTRR lists and the optimizer's 16 KiB
// scratch all live on the stack of the call. Every failure is found before the first
// write, so a failing call leaves the record (or the registers) as they were.
//
// Direct mode brackets its MSR writes with the usual cache-disable sequence
// (interrupts off, CR0.CD, WBINVD, CR4.PGE off, TLB flush, MTRRs off) and undoes it
// afterwards; that sequence is the only critical section of the module.
#pragma once

#include <cstddef>
#include <cstdint>

#include "module/platform/efi_types.h"
#include "module/platform/machine.h"

namespace pei {

// Architectural memory-type encodings.
inline constexpr uint32_t kMtrrUncacheable = 0;     // UC
inline constexpr uint32_t kMtrrWriteCombining = 1;  // WC
inline constexpr uint32_t kMtrrWriteThrough = 4;    // WT
inline constexpr uint32_t kMtrrWriteProtected = 5;  // WP
inline constexpr uint32_t kMtrrWriteBack = 6;       // WB

// MSRs.
inline constexpr MsrIndex kMsrMtrrCap{0xFE};
inline constexpr MsrIndex kMsrMtrrDefType{0x2FF};
inline constexpr uint32_t kMsrMtrrPhysBase0 = 0x200;  // slot i: 0x200 + 2i base, 0x201 + 2i mask

inline constexpr uint64_t kMtrrCapVariableCountMask = 0xFF;
inline constexpr uint64_t kMtrrCapFixedSupported = 1ull << 8;
inline constexpr uint64_t kMtrrDefTypeFixedEnable = 1ull << 10;
inline constexpr uint64_t kMtrrDefTypeEnable = 1ull << 11;
inline constexpr uint64_t kMtrrMaskValid = 1ull << 11;

inline constexpr uint32_t kMtrrFixedCount = 11;
inline constexpr uint32_t kMtrrVariableSlots = 32;
inline constexpr uint64_t kSize1MiB = 0x100000;
inline constexpr uint64_t kSize4GiB = 0x100000000ull;
inline constexpr uint32_t kMtrrScratchSize = 0x4000;
// Working map of the calculator: the address space split by up to 32 MTRRs.
inline constexpr uint32_t kMtrrWorkingRanges = 2 * kMtrrVariableSlots + 2;

// A typed address range. In a range list the entries are sorted, contiguous and
// do not overlap.
struct MemoryRange {
  uint64_t base;
  uint64_t length;
  uint32_t type;
};

struct MtrrVariablePair {
  uint64_t base;  // MSR 0x200 + 2i: base address | type in bits 7:0
  uint64_t mask;  // MSR 0x201 + 2i: mask | valid (bit 11)
};

// Every MTRR of the processor. `fixed` follows kMtrrFixedTable row by row.
struct MtrrSettings {
  uint64_t fixed[kMtrrFixedCount];
  MtrrVariablePair variables[kMtrrVariableSlots];
  uint64_t default_type;  // MSR 0x2FF
};
static_assert(sizeof(MtrrSettings) == 8 * kMtrrFixedCount + 16 * kMtrrVariableSlots + 8);
static_assert(offsetof(MtrrSettings, variables) == 88);
static_assert(offsetof(MtrrSettings, default_type) == 600);

// One fixed-range MTRR: its eight sub-ranges start at `base`, each `size` bytes;
// byte k of the MSR holds the type of sub-range k.
struct MtrrFixedRow {
  uint32_t msr;
  uint32_t base;
  uint32_t size;
};
inline constexpr MtrrFixedRow kMtrrFixedTable[kMtrrFixedCount] = {
    {0x250, 0x00000, 0x10000}, {0x258, 0x80000, 0x4000}, {0x259, 0xA0000, 0x4000},
    {0x268, 0xC0000, 0x1000},  {0x269, 0xC8000, 0x1000}, {0x26A, 0xD0000, 0x1000},
    {0x26B, 0xD8000, 0x1000},  {0x26C, 0xE0000, 0x1000}, {0x26D, 0xE8000, 0x1000},
    {0x26E, 0xF0000, 0x1000},  {0x26F, 0xF8000, 0x1000},
};

// Physical-address width and the masks derived from it.
struct PhysicalAddressMasks {
  uint32_t width;
  uint64_t valid_bits;     // 2^width - 1
  uint64_t valid_address;  // valid_bits with bits 11:0 cleared
};

// What the processor offers: MTRR support and the number of variable MTRRs that the
// settings record can hold.
struct MtrrCapabilities {
  bool supported;
  uint32_t variable_count;
};

// The address width from CPUID 0x80000008 EAX bits 7:0 when CPUID 0x80000000 reports
// that leaf, else 36. A reported width of 0 or of 64 and above is taken as 36 too:
// 2^width and 2^(width - 1) must both be 64-bit values.
PhysicalAddressMasks GetPhysicalAddressMasks(Machine& m);
PhysicalAddressMasks MasksForWidth(uint32_t width);

// CPUID 1 EDX bit 12, then (only when set) MTRRCAP: supported when MTRRCAP has a
// nonzero variable count and fixed ranges (bit 8). The count is capped at 32, the
// slots of the settings record.
MtrrCapabilities GetMtrrCapabilities(Machine& m);
bool IsMtrrSupported(Machine& m);

// Reads every MTRR of a processor whose capabilities are known (the fixed MTRRs, the
// first caps.variable_count pairs, then MSR 0x2FF).
void MtrrReadAllSettings(Machine& m, const MtrrCapabilities& caps, MtrrSettings* settings);

// Fills `settings` from the processor when MTRRs are supported (the fixed MTRRs, the
// first variable-count pairs, then MSR 0x2FF); leaves it untouched otherwise.
void MtrrGetAllSettings(Machine& m, MtrrSettings* settings);

// Converts the first `count` (at most 32) pairs into 32 ranges (cleared first): a
// pair whose mask is valid becomes {base & valid address, size from the mask, type in
// base bits 7:0}; other slots stay of length 0. Returns the number of valid pairs.
uint32_t VariableRangesFromPairs(const MtrrVariablePair* pairs, uint32_t count,
                                 const PhysicalAddressMasks& masks,
                                 MemoryRange ranges[kMtrrVariableSlots]);

// Sets [base, base + length) to `type` in the range list `ranges` (`*count` entries,
// room for `capacity`), splitting and merging entries as needed.
//   EFI_SUCCESS           the list changed;
//   EFI_ALREADY_STARTED   the range already had that type (or is empty or lies beyond
//                         the list): nothing to change;
//   EFI_OUT_OF_RESOURCES  the result would not fit; the list is unchanged.
// The part of a range beyond the end of the list is ignored.
EfiStatus SetMemoryType(MemoryRange* ranges, uint32_t capacity, uint32_t* count, uint64_t base,
                        uint64_t length, uint32_t type);

// Overlays the variable MTRR ranges on the list in the processor's precedence order:
// the WB ranges, then the other types except UC, then UC. Ranges of length 0 are
// skipped. EFI_SUCCESS, or EFI_OUT_OF_RESOURCES (stops at the range that did not fit).
EfiStatus ApplyVariableMtrrs(const MemoryRange* variable, uint32_t variable_count,
                             MemoryRange* ranges, uint32_t capacity, uint32_t* count);

// One step through the fixed-range MTRRs: consumes from *base / *length the part that
// the next fixed MTRR after *last_row covers, and gives that row's clear and or masks.
// `*last_row` is -1 before the first step. EFI_UNSUPPORTED when the range does not
// begin or end on an edge of that MTRR's sub-ranges (or lies above 1 MiB).
EfiStatus FixedRangeStep(uint32_t type, uint64_t* base, uint64_t* length, int32_t* last_row,
                         uint64_t* clear_mask, uint64_t* or_mask);

// Gives [base, base + length) the memory type `type`, in `settings` or, when it is
// null, in the processor's MTRRs (direct mode). Record mode also sets the MTRR and
// fixed-range enables (0xC00) of the record's default-type value.
//   EFI_SUCCESS            done (also when the variable MTRRs needed no change);
//   EFI_UNSUPPORTED        no MTRR support; base or end outside the address width (an
//                          end of exactly 2^width is allowed) or not 4 KiB aligned, or a
//                          length that runs past the end of the 64-bit space; or a
//                          boundary below 1 MiB off the fixed MTRRs' sub-range edges;
//   EFI_INVALID_PARAMETER  length 0, or a type other than UC, WC, WT, WP, WB;
//   EFI_OUT_OF_RESOURCES   more variable MTRRs needed than the processor has;
//   EFI_BUFFER_TOO_SMALL   the optimizer needs more than the 16 KiB scratch.
// On any error nothing has been written.
EfiStatus MtrrSetMemoryAttribute(Machine& m, MtrrSettings* settings, uint64_t base, uint64_t length,
                                 uint32_t type);

// The same with the processor's properties given instead of probed. `m` is used only
// in direct mode.
EfiStatus MtrrSetMemoryAttributeFor(Machine& m, const MtrrCapabilities& caps,
                                    const PhysicalAddressMasks& masks, MtrrSettings* settings,
                                    uint64_t base, uint64_t length, uint32_t type);

}  // namespace pei
