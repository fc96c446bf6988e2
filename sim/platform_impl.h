// Inside the simulated platform: the state behind `Platform` and the machine the
// module runs on. Shared by the sources of the platform (platform.cc: set-up,
// inspection and the event loop; machine.cc: the memory map, I/O, processor and calls;
// pei_core.cc: the PEI core, PCD database, variable store and policy tables).
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "sim/format.h"
#include "sim/platform.h"

namespace sim {

// Sparse byte store: 4 KiB pages allocated on first write; untouched bytes read `fill`
// (0 for RAM, 0xFF for erased flash).
class SparseRam {
 public:
  SparseRam(uint32_t base, uint32_t size, uint8_t fill = 0)
      : base_(base), size_(size), fill_(fill), pages_((size + 4095) / 4096) {}
  uint32_t base() const { return base_; }
  uint32_t size() const { return size_; }
  bool Contains(uint32_t a, uint32_t n) const {
    return a - base_ < size_ && n <= size_ - (a - base_);
  }
  uint8_t Get(uint32_t a) const {
    const auto& p = pages_[(a - base_) >> 12];
    return p ? p[(a - base_) & 0xFFF] : fill_;
  }
  void Set(uint32_t a, uint8_t v) { Page(a)[(a - base_) & 0xFFF] = v; }
  // Bulk copies; the range must lie inside.
  void Read(uint32_t a, uint8_t* out, uint32_t n) const;
  void Write(uint32_t a, const uint8_t* in, uint32_t n);
  void Fill(uint32_t a, uint8_t v, uint32_t n);

 private:
  uint8_t* Page(uint32_t a) {
    auto& p = pages_[(a - base_) >> 12];
    if (!p) {
      p.reset(new uint8_t[4096]);
      std::memset(p.get(), fill_, 4096);
    }
    return p.get();
  }
  uint32_t base_;
  uint32_t size_;
  uint8_t fill_;
  std::vector<std::unique_ptr<uint8_t[]>> pages_;
};

struct GuidLess {
  bool operator()(const pei::Guid& a, const pei::Guid& b) const {
    for (unsigned i = 0; i < 16; ++i) {
      if (a.Byte(i) != b.Byte(i)) return a.Byte(i) < b.Byte(i);
    }
    return false;
  }
};

class Platform::Impl {
 public:
  explicit Impl(Platform& owner);

  class SimMachine : public pei::Machine {
   public:
    explicit SimMachine(Impl& p) : p_(p) {}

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
    Impl& p_;
  };

  // --- machine.cc: memory map ---------------------------------------------------
  enum class Target : uint8_t {
    kPeiRam,
    kExtraRam,
    kPlaced,
    kMmioWord,
    kDevice,
    kPci,
    kPlatformCode,
    kImageData,
    kImageFunction,
    kUnmapped,
  };
  struct Decoded {
    Target target = Target::kUnmapped;
    SparseRam* ram = nullptr;  // kPeiRam / kExtraRam
    Device* device = nullptr;  // kDevice
  };
  Decoded Decode(uint32_t a) const;
  uint64_t MemRead(uint32_t a, pei::Width w);
  void MemWrite(uint32_t a, pei::Width w, uint64_t v);
  uint8_t PlainByte(uint32_t a, bool* plain) const;  // no side effects
  bool PlainSetByte(uint32_t a, uint8_t v);          // false when not plain memory
  uint64_t PciRead(uint32_t a, pei::Width w);
  void PciWrite(uint32_t a, pei::Width w, uint64_t v);
  uint32_t IoRead(uint16_t port, pei::Width w);
  void IoWrite(uint16_t port, pei::Width w, uint32_t v);
  uint32_t IoReadByte(uint16_t port);
  void IoWriteByte(uint16_t port, uint8_t v);
  void Fault(const char* what, uint32_t address);
  // Repeated identical reads (busy polls) fold into the last entry: true when the read
  // described by (type, key) equals the last one logged and was counted there.
  bool FoldRepeat(const char* type, uint64_t k0, uint64_t k1, uint64_t k2, uint64_t k3);
  void Folded(const char* type, uint64_t k0, uint64_t k1, uint64_t k2, uint64_t k3);
  // Copies between platform memory and host buffers without logging (plain memory;
  // anything else reads 0xFF and is not written).
  void PeekBytes(uint32_t a, uint8_t* out, uint32_t n) const;
  std::vector<uint8_t> PeekVector(uint32_t a, uint32_t n) const;
  uint32_t PeekWord(uint32_t a) const;
  void PokeBytes(uint32_t a, const uint8_t* in, uint32_t n);
  void PokeWord(uint32_t a, uint32_t v);
  void CheckFree(uint32_t base, uint64_t size, const std::string& what) const;

