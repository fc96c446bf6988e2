#include "module/policy/dispatcher.h"

#include "module/platform/pei_access.h"
#include "module/platform/setup_vars.h"
#include "module/policy/config_block.h"
#include "module/policy/updates.h"

namespace pei {
namespace {

// The block updates in the order they run, with the mode that admits each.
// A block update joins with its own row, in its place in this order:
//    1 UpdateBoardBlock             kAlways
//    2 UpdateDigestBlock            kAlways
//    3 UpdateTraceHubMemoryPolicy   kUpdateMode
//    4 UpdateEnableMaskBlock        kUpdateMode
//    5 UpdatePchBlocks              kUpdateMode
//    6 UpdateSaDevicePolicy         kUpdateMode
//    7 UpdateCpuPolicy              kUpdateMode
//    8 UpdateMeBiosExtensionPolicy  kUpdateMode
//    9 UpdateMeSetupPolicy          kUpdateMode
//   10 UpdatePchSetupBlocks         kFullUpdate
//   11 UpdateCpuSetupBlocks         kFullUpdate
//   12 UpdateSaSetupBlocks          kFullUpdate
// The end row keeps the table non-empty; it is not a step.
constexpr PolicyUpdateStep kPolicyUpdateSteps[] = {
    {UpdateBoardBlock, StepGate::kAlways},
    {UpdateDigestBlock, StepGate::kAlways},
    {UpdateTraceHubMemoryPolicy, StepGate::kUpdateMode},
    {UpdateEnableMaskBlock, StepGate::kUpdateMode},
    {UpdatePchBlocks, StepGate::kUpdateMode},
    {UpdateSaDevicePolicy, StepGate::kUpdateMode},
    {UpdateCpuPolicy, StepGate::kUpdateMode},
    {UpdateMeBiosExtensionPolicy, StepGate::kUpdateMode},
    {UpdateMeSetupPolicy, StepGate::kUpdateMode},
    {UpdatePchSetupBlocks, StepGate::kFullUpdate},
    {UpdateCpuSetupBlocks, StepGate::kFullUpdate},
    {UpdateSaSetupBlocks, StepGate::kFullUpdate},
    {nullptr, StepGate::kAlways},
};

constexpr uint32_t kUpdateDoneFlags =
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;  // 0x80000010

// Calls member 0 of PolicyServicePpi; true when it answered EFI_SUCCESS.
bool PolicyServiceSucceeds(Machine& m) {
  PhysAddr service;
  if (PeiLocatePpi(m, kPolicyServicePpiGuid, &service) != EFI_SUCCESS) return false;
  const PhysAddr fn(m.Read32(service));
  return StatusFromWord(static_cast<uint32_t>(m.CallWith(fn))) == EFI_SUCCESS;
}

void InstallPolicyUpdateDone(Machine& m) {
  const PhysAddr descriptor = AllocateZeroPool(m, kDescriptorSize);
  if (descriptor.IsNull()) return;
  m.Write32(descriptor + kDescriptorFlagsOffset, kUpdateDoneFlags);
  m.Write32(descriptor + kDescriptorGuidOffset, m.ImageAddressOf(kPolicyUpdateDonePpiGuid).value);
  m.Write32(descriptor + kDescriptorPointerOffset, 0);
  // Nothing follows the signal that could use its status.
  IgnoreStatus(PeiInstallPpi(m, descriptor));
}

}  // namespace

PolicyUpdatePlan ModulePolicyUpdatePlan() {
  return {kPolicyUpdateSteps, sizeof kPolicyUpdateSteps / sizeof kPolicyUpdateSteps[0],
          &ModuleNotifyDescriptors()};
}

void UpdateSiliconPolicy(Machine& m, uint8_t mode, const PolicyUpdatePlan& plan) {
  if (!PolicyServiceSucceeds(m)) return;
  PhysAddr silicon_policy;
  if (PeiLocatePpi(m, kSiliconPolicyGuid, &silicon_policy) != EFI_SUCCESS) return;

  for (uint32_t i = 0; i < plan.count; ++i) {
    const PolicyUpdateStep& step = plan.steps[i];
    // Each update stands alone: a block that fails is left as it was, and the rest run.
    if (step.update != nullptr && StepRuns(step.gate, mode)) IgnoreStatus(step.update(m));
  }

  InstallPolicyUpdateDone(m);
  IgnoreStatus(RegisterNotifyDescriptor(m, *plan.notify, NotifyDescriptor::kDispatchSignal));
}

void UpdateSiliconPolicy(Machine& m, uint8_t mode) {
  UpdateSiliconPolicy(m, mode, ModulePolicyUpdatePlan());
}

EfiStatus RunPolicyServiceReady(Machine& m, const PolicyUpdatePlan& plan) {
  VariableBuffer<kSetupSize> setup;
  ReadInto(m, SetupVariable::kSetup, setup);
  if (!setup.Ok()) return EFI_NOT_FOUND;
  UpdateSiliconPolicy(m, setup.U8(kPolicyUpdateModeOffset), plan);
  return EFI_SUCCESS;
}

uint64_t OnPolicyServiceReady(Machine& m, const uint32_t*, uint32_t) {
  return StatusWord(RunPolicyServiceReady(m, ModulePolicyUpdatePlan()));
}

}  // namespace pei
