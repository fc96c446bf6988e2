// The machine the module runs on: the simulator's `pei::Machine`.
//
// It serves the module's accesses through the memory map (plain memory is copied from
// whole pages, devices and PCI functions answer theirs) and logs every interaction that
// is not plain memory; it holds the I/O ports (CMOS, port 0x80, the ACPI PM timer,
// device ports), the processor state (MSRs, CPUID, control registers, the interrupt
// flag), the module's stack, the module image, and the calls between module and
// platform: a call to a platform-code address is served by the PEI core, a call to an
// image function runs the module's C++ function.
//
// After a reset (ResetSystem2) the machine is halted: writes, calls and other changes
// are dropped and counted, so that the run's state stays as the reset left it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "module/platform/machine.h"
#include "sim/device.h"
#include "sim/event_log.h"
#include "sim/memory_map.h"
#include "sim/module_image.h"

namespace sim {

struct Port80Write {
  uint32_t value = 0;
  pei::Width width = pei::Width::k8;
};

struct ResetCall {
  uint32_t type = 0;
  uint32_t status = 0;
  uint32_t data_size = 0;
  uint32_t data_address = 0;
  std::vector<uint8_t> data;  // up to 4 KiB of the data
};

struct HandlerRun {
  std::string name;
  uint32_t status = 0;  // EAX
};

struct PlatformStats {
  uint64_t ram_reads = 0;
  uint64_t ram_writes = 0;
  uint64_t pm_timer_reads = 0;
  uint64_t pauses = 0;
  uint64_t wbinvds = 0;
  uint64_t unmapped_accesses = 0;
  uint64_t faults = 0;  // writes to the image, unbalanced stack pops, bad calls
};

inline constexpr uint32_t kPmTimerTicksPerRead = 64;
// IA32_BIOS_SIGN_ID: the loaded microcode revision in bits 63:32.
inline constexpr uint32_t kMsrBiosSignId = 0x8B;
// The largest MTRR settings record the platform keeps (a record is well under 1 KiB).
inline constexpr uint32_t kMtrrSettingsLimit = 0x10000;

// The platform functions behind the platform-code addresses (kPlatformCodeBase +
// kCodeStride * index): the PEI services and the members of the platform's PPIs.
class PlatformCode {
 public:
  virtual ~PlatformCode() = default;
  virtual uint32_t platform_function_count() const = 0;
  virtual uint64_t CallPlatformFunction(uint32_t index, const uint32_t* args, uint32_t count) = 0;
};

class SimMachine : public pei::Machine {
 public:
  SimMachine(MemoryMap& memory, EventLog& log);

  void set_platform_code(PlatformCode* code) { code_ = code; }
  // Where the module's stack lies (the PEI memory's stack region).
  void SetStack(uint32_t bottom, uint32_t top);
  void set_idt_base(uint32_t a) { state_.idt_base = a; }

  // --- Set-up ----------------------------------------------------------------------
  // Claims a device's I/O ranges; throws PlatformError on overlap or a platform port.
  void AddDeviceIo(Device& device);
  void SetCmos(uint8_t index, uint8_t value) { state_.cmos[index] = value; }
  void SetMsr(uint32_t index, uint64_t value) {
    state_.msrs[index] = value;
    if (index == kMsrBiosSignId) bios_sign_setup_ = value;
  }
  // The microcode revision the processor has loaded: MSR 0x8B reports it in bits 63:32
  // when CPUID leaf 1 follows a write of 0 to it. Default: bits 63:32 of the value
  // SetMsr gave 0x8B, else 0.
  void SetMicrocodeRevision(uint32_t revision) { microcode_revision_ = revision; }
  uint32_t microcode_revision() const {
    return microcode_revision_ ? *microcode_revision_
                               : static_cast<uint32_t>(bios_sign_setup_ >> 32);
  }
  void SetCpuid(uint32_t leaf, const pei::CpuidRegs& regs) { cpuid_leaf_[leaf] = regs; }
  void SetCpuid(uint32_t leaf, uint32_t subleaf, const pei::CpuidRegs& regs) {
    cpuid_subleaf_[{leaf, subleaf}] = regs;
  }

  // --- Calls -----------------------------------------------------------------------
  // Calls the function at `fn` (platform code or a module function). With
  // `by_platform`, a module function runs as a handler of the current event.
  uint64_t CallAddress(uint32_t fn, const uint32_t* args, uint32_t count, bool by_platform);
  // Runs a module function as a handler of the current event.
  uint64_t RunHandler(uint32_t address, const uint32_t* args, uint32_t count);
  // Handlers that run are appended here (null between events).
  void set_handlers(std::vector<HandlerRun>* handlers) { handlers_ = handlers; }

  // --- Reset -------------------------------------------------------------------------
  void Reset(ResetCall call) { state_.reset = std::move(call); }
  bool halted() const { return state_.reset.has_value(); }
  // Counts an interaction dropped after the reset.
  void Dropped() { ++state_.after_reset; }
  // Interactions dropped since the last call.
  uint64_t TakeDropped();

  // A fault of the module or the platform: counted and logged.
  void Fault(const char* what, uint32_t address);

