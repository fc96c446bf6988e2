// The platform's public face: set-up and inspection handed to its parts, and the
// event loop.
#include "sim/platform.h"

#include <algorithm>

#include "module/platform/pei_access.h"
#include "module/startup/entry.h"
#include "sim/format.h"
#include "sim/platform_impl.h"

namespace sim {

const char* EventKindName(EventKind kind) { return EventName(kind); }

// The core is handed references to its sibling parts through Parts, so all of them must live as
// long as it does; owning everything in one Impl gives them that common lifetime.
Platform::Impl::Impl()
    : machine(memory, log),
      hobs(memory),
      allocator(memory),
      core(PeiCore::Parts{memory, machine, log, faults, pcds, variables, hobs, allocator,
                          policies}) {
  // The core already holds a reference to the machine, and this call closes the circle by giving
  // the machine its way back to the core. It can only happen in the body, once both exist.
  machine.set_platform_code(&core);
  const PeiMemory& pei = memory.pei_memory();
  // With the default layout this gives the machine the stack 0x7CF00000 to 0x7D000000.
  // SetPeiMemory repeats the call when the layout moves.
  machine.SetStack(pei.stack_bottom(), pei.stack_top());
  entry_point = pei::ModuleEntryPoint;
  entry_name = pei::kModuleEntryPointName;
}

// Guards the set-up calls by throwing once the core has booted. `what` becomes the start of the
// message, as in "pcd: set-up after the boot". Snapshot and InstallPlatformPpi boot the core too,
// so they close set-up just as the first event does.
void Platform::Impl::RequireSetUp(const char* what) const {
  if (core.booted()) throw PlatformError(std::string(what) + ": set-up after the boot");
}

// RunEvent, Snapshot and InstallPlatformPpi each come through here without asking whether the core
// has booted, so the core's Boot has to accept repeated calls.
void Platform::Impl::Boot() { core.Boot(); }

// --- Platform -------------------------------------------------------------------------

Platform::Platform() : impl_(std::make_unique<Impl>()) {}
// Defined here and not in the header because unique_ptr needs the complete Impl to delete it, and
// the header only declares that class.
Platform::~Platform() = default;

pei::Machine& Platform::machine() { return impl_->machine; }

// The machine keeps its own stack limits, so they are set again from the new layout; otherwise
// pushes would still go to the old region. For base 0x10000000 and size 0x10000000 the top is
// 0x20000000 and the stack runs from 0x1CF00000 to 0x1D000000.
void Platform::SetPeiMemory(uint32_t base, uint32_t size) {
  impl_->RequireSetUp("memory map");
  impl_->memory.SetPeiMemory(base, size);
  const PeiMemory& pei = impl_->memory.pei_memory();
  impl_->machine.SetStack(pei.stack_bottom(), pei.stack_top());
}

void Platform::AddRam(uint32_t base, uint32_t size) {
  impl_->RequireSetUp("ram");
  impl_->memory.AddRam(base, size);
}

void Platform::AddFlash(uint32_t base, uint32_t size) {
  impl_->RequireSetUp("flash");
  impl_->memory.AddFlash(base, size);
}

void Platform::PlaceBytes(uint32_t address, const std::vector<uint8_t>& bytes) {
  impl_->RequireSetUp("memory");
  impl_->memory.PlaceBytes(address, bytes);
}

void Platform::SetPciConfig(PciLocation location, uint32_t offset,
                            const std::vector<uint8_t>& bytes) {
  impl_->RequireSetUp("pci");
  // Testing the offset first keeps 0x1000 - offset from wrapping below zero. At offset 0xFFE two
  // bytes fit and three are refused; offset 0x1000 passes only with no bytes.
  if (offset > 0x1000 || bytes.size() > 0x1000 - offset) {
    throw PlatformError("PCI " + location.ToString() + ": bytes at " + HexText(offset) +
                        " run past the 4 KiB configuration space");
  }
  // Both range checks come before the lookup, so a refused call does not leave a new, empty
  // function behind in the map.
  if (location.segment > 1 || location.device > 31 || location.function > 7) {
    throw PlatformError("PCI " + location.ToString() + ": no such function");
  }
  // Repeated calls for one location add to the same function, so its configuration space can be
  // given in several pieces.
  PciFunction* f = FindPciFunction(location);
  if (f == nullptr) f = &AddPciFunction(std::make_unique<PciFunction>(location));
  f->config().PokeBytes(offset, bytes);
}

// The memory map takes ownership and the caller gets a reference to the stored object. Attach
// comes last, when the function can already be found through the platform.
PciFunction& Platform::AddPciFunction(std::unique_ptr<PciFunction> function) {
  impl_->RequireSetUp("pci");
  PciFunction& f = impl_->memory.AddPciFunction(std::move(function));
  f.Attach(*this);
  return f;
}

PciFunction* Platform::FindPciFunction(PciLocation location) {
  return impl_->memory.FindPciFunction(location);
}

const PciFunction* Platform::FindPciFunction(PciLocation location) const {
  return impl_->memory.FindPciFunction(location);
}

void Platform::SetMmioWord(uint32_t address, uint32_t value) {
  impl_->RequireSetUp("mmio");
  impl_->memory.SetMmioWord(address, value);
}

Device& Platform::AddDevice(std::unique_ptr<Device> device) {
  Impl& p = *impl_;
  p.RequireSetUp("device");
  // Both claims are checked before either is made.
  for (const MmioRange& r : device->MmioRanges()) {
    // AddDeviceRanges runs only after the I/O ports are claimed. A memory conflict found that late
    // would leave port claims pointing at a device that is destroyed when the exception leaves
    // this method, so the ranges are tested first.
    p.memory.CheckFree(r.base, r.size, "device " + device->name() + " at " + HexText(r.base));
  }
  p.machine.AddDeviceIo(*device);
  p.memory.AddDeviceRanges(*device);
  // The raw pointer is taken before the move because `device` is null afterwards. Moving the
  // unique_ptr does not move the device itself, so the references given to the machine and the
  // memory map stay good.
  Device* d = device.get();
  p.devices.push_back(std::move(device));
  d->Attach(*this);
  return *d;
}

void Platform::SetCmos(uint8_t index, uint8_t value) {
  impl_->RequireSetUp("cmos");
  impl_->machine.SetCmos(index, value);
}

void Platform::SetMsr(uint32_t index, uint64_t value) {
  impl_->RequireSetUp("msr");
  impl_->machine.SetMsr(index, value);
}

void Platform::SetMicrocodeRevision(uint32_t revision) {
  impl_->RequireSetUp("microcode revision");
  impl_->machine.SetMicrocodeRevision(revision);
}

void Platform::SetCpuid(uint32_t leaf, const pei::CpuidRegs& regs) {
  impl_->RequireSetUp("cpuid");
  impl_->machine.SetCpuid(leaf, regs);
}

void Platform::SetCpuid(uint32_t leaf, uint32_t subleaf, const pei::CpuidRegs& regs) {
  impl_->RequireSetUp("cpuid");
  impl_->machine.SetCpuid(leaf, subleaf, regs);
}

void Platform::SetBootMode(uint32_t mode) {
  impl_->RequireSetUp("boot_mode");
  impl_->core.set_boot_mode(mode);
}

void Platform::SetVariable(const std::string& name, const pei::Guid& vendor,
                           std::vector<uint8_t> data) {
  impl_->RequireSetUp("variables");
  impl_->variables.Set(name, vendor, std::move(data));
}

void Platform::SetPcd(uint32_t token, uint64_t value, bool is_bool) {
  impl_->RequireSetUp("pcd");
  impl_->pcds.Give(token, value, is_bool);
}

void Platform::SetPcdEx(const pei::Guid& space, uint32_t token, uint64_t value, bool is_bool) {
  impl_->RequireSetUp("pcd_ex");
  impl_->pcds.GiveEx(space, token, value, is_bool);
}

void Platform::AddGuidHob(const pei::Guid& name, const std::vector<uint8_t>& data) {
  impl_->RequireSetUp("hobs");
  impl_->hobs.AddGuidHob(name, data);
}

void Platform::AddHob(uint16_t type, const std::vector<uint8_t>& body) {
  impl_->RequireSetUp("hobs");
  impl_->hobs.AddHob(type, body);
}

void Platform::SetPolicyBlocks(PolicyKind kind, std::vector<ConfigBlockInit> blocks) {
  impl_->RequireSetUp("policies");
  impl_->policies.SetBlocks(kind, std::move(blocks));
}

void Platform::SetPolicyFromCatalog(PolicyKind kind) {
  impl_->RequireSetUp("policies");
  impl_->policies.SetFromCatalog(kind);
}

void Platform::SetPolicyNotInstalled(PolicyKind kind) {
  impl_->RequireSetUp("policies");
  impl_->policies.SetNotInstalled(kind);
}

void Platform::SetPolicyServiceStatus(uint32_t status) {
  impl_->RequireSetUp("policy_service");
  impl_->core.set_policy_service_status(status);
}

// kAbsent adds nothing and leaves sideband() null. kNone is a different case: it still adds both
// functions, with a device id of its own.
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
  // The memory map will own the bridge; this is a borrowed pointer, taken before the move empties
  // `bridge`.
  impl_->sideband = bridge.get();
  AddPciFunction(std::move(bridge));
}

