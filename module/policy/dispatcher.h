// The policy update: `OnPolicyServiceReady` runs when the silicon code installs
// PolicyServicePpi, reads `Setup` and hands its mode byte to `UpdateSiliconPolicy`,
// which calls the policy service, runs the block updates of its step table in order
// under the mode gates, then installs PolicyUpdateDonePpi and registers the dispatch
// notification (record 5 of the notification descriptor table).
//
// The step table and the descriptor table travel in a `PolicyUpdatePlan`; the
// handler uses the module's own, tests pass theirs.
#pragma once

#include <cstdint>

#include "module/platform/efi_types.h"
#include "module/platform/machine.h"
#include "module/startup/notify_descriptors.h"

namespace pei {

inline constexpr Guid kPolicyUpdateDonePpiGuid = {
    0x72447ADB, 0x1A87, 0x4C38, {0xB7, 0xC6, 0xF9, 0xE1, 0xE6, 0xDB, 0x7D, 0x6F}};

// `Setup` byte holding PolicyUpdateMode.
inline constexpr uint32_t kPolicyUpdateModeOffset = 0x0A;
inline constexpr uint8_t kFullUpdateMode = 2;

// When a step runs, by PolicyUpdateMode.
enum class StepGate : uint8_t {
  kAlways,      // every mode, 0 included
  kUpdateMode,  // every mode but 0
  kFullUpdate,  // mode 2 only
};

constexpr bool StepRuns(StepGate gate, uint8_t mode) {
  switch (gate) {
    case StepGate::kAlways:
      return true;
    case StepGate::kUpdateMode:
      return mode != 0;
    case StepGate::kFullUpdate:
      return mode == kFullUpdateMode;
  }
  return false;
}

// A block update: no arguments; the dispatcher ignores its status.
using PolicyUpdateFunction = EfiStatus (*)(Machine& m);

struct PolicyUpdateStep {
  PolicyUpdateFunction update;  // null: not a step (the table's end row)
  StepGate gate;
};

struct PolicyUpdatePlan {
  const PolicyUpdateStep* steps;
  uint32_t count;
  const NotifyDescriptorTable* notify;
};

// The module's step table and descriptor table.
PolicyUpdatePlan ModulePolicyUpdatePlan();

// Notification callback (services, descriptor, PPI; none used). EFI_NOT_FOUND when
// the variable service is missing or `Setup` cannot be read (error status): no
// update runs. Otherwise runs the update with `Setup` byte 0x0A and returns
// EFI_SUCCESS.
uint64_t OnPolicyServiceReady(Machine& m, const uint32_t* args, uint32_t count);
inline constexpr const char* kOnPolicyServiceReadyName = "OnPolicyServiceReady";
EfiStatus RunPolicyServiceReady(Machine& m, const PolicyUpdatePlan& plan);

// Calls the policy service and, when it succeeds and SiliconPolicy is installed, runs
// the steps whose gate admits `mode`, each to its end whatever its status; then
// installs PolicyUpdateDonePpi from a zeroed pool descriptor (skipped when the pool
// cannot be had) and registers the dispatch notification (status ignored). Returns
// at once, having done nothing, when the service is missing or fails or SiliconPolicy
// is missing.
void UpdateSiliconPolicy(Machine& m, uint8_t mode);
void UpdateSiliconPolicy(Machine& m, uint8_t mode, const PolicyUpdatePlan& plan);

}  // namespace pei
