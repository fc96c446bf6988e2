// `UpdatePchBlocks`: the sequence of the PCH block update and its single-field
// blocks. The sub-updates live in the pch_*.cc sources beside this one.
#include "module/policy/pch_blocks.h"

#include "module/platform/pei_access.h"
#include "module/policy/config_block.h"
#include "module/policy/field_table.h"
#include "module/policy/pch_block_util.h"

namespace pei {
namespace {

using namespace field;
using pch::FindBlock;

// Single-field blocks; every source is `PchSetup`.
constexpr FieldRow kBlock6ED94C8C[] = {
    Bit(0x1C, 0, 0x12),
    Bit(0x1C, 1, 0x6B1),
};
constexpr FieldRow kBlock1B318AD1[] = {
    Dword(0x1C, 0x46A),
    Dword(0x24, 0x46C),
};
// Bit 0 of the word belongs to the full update.
constexpr FieldRow kBlockB3A61210[] = {
    Bits(0x1C, 8, 1, 0x469),
};
constexpr FieldRow kBlock0E9259B8[] = {
    Set(0x1C, 0),
    Bit(0x1C, 1, 0x1B),
};
constexpr FieldRow kBlock42C4D7F3[] = {
    Bit(0x1C, 0, 0x46E),
};
constexpr FieldRow kBlock09A2B815[] = {
    Byte(0x220, 0x657),
};
constexpr FieldRow kBlock60FBF3B8[] = {
    Bit(0x1C, 0, 0x67F),
    Bit(0x1C, 2, 0x680),
};
constexpr FieldRow kBlock265CE069[] = {
    Byte(0x1C, 0x6B7),
};
constexpr FieldRow kBlockD61A6A07[] = {
    Bit(0x1C, 0, 0x6C2),
};

static_assert(ValidFieldTable(kBlock6ED94C8C) && ValidFieldTable(kBlock1B318AD1) &&
              ValidFieldTable(kBlockB3A61210) && ValidFieldTable(kBlock0E9259B8) &&
              ValidFieldTable(kBlock42C4D7F3) && ValidFieldTable(kBlock09A2B815) &&
              ValidFieldTable(kBlock60FBF3B8) && ValidFieldTable(kBlock265CE069) &&
              ValidFieldTable(kBlockD61A6A07));

constexpr uint32_t kGateWordOffset = 0x24;
constexpr uint32_t kSataAssignmentSaSetupByte = 0x101;

template <uint32_t N>
void ApplySingleFieldBlock(Machine& m, PhysAddr policy, const Guid& guid, const FieldRow (&rows)[N],
                           const PchSetupBuffer& pch) {
  ConfigBlock block;
  if (FindBlock(m, policy, guid, &block)) ApplyFieldTable(m, block, rows, pch.bytes, kPchSetupSize);
}

}  // namespace

EfiStatus UpdatePchBlocks(Machine& m) {
  PhysAddr policy;
  const EfiStatus policy_status = PeiLocatePpi(m, kSiliconPolicyGuid, &policy);
  PhysAddr pre_memory;
  EfiStatus status = PeiLocatePpi(m, kPreMemoryPolicyGuid, &pre_memory);
  if (status != EFI_SUCCESS) return status;
  ConfigBlock gate_block;
  PhysAddr found;
  status = FindConfigBlock(m, pre_memory, pch::kGateBlockGuid, &found);
  if (status != EFI_SUCCESS) return status;
  // Without the policy there is nothing to fill; its table address would be garbage.
  if (policy_status != EFI_SUCCESS) return policy_status;
  gate_block = ConfigBlockAt(m, pre_memory, found);
  const bool gate = (gate_block.Read32(m, kGateWordOffset) & 1) != 0;

  // Failed or short reads leave zeros (ReadSetupVariable zero-fills), which the
  // blocks then receive.
  SetupBuffer setup;
  SaSetupBuffer sa;
  PchSetupBuffer pch;
  ReadInto(m, SetupVariable::kSetup, setup);
  ReadInto(m, SetupVariable::kSaSetup, sa);
  ReadInto(m, SetupVariable::kPchSetup, pch);

  ApplySingleFieldBlock(m, policy, pch::kBlock6ED94C8CGuid, kBlock6ED94C8C, pch);
  UpdatePchBlock4B2DE99E(m, policy, pch);
  UpdateSataBlock(m, policy, pch);
  if (sa.U8(kSataAssignmentSaSetupByte) == 0) UpdateSataRootPortAssignment(m, policy, pch);
  ApplySingleFieldBlock(m, policy, pch::kBlock1B318AD1Guid, kBlock1B318AD1, pch);
  ApplySingleFieldBlock(m, policy, pch::kBlockB3A61210Guid, kBlockB3A61210, pch);
  UpdatePchRootPorts(m, policy, pch);
  UpdatePchBlock7EB3CE7E(m, policy, pch, pre_memory);
  UpdatePchBlock8A838E0A(m, policy, pch, gate);
  ApplySingleFieldBlock(m, policy, pch::kBlock0E9259B8Guid, kBlock0E9259B8, pch);
  UpdatePchBlock68EE8BD4(m, policy, pch);
  ApplySingleFieldBlock(m, policy, pch::kBlock42C4D7F3Guid, kBlock42C4D7F3, pch);
  UpdatePchBlock2873D0F1(m, policy, pch);
  ApplySingleFieldBlock(m, policy, pch::kBlock09A2B815Guid, kBlock09A2B815, pch);
  // The conflict rule reads what the controller interfaces stored and clears bits
  // that the auxiliary interfaces set: this order is required.
  UpdateControllerInterfaces(m, policy, pch, setup);
  UpdatePchBlock93826157(m, policy, pch, setup);
  UpdatePchBlock4416506D(m, policy, pch, sa);
  UpdateUsbBlock(m, policy, pch);
  UpdateUsb2PortParameters(m, policy);
  UpdateAuxiliaryInterfaces(m, policy, pch);
  ResolveInterfaceConflicts(m, policy);
  UpdateInterfaceBlockE53EBEF7(m, policy, pch);
  ApplySingleFieldBlock(m, policy, pch::kBlock60FBF3B8Guid, kBlock60FBF3B8, pch);
  ApplySingleFieldBlock(m, policy, pch::kBlock265CE069Guid, kBlock265CE069, pch);
  ApplySingleFieldBlock(m, policy, pch::kBlockD61A6A07Guid, kBlockD61A6A07, pch);
  return EFI_SUCCESS;
}

}  // namespace pei