SidebandBridge* Platform::sideband() { return impl_->sideband; }

void Platform::SetPoolFault(CallFaultRule rule) {
  impl_->RequireSetUp("faults");
  impl_->faults.SetRule(FaultPlan::Service::kPool, rule);
}
void Platform::SetPagesFault(CallFaultRule rule) {
  impl_->RequireSetUp("faults");
  impl_->faults.SetRule(FaultPlan::Service::kPages, rule);
}
void Platform::SetHobFault(CallFaultRule rule) {
  impl_->RequireSetUp("faults");
  impl_->faults.SetRule(FaultPlan::Service::kHob, rule);
}
void Platform::SetNotifyFault(CallFaultRule rule) {
  impl_->RequireSetUp("faults");
  impl_->faults.SetRule(FaultPlan::Service::kNotify, rule);
}

void Platform::SetVariableFault(const std::string& name, VariableFaultRule rule) {
  impl_->RequireSetUp("faults");
  impl_->faults.SetVariableRule(name, rule);
}

// There is no set-up check here, so filling can also be switched between events, unlike the pool
// limit below.
void Platform::SetFillAllocations(bool fill) { impl_->allocator.set_fill(fill); }

void Platform::SetPoolHobLimit(bool on) {
  impl_->RequireSetUp("pool");
  impl_->allocator.set_pool_hob_limit(on);
}

