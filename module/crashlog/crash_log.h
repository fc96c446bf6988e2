// Crash-log collection at module entry.
//
// Two devices keep crash-log records in their own memory across a reset:
//  - device 0:20.2, whose records the controller mailbox at 0xFE000000 describes (the
//    mailbox crash log, `CollectMailboxCrashLog`);
//  - device 0:10.0, whose records a designated vendor-specific extended capability
//    (DVSEC id 4) describes (the capability crash log, `CollectCapabilityCrashLog`).
// Each collection opens a temporary memory window on its device at 0xFE600000, copies
// every valid record into fresh pages, describes the copies in a GUID HOB of 16-byte
// entries (64-bit address, 32-bit size, 32-bit padding), sends the device its
// follow-up command and closes the window again. Neither reports a status: a failure
// only means that less is collected.
//
// Device memory and configuration space are outside input: the capability walk stays
// inside the 4 KiB configuration space and ends on a loop, a record table cannot make
// a HOB overrun, its record count is bounded by the descriptors that fit in the window
// (so that it cannot use up the pool), and every copy stays inside the pages allocated
// for it.
#pragma once

#include <cstdint>

#include "module/hw/regs.h"
#include "module/platform/efi_types.h"
#include "module/platform/machine.h"

namespace pei {

inline constexpr Guid kMailboxCrashLogHobGuid = {
    0xF3C1138E, 0xCD89, 0x4E20, {0x9E, 0x68, 0x25, 0xA6, 0x76, 0x95, 0xA5, 0x6B}};
inline constexpr Guid kCapabilityCrashLogHobGuid = {
    0x09F119D5, 0xA5AD, 0x4B30, {0x90, 0x9E, 0xFA, 0x94, 0xDC, 0xA3, 0xC9, 0xB5}};

// --- Controller mailbox --------------------------------------------------------------
inline constexpr uint32_t kMailboxBase = 0xFE000000u;
inline constexpr uint32_t kMailboxCommand = kMailboxBase + 0x00;
inline constexpr uint32_t kMailboxStatus = kMailboxBase + 0x04;
inline constexpr uint32_t kMailboxInput = kMailboxBase + 0x80;   // four dwords
inline constexpr uint32_t kMailboxOutput = kMailboxBase + 0x90;  // four dwords
inline constexpr uint32_t kMailboxCommandCode = 0x000400A6u;     // | sub-command << 12
inline constexpr uint32_t kMailboxStatusBusy = 1u << 0;
inline constexpr uint32_t kMailboxStatusError = 1u << 1;
inline constexpr uint32_t kMailboxPollMicroseconds = 10;
inline constexpr uint32_t kMailboxMaxWaits = 100001;

inline constexpr uint8_t kMailboxDiscovery = 1;
inline constexpr uint8_t kMailboxFollowUpSetup = 4;  // when Setup byte 0x8F0 is 1
inline constexpr uint8_t kMailboxFollowUpDone = 6;   // format 1 with discovery bit 7
inline constexpr uint32_t kSetupCrashLogFollowUpOffset = 0x8F0;

// Writes the inputs, issues 0x000400A6 | sub-command << 12 and polls the busy bit with
// a 10 us wait between reads. Returns EFI_TIMEOUT when the bit is still set after
// 100,001 waits, EFI_DEVICE_ERROR when the last status read has the error bit (also
// after a time-out), else EFI_SUCCESS, when the four output dwords are read into
// `output` (none are read for a null `output`).
EfiStatus MailboxCommand(Machine& m, uint8_t sub_command, const uint32_t input[4],
                         uint32_t* output);

// Sub-command 1 with zero inputs; *value = D0 | D1 << 32 on success. Returns
// EFI_INVALID_PARAMETER for a null `value` (nothing touched), else MailboxCommand's
// status.
EfiStatus ReadMailboxDiscovery(Machine& m, uint64_t* value);

// --- Devices and the temporary window ---------------------------------------------
inline constexpr uint32_t kCrashLogWindowBase = 0xFE600000u;
// The size the module takes the window to have: 128 KiB holds everything the mailbox
// layout can address (a 16-bit record-table or record offset, a record of at most
// 0xFFFC bytes). The record table's descriptors are read only while they lie inside it.
inline constexpr uint32_t kCrashLogWindowSize = 0x20000u;
inline constexpr PciCfgAddress kMailboxCrashLogDevice = PciAddress(0, 20, 2, 0);
inline constexpr PciCfgAddress kCapabilityCrashLogDevice = PciAddress(0, 10, 0, 0);
inline constexpr uint32_t kPciVendorId = 0x00;
inline constexpr uint32_t kPciCommand = 0x04;
inline constexpr uint32_t kPciBar0 = 0x10;
inline constexpr uint32_t kPciBar1 = 0x14;
inline constexpr uint16_t kPciCommandMemoryDecode = 0x0002;
inline constexpr uint16_t kPciCommandDecodeOff = 0xFFFC;

// --- Capability crash log --------------------------------------------------------
inline constexpr uint32_t kExtendedCapabilityStart = 0x100;
inline constexpr uint32_t kPciConfigSpaceSize = 0x1000;
inline constexpr uint32_t kDvsecCapabilityId = 0x0023;
inline constexpr uint32_t kCrashLogDvsecId = 4;
inline constexpr uint32_t kDvsecCapabilityBytes = 0x10;  // header, DVSEC header, discovery
// Capabilities a walk examines at most: one per dword of the extended space.
inline constexpr uint32_t kMaxExtendedCapabilities =
    (kPciConfigSpaceSize - kExtendedCapabilityStart) / 4;
inline constexpr uint32_t kCrashLogControl = 0x6038;
inline constexpr uint32_t kCrashLogRegionTable = 0x6040;
inline constexpr uint32_t kCrashLogClearCommand = 0x80000002u;
inline constexpr uint32_t kCrashLogClearBusy = 1u << 31;
inline constexpr uint32_t kCrashLogClearAttempts = 1000;

struct CrashLogCapability {
  uint32_t offset = 0;        // in configuration space
  uint32_t header = 0;        // extended capability header
  uint32_t dvsec_header = 0;  // dword at capability + 8
  uint32_t discovery = 0;     // dword at capability + 0x0C; bits 0-2 select the BAR
};

// Walks the extended capabilities of 0:10.0 from 0x100 for the DVSEC with id 4. The
// first must be a DVSEC (id 0x0023); later ones are found by their next pointers only.
// Returns EFI_UNSUPPORTED when the device is absent (vendor id 0xFFFF), the first
// capability is not a DVSEC, or the chain ends (next 0 or 0xFFF), points below 0x100
// or too near the end of configuration space for a whole capability, comes back to a
// capability already seen, or runs past the number of capabilities the space can hold.
EfiStatus FindCrashLogCapability(Machine& m, CrashLogCapability* out);

// The BAR the discovery dword selects (0: 0x10, 1: 0x14), or 0 for another selector.
uint32_t CrashLogBarOffset(const CrashLogCapability& capability);
// Reads the selected BAR; the window base with bits 0-3 cleared. False (and *base
// untouched) for a selector that names no BAR.
bool GetCrashLogWindow(Machine& m, const CrashLogCapability& capability, PhysAddr* base);

struct CrashLogRegion {
  uint32_t offset = 0;  // within the window
  uint32_t dwords = 0;  // size in dwords; 0 for an absent region
};

// Regions 1-3 of the window's region table; a region whose first dword is zero, or
// that would run past the top of the 32-bit address space, is absent and left (0, 0). All three are
// (0, 0) on failure: FindCrashLogCapability's status, or EFI_UNSUPPORTED when the selector names no
// BAR.
EfiStatus ReadCrashLogRegions(Machine& m, CrashLogRegion regions[3]);

// Writes 0x80000002 to the control dword, then reads it up to 1000 times, 1 us apart,
// until bit 31 is clear (running out is not an error). EFI_SUCCESS, or the status of
// finding the capability and window again.
EfiStatus ClearCapabilityCrashLog(Machine& m);

// --- The collections ----------------------------------------------------------------
// HOB entry of one copy.
inline constexpr uint32_t kCrashLogEntrySize = 16;
// Entries one GUID HOB can hold.
inline constexpr uint32_t kMaxCrashLogEntries = (0xFFFFu - kGuidHobHeaderSize) / kCrashLogEntrySize;

// Record descriptors of a format-1 record table at window offset `table` (at most
// 0xFFFF) that lie inside the window: the bound of the record index, whatever count
// the table states.
constexpr uint32_t MailboxDescriptorsInWindow(uint32_t table) {
  return (kCrashLogWindowSize - 4 - table) / 4;
}
static_assert(kCrashLogWindowSize >= 0xFFFFu + 8, "the window holds a record table's count");

// Every index up to the record count (bounded by the descriptors in the window) takes a
// list node before its descriptor is read; each valid record gets its pages. At the
// valid record one more than a HOB can describe (kMaxCrashLogEntries + 1) the
// collection ends without a HOB or follow-up command, as when the HOB cannot be built.
void CollectMailboxCrashLog(Machine& m);
void CollectCapabilityCrashLog(Machine& m);

}  // namespace pei
