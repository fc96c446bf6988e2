#include "module/policy/me_blocks.h"

#include "module/platform/pei_access.h"
#include "module/platform/setup_vars.h"
#include "module/policy/config_block.h"
#include "module/policy/field_table.h"
#include "module/policy/updates.h"

namespace pei {
namespace {

using namespace field;

constexpr FieldRow kMeFeatureSetupFields[] = {
    Bit(0x1C, 0, 0x16), Bit(0x1C, 1, 0x21), Word(0x22, 0x24), Word(0x20, 0x22), Bit(0x1C, 2, 0x1F),
};
// From bytes 0-3 of `MeBiosExtensionSetup`.
constexpr FieldRow kMeFeatureExtensionFields[] = {
    Bit(0x1C, 3, 0),
    Bit(0x1C, 4, 1),
    Bit(0x1C, 5, 2),
    Bit(0x1C, 6, 3),
};
constexpr FieldRow kBlock9BAD5628Fields[] = {
    Bits(0x1C, 1, 0, 0x13),
    Bits(0x1C, 5, 4, 0x11),
    Bit(0x1C, 6, 0x0E),
};
static_assert(ValidFieldTable(kMeFeatureSetupFields) &&
              ValidFieldTable(kMeFeatureExtensionFields) && ValidFieldTable(kBlock9BAD5628Fields));

constexpr uint32_t kFeatureWordOffset = 0x1C;
constexpr unsigned kAlwaysSetBit = 7;
constexpr uint32_t kFeatureBit0 = 1u << 0;
constexpr uint32_t kFeatureBit3 = 1u << 3;
// Bits 1, 2, 4 and 6 depend on bits 0 and 3.
constexpr uint32_t kDependentBits = 1u << 1 | 1u << 2 | 1u << 4 | 1u << 6;
constexpr uint32_t kValuesOffset = 0x20;  // the two 16-bit values as one word

constexpr uint32_t kExtensionBytesUsed = 4;
constexpr uint8_t kOverrideBit = 1u << 2;
constexpr uint32_t kForcedMode = 2;

using MeSetupBuffer = VariableBuffer<kMeSetupSize>;

// Reads `MeBiosExtensionSetup` at its stored size into pool and, when that read
// succeeds, writes bits 3-6 from its first four bytes; bytes past the copy's end count
// as 0 and are not read. Returns the status of the last GetVariable call; *pool_failed
// tells that the pool for the copy could not be had.
EfiStatus ReadExtensionBits(Machine& m, const ConfigBlock& block, bool* pool_failed) {
  PhysAddr copy;
  uint32_t size = 0;
  const EfiStatus status =
      ReadSetupVariableQuerySize(m, SetupVariable::kMeBiosExtensionSetup, &copy, &size);
  // The size query answered "too small" but the pool for the copy failed.
  *pool_failed = status == EFI_OUT_OF_RESOURCES && copy.IsNull();
  if (EfiError(status) || copy.IsNull()) return status;
  uint8_t bytes[kExtensionBytesUsed] = {};
  m.ReadBytes(copy, bytes, size < kExtensionBytesUsed ? size : kExtensionBytesUsed);
  ApplyFieldTable(m, block, kMeFeatureExtensionFields, bytes, kExtensionBytesUsed);
  return status;
}

}  // namespace

EfiStatus UpdateMeBiosExtensionPolicy(Machine& m) {
  // A missing block (or policy) skips the writes; the rest still runs.
  ConfigBlock block;
  IgnoreStatus(LocateConfigBlock(m, kSiliconPolicyGuid, kMeFeatureBlockGuid, &block));

  PhysAddr variables;
  if (PeiLocatePpi(m, kReadOnlyVariable2PpiGuid, &variables) != EFI_SUCCESS) return EFI_SUCCESS;

  MeSetupBuffer me;
  ReadInto(m, SetupVariable::kMeSetup, me);
  if (me.Ok()) ApplyFieldTable(m, block, kMeFeatureSetupFields, me.bytes, kMeSetupSize);
  block.SetBit(m, kFeatureWordOffset, kAlwaysSetBit);

  bool pool_failed = false;
  const EfiStatus status = ReadExtensionBits(m, block, &pool_failed);
  if (pool_failed) return EFI_OUT_OF_RESOURCES;

  const uint32_t word = block.Read32(m, kFeatureWordOffset);
  if ((word & (kFeatureBit0 | kFeatureBit3)) != (kFeatureBit0 | kFeatureBit3)) {
    block.Write32(m, kFeatureWordOffset, word & ~kDependentBits);
    block.Write32(m, kValuesOffset, 0);
  }

  const PhysAddr hob = BuildGuidHob(m, kMeConstantHobGuid, sizeof kMeConstantHobData);
  if (!hob.IsNull()) {
    uint8_t bytes[sizeof kMeConstantHobData];
    for (uint32_t i = 0; i < sizeof bytes; ++i) {
      bytes[i] = static_cast<uint8_t>(kMeConstantHobData[i / 4] >> (8 * (i % 4)));
    }
    m.WriteBytes(hob, bytes, sizeof bytes);
  }
  return status;
}

EfiStatus UpdateMeSetupPolicy(Machine& m) {
  ConfigBlock block;
  const EfiStatus found = LocateConfigBlock(m, kSiliconPolicyGuid, kBlock9BAD5628Guid, &block);
  if (found != EFI_SUCCESS) return found;
  PhysAddr variables;
  const EfiStatus located = PeiLocatePpi(m, kReadOnlyVariable2PpiGuid, &variables);
  if (located != EFI_SUCCESS) return located;

  MeSetupBuffer me;
  ReadInto(m, SetupVariable::kMeSetup, me);
  if (me.Ok()) ApplyFieldTable(m, block, kBlock9BAD5628Fields, me.bytes, kMeSetupSize);
  // The override applies whether or not `MeSetup` was read.
  if ((m.Read8(PhysAddr(kMeOverrideRegister)) & kOverrideBit) != 0) {
    block.SetBits(m, kFeatureWordOffset, 5, 4, kForcedMode);
  }
  return me.status;
}

}  // namespace pei
