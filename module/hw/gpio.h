// GPIO pads: naming, the group tables of the two PCH series, register addressing,
// validity and ownership checks, the lock registers and the unlock hand-off HOB.
//
// A pad belongs to a group; each group lives in one GPIO community, a block of
// private configuration registers reached with `PcrAddress`(community port, offset).
// The group table of the running series (`SelectGroupTable`) gives every register
// offset of every group. Per-pad configuration dwords and the ownership registers are
// plain PCR registers; the two lock registers (configuration lock, transmit-state
// lock) can only be changed with sideband opcode 0x13, so every write of a lock goes
// through `WritePadLockRegister`. Writes that touch a locked pad are bracketed by an
// unlock and a relock (`WriteGroupRegister`'s lock rule, `WritePadConfigDword`).
//
// Pads that the board wants left unlocked are recorded in `PadUnlockHob`;
// `LockAllPads` runs once at entry and locks every pad that is neither recorded there
// nor on the series' `UnlockedPadList`. Pad configuration records (encode, decode,
// programming) sit on top of this file in module/hw/gpio_config.h.
#pragma once

#include <cstdint>

#include "module/platform/efi_types.h"
#include "module/platform/machine.h"

namespace pei {

// 16-bit group identifier: chip nibble in bits 8-11, group index in bits 0-4.
struct PadGroupId {
  uint16_t value = 0;
  constexpr uint32_t Index() const { return value & 0x1Fu; }
  friend constexpr bool operator==(PadGroupId a, PadGroupId b) { return a.value == b.value; }
  friend constexpr bool operator!=(PadGroupId a, PadGroupId b) { return a.value != b.value; }
};

// 32-bit pad identifier: pad number in bits 0-8, group index in bits 16-20, chip
// nibble in bits 24-27.
struct PadId {
  uint32_t value = 0;

  constexpr uint32_t Number() const { return value & 0x1FFu; }
  constexpr uint32_t GroupIndex() const { return (value >> 16) & 0x1Fu; }
  constexpr uint32_t Chip() const { return (value >> 24) & 0xFu; }
  // The group as the library compares groups: bits 16-31 masked with 0xF1F.
  constexpr PadGroupId Group() const {
    return PadGroupId{static_cast<uint16_t>((value >> 16) & 0xF1Fu)};
  }
  // Register dword holding the pad's bit, and the bit itself.
  constexpr uint32_t Dword() const { return Number() >> 5; }
  constexpr uint32_t Bit() const { return 1u << (Number() & 0x1Fu); }

  // ((group index | chip << 8) << 16) + pad number, exactly as the setup pad lists
  // build their pads (so out-of-range inputs spill into the neighbouring bits).
  static constexpr PadId Make(uint32_t chip, uint32_t group_index, uint32_t pad_number) {
    return PadId{((group_index | chip << 8) << 16) + pad_number};
  }
  friend constexpr bool operator==(PadId a, PadId b) { return a.value == b.value; }
};

inline constexpr uint16_t kNoRegister = 0xFFFF;

// One group of a series: fifteen 16-bit fields, in this order.
struct GroupTableRow {
  uint16_t port;               // community port id (low byte used)
  uint16_t ownership;          // 2-bit pad ownership, 8 pads per dword
  uint16_t host_sw_ownership;  // 1 bit per pad
  uint16_t interrupt_status;
  uint16_t interrupt_enable;  // never read by the module
  uint16_t gpe_status;
  uint16_t gpe_enable;
  uint16_t smi_status;
  uint16_t smi_enable;
  uint16_t nmi_status;
  uint16_t nmi_enable;
  uint16_t pad_config_lock;  // dword n at offset + 8n
  uint16_t tx_state_lock;    // dword n at offset + 8n
  uint16_t pad_config_base;  // 16 bytes per pad
  uint16_t pad_count;

