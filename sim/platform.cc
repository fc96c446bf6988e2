// The platform's public face: set-up, the event loop and inspection. The machine is
// in machine.cc, the PEI core and the platform's PPIs in pei_core.cc, the firmware
// volume walk in firmware_volume.cc. Everything sim/platform.h declares is implemented.
#include "sim/platform.h"

#include <algorithm>

#include "module/platform/pei_access.h"
#include "module/startup/entry.h"
#include "sim/platform_impl.h"

namespace sim {

const char* PolicyName(PolicyKind kind) {
  return kind == PolicyKind::kSiliconPolicy ? "SiliconPolicy" : "PreMemoryPolicy";
}

const char* EventKindName(EventKind kind) { return EventName(kind); }

Platform::Impl::Impl(Platform& owner)
    : owner_(owner),
      machine_(*this),
      pei_ram_(kStackBottom, kPagesBase + kPagesSize - kStackBottom),
      page_owner_(kPagesSize / pei::kPageSize, 0) {
  entry_point_ = pei::ModuleEntryPoint;
  entry_name_ = pei::kModuleEntryPointName;
  RegisterServices();
}

void Platform::Impl::RequireSetUp(const char* what) const {
  if (booted_) throw PlatformError(std::string(what) + ": set-up after the boot");
}

namespace {

bool Overlaps(uint64_t a, uint64_t an, uint64_t b, uint64_t bn) { return a < b + bn && b < a + an; }

struct Region {
  uint32_t base;
  uint32_t size;
  const char* name;
};
constexpr Region kFixedRegions[] = {
    {kStackBottom, kPagesBase + kPagesSize - kStackBottom, "the PEI memory"},
    {kPciWindowBase, kPciWindowSize, "the PCI configuration windows"},
    {kPlatformCodeBase, kPlatformCodeSize, "the platform code"},
    {kImageDataBase, kImageDataSize, "the module image"},
    {kImageFunctionBase, kImageFunctionSize, "the module image"},
};

}  // namespace

// Throws when [base, base+size) meets anything claimed already.
void Platform::Impl::CheckFree(uint32_t base, uint64_t size, const std::string& what) const {
  if (uint64_t{base} + size > 0x100000000ull) throw PlatformError(what + ": runs past 4 GiB");
  for (const Region& r : kFixedRegions) {
    if (Overlaps(base, size, r.base, r.size)) throw PlatformError(what + ": overlaps " + r.name);
  }
  for (const auto& r : extra_ram_) {
    if (Overlaps(base, size, r->base(), r->size())) throw PlatformError(what + ": overlaps RAM");
  }
  for (const DeviceRange& d : device_mmio_) {
    if (Overlaps(base, size, d.range.base, d.range.size)) {
      throw PlatformError(what + ": inside the range of device " + d.device->name());
    }
  }
  auto w = mmio_words_.lower_bound(base >= 3 ? base - 3 : 0);
  if (w != mmio_words_.end() && Overlaps(base, size, w->first, 4)) {
    throw PlatformError(what + ": overlaps the mmio word at " + HexText(w->first));
  }
  auto p = placed_.upper_bound(base);
  if (p != placed_.begin()) --p;
  for (; p != placed_.end() && p->first < base + size; ++p) {
    if (Overlaps(base, size, p->first, p->second.size())) {
      throw PlatformError(what + ": overlaps memory bytes placed at " + HexText(p->first));
    }
  }
}

// --- Platform -------------------------------------------------------------------------

Platform::Platform() : impl_(std::make_unique<Impl>(*this)) {}
Platform::~Platform() = default;

pei::Machine& Platform::machine() { return impl_->machine_; }

void Platform::AddRam(uint32_t base, uint32_t size) {
  impl_->RequireSetUp("ram");
  if (size == 0) return;
  impl_->CheckFree(base, size, "RAM at " + HexText(base));
  impl_->extra_ram_.push_back(std::make_unique<SparseRam>(base, size));
}

void Platform::PlaceBytes(uint32_t address, const std::vector<uint8_t>& bytes) {
  Impl& p = *impl_;
  p.RequireSetUp("memory");
  if (bytes.empty()) return;
  const std::string what = "memory at " + HexText(address);
  if (uint64_t{address} + bytes.size() > 0x100000000ull)
    throw PlatformError(what + ": runs past 4 GiB");
  // Into RAM where it lies in RAM.
  if (p.pei_ram_.Contains(address, static_cast<uint32_t>(bytes.size()))) {
    p.pei_ram_.Write(address, bytes.data(), static_cast<uint32_t>(bytes.size()));
    return;
  }
  for (const auto& r : p.extra_ram_) {
    if (r->Contains(address, static_cast<uint32_t>(bytes.size()))) {
      r->Write(address, bytes.data(), static_cast<uint32_t>(bytes.size()));
      return;
    }
  }
  for (size_t i = 1; i < std::size(kFixedRegions); ++i) {
    const Region& r = kFixedRegions[i];
    if (Overlaps(address, bytes.size(), r.base, r.size))
      throw PlatformError(what + ": overlaps " + r.name);
  }
  if (Overlaps(address, bytes.size(), kFixedRegions[0].base, kFixedRegions[0].size)) {
    throw PlatformError(what + ": runs across the edge of the PEI memory");
  }
  for (const auto& r : p.extra_ram_) {
    if (Overlaps(address, bytes.size(), r->base(), r->size())) {
      throw PlatformError(what + ": runs across the edge of RAM at " + HexText(r->base()));
    }
  }
  for (const Impl::DeviceRange& d : p.device_mmio_) {
    if (Overlaps(address, bytes.size(), d.range.base, d.range.size)) {
      throw PlatformError(what + ": inside the range of device " + d.device->name());
    }
  }
  auto w = p.mmio_words_.lower_bound(address >= 3 ? address - 3 : 0);
  if (w != p.mmio_words_.end() && Overlaps(address, bytes.size(), w->first, 4)) {
    throw PlatformError(what + ": overlaps the mmio word at " + HexText(w->first));
  }
  // Merge with placed blobs it overlaps or touches; the new bytes win.
  uint64_t lo = address, hi = uint64_t{address} + bytes.size();
  auto it = p.placed_.upper_bound(address);
  if (it != p.placed_.begin()) --it;
  std::vector<std::map<uint32_t, std::vector<uint8_t>>::iterator> merged;
  for (; it != p.placed_.end() && it->first <= hi; ++it) {
    const uint64_t end = uint64_t{it->first} + it->second.size();
    if (end < address) continue;
    lo = std::min<uint64_t>(lo, it->first);
    hi = std::max<uint64_t>(hi, end);
    merged.push_back(it);
  }
  std::vector<uint8_t> blob(hi - lo, 0);
  for (auto m : merged)
    std::copy(m->second.begin(), m->second.end(), blob.begin() + (m->first - lo));
  std::copy(bytes.begin(), bytes.end(), blob.begin() + (address - lo));
  for (auto m : merged) p.placed_.erase(m);
  p.placed_[static_cast<uint32_t>(lo)] = std::move(blob);
}

void Platform::SetPciConfig(PciLocation location, uint32_t offset,
                            const std::vector<uint8_t>& bytes) {
  impl_->RequireSetUp("pci");
  if (offset > 0x1000 || bytes.size() > 0x1000 - offset) {
    throw PlatformError("PCI " + location.ToString() + ": bytes at " + HexText(offset) +
                        " run past the 4 KiB configuration space");
  }
  if (location.segment > 1 || location.device > 31 || location.function > 7) {
    throw PlatformError("PCI " + location.ToString() + ": no such function");
  }
  PciFunction* f = FindPciFunction(location);
  if (f == nullptr) f = &AddPciFunction(std::make_unique<PciFunction>(location));
  f->config().PokeBytes(offset, bytes);
}

PciFunction& Platform::AddPciFunction(std::unique_ptr<PciFunction> function) {
  impl_->RequireSetUp("pci");
  const PciLocation loc = function->location();
  if (loc.segment > 1 || loc.device > 31 || loc.function > 7) {
    throw PlatformError("PCI " + loc.ToString() + ": no such function");
  }
  auto [it, fresh] = impl_->pci_.emplace(loc.Key(), nullptr);
  if (!fresh) throw PlatformError("PCI " + loc.ToString() + ": the function exists already");
  it->second = std::move(function);
  it->second->Attach(*this);
  return *it->second;
}

PciFunction* Platform::FindPciFunction(PciLocation location) {
  auto it = impl_->pci_.find(location.Key());
  return it == impl_->pci_.end() ? nullptr : it->second.get();
}

const PciFunction* Platform::FindPciFunction(PciLocation location) const {
  auto it = impl_->pci_.find(location.Key());
  return it == impl_->pci_.end() ? nullptr : it->second.get();
}

void Platform::SetMmioWord(uint32_t address, uint32_t value) {
  impl_->RequireSetUp("mmio");
  if (address % 4 != 0)
    throw PlatformError("mmio word at " + HexText(address) + ": not 4-byte aligned");
  auto existing = impl_->mmio_words_.find(address);
  if (existing != impl_->mmio_words_.end()) {
    existing->second = value;
    return;
  }
  impl_->CheckFree(address, 4, "mmio word at " + HexText(address));
  impl_->mmio_words_[address] = value;
}

Device& Platform::AddDevice(std::unique_ptr<Device> device) {
  Impl& p = *impl_;
  p.RequireSetUp("device");
  for (const MmioRange& r : device->MmioRanges()) {
    p.CheckFree(r.base, r.size, "device " + device->name() + " at " + HexText(r.base));
  }
  for (const IoRange& r : device->IoRanges()) {
    for (const Impl::DeviceIo& d : p.device_io_) {
      if (Overlaps(r.base, r.size, d.range.base, d.range.size)) {
        throw PlatformError("device " + device->name() + ": ports overlap device " +
                            d.device->name());
      }
    }
    for (uint16_t fixed : {uint16_t{0x80}, uint16_t{0x72}, uint16_t{0x73}, uint16_t{0x1808}}) {
      if (r.Contains(fixed)) {
        throw PlatformError("device " + device->name() + ": port " + HexText(fixed) +
                            " belongs to the platform");
      }
    }
  }
  Device* d = device.get();
  for (const MmioRange& r : d->MmioRanges()) {
    if (r.size != 0) p.device_mmio_.push_back({r, d});
  }
  for (const IoRange& r : d->IoRanges()) {
    if (r.size != 0) p.device_io_.push_back({r, d});
  }
  p.devices_.push_back(std::move(device));
  d->Attach(*this);
  return *d;
}

void Platform::SetCmos(uint8_t index, uint8_t value) {
  impl_->RequireSetUp("cmos");
  impl_->cmos_[index] = value;
}

void Platform::SetMsr(uint32_t index, uint64_t value) {
  impl_->RequireSetUp("msr");
  impl_->msrs_[index] = value;
}

void Platform::SetCpuid(uint32_t leaf, const pei::CpuidRegs& regs) {
  impl_->RequireSetUp("cpuid");
  impl_->cpuid_leaf_[leaf] = regs;
}

void Platform::SetCpuid(uint32_t leaf, uint32_t subleaf, const pei::CpuidRegs& regs) {
  impl_->RequireSetUp("cpuid");
  impl_->cpuid_subleaf_[{leaf, subleaf}] = regs;
}

void Platform::SetBootMode(uint32_t mode) {
  impl_->RequireSetUp("boot_mode");
  impl_->boot_mode_ = mode;
}

void Platform::SetVariable(const std::string& name, const pei::Guid& vendor,
                           std::vector<uint8_t> data) {
  impl_->RequireSetUp("variables");
  if (name.empty() || name.size() >= 1024)
    throw PlatformError("variable name of " + std::to_string(name.size()) + " characters");
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x80) {
      throw PlatformError("variable " + name + ": the name is not printable ASCII");
    }
  }
  for (Impl::Variable& v : impl_->variables_) {
    if (v.name == name && v.vendor == vendor) {
      v.data = std::move(data);
      return;
    }
  }
  impl_->variables_.push_back({name, vendor, std::move(data)});
}