void Platform::SetEntryPoint(pei::ModuleFunction fn, const char* name) {
  impl_->RequireSetUp("entry point");
  impl_->entry_point = fn;
  // Building a std::string from a null pointer is undefined, so a null name becomes the empty
  // string.
  impl_->entry_name = name != nullptr ? name : "";
}

void Platform::SetFirmwareVolume(uint32_t base) {
  impl_->RequireSetUp("firmware volume");
  impl_->core.set_firmware_volume(base);
}

// --- Running ------------------------------------------------------------------------------

void Platform::Boot() { impl_->Boot(); }
bool Platform::booted() const { return impl_->core.booted(); }
bool Platform::ended() const { return impl_->machine.halted(); }

EventResult Platform::RunEvent(EventKind kind) { return impl_->RunEvent(kind); }

// Runs one event from start to finish: boot if needed, do what the kind asks for, then reach a
// dispatch point. Handlers run on the way are gathered through a pointer into the local result.
EventResult Platform::Impl::RunEvent(EventKind kind) {
  EventResult result;
  result.kind = kind;
  // This test comes before the boot and the log entry, so an event after a reset leaves no trace
  // except a result with `ran` false and `ended` true.
  if (machine.halted()) {
    result.ended = true;
    return result;
  }
  Boot();
  result.ran = true;
  in_event = true;
  machine.set_handlers(&result.handlers);
  log.Add("event").Text("event", EventName(kind));
  switch (kind) {
    case EventKind::kDispatch:
      if (entry_point == nullptr) {
        log.Add("no_entry_point");
      } else {
        // The machine calls code by 32-bit image address, so the host function is first turned
        // into one.
        const uint32_t entry = machine.ImageFunction(entry_point, entry_name.c_str()).value;
        const uint32_t args[2] = {core.file_handle(), core.services_pointer()};
        machine.RunHandler(entry, args, 2);
      }
      break;
    case EventKind::kPolicyService: {
      // The interface is a single word that holds the address of the service function, and it is
      // filled before the install makes it visible to others.
      const uint32_t interface = core.CoreAlloc(4, 8);
      memory.PokeWord(interface, core.policy_service_function());
      core.InstallPlatformPpi(kPolicyServicePpiGuid, interface);
      break;
    }
    case EventKind::kPatchTarget: {
      // Control word and service; the owner then calls the service of instance 0.
      const uint32_t interface = core.CoreAlloc(8, 8);
      memory.PokeWord(interface, 0);
      memory.PokeWord(interface + 4, core.patch_service_function());
      core.InstallPlatformPpi(kPatchTargetPpiGuid, interface);
      // The service is read back through the PPI database and not taken from `interface`. When an
      // earlier instance exists, for example from a previous event of this kind, it is that
      // instance's word at offset 4 that gets called.
      const uint32_t service = memory.PeekWord(core.FirstInterface(kPatchTargetPpiGuid) + 4);
      // The machine may have halted during the install, and then the service is not called.
      if (!machine.halted()) machine.CallAddress(service, nullptr, 0, true);
      break;
    }
    case EventKind::kDispatchSignal:
      // Four bytes are reserved to give the PPI a non-zero interface address, but no word is
      // written to them here. The end-of-PEI PPI below is installed with interface 0.
      core.InstallPlatformPpi(kDispatchSignalPpiGuid, core.CoreAlloc(4, 8));
      break;
    case EventKind::kEndOfPei:
      core.InstallPlatformPpi(pei::kEndOfPeiPhasePpiGuid, 0);
      break;
  }
  // A reset during the event ends the run, so pending dispatch notifications are not started after
  // it.
  if (!machine.halted()) core.DispatchPoint();
  if (const uint64_t dropped = machine.TakeDropped())
    log.Add("after_reset").Dec("dropped", dropped);
  // The pointer refers to the local result, so it must be cleared before the function returns.
  // Handler runs outside an event then have no list to join.
  machine.set_handlers(nullptr);
  in_event = false;
  result.ended = machine.halted();
  return result;
}