  // --- Inspection --------------------------------------------------------------------
  const PlatformStats& stats() const { return state_.stats; }
  const std::array<uint8_t, 256>& cmos() const { return state_.cmos; }
  const std::vector<Port80Write>& port80() const { return state_.port80; }
  const std::optional<ResetCall>& reset() const { return state_.reset; }
  uint64_t pm_timer_ticks() const { return state_.pm_ticks; }
  uint32_t idt_base() const { return state_.idt_base; }
  uint64_t msr(uint32_t index) const;
  uint32_t cr(pei::ControlRegister r) const;
  bool interrupts() const { return state_.interrupts; }
  const std::vector<uint8_t>& mtrr_settings() const { return state_.mtrr_settings; }
  ModuleImage& image() { return image_; }
  const ModuleImage& image() const { return image_; }

  // What a run changes in the machine (besides memory and devices), for snapshots.
  struct State {
    PlatformStats stats;
    std::array<uint8_t, 256> cmos{};
    uint8_t cmos_index = 0;
    std::vector<Port80Write> port80;
    uint64_t pm_ticks = 0;
    std::map<uint32_t, uint64_t> msrs;
    bool bios_sign_armed = false;  // 0 written to MSR 0x8B, CPUID leaf 1 not run since
    uint32_t cr0 = 0x00000033, cr3 = 0, cr4 = 0x00000600;
    bool interrupts = false;
    std::vector<uint8_t> mtrr_settings;  // the last record kept (empty: none, or refused)
    uint32_t sp = 0;
    std::vector<std::pair<uint32_t, uint32_t>> frames;  // (frame, sp before)
    uint32_t idt_base = 0;
    uint32_t handler_depth = 0;
    std::optional<ResetCall> reset;
    uint64_t after_reset = 0;
    uint64_t after_reset_taken = 0;
    // Repeated identical reads (busy polls) fold into the last log entry.
    const char* fold_type = nullptr;
    uint64_t fold_key[4] = {};
    size_t fold_log_size = 0;  // log size when the fold key was the last entry
  };
  const State& state() const { return state_; }
  void set_state(const State& s) { state_ = s; }

 protected:
  uint64_t DoMemRead(pei::PhysAddr a, pei::Width w) override;
  void DoMemWrite(pei::PhysAddr a, pei::Width w, uint64_t v) override;
  void DoReadBytes(pei::PhysAddr src, void* dst, uint32_t n) override;
  void DoWriteBytes(pei::PhysAddr dst, const void* src, uint32_t n) override;
  uint32_t DoIoRead(pei::IoPort p, pei::Width w) override;
  void DoIoWrite(pei::IoPort p, pei::Width w, uint32_t v) override;
  uint64_t DoReadMsr(pei::MsrIndex i) override;
  void DoWriteMsr(pei::MsrIndex i, uint64_t v) override;
  pei::CpuidRegs DoCpuid(uint32_t leaf, uint32_t subleaf) override;
  uint32_t DoReadCr(pei::ControlRegister r) override;
  void DoWriteCr(pei::ControlRegister r, uint32_t v) override;
  bool DoGetInterruptFlag() override;
  void DoSetInterruptFlag(bool enabled) override;
  void DoWbinvd() override;
  void DoPause() override;
  pei::PhysAddr DoIdtBase() override;
  uint64_t DoCall(pei::PhysAddr fn, const uint32_t* args, uint32_t count) override;
  pei::PhysAddr DoPushStack(uint32_t bytes) override;
  void DoPopStack(pei::PhysAddr frame) override;
  pei::PhysAddr DoImageData(const void* object, uint32_t size) override;
  pei::PhysAddr DoImageFunction(pei::ModuleFunction fn, const char* name) override;
  pei::PhysAddr DoImageTable(const pei::ImageWord* words, uint32_t count) override;
  void DoRecordMtrrSettings(const void* record, uint32_t size) override;

 private:
  // Accesses that miss the cached pages (DoMemRead / DoMemWrite serve the hits).
  uint64_t MemReadSlow(uint32_t a, pei::Width w);
  void MemWriteSlow(uint32_t a, pei::Width w, uint64_t v);
  uint64_t MemRead(uint32_t a, pei::Width w);
  void MemWrite(uint32_t a, pei::Width w, uint64_t v);
  uint64_t PciRead(uint32_t a, pei::Width w);
  void PciWrite(uint32_t a, pei::Width w, uint64_t v);
  uint32_t IoRead(uint16_t port, pei::Width w);
  void IoWrite(uint16_t port, pei::Width w, uint32_t v);
  uint32_t IoReadByte(uint16_t port);
  void IoWriteByte(uint16_t port, uint8_t v);
  bool FoldRepeat(const char* type, uint64_t k0, uint64_t k1, uint64_t k2, uint64_t k3);
  void Folded(const char* type, uint64_t k0, uint64_t k1, uint64_t k2, uint64_t k3);

  MemoryMap& memory_;
  EventLog& log_;
  ModuleImage image_;
  PlatformCode* code_ = nullptr;
  std::vector<HandlerRun>* handlers_ = nullptr;
  uint32_t stack_bottom_ = 0, stack_top_ = 0;
  struct DeviceIo {
    IoRange range;
    Device* device;
  };
  std::vector<DeviceIo> device_io_;
  std::map<uint32_t, pei::CpuidRegs> cpuid_leaf_;
  std::map<std::pair<uint32_t, uint32_t>, pei::CpuidRegs> cpuid_subleaf_;
  std::optional<uint32_t> microcode_revision_;
  uint64_t bios_sign_setup_ = 0;
  State state_;
};

}  // namespace sim
