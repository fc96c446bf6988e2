/*
 * Models the GPIO communities of a PCH series as one register bank that MMIO and sideband messages
 * both reach. A layout built once per series says where each register sits and what locks it; each
 * model holds its own bank of values over that shared layout. Host accesses go through the bank's
 * Read and Write, which apply the register rules, while Pad, SetPad and the lock opcode use Peek
 * and Poke to get at the state directly. A registry maps platforms to their models for later
 * lookup. ConfigureGpio installs the model first, then applies the scenario's pads and places its
 * tables.
 */
#include "sim/gpio_community.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>

#include "sim/format.h"
#include "sim/platform.h"

namespace sim {
namespace {

// Each port takes one window of this size, both in the address space and in the bank.
constexpr uint32_t kBankSize = 0x10000;
constexpr uint8_t kOpLock = 0x13;
constexpr uint8_t kOpPcrRead = 0x06;
constexpr uint8_t kOpPcrWrite = 0x07;
constexpr uint8_t kResponseOk = 0;
constexpr uint8_t kResponseUnsuccessful = 1;

// Models by the platform they joined, so that the report can find the GPIO state.
// Platforms live on several threads at once (a sweep's workers): every use of the
// registry holds its mutex.
std::map<const Platform*, GpioModel*>& Registry() {
  // Built on first use, which the language makes thread-safe; the mutex is still needed for the
  // map's contents.
  static std::map<const Platform*, GpioModel*> registry;
  return registry;
}
std::mutex& RegistryMutex() {
  static std::mutex mutex;
  return mutex;
}

constexpr uint32_t kPcrWindow = 0xFD000000;

// Port 0x6A gives 0xFD6A0000. Attach relies on the port sitting in bits 16-23 to get it back from
// a base.
uint32_t PcrBase(uint8_t port) { return kPcrWindow | uint32_t{port} << 16; }

// Pad ids: pad number in bits 0-8, group index in bits 16-20, chip nibble in 24-27.
uint32_t PadNumber(uint32_t pad) { return pad & 0x1FF; }
uint32_t PadGroup(uint32_t pad) { return (pad >> 16) & 0x1F; }
uint32_t PadChip(uint32_t pad) { return (pad >> 24) & 0xF; }

}  // namespace

bool operator==(const GpioPadState& a, const GpioPadState& b) {
  for (int d = 0; d < 4; ++d) {
    if (a.config[d] != b.config[d]) return false;
  }
  return a.ownership == b.ownership && a.host_sw_own == b.host_sw_own &&
         a.config_lock == b.config_lock && a.tx_lock == b.tx_lock;
}

// Sets dword 0 alone; the other fields keep the defaults of GpioPadState.
GpioPadState GpioResetPad() {
  GpioPadState s;
  s.config[0] = kGpioResetConfig0;
  return s;
}

// Every kind but kSeriesB maps to series A, kAbsent included, so callers must rule out an absent
// PCH first, as ConfigureGpio does.
const GpioSeries& GpioSeriesOf(PchKind kind) {
  return kind == PchKind::kSeriesB ? kGpioSeriesB : kGpioSeriesA;
}

// --- The register layout of a series ------------------------------------------------

namespace {

// What a register is, in its tag: the kind, the group and a dword or pad number.
enum class GpioRegister : uint8_t {
  // Starts at 1 so that a zero kind can mean "no register", which HandleSideband uses for holes in
  // the layout.
  kOwnership = 1,
  kHostSwOwnership,
  kStatus,
  kEnable,
  kConfigLock,
  kTxLock,
  kPadConfig,
};

// Kind in bits 24-31, group in 16-23, index in 0-15: the configuration of pad 5 in group 2 is
// 0x07020005. KindOf, GroupOf and IndexOf undo this and must change with it.
uint32_t GpioTag(GpioRegister kind, uint32_t group, uint32_t index) {
  return uint32_t{static_cast<uint8_t>(kind)} << 24 | (group & 0xFF) << 16 | (index & 0xFFFF);
}
GpioRegister KindOf(const Register& r) { return static_cast<GpioRegister>(r.tag >> 24); }
uint32_t GroupOf(const Register& r) { return (r.tag >> 16) & 0xFF; }
uint32_t IndexOf(const Register& r) { return r.tag & 0xFFFF; }

}  // namespace

// Everything about a series' communities that does not change from run to run.
struct GpioModel::Communities {
  explicit Communities(const GpioSeries& series);