void Platform::SetPcd(uint32_t token, uint64_t value, bool is_bool) {
  impl_->RequireSetUp("pcd");
  impl_->pcds_[token] = Impl::Pcd{is_bool ? (value != 0) : value, is_bool, true, false};
}

void Platform::SetPcdEx(const pei::Guid& space, uint32_t token, uint64_t value, bool is_bool) {
  impl_->RequireSetUp("pcd_ex");
  impl_->pcd_ex_[{space, token}] = Impl::Pcd{is_bool ? (value != 0) : value, is_bool, true, false};
}

void Platform::AddGuidHob(const pei::Guid& name, const std::vector<uint8_t>& data) {
  impl_->RequireSetUp("hobs");
  if (data.size() > 0xFFFF - pei::kGuidHobHeaderSize) {
    throw PlatformError("GUID HOB " + GuidText(name) + ": " + std::to_string(data.size()) +
                        " data bytes do not fit the 16-bit HOB length");
  }
  std::vector<uint8_t> body(16 + data.size());
  for (unsigned i = 0; i < 16; ++i) body[i] = name.Byte(i);
  std::copy(data.begin(), data.end(), body.begin() + 16);
  impl_->ReservePresetHob(static_cast<uint32_t>(8 + body.size()));
  impl_->preset_hobs_.push_back({pei::kHobTypeGuidExtension, std::move(body)});
}

