// The module's entry point: the function the PEI core calls once when it dispatches
// the module. Its arguments are (file handle, services pointer); its result is the
// status of the last notification registration of the start-up sequence.
//
// The start-up sequence, in order: TPM interface detection; progress code 0x9600;
// a read of `Setup`, whose failure selects crash-log collection; the board actions,
// and when PCD 0x4B is TRUE the setup pad actions; the pad lock; the firmware-volume
// record HOB; registration of notification record 2; the zero-word HOB; registration
// of records 3, 1 and 4; progress code 0x967F. Nothing that fails along the way stops
// it.
//
// The work of other subsystems that the sequence calls travels in a `StartupPlan`,
// so that the sequence itself can be tested with stand-ins.
#pragma once

#include <cstdint>

#include "module/platform/efi_types.h"
#include "module/platform/machine.h"
#include "module/startup/notify_descriptors.h"

namespace pei {

uint64_t ModuleEntryPoint(Machine& m, const uint32_t* args, uint32_t count);

inline constexpr const char* kModuleEntryPointName = "ModuleEntryPoint";

// Firmware-volume record HOB: 4 data bytes, the address of the PEI core's record of
// the volume this module is dispatched from (the record's word at +8 is the volume
// handle).
inline constexpr Guid kFirmwareVolumeRecordHobGuid = {
    0xA564010A, 0x1D90, 0x4B1C, {0x8D, 0x10, 0xCB, 0xBA, 0xFF, 0xB2, 0x55, 0x42}};
// Zero-word HOB: 2 data bytes, always 0; for later phases.
inline constexpr Guid kZeroWordHobGuid = {
    0x38B8E214, 0x1468, 0x4BB7, {0x95, 0xB1, 0x74, 0x59, 0x1E, 0x4C, 0x6E, 0x1D}};

// The PEI core's private data behind the services pointer (EFI_PEI_SERVICES**):
// the address of its array of firmware-volume records, and the index of the volume
// being dispatched.
inline constexpr uint32_t kCoreVolumeRecordsOffset = 0x38;
inline constexpr uint32_t kCoreCurrentVolumeOffset = 0x50;
inline constexpr uint32_t kCoreVolumeRecordSize = 32;

inline constexpr uint32_t kPcdSetupPadActions = 0x4B;  // boolean

using StartupAction = void (*)(Machine& m);

// The steps of other subsystems, in the order the sequence runs them. A null member
// is a step that is not part of this build; the sequence goes on without it.
struct StartupPlan {
  StartupAction detect_tpm;
  void (*report_post_code)(Machine& m, uint32_t code);
  StartupAction collect_crash_logs;  // when the `Setup` read failed: mailbox, then capability
  StartupAction board_actions;       // ApplyPchSetupGpioTables, then MirrorSetupByteToPcd
  StartupAction
      setup_pad_actions;    // PCD 0x4B TRUE: ConfigureSetupPadLists, then ApplySetupGpioTable
  StartupAction lock_pads;  // LockAllPads, result ignored
  const NotifyDescriptorTable* notify;
};

StartupPlan ModuleStartupPlan();

// The start-up sequence with `services` being the entry point's services pointer.
// Returns the status of registering notification record 4.
EfiStatus RunStartupSequence(Machine& m, PhysAddr services, const StartupPlan& plan);

}  // namespace pei