  const GpioSeries& series;
  uint8_t first_port = 0xFF;
  uint8_t last_port = 0;
  bool has_port[256] = {};
  std::vector<MmioRange> ranges;  // one 64 KiB window per port, in port order
  RegisterLayout layout;

  static uint32_t BankSize(const GpioSeries& series);
  static const Communities& Of(const GpioSeries& series);
};

// Spans the lowest to the highest port, gaps included, so that an offset follows from the port by
// subtraction: ports 0x6A to 0x6E need five windows, 0x50000 bytes. It is static because the
// layout needs its size before the constructor body has found the ports.
uint32_t GpioModel::Communities::BankSize(const GpioSeries& series) {
  uint8_t first = 0xFF, last = 0;
  for (uint32_t g = 0; g < series.count; ++g) {
    first = std::min(first, series.rows[g].port);
    last = std::max(last, series.rows[g].port);
  }
  return series.count == 0 ? 0 : (last - first + 1u) * kBankSize;
}

GpioModel::Communities::Communities(const GpioSeries& s) : series(s), layout(BankSize(s)) {
  for (uint32_t g = 0; g < s.count; ++g) {
    first_port = std::min(first_port, s.rows[g].port);
    last_port = std::max(last_port, s.rows[g].port);
    has_port[s.rows[g].port] = true;
  }
  // Scanning the flags rather than the groups gives one range per port, in ascending order, even
  // where several groups share a port.
  for (uint32_t port = 0; port < 256; ++port) {
    if (has_port[port]) ranges.push_back({PcrBase(static_cast<uint8_t>(port)), kBankSize});
  }
  auto add = [this](uint32_t base, uint32_t offset, Register r) {
    r.offset = base + offset;
    layout.Add(r);
  };
  using Kind = GpioRegister;
  for (uint32_t g = 0; g < s.count; ++g) {
    const GpioGroup& row = s.rows[g];
    const uint32_t base = uint32_t{static_cast<uint8_t>(row.port - first_port)} * kBankSize;
    const auto reg = [](Kind kind, uint32_t group, uint32_t index) {
      return Register::At(0, pei::Width::k32).Tag(GpioTag(kind, group, index));
    };
    // Ownership takes four bits per pad, eight pads to a dword, rounded up: 25 pads need 4 dwords.
    for (uint32_t i = 0; i < (row.pad_count + 7u) / 8; ++i) {
      add(base, row.ownership + 4 * i, reg(Kind::kOwnership, g, i).ReadOnly());
    }
    for (uint32_t n = 0; n < row.Dwords(); ++n) {
      add(base, row.host_sw_ownership + 4 * n, reg(Kind::kHostSwOwnership, g, n));
      for (uint16_t status :
           {row.interrupt_status, row.gpe_status, row.smi_status, row.nmi_status}) {
        // A group may lack some of these registers; the marker value must be skipped or it would
        // be added as an offset.
        if (status != kGpioNoRegister) {
          add(base, status + 4 * n, reg(Kind::kStatus, g, n).WriteOneToClear());
        }
      }
      for (uint16_t enable : {row.gpe_enable, row.smi_enable, row.nmi_enable}) {
        if (enable != kGpioNoRegister) add(base, enable + 4 * n, reg(Kind::kEnable, g, n));
      }
      // Host writes never reach the locks; sideband opcode 0x13 does.
      add(base, row.pad_config_lock + 8 * n, reg(Kind::kConfigLock, g, n).ReadOnly());
      // Lock dwords for successive sets of 32 pads lie 8 bytes apart, not 4. LockBit and
      // SetLockBit use the same stride.
      add(base, row.tx_state_lock + 8 * n, reg(Kind::kTxLock, g, n).ReadOnly());
    }
    for (uint32_t p = 0; p < row.pad_count; ++p) {
      // Pad 37 is guarded by bit 5 of the second lock dword, 8 bytes past the first.
      const uint32_t config_lock = base + row.pad_config_lock + 8 * (p / 32);
      const uint32_t tx_lock = base + row.tx_state_lock + 8 * (p / 32);
      const auto bit = static_cast<uint8_t>(p % 32);
      // The configuration lock guards every bit but the transmit state (bit 0 of
      // dword 0), which only the transmit lock guards.
      add(base, row.pad_config_base + 16 * p,
          reg(Kind::kPadConfig, g, p)
              .Reset(kGpioResetConfig0)
              .LockedBy(config_lock, bit, ~1u)
              .LockedBy(tx_lock, bit, 1u));
      // The remaining dwords hold no transmit state, so the configuration lock covers all their
      // bits.
      for (uint32_t d = 1; d < 4; ++d) {
        add(base, row.pad_config_base + 16 * p + 4 * d,
            reg(Kind::kPadConfig, g, p).LockedBy(config_lock, bit, ~0u));
      }
    }
  }
}

// Matches by address, not content: a copy of a series table throws. Both layouts are built on the
// first call and then shared by all models, hence const.
const GpioModel::Communities& GpioModel::Communities::Of(const GpioSeries& series) {
  static const Communities a(kGpioSeriesA);
  static const Communities b(kGpioSeriesB);
  if (&series == &kGpioSeriesA) return a;
  if (&series == &kGpioSeriesB) return b;
  throw std::logic_error(std::string("gpio: no communities for series ") + series.name);
}

// --- The model ---------------------------------------------------------------------------

GpioModel::GpioModel(const GpioSeries& series)
    : table_(series), communities_(Communities::Of(series)), bank_(communities_.layout) {
  // The callback captures this, so the model must stay at its address while the bank lives.
  bank_.OnRefused([this](const RegisterWrite& w) { Refused(w); });
}

// Entries are keyed by platform, so the search goes by value and removes each one that points
// here; otherwise FindGpio could return a dead model.
GpioModel::~GpioModel() {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  auto& registry = Registry();
  for (auto it = registry.begin(); it != registry.end();) {
    it = it->second == this ? registry.erase(it) : std::next(it);
  }
}

std::vector<MmioRange> GpioModel::MmioRanges() const { return communities_.ranges; }

// Keeps pointers to the platform and its log, so both must outlive their use here. Until this
// runs, log_ is what Refused and HandleSideband test before logging.
void GpioModel::Attach(Platform& platform) {
  platform_ = &platform;
  log_ = &platform.log();
  {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    Registry()[&platform] = this;
  }
  // Without a bridge the pads are still reachable by MMIO.
  if (SidebandBridge* bridge = platform.sideband()) {
    for (const MmioRange& r : communities_.ranges) {
      // The cast drops the window's top byte: 0xFD6A0000 becomes 0xFD6A, then port 0x6A.
      bridge->RegisterPort(static_cast<uint8_t>(r.base >> 16),
                           [this](SidebandMessage& m) { return HandleSideband(m); });
    }
  }
}

bool GpioModel::HasPort(uint8_t port) const { return communities_.has_port[port]; }

// Needs a port that HasPort accepts; the callers check first, since any other port would map to an
// unrelated or missing part of the bank.
uint32_t GpioModel::BankOffset(uint8_t port, uint32_t offset) const {
  return uint32_t{static_cast<uint8_t>(port - communities_.first_port)} * kBankSize +
         (offset & 0xFFFF);
}

// Rounds the offset down to a dword. An unknown port reads as all ones, and PokeAt ignores writes
// to one.
uint32_t GpioModel::PeekAt(uint8_t port, uint32_t offset) const {
  return HasPort(port) ? bank_.Peek(BankOffset(port, offset & ~3u), pei::Width::k32) : 0xFFFFFFFF;
}

void GpioModel::PokeAt(uint8_t port, uint32_t offset, uint32_t value) {
  if (HasPort(port)) bank_.Poke(BankOffset(port, offset & ~3u), pei::Width::k32, value);
}

uint32_t GpioModel::Peek(uint8_t port, uint32_t offset) const { return PeekAt(port, offset); }
void GpioModel::Poke(uint8_t port, uint32_t offset, uint32_t value) { PokeAt(port, offset, value); }

uint64_t GpioModel::MmioRead(uint32_t address, pei::Width w) {
  // The bank starts at the first port's window, so subtracting that base gives the bank offset for
  // every port.
  return bank_.Read(address - PcrBase(communities_.first_port), w);
}

void GpioModel::MmioWrite(uint32_t address, pei::Width w, uint64_t value) {
  // Set before the write so that Refused can log which path the access took.
  via_ = "pcr";
  bank_.Write(address - PcrBase(communities_.first_port), w, value);
}

// Logs a refused write when it would have mattered. Lock registers are reported even if the value
// is unchanged; ownership and pad configuration are reported when a protected bit would have
// changed, so a driver rewriting the same value stays silent.
void GpioModel::Refused(const RegisterWrite& w) {
  if (log_ == nullptr) return;
  // The value the write would have left, with bytes outside its lanes kept: old 0x11223344, lanes
  // 0xFF00 and written 0xAA00 give 0x1122AA44.
  const uint32_t merged = (w.old_value & ~w.lanes) | (w.written & w.lanes);
  const char* reason = nullptr;
  const GpioRegister kind = KindOf(*w.reg);
  if (kind == GpioRegister::kOwnership && merged != w.old_value) {
    reason = "pad ownership is not writable by the host";
  } else if (kind == GpioRegister::kConfigLock || kind == GpioRegister::kTxLock) {
    reason = "lock registers change only by sideband message";
  } else if (kind == GpioRegister::kPadConfig && ((merged ^ w.old_value) & w.locked) != 0) {
    // Any locked bit above bit 0 means the configuration lock is set, so with both locks set that
    // one is named.
    reason = (w.locked & ~1u) != 0 ? "pad configuration locked" : "transmit state locked";
  }
  if (reason == nullptr) return;
  log_->Add("gpio_write_ignored")
      .Hex("port", communities_.first_port + w.reg->offset / kBankSize)
      .Hex("offset", w.reg->offset % kBankSize)
      .Hex("value", w.written & w.lanes)
      .Dec("group", GroupOf(*w.reg))
      .Text("via", via_)
      .Text("reason", reason);
}

// Answers a message for one of this model's ports. Refusals are logged and return the unsuccessful
// response, leaving the bank as it was.
uint8_t GpioModel::HandleSideband(SidebandMessage& m) {
  const uint32_t offset = static_cast<uint32_t>(m.offset);
  // Bounds are tested on m.offset itself, not the narrowed copy, so a large offset cannot wrap
  // into the bank. Unaligned offsets are refused here, where PeekAt would round them down.
  const bool in_bank = m.offset < kBankSize && HasPort(m.port) && (offset & 3) == 0;
  auto refuse = [&](const char* reason) {
    if (log_ != nullptr) {
      log_->Add("gpio_sideband_refused")
          .Hex("port", m.port)
          .Hex("offset", m.offset)
          .Hex("opcode", m.opcode)
          .Text("reason", reason);
    }
    return kResponseUnsuccessful;
  };
  if (!in_bank) return refuse("no register at this offset");
  switch (m.opcode) {
    case kOpLock: {
      const Register* reg = bank_.layout().Find(BankOffset(m.port, offset));
      const GpioRegister kind = reg != nullptr ? KindOf(*reg) : GpioRegister{};
      if (kind != GpioRegister::kConfigLock && kind != GpioRegister::kTxLock) {
        return refuse("not a lock register");
      }
      // Poke, because the layout marks lock registers read-only and Write would refuse them. The
      // data replaces the whole dword, the bits of up to 32 pads at once.
      bank_.Poke(reg->offset, pei::Width::k32, m.data);
      if (log_ != nullptr) {
        log_->Add("gpio_lock")
            .Hex("port", m.port)
            .Hex("offset", offset)
            .Dec("group", GroupOf(*reg))
            .Dec("dword", IndexOf(*reg))
            .Text("lock", kind == GpioRegister::kConfigLock ? "config" : "tx")
            .Hex("value", m.data);
      }
      return kResponseOk;
    }
    case kOpPcrRead:
      m.data = PeekAt(m.port, offset);
      return kResponseOk;
    case kOpPcrWrite:
      via_ = "sideband";
      // Write rather than Poke, so read-only and locked bits are protected just as for an MMIO
      // write. The path name is put back afterwards.
      bank_.Write(BankOffset(m.port, offset), pei::Width::k32, m.data);
      via_ = "pcr";
      return kResponseOk;
    default:
      return refuse("opcode not handled by the GPIO communities");
  }
}

bool GpioModel::HasPad(uint32_t g, uint32_t pad) const {
  return g < table_.count && pad < table_.rows[g].pad_count;
}

// Field is the offset of the group's first lock dword. The group and pad must have passed HasPad,
// since the row is indexed unchecked.
bool GpioModel::LockBit(uint16_t field, uint32_t g, uint32_t pad) const {
  const uint8_t port = table_.rows[g].port;
  return (PeekAt(port, field + 8 * (pad >> 5)) >> (pad & 31)) & 1;
}

void GpioModel::SetLockBit(uint16_t field, uint32_t g, uint32_t pad, bool set) {
  const uint8_t port = table_.rows[g].port;
  const uint32_t word = PeekAt(port, field + 8 * (pad >> 5));
  const uint32_t bit = 1u << (pad & 31);
  PokeAt(port, field + 8 * (pad >> 5), set ? word | bit : word & ~bit);
}

// Gathers a pad's state from the registers on each call, so host writes show up at once. A pad
// that does not exist gives a default GpioPadState, with no sign of the error.
GpioPadState GpioModel::Pad(uint32_t g, uint32_t pad) const {
  GpioPadState s;
  if (!HasPad(g, pad)) return s;
  const GpioGroup& row = table_.rows[g];
  const uint8_t port = row.port;
  for (uint32_t d = 0; d < 4; ++d)
    s.config[d] = PeekAt(port, row.pad_config_base + 16 * pad + 4 * d);
  // Pad 13 is in the second dword at bits 20-23, of which the lower two are the owner.
  s.ownership = (PeekAt(port, row.ownership + 4 * (pad >> 3)) >> (4 * (pad & 7))) & 3;
  s.host_sw_own = (PeekAt(port, row.host_sw_ownership + 4 * (pad >> 5)) >> (pad & 31)) & 1;
  s.config_lock = LockBit(row.pad_config_lock, g, pad);
  s.tx_lock = LockBit(row.tx_state_lock, g, pad);
  return s;
}

// The inverse of Pad, done with pokes so that neither read-only registers nor locks already set
// get in the way. A pad that does not exist is ignored.
void GpioModel::SetPad(uint32_t g, uint32_t pad, const GpioPadState& s) {
  if (!HasPad(g, pad)) return;
  const GpioGroup& row = table_.rows[g];
  const uint8_t port = row.port;
  for (uint32_t d = 0; d < 4; ++d)
    PokeAt(port, row.pad_config_base + 16 * pad + 4 * d, s.config[d]);
  const uint32_t own_at = row.ownership + 4 * (pad >> 3);
  const uint32_t own = PeekAt(port, own_at);
  // Clears and sets this pad's two bits alone; the dword also holds the owners of seven other
  // pads.
  PokeAt(port, own_at,
         (own & ~(3u << (4 * (pad & 7)))) | (uint32_t{s.ownership} & 3) << (4 * (pad & 7)));
  const uint32_t host_at = row.host_sw_ownership + 4 * (pad >> 5);
  const uint32_t host = PeekAt(port, host_at);
  PokeAt(port, host_at, s.host_sw_own ? host | 1u << (pad & 31) : host & ~(1u << (pad & 31)));
  SetLockBit(row.pad_config_lock, g, pad, s.config_lock);
  SetLockBit(row.tx_state_lock, g, pad, s.tx_lock);
}

// The platform takes ownership of the model. The downcast holds because the device handed over is
// a GpioModel.
GpioModel& InstallGpio(Platform& platform, PchKind kind) {
  Device& d = platform.AddDevice(std::make_unique<GpioModel>(GpioSeriesOf(kind)));
  return static_cast<GpioModel&>(d);
}

// Null when no model has joined the platform. The mutex covers the lookup, not the use of the
// result, so the caller must keep the model alive.
GpioModel* FindGpio(const Platform& platform) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  auto& registry = Registry();
  auto it = registry.find(&platform);
  return it == registry.end() ? nullptr : it->second;
}