void Platform::AddHob(uint16_t type, const std::vector<uint8_t>& body) {
  impl_->RequireSetUp("hobs");
  if (body.size() > 0xFFFF - 8) {
    throw PlatformError("HOB of type " + HexText(type) + ": " + std::to_string(body.size()) +
                        " bytes do not fit the 16-bit HOB length");
  }
  if (type == pei::kHobTypeEndOfList || type == 0x0001) {
    throw PlatformError("HOB of type " + HexText(type) + ": the platform lays out that one itself");
  }
  impl_->ReservePresetHob(static_cast<uint32_t>(8 + body.size()));
  impl_->preset_hobs_.push_back({type, body});
}

void Platform::SetPolicyBlocks(PolicyKind kind, std::vector<ConfigBlockInit> blocks) {
  impl_->RequireSetUp("policies");
  uint64_t total = 36;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const ConfigBlockInit& b = blocks[i];
    const std::string where = std::string(PolicyName(kind)) + " block " + std::to_string(i);
    if (b.size < 28 || b.size > 0xFFFF)
      throw PlatformError(where + ": size " + std::to_string(b.size) + " outside 28..65535");
    if (b.data.size() > b.size) throw PlatformError(where + ": more data than its size");
    total += b.size;
  }
  if (total > 0xFFFF) {
    throw PlatformError(std::string(PolicyName(kind)) + ": the blocks take " +
                        std::to_string(total) + " bytes; a table holds at most 65535");
  }
  auto& p = impl_->policies_[static_cast<int>(kind)];
  p.source = Impl::PolicySetUp::Source::kGiven;
  p.blocks = std::move(blocks);
}

