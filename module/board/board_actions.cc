/*
 * Carries out the setup-driven GPIO and PCD steps. Each variable-driven action reads its setup
 * variables into local buffers, returns if one is unreadable, and only then tests the bytes that
 * select work. The table actions fetch address and count from PCDs and end in
 * `ApplyBoardGpioTable`; the pad lists go pad by pad through `ProgramPad`. The actions keep no
 * state between calls.
 */
#include "module/board/board_actions.h"

#include "module/hw/gpio.h"
#include "module/hw/regs.h"
#include "module/platform/pei_access.h"
#include "module/platform/setup_vars.h"

namespace pei {
namespace {

// Reads the table's address PCD, then its count PCD, then applies it.
void ApplyTableFromPcds(Machine& m, uint32_t address_token, uint32_t count_token) {
  const PhysAddr table(PcdGet32(m, address_token));
  // A count of 0 still goes through: it yields an empty mode HOB and a status clear.
  const uint16_t count = PcdGet16(m, count_token);
  ApplyBoardGpioTable(m, table, count);
}

// `PchSetup` bytes.
constexpr uint32_t kPchSetupSkipTable2 = 0x46A;
constexpr uint32_t kPchSetupSkipTable3 = 0x46C;
constexpr uint32_t kPchSetupKeepMirroredByte = 0x67C;
// `Setup` bytes.
constexpr uint32_t kSetupMirroredByte = 0x50D;
constexpr uint32_t kSetupApplyTable1 = 0x8EE;
// The enable bytes are adjacent (0x50 to 0x53), while the other fields repeat every 0x27 bytes:
// record 1 has its mode at 0x86 and its count at 0x8D.
constexpr uint32_t kSetupPadListEnable = 0x50;  // + k
constexpr uint32_t kSetupPadListMode = 0x5F;    // + 0x27 k
constexpr uint32_t kSetupPadListCount = 0x66;
constexpr uint32_t kSetupPadListPads = 0x72;  // + 0x27 k + i
constexpr uint32_t kSetupPadListGroups = 0x76;
constexpr uint32_t kSetupPadListStride = 0x27;
constexpr uint32_t kSetupPadListRecords = 4;
constexpr uint8_t kSetupPadListModeUsed = 1;

constexpr PciCfgAddress kDevice20Func3VendorId = PciAddress(0, 20, 3, 0x00);

// Makes two passes, because the HOB's size must be known before it is created. Both must apply the
// same mode test, or the second would write past the space the first one counted.
void CreatePadModeHob(Machine& m, PhysAddr table, uint16_t count) {
  uint32_t with_mode = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if ((m.Read32(table + i * kPadInitEntrySize + 4) & kPadModeField) != 0) ++with_mode;
  }
  // BuildGuidHob refuses data that one HOB cannot hold.
  const PhysAddr data = BuildGuidHob(m, kPadModeHobGuid, with_mode * kPadModeRecordSize);
  if (data.IsNull()) return;
  PhysAddr out = data;
  for (uint32_t i = 0; i < count; ++i) {
    const PhysAddr entry = table + i * kPadInitEntrySize;
    const uint32_t mode = m.Read32(entry + 4) & kPadModeField;
    if (mode == 0) continue;
    m.Write32(out, m.Read32(entry));
    m.Write32(out + 4, mode);
    // Moves on only after a recorded entry, so the records stay packed.
    out = out + kPadModeRecordSize;
  }
}

}  // namespace

void ApplyBoardGpioTable(Machine& m, PhysAddr table, uint16_t count) {
  // Board actions report nothing: the mode HOB and the status clear follow any table.
  IgnoreStatus(ProgramPadTable(m, count, table));
  // Works from the table in memory, so entries that `ProgramPadTable` skipped are listed as well.
  CreatePadModeHob(m, table, count);
  ClearGroupInterruptStatus(m);
}

void ApplyPchSetupGpioTables(Machine& m) {
  VariableBuffer<kPchSetupSize> pch_setup;
  ReadInto(m, SetupVariable::kPchSetup, pch_setup);
  if (!pch_setup.Ok()) return;
  if (pch_setup.U8(kPchSetupSkipTable2) == 0) {
    ApplyTableFromPcds(m, kPcdBoardGpioTable2, kPcdBoardGpioTable2Count);
  }
  if (pch_setup.U8(kPchSetupSkipTable3) == 0) {
    ApplyTableFromPcds(m, kPcdBoardGpioTable3, kPcdBoardGpioTable3Count);
  }
}

void MirrorSetupByteToPcd(Machine& m) {
  VariableBuffer<kPchSetupSize> pch_setup;
  ReadInto(m, SetupVariable::kPchSetup, pch_setup);
  if (!pch_setup.Ok()) return;
  VariableBuffer<kSetupSize> setup;
  ReadInto(m, SetupVariable::kSetup, setup);
  if (!setup.Ok()) return;
  // A vendor ID of 0xFFFF means no device answers; the keep byte then has no say and the PCD is
  // set.
  if (PciCfgRead16(m, kDevice20Func3VendorId) != 0xFFFF &&
      pch_setup.U8(kPchSetupKeepMirroredByte) != 0) {
    return;
  }
  IgnoreStatus(PcdSet8(m, kPcdSetupMirroredByte, setup.U8(kSetupMirroredByte)));
}

void ConfigureSetupPadLists(Machine& m) {
  VariableBuffer<kPchSetupSize> pch_setup;
  ReadInto(m, SetupVariable::kPchSetup, pch_setup);
  // `PchSetup` is only a gate here: it must be readable, but none of its bytes are used.
  if (!pch_setup.Ok()) return;
  VariableBuffer<kSetupSize> setup;
  ReadInto(m, SetupVariable::kSetup, setup);
  if (!setup.Ok()) return;
  for (uint32_t k = 0; k < kSetupPadListRecords; ++k) {
    const uint32_t record = kSetupPadListStride * k;
    uint32_t count = setup.U8(kSetupPadListCount + record);
    if (setup.U8(kSetupPadListEnable + k) == 0 ||
        setup.U8(kSetupPadListMode + record) != kSetupPadListModeUsed || count == 0) {
      continue;
    }
    // A larger count would read the group list as pad numbers and what follows it
    // as group indices.
    if (count > kSetupPadListCapacity) count = kSetupPadListCapacity;
    // Pad and group bytes pair up by `i`: entry 1 of record 0 takes its pad from 0x73 and its
    // group from 0x77.
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t group_index = setup.U8(kSetupPadListGroups + record + i);
      const uint32_t pad_number = setup.U8(kSetupPadListPads + record + i);
      // A pad that cannot be programmed is passed over; the list goes on.
      IgnoreStatus(
          ProgramPad(m, PadId::Make(PadChipNibble(m), group_index, pad_number), kSetupPadConfig));
    }
  }
}

void ApplySetupGpioTable(Machine& m) {
  VariableBuffer<kSetupSize> setup;
  ReadInto(m, SetupVariable::kSetup, setup);
  if (!setup.Ok()) return;
  if (setup.U8(kSetupApplyTable1) != 0) {
    ApplyTableFromPcds(m, kPcdBoardGpioTable1, kPcdBoardGpioTable1Count);
  }
}

}  // namespace pei
