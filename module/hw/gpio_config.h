// Pad configuration: the 64-bit `PadConfigRecord`, its translation into and out of a
// pad's hardware configuration dwords, and programming pads one at a time
// (`ProgramPad`, with validity, ownership and lock handling) or a whole board table
// (`ProgramPadTable`, group by group, with the locks opened once per run).
//
// In a `PadConfigRecord` every field's code 0 leaves the hardware setting as it is;
// `EncodePadConfig` turns the record into a value and a mask per configuration dword
// so that only the coded settings change. Register access, locks and the unlock
// hand-off come from module/hw/gpio.h.
#pragma once

#include <cstdint>

#include "module/hw/gpio.h"
#include "module/platform/efi_types.h"
#include "module/platform/machine.h"

namespace pei {

struct PadConfigRecord {
  uint32_t dw0 = 0;  // mode, ownership, direction, inversion, output, routes, trigger, reset
  uint32_t dw1 = 0;  // termination, lock codes, receive-raw override
  friend constexpr bool operator==(PadConfigRecord a, PadConfigRecord b) {
    return a.dw0 == b.dw0 && a.dw1 == b.dw1;
  }
};

// One board-table entry as it lies in memory: `PadId`, then the two record dwords.
struct PadInitEntry {
  PadId pad;
  PadConfigRecord config;
};
static_assert(sizeof(PadInitEntry) == 12);
inline constexpr uint32_t kPadInitEntrySize = 12;

// Record fields used beyond encoding.
inline constexpr uint32_t kPadModeField = 0x1F;    // dw0 bits 0-4
inline constexpr uint32_t kPadModeGpio = 1;        // code of mode 0
inline constexpr uint32_t kRouteValid = 1u << 15;  // dw0
inline constexpr uint32_t kRouteNmi = 1u << 16;
inline constexpr uint32_t kRouteSmi = 1u << 17;
inline constexpr uint32_t kRouteSci = 1u << 18;
inline constexpr uint32_t kHostSwOwnValid = 1u << 5;  // dw0
inline constexpr uint32_t kHostSwOwnGpio = 1u << 6;
inline constexpr uint32_t kLockCodeField = 0x1E00;     // dw1 bits 9-12
inline constexpr uint32_t kConfigUnlocked = 1u << 10;  // dw1: configuration-lock code 3
inline constexpr uint32_t kTxUnlocked = 1u << 12;      // dw1: transmit-lock code 3

// Reset code (1, 3, 5, 7) to the pad-reset bits 30-31 of configuration dword 0.
// EFI_INVALID_PARAMETER for another code, or for 7 outside `DeepResetGroup` (*bits
// is then 0); code 0 gives 0.
EfiStatus EncodePadReset(uint32_t code, bool deep_reset_group, uint32_t* bits);

// Value and mask dwords for configuration dwords 0 and 1; the caller zeroes them
// first. `deep_reset_group` is the running series' `DeepResetGroup`. Always
// EFI_SUCCESS (a refused reset code still masks bits 30-31, with value 0).
EfiStatus EncodePadConfig(PadConfigRecord config, PadId pad, PadGroupId deep_reset_group,
                          uint32_t value[2], uint32_t mask[2]);

// Writes the record fields that configuration dwords 0 and 1 determine into *config;
// the others (dw0 bits 5-6, dw1 bits 9-12 and 22-31) keep their values.
void DecodePadConfig(uint32_t dword0, uint32_t dword1, PadConfigRecord* config);

// Programs one pad. EFI_UNSUPPORTED for an invalid pad, one not owned by the host,
// or a route to NMI/SMI the group has no enable register for; EFI_INVALID_PARAMETER
// for a route to SCI without configuration-lock code 3; else the status of
// `RecordPadUnlock` when a lock code is given, EFI_SUCCESS otherwise.
EfiStatus ProgramPad(Machine& m, PadId pad, PadConfigRecord config);

// Reads one pad back into *config: decoded configuration, host-software ownership
// and both lock states as codes; dw1 bits 22-31 keep the caller's value.
// EFI_UNSUPPORTED (nothing written) for an invalid pad or one not owned by the host.
EfiStatus ReadBackPad(Machine& m, PadId pad, PadConfigRecord* config);

// Programs the `count` `PadInitEntry` records at `entries` in runs of consecutive
// entries of one group index: opens the run's locks, writes every pad's
// configuration, then the run's ownership and enable registers, and records the
// pads to stay unlocked in `PadUnlockHob`. A run whose group index has no row is
// skipped, and so is an entry whose pad number is not below its group's pad count
// (the run's lock opening is then skipped too). Always EFI_SUCCESS.
EfiStatus ProgramPadTable(Machine& m, uint16_t count, PhysAddr entries);

}  // namespace pei
