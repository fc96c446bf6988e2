/*
 * Models the two trace hubs as PCI functions, each with a register window that answers at its BAR.
 * InstallTraceHubs turns each scenario entry into settings, builds the configuration-space
 * function, gives it to the platform, then adds a window device that keeps a plain pointer to that
 * function. The function owns the registers and counters, and the window device asks it on each
 * access whether the page decodes at that moment, so a BAR or command write takes effect at once.
 * The report at the end reads the same function back.
 */
#include "sim/trace_hub_device.h"

#include <memory>
#include <string>
#include <utility>

#include "sim/platform.h"

namespace sim {
namespace {

constexpr uint16_t kCommandBits = 0x0006;  // memory decode, bus master
constexpr uint16_t kMemoryDecode = 0x0002;

// The configuration space: ids, command, the two BAR dwords; nothing else answers.
const RegisterLayout& ConfigLayout() {
  // Built on the first call and kept until the program ends, so both hubs can share one layout.
  static const RegisterLayout layout = [] {
    RegisterLayout l(0x1000, 0, RegisterLayout::Unclaimed::kIgnored);
    l.Add(Register::At(0x00, pei::Width::k16).ReadOnly());
    l.Add(Register::At(0x02, pei::Width::k16).ReadOnly());
    l.Add(Register::At(kTraceHubCommand, pei::Width::k16).WriteMask(kCommandBits));
    // The type bits lie outside the write mask, so firmware cannot change them: writing 0xFFFFFFFF
    // reads back 0xFFF00004, which a BAR sizing probe takes as 1 MiB.
    l.Add(Register::At(kTraceHubBarLow, pei::Width::k32)
              .Reset(kTraceHubBarType)
              .WriteMask(kTraceHubBarAddressMask));
    l.Add(Register::At(kTraceHubBarHigh, pei::Width::k32));
    return l;
  }();
  return layout;
}

// The window's registers: plain storage but for the in-use flag word, which firmware
// reads and cannot change.
const RegisterLayout& WindowLayout() {
  static const RegisterLayout layout = [] {
    RegisterLayout l(kTraceHubWindowSize);
    l.Add(Register::At(kTraceHubInUse, pei::Width::k32).ReadOnly());
    return l;
  }();
  return layout;
}

PciLocation LocationOf(TraceHubKind kind) {
  return kind == TraceHubKind::kCpu ? kCpuTraceHubLocation : kPchTraceHubLocation;
}

}  // namespace

// Poke sets the ids and the flag word even though their registers are read-only to firmware. The
// command and BAR are masked here by hand; a bar of 0xFE500000 is stored as 0xFE500004 with a high
// dword of 0. None of this passes through ConfigWrite, so bar_writes_ starts empty.
TraceHubFunction::TraceHubFunction(TraceHubKind kind, const TraceHubSettings& s)
    : PciFunction(LocationOf(kind), ConfigLayout()), kind_(kind), window_(WindowLayout()) {
  config().Poke(0x00, pei::Width::k16, s.vendor_id);
  config().Poke(0x02, pei::Width::k16, s.device_id);
  config().Poke(kTraceHubCommand, pei::Width::k16, s.command & kCommandBits);
  config().Poke(kTraceHubBarLow, pei::Width::k32,
                (static_cast<uint32_t>(s.bar) & kTraceHubBarAddressMask) | kTraceHubBarType);
  config().Poke(kTraceHubBarHigh, pei::Width::k32, static_cast<uint32_t>(s.bar >> 32));
  for (const auto& [offset, value] : s.window) window_.Poke(offset, pei::Width::k32, value);
}

// The base class must store the value first, because the entry recorded below is read back from
// the register after masking.
void TraceHubFunction::ConfigWrite(uint32_t offset, pei::Width w, uint64_t value) {
  PciFunction::ConfigWrite(offset, w, value);
  const uint64_t end = uint64_t{offset} + static_cast<uint32_t>(w);
  // Tests for overlap, not an exact offset: a byte write at 0x13 ends at 0x14 and counts, while a
  // 16-bit write at 0x0E ends at 0x10 and does not. The entry is the whole dword even when one
  // byte was written.
  if (offset < kTraceHubBarLow + 4 && end > kTraceHubBarLow) {
    bar_writes_.push_back(config().Peek(kTraceHubBarLow, pei::Width::k32));
  }
}

namespace {
// Wraps the base class's own state and adds the counters. The window's contents are not in here.
struct TraceHubState : DeviceState {
  std::unique_ptr<DeviceState> config;
  uint64_t window_reads = 0;
  std::vector<uint32_t> bar_writes;
};
}  // namespace

std::unique_ptr<DeviceState> TraceHubFunction::SaveState() {
  auto s = std::make_unique<TraceHubState>();
  s->config = PciFunction::SaveState();
  // The bank keeps its saved copy inside itself, so the returned state alone does not carry the
  // window; RestoreState relies on the same bank.
  window_.Save();
  s->window_reads = window_reads_;
  s->bar_writes = bar_writes_;
  return s;
}

void TraceHubFunction::RestoreState(const DeviceState& state) {
  // The cast is unchecked: the state must come from this class's SaveState.
  const auto& s = static_cast<const TraceHubState&>(state);
  PciFunction::RestoreState(*s.config);
  window_.Restore();
  window_reads_ = s.window_reads;
  bar_writes_ = s.bar_writes;
}

uint16_t TraceHubFunction::command() const {
  return static_cast<uint16_t>(config().Peek(kTraceHubCommand, pei::Width::k16));
}

// The high dword is widened before the shift, since shifting a 32-bit value by 32 is undefined.
// High 1 and low 0xFE100004 give 0x1FE100000.
uint64_t TraceHubFunction::bar() const {
  return uint64_t{config().Peek(kTraceHubBarHigh, pei::Width::k32)} << 32 |
         (config().Peek(kTraceHubBarLow, pei::Width::k32) & kTraceHubBarAddressMask);
}

// Zero doubles as "not decoding", which is why a BAR of 0 counts as unset even with memory decode
// on.
uint32_t TraceHubFunction::DecodingWindow() const {
  const uint64_t address = bar();
  if ((command() & kMemoryDecode) == 0 || address == 0 || address > 0xFFFFFFFFull) return 0;
  return static_cast<uint32_t>(address);
}

// Without the check for page 0, a hub that decodes nowhere would match page 0, because
// DecodingWindow returns 0 then.
bool TraceHubFunction::Decodes(uint32_t page) const {
  return page != 0 && DecodingWindow() == page;
}

TraceHubWindowModel::TraceHubWindowModel(TraceHubFunction* hub, std::vector<uint32_t> pages)
    : hub_(hub), pages_(std::move(pages)), name_(std::string(hub->name()) + " trace hub") {}

std::string TraceHubWindowModel::name() const { return name_; }

// The claimed pages are fixed at construction and do not follow the BAR; Decodes picks which of
// them answers.
std::vector<MmioRange> TraceHubWindowModel::MmioRanges() const {
  std::vector<MmioRange> out;
  for (uint32_t page : pages_) out.push_back({page, kTraceHubWindowSize});
  return out;
}

// Splits the address into page and offset: 0xFE1000E0 gives page 0xFE100000 and offset 0xE0. The
// read is counted only after the page is known to decode, so all-ones answers leave window_reads
// alone.
uint64_t TraceHubWindowModel::MmioRead(uint32_t address, pei::Width w) {
  const uint32_t offset = address % kTraceHubWindowSize;
  if (!hub_->Decodes(address - offset)) return AllOnes(w);
  hub_->CountWindowRead();
  return hub_->window().Read(offset, w);
}

void TraceHubWindowModel::MmioWrite(uint32_t address, pei::Width w, uint64_t value) {
  const uint32_t offset = address % kTraceHubWindowSize;
  if (hub_->Decodes(address - offset)) hub_->window().Write(offset, w, value);
}

// The flag word is held back from the other window words so that `in_use` can be merged into it,
// whatever order the scenario lists them in.
TraceHubSettings TraceHubSettingsFor(TraceHubKind kind, const Scenario::TraceHub& given) {
  TraceHubSettings s;
  s.vendor_id = given.vendor_id.value_or(kTraceHubVendorId);
  // The simulator's own device ids: the device and function numbers.
  s.device_id = given.device_id.value_or(kind == TraceHubKind::kCpu ? 0x0900 : 0x1F07);
  s.command = given.command;
  s.bar = given.bar;
  uint32_t in_use_word = 0;
  for (const auto& [offset, value] : given.window) {
    if (offset == kTraceHubInUse) {
      in_use_word = value;
    } else {
      s.window.emplace_back(offset, value);
    }
  }
  // An explicit `in_use` overrides bit 24 only: a given word of 0x01000005 with `in_use: false`
  // becomes 0x00000005. When it is not given, the word stands as it is.
  if (given.in_use)
    in_use_word =
        *given.in_use ? in_use_word | kTraceHubInUseBit : in_use_word & ~kTraceHubInUseBit;
  s.window.emplace_back(kTraceHubInUse, in_use_word);
  return s;
}

void InstallTraceHubs(const Scenario& sc, Platform& platform) {
  for (TraceHubKind kind : {TraceHubKind::kCpu, TraceHubKind::kPch}) {
    const std::optional<Scenario::TraceHub>& given =
        kind == TraceHubKind::kCpu ? sc.cpu_trace_hub : sc.pch_trace_hub;
    if (!given) continue;
    auto function = std::make_unique<TraceHubFunction>(kind, TraceHubSettingsFor(kind, *given));
    // Taken before the move below hands ownership to the platform; the window device and the
    // report code use the function through such plain pointers.
    TraceHubFunction* hub = function.get();
    std::vector<uint32_t> pages = {hub->fixed_window()};
    // A BAR equal to the fixed window would claim the same page twice, and one above 4 GiB cannot
    // be a 32-bit page, so neither adds a second range.
    if (given->bar != 0 && given->bar <= 0xFFFFFFFFull && given->bar != hub->fixed_window()) {
      pages.push_back(static_cast<uint32_t>(given->bar));
    }
    try {
      platform.AddPciFunction(std::move(function));
    } catch (const PlatformError& e) {
      sc.Fail(given->loc,
              std::string("expected a device the platform can hold (") + e.what() + ")");
    }
    // Caught apart from the function's own failure so that the error points at the `bar` key
    // rather than the whole entry.
    try {
      platform.AddDevice(std::make_unique<TraceHubWindowModel>(hub, std::move(pages)));
    } catch (const PlatformError& e) {
      sc.Fail(given->bar_loc,
              std::string("expected a register window the platform can place (") + e.what() + ")");
    }
  }
}

// The cast also yields null for a plain `pci` function placed at the same location, so callers see
// only modelled hubs.
const TraceHubFunction* FindTraceHub(const Platform& platform, TraceHubKind kind) {
  return dynamic_cast<const TraceHubFunction*>(platform.FindPciFunction(LocationOf(kind)));
}

// Registers are read with Peek and not through the window device, so writing the report does not
// raise window_reads.
void WriteTraceHubsSection(JsonWriter& w, const Platform& platform) {
  w.BeginObject();
  for (TraceHubKind kind : {TraceHubKind::kCpu, TraceHubKind::kPch}) {
    const TraceHubFunction* hub = FindTraceHub(platform, kind);
    w.Key(kind == TraceHubKind::kCpu ? "cpu" : "pch");
    if (hub == nullptr) {
      w.Null();
      continue;
    }
    w.BeginObject();
    w.Key("function").String(hub->location().ToString());
    w.Key("vendor_id").Hex(hub->config().Peek(0x00, pei::Width::k16));
    w.Key("device_id").Hex(hub->config().Peek(0x02, pei::Width::k16));
    w.Key("command").Hex(hub->command());
    w.Key("bar").Hex(hub->bar());
    const uint32_t window = hub->DecodingWindow();
    if (window != 0) {
      w.Key("window").Hex(window);
    } else {
      w.Key("window").Null();
    }
    w.Key("in_use").Bool(
        (hub->window().Peek(kTraceHubInUse, pei::Width::k32) & kTraceHubInUseBit) != 0);
    w.Key("window_reads").Uint(hub->window_reads());
    w.Key("bar_writes").BeginArray();
    // Entries are stored with the type bits; they are masked off here, so 0xFAD00004 is reported
    // as 0xFAD00000.
    for (uint32_t v : hub->bar_writes()) w.Hex(v & kTraceHubBarAddressMask);
    w.EndArray();
    w.EndObject();
  }
  w.EndObject();
}

}  // namespace sim