  // --- machine.cc: calls ----------------------------------------------------------
  using PlatformFn = std::function<uint64_t(const uint32_t* args, uint32_t count)>;
  uint32_t AddPlatformFunction(const char* name, PlatformFn fn);
  uint64_t CallAddress(uint32_t fn, const uint32_t* args, uint32_t count, bool by_platform);
  // Runs a module function as a handler of the current event.
  uint64_t RunHandler(uint32_t address, const std::vector<uint32_t>& args);

  // --- pei_core.cc ----------------------------------------------------------------
  void RegisterServices();
  void Boot();
  void BuildHobList();
  // Throws PlatformError("HOB list region full") when a preset HOB of `length` bytes,
  // header included, would not fit between the PHIT and the end-of-list HOB; else
  // counts it in.
  void ReservePresetHob(uint32_t length);
  uint32_t BuildPolicyTable(PolicyKind kind);
  uint32_t CoreAlloc(uint32_t size, uint32_t align);
  uint32_t PlaceGuid(const pei::Guid& g);
  uint32_t InstallPpiRecord(const pei::Guid& guid, uint32_t interface, uint32_t descriptor,
                            bool by_module);
  void InstallPlatformPpi(const pei::Guid& guid, uint32_t interface);
  void RunCallbacksFor(size_t ppi_index);
  void DispatchPoint();
  bool Halted() const { return reset_.has_value(); }

  // Services (arguments as the module passes them).
  uint64_t InstallPpi(const uint32_t* a, uint32_t n);
  uint64_t LocatePpi(const uint32_t* a, uint32_t n);
  uint64_t NotifyPpi(const uint32_t* a, uint32_t n);
  uint64_t GetBootMode(const uint32_t* a, uint32_t n);
  uint64_t GetHobList(const uint32_t* a, uint32_t n);
  uint64_t CreateHob(const uint32_t* a, uint32_t n);
  uint64_t AllocatePages(const uint32_t* a, uint32_t n);
  uint64_t AllocatePool(const uint32_t* a, uint32_t n);
  uint64_t ResetSystem2(const uint32_t* a, uint32_t n);
  uint64_t FreePages(const uint32_t* a, uint32_t n);
  uint64_t GetVariable(const uint32_t* a, uint32_t n);
  uint64_t PcdGet(uint32_t token, unsigned bytes, bool is_bool);
  uint64_t PcdSet(uint32_t token, unsigned bytes, bool is_bool, uint64_t value);
  uint64_t PcdExGet(uint32_t guid_address, uint32_t token, unsigned bytes, bool is_bool);
  uint64_t PcdExSet(uint32_t guid_address, uint32_t token, unsigned bytes, bool is_bool,
                    uint64_t value);
  uint64_t FvFindFileByName(const uint32_t* a, uint32_t n);
  uint64_t FvFindSectionByType(const uint32_t* a, uint32_t n);
  uint64_t FvGetFileInfo(const uint32_t* a, uint32_t n);
  uint64_t Unsupported(const char* name);

