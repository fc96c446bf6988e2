// The simulated platform the module runs on: one `Platform` owns the machine (the
// `pei::Machine` the module is handed), the PEI core, the PCD database, the variable
// store, the two policy tables, the device models and the event log.
//
// Life of a run:
//   1. set-up: RAM, memory bytes, PCI functions, MMIO words, CMOS, MSRs, CPUID, boot
//      mode, variables, PCDs, HOBs, policies, the PCH, faults (sim/configure.h does
//      this from a Scenario; tests and benchmarks call it directly);
//   2. `RunEvent` for each event: the first one boots the PEI core (HOB list, services
//      table, platform PPIs, policy tables); each event ends at a dispatch point, where
//      pending dispatch notifications run. ResetSystem2 ends the run;
//   3. inspection for the report: policies, PCDs, HOBs, PPIs, allocations, CMOS,
//      port 0x80, the reset call and the event log.
// A platform set up once can serve many runs: `Snapshot` after set-up, `Restore`
// before each further run (it costs what the run changed, not what set-up built).
// Set-up calls after the boot, and conflicting set-up (a `mmio` word inside a device's
// range, overlapping claims, bytes into the image region), throw `PlatformError`.
//
// Parts, each in its own files: the memory map (sim/memory_map.h) over one sparse
// store of plain memory (sim/sparse_memory.h) and the PEI memory's layout
// (sim/pei_memory.h); the machine with I/O, processor, stack, module image and calls
// (sim/sim_machine.h, sim/module_image.h); the PEI core with its PPI database,
// notifications and services (sim/pei_core.h); the HOB list (sim/hob_list.h); the
// allocator (sim/allocator.h); the PCD database (sim/pcd_database.h); the variable
// store (sim/variable_store.h); the fault plan (sim/fault_plan.h); the policy tables
// (sim/policy_tables.h); and the event log (sim/event_log.h). `Platform` composes them.
//
// Memory map (all below 4 GiB, 32-bit):
//   the PEI memory, by default 0x20000000-0x7FFFFFFF (sim/pei_memory.h): pages, and at
//     its top (0x7CF00000-0x7FFFFFFF by default) stack, PEI core data, pool, HOB list
//     and more pages
//   0xC0000000 / 0xD0000000  PCI configuration windows, segment 0 / 1
//   0xFFC8F000-0xFFD1EFFF  the microcode area, erased flash (AddFlash) when a scenario
//                          lays it
//   0xFFF00000-0xFFF0FFFF  platform code: PEI services and PPI members, 16 bytes apart
//   0xFFF10000-0xFFF7FFFF  module image: constants and tables (read-only)
//   0xFFF80000-0xFFF8FFFF  module image: functions, 16 bytes apart
// Fresh pool and pages are filled with 0xAF (memory is not zeroed on real hardware);
// everything else not placed reads as zero (RAM, placed memory) or all ones (unmapped).
// The ACPI PM timer (port 0x1808) advances 64 ticks (about 17.9 us) per read and wraps
// at 24 bits, so every delay loop ends after ticks/64 reads.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "module/platform/efi_types.h"
#include "module/platform/machine.h"
#include "sim/allocator.h"
#include "sim/device.h"
#include "sim/event_log.h"
#include "sim/fault_plan.h"
#include "sim/hob_list.h"
#include "sim/memory_map.h"
#include "sim/pcd_database.h"
#include "sim/pch.h"
#include "sim/pei_core.h"
#include "sim/pei_memory.h"
#include "sim/platform_error.h"
#include "sim/policy_tables.h"
#include "sim/scenario.h"
#include "sim/sim_machine.h"

namespace sim {

// PPIs of other modules and of the silicon code that the platform installs.
inline constexpr pei::Guid kSiliconPolicyGuid = {0xAEBFFA01, 0x7EDC, 0x49FF, {0x8D, 0x88, 0xCB, 0x84, 0x8C, 0x5E, 0x86, 0x70}};
inline constexpr pei::Guid kPreMemoryPolicyGuid = {0xC133FE57, 0x17C7, 0x4B09, {0x8B, 0x3C, 0x97, 0xC1, 0x89, 0xD0, 0xAB, 0x8D}};
inline constexpr pei::Guid kPolicyServicePpiGuid = {0xF69ABF86, 0x4048, 0x44EF, {0xA8, 0xEF, 0x6C, 0x7F, 0x20, 0x4A, 0xC8, 0xDA}};
inline constexpr pei::Guid kPatchTargetPpiGuid = {0x4EABCD09, 0x43D3, 0x4B4D, {0xB7, 0x3D, 0x43, 0xC8, 0xD9, 0x89, 0x99, 0x05}};
inline constexpr pei::Guid kDispatchSignalPpiGuid = {0xEE16160A, 0xE8BE, 0x47A6, {0x82, 0x0A, 0xC6, 0x90, 0x0D, 0xB0, 0x25, 0x0A}};
// The firmware-volume-info PPI; the platform does not install it.
inline constexpr pei::Guid kFirmwareVolumePpiGuid = {0x49EDB1C1, 0xBF21, 0x4761, {0xBB, 0x12, 0xEB, 0x00, 0x31, 0xAA, 0xBB, 0x39}};
// The firmware-volume PPI the platform installs is named after the format it reads,
// the firmware file system 2 (EFI_FIRMWARE_FILE_SYSTEM2_GUID).
inline constexpr pei::Guid kFirmwareFileSystem2Guid = {0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3}};

