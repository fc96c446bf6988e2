#include "module/startup/entry.h"

#include "module/board/board_actions.h"
#include "module/crashlog/crash_log.h"
#include "module/trace/post_code.h"
#include "module/hw/gpio.h"
#include "module/platform/pei_access.h"
#include "module/platform/setup_vars.h"
#include "module/tpm/tpm_detect.h"

namespace pei {
namespace {

void DetectTpm(Machine& m) { IgnoreStatus(DetectTpmInterface(m)); }  // always success
void ReportProgress(Machine& m, uint32_t code) { ReportPostCode(m, code); }
void RunBoardActions(Machine& m) {
  ApplyPchSetupGpioTables(m);
  MirrorSetupByteToPcd(m);
}
void RunSetupPadActions(Machine& m) {
  ConfigureSetupPadLists(m);
  ApplySetupGpioTable(m);
}
// The start-up sequence goes on whether or not every pad could be locked.
void LockPads(Machine& m) { IgnoreStatus(LockAllPads(m)); }
void CollectCrashLogs(Machine& m) {
  CollectMailboxCrashLog(m);
  CollectCapabilityCrashLog(m);
}

}  // namespace

StartupPlan ModuleStartupPlan() {
  return {
      DetectTpm,          ReportProgress, CollectCrashLogs,           RunBoardActions,
      RunSetupPadActions, LockPads,       &ModuleNotifyDescriptors(),
  };
}

namespace {

void Run(Machine& m, StartupAction action) {
  if (action != nullptr) action(m);
}

void ReportIfPlanned(Machine& m, const StartupPlan& plan, uint32_t code) {
  if (plan.report_post_code != nullptr) plan.report_post_code(m, code);
}

// The record of the volume being dispatched, from the PEI core's private data.
PhysAddr CurrentVolumeRecord(Machine& m, PhysAddr services) {
  const uint32_t records = m.Read32(services + kCoreVolumeRecordsOffset);
  const uint32_t index = m.Read32(services + kCoreCurrentVolumeOffset);
  return PhysAddr(records + kCoreVolumeRecordSize * index);
}

}  // namespace

EfiStatus RunStartupSequence(Machine& m, PhysAddr services, const StartupPlan& plan) {
  Run(m, plan.detect_tpm);
  ReportIfPlanned(m, plan, kPostCodeModuleStart);

  // Only the status matters here: a `Setup` that cannot be read means the previous
  // boot may have failed, so its crash logs are collected.
  {
    VariableBuffer<kSetupSize> setup;
    ReadInto(m, SetupVariable::kSetup, setup);
    if (EfiError(setup.status)) Run(m, plan.collect_crash_logs);
  }

  Run(m, plan.board_actions);
  if (PcdGetBool(m, kPcdSetupPadActions)) Run(m, plan.setup_pad_actions);
  Run(m, plan.lock_pads);

  const PhysAddr volume = BuildGuidHob(m, kFirmwareVolumeRecordHobGuid, 4);
  if (!volume.IsNull()) m.Write32(volume, CurrentVolumeRecord(m, services).value);
  // Only the last registration's status is the entry point's.
  IgnoreStatus(RegisterNotifyDescriptor(m, *plan.notify, NotifyDescriptor::kPolicyServiceReady));

  const PhysAddr zero = BuildGuidHob(m, kZeroWordHobGuid, 2);
  if (!zero.IsNull()) m.Write16(zero, 0);
  IgnoreStatus(RegisterNotifyDescriptor(m, *plan.notify, NotifyDescriptor::kPpiPatch));
  IgnoreStatus(RegisterNotifyDescriptor(m, *plan.notify, NotifyDescriptor::kEndOfPeiSecurityState));
  const EfiStatus status =
      RegisterNotifyDescriptor(m, *plan.notify, NotifyDescriptor::kEndOfPeiPlatform);

  ReportIfPlanned(m, plan, kPostCodeModuleEnd);
  return status;
}

uint64_t ModuleEntryPoint(Machine& m, const uint32_t* args, uint32_t count) {
  return StatusWord(RunStartupSequence(m, PhysAddr(ArgWord(args, count, 1)), ModuleStartupPlan()));
}

}  // namespace pei
