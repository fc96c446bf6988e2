/*
 * Adds the setup-controlled fields to the per-port entries of the silicon policy's block. The
 * block is looked up first, but `SaSetup` is read whether or not it was found, because the status
 * of that read is the result either way. One loop then writes a constant into each entry and lets
 * an enable byte decide whether the field table is applied to it.
 */
#include "module/policy/sa_setup_block.h"

#include "module/platform/pei_access.h"
#include "module/platform/setup_vars.h"
#include "module/policy/config_block.h"
#include "module/policy/field_table.h"
#include "module/policy/identification.h"
#include "module/policy/pch_block_util.h"
#include "module/policy/updates.h"

namespace pei {
namespace {

using namespace field;
using pch::kByteArray;
using pch::kWordArray;

// Entry 0; entry i has its offsets advanced by 0x30 i and reads element i of each
// setup array.
// clang-format off
constexpr FieldRow kPerPortSetupFields[] = {
    Byte(0x3C, 0x343, kByteArray),
    Byte(0x3D, 0x347, kByteArray),
    Word(0x3E, 0x34B, kWordArray),
    Byte(0x40, 0x353, kByteArray),
    Byte(0x41, 0x357, kByteArray),
    Word(0x42, 0x35B, kWordArray),
};
// clang-format on
static_assert(ValidFieldTable(kPerPortSetupFields));

constexpr uint32_t kConstantOffset = 0x38;
constexpr uint32_t kConstant = 0x10031003;  // two 16-bit halves of 0x1003
constexpr uint32_t kPortEnableSetup = 0x33B;

using SaSetupVariable = VariableBuffer<kSaSetupSize>;

}  // namespace

EfiStatus UpdateSaSetupBlocks(Machine& m) {
  PhysAddr policy;
  if (PeiLocatePpi(m, kSiliconPolicyGuid, &policy) != EFI_SUCCESS) policy = kNullAddr;
  ConfigBlock block;
  const bool found = pch::FindBlock(m, policy, kPerPortBlockGuid, &block);
  SaSetupVariable sa;
  ReadInto(m, SetupVariable::kSaSetup, sa);
  if (!found) return sa.status;

  const FieldBuffer source{sa.bytes, kSaSetupSize};
  // Comes after the missing-block return, so the processor is asked only when there are entries to
  // fill.
  const uint8_t entries = GetCpuPolicyEntryCount(m);
  for (uint32_t i = 0; i < entries; ++i) {
    block.Write32(m, kConstantOffset + kBlock9749A5FBEntryStride * i, kConstant);
    // Another value, 2 or 0xFF included, leaves the six fields as they were. For i = 2 the enable
    // byte is 0x33D and the first field goes from 0x345 to 0x9C.
    if (sa.U8(kPortEnableSetup + i) == 1) {
      pch::ApplyInstance(m, block, kPerPortSetupFields, source, kBlock9749A5FBEntryStride, i);
    }
  }
  return sa.status;
}

}  // namespace pei
