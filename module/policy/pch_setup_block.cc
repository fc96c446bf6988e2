/*
 * Fills the remaining PCH policy fields from one read of the setup variable, shared by the two
 * sub-updates and the direct block writes. The policy is located first, so without it the function
 * returns before the variable is read.
 */
#include "module/policy/pch_setup_block.h"

#include "module/hw/regs.h"
#include "module/platform/pei_access.h"
#include "module/platform/setup_vars.h"
#include "module/policy/config_block.h"
#include "module/policy/field_table.h"
#include "module/policy/pch_block_util.h"
#include "module/policy/pch_blocks.h"
#include "module/policy/updates.h"

namespace pei {
namespace {

using namespace field;

constexpr FieldRow kSataFields[] = {
    Byte(0x1D, 0x94),
};
constexpr FieldRow kUsbFields[] = {
    Bit(0x1C, 2, 0x44),
};
static_assert(ValidFieldTable(kSataFields) && ValidFieldTable(kUsbFields));

// Per-root-port bytes (24-byte array); only a value of exactly 1 counts here.
constexpr uint32_t kRootPortSetupArray = 0x361;
constexpr uint32_t kFlagWordOffset = 0x1C;
constexpr uint32_t kBlock2474DCB8Setup = 0x682;

}  // namespace

EfiStatus UpdatePchSetupBlocks(Machine& m) {
  PhysAddr policy;
  const EfiStatus located = PeiLocatePpi(m, kSiliconPolicyGuid, &policy);
  if (located != EFI_SUCCESS) return located;

  PchSetupBuffer pch;
  // The read status stays in the buffer and is returned only at the end, so a failed read does not
  // stop the steps below.
  ReadInto(m, SetupVariable::kPchSetup, pch);

  UpdatePchRootPortValues(m, policy, pch);

  // One handle serves each lookup in turn, so it may be used only inside the branch whose lookup
  // succeeded.
  ConfigBlock block;
  if (pch::FindBlock(m, policy, pch::kBlockB3A61210Guid, &block)) {
    const uint8_t ports = GetPchRootPortCount(m);
    for (uint32_t i = 0; i < ports; ++i) {
      // A byte of 2 does not count. One match settles the single flag, so the scan stops there.
      if (pch.U8(kRootPortSetupArray + i) == 1) {
        block.SetBit(m, kFlagWordOffset, 0);
        break;
      }
    }
  }
  if (pch::FindBlock(m, policy, pch::kSataBlockGuid, &block)) {
    ApplyFieldTable(m, block, kSataFields, pch.bytes, kPchSetupSize);
  }
  if (pch::FindBlock(m, policy, pch::kUsbBlockGuid, &block)) {
    ApplyFieldTable(m, block, kUsbFields, pch.bytes, kPchSetupSize);
  }

  UpdatePchBlock93826157Full(m, policy, pch);

  if (pch::FindBlock(m, policy, kBlock2474DCB8Guid, &block)) {
    // The sense is inverted: setup byte 0 writes 1, and 7 writes 0.
    block.WriteBit(m, kFlagWordOffset, 0, pch.U8(kBlock2474DCB8Setup) == 0 ? 1 : 0);
  }
  return pch.status;
}

}  // namespace pei