void Platform::SetPolicyFromCatalog(PolicyKind kind) {
  impl_->RequireSetUp("policies");
  auto& p = impl_->policies_[static_cast<int>(kind)];
  p.source = Impl::PolicySetUp::Source::kCatalog;
  p.blocks.clear();
}

void Platform::SetPolicyNotInstalled(PolicyKind kind) {
  impl_->RequireSetUp("policies");
  auto& p = impl_->policies_[static_cast<int>(kind)];
  p.source = Impl::PolicySetUp::Source::kNotInstalled;
  p.blocks.clear();
}

void Platform::SetPolicyServiceStatus(uint32_t status) {
  impl_->RequireSetUp("policy_service");
  impl_->policy_service_status_ = status;
}

void Platform::SetPch(PchKind kind) {
  impl_->RequireSetUp("pch");
  uint16_t id = 0;
  switch (kind) {
    case PchKind::kAbsent:
      return;
    case PchKind::kSeriesA:
      id = kPchDeviceIdSeriesA;
      break;
    case PchKind::kSeriesB:
      id = kPchDeviceIdSeriesB;
      break;
    case PchKind::kNone:
      id = kPchDeviceIdNone;
      break;
  }
  AddPciFunction(std::make_unique<PchLpcFunction>(id));
  auto bridge = std::make_unique<SidebandBridge>();
  impl_->sideband_ = bridge.get();
  AddPciFunction(std::move(bridge));
}

