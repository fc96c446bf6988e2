// What the CPU, CPU power-management, ME, CpuSetup and SaSetup block updates are
// expected to write, transcribed from the blocks' documentation (tests only). The unit
// tests of the updates and the whole-run scenario tests compare blocks against these,
// so each block's expectation is written once. Setup buffers shorter than their
// variable's size read as 0 past their end.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "module/platform/efi_types.h"
#include "testing/policy_machine.h"

namespace pei::testing {

// A setup buffer read as the updates read it: bytes past its end are 0.
struct SetupBytes {
  std::vector<uint8_t> bytes;
  uint8_t U8(uint32_t off) const { return off < bytes.size() ? bytes[off] : 0; }
  uint16_t U16(uint32_t off) const { return static_cast<uint16_t>(U8(off) | U8(off + 1) << 8); }
  uint32_t U32(uint32_t off) const { return U16(off) | static_cast<uint32_t>(U16(off + 2)) << 16; }
};

// Inputs of the CPU update (CPU block feature bits and the four power blocks).
struct CpuInputs {
  SetupBytes setup;
  SetupBytes cpu;
  uint64_t msr_1ad = 0;  // turbo ratio limits
  uint64_t msr_ce = 0;   // platform info: non-turbo ratio 15:8, efficiency ratio 47:40
};

// Bits 0, 1, 3-4, 6 and 7 of CPU block word 0x28 (the microcode fields 0x1C and 0x20
// are up to the test, which knows the patch).
std::vector<FieldChange> ExpectedCpuBlockFeatureChanges(const SetupBytes& cpu);

// The changes of the CPU update to A021E31D (its own fields and MSR 0x1AD first, then
// the power-management update's), 254766C9, 562FA1C8 and 04E7F850. Empty for any other
// block.
std::vector<FieldChange> ExpectedCpuPowerChanges(const Guid& block, const CpuInputs& in);

// The ME feature block 7254546A after the update: `me` when `MeSetup` was read,
// `extension` the bytes of `MeBiosExtensionSetup` when it was read (any length).
std::vector<uint8_t> ExpectedMeFeatureBlock(std::vector<uint8_t> before,
                                            const std::optional<SetupBytes>& me,
                                            const std::optional<SetupBytes>& extension);
// The 16 data bytes of the ME constant HOB.
std::vector<uint8_t> ExpectedMeConstantHobData();

// Block 9BAD5628: `me` when `MeSetup` was read; `override_register` the byte at
// 0xFE001024.
std::vector<FieldChange> ExpectedBlock9BAD5628Changes(const std::optional<SetupBytes>& me,
                                                      uint8_t override_register);

// Block D4DBA957 with the region at `address` of `size` bytes (0 and 0 for none).
std::vector<FieldChange> ExpectedBlockD4DBA957Changes(const SetupBytes& cpu, uint32_t address,
                                                      uint32_t size);
// Block 5161ED3D; `msr_cf` is read only when the second group is written.
std::vector<FieldChange> ExpectedBlock5161ED3DChanges(const SetupBytes& cpu, uint64_t msr_cf);

// The `SaSetup` fields of block 9749A5FB for `entries` per-port entries.
std::vector<FieldChange> ExpectedSaSetupPerPortChanges(const SetupBytes& sa, uint32_t entries);

}  // namespace pei::testing