  // Number of register dwords the lock pass and the per-dword records cover.
  constexpr uint32_t DwordCount() const { return (pad_count >> 5) + 1u; }
};
static_assert(sizeof(GroupTableRow) == 30);

namespace gpio_table_detail {
constexpr uint16_t N = kNoRegister;
// One row as the tables list it (general interrupt enable omitted: it sits 0x20 above
// the general interrupt status register, and the module never reads it).
constexpr GroupTableRow Row(uint16_t port, uint16_t own, uint16_t hostsw, uint16_t int_sts,
                            uint16_t gpe_sts, uint16_t gpe_en, uint16_t smi_sts, uint16_t smi_en,
                            uint16_t nmi_sts, uint16_t nmi_en, uint16_t lock, uint16_t lock_tx,
                            uint16_t pad_cfg, uint16_t pads) {
  return GroupTableRow{
      port,    own,    hostsw,  int_sts, int_sts == N ? N : static_cast<uint16_t>(int_sts + 0x20),
      gpe_sts, gpe_en, smi_sts, smi_en,  nmi_sts,
      nmi_en,  lock,   lock_tx, pad_cfg, pads};
}

// clang-format off
// Series A (chip nibble 8), 19 groups.
inline constexpr GroupTableRow kSeriesAGroupTable[] = {
    //   Port  Own    HostSw IntSts GpeSts GpeEn  SmiSts SmiEn  NmiSts NmiEn  Lock   LockTx PadCfg Pads
    Row(0x6E, 0x020, 0x0C0, 0x100, 0x140, 0x160, 0x180, 0x1A0, 0x1C0, 0x1E0, 0x090, 0x094, 0x600, 25),
    Row(0x6E, 0x030, 0x0C4, 0x104, 0x144, 0x164, 0x184, 0x1A4, 0x1C4, 0x1E4, 0x098, 0x09C, 0x790, 20),
    Row(0x6E, 0x03C, 0x0C8, 0x108, 0x148, 0x168, 0x188, 0x1A8, 0x1C8, 0x1E8, 0x0A0, 0x0A4, 0x8D0, 24),
    Row(0x6E, 0x04C, 0x0CC, 0x10C, 0x14C, 0x16C, 0x18C, 0x1AC, 0x1CC, 0x1EC, 0x0A8, 0x0AC, 0xA70, 8),
    Row(0x6D, 0x020, 0x0C0, 0x100, 0x140, 0x160, 0x180, 0x1A0, 0x1C0, 0x1E0, 0x090, 0x094, 0x600, 24),
    Row(0x6D, 0x030, 0x0C4, 0x104, 0x144, 0x164, 0x184, 0x1A4, 0x1C4, 0x1E4, 0x098, 0x09C, 0x7A0, 24),
    Row(0x6D, 0x03C, 0x0C8, 0x108, 0x148, 0x168, 0x188, 0x1A8, 0x1C8, 0x1E8, 0x0A0, 0x0A4, 0x920, 8),
    Row(0x6D, 0x040, 0x0CC, 0x10C, 0x14C, 0x16C, 0x18C, 0x1AC, 0x1CC, 0x1EC, 0x0A8, 0x0AC, 0x9A0, 16),
    Row(0x6D, 0x04C, 0x0D0, 0x110, 0x150, 0x170, 0x190, 0x1B0, 0x1D0, 0x1F0, 0x0B0, 0x0B4, 0xAB0, 27),
    Row(0x6C, 0x020, 0x0C0, 0x100, 0x140, 0x160, 0x180, 0x1A0, 0x1C0, 0x1E0, 0x090, 0x094, 0x600, 13),
    Row(0x6B, 0x020, 0x0C0, 0x100, 0x140, 0x160, 0x180, 0x1A0, 0x1C0, 0x1E0, 0x090, 0x094, 0x600, 13),
    Row(0x6B, 0x028, 0x0C4, 0x104, 0x144, 0x164, 0x184, 0x1A4, 0x1C4, 0x1E4, 0x098, 0x09C, 0x6D0, 24),
    Row(0x6B, 0x034, 0x0C8, 0x108, 0x148, 0x168, 0x188, 0x1A8, 0x1C8, 0x1E8, 0x0A0, 0x0A4, 0x850, 84),
    Row(0x6A, 0x020, 0x0C0, 0x100, 0x140, 0x160, 0x180, 0x1A0, 0x1C0, 0x1E0, 0x090, 0x094, 0x600, 24),
    Row(0x6A, 0x02C, 0x0C4, 0x104, 0x144, 0x164, 0x184, 0x1A4, 0x1C4, 0x1E4, 0x098, 0x09C, 0x780, 10),
    Row(0x6A, 0x034, 0x0C8, 0x108, 0x148, 0x168, 0x188, 0x1A8, 0x1C8, 0x1E8, 0x0A0, 0x0A4, 0x820, 12),
    Row(0x69, 0x020, 0x0C0, 0x100, 0x140, 0x160, 0x180, 0x1A0, 0x1C0, 0x1E0, 0x090, 0x094, 0x600, 15),
    Row(0x69, 0x028, 0x0C4, 0x104, 0x144, 0x164, 0x184, 0x1A4, 0x1C4, 0x1E4, 0x098, 0x09C, 0x6F0, 9),
    Row(0x69, 0x030, 0x0C8, 0x108, 0x148, 0x168, 0x188, 0x1A8, 0x1C8, 0x1E8, 0x0A0, 0x0A4, 0x780, 14),
};

// Series B (chip nibble 9), 18 groups.
inline constexpr GroupTableRow kSeriesBGroupTable[] = {
    //   Port  Own    HostSw IntSts GpeSts GpeEn  SmiSts SmiEn  NmiSts NmiEn  Lock   LockTx PadCfg Pads
    Row(0x6E, 0x020, 0x0B0, 0x100, 0x140, 0x160, 0x180, 0x1A0, 0x1C0, 0x1E0, 0x080, 0x084, 0x700, 26),
    Row(0x6E, 0x030, 0x0B4, 0x104, 0x144, 0x164, N,     N,     N,     N,     0x088, 0x08C, 0x8A0, 16),
    Row(0x6E, 0x038, 0x0B8, 0x108, 0x148, 0x168, N,     N,     N,     N,     0x090, 0x094, 0x9A0, 25),
    Row(0x69, 0x020, 0x0B0, 0x100, 0x140, 0x160, N,     N,     N,     N,     0x080, 0x084, 0x700, 8),
    Row(0x69, 0x024, 0x0B4, N,     N,     N,     N,     N,     N,     N,     0x088, 0x08C, 0x780, 9),
    Row(0x6C, 0x020, 0x0B0, 0x100, 0x140, 0x160, N,     N,     N,     N,     0x080, 0x084, 0x700, 17),
    Row(0x6D, 0x020, 0x0B0, 0x100, 0x140, 0x160, N,     N,     N,     N,     0x080, 0x084, 0x700, 8),
    Row(0x6D, 0x024, 0x0B4, 0x104, 0x144, 0x164, N,     N,     N,     N,     0x088, 0x08C, 0x780, 24),
    Row(0x6D, 0x030, 0x0B8, 0x108, 0x148, 0x168, 0x188, 0x1A8, 0x1C8, 0x1E8, 0x090, 0x094, 0x900, 21),
    Row(0x6D, 0x03C, 0x0BC, 0x10C, 0x14C, 0x16C, N,     N,     N,     N,     0x098, 0x09C, 0xA50, 24),
    Row(0x6D, 0x048, 0x0C0, 0x110, 0x150, 0x170, N,     N,     N,     N,     0x0A0, 0x0A4, 0xBD0, 27),
    Row(0x6A, 0x020, 0x0B0, 0x100, 0x140, 0x160, 0x180, 0x1A0, 0x1C0, 0x1E0, 0x080, 0x084, 0x700, 24),
    Row(0x6A, 0x02C, 0x0B4, 0x104, 0x144, 0x164, N,     N,     N,     N,     0x088, 0x08C, 0x880, 25),
    Row(0x6A, 0x03C, 0x0B8, N,     N,     N,     N,     N,     N,     N,     0x090, 0x094, 0xA10, 6),
    Row(0x6A, 0x040, 0x0BC, 0x10C, 0x14C, 0x16C, 0x18C, 0x1AC, 0x1CC, 0x1EC, 0x098, 0x09C, 0xA70, 25),
    Row(0x6A, 0x050, 0x0C0, N,     N,     N,     N,     N,     N,     N,     0x0A0, 0x0A4, 0xC00, 10),
    Row(0x6B, 0x020, 0x0B0, N,     N,     N,     N,     N,     N,     N,     0x080, 0x084, 0x700, 15),
    Row(0x6B, 0x028, 0x0B4, N,     N,     N,     N,     N,     N,     N,     0x088, 0x08C, 0x7F0, 91),
};
// clang-format on
}  // namespace gpio_table_detail

using gpio_table_detail::kSeriesAGroupTable;
using gpio_table_detail::kSeriesBGroupTable;

inline constexpr uint32_t kSeriesAGroupCount = sizeof(kSeriesAGroupTable) / sizeof(GroupTableRow);
inline constexpr uint32_t kSeriesBGroupCount = sizeof(kSeriesBGroupTable) / sizeof(GroupTableRow);
static_assert(kSeriesAGroupCount == 19 && kSeriesBGroupCount == 18);

inline constexpr uint8_t kSeriesAChipNibble = 8;
inline constexpr uint8_t kSeriesBChipNibble = 9;

// The group table of one series with what goes with it.
struct GroupTable {
  const GroupTableRow* rows = nullptr;
  uint32_t count = 0;
  uint8_t chip = 0;               // `PadChipNibble`
  PadGroupId deep_reset_group{};  // `DeepResetGroup`: the only group of port 0x6C
  uint32_t unlock_entries = 0;    // entries of `PadUnlockHob` on this series