// --- Scenario -----------------------------------------------------------------------

namespace {

std::string SeriesName(const GpioSeries& t) { return std::string("series ") + t.name; }

// The group row a scenario entry names, or a ScenarioError.
uint32_t CheckedGroup(const Scenario& sc, const Scenario::GpioPad& entry, const GpioSeries& t) {
  // A whole-group entry names its group directly and has no chip nibble to check. Later code
  // indexes the rows with this result, so it relies on Fail not returning.
  const uint32_t g = entry.whole_group ? entry.group : PadGroup(entry.pad);
  // The mask is the complement of the three id fields, so a stray bit is reported as such before
  // the chip, group and pad number are judged.
  if (entry.whole_group || (entry.pad & 0xF0E0FE00u) == 0) {
    if (!entry.whole_group && PadChip(entry.pad) != t.chip) {
      sc.Fail(entry.loc, "expected a pad of " + SeriesName(t) + " (chip nibble " +
                             std::to_string(t.chip) + "): " + HexText(entry.pad) + " has chip nibble " +
                             std::to_string(PadChip(entry.pad)));
    }
  } else {
    sc.Fail(entry.loc,
            "expected a pad id (pad number in bits 0-8, group index in bits 16-20, chip "
            "nibble in bits 24-27): " +
                HexText(entry.pad) + " sets other bits");
  }
  if (g >= t.count) {
    sc.Fail(entry.loc, "expected a group of " + SeriesName(t) + " (0 to " +
                           std::to_string(t.count - 1) + "): group " + std::to_string(g) +
                           " does not exist");
  }
  if (!entry.whole_group && PadNumber(entry.pad) >= t.rows[g].pad_count) {
    sc.Fail(entry.loc, "expected a pad of group " + std::to_string(g) + ", which has " +
                           std::to_string(t.rows[g].pad_count) + " pads: " + HexText(entry.pad) +
                           " is pad " + std::to_string(PadNumber(entry.pad)));
  }
  return g;
}

// Starts from the pad's present state and replaces the fields the entry gives, so several entries
// for one pad add up and the later one wins where they overlap. Configuration values past the
// fourth are ignored.
void ApplySpec(const Scenario::GpioPad& entry, GpioModel& model, uint32_t g, uint32_t pad) {
  GpioPadState s = model.Pad(g, pad);
  for (size_t d = 0; d < entry.config.size() && d < 4; ++d) s.config[d] = entry.config[d];
  if (entry.ownership) s.ownership = *entry.ownership;
  if (entry.host_sw_own) s.host_sw_own = *entry.host_sw_own;
  if (entry.config_lock) s.config_lock = *entry.config_lock;
  if (entry.tx_lock) s.tx_lock = *entry.tx_lock;
  model.SetPad(g, pad, s);
}

// Packs each entry as three little-endian dwords, 12 bytes: pad id, then configuration dwords 0
// and 1. A pad id of 0x01020304 starts 04 03 02 01.
std::vector<uint8_t> TableBytes(const Scenario::GpioTable& table) {
  std::vector<uint8_t> bytes;
  auto put = [&bytes](uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  for (const Scenario::GpioTable::Entry& e : table.entries) {
    put(e.pad);
    put(e.config[0]);
    put(e.config[1]);
  }
  return bytes;
}

}  // namespace

// Without a PCH, pad entries are an error but tables are still placed.
void ConfigureGpio(const Scenario& sc, Platform& platform) {
  if (sc.pch == PchKind::kAbsent) {
    if (!sc.gpio.empty())
      sc.Fail(sc.gpio.front().loc, "expected a pch key: GPIO pads belong to the PCH");
  } else {
    GpioModel& model = InstallGpio(platform, sc.pch);
    const GpioSeries& t = model.table();
    // Entries apply in scenario order, so a whole-group entry can set defaults that later single
    // pads override.
    for (const Scenario::GpioPad& entry : sc.gpio) {
      const uint32_t g = CheckedGroup(sc, entry, t);
      if (entry.whole_group) {
        for (uint32_t pad = 0; pad < t.rows[g].pad_count; ++pad) ApplySpec(entry, model, g, pad);
      } else {
        ApplySpec(entry, model, g, PadNumber(entry.pad));
      }
    }
  }
  for (const Scenario::GpioTable& table : sc.gpio_tables) {
    try {
      // An empty table places no bytes, yet its PCDs are still set: the address goes to table.pcd
      // and the count to the next one. The count comes from the scenario, not from the number of
      // entries.
      if (!table.entries.empty()) platform.PlaceBytes(table.address, TableBytes(table));
      platform.SetPcd(table.pcd, table.address);
      platform.SetPcd(table.pcd + 1, table.count);
    } catch (const PlatformError& e) {
      // Rethrown as a scenario failure so that the message points at the table's place in the
      // scenario.
      sc.Fail(table.loc, std::string("expected a table the platform can hold: ") + e.what());
    }
  }
}

}  // namespace sim
