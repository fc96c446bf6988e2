/*
 * Emulates a command mailbox and two PCI functions that hold crash-log records, then checks the
 * copies of those records found in HOBs. InstallCrashLog turns a scenario into byte images, hands
 * the models to the platform, which owns them, and keeps raw pointers in a registry keyed by
 * platform; the window model's destructor removes that entry. Delays are worked out from timer
 * ticks when a register is read, so no event has to fire. CrashLogReport finds the models through
 * the registry and compares against the images as first laid out, not as software changed them
 * later. Installation must come before the report, or the copies count as unequal.
 */
#include "sim/crashlog.h"

#include <algorithm>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "sim/platform.h"

namespace sim {
namespace {

constexpr uint32_t kCommand = 0x00;
constexpr uint32_t kStatus = 0x04;
constexpr uint32_t kInput = 0x80;
constexpr uint32_t kOutput = 0x90;
constexpr uint32_t kCommandCode = 0x000400A6;
constexpr uint16_t kCrashLogVendorId = 0xABCD;
constexpr uint64_t kPmTimerHz = 3579545;
// Bounds the work of one comparison at 16 MiB, since a region's size comes from a 32-bit dword
// count in scenario data. A larger copy is reported as not equal without being read.
constexpr uint32_t kMaxComparedCopy = 0x01000000;

const pei::Guid kMailboxHobGuid = {
    0xF3C1138E, 0xCD89, 0x4E20, {0x9E, 0x68, 0x25, 0xA6, 0x76, 0x95, 0xA5, 0x6B}};
const pei::Guid kCapabilityHobGuid = {
    0x09F119D5, 0xA5AD, 0x4B30, {0x90, 0x9E, 0xFA, 0x94, 0xDC, 0xA3, 0xC9, 0xB5}};

// Multiplies before dividing to keep the fraction until the end, then rounds down: 107 ticks give
// 29 microseconds and 108 give 30. Without a platform the result is the largest value, so a wait
// counts as over instead of lasting forever.
uint64_t MicrosecondsSince(const Platform* platform, uint64_t start_ticks) {
  if (platform == nullptr) return ~0ull;
  return (platform->pm_timer_ticks() - start_ticks) * 1000000 / kPmTimerHz;
}
uint64_t Now(const Platform* platform) { return platform ? platform->pm_timer_ticks() : 0; }

// Reads a little-endian dword. Bytes past the end count as zero, so offsets taken from tables in
// the image need no range check by the caller.
uint32_t Get32(const std::vector<uint8_t>& bytes, uint64_t offset) {
  uint32_t v = 0;
  for (uint32_t i = 0; i < 4; ++i) {
    const uint64_t at = offset + i;
    v |= static_cast<uint32_t>(at < bytes.size() ? bytes[at] : 0) << (8 * i);
  }
  return v;
}

// Writes a little-endian dword, growing the image with zeros when it ends too early.
void Put32(std::vector<uint8_t>& bytes, uint64_t offset, uint32_t v) {
  if (offset + 4 > bytes.size()) bytes.resize(offset + 4, 0);
  for (uint32_t i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Copies a block to its offset, growing the image if needed. Where blocks overlap, the one placed
// last wins, so the order of calls matters.
void Place(std::vector<uint8_t>& bytes, const Scenario::CrashLogBlock& block) {
  const uint64_t end = uint64_t{block.offset} + block.data.size();
  if (end > bytes.size()) bytes.resize(end, 0);
  std::copy(block.data.begin(), block.data.end(), bytes.begin() + block.offset);
}

// The address serves as a key and is not dereferenced here. An entry must go when its platform
// does, or a later platform at the same address would find dangling pointers.
std::map<const Platform*, CrashLogModels>& Registry() {
  static std::map<const Platform*, CrashLogModels> registry;
  return registry;
}

}  // namespace

// --- Mailbox -------------------------------------------------------------------------

namespace {

enum : uint16_t { kCommandHook = 1, kStatusHook };

// The mailbox: a command register whose write starts a command, a status register
// that the model computes on every read, four input and four output dwords.
const RegisterLayout& MailboxLayout() {
  // Built once and shared, so it holds no state of a single mailbox; each model binds its own
  // handlers to the hook ids.
  static const RegisterLayout layout = [] {
    RegisterLayout l(kMailboxSize);
    l.Add(Register::At(kCommand, pei::Width::k32).Hook(kCommandHook));
    l.Add(Register::At(kStatus, pei::Width::k32).ReadOnly().Hook(kStatusHook));
    for (uint32_t i = 0; i < 4; ++i) {
      l.Add(Register::At(kInput + 4 * i, pei::Width::k32));
      l.Add(Register::At(kOutput + 4 * i, pei::Width::k32).ReadOnly());
    }
    return l;
  }();
  return layout;
}

}  // namespace

MailboxModel::MailboxModel(const MailboxConfig& config) : config_(config), regs_(MailboxLayout()) {
  // The handlers capture this, so a model has to stay at the address where it was constructed.
  regs_.Bind(kCommandHook, [this](const RegisterWrite& w) {
    if (w.access_offset == kCommand) Start(w.value);  // only a write at the register starts
    return w.value;
  });
  regs_.Bind(kStatusHook, {}, [this](const Register&, uint32_t) {
    // Busy is asked before the poll is counted, so busy_polls = 2 gives exactly two busy reads:
    // they see counts 0 and 1, and the third sees 2. Swapping the two lines would lose one busy
    // read.
    const bool busy = Busy();
    ++polls_;
    const uint32_t status = (busy ? 1u : 0u) | (started_ && config_.error ? 2u : 0u);
    // Stores the computed value in the bank too, so that a Peek agrees with what the last read
    // returned.
    regs_.Poke(kStatus, pei::Width::k32, status);
    return status;
  });
}

// A command is busy until both limits have passed, the poll count and the time; with both at zero
// it is done at once. Before the first command the status is idle, even with stuck set.
bool MailboxModel::Busy() {
  if (!started_) return false;
  if (config_.stuck) return true;
  if (polls_ < config_.busy_polls) return true;
  return MicrosecondsSince(platform_, start_ticks_) < config_.busy_us;
}

uint64_t MailboxModel::MmioRead(uint32_t address, pei::Width w) {
  return regs_.Read(address - kMailboxBase, w);
}

void MailboxModel::MmioWrite(uint32_t address, pei::Width w, uint64_t value) {
  regs_.Write(address - kMailboxBase, w, value);
}

// Inputs are sampled here, so software must write them before the command register. The outputs
// are filled at once, although the status may still say busy. A command written during a busy
// period is recorded as well and starts the period afresh.
void MailboxModel::Start(uint32_t command) {
  MailboxCommandRecord record;
  // Removes the fixed code bits and keeps the eight bits from bit 12 up: 0x000410A6 leaves 0x1000,
  // which is sub-command 1. Bit 18 belongs to the fixed code, so it does not show up in the
  // result.
  record.sub_command = static_cast<uint8_t>((command & ~kCommandCode) >> 12);
  for (uint32_t i = 0; i < 4; ++i) record.input[i] = regs_.Peek(kInput + 4 * i, pei::Width::k32);
  commands_.push_back(record);
  const bool discovery = record.sub_command == 1;
  const uint32_t output[4] = {discovery ? static_cast<uint32_t>(config_.discovery) : 0,
                              discovery ? static_cast<uint32_t>(config_.discovery >> 32) : 0, 0, 0};
  // All four outputs are rewritten, so a command other than discovery leaves zeros and not the
  // previous answer.
  for (uint32_t i = 0; i < 4; ++i) regs_.Poke(kOutput + 4 * i, pei::Width::k32, output[i]);
  started_ = true;
  polls_ = 0;
  start_ticks_ = Now(platform_);
}

namespace {
// Holds what lies outside the register bank; the register contents are kept by the bank's own Save
// and Restore.
struct MailboxState : DeviceState {
  std::vector<MailboxCommandRecord> commands;
  bool started = false;
  uint32_t polls = 0;
  uint64_t start_ticks = 0;
};
struct CrashLogFunctionState : DeviceState {
  // State of the PciFunction base, nested here because this class overrides the same pair of
  // methods.
  std::unique_ptr<DeviceState> config;
  std::optional<uint64_t> clear_ticks;
};
}  // namespace

std::unique_ptr<DeviceState> MailboxModel::SaveState() {
  auto s = std::make_unique<MailboxState>();
  regs_.Save();
  s->commands = commands_;
  s->started = started_;
  s->polls = polls_;
  s->start_ticks = start_ticks_;
  return s;
}

// The cast is unchecked: the state must come from SaveState of this same class. The tick count is
// restored as an absolute value, so the time left depends on the platform's timer at the next
// read.
void MailboxModel::RestoreState(const DeviceState& state) {
  const auto& s = static_cast<const MailboxState&>(state);
  regs_.Restore();
  commands_ = s.commands;
  started_ = s.started;
  polls_ = s.polls;
  start_ticks_ = s.start_ticks;
}

// --- Devices and the window ------------------------------------------------------------

namespace {

enum : uint16_t { kControlHook = 1 };

// A crash-log device's configuration space: vendor id, command register (I/O and
// memory decode writable) and the memory BAR at 0x10 or 0x14.
RegisterLayout ConfigLayout(uint32_t bar) {
  RegisterLayout l(0x1000);
  l.Add(Register::At(0x00, pei::Width::k16).Reset(kCrashLogVendorId).ReadOnly());
  // Bits 1 and 2 can be changed by software; Decodes looks at bit 1.
  l.Add(Register::At(0x04, pei::Width::k16).WriteMask(0x0006));
  l.Add(Register::At(bar, pei::Width::k32).WriteMask(0xFFFFFFF0));
  return l;
}

// Both layouts have static storage, so they outlive the functions using them. The constructor
// calls this while initializing its base, so a wrong BAR offset throws before the rest of the
// object is built.
const RegisterLayout& ConfigLayoutFor(uint32_t bar) {
  static const RegisterLayout at_10 = ConfigLayout(0x10);
  static const RegisterLayout at_14 = ConfigLayout(0x14);
  if (bar != 0x10 && bar != 0x14) {
    throw std::logic_error("crash-log device: a BAR at 0x10 or 0x14, not " + std::to_string(bar));
  }
  return bar == 0x10 ? at_10 : at_14;
}

// Record memory as the window shows it: plain bytes, and for the capability device the
// control dword whose bit 31 clears a set time after it was written.
const RegisterLayout& MemoryLayout(bool control) {
  static const RegisterLayout plain(kCrashLogWindowSize);
  static const RegisterLayout with_control = [] {
    RegisterLayout l(kCrashLogWindowSize);
    l.Add(Register::At(kCrashLogControlOffset, pei::Width::k32).Hook(kControlHook));
    return l;
  }();
  return control ? with_control : plain;
}

}  // namespace

// The image is kept twice: initial_ stays as given for the report, while memory_ takes the writes
// made through the window. Only the function at the capability location gets a control register.
CrashLogFunction::CrashLogFunction(PciLocation location, uint32_t bar, std::vector<uint8_t> memory,
                                   uint32_t clear_us)
    : PciFunction(location, ConfigLayoutFor(bar)),
      bar_(bar),
      initial_(std::move(memory)),
      memory_(MemoryLayout(location == kCapabilityCrashLogLocation)),
      clear_us_(clear_us) {
  memory_.PokeBytes(0, initial_);
  memory_.Bind(
      kControlHook,
      [this](const RegisterWrite& w) {
        // A write that begins at another byte of the dword does not start the timer. Another write
        // with bit 31 set restarts it.
        if (w.access_offset == kCrashLogControlOffset && (w.value >> 31) != 0) {
          clear_ticks_ = Now(platform_);
        }
        return w.value;
      },
      [this](const Register&, uint32_t current) {
        // The clearing happens on the first read after the delay, and the cleared value is stored
        // so that it lasts. With clear_us at 0, the very next read shows bit 31 clear. A bit 31
        // that came with the initial image has no start time and stays set.
        if (clear_ticks_ && MicrosecondsSince(platform_, *clear_ticks_) >= clear_us_) {
          current &= 0x7FFFFFFF;
          memory_.Poke(kCrashLogControlOffset, pei::Width::k32, current);
          clear_ticks_.reset();
        }
        return current;
      });
}

// The base class state is saved along with the record memory, so the BAR and decode bit return
// together with the contents they expose.
std::unique_ptr<DeviceState> CrashLogFunction::SaveState() {
  auto s = std::make_unique<CrashLogFunctionState>();
  s->config = PciFunction::SaveState();
  memory_.Save();
  s->clear_ticks = clear_ticks_;
  return s;
}

void CrashLogFunction::RestoreState(const DeviceState& state) {
  const auto& s = static_cast<const CrashLogFunctionState&>(state);
  PciFunction::RestoreState(*s.config);
  memory_.Restore();
  clear_ticks_ = s.clear_ticks;
}

// Reads the live configuration space, so moving the BAR or switching decode off takes effect on
// the next access. The low four BAR bits are ignored in the comparison.
bool CrashLogFunction::Decodes(uint32_t base) const {
  return (config().Peek(bar_, pei::Width::k32) & ~0xFu) == base &&
         (config().Peek(0x04, pei::Width::k16) & 0x2) != 0;
}

uint32_t CrashLogFunction::ReadMemory(uint32_t offset, pei::Width w) {
  return static_cast<uint32_t>(memory_.Read(offset, w));
}

void CrashLogFunction::WriteMemory(uint32_t offset, pei::Width w, uint32_t value) {
  const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(w), 4);
  // Drops a write that would cross the end of the window: a dword at 0xFFFFE would end at
  // 0x100002. The sum is taken in 64 bits so that a large offset cannot wrap past the check.
  if (uint64_t{offset} + n > kCrashLogWindowSize) return;
  memory_.Write(offset, w, value);
}

// Either pointer may be null when the scenario lacks that device. The window does not own them.
CrashLogWindowModel::CrashLogWindowModel(CrashLogFunction* mailbox_device,
                                         CrashLogFunction* capability_device)
    : devices_{mailbox_device, capability_device} {}

// The models go with the platform that owns the window.
CrashLogWindowModel::~CrashLogWindowModel() { Registry().erase(platform_); }

// Worked out afresh for each access and not cached, because software can reprogram the BARs at any
// time.
CrashLogFunction* CrashLogWindowModel::Decoder() const {
  CrashLogFunction* found = nullptr;
  for (CrashLogFunction* d : devices_) {
    if (d == nullptr || !d->Decodes(kCrashLogWindow)) continue;
    if (found != nullptr) return nullptr;  // two devices at one address: nobody answers
    found = d;
  }
  return found;
}

// A 64-bit read gets all ones even when a device decodes the window; the write path likewise drops
// 64-bit writes.
uint64_t CrashLogWindowModel::MmioRead(uint32_t address, pei::Width w) {
  CrashLogFunction* d = Decoder();
  if (d == nullptr || w == pei::Width::k64) return AllOnes(w);
  return d->ReadMemory(address - kCrashLogWindow, w);
}

void CrashLogWindowModel::MmioWrite(uint32_t address, pei::Width w, uint64_t value) {
  CrashLogFunction* d = Decoder();
  if (d != nullptr && w != pei::Width::k64) {
    d->WriteMemory(address - kCrashLogWindow, w, static_cast<uint32_t>(value));
  }
}

// --- Layout from the scenario -------------------------------------------------------------

std::vector<uint8_t> MailboxDeviceMemory(const Scenario::Mailbox& given) {
  std::vector<uint8_t> bytes;
  for (const Scenario::CrashLogBlock& r : given.records) Place(bytes, r);
  if (given.table) {
    // The table is a count followed by one descriptor per record, offset in the low half and
    // dwords in the high half. With the table at 0x40, a record of 2 dwords at 0x100 gives
    // 0x00020100 at 0x44.
    Put32(bytes, *given.table, static_cast<uint32_t>(given.records.size()));
    for (size_t i = 0; i < given.records.size(); ++i) {
      const Scenario::CrashLogBlock& r = given.records[i];
      Put32(bytes, *given.table + 4 * (i + 1), (r.offset & 0xFFFF) | r.Dwords() << 16);
    }
  }
  for (const Scenario::CrashLogBlock& b : given.memory) Place(bytes, b);
  return bytes;
}

std::vector<uint8_t> CapabilityDeviceMemory(const Scenario::CrashLog& given) {
  // Reserves three table slots of 8 bytes, so a region not given reads as offset 0 and size 0. A
  // region at 0x1000 with 16 bytes in the first slot stores 0x1000 at 0x6040 and 4 at 0x6044.
  std::vector<uint8_t> bytes(kCrashLogRegionTableOffset + 24, 0);
  for (size_t i = 0; i < given.regions.size(); ++i) {
    const Scenario::CrashLogBlock& r = given.regions[i];
    Place(bytes, r);
    Put32(bytes, kCrashLogRegionTableOffset + 8 * i, r.offset);
    Put32(bytes, kCrashLogRegionTableOffset + 8 * i + 4, r.Dwords());
  }
  for (const Scenario::CrashLogBlock& b : given.memory) Place(bytes, b);
  return bytes;
}

void LayOutCapabilities(const Scenario::CrashLog& given, RegisterBank& config) {
  std::vector<Scenario::Dvsec> caps = given.capabilities;
  // An empty list still yields one capability, built from the Dvsec defaults.
  if (caps.empty()) caps.push_back(Scenario::Dvsec{});
  for (const Scenario::Dvsec& c : caps) {
    // Extended capability header: next offset from bit 20, version 1 from bit 16, id below. Next
    // 0x140 with id 1 gives 0x14010001.
    config.Poke(c.offset, pei::Width::k32, c.next << 20 | 1u << 16 | (c.id & 0xFFFF));
    config.Poke(c.offset + 8, pei::Width::k32, c.dvsec_id & 0xFFFF);
    // Without an explicit discovery value the dword holds the BAR index from the scenario.
    config.Poke(c.offset + 0xC, pei::Width::k32, c.discovery ? *c.discovery : given.bar);
  }
}

// The two functions must be added before the window, which takes their pointers. Refusals by the
// platform are turned into scenario errors that point at the key concerned.
void InstallCrashLog(const Scenario& sc, Platform& platform) {
  CrashLogModels models;
  MailboxConfig config;
  if (sc.mailbox) {
    config.discovery = sc.mailbox->discovery;
    config.busy_polls = sc.mailbox->busy_polls;
    config.busy_us = sc.mailbox->busy_us;
    config.stuck = sc.mailbox->stuck;
    config.error = sc.mailbox->error;
  }
  // The mailbox and window are installed even without a mailbox key, so an error about them needs
  // a substitute location.
  const SourceLoc mailbox_loc = sc.mailbox ? sc.mailbox->loc : SourceLoc{0, "mailbox"};
  try {
    models.mailbox =
        static_cast<MailboxModel*>(&platform.AddDevice(std::make_unique<MailboxModel>(config)));
  } catch (const PlatformError& e) {
    sc.Fail(mailbox_loc,
            std::string("expected a mailbox the platform can hold (") + e.what() + ")");
  }
  try {
    if (sc.mailbox && sc.mailbox->device) {
      models.mailbox_device = static_cast<CrashLogFunction*>(
          &platform.AddPciFunction(std::make_unique<CrashLogFunction>(
              kMailboxCrashLogLocation, 0x10, MailboxDeviceMemory(*sc.mailbox), 0)));
    }
  } catch (const PlatformError& e) {
    sc.Fail(mailbox_loc, std::string("expected a device the platform can hold (") + e.what() + ")");
  }
  if (sc.crashlog) {
    try {
      auto device = std::make_unique<CrashLogFunction>(
          kCapabilityCrashLogLocation, sc.crashlog->bar == 1 ? 0x14 : 0x10,
          CapabilityDeviceMemory(*sc.crashlog), sc.crashlog->clear_us);
      // Has to run while the device is still held here, before ownership moves to the platform.
      LayOutCapabilities(*sc.crashlog, device->config());
      models.capability_device =
          static_cast<CrashLogFunction*>(&platform.AddPciFunction(std::move(device)));
    } catch (const PlatformError& e) {
      sc.Fail(sc.crashlog->loc,
              std::string("expected a device the platform can hold (") + e.what() + ")");
    }
  }
  try {
    platform.AddDevice(
        std::make_unique<CrashLogWindowModel>(models.mailbox_device, models.capability_device));
  } catch (const PlatformError& e) {
    sc.Fail(mailbox_loc, std::string("expected the crash-log window free (") + e.what() + ")");
  }
  // Done last, so the registry lists a platform only once all its models are in place.
  Registry()[&platform] = models;
}

// An unregistered platform yields null pointers, which the report helpers check for.
CrashLogModels FindCrashLog(const Platform& platform) {
  auto it = Registry().find(&platform);
  return it == Registry().end() ? CrashLogModels{} : it->second;
}

// --- Report ----------------------------------------------------------------------------------

namespace {

struct DeviceRecord {
  uint32_t offset = 0;
  uint64_t bytes = 0;
};

// The valid records 0:20.2 describes, as many as `wanted`.
std::vector<DeviceRecord> MailboxRecords(const CrashLogModels& models, size_t wanted) {
  std::vector<DeviceRecord> out;
  if (models.mailbox == nullptr || models.mailbox_device == nullptr) return out;
  const uint64_t discovery = models.mailbox->config().discovery;
  const uint32_t d0 = static_cast<uint32_t>(discovery);
  const uint32_t table = static_cast<uint32_t>(discovery >> 48);
  const std::vector<uint8_t>& memory = models.mailbox_device->memory();
  const uint32_t format = (d0 >> 2) & 3;
  const uint64_t count = format == 0 ? 1 : Get32(memory, table);
  // The module stops where its pool runs out; a table longer than any pool is not read
  // to its end either.
  constexpr uint64_t kMaxDescriptors = 1u << 20;
  for (uint64_t index = 1; index <= count && index <= kMaxDescriptors && out.size() < wanted;
       ++index) {
    DeviceRecord r;
    if (format == 0) {
      // A size field of zero stands for 0x300 dwords, that is 0xC00 bytes.
      const uint32_t dwords = ((d0 >> 4) & 0xFFF) ? (d0 >> 4) & 0xFFF : 0x300;
      r = {d0 >> 16, (dwords * 4) & 0xFFFF};
    } else {
      const uint32_t descriptor = Get32(memory, table + 4 * index);
      r = {descriptor & 0xFFFF, ((descriptor >> 16) * 4) & 0xFFFF};
    }
    const uint32_t first = Get32(memory, r.offset);
    // A first dword of zero or with bit 31 set marks an invalid record. In first place it ends the
    // whole list; later ones are skipped and take no place in the result, so entries after them
    // move up.
    if (first == 0 || (first >> 31) != 0) {
      if (index == 1) break;
      continue;
    }
    out.push_back(r);
  }
  return out;
}

// Regions 1, 3 and 2 of 0:10.0's region table, as the HOB lists them (absent: size 0).
std::vector<DeviceRecord> CapabilityRegions(const CrashLogModels& models) {
  std::vector<DeviceRecord> out;
  if (models.capability_device == nullptr) return out;
  const std::vector<uint8_t>& memory = models.capability_device->memory();
  // The order matters because the report pairs entries with regions by position. Absent regions
  // keep their place for the same reason.
  for (uint32_t region : {0u, 2u, 1u}) {
    const uint32_t offset = Get32(memory, kCrashLogRegionTableOffset + 8 * region);
    const uint32_t dwords = Get32(memory, kCrashLogRegionTableOffset + 8 * region + 4);
    const bool present = Get32(memory, offset) != 0;
    out.push_back({present ? offset : 0, present ? uint64_t{dwords} * 4 : 0});
  }
  return out;
}

// A missing record or a different size is unequal before a byte is read. A zero size matches only
// with address zero, the form of an absent region. Record bytes past the end of the image count as
// zero, as in Get32.
bool CopyEquals(const Platform& platform, const CrashLogFunction* device, uint64_t address,
                uint32_t size, const DeviceRecord* record) {
  if (record == nullptr || device == nullptr || record->bytes != size) return false;
  if (size == 0) return address == 0;
  if (size > kMaxComparedCopy || address + size > 0x100000000ull) return false;
  const std::vector<uint8_t> copy = platform.Peek(static_cast<uint32_t>(address), size);
  const std::vector<uint8_t>& memory = device->memory();
  for (uint32_t i = 0; i < size; ++i) {
    const uint64_t at = uint64_t{record->offset} + i;
    if (copy[i] != (at < memory.size() ? memory[at] : 0)) return false;
  }
  return true;
}

}  // namespace

Json CrashLogReport(const Platform& platform) {
  const CrashLogModels models = FindCrashLog(platform);
  Json out = Json::array();
  for (const HobView& h : platform.Hobs()) {
    if (!h.guid || (*h.guid != kMailboxHobGuid && *h.guid != kCapabilityHobGuid)) continue;
    const bool mailbox = *h.guid == kMailboxHobGuid;
    // An entry takes 16 bytes: a little-endian 64-bit address, a 32-bit size, and four bytes that
    // are not examined. A trailing partial entry is ignored.
    const size_t count = h.data.size() / 16;
    const std::vector<DeviceRecord> records =
        mailbox ? MailboxRecords(models, count) : CapabilityRegions(models);
    const CrashLogFunction* device = mailbox ? models.mailbox_device : models.capability_device;
    Json entries = Json::array();
    for (size_t i = 0; i < count; ++i) {
      uint64_t address = 0;
      uint32_t size = 0;
      for (uint32_t b = 0; b < 8; ++b) address |= uint64_t{h.data[16 * i + b]} << (8 * b);
      for (uint32_t b = 0; b < 4; ++b) size |= uint32_t{h.data[16 * i + 8 + b]} << (8 * b);
      // Entries beyond the records found get no record and are reported as not equal.
      const DeviceRecord* record = i < records.size() ? &records[i] : nullptr;
      entries.push_back({{"address", HexText(address)},
                         {"size", size},
                         {"equals_record", CopyEquals(platform, device, address, size, record)}});
    }
    out.push_back({{"hob", mailbox ? "mailbox" : "capability"},
                   {"guid", GuidText(*h.guid)},
                   {"address", HexText(h.address)},
                   {"entries", std::move(entries)}});
  }
  return out;
}

}  // namespace sim