SidebandBridge* Platform::sideband() { return impl_->sideband_; }

void Platform::SetPoolFault(CallFaultRule rule) {
  impl_->RequireSetUp("faults");
  impl_->pool_fault_ = rule;
}
void Platform::SetPagesFault(CallFaultRule rule) {
  impl_->RequireSetUp("faults");
  impl_->pages_fault_ = rule;
}
void Platform::SetHobFault(CallFaultRule rule) {
  impl_->RequireSetUp("faults");
  impl_->hob_fault_ = rule;
}
void Platform::SetNotifyFault(CallFaultRule rule) {
  impl_->RequireSetUp("faults");
  impl_->notify_fault_ = rule;
}

void Platform::SetVariableFault(const std::string& name, VariableFaultRule rule) {
  impl_->RequireSetUp("faults");
  impl_->variable_faults_[name] = Impl::VarFault{rule, 0};
}

void Platform::SetFillAllocations(bool fill) { impl_->fill_allocations_ = fill; }

void Platform::SetEntryPoint(pei::ModuleFunction fn, const char* name) {
  impl_->RequireSetUp("entry point");
  impl_->entry_point_ = fn;
  impl_->entry_name_ = name != nullptr ? name : "";
}

void Platform::SetFirmwareVolume(uint32_t base) {
  impl_->RequireSetUp("firmware volume");
  impl_->firmware_volume_ = base;
}

// --- Running ------------------------------------------------------------------------------

void Platform::Boot() { impl_->Boot(); }
bool Platform::booted() const { return impl_->booted_; }
bool Platform::ended() const { return impl_->ended_; }

EventResult Platform::RunEvent(EventKind kind) { return impl_->RunEvent(kind); }

EventResult Platform::Impl::RunEvent(EventKind kind) {
  EventResult result;
  result.kind = kind;
  if (ended_) {
    result.ended = true;
    return result;
  }
  Boot();
  result.ran = true;
  handlers_ = &result.handlers;
  log_.Add("event").Text("event", EventName(kind));
  auto install = [this](const pei::Guid& guid, uint32_t interface) {
    InstallPlatformPpi(guid, interface);
  };
  switch (kind) {
    case EventKind::kDispatch:
      if (entry_point_ == nullptr) {
        log_.Add("no_entry_point");
      } else {
        const uint32_t entry = machine_.ImageFunction(entry_point_, entry_name_.c_str()).value;
        RunHandler(entry, {file_handle_, services_pointer_});
      }
      break;
    case EventKind::kPolicyService: {
      const uint32_t interface = CoreAlloc(4, 8);
      PokeWord(interface, fn_policy_service_);
      install(kPolicyServicePpiGuid, interface);
      break;
    }
    case EventKind::kPatchTarget: {
      // Control word and service; the owner then calls the service of instance 0.
      const uint32_t interface = CoreAlloc(8, 8);
      PokeWord(interface, 0);
      PokeWord(interface + 4, fn_patch_service_);
      install(kPatchTargetPpiGuid, interface);
      for (const PpiRecord& r : ppis_) {
        if (r.guid != kPatchTargetPpiGuid) continue;
        const uint32_t service = PeekWord(r.interface + 4);
        if (!Halted()) CallAddress(service, nullptr, 0, true);
        break;
      }
      break;
    }
    case EventKind::kDispatchSignal:
      install(kDispatchSignalPpiGuid, CoreAlloc(4, 8));
      break;
    case EventKind::kEndOfPei:
      install(pei::kEndOfPeiPhasePpiGuid, 0);
      break;
  }
  if (!Halted()) DispatchPoint();
  if (after_reset_ > after_reset_logged_) {
    log_.Add("after_reset").Dec("dropped", after_reset_ - after_reset_logged_);
    after_reset_logged_ = after_reset_;
  }
  handlers_ = nullptr;
  result.ended = ended_;
  return result;
}