  // --- platform.cc ----------------------------------------------------------------
  void RequireSetUp(const char* what) const;
  EventResult RunEvent(EventKind kind);

  // --- State ----------------------------------------------------------------------
  Platform& owner_;
  SimMachine machine_;
  EventLog log_;
  PlatformStats stats_;

  SparseRam pei_ram_;  // stack, core data, pool, HOBs, pages: one contiguous span
  std::vector<std::unique_ptr<SparseRam>> extra_ram_;
  std::map<uint32_t, std::vector<uint8_t>> placed_;  // by base; never overlapping
  std::map<uint32_t, uint32_t> mmio_words_;
  struct DeviceRange {
    MmioRange range;
    Device* device;
  };
  std::vector<std::unique_ptr<Device>> devices_;
  std::vector<DeviceRange> device_mmio_;
  struct DeviceIo {
    IoRange range;
    Device* device;
  };
  std::vector<DeviceIo> device_io_;
  std::map<uint32_t, std::unique_ptr<PciFunction>> pci_;  // by PciLocation::Key()
  SidebandBridge* sideband_ = nullptr;

  std::array<uint8_t, 256> cmos_{};
  uint8_t cmos_index_ = 0;
  std::vector<Port80Write> port80_;
  uint64_t pm_ticks_ = 0;
  std::map<uint32_t, uint64_t> msrs_;
  // MSR 0x8B: a write of 0 arms it; the next CPUID leaf 1 puts the loaded microcode
  // revision in its bits 63:32. The revision is the one set up, else bits 63:32 of the
  // value set up for 0x8B.
  std::optional<uint32_t> microcode_revision_;
  uint64_t bios_sign_setup_ = 0;
  bool bios_sign_armed_ = false;
  uint32_t MicrocodeRevision() const {
    return microcode_revision_ ? *microcode_revision_ : static_cast<uint32_t>(bios_sign_setup_ >> 32);
  }
  std::map<uint32_t, pei::CpuidRegs> cpuid_leaf_;
  std::map<std::pair<uint32_t, uint32_t>, pei::CpuidRegs> cpuid_subleaf_;
  uint32_t cr0_ = 0x00000033, cr3_ = 0, cr4_ = 0x00000600;
  bool interrupts_ = false;
  // The last MTRR settings record the module handed over (empty: none, or refused).
  std::vector<uint8_t> mtrr_settings_;

  struct FoldKey {
    const char* type = nullptr;
    uint64_t k[4] = {};
  };
  FoldKey last_fold_;
  size_t last_fold_size_ = 0;  // log size when last_fold_ was the last entry

  // Stack.
  uint32_t sp_ = kStackTop;
  std::vector<std::pair<uint32_t, uint32_t>> frames_;  // (frame, sp before)

  // Module image.
  struct ImageObject {
    const uint8_t* host = nullptr;
    uint32_t size = 0;
    uint32_t address = 0;
  };
  std::map<const uint8_t*, ImageObject> image_objects_;  // by host start
  // Every (object, size) asked for keeps the address it got first.
  std::map<std::pair<const uint8_t*, uint32_t>, uint32_t> image_exact_;
  std::vector<uint8_t> image_data_;  // from kImageDataBase
  std::unordered_map<uintptr_t, uint32_t> image_functions_;
  std::vector<std::pair<pei::ModuleFunction, std::string>> image_function_list_;
  std::unordered_map<const pei::ImageWord*, uint32_t> image_tables_;

  // Platform functions.
  std::vector<std::pair<std::string, PlatformFn>> platform_functions_;

  // Boot and events.
  bool booted_ = false;
  bool ended_ = false;
  pei::ModuleFunction entry_point_ = nullptr;
  std::string entry_name_;
  std::vector<HandlerRun>* handlers_ = nullptr;  // of the running event
  uint32_t handler_depth_ = 0;
  uint32_t core_next_ = kCoreDataBase;
  uint32_t services_pointer_ = 0, services_table_ = 0, idt_base_ = 0;
  uint32_t volume_records_ = 0, file_handle_ = 0;
  uint32_t firmware_volume_ = 0;
  uint32_t boot_mode_ = 0;