// --- Snapshot and restore -------------------------------------------------------------------

void Platform::Snapshot() {
  Impl& p = *impl_;
  // During an event a handler is still part-way through on the host's own call stack, which the
  // saved state does not include.
  if (p.in_event) throw PlatformError("snapshot: taken during an event");
  // Booting first means that each restore returns to a booted core, so later runs do not pay for
  // the boot again.
  p.Boot();
  auto s = std::make_unique<Impl::Saved>();
  // Only a position is kept, and Restore rewinds to it, so a long log is not copied.
  s->log = p.log.MarkHere();
  s->machine = p.machine.state();
  s->image = p.machine.image().state();
  s->faults = p.faults;
  s->pcds = p.pcds;
  // The end address is enough for the HOB list because its contents lie in PEI memory, which the
  // store's own snapshot covers.
  s->hob_end = p.hobs.end();
  s->allocator = p.allocator.state();
  s->core = p.core.state();
  // States are saved in list order, one entry per device even when it is null, because Restore
  // pairs them with devices by index.
  for (const auto& d : p.devices) s->devices.push_back(d->SaveState());
  for (PciFunction* f : p.memory.pci_functions()) s->functions.push_back(f->SaveState());
  p.memory.store().Snapshot();
  p.saved = std::move(s);
}

// Leaves `saved` in place, so one snapshot can serve any number of restores.
void Platform::Restore() {
  Impl& p = *impl_;
  if (p.saved == nullptr) throw PlatformError("restore: no snapshot was taken");
  if (p.in_event) throw PlatformError("restore: during an event");
  const Impl::Saved& s = *p.saved;
  p.log.Rewind(s.log);
  p.machine.set_state(s.machine);
  p.machine.image().set_state(s.image);
  p.faults = s.faults;
  p.pcds = s.pcds;
  p.hobs.set_end(s.hob_end);
  p.allocator.set_state(s.allocator);
  p.core.set_state(s.core);
  // The indices still match because Snapshot boots the core and AddDevice is refused from then on,
  // so the list cannot have grown. A device that saved a null state is left as it is.
  for (size_t i = 0; i < s.devices.size(); ++i) {
    if (s.devices[i] != nullptr) p.devices[i]->RestoreState(*s.devices[i]);
  }
  const std::vector<PciFunction*>& functions = p.memory.pci_functions();
  // PCI functions are paired by index in the same way, since AddPciFunction is also refused after
  // the boot.
  for (size_t i = 0; i < s.functions.size(); ++i) {
    if (s.functions[i] != nullptr) functions[i]->RestoreState(*s.functions[i]);
  }
  p.memory.store().Restore();
}

