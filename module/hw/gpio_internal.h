// Operations of the GPIO library on an already selected group table, shared by
// gpio.cc and gpio_config.cc so that one public operation reads the PCH series once.
// Not for use outside module/hw.
#pragma once

#include <cstdint>

#include "module/hw/gpio.h"
#include "module/hw/gpio_config.h"

namespace pei::gpio_internal {

bool CheckPadValid(const GroupTable& t, PadId pad);
bool IsPadHostSoftwareOwned(Machine& m, const GroupTable& t, PadId pad);
EfiStatus ReadGroupRegister(Machine& m, const GroupTable& t, GroupRegister kind, PadGroupId group,
                            uint32_t dword, uint32_t* value);
EfiStatus WriteGroupRegister(Machine& m, const GroupTable& t, GroupRegister kind, PadGroupId group,
                             uint32_t dword, uint32_t and_mask, uint32_t or_mask);
// Lock (`lock`) or unlock the bits of `mask`; EFI_INVALID_PARAMETER when the group
// and dword are not valid.
EfiStatus LockWrite(Machine& m, const GroupTable& t, GroupRegister kind, bool lock,
                    PadGroupId group, uint32_t dword, uint32_t mask);
uint32_t ReadPadConfigDword(Machine& m, const GroupTable& t, PadId pad, uint32_t d);
void WritePadConfigDword(Machine& m, const GroupTable& t, PadId pad, uint32_t d, uint32_t and_mask,
                         uint32_t or_mask);
// The `PadUnlockHob` entry of (group index, dword); created zero-filled when `create`
// and missing. Null with *status EFI_NOT_FOUND (no HOB) or EFI_INVALID_PARAMETER (the
// entry lies beyond it).
PhysAddr UnlockEntry(Machine& m, const GroupTable& t, uint32_t group_index, uint32_t dword,
                     bool create, EfiStatus* status);
EfiStatus RecordPadUnlock(Machine& m, const GroupTable& t, PadId pad, uint32_t code);
EfiStatus ReadBackPad(Machine& m, const GroupTable& t, PadId pad, PadConfigRecord* config);

}  // namespace pei::gpio_internal