uint64_t Platform::CallModule(uint32_t address, const std::vector<uint32_t>& args) {
  return impl_->RunHandler(address, args);
}

// --- Inspection ----------------------------------------------------------------------------

PolicyTableView Platform::PolicyTable(PolicyKind kind) const {
  const auto& p = impl_->policies_[static_cast<int>(kind)];
  PolicyTableView v;
  if (p.table == 0) return v;
  v.installed = true;
  v.address = p.table;
  for (const auto& [address, size] : p.laid) {
    ConfigBlockView b;
    b.address = address;
    uint8_t g[16];
    impl_->PeekBytes(address + 8, g, 16);
    b.guid = pei::Guid{
        static_cast<uint32_t>(g[0] | g[1] << 8 | g[2] << 16 | static_cast<uint32_t>(g[3]) << 24),
        static_cast<uint16_t>(g[4] | g[5] << 8),
        static_cast<uint16_t>(g[6] | g[7] << 8),
        {g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]}};
    b.size = impl_->PeekWord(address) >> 16;
    b.bytes = impl_->PeekVector(address, size);
    v.blocks.push_back(std::move(b));
  }
  return v;
}

std::vector<PcdView> Platform::Pcds() const {
  std::vector<PcdView> out;
  for (const auto& [token, p] : impl_->pcds_)
    out.push_back({token, p.value, p.is_bool, p.given, p.set});
  return out;
}

std::vector<PcdExView> Platform::PcdExs() const {
  std::vector<PcdExView> out;
  for (const auto& [key, p] : impl_->pcd_ex_) {
    out.push_back({key.first, key.second, p.value, p.is_bool, p.given, p.set});
  }
  return out;
}

std::vector<HobView> Platform::Hobs() const {
  std::vector<HobView> out;
  if (!impl_->booted_) return out;
  // The list lives in RAM the module may overwrite: walk it bounded by the region.
  uint32_t at = kHobBase;
  const uint32_t end = kHobBase + kHobSize;
  while (at <= end - 8) {
    HobView h;
    h.address = at;
    const uint32_t w = impl_->PeekWord(at);
    h.type = static_cast<uint16_t>(w);
    h.length = static_cast<uint16_t>(w >> 16);
    const uint32_t length = h.length;
    const uint32_t header = h.type == pei::kHobTypeGuidExtension && length >= 24 ? 24 : 8;
    if (length >= 8 && at + length <= end) {
      if (header == 24) {
        uint8_t g[16];
        impl_->PeekBytes(at + 8, g, 16);
        pei::Guid guid{static_cast<uint32_t>(g[0] | g[1] << 8 | g[2] << 16 |
                                             static_cast<uint32_t>(g[3]) << 24),
                       static_cast<uint16_t>(g[4] | g[5] << 8),
                       static_cast<uint16_t>(g[6] | g[7] << 8),
                       {g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]}};
        h.guid = guid;
      }
      h.data = impl_->PeekVector(at + header, length - header);
    }
    out.push_back(std::move(h));
    if (out.back().type == pei::kHobTypeEndOfList || length < 8 || at + length > end) break;
    at += length;
  }
  return out;
}

std::vector<PpiView> Platform::Ppis() const {
  std::vector<PpiView> out;
  for (const auto& r : impl_->ppis_)
    out.push_back({r.guid, r.interface, r.descriptor, r.by_module});
  return out;
}

