#include "module/crashlog/crash_log.h"

#include "module/platform/pei_access.h"
#include "module/platform/setup_vars.h"

namespace pei {
namespace {

constexpr PciCfgAddress Register(PciCfgAddress device, uint32_t reg) {
  return PciCfgAddress{device.value | reg};
}

constexpr PhysAddr Window(uint32_t offset) { return PhysAddr(kCrashLogWindowBase + offset); }

constexpr uint32_t PagesFor(uint64_t bytes) {
  return static_cast<uint32_t>((bytes + kPageSize - 1) / kPageSize);
}

// A copy's HOB entry: address, size, zero padding.
void WriteEntry(Machine& m, PhysAddr entry, PhysAddr copy, uint32_t bytes) {
  m.Write64(entry, copy.value);
  m.Write32(entry + 8, bytes);
  m.Write32(entry + 12, 0);
}

// Copies `bytes` (a multiple of 4) from device memory in 32-bit reads and writes.
void CopyDwords(Machine& m, PhysAddr dst, PhysAddr src, uint32_t bytes) {
  for (uint32_t i = 0; i < bytes / 4; ++i) m.Write32(dst + 4 * i, m.Read32(src + 4 * i));
}

bool RecordValid(uint32_t first_dword) { return first_dword != 0 && (first_dword >> 31) == 0; }

const uint32_t kZeroInput[4] = {0, 0, 0, 0};

}  // namespace

// --- Mailbox ---------------------------------------------------------------------------

EfiStatus MailboxCommand(Machine& m, uint8_t sub_command, const uint32_t input[4],
                         uint32_t* output) {
  for (uint32_t i = 0; i < 4; ++i) m.Write32(PhysAddr(kMailboxInput + 4 * i), input[i]);
  m.Write32(PhysAddr(kMailboxCommand), kMailboxCommandCode | uint32_t{sub_command} << 12);

  uint32_t status = m.Read32(PhysAddr(kMailboxStatus));
  uint32_t waits = 0;
  while ((status & kMailboxStatusBusy) != 0 && waits < kMailboxMaxWaits) {
    MicroSecondDelay(m, kMailboxPollMicroseconds);
    ++waits;
    status = m.Read32(PhysAddr(kMailboxStatus));
  }
  if ((status & kMailboxStatusError) != 0) return EFI_DEVICE_ERROR;
  if ((status & kMailboxStatusBusy) != 0) return EFI_TIMEOUT;
  if (output != nullptr) {
    for (uint32_t i = 0; i < 4; ++i) output[i] = m.Read32(PhysAddr(kMailboxOutput + 4 * i));
  }
  return EFI_SUCCESS;
}

EfiStatus ReadMailboxDiscovery(Machine& m, uint64_t* value) {
  if (value == nullptr) return EFI_INVALID_PARAMETER;
  uint32_t output[4] = {0, 0, 0, 0};
  const EfiStatus status = MailboxCommand(m, kMailboxDiscovery, kZeroInput, output);
  if (!EfiError(status)) *value = output[0] | uint64_t{output[1]} << 32;
  return status;
}

namespace {

// The list of copies lives in pool, one 16-byte node per record examined.
constexpr uint32_t kNodeSize = 16;
constexpr uint32_t kNodeNext = 0;
constexpr uint32_t kNodeCopy = 4;
constexpr uint32_t kNodeOffset = 8;  // 16-bit record offset in the window
constexpr uint32_t kNodeBytes = 10;  // 16-bit size in bytes

struct MailboxLayout {
  uint32_t d0 = 0;
  uint32_t d1 = 0;
  uint32_t Format() const { return (d0 >> 2) & 3; }
};

// The descriptor of record `index` (from 1): offset in bits 0-15, bytes in 16-31.
uint32_t RecordDescriptor(Machine& m, const MailboxLayout& layout, uint32_t index) {
  if (layout.Format() == 0) {
    uint32_t dwords = (layout.d0 >> 4) & 0xFFF;
    if (dwords == 0) dwords = 0x300;
    return (layout.d0 >> 16) | ((dwords * 4) & 0xFFFF) << 16;
  }
  const uint32_t table = layout.d1 >> 16;
  const uint32_t descriptor = m.Read32(Window(table + 4 * index));
  return (descriptor & 0xFFFF) | (((descriptor >> 16) * 4) & 0xFFFF) << 16;
}

// Steps from the record count to the HOB. True when the HOB was built and the copies
// made, so that the follow-up commands are due.
bool CopyMailboxRecords(Machine& m, const MailboxLayout& layout) {
  uint32_t count = 1;
  if (layout.Format() == 1) {
    const uint32_t table = layout.d1 >> 16;
    count = m.Read32(Window(table));
    if (count > MailboxDescriptorsInWindow(table)) count = MailboxDescriptorsInWindow(table);
  }
  PhysAddr head;
  PhysAddr tail;
  uint32_t copies = 0;
  for (uint32_t index = 1; index <= count; ++index) {
    const PhysAddr node = AllocateZeroPool(m, kNodeSize);
    if (node.IsNull()) return false;
    const uint32_t descriptor = RecordDescriptor(m, layout, index);
    const uint16_t offset = static_cast<uint16_t>(descriptor);
    const uint16_t bytes = static_cast<uint16_t>(descriptor >> 16);
    if (!RecordValid(m.Read32(Window(offset)))) {
      if (index == 1) break;
      continue;
    }
    // A record of size 0 has nothing to copy: its entry is address 0, size 0.
    PhysAddr copy;
    if (bytes != 0) {
      copy = AllocatePages(m, PagesFor(bytes));
      if (copy.IsNull()) return false;
    }
    m.Write32(node + kNodeCopy, copy.value);
    m.Write16(node + kNodeOffset, offset);
    m.Write16(node + kNodeBytes, bytes);
    if (head.IsNull()) {
      head = node;
    } else {
      m.Write32(tail + kNodeNext, node.value);
    }
    tail = node;
    // More copies than one HOB can describe: no HOB, as when it cannot be created, and
    // nothing more is read.
    if (++copies > kMaxCrashLogEntries) return false;
  }
  if (copies == 0) return false;

  const PhysAddr entries = BuildGuidHob(m, kMailboxCrashLogHobGuid, kCrashLogEntrySize * copies);
  if (entries.IsNull()) return false;
  PhysAddr node = head;
  for (uint32_t i = 0; i < copies; ++i) {
    const PhysAddr copy(m.Read32(node + kNodeCopy));
    const uint16_t offset = m.Read16(node + kNodeOffset);
    const uint16_t bytes = m.Read16(node + kNodeBytes);
    WriteEntry(m, entries + kCrashLogEntrySize * i, copy, bytes);
    CopyDwords(m, copy, Window(offset), bytes);
    node = PhysAddr(m.Read32(node + kNodeNext));
  }
  return true;
}

void SendMailboxFollowUps(Machine& m, const MailboxLayout& layout) {
  const bool format1 = layout.Format() == 1;
  if (format1 && (layout.d0 & (1u << 7)) != 0) {
    // The follow-ups are sent once and not retried; their answers are not used.
    IgnoreStatus(MailboxCommand(m, kMailboxFollowUpDone, kZeroInput, nullptr));
  }
  if (format1 && (layout.d0 & (1u << 5)) == 0) return;
  VariableBuffer<kSetupSize> setup;
  ReadInto(m, SetupVariable::kSetup, setup);
  if (setup.Ok() && setup.U8(kSetupCrashLogFollowUpOffset) == 1) {
    IgnoreStatus(MailboxCommand(m, kMailboxFollowUpSetup, kZeroInput, nullptr));
  }
}

bool MailboxCollectionAllowed(const MailboxLayout& layout) {
  if ((layout.d0 & 1) == 0) return false;
  switch (layout.Format()) {
    case 0:
      return (layout.d0 & (1u << 1)) == 0;
    case 1:
      return (layout.d0 >> 31) == 0;
    default:
      return false;
  }
}

}  // namespace

void CollectMailboxCrashLog(Machine& m) {
  uint64_t discovery = 0;
  if (EfiError(ReadMailboxDiscovery(m, &discovery))) return;
  MailboxLayout layout;
  layout.d0 = static_cast<uint32_t>(discovery);
  layout.d1 = static_cast<uint32_t>(discovery >> 32);
  if (!MailboxCollectionAllowed(layout)) return;
  if (PciCfgRead16(m, Register(kMailboxCrashLogDevice, kPciVendorId)) == 0xFFFF) return;

  PciCfgWrite32(m, Register(kMailboxCrashLogDevice, kPciBar0), kCrashLogWindowBase);
  PciCfgOr16(m, Register(kMailboxCrashLogDevice, kPciCommand), kPciCommandMemoryDecode);
  if (CopyMailboxRecords(m, layout)) SendMailboxFollowUps(m, layout);
  PciCfgAnd16(m, Register(kMailboxCrashLogDevice, kPciCommand), kPciCommandDecodeOff);
  PciCfgWrite32(m, Register(kMailboxCrashLogDevice, kPciBar0), 0);
}

// --- Capability --------------------------------------------------------------------------

EfiStatus FindCrashLogCapability(Machine& m, CrashLogCapability* out) {
  if (PciCfgRead16(m, Register(kCapabilityCrashLogDevice, kPciVendorId)) == 0xFFFF) {
    return EFI_UNSUPPORTED;
  }
  uint32_t offset = kExtendedCapabilityStart;
  uint32_t header = PciCfgRead32(m, Register(kCapabilityCrashLogDevice, offset));
  if ((header & 0xFFFF) != kDvsecCapabilityId) return EFI_UNSUPPORTED;

  // Offsets already examined, one bit per configuration byte.
  uint32_t seen[kPciConfigSpaceSize / 32] = {};
  for (uint32_t examined = 1;; ++examined) {
    seen[offset / 32] |= 1u << (offset % 32);
    const uint32_t dvsec = PciCfgRead32(m, Register(kCapabilityCrashLogDevice, offset + 8));
    if ((dvsec & 0xFFFF) == kCrashLogDvsecId) {
      out->offset = offset;
      out->header = header;
      out->dvsec_header = dvsec;
      out->discovery = PciCfgRead32(m, Register(kCapabilityCrashLogDevice, offset + 0x0C));
      return EFI_SUCCESS;
    }
    const uint32_t next = header >> 20;
    if (next == 0 || next == 0xFFF) return EFI_UNSUPPORTED;
    if (next < kExtendedCapabilityStart || next > kPciConfigSpaceSize - kDvsecCapabilityBytes) {
      return EFI_UNSUPPORTED;
    }
    if ((seen[next / 32] & (1u << (next % 32))) != 0) return EFI_UNSUPPORTED;
    if (examined == kMaxExtendedCapabilities) return EFI_UNSUPPORTED;
    offset = next;
    header = PciCfgRead32(m, Register(kCapabilityCrashLogDevice, offset));
  }
}

uint32_t CrashLogBarOffset(const CrashLogCapability& capability) {
  switch (capability.discovery & 7) {
    case 0:
      return kPciBar0;
    case 1:
      return kPciBar1;
    default:
      return 0;
  }
}

bool GetCrashLogWindow(Machine& m, const CrashLogCapability& capability, PhysAddr* base) {
  const uint32_t bar = CrashLogBarOffset(capability);
  if (bar == 0) return false;
  *base = PhysAddr(PciCfgRead32(m, Register(kCapabilityCrashLogDevice, bar)) & ~0xFu);
  return true;
}

namespace {

// Finds the capability and the window base again, as each step that needs them does.
EfiStatus FindWindow(Machine& m, PhysAddr* base) {
  CrashLogCapability capability;
  const EfiStatus status = FindCrashLogCapability(m, &capability);
  if (EfiError(status)) return status;
  return GetCrashLogWindow(m, capability, base) ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

}  // namespace

EfiStatus ReadCrashLogRegions(Machine& m, CrashLogRegion regions[3]) {
  for (uint32_t i = 0; i < 3; ++i) regions[i] = CrashLogRegion{};
  PhysAddr base;
  const EfiStatus status = FindWindow(m, &base);
  if (EfiError(status)) return status;
  for (uint32_t i = 0; i < 3; ++i) {
    const PhysAddr pair = base + kCrashLogRegionTable + 8 * i;
    const uint32_t offset = m.Read32(pair);
    const uint32_t dwords = m.Read32(pair + 4);
    // A region that would run past the top of the address space is not in the window.
    const uint64_t end = uint64_t{base.value} + offset + (dwords == 0 ? 4 : uint64_t{dwords} * 4);
    if (end > 0x100000000ull) continue;
    if (m.Read32(base + offset) != 0) regions[i] = CrashLogRegion{offset, dwords};
  }
  return EFI_SUCCESS;
}

EfiStatus ClearCapabilityCrashLog(Machine& m) {
  PhysAddr base;
  const EfiStatus status = FindWindow(m, &base);
  if (EfiError(status)) return status;
  const PhysAddr control = base + kCrashLogControl;
  m.Write32(control, kCrashLogClearCommand);
  for (uint32_t attempt = 0; attempt < kCrashLogClearAttempts; ++attempt) {
    const uint32_t value = m.Read32(control);
    MicroSecondDelay(m, 1);
    if ((value & kCrashLogClearBusy) == 0) break;
  }
  return EFI_SUCCESS;
}

namespace {

struct RegionCopy {
  PhysAddr copy;
  uint32_t bytes = 0;
};

// Allocates the pages of every region in region order; false on the first failure.
// A region of size 0 gets no pages and stays (0, 0); one whose byte count the 32-bit
// entry cannot hold cannot be allocated either.
bool AllocateRegionCopies(Machine& m, const CrashLogRegion regions[3], RegionCopy copies[3]) {
  for (uint32_t i = 0; i < 3; ++i) {
    const uint64_t bytes = uint64_t{regions[i].dwords} * 4;
    if (bytes == 0) continue;
    if (bytes > 0xFFFFFFFFu) return false;
    copies[i].copy = AllocatePages(m, PagesFor(bytes));
    if (copies[i].copy.IsNull()) return false;
    copies[i].bytes = static_cast<uint32_t>(bytes);
  }
  return true;
}

void CopyCapabilityRegions(Machine& m, const CrashLogRegion regions[3]) {
  RegionCopy copies[3];
  if (regions[0].dwords == 0 || !AllocateRegionCopies(m, regions, copies)) return;

  // The HOB lists region 1, then region 3, then region 2.
  const PhysAddr entries = BuildGuidHob(m, kCapabilityCrashLogHobGuid, 3 * kCrashLogEntrySize);
  if (!entries.IsNull()) {
    static constexpr uint32_t kHobOrder[3] = {0, 2, 1};
    for (uint32_t slot = 0; slot < 3; ++slot) {
      const RegionCopy& c = copies[kHobOrder[slot]];
      WriteEntry(m, entries + kCrashLogEntrySize * slot, c.copy, c.bytes);
    }
  }
  for (uint32_t i = 0; i < 3; ++i) {
    if (copies[i].bytes != 0) ZeroMem(m, copies[i].copy, PagesFor(copies[i].bytes) * kPageSize);
  }
  for (uint32_t i = 0; i < 3; ++i) {
    CopyDwords(m, copies[i].copy, Window(regions[i].offset), copies[i].bytes);
  }
  // The copies are kept whether or not the clear succeeds.
  IgnoreStatus(ClearCapabilityCrashLog(m));
}

}  // namespace

void CollectCapabilityCrashLog(Machine& m) {
  CrashLogCapability capability;
  if (EfiError(FindCrashLogCapability(m, &capability))) return;
  const uint32_t bar = CrashLogBarOffset(capability);
  if (bar != 0) {
    PciCfgWrite32(m, Register(kCapabilityCrashLogDevice, bar), kCrashLogWindowBase);
    PciCfgOr16(m, Register(kCapabilityCrashLogDevice, kPciCommand), kPciCommandMemoryDecode);
    CrashLogRegion regions[3];
    // On failure every region is (0, 0), and nothing is copied.
    IgnoreStatus(ReadCrashLogRegions(m, regions));
    CopyCapabilityRegions(m, regions);
  }
  PciCfgAnd16(m, Register(kCapabilityCrashLogDevice, kPciCommand), kPciCommandDecodeOff);
  if (bar != 0) PciCfgWrite32(m, Register(kCapabilityCrashLogDevice, bar), 0);
}

}  // namespace pei
