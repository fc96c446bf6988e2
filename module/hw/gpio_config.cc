/*
 * Translates compact pad records into hardware values and masks and back, and applies them to pad,
 * ownership, interrupt-enable and lock registers. Both programming paths go through
 * EncodePadConfig. ProgramPad checks its pad and writes through the group-register helpers,
 * whereas ProgramPadTable cuts a table into runs for ProgramRun, which takes register addresses
 * from the group row. A run first opens locks, then writes pad dwords, and last writes ownership
 * and enables from the gathered DwordRecords, recording unlock requests along the way. Read-back
 * decodes the pad dwords and then overlays ownership and lock state.
 */
#include "module/hw/gpio_config.h"

#include "module/hw/gpio_internal.h"
#include "module/hw/regs.h"
#include "module/platform/pei_access.h"

namespace pei {
namespace {

// `count` must stay below 32, because shifting 1u by 32 is undefined. Bits(0x050082E1, 7, 6) is 5.
constexpr uint32_t Bits(uint32_t v, unsigned low, unsigned count) {
  return (v >> low) & ((1u << count) - 1);
}

// Pad-reset bits 30-31 read back as a reset code.
constexpr uint32_t kResetCodeOfBits[4] = {7, 3, 5, 1};

// Direction field (dw0 bits 7-12) of an output-only pad with no inversion code.
constexpr uint32_t kOutputOnlyDirection = 5;

// All six direction and inversion bits are compared, so an inversion code makes the test fail:
// 0x281 gives 5 and passes, 0x681 gives 13 and does not.
bool IsOutputOnlyGpio(PadConfigRecord c) {
  return (c.dw0 & kPadModeField) == kPadModeGpio && Bits(c.dw0, 7, 6) == kOutputOnlyDirection;
}

// The SMI bit counts only together with the valid bit. A true result makes both programming paths
// force the pad's host-software ownership bit to 1.
bool RoutedToSmi(PadConfigRecord c) {
  return (c.dw0 & (kRouteValid | kRouteSmi)) == (kRouteValid | kRouteSmi);
}

// The dword records `ProgramPadTable` gathers over one run.
struct DwordRecord {
  // Each bit stands for one pad of the dword. A pad whose mask and value bits are both clear keeps
  // its register setting.
  uint32_t host_own_value, host_own_mask;
  uint32_t gpe_value, gpe_mask;
  uint32_t nmi_value, nmi_mask;
  uint32_t smi_value, smi_mask;
  uint32_t config_unlock, tx_unlock;
};
// The largest group has 91 pads: dwords 0-2.
constexpr uint32_t kMaxGroupDwords = 16;

// Entry 2 lies at `entries` + 24, with the pad at offset 0 and the record at 4 and 8. Nothing is
// cached, so each call reads memory again.
PadInitEntry ReadEntry(Machine& m, PhysAddr entries, uint32_t i) {
  const PhysAddr at = entries + i * kPadInitEntrySize;
  return PadInitEntry{PadId{m.Read32(at)}, PadConfigRecord{m.Read32(at + 4), m.Read32(at + 8)}};
}

// Merges one pad, given as its bit `b`, into the record of its dword. A valid route field sets the
// mask of all three enables, so a route left clear in it turns that enable off.
void RecordEntry(PadConfigRecord c, uint32_t b, DwordRecord* r) {
  if (c.dw0 & kHostSwOwnValid) r->host_own_mask |= b;
  if (c.dw0 & kHostSwOwnGpio) r->host_own_value |= b;
  if (c.dw0 & kRouteValid) {
    r->gpe_mask |= b;
    r->nmi_mask |= b;
    r->smi_mask |= b;
  }
  if (c.dw0 & kRouteSci) r->gpe_value |= b;
  if (c.dw0 & kRouteNmi) r->nmi_value |= b;
  if (c.dw0 & kRouteSmi) r->smi_value |= b;
  // An SMI route overrides the ownership code the record carries in bits 5 and 6.
  if (RoutedToSmi(c)) {
    r->host_own_mask |= b;
    r->host_own_value |= b;
  }
  if (c.dw1 & kConfigUnlocked) r->config_unlock |= b;
  // An output-only GPIO pad without a transmit-lock code counts as transmit-unlocked; code 1 in
  // bits 11-12 makes the field non-zero and stops this default.
  if ((c.dw1 & kTxUnlocked) || (IsOutputOnlyGpio(c) && Bits(c.dw1, 11, 2) == 0)) {
    r->tx_unlock |= b;
  }
}

// Dword `n` lies 4 * n bytes after `field`. An empty mask and value still cause a read and an
// unchanged write-back.
void ModifyIfPresent(Machine& m, const GroupTableRow& row, uint16_t field, uint32_t n,
                     uint32_t mask, uint32_t value) {
  if (field == kNoRegister) return;
  m.AndThenOr32(PcrAddress(static_cast<uint8_t>(row.port), field + 4 * n), ~mask, value);
}

// Handles entries [first, end), which must share a group index that has a row, as `t.rows` is
// indexed unchecked here. Row and group come from the first entry; a later pad of another chip is
// programmed through the same row, but its own group decides its reset encoding.
void ProgramRun(Machine& m, const GroupTable& t, PhysAddr entries, uint32_t first, uint32_t end) {
  const PadId first_pad = ReadEntry(m, entries, first).pad;
  const uint32_t group_index = first_pad.GroupIndex();
  const GroupTableRow& row = t.rows[group_index];
  const PadGroupId group = first_pad.Group();
  const uint32_t dwords = row.DwordCount();

  // Open the locks of every pad of the run; one pad number out of range leaves the
  // run's locks as they are.
  uint32_t unlock[kMaxGroupDwords] = {};
  bool in_range = true;
  for (uint32_t i = first; i < end && in_range; ++i) {
    const PadId pad = ReadEntry(m, entries, i).pad;
    if (pad.Number() >= row.pad_count) {
      in_range = false;
    } else {
      unlock[pad.Dword()] |= pad.Bit();
    }
  }
  if (in_range) {
    for (uint32_t n = 0; n < dwords; ++n) {
      // Lock dwords in which the run has no pad are not written.
      if (unlock[n] == 0) continue;
      // The run is programmed whatever the sideband unlocks answer.
      IgnoreStatus(gpio_internal::LockWrite(m, t, GroupRegister::kPadConfigLock, false, group, n,
                                            unlock[n]));
      IgnoreStatus(
          gpio_internal::LockWrite(m, t, GroupRegister::kTxStateLock, false, group, n, unlock[n]));
    }
  }

  // Gathering requests per dword lets each ownership or enable register be written once, after all
  // pad dwords of the run.
  DwordRecord records[kMaxGroupDwords] = {};
  for (uint32_t i = first; i < end; ++i) {
    const PadInitEntry e = ReadEntry(m, entries, i);
    // A pad beyond its group would land in a neighbour's registers.
    if (e.pad.Number() >= row.pad_count) continue;
    uint32_t value[2] = {0, 0};
    uint32_t mask[2] = {0, 0};
    IgnoreStatus(
        EncodePadConfig(e.config, e.pad, t.deep_reset_group, value, mask));  // always success
    // The third pad dword gets an all-ones AND mask and a zero OR value, so it is written back as
    // read.
    const uint32_t and_masks[3] = {~mask[0], ~mask[1], ~0u};
    const uint32_t or_masks[3] = {value[0], value[1], 0};
    for (uint32_t d = 0; d < 3; ++d) {
      const PhysAddr at = PcrAddress(static_cast<uint8_t>(row.port),
                                     row.pad_config_base + 16 * e.pad.Number() + 4 * d);
      m.AndThenOr32(at, and_masks[d], or_masks[d]);
    }
    // The pad number has passed the range check, so the index stays within the group's dwords; pad
    // 40 goes to records[1] as bit 8.
    RecordEntry(e.config, e.pad.Bit(), &records[e.pad.Dword()]);
  }

  for (uint32_t n = 0; n < dwords; ++n) {
    const DwordRecord& r = records[n];
    ModifyIfPresent(m, row, row.host_sw_ownership, n, r.host_own_mask, r.host_own_value);
    ModifyIfPresent(m, row, row.gpe_enable, n, r.gpe_mask, r.gpe_value);
    ModifyIfPresent(m, row, row.nmi_enable, n, r.nmi_mask, r.nmi_value);
    ModifyIfPresent(m, row, row.smi_enable, n, r.smi_mask, r.smi_value);
    EfiStatus ignored;
    // An unlock entry is a pair of dwords, configuration at offset 0 and transmit at 4. Either
    // request can occur alone, so each looks up the entry itself; a null address drops the
    // request.
    if (r.config_unlock != 0) {
      const PhysAddr entry = gpio_internal::UnlockEntry(m, t, group_index, n, true, &ignored);
      if (!entry.IsNull()) m.Or32(entry, r.config_unlock);
    }
    if (r.tx_unlock != 0) {
      const PhysAddr entry = gpio_internal::UnlockEntry(m, t, group_index, n, true, &ignored);
      if (!entry.IsNull()) m.Or32(entry + 4, r.tx_unlock);
    }
  }
}

}  // namespace

// Value 0 serves two codes: 1 outside the deep-reset group and 7 inside it, where code 1 becomes 3
// instead.
EfiStatus EncodePadReset(uint32_t code, bool deep_reset_group, uint32_t* bits) {
  *bits = 0;
  switch (code) {
    case 0:
      return EFI_SUCCESS;
    case 1:
      *bits = deep_reset_group ? 3 : 0;
      return EFI_SUCCESS;
    case 3:
      *bits = 1;
      return EFI_SUCCESS;
    case 5:
      *bits = 2;
      return EFI_SUCCESS;
    case 7:
      if (!deep_reset_group) return EFI_INVALID_PARAMETER;
      *bits = 0;
      return EFI_SUCCESS;
    default:
      return EFI_INVALID_PARAMETER;
  }
}

// Apart from reset, a field has its presence bit lowest and the setting above it. With dw0 = 0x5
// the mode field is 0101, so the mask gains 0x1C00 and the value 2 << 10 = 0x800. Results are ORed
// in, which is why the arrays must start at zero.
EfiStatus EncodePadConfig(PadConfigRecord config, PadId pad, PadGroupId deep_reset_group,
                          uint32_t value[2], uint32_t mask[2]) {
  const uint32_t c0 = config.dw0;
  const uint32_t c1 = config.dw1;
  if (Bits(c0, 24, 6) != 0) {
    uint32_t reset = 0;
    // A refused reset code leaves `reset` 0: bits 30-31 are still masked, with value 0.
    IgnoreStatus(EncodePadReset(Bits(c0, 24, 8), pad.Group() == deep_reset_group, &reset));
    mask[0] |= 0xC0000000u;
    value[0] |= reset << 30;
  }
  if (Bits(c0, 20, 3) != 0) {
    mask[0] |= 0x06000000u;
    value[0] |= Bits(c0, 21, 2) << 25;
  }
  // Record bits 16-19 move up by one place: 0x000A8000 holds 0xA there and gives 0xA << 17 =
  // 0x00140000.
  if (Bits(c0, 15, 5) != 0) {
    mask[0] |= 0x001E0000u;
    value[0] |= Bits(c0, 16, 4) << 17;
  }
  // The direction bits sit at 8-9 in both layouts and need no shift.
  if (Bits(c0, 7, 3) != 0) {
    mask[0] |= 0x300u;
    value[0] |= c0 & 0x300u;
  }
  if (Bits(c0, 10, 2) != 0) {
    mask[0] |= 0x00800000u;
    value[0] |= Bits(c0, 11, 1) << 23;
  }
  if (Bits(c0, 13, 2) != 0) {
    mask[0] |= 1u;
    value[0] |= Bits(c0, 14, 1);
  }
  // This setting comes from the second record dword but lands in the first hardware dword.
  if (Bits(c1, 13, 2) != 0) {
    mask[0] |= 0x10000000u;
    value[0] |= Bits(c1, 14, 1) << 28;
  }
  if (Bits(c0, 0, 4) != 0) {
    mask[0] |= 0x1C00u;
    value[0] |= Bits(c0, 1, 3) << 10;
  }
  if (Bits(c1, 0, 5) != 0) {
    mask[1] |= 0x3C00u;
    value[1] |= Bits(c1, 1, 4) << 10;
  }
  return EFI_SUCCESS;
}

// Decoded fields get their presence bit set, so encoding the result again writes them explicitly.
// Inversion is the exception when hardware bit 9 is set.
void DecodePadConfig(uint32_t dword0, uint32_t dword1, PadConfigRecord* config) {
  uint32_t c0 = config->dw0 & 0x60u;  // host-software ownership: not in the dwords
  // Bits 0 read as code 7 for pads of any group. Outside the deep-reset group the encoder refuses
  // 7 but still writes 0, so the hardware value survives the round trip.
  c0 |= kResetCodeOfBits[Bits(dword0, 30, 2)] << 24;
  c0 |= (1u << 7) | (dword0 & 0x300u);
  // With bit 9 set the inversion code stays 0, which IsOutputOnlyGpio needs to recognise the
  // decoded record.
  if ((dword0 & 0x200u) == 0) c0 |= (1u | Bits(dword0, 23, 1) << 1) << 10;
  c0 |= kRouteValid | Bits(dword0, 17, 4) << 16;
  c0 |= (1u << 20) | Bits(dword0, 25, 2) << 21;
  c0 |= (Bits(dword0, 10, 3) << 1) | 1u;
  c0 |= (1u << 13) | Bits(dword0, 0, 1) << 14;
  config->dw0 = c0;

  uint32_t c1 = config->dw1 & ~0x003FE1FFu;  // bits 9-12 and 22-31 stay
  c1 |= 1u | Bits(dword1, 10, 4) << 1;
  c1 |= (1u << 13) | Bits(dword0, 28, 1) << 14;
  config->dw1 = c1;
}

namespace gpio_internal {

// An ownership or lock register that cannot be read counts as 0, which reports the GPIO ownership
// bit clear or the pad unlocked.
EfiStatus ReadBackPad(Machine& m, const GroupTable& t, PadId pad, PadConfigRecord* config) {
  if (!CheckPadValid(t, pad) || !IsPadHostSoftwareOwned(m, t, pad)) return EFI_UNSUPPORTED;
  const uint32_t d0 = ReadPadConfigDword(m, t, pad, 0);
  const uint32_t d1 = ReadPadConfigDword(m, t, pad, 1);
  ReadPadConfigDword(m, t, pad, 2);
  // The caller's record is updated in place: the bits the pad does not determine
  // (dw1 bits 22-31) stay as the caller had them.
  PadConfigRecord c = *config;
  DecodePadConfig(d0, d1, &c);

  uint32_t reg = 0;
  if (ReadGroupRegister(m, t, GroupRegister::kHostSwOwnership, pad.Group(), pad.Dword(), &reg) !=
      EFI_SUCCESS) {
    reg = 0;
  }
  c.dw0 = (c.dw0 & ~(kHostSwOwnValid | kHostSwOwnGpio)) | kHostSwOwnValid |
          ((reg & pad.Bit()) ? kHostSwOwnGpio : 0);
  if (ReadGroupRegister(m, t, GroupRegister::kPadConfigLock, pad.Group(), pad.Dword(), &reg) !=
      EFI_SUCCESS) {
    reg = 0;
  }
  // Both lock codes are cleared here, so the transmit code must be ORed in afterwards. A set lock
  // bit gives code 1 and a clear one code 3.
  c.dw1 = (c.dw1 & ~kLockCodeField) | (1u << 9) | ((reg & pad.Bit()) ? 0 : kConfigUnlocked);
  if (ReadGroupRegister(m, t, GroupRegister::kTxStateLock, pad.Group(), pad.Dword(), &reg) !=
      EFI_SUCCESS) {
    reg = 0;
  }
  c.dw1 |= (1u << 11) | ((reg & pad.Bit()) ? 0 : kTxUnlocked);
  *config = c;
  return EFI_SUCCESS;
}

}  // namespace gpio_internal

EfiStatus ReadBackPad(Machine& m, PadId pad, PadConfigRecord* config) {
  return gpio_internal::ReadBackPad(m, SelectGroupTable(m), pad, config);
}

// The early refusals come before the first write, but a missing NMI or SMI enable is noticed only
// after the pad dwords, ownership and GPE enable have been handled.
EfiStatus ProgramPad(Machine& m, PadId pad, PadConfigRecord config) {
  const GroupTable t = SelectGroupTable(m);
  if (!gpio_internal::CheckPadValid(t, pad) || !gpio_internal::IsPadHostSoftwareOwned(m, t, pad)) {
    return EFI_UNSUPPORTED;
  }
  const uint32_t c0 = config.dw0;
  const uint32_t c1 = config.dw1;
  if ((c0 & (kRouteValid | kRouteSci)) == (kRouteValid | kRouteSci) && (c1 & 0x600u) != 0x600u) {
    return EFI_INVALID_PARAMETER;
  }
  uint32_t value[2] = {0, 0};
  uint32_t mask[2] = {0, 0};
  IgnoreStatus(EncodePadConfig(config, pad, t.deep_reset_group, value, mask));  // always success
  gpio_internal::WritePadConfigDword(m, t, pad, 0, ~mask[0], value[0]);
  gpio_internal::WritePadConfigDword(m, t, pad, 1, ~mask[1], value[1]);
  gpio_internal::WritePadConfigDword(m, t, pad, 2, ~0u, 0);

  const uint32_t bit = pad.Bit();
  // Turns a record flag into this pad's bit of a group dword; a clear flag gives 0 and so an empty
  // mask or value.
  auto sel = [bit](uint32_t c, uint32_t flag) { return (c & flag) ? bit : 0u; };
  uint32_t own_mask = sel(c0, kHostSwOwnValid);
  uint32_t own_value = sel(c0, kHostSwOwnGpio);
  if (RoutedToSmi(config)) own_mask = own_value = bit;
  // The pad is valid, so these fail only for a register the group does not have, which
  // is then left alone.
  IgnoreStatus(gpio_internal::WriteGroupRegister(m, t, GroupRegister::kHostSwOwnership, pad.Group(),
                                                 pad.Dword(), ~own_mask, own_value));
  IgnoreStatus(gpio_internal::WriteGroupRegister(m, t, GroupRegister::kGpeEnable, pad.Group(),
                                                 pad.Dword(), ~sel(c0, kRouteValid),
                                                 sel(c0, kRouteSci)));
  // A missing register matters only if this pad asks for the route; otherwise the call goes on to
  // the SMI enable.
  if (gpio_internal::WriteGroupRegister(m, t, GroupRegister::kNmiEnable, pad.Group(), pad.Dword(),
                                        ~sel(c0, kRouteValid),
                                        sel(c0, kRouteNmi)) == EFI_UNSUPPORTED &&
      (c0 & kRouteNmi) != 0) {
    return EFI_UNSUPPORTED;
  }
  if (gpio_internal::WriteGroupRegister(m, t, GroupRegister::kSmiEnable, pad.Group(), pad.Dword(),
                                        ~sel(c0, kRouteValid),
                                        sel(c0, kRouteSmi)) == EFI_UNSUPPORTED &&
      (c0 & kRouteSmi) != 0) {
    return EFI_UNSUPPORTED;
  }

  // Without a lock code there is no hand-off, even for an output-only GPIO pad. RecordEntry
  // applies the transmit default without this condition.
  if ((c1 & kLockCodeField) == 0) return EFI_SUCCESS;
  // Bits 0-1 hold the configuration code and bits 2-3 the transmit code. With dw0 0x281 and dw1
  // 0x600 the first part is 3 and the default adds 0xC, giving 0xF.
  uint32_t code = Bits(c1, 9, 2);
  code |= (IsOutputOnlyGpio(config) && Bits(c1, 11, 2) == 0) ? 0xCu : (Bits(c1, 9, 4) & 0xCu);
  return gpio_internal::RecordPadUnlock(m, t, pad, code);
}

// Entries of one group that are separated by another group form separate runs, each opening its
// own locks. Unlike ProgramPad, this path does not check who owns a pad and passes over a route
// whose enable register is missing.
EfiStatus ProgramPadTable(Machine& m, uint16_t count, PhysAddr entries) {
  const GroupTable t = SelectGroupTable(m);
  // The indexes are wider than `count`, so stepping past entry 65534 cannot wrap.
  uint32_t first = 0;
  while (first < count) {
    const uint32_t group_index = ReadEntry(m, entries, first).pad.GroupIndex();
    uint32_t end = first + 1;
    while (end < count && ReadEntry(m, entries, end).pad.GroupIndex() == group_index) ++end;
    // A group index without a row names no registers at all: skip the whole run.
    if (t.Row(group_index) != nullptr) ProgramRun(m, t, entries, first, end);
    first = end;
  }
  return EFI_SUCCESS;
}

}  // namespace pei