struct EventResult {
  EventKind kind = EventKind::kDispatch;
  bool ran = false;    // false when the run had already ended
  bool ended = false;  // the run is over (ResetSystem2)
  std::vector<HandlerRun> handlers;
};
const char* EventKindName(EventKind kind);  // "dispatch", "policy-service", …

class Platform {
 public:
  Platform();
  ~Platform();
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  // The machine the module runs on.
  pei::Machine& machine();

  // --- Set-up (before the first event) -----------------------------------------
  // Where the PEI memory lies (sim/pei_memory.h); before any other memory set-up.
  void SetPeiMemory(uint32_t base, uint32_t size);
  // Plain RAM outside the regions above (the PEI memory is always there).
  void AddRam(uint32_t base, uint32_t size);
  // Erased flash: plain memory like RAM whose bytes read 0xFF until placed or written.
  void AddFlash(uint32_t base, uint32_t size);
  // Bytes placed in physical memory (flash contents, board tables): plain memory at
  // those addresses. Refused inside the image, platform code, PCI windows or a
  // device's claim.
  void PlaceBytes(uint32_t address, const std::vector<uint8_t>& bytes);
  // Configuration bytes of a function; creates a plain function when none exists.
  void SetPciConfig(PciLocation location, uint32_t offset, const std::vector<uint8_t>& bytes);
  PciFunction& AddPciFunction(std::unique_ptr<PciFunction> function);
  PciFunction* FindPciFunction(PciLocation location);
  const PciFunction* FindPciFunction(PciLocation location) const;
  // A plain 32-bit memory-mapped register (4-byte aligned), readable and writable.
  void SetMmioWord(uint32_t address, uint32_t value);
  Device& AddDevice(std::unique_ptr<Device> device);
  void SetCmos(uint8_t index, uint8_t value);
  void SetMsr(uint32_t index, uint64_t value);
  // The microcode revision the processor has loaded: what MSR 0x8B reports in bits
  // 63:32 after a write of 0 to it and CPUID leaf 1, as the processor does. Default:
  // bits 63:32 of the value SetMsr gave 0x8B, else 0.
  void SetMicrocodeRevision(uint32_t revision);
  void SetCpuid(uint32_t leaf, const pei::CpuidRegs& regs);  // every subleaf
  void SetCpuid(uint32_t leaf, uint32_t subleaf, const pei::CpuidRegs& regs);
  void SetBootMode(uint32_t mode);
  // `name` in ASCII (stored as UTF-16).
  void SetVariable(const std::string& name, const pei::Guid& vendor, std::vector<uint8_t> data);
  void SetPcd(uint32_t token, uint64_t value, bool is_bool = false);
  void SetPcdEx(const pei::Guid& space, uint32_t token, uint64_t value, bool is_bool = false);
  // GUID HOBs present before dispatch, in order. Throws when the HOB length cannot
  // hold the data, or when the HOB list region has no room left for it.
  void AddGuidHob(const pei::Guid& name, const std::vector<uint8_t>& data);
  // Any other HOB: `body` follows the 8-byte header.
  void AddHob(uint16_t type, const std::vector<uint8_t>& body);
  void SetPolicyBlocks(PolicyKind kind, std::vector<ConfigBlockInit> blocks);
  void SetPolicyFromCatalog(PolicyKind kind);  // the default
  void SetPolicyNotInstalled(PolicyKind kind);
  void SetPolicyServiceStatus(uint32_t status);
  // 0:31.0 and the sideband bridge 0:31.1 (kAbsent removes neither: it adds nothing).
  void SetPch(PchKind kind);
  SidebandBridge* sideband();  // null without a PCH
  void SetPoolFault(CallFaultRule rule);
  void SetPagesFault(CallFaultRule rule);
  void SetHobFault(CallFaultRule rule);
  void SetNotifyFault(CallFaultRule rule);
  void SetVariableFault(const std::string& name, VariableFaultRule rule);
  // Whether fresh pool/pages get kAllocationFill (default true).
  void SetFillAllocations(bool fill);
  // Whether a pool request above kPoolRequestLimit fails, as on a core whose pool
  // allocations each live in one memory-pool HOB (default true).
  void SetPoolHobLimit(bool on);
  // The module function the `dispatch` event runs with (file handle, services); the
  // module's entry point unless set (null: the event runs no handler and logs
  // "no_entry_point").
  void SetEntryPoint(pei::ModuleFunction fn, const char* name);
  // Base of the firmware volume that holds the module: the handle in the PEI core's
  // record of the volume being dispatched (word 8 of the record), and where the
  // firmware-volume PPI looks for files. Its bytes are placed with PlaceBytes.
  // 0 (the default): no volume; every file lookup fails with EFI_NOT_FOUND.
  void SetFirmwareVolume(uint32_t base);