  constexpr PadGroupId First() const { return PadGroupId{static_cast<uint16_t>(chip << 8)}; }
  constexpr PadGroupId Last() const {
    return PadGroupId{static_cast<uint16_t>(chip << 8 | (count - 1))};
  }
  // The row of a group index, or null when the table has none.
  constexpr const GroupTableRow* Row(uint32_t index) const {
    return index < count ? &rows[index] : nullptr;
  }
  // Index of the `PadUnlockHob` entry of (group index, dword): dword + the dword counts
  // of the rows before the group. A group index without a row has no entry: it gets
  // `kNoUnlockEntry`, which lies beyond every HOB, however long.
  static constexpr uint32_t kNoUnlockEntry = 0xFFFFFFFFu;
  constexpr uint32_t UnlockEntryIndex(uint32_t group_index, uint32_t dword) const {
    if (group_index >= count) return kNoUnlockEntry;
    uint32_t index = dword;
    for (uint32_t r = 0; r < group_index; ++r) index += rows[r].DwordCount();
    return index;
  }
};

namespace gpio_table_detail {
constexpr uint32_t CountDwords(const GroupTableRow* rows, uint32_t count) {
  uint32_t n = 0;
  for (uint32_t r = 0; r < count; ++r) n += rows[r].DwordCount();
  return n;
}
}  // namespace gpio_table_detail

inline constexpr GroupTable kSeriesAGroups{
    kSeriesAGroupTable, kSeriesAGroupCount, kSeriesAChipNibble, PadGroupId{0x809},
    gpio_table_detail::CountDwords(kSeriesAGroupTable, kSeriesAGroupCount)};
inline constexpr GroupTable kSeriesBGroups{
    kSeriesBGroupTable, kSeriesBGroupCount, kSeriesBChipNibble, PadGroupId{0x905},
    gpio_table_detail::CountDwords(kSeriesBGroupTable, kSeriesBGroupCount)};
static_assert(kSeriesAGroups.unlock_entries == 21 && kSeriesBGroups.unlock_entries == 20);
static_assert(kSeriesAGroupTable[9].port == 0x6C && kSeriesBGroupTable[5].port == 0x6C);

// The table of the running series: series B when `IsPchSeriesB`, else series A (also
// for an unrecognised PCH). Reads the PCH device id once.
GroupTable SelectGroupTable(Machine& m);
// 9 on series B, 8 otherwise.
uint8_t PadChipNibble(Machine& m);

// `PadUnlockHob`: one 8-byte entry (configuration-unlock mask, transmit-unlock mask)
// per register dword of every group, in group order.
inline constexpr Guid kPadUnlockHobGuid = {
    0xA7892E49, 0x0F9F, 0x4166, {0xB8, 0xD6, 0x8A, 0x9B, 0xD9, 0x8B, 0x17, 0x38}};
inline constexpr uint32_t kPadUnlockEntrySize = 8;

// `UnlockedPadList`: pads `LockAllPads` leaves unlocked when they are in a mode other
// than 1 and 2 (pad-mode codes 3 and 5).
inline constexpr PadId kSeriesBUnlockedPads[] = {
    {0x090E0012}, {0x090E0013}, {0x090E0014}, {0x090E0015},
    {0x09080009}, {0x0908000A}, {0x0908000B}, {0x0908000C},
};
inline constexpr PadId kSeriesAUnlockedPads[] = {
    {0x0807000C}, {0x0807000D}, {0x0807000E}, {0x0807000F},
    {0x08070008}, {0x08070009}, {0x0807000A}, {0x0807000B},
};

// Kinds of `ReadGroupRegister` / `WriteGroupRegister` / `WritePadLockRegister`.
enum class GroupRegister : uint32_t {
  kHostSwOwnership = 0,
  kGpeEnable = 1,
  kGpeStatus = 2,
  kSmiEnable = 3,
  kSmiStatus = 4,
  kNmiEnable = 5,
  kPadConfigLock = 6,
  kTxStateLock = 7,
};

// --- Validity and ownership -------------------------------------------------------
// first group <= group <= last group, the group index has a row, and dword <=
// (pad count - 1) >> 5.
bool GroupDwordValid(Machine& m, PadGroupId group, uint32_t dword);
// The chip nibble is the running series', the group index has a row and the pad
// number is below the group's pad count.
bool CheckPadValid(Machine& m, PadId pad);
// EFI_INVALID_PARAMETER for an invalid pad; else EFI_SUCCESS with the pad's 2-bit
// ownership value (0 = host) in *ownership.
EfiStatus ReadPadOwnership(Machine& m, PadId pad, uint32_t* ownership);
// True when the pad is valid and its ownership value is 0.
bool IsPadHostSoftwareOwned(Machine& m, PadId pad);

// --- Group registers ----------------------------------------------------------------
// Only the group's low five bits select the row. EFI_UNSUPPORTED for a kind above 7 or
// a register the group lacks; EFI_INVALID_PARAMETER for a group index without a row
// (nothing read); else EFI_SUCCESS with the register in *value.
EfiStatus ReadGroupRegister(Machine& m, GroupRegister kind, PadGroupId group, uint32_t dword,
                            uint32_t* value);
// Kinds 0-5: register <- (register AND and_mask) OR or_mask. The enable registers
// (kinds 1, 3, 5) follow the lock rule: when a pad that the write touches is locked,
// every locked pad of the dword is unlocked around the write and locked again.
// EFI_UNSUPPORTED for kinds 6 and up or a register the group lacks;
// EFI_INVALID_PARAMETER for a group index without a row.
EfiStatus WriteGroupRegister(Machine& m, GroupRegister kind, PadGroupId group, uint32_t dword,
                             uint32_t and_mask, uint32_t or_mask);
// Kinds 6 and 7: sends (lock register AND and_mask) OR or_mask with sideband opcode
// 0x13 and returns `SendSidebandMessage`'s status. A lock register that cannot be read
// counts as 0. EFI_UNSUPPORTED for another kind or a missing register.
EfiStatus WritePadLockRegister(Machine& m, GroupRegister kind, PadGroupId group, uint32_t dword,
                               uint32_t and_mask, uint32_t or_mask);

// Clear (unlock) or set (lock) the bits of `mask` in the configuration lock or the
// transmit lock. EFI_INVALID_PARAMETER when `GroupDwordValid` fails; else as
// `WritePadLockRegister`.
EfiStatus UnlockPadConfig(Machine& m, PadGroupId group, uint32_t dword, uint32_t mask);
EfiStatus LockPadConfig(Machine& m, PadGroupId group, uint32_t dword, uint32_t mask);
EfiStatus UnlockPadOutput(Machine& m, PadGroupId group, uint32_t dword, uint32_t mask);
EfiStatus LockPadOutput(Machine& m, PadGroupId group, uint32_t dword, uint32_t mask);
EfiStatus UnlockPadConfig(Machine& m, PadId pad);
EfiStatus LockPadConfig(Machine& m, PadId pad);
EfiStatus UnlockPadOutput(Machine& m, PadId pad);
EfiStatus LockPadOutput(Machine& m, PadId pad);

// --- Pad configuration dwords ---------------------------------------------------------
// Configuration dword d (0-3) of the pad; no validity check beyond the group index
// having a row (all ones otherwise, nothing read).
uint32_t ReadPadConfigDword(Machine& m, PadId pad, uint32_t d);
// dword <- (dword AND and_mask) OR or_mask, with the pad unlocked around the write
// when it is locked: the configuration lock guards every bit but bit 0 (transmit
// state), which the transmit lock guards.
void WritePadConfigDword(Machine& m, PadId pad, uint32_t d, uint32_t and_mask, uint32_t or_mask);

// --- Unlock hand-off and the lock pass -------------------------------------------------
// `code` bits 0-1: configuration-lock code, bits 2-3: transmit-lock code (1 lock, 3
// leave unlocked). Code 0: EFI_SUCCESS at once. Otherwise finds or creates (zero-
// filled) `PadUnlockHob`: EFI_NOT_FOUND when it cannot be created,
// EFI_INVALID_PARAMETER when the pad's entry lies beyond it; sets the pad's bit in the
// masks whose code is 3 and returns EFI_SUCCESS.
EfiStatus RecordPadUnlock(Machine& m, PadId pad, uint32_t code);
// `PadUnlockHob`'s data address and entry count; null when it does not exist.
PhysAddr FindPadUnlockHob(Machine& m, uint32_t* entries);
// Writes all ones to every dword of the general interrupt, GPE, SMI and NMI status
// registers of every group (status bits are write-one-to-clear).
void ClearGroupInterruptStatus(Machine& m);
// Locks every pad's configuration and transmit state except the pads recorded in
// `PadUnlockHob` and the series' `UnlockedPadList` pads that read back in a mode
// other than codes 3 and 5. Returns the first failing lock write's status, else
// EFI_SUCCESS.
EfiStatus LockAllPads(Machine& m);

}  // namespace pei
