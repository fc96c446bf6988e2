// Access to the PEI core, the PCD database and the HOB list, plus the module's own
// allocation, memory and delay helpers.
//
// Every service call fetches the services pointer afresh from the word below the IDT
// base; nothing is cached. Service slots are 32-bit indexes into EFI_PEI_SERVICES
// (the 24-byte table header occupies slots 0 to 5). The PCD PPIs are located anew on
// every access.
#pragma once

#include <cstdint>

#include "module/platform/efi_types.h"
#include "module/platform/machine.h"

namespace pei {

// Slots of EFI_PEI_SERVICES used by the module.
enum class PeiServiceSlot : uint32_t {
  kInstallPpi = 6,
  kLocatePpi = 8,
  kNotifyPpi = 9,
  kGetBootMode = 10,
  kGetHobList = 12,
  kCreateHob = 13,
  kAllocatePages = 18,
  kAllocatePool = 19,
  kResetSystem2 = 32,
  kFreePages = 33,
};

// Well-known PPI GUIDs of the platform.
inline constexpr Guid kPcdPpiGuid = {
    0x06E81C58, 0x4AD7, 0x44BC, {0x83, 0x90, 0xF1, 0x02, 0x65, 0xF7, 0x24, 0x80}};
inline constexpr Guid kEfiPeiPcdPpiGuid = {
    0x01F34D25, 0x4DE2, 0x23AD, {0x3F, 0xF3, 0x36, 0x35, 0x3F, 0xF3, 0x23, 0xF1}};
inline constexpr Guid kReadOnlyVariable2PpiGuid = {
    0x2AB86EF5, 0xECB5, 0x4134, {0xB5, 0x56, 0x38, 0x54, 0xCA, 0x1F, 0xE1, 0xB4}};
inline constexpr Guid kEndOfPeiPhasePpiGuid = {
    0x605EA650, 0xC65C, 0x42E1, {0xBA, 0x80, 0x91, 0xA5, 0x2A, 0xB6, 0x18, 0xC6}};

// Token-number PCD PPI member slots (index from 0).
enum class PcdSlot : uint32_t {
  kGet8 = 1,
  kGet16 = 2,
  kGet32 = 3,
  kGet64 = 4,
  kGetBool = 6,
  kSet8 = 15,
  kSet32 = 17,
  kSet64 = 18,
  kSetBool = 20,
};
// EFI_PEI_PCD_PPI member slots (token space GUID + token number).
enum class PcdExSlot : uint32_t { kGet8 = 1, kSet8 = 8, kSet64 = 11 };

// --- PEI services ------------------------------------------------------------
// The EFI_PEI_SERVICES** value stored in the word below the IDT base.
PhysAddr PeiServicesPointer(Machine& m);

// Installs the descriptor list at `list`. Returns the PEI core's status.
EfiStatus PeiInstallPpi(Machine& m, PhysAddr list);
// Locates instance 0 of `guid`. EFI_SUCCESS stores the interface in *ppi; any other
// status leaves *ppi untouched.
EfiStatus PeiLocatePpi(Machine& m, const Guid& guid, PhysAddr* ppi);
// Registers the notify descriptor list at `list`. Returns the PEI core's status.
EfiStatus PeiNotifyPpi(Machine& m, PhysAddr list);
uint32_t PeiGetBootMode(Machine& m);
PhysAddr PeiGetHobList(Machine& m);
// CreateHob of `type` with total `length`; the new HOB's address, or null on failure.
PhysAddr PeiCreateHob(Machine& m, uint16_t type, uint16_t length);
// ResetSystem2; returns only when the platform does not reset.
void PeiResetSystem2(Machine& m, uint32_t reset_type, EfiStatus status, uint32_t data_size,
                     PhysAddr data);
void PeiFreePages(Machine& m, uint64_t address, uint32_t pages);

// --- PCDs ----------------------------------------------------------------------
uint8_t PcdGet8(Machine& m, uint32_t token);
uint16_t PcdGet16(Machine& m, uint32_t token);
uint32_t PcdGet32(Machine& m, uint32_t token);
uint64_t PcdGet64(Machine& m, uint32_t token);
bool PcdGetBool(Machine& m, uint32_t token);
// Set statuses are returned but no caller relies on them.
EfiStatus PcdSet8(Machine& m, uint32_t token, uint8_t value);
EfiStatus PcdSet32(Machine& m, uint32_t token, uint32_t value);
EfiStatus PcdSet64(Machine& m, uint32_t token, uint64_t value);
EfiStatus PcdSetBool(Machine& m, uint32_t token, bool value);
uint8_t PcdExGet8(Machine& m, const Guid& space, uint32_t token);
EfiStatus PcdExSet8(Machine& m, const Guid& space, uint32_t token, uint8_t value);
EfiStatus PcdExSet64(Machine& m, const Guid& space, uint32_t token, uint64_t value);

// --- HOBs ----------------------------------------------------------------------
// First GUID HOB named `guid` in the list, or null. A HOB whose length is below 8
// ends the walk (as does the end-of-list HOB).
PhysAddr FindFirstGuidHob(Machine& m, const Guid& guid);
// Next GUID HOB named `guid` at or after `start`, or null.
PhysAddr FindNextGuidHob(Machine& m, const Guid& guid, PhysAddr start);
// The HOB after `hob` (skip by its length); null when its length is below 8.
PhysAddr NextHob(Machine& m, PhysAddr hob);
inline PhysAddr GuidHobData(PhysAddr hob) { return hob + kGuidHobHeaderSize; }
// Data bytes of a GUID HOB (its length less the 24-byte header; 0 when shorter).
uint32_t GuidHobDataLength(Machine& m, PhysAddr hob);
// Creates a GUID HOB with `data_length` data bytes (not cleared); returns the data
// address, or null when the HOB could not be created (including a length that the
// 16-bit HOB length cannot hold).
PhysAddr BuildGuidHob(Machine& m, const Guid& guid, uint32_t data_length);

// --- Allocation ----------------------------------------------------------------
// EfiBootServicesData pages; null for count 0 or failure.
PhysAddr AllocatePages(Machine& m, uint32_t count);
// EfiReservedMemoryType pages aligned to `alignment` bytes. Up to a page: a plain
// allocation. Larger: count + ceil(alignment / 4096) pages, the start rounded up to a
// multiple of `alignment`, and the whole surplus pages before and after the aligned
// block freed. Null for count 0 or failure.
PhysAddr AllocateAlignedReservedPages(Machine& m, uint32_t count, uint32_t alignment);
// AllocatePool: the service's status; *pool receives the allocation when that status
// is not an error and is left untouched otherwise.
EfiStatus PeiAllocatePool(Machine& m, uint32_t size, PhysAddr* pool);
// The same without the status: null on failure.
PhysAddr AllocatePool(Machine& m, uint32_t size);
PhysAddr AllocateZeroPool(Machine& m, uint32_t size);

// --- Memory --------------------------------------------------------------------
void CopyMem(Machine& m, PhysAddr dst, PhysAddr src, uint32_t length);
void ZeroMem(Machine& m, PhysAddr dst, uint32_t length);
void WriteGuid(Machine& m, PhysAddr dst, const Guid& guid);
Guid ReadGuid(Machine& m, PhysAddr src);
bool CompareGuid(Machine& m, PhysAddr a, const Guid& b);

// --- Delay ---------------------------------------------------------------------
inline constexpr IoPort kAcpiPmTimerPort{0x1808};
// Busy-waits `microseconds` on the 24-bit ACPI PM timer (3.579545 MHz).
void MicroSecondDelay(Machine& m, uint32_t microseconds);

}  // namespace pei