  // --- Running -------------------------------------------------------------------
  // Lays out the PEI core; done by the first RunEvent when not called before.
  void Boot();
  bool booted() const;
  EventResult RunEvent(EventKind kind);
  bool ended() const;
  // Calls a module function at its image address on behalf of the platform; the call
  // joins the current event's handler list. Returns EDX:EAX.
  uint64_t CallModule(uint32_t address, const std::vector<uint32_t>& args);

  // --- Snapshot and restore ---------------------------------------------------------
  // Snapshot saves the platform as it is between events, booting it first when it has
  // not booted: typically once after set-up, so that many runs pay the set-up once.
  // Restore brings it back to that state at a cost in proportion to what the run
  // changed: the memory pages written, the log entries added, the device models' state
  // and the parts' small state. Set-up stays refused after a restore (the platform is
  // booted). Snapshot throws PlatformError during an event; Restore without a snapshot.
  void Snapshot();
  void Restore();
  // Memory pages written or filled since the snapshot (or the last restore).
  uint32_t pages_changed() const;

  // --- Inspection ------------------------------------------------------------------
  PolicyTableView PolicyTable(PolicyKind kind) const;
  std::vector<PcdView> Pcds() const;
  std::vector<PcdExView> PcdExs() const;
  std::vector<HobView> Hobs() const;
  std::vector<PpiView> Ppis() const;  // every installed PPI, in order
  std::vector<PpiView> PpisInstalledByModule() const;
  std::vector<AllocationView> Allocations() const;  // held by the module at the end
  const std::array<uint8_t, 256>& cmos() const;
  const std::vector<Port80Write>& port80() const;
  // Pool requests refused for the HOB limit (their sizes, in order).
  const std::vector<uint32_t>& pool_requests_refused() const;
  const std::optional<ResetCall>& reset() const;
  const EventLog& log() const;
  EventLog& log();
  const PlatformStats& stats() const;
  uint64_t pm_timer_ticks() const;  // virtual time
  uint32_t hob_list() const;
  uint32_t services_pointer() const;  // the EFI_PEI_SERVICES** value
  uint32_t idt_base() const;
  uint64_t ReadMsr(uint32_t index) const;
  uint32_t microcode_revision() const;  // as SetMicrocodeRevision describes
  uint32_t ReadCr(pei::ControlRegister r) const;
  bool interrupts_enabled() const;
  // The bytes of the last MTRR settings record the module handed to
  // Machine::RecordMtrrSettings; empty when there was none or the last one was refused
  // (no bytes, or more than kMtrrSettingsLimit).
  std::vector<uint8_t> RecordedMtrrSettings() const;
  // Reads platform memory without side effects or logging (unmapped reads 0xFF;
  // device ranges are not read).
  std::vector<uint8_t> Peek(uint32_t address, uint32_t size) const;
  uint32_t Peek32(uint32_t address) const;
  // Writes plain memory without logging (tests; also after the boot).
  void Poke(uint32_t address, const std::vector<uint8_t>& bytes);
  // Name of the module function at an image address ("" when none).
  std::string ModuleFunctionName(uint32_t address) const;
  // Installs a PPI on behalf of another module (tests and device models).
  void InstallPlatformPpi(const pei::Guid& guid, uint32_t interface);
  // Platform-memory bump allocation in the PEI core data region (models, tests).
  uint32_t AllocateCoreData(uint32_t size, uint32_t align = 8);

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim
