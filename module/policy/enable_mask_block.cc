/*
 * Fills the enable-mask block from `Setup`, narrowing four enable bytes with masks from a HOB.
 * Lookups and the variable read come first and writes last, so an early return leaves the block
 * untouched. The plain fields go through a compile-time checked table, the masked entries through
 * a loop.
 */
#include "module/policy/enable_mask_block.h"

#include "module/platform/pei_access.h"
#include "module/platform/setup_vars.h"
#include "module/policy/config_block.h"
#include "module/policy/field_table.h"
#include "module/policy/updates.h"

namespace pei {
namespace {

using namespace field;

// Plain `Setup` fields.
constexpr FieldRow kEnableMaskFields[] = {
    Word(0x1C, 0x722),
    Word(0x1E, 0x724),
    Byte(0x21, 0x8E4),
};
static_assert(ValidFieldTable(kEnableMaskFields));

// Per-instance enable bytes: block byte 0x24 + 4*i <- `Setup` byte 0x6F2 + i (masked).
constexpr uint32_t kEnableEntryOffset = 0x24;
constexpr uint32_t kEnableEntryStride = 4;
constexpr uint32_t kEnableSetupOffset = 0x6F2;

}  // namespace

EfiStatus UpdateEnableMaskBlock(Machine& m) {
  ConfigBlock block;
  // Only remembered here: a variable service or read failure takes precedence over a missing
  // block.
  const bool found =
      LocateConfigBlock(m, kSiliconPolicyGuid, kEnableMaskBlockGuid, &block) == EFI_SUCCESS;

  // A missing variable service ends the update with the lookup's own status.
  PhysAddr variables;
  const EfiStatus located = PeiLocatePpi(m, kReadOnlyVariable2PpiGuid, &variables);
  if (EfiError(located)) return located;

  VariableBuffer<kSetupSize> setup;
  ReadInto(m, SetupVariable::kSetup, setup);
  if (setup.status != EFI_SUCCESS) return setup.status;
  if (!found) return EFI_NOT_FOUND;

  PhysAddr hob = FindFirstGuidHob(m, kPlatformInfoHobGuid);
  // Four masks from 0x18 need at least 0x1C bytes of data.
  if (!hob.IsNull() &&
      GuidHobDataLength(m, hob) < kPlatformInfoMaskOffset + kEnableMaskInstanceCount) {
    hob = kNullAddr;
  }
  // ANDing with 0xFF changes nothing, so without a HOB the `Setup` bytes pass through.
  uint8_t masks[kEnableMaskInstanceCount] = {0xFF, 0xFF, 0xFF, 0xFF};
  if (!hob.IsNull()) m.ReadBytes(GuidHobData(hob) + kPlatformInfoMaskOffset, masks, sizeof masks);

  for (uint32_t i = 0; i < kEnableMaskInstanceCount; ++i) {
    block.Write8(m, kEnableEntryOffset + kEnableEntryStride * i,
                 static_cast<uint8_t>(setup.U8(kEnableSetupOffset + i) & masks[i]));
  }
  ApplyFieldTable(m, block, kEnableMaskFields, setup.bytes, kSetupSize);
  return EFI_SUCCESS;
}

}  // namespace pei