  // PPI database and notifications.
  struct PpiRecord {
    pei::Guid guid;
    uint32_t interface;
    uint32_t descriptor;
    bool by_module;
  };
  std::vector<PpiRecord> ppis_;
  struct NotifyRecord {
    pei::Guid guid;
    uint32_t flags;
    uint32_t function;
    uint32_t descriptor;
  };
  std::vector<NotifyRecord> callbacks_;
  std::vector<NotifyRecord> dispatch_notifies_;
  size_t dispatch_seen_notifies_ = 0;  // dispatch notifications already matched
  size_t dispatch_seen_ppis_ = 0;      // PPIs installed before the last dispatch point

  // HOBs.
  struct PresetHob {
    uint16_t type;
    std::vector<uint8_t> body;  // after the 8-byte header
  };
  std::vector<PresetHob> preset_hobs_;
  uint64_t preset_hob_bytes_ = 0;  // headers included
  uint32_t hob_end_ = 0;  // address of the end-of-list HOB

  // Allocations.
  struct Allocation {
    AllocationView::Kind kind;
    uint32_t address;
    uint32_t size;
    uint32_t memory_type;
  };
  std::vector<Allocation> pools_;
  uint32_t pool_next_ = kPoolBase;
  std::vector<uint32_t> page_owner_;     // per page of the pages region: 0 free, else id
  std::vector<Allocation> page_allocs_;  // id - 1
  bool fill_allocations_ = true;

  // Fault rules and call counts.
  CallFaultRule pool_fault_, pages_fault_, hob_fault_, notify_fault_;
  uint32_t pool_calls_ = 0, pages_calls_ = 0, hob_calls_ = 0, notify_calls_ = 0;
  struct VarFault {
    VariableFaultRule rule;
    uint32_t reads = 0;
  };
  std::map<std::string, VarFault> variable_faults_;

  // PCDs.
  struct Pcd {
    uint64_t value = 0;
    bool is_bool = false;
    bool given = false;
    bool set = false;
  };
  std::map<uint32_t, Pcd> pcds_;
  struct PcdExLess {
    bool operator()(const std::pair<pei::Guid, uint32_t>& a,
                    const std::pair<pei::Guid, uint32_t>& b) const {
      if (a.first != b.first) return GuidLess()(a.first, b.first);
      return a.second < b.second;
    }
  };
  std::map<std::pair<pei::Guid, uint32_t>, Pcd, PcdExLess> pcd_ex_;

  // Variables.
  struct Variable {
    std::string name;
    pei::Guid vendor;
    std::vector<uint8_t> data;
  };
  std::vector<Variable> variables_;

  // Policies.
  struct PolicySetUp {
    enum class Source { kCatalog, kGiven, kNotInstalled } source = Source::kCatalog;
    std::vector<ConfigBlockInit> blocks;
    uint32_t table = 0;                               // after boot
    std::vector<std::pair<uint32_t, uint32_t>> laid;  // (address, size) of each block
  };
  PolicySetUp policies_[2];
  uint32_t policy_service_status_ = 0;

  std::optional<ResetCall> reset_;
  uint64_t after_reset_ = 0;  // interactions dropped after the reset
  uint64_t after_reset_logged_ = 0;

  // Platform function addresses (fixed at construction).
  uint32_t fn_services_[34] = {};
  uint32_t pcd_interface_fns_[31] = {};
  uint32_t pcd_ex_interface_fns_[18] = {};
  uint32_t fn_get_variable_ = 0, fn_next_variable_ = 0, fn_policy_service_ = 0;
  uint32_t fn_patch_service_ = 0;
  uint32_t fv_fns_[8] = {};
};

}  // namespace sim
