/*
 * Turns pad and group identifiers into register accesses, using one series' table to supply the
 * port and offsets. The functions ending in In do the work on a table the caller has already
 * chosen; the public functions select the running series' table and forward to them. Ordinary
 * registers are read and written directly, while lock registers are read directly but changed
 * through a sideband message. A write that hits a locked pad therefore runs as read lock, unlock,
 * write, relock. Pads to be left unlocked are collected as bit masks in a HOB, which has to be
 * filled before the lock pass reads it.
 */
#include "module/hw/gpio.h"

#include "module/hw/gpio_config.h"
#include "module/hw/gpio_internal.h"
#include "module/hw/regs.h"
#include "module/platform/pei_access.h"

namespace pei {
namespace {

constexpr uint32_t kPadConfigStride = 16;
// The two lock registers of a group interleave, so consecutive dwords of one kind lie 8 bytes
// apart. With the configuration lock at 0x0A0 and the transmit lock at 0x0A4, dword 1 of the
// configuration lock is at 0x0A8.
constexpr uint32_t kLockStride = 8;

// The offset field of a register kind, or kNoRegister.
uint16_t FieldOf(const GroupTableRow& row, GroupRegister kind) {
  switch (kind) {
    case GroupRegister::kHostSwOwnership:
      return row.host_sw_ownership;
    case GroupRegister::kGpeEnable:
      return row.gpe_enable;
    case GroupRegister::kGpeStatus:
      return row.gpe_status;
    case GroupRegister::kSmiEnable:
      return row.smi_enable;
    case GroupRegister::kSmiStatus:
      return row.smi_status;
    case GroupRegister::kNmiEnable:
      return row.nmi_enable;
    case GroupRegister::kPadConfigLock:
      return row.pad_config_lock;
    case GroupRegister::kTxStateLock:
      return row.tx_state_lock;
  }
  // Reached only by a value outside the enumerators; callers then treat it like a register the
  // group lacks.
  return kNoRegister;
}

bool IsLockKind(GroupRegister kind) {
  return kind == GroupRegister::kPadConfigLock || kind == GroupRegister::kTxStateLock;
}

// The result is relative to the community port. For the 84-pad group of series A, dword 2 of GPE
// enable is 0x168 + 4 * 2 = 0x170, while dword 2 of the configuration lock is 0x0A0 + 8 * 2 =
// 0x0B0.
uint32_t RegisterOffset(uint16_t field, GroupRegister kind, uint32_t dword) {
  return field + (IsLockKind(kind) ? kLockStride : 4u) * dword;
}

// Pad 5, dword 1 in a group whose base is 0x600 gives 0x600 + 16 * 5 + 4 = 0x654. Neither the pad
// number nor d is range-checked here.
PhysAddr PadConfigAddress(const GroupTableRow& row, uint32_t pad_number, uint32_t d) {
  return PcrAddress(static_cast<uint8_t>(row.port),
                    row.pad_config_base + kPadConfigStride * pad_number + 4 * d);
}

// --- Operations on an already selected table ---------------------------------------

bool GroupDwordValidIn(const GroupTable& t, PadGroupId group, uint32_t dword) {
  // Compares the whole identifier, chip nibble included, because Row sees only the low five bits
  // and would accept a group of the other series.
  if (group.value < t.First().value || group.value > t.Last().value) return false;
  const GroupTableRow* row = t.Row(group.Index());
  // The zero test must come before the subtraction, which is unsigned and would wrap to a huge
  // dword limit. For 84 pads the limit is 83 >> 5 = 2, so dwords 0 to 2 pass.
  return row != nullptr && row->pad_count != 0 && dword <= (row->pad_count - 1u) >> 5;
}

bool CheckPadValidIn(const GroupTable& t, PadId pad) {
  if (pad.Chip() != t.chip) return false;
  const GroupTableRow* row = t.Row(pad.GroupIndex());
  return row != nullptr && pad.Number() < row->pad_count;
}

EfiStatus ReadPadOwnershipIn(Machine& m, const GroupTable& t, PadId pad, uint32_t* ownership) {
  if (!CheckPadValidIn(t, pad)) return EFI_INVALID_PARAMETER;
  const GroupTableRow& row = *t.Row(pad.GroupIndex());
  const uint32_t p = pad.Number();
  const uint32_t reg =
      m.Read32(PcrAddress(static_cast<uint8_t>(row.port), row.ownership + (p >> 3) * 4));
  *ownership = (reg >> ((p & 7) * 4)) & 3;
  return EFI_SUCCESS;
}

bool IsPadHostSoftwareOwnedIn(Machine& m, const GroupTable& t, PadId pad) {
  uint32_t ownership = 0;
  // A failed read counts as not host owned, so an invalid pad cannot pass on the initial 0.
  return ReadPadOwnershipIn(m, t, pad, &ownership) == EFI_SUCCESS && ownership == 0;
}

EfiStatus ReadGroupRegisterIn(Machine& m, const GroupTable& t, GroupRegister kind, PadGroupId group,
                              uint32_t dword, uint32_t* value) {
  // Tested before the row lookup, so an unknown kind reports EFI_UNSUPPORTED even when the group
  // has no row. The dword is not checked against the pad count; callers must pass one that exists.
  if (static_cast<uint32_t>(kind) > 7) return EFI_UNSUPPORTED;
  const GroupTableRow* row = t.Row(group.Index());
  if (row == nullptr) return EFI_INVALID_PARAMETER;
  const uint16_t field = FieldOf(*row, kind);
  if (field == kNoRegister) return EFI_UNSUPPORTED;
  *value =
      m.Read32(PcrAddress(static_cast<uint8_t>(row->port), RegisterOffset(field, kind, dword)));
  return EFI_SUCCESS;
}

EfiStatus WritePadLockRegisterIn(Machine& m, const GroupTable& t, GroupRegister kind,
                                 PadGroupId group, uint32_t dword, uint32_t and_mask,
                                 uint32_t or_mask) {
  if (!IsLockKind(kind)) return EFI_UNSUPPORTED;
  const GroupTableRow* row = t.Row(group.Index());
  if (row == nullptr) return EFI_INVALID_PARAMETER;
  const uint16_t field = FieldOf(*row, kind);
  if (field == kNoRegister) return EFI_UNSUPPORTED;
  uint32_t lock = 0;
  if (ReadGroupRegisterIn(m, t, kind, group, dword, &lock) != EFI_SUCCESS) lock = 0;
  // The message carries the full new register value, so bits outside the caller's masks have to be
  // merged in from the current one.
  uint32_t data = (lock & and_mask) | or_mask;
  uint8_t response = 0;
  return SendSidebandMessage(m, static_cast<uint8_t>(row->port), RegisterOffset(field, kind, dword),
                             kSbOpGpioLockUnlock, &data, &response);
}

// Unlocking clears the mask bits and locking sets them; the other bits keep their state. With the
// lock register at 0x6, unlocking mask 0x2 sends 0x4, and locking mask 0x1 sends 0x7.
EfiStatus LockWriteIn(Machine& m, const GroupTable& t, GroupRegister kind, bool lock,
                      PadGroupId group, uint32_t dword, uint32_t mask) {
  if (!GroupDwordValidIn(t, group, dword)) return EFI_INVALID_PARAMETER;
  return lock ? WritePadLockRegisterIn(m, t, kind, group, dword, ~0u, mask)
              : WritePadLockRegisterIn(m, t, kind, group, dword, ~mask, 0);
}

EfiStatus WriteGroupRegisterIn(Machine& m, const GroupTable& t, GroupRegister kind,
                               PadGroupId group, uint32_t dword, uint32_t and_mask,
                               uint32_t or_mask) {
  // Stops the lock kinds here, since a plain register write cannot change them.
  if (static_cast<uint32_t>(kind) > 5) return EFI_UNSUPPORTED;
  const GroupTableRow* row = t.Row(group.Index());
  if (row == nullptr) return EFI_INVALID_PARAMETER;
  const uint16_t field = FieldOf(*row, kind);
  if (field == kNoRegister) return EFI_UNSUPPORTED;
  const PhysAddr address =
      PcrAddress(static_cast<uint8_t>(row->port), RegisterOffset(field, kind, dword));

  // Only the enable registers consult the configuration lock; host ownership and status writes go
  // straight to the register.
  const bool guarded = kind == GroupRegister::kGpeEnable || kind == GroupRegister::kSmiEnable ||
                       kind == GroupRegister::kNmiEnable;
  uint32_t lock = 0;
  if (guarded && ReadGroupRegisterIn(m, t, GroupRegister::kPadConfigLock, group, dword, &lock) !=
                     EFI_SUCCESS) {
    lock = 0;
  }
  // The bits a write touches are those cleared by and_mask or set by or_mask. With lock 0x5,
  // and_mask ~0x4 and or_mask 0x4, bit 2 is both touched and locked, so pads 0 and 2 are both
  // unlocked. A write touching only bit 1 needs no unlock.
  const bool bracket = lock != 0 && (lock & (~and_mask | or_mask)) != 0;
  // The write is made whatever the sideband unlock and relock answer.
  if (bracket) {
    IgnoreStatus(LockWriteIn(m, t, GroupRegister::kPadConfigLock, false, group, dword, lock));
  }
  m.AndThenOr32(address, and_mask, or_mask);
  if (bracket) {
    // Uses the lock value read before the unlock, so pads that were unlocked beforehand are not
    // locked by this step.
    IgnoreStatus(LockWriteIn(m, t, GroupRegister::kPadConfigLock, true, group, dword, lock));
  }
  return EFI_SUCCESS;
}

bool PadLockBit(Machine& m, const GroupTable& t, GroupRegister kind, PadId pad) {
  uint32_t lock = 0;
  // A lock register that cannot be read counts as unlocked, so the caller writes without an unlock
  // and relock.
  if (ReadGroupRegisterIn(m, t, kind, pad.Group(), pad.Dword(), &lock) != EFI_SUCCESS) return false;
  return (lock & pad.Bit()) != 0;
}

// Leaves *entries unchanged when there is no HOB, so callers should initialise it. The division
// drops a trailing partial entry.
PhysAddr FindUnlockHobIn(Machine& m, uint32_t* entries) {
  const PhysAddr hob = FindFirstGuidHob(m, kPadUnlockHobGuid);
  if (hob.IsNull()) return kNullAddr;
  *entries = GuidHobDataLength(m, hob) / kPadUnlockEntrySize;
  return GuidHobData(hob);
}

}  // namespace

namespace gpio_internal {

// These overloads take a table, so a caller that already holds one can make several accesses
// without detecting the series again.
bool CheckPadValid(const GroupTable& t, PadId pad) { return CheckPadValidIn(t, pad); }
bool IsPadHostSoftwareOwned(Machine& m, const GroupTable& t, PadId pad) {
  return IsPadHostSoftwareOwnedIn(m, t, pad);
}
EfiStatus ReadGroupRegister(Machine& m, const GroupTable& t, GroupRegister kind, PadGroupId group,
                            uint32_t dword, uint32_t* value) {
  return ReadGroupRegisterIn(m, t, kind, group, dword, value);
}
EfiStatus WriteGroupRegister(Machine& m, const GroupTable& t, GroupRegister kind, PadGroupId group,
                             uint32_t dword, uint32_t and_mask, uint32_t or_mask) {
  return WriteGroupRegisterIn(m, t, kind, group, dword, and_mask, or_mask);
}
EfiStatus LockWrite(Machine& m, const GroupTable& t, GroupRegister kind, bool lock,
                    PadGroupId group, uint32_t dword, uint32_t mask) {
  return LockWriteIn(m, t, kind, lock, group, dword, mask);
}
uint32_t ReadPadConfigDword(Machine& m, const GroupTable& t, PadId pad, uint32_t d) {
  const GroupTableRow* row = t.Row(pad.GroupIndex());
  return row == nullptr ? ~0u : m.Read32(PadConfigAddress(*row, pad.Number(), d));
}

void WritePadConfigDword(Machine& m, const GroupTable& t, PadId pad, uint32_t d, uint32_t and_mask,
                         uint32_t or_mask) {
  const GroupTableRow* row = t.Row(pad.GroupIndex());
  if (row == nullptr) return;
  // Splits the write by the lock that guards it. Setting bit 0 with and_mask ~1 and or_mask 1
  // gives touched = 1, so only the transmit lock is examined; a write to bits 0 and 8 examines
  // both.
  const uint32_t touched = ~and_mask | or_mask;
  bool config_unlocked = false;
  bool tx_unlocked = false;
  // The write is made whatever the sideband unlocks and relocks answer.
  if ((touched & ~1u) != 0 && PadLockBit(m, t, GroupRegister::kPadConfigLock, pad)) {
    IgnoreStatus(LockWriteIn(m, t, GroupRegister::kPadConfigLock, false, pad.Group(), pad.Dword(),
                             pad.Bit()));
    config_unlocked = true;
  }
  if ((touched & 1u) != 0 && PadLockBit(m, t, GroupRegister::kTxStateLock, pad)) {
    IgnoreStatus(
        LockWriteIn(m, t, GroupRegister::kTxStateLock, false, pad.Group(), pad.Dword(), pad.Bit()));
    tx_unlocked = true;
  }
  m.AndThenOr32(PadConfigAddress(*row, pad.Number(), d), and_mask, or_mask);
  // Relocks only what this call set out to unlock, so a pad found unlocked stays that way.
  if (config_unlocked) {
    IgnoreStatus(LockWriteIn(m, t, GroupRegister::kPadConfigLock, true, pad.Group(), pad.Dword(),
                             pad.Bit()));
  }
  if (tx_unlocked) {
    IgnoreStatus(
        LockWriteIn(m, t, GroupRegister::kTxStateLock, true, pad.Group(), pad.Dword(), pad.Bit()));
  }
}

PhysAddr UnlockEntry(Machine& m, const GroupTable& t, uint32_t group_index, uint32_t dword,
                     bool create, EfiStatus* status) {
  uint32_t entries = 0;
  PhysAddr data = FindUnlockHobIn(m, &entries);
  if (data.IsNull() && create) {
    const uint32_t size = t.unlock_entries * kPadUnlockEntrySize;
    data = BuildGuidHob(m, kPadUnlockHobGuid, size);
    if (!data.IsNull()) {
      // A zero bit means the pad is to be locked, so a new HOB must start cleared or leftover
      // memory would exempt pads.
      ZeroMem(m, data, size);
      entries = t.unlock_entries;
    }
  }
  if (data.IsNull()) {
    *status = EFI_NOT_FOUND;
    return kNullAddr;
  }
  const uint32_t index = t.UnlockEntryIndex(group_index, dword);
  // Checks against the length of the HOB actually found, and also catches kNoUnlockEntry. On
  // series A, group 13 dword 0 has index 12 + 3 = 15, because group 12 spans three dwords, and so
  // starts at byte 120.
  if (index >= entries) {
    *status = EFI_INVALID_PARAMETER;
    return kNullAddr;
  }
  *status = EFI_SUCCESS;
  return data + index * kPadUnlockEntrySize;
}

EfiStatus RecordPadUnlock(Machine& m, const GroupTable& t, PadId pad, uint32_t code) {
  if (code == 0) return EFI_SUCCESS;
  EfiStatus status = EFI_SUCCESS;
  const PhysAddr entry = UnlockEntry(m, t, pad.GroupIndex(), pad.Dword(), true, &status);
  if (entry.IsNull()) return status;
  // Bits are only added, so a later call with a lock code does not withdraw an earlier exemption.
  // Code 0x7 records the configuration mask alone, as its transmit part is 1; code 0xF records
  // both masks.
  if ((code & 3) == 3) m.Or32(entry, pad.Bit());
  if ((code & 0xC) == 0xC) m.Or32(entry + 4, pad.Bit());
  return EFI_SUCCESS;
}

}  // namespace gpio_internal

// --- Public operations: each selects the running series' table once ----------------

GroupTable SelectGroupTable(Machine& m) {
  // The copy returned is small: it points to the constant rows rather than duplicating them.
  return IsPchSeriesB(m) ? kSeriesBGroups : kSeriesAGroups;
}

uint8_t PadChipNibble(Machine& m) { return SelectGroupTable(m).chip; }

bool GroupDwordValid(Machine& m, PadGroupId group, uint32_t dword) {
  return GroupDwordValidIn(SelectGroupTable(m), group, dword);
}

bool CheckPadValid(Machine& m, PadId pad) { return CheckPadValidIn(SelectGroupTable(m), pad); }

EfiStatus ReadPadOwnership(Machine& m, PadId pad, uint32_t* ownership) {
  return ReadPadOwnershipIn(m, SelectGroupTable(m), pad, ownership);
}

bool IsPadHostSoftwareOwned(Machine& m, PadId pad) {
  return IsPadHostSoftwareOwnedIn(m, SelectGroupTable(m), pad);
}

EfiStatus ReadGroupRegister(Machine& m, GroupRegister kind, PadGroupId group, uint32_t dword,
                            uint32_t* value) {
  return ReadGroupRegisterIn(m, SelectGroupTable(m), kind, group, dword, value);
}

EfiStatus WriteGroupRegister(Machine& m, GroupRegister kind, PadGroupId group, uint32_t dword,
                             uint32_t and_mask, uint32_t or_mask) {
  return WriteGroupRegisterIn(m, SelectGroupTable(m), kind, group, dword, and_mask, or_mask);
}

EfiStatus WritePadLockRegister(Machine& m, GroupRegister kind, PadGroupId group, uint32_t dword,
                               uint32_t and_mask, uint32_t or_mask) {
  return WritePadLockRegisterIn(m, SelectGroupTable(m), kind, group, dword, and_mask, or_mask);
}

EfiStatus UnlockPadConfig(Machine& m, PadGroupId group, uint32_t dword, uint32_t mask) {
  return LockWriteIn(m, SelectGroupTable(m), GroupRegister::kPadConfigLock, false, group, dword,
                     mask);
}
EfiStatus LockPadConfig(Machine& m, PadGroupId group, uint32_t dword, uint32_t mask) {
  return LockWriteIn(m, SelectGroupTable(m), GroupRegister::kPadConfigLock, true, group, dword,
                     mask);
}
EfiStatus UnlockPadOutput(Machine& m, PadGroupId group, uint32_t dword, uint32_t mask) {
  return LockWriteIn(m, SelectGroupTable(m), GroupRegister::kTxStateLock, false, group, dword,
                     mask);
}
EfiStatus LockPadOutput(Machine& m, PadGroupId group, uint32_t dword, uint32_t mask) {
  return LockWriteIn(m, SelectGroupTable(m), GroupRegister::kTxStateLock, true, group, dword, mask);
}
EfiStatus UnlockPadConfig(Machine& m, PadId pad) {
  return UnlockPadConfig(m, pad.Group(), pad.Dword(), pad.Bit());
}
EfiStatus LockPadConfig(Machine& m, PadId pad) {
  return LockPadConfig(m, pad.Group(), pad.Dword(), pad.Bit());
}
EfiStatus UnlockPadOutput(Machine& m, PadId pad) {
  return UnlockPadOutput(m, pad.Group(), pad.Dword(), pad.Bit());
}
EfiStatus LockPadOutput(Machine& m, PadId pad) {
  return LockPadOutput(m, pad.Group(), pad.Dword(), pad.Bit());
}

uint32_t ReadPadConfigDword(Machine& m, PadId pad, uint32_t d) {
  return gpio_internal::ReadPadConfigDword(m, SelectGroupTable(m), pad, d);
}

void WritePadConfigDword(Machine& m, PadId pad, uint32_t d, uint32_t and_mask, uint32_t or_mask) {
  gpio_internal::WritePadConfigDword(m, SelectGroupTable(m), pad, d, and_mask, or_mask);
}

EfiStatus RecordPadUnlock(Machine& m, PadId pad, uint32_t code) {
  // Returns before the table is selected, so a pad with nothing to record costs no series
  // detection.
  if (code == 0) return EFI_SUCCESS;
  return gpio_internal::RecordPadUnlock(m, SelectGroupTable(m), pad, code);
}

PhysAddr FindPadUnlockHob(Machine& m, uint32_t* entries) { return FindUnlockHobIn(m, entries); }

void ClearGroupInterruptStatus(Machine& m) {
  const GroupTable t = SelectGroupTable(m);
  for (uint32_t g = 0; g < t.count; ++g) {
    const GroupTableRow& row = t.rows[g];
    const uint16_t fields[] = {row.interrupt_status, row.gpe_status, row.smi_status,
                               row.nmi_status};
    for (uint16_t field : fields) {
      // The marker 0xFFFF would otherwise be used as a real offset.
      if (field == kNoRegister) continue;
      // The bound is inclusive: 91 pads give 91 >> 5 = 2, so dwords 0, 1 and 2 are written.
      for (uint32_t n = 0; n <= static_cast<uint32_t>(row.pad_count >> 5); ++n) {
        m.Write32(PcrAddress(static_cast<uint8_t>(row.port), field + 4 * n), 0xFFFFFFFFu);
      }
    }
  }
}

EfiStatus LockAllPads(Machine& m) {
  // Keeps the series value instead of calling SelectGroupTable, because an unrecognised series
  // uses the series A table but must not use the series A pad list.
  const uint8_t series = DetectPchSeries(m);
  const GroupTable t = series == PchSeriesB ? kSeriesBGroups : kSeriesAGroups;
  const PadId* list = series == PchSeriesB   ? kSeriesBUnlockedPads
                      : series == PchSeriesA ? kSeriesAUnlockedPads
                                             : nullptr;
  // Must match the length of both pad lists, which hold eight pads each.
  const uint32_t list_size = list == nullptr ? 0 : 8;

  for (uint32_t g = 0; g < t.count; ++g) {
    // Built in the same form as PadId::Group, so the comparison below works. Pad 0x0807000C
    // belongs to group 0x807, dword 0, bit 0x1000.
    const PadGroupId group{static_cast<uint16_t>(t.chip << 8 | g)};
    for (uint32_t n = 0; n < t.rows[g].DwordCount(); ++n) {
      uint32_t keep = 0;
      for (uint32_t i = 0; i < list_size; ++i) {
        const PadId pad = list[i];
        if (pad.Group() != group || pad.Dword() != n) continue;
        PadConfigRecord config;
        // A listed pad that cannot be read back gets no exemption from the list and is locked
        // unless the HOB names it.
        if (gpio_internal::ReadBackPad(m, t, pad, &config) != EFI_SUCCESS) continue;
        const uint32_t mode = config.dw0 & kPadModeField;
        if (mode != 3 && mode != 5) keep |= pad.Bit();
      }
      uint32_t config_unlock = 0;
      uint32_t tx_unlock = 0;
      EfiStatus ignored;
      // Passes create as false, so a missing HOB is not built here; both masks then stay 0 and
      // only the list can exempt pads.
      const PhysAddr entry = gpio_internal::UnlockEntry(m, t, g, n, false, &ignored);
      if (!entry.IsNull()) {
        config_unlock = m.Read32(entry);
        tx_unlock = m.Read32(entry + 4);
      }
      EfiStatus status =
          LockWriteIn(m, t, GroupRegister::kPadConfigLock, true, group, n, ~(config_unlock | keep));
      // An error ends the pass at once: dwords already handled stay locked, and later ones are not
      // processed.
      if (EfiError(status)) return status;
      status = LockWriteIn(m, t, GroupRegister::kTxStateLock, true, group, n, ~(tx_unlock | keep));
      if (EfiError(status)) return status;
    }
  }
  return EFI_SUCCESS;
}

}  // namespace pei