std::vector<PpiView> Platform::PpisInstalledByModule() const {
  std::vector<PpiView> out;
  for (const auto& r : impl_->ppis_) {
    if (r.by_module) out.push_back({r.guid, r.interface, r.descriptor, r.by_module});
  }
  return out;
}

std::vector<AllocationView> Platform::Allocations() const {
  std::vector<AllocationView> out;
  for (const auto& a : impl_->pools_) {
    out.push_back({a.kind, a.address, a.size, 0, impl_->PeekVector(a.address, a.size)});
  }
  // Pages still held, as runs of each allocation (a freed head or tail shrinks it).
  const auto& owner = impl_->page_owner_;
  for (uint32_t id = 1; id <= impl_->page_allocs_.size(); ++id) {
    const auto& a = impl_->page_allocs_[id - 1];
    const uint32_t first = (a.address - kPagesBase) / pei::kPageSize;
    const uint32_t count = a.size / pei::kPageSize;
    for (uint32_t i = first; i < first + count;) {
      if (owner[i] != id) {
        ++i;
        continue;
      }
      uint32_t j = i;
      while (j < first + count && owner[j] == id) ++j;
      const uint32_t address = kPagesBase + i * pei::kPageSize;
      const uint32_t size = (j - i) * pei::kPageSize;
      out.push_back({AllocationView::Kind::kPages, address, size, a.memory_type,
                     impl_->PeekVector(address, size)});
      i = j;
    }
  }
  return out;
}

const std::array<uint8_t, 256>& Platform::cmos() const { return impl_->cmos_; }
const std::vector<Port80Write>& Platform::port80() const { return impl_->port80_; }
const std::optional<ResetCall>& Platform::reset() const { return impl_->reset_; }
const EventLog& Platform::log() const { return impl_->log_; }
EventLog& Platform::log() { return impl_->log_; }
const PlatformStats& Platform::stats() const { return impl_->stats_; }
uint64_t Platform::pm_timer_ticks() const { return impl_->pm_ticks_; }
uint32_t Platform::hob_list() const { return impl_->booted_ ? kHobBase : 0; }
uint32_t Platform::services_pointer() const { return impl_->services_pointer_; }
uint32_t Platform::idt_base() const { return impl_->idt_base_; }

uint64_t Platform::ReadMsr(uint32_t index) const {
  auto it = impl_->msrs_.find(index);
  return it == impl_->msrs_.end() ? 0 : it->second;
}

uint32_t Platform::ReadCr(pei::ControlRegister r) const {
  switch (r) {
    case pei::ControlRegister::kCr0:
      return impl_->cr0_;
    case pei::ControlRegister::kCr3:
      return impl_->cr3_;
    default:
      return impl_->cr4_;
  }
}

bool Platform::interrupts_enabled() const { return impl_->interrupts_; }

std::vector<uint8_t> Platform::Peek(uint32_t address, uint32_t size) const {
  return impl_->PeekVector(address, size);
}

uint32_t Platform::Peek32(uint32_t address) const { return impl_->PeekWord(address); }

void Platform::Poke(uint32_t address, const std::vector<uint8_t>& bytes) {
  if (!bytes.empty()) impl_->PokeBytes(address, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

std::string Platform::ModuleFunctionName(uint32_t address) const {
  const uint32_t off = address - kImageFunctionBase;
  if (off >= kImageFunctionSize || off % kCodeStride != 0) return "";
  const uint32_t index = off / kCodeStride;
  return index < impl_->image_function_list_.size() ? impl_->image_function_list_[index].second
                                                    : "";
}

void Platform::InstallPlatformPpi(const pei::Guid& guid, uint32_t interface) {
  impl_->Boot();
  impl_->InstallPlatformPpi(guid, interface);
}

uint32_t Platform::AllocateCoreData(uint32_t size, uint32_t align) {
  return impl_->CoreAlloc(size, align);
}

}  // namespace sim
