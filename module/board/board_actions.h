// The setup-driven board actions of the start-up sequence: up to three board GPIO
// tables whose addresses and entry counts are PCD values, one setup byte mirrored into
// a PCD, and the pads the user listed in four `Setup` records. The start-up sequence
// runs `ApplyPchSetupGpioTables` and `MirrorSetupByteToPcd`, then, when the boolean
// PCD 0x4B is true, `ConfigureSetupPadLists` and `ApplySetupGpioTable`, and finally
// `LockAllPads` (module/hw/gpio.h).
//
// None of the actions reports a status: each one that cannot read the variables it
// needs does nothing, and pads the GPIO library refuses are skipped.
#pragma once

#include <cstdint>

#include "module/hw/gpio_config.h"
#include "module/platform/efi_types.h"
#include "module/platform/machine.h"

namespace pei {

// PCD tokens of the board actions (token-number PCD PPI).
inline constexpr uint32_t kPcdBoardGpioTable1 = 0x0B;       // 32-bit address
inline constexpr uint32_t kPcdBoardGpioTable1Count = 0x0C;  // 16-bit entry count
inline constexpr uint32_t kPcdBoardGpioTable2 = 0x0F;
inline constexpr uint32_t kPcdBoardGpioTable2Count = 0x10;
inline constexpr uint32_t kPcdBoardGpioTable3 = 0x11;
inline constexpr uint32_t kPcdBoardGpioTable3Count = 0x12;
inline constexpr uint32_t kPcdSetupMirroredByte = 0x2D;  // 8-bit
inline constexpr uint32_t kPcdSetupPadListGate = 0x4B;   // boolean

// `PadModeHob`: one 8-byte record (`PadId`, pad-mode code in bits 0-4) per entry of an
// applied board table that sets a pad mode.
inline constexpr Guid kPadModeHobGuid = {
    0x5603F872, 0xEFAC, 0x40AE, {0xB9, 0x7E, 0x13, 0xB2, 0xF8, 0x07, 0x80, 0x21}};
inline constexpr uint32_t kPadModeRecordSize = 8;

// The pad configuration every listed setup pad gets: GPIO mode, owned by the GPIO
// driver, output only, no interrupt routes, reset code 5, no termination.
inline constexpr PadConfigRecord kSetupPadConfig{0x050082E1, 0x00000001};
// Each setup pad-list record has room for four entries.
inline constexpr uint8_t kSetupPadListCapacity = 4;

// Programs the `count` entries at `table` (`ProgramPadTable`), records the entries
// that set a pad mode in a new `PadModeHob` (not created when its data would not fit
// one HOB; the table stays programmed), then clears the interrupt status registers.
void ApplyBoardGpioTable(Machine& m, PhysAddr table, uint16_t count);

// `PchSetup` byte 0x46A == 0: the second board table; byte 0x46C == 0: the third.
void ApplyPchSetupGpioTables(Machine& m);
// PCD 0x2D <- `Setup` byte 0x50D, unless device 0:20.3 is present and `PchSetup`
// byte 0x67C is non-zero.
void MirrorSetupByteToPcd(Machine& m);
// Programs the pads of every enabled `Setup` pad-list record in mode 1 with
// `kSetupPadConfig`; a record's count is taken up to the four entries it holds.
void ConfigureSetupPadLists(Machine& m);
// `Setup` byte 0x8EE non-zero: the first board table.
void ApplySetupGpioTable(Machine& m);

}  // namespace pei