uint32_t Platform::pages_changed() const { return impl_->memory.store().pages_changed(); }

// Neither boots the core nor checks for a halt itself. EDX:EAX comes back as one 64-bit value,
// with EDX in the upper half.
uint64_t Platform::CallModule(uint32_t address, const std::vector<uint32_t>& args) {
  return impl_->machine.RunHandler(address, args.data(), static_cast<uint32_t>(args.size()));
}

// --- Inspection ----------------------------------------------------------------------------

PolicyTableView Platform::PolicyTable(PolicyKind kind) const {
  return impl_->policies.View(kind, impl_->memory);
}

std::vector<PcdView> Platform::Pcds() const { return impl_->pcds.Pcds(); }
std::vector<PcdExView> Platform::PcdExs() const { return impl_->pcds.PcdExs(); }
std::vector<HobView> Platform::Hobs() const { return impl_->hobs.Walk(); }
std::vector<PpiView> Platform::Ppis() const { return impl_->core.Ppis(false); }
// Passing true narrows the list to PPIs the module installed; Ppis() above passes false to get
// them all.
std::vector<PpiView> Platform::PpisInstalledByModule() const { return impl_->core.Ppis(true); }
std::vector<AllocationView> Platform::Allocations() const { return impl_->allocator.Held(); }
const std::vector<uint32_t>& Platform::pool_requests_refused() const {
  return impl_->allocator.pool_refused();
}

const std::array<uint8_t, 256>& Platform::cmos() const { return impl_->machine.cmos(); }
const std::vector<Port80Write>& Platform::port80() const { return impl_->machine.port80(); }
const std::optional<ResetCall>& Platform::reset() const { return impl_->machine.reset(); }
const EventLog& Platform::log() const { return impl_->log; }
EventLog& Platform::log() { return impl_->log; }
const PlatformStats& Platform::stats() const { return impl_->machine.stats(); }
uint64_t Platform::pm_timer_ticks() const { return impl_->machine.pm_timer_ticks(); }
uint32_t Platform::hob_list() const { return impl_->hobs.head(); }
uint32_t Platform::services_pointer() const { return impl_->core.services_pointer(); }
uint32_t Platform::idt_base() const { return impl_->machine.idt_base(); }
uint64_t Platform::ReadMsr(uint32_t index) const { return impl_->machine.msr(index); }
uint32_t Platform::microcode_revision() const { return impl_->machine.microcode_revision(); }
uint32_t Platform::ReadCr(pei::ControlRegister r) const { return impl_->machine.cr(r); }
bool Platform::interrupts_enabled() const { return impl_->machine.interrupts(); }

std::vector<uint8_t> Platform::RecordedMtrrSettings() const {
  return impl_->machine.mtrr_settings();
}

std::vector<uint8_t> Platform::Peek(uint32_t address, uint32_t size) const {
  return impl_->memory.PeekVector(address, size);
}

uint32_t Platform::Peek32(uint32_t address) const { return impl_->memory.PeekWord(address); }

void Platform::Poke(uint32_t address, const std::vector<uint8_t>& bytes) {
  // The data() of an empty vector may be null, so an empty write is dropped here whatever its
  // address.
  if (!bytes.empty()) {
    impl_->memory.Poke(address, bytes.data(), static_cast<uint32_t>(bytes.size()));
  }
}

std::string Platform::ModuleFunctionName(uint32_t address) const {
  // The lookup gives null when no function is found at the address, and that becomes an empty
  // name.
  const ModuleImage::FunctionEntry* f = impl_->machine.image().FunctionAt(address);
  return f != nullptr ? f->name : "";
}

// Boots the core first when needed, which also closes set-up: a call such as SetPcd made after
// this one throws.
void Platform::InstallPlatformPpi(const pei::Guid& guid, uint32_t interface) {
  impl_->Boot();
  impl_->core.InstallPlatformPpi(guid, interface);
}

uint32_t Platform::AllocateCoreData(uint32_t size, uint32_t align) {
  return impl_->core.CoreAlloc(size, align);
}

}  // namespace sim
