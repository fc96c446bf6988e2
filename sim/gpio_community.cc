#include "sim/gpio_community.h"

#include <cstdio>
#include <stdexcept>

#include "module/hw/regs.h"
#include "sim/platform.h"

namespace sim {
namespace {

constexpr uint32_t kBankSize = 0x10000;
constexpr uint8_t kOpLock = 0x13;
constexpr uint8_t kOpPcrRead = 0x06;
constexpr uint8_t kOpPcrWrite = 0x07;
constexpr uint8_t kResponseOk = 0;
constexpr uint8_t kResponseUnsuccessful = 1;

// Models by the platform they joined, so that the report can find the GPIO state.
std::map<const Platform*, GpioModel*>& Registry() {
  static std::map<const Platform*, GpioModel*> registry;
  return registry;
}

std::string Hex(uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(v));
  return text;
}

}  // namespace

bool operator==(const GpioPadState& a, const GpioPadState& b) {
  for (int d = 0; d < 4; ++d) {
    if (a.config[d] != b.config[d]) return false;
  }
  return a.ownership == b.ownership && a.host_sw_own == b.host_sw_own &&
         a.config_lock == b.config_lock && a.tx_lock == b.tx_lock;
}

GpioPadState GpioResetPad() {
  GpioPadState s;
  s.config[0] = kGpioResetConfig0;
  return s;
}

const pei::GroupTable& GpioTableFor(PchKind kind) {
  return kind == PchKind::kSeriesB ? pei::kSeriesBGroups : pei::kSeriesAGroups;
}

GpioModel::GpioModel(const pei::GroupTable& table) : table_(table) {
  for (uint32_t g = 0; g < table_.count; ++g) {
    const pei::GroupTableRow& row = table_.rows[g];
    const uint8_t port = static_cast<uint8_t>(row.port);
    banks_.emplace(port, std::vector<uint32_t>(kBankSize / 4, 0));
    const auto group = static_cast<uint8_t>(g);
    for (uint32_t i = 0; i < (row.pad_count + 7u) / 8; ++i) {
      Claim(port, row.ownership + 4 * i, {RegKind::kOwnership, group, static_cast<uint16_t>(i), 0});
    }
    for (uint32_t n = 0; n < row.DwordCount(); ++n) {
      const auto dw = static_cast<uint16_t>(n);
      for (uint16_t field :
           {row.interrupt_status, row.gpe_status, row.smi_status, row.nmi_status}) {
        if (field != pei::kNoRegister) Claim(port, field + 4 * n, {RegKind::kStatus, group, dw, 0});
      }
      Claim(port, row.pad_config_lock + 8 * n, {RegKind::kConfigLock, group, dw, 0});
      Claim(port, row.tx_state_lock + 8 * n, {RegKind::kTxLock, group, dw, 0});
    }
    for (uint32_t p = 0; p < row.pad_count; ++p) {
      for (uint8_t d = 0; d < 4; ++d) {
        Claim(port, row.pad_config_base + 16 * p + 4 * d,
              {RegKind::kPadConfig, group, static_cast<uint16_t>(p), d});
      }
      SetPad(g, p, GpioResetPad());
    }
  }
}

GpioModel::~GpioModel() {
  auto& registry = Registry();
  for (auto it = registry.begin(); it != registry.end();) {
    it = it->second == this ? registry.erase(it) : std::next(it);
  }
}

void GpioModel::Claim(uint8_t port, uint32_t offset, RegInfo info) {
  if (!regs_.emplace(Key(port, offset), info).second) {
    throw std::logic_error("gpio: two registers at port " + Hex(port) + " offset " + Hex(offset));
  }
}

std::vector<MmioRange> GpioModel::MmioRanges() const {
  std::vector<MmioRange> out;
  for (const auto& bank : banks_) out.push_back({pei::PcrAddress(bank.first, 0).value, kBankSize});
  return out;
}

void GpioModel::Attach(Platform& platform) {
  platform_ = &platform;
  log_ = &platform.log();
  Registry()[&platform] = this;
  if (SidebandBridge* bridge = platform.sideband()) {
    for (const auto& bank : banks_) {
      bridge->RegisterPort(bank.first, [this](SidebandMessage& m) { return HandleSideband(m); });
    }
  }
}

uint32_t& GpioModel::Word(uint8_t port, uint32_t offset) {
  uint32_t& word = banks_.at(port)[(offset & 0xFFFF) / 4];
  const uint16_t page = static_cast<uint16_t>(port << 4 | (offset & 0xFFFF) >> 12);
  if (!touched_mark_[page]) {
    touched_mark_[page] = true;
    touched_.push_back(page);
  }
  return word;
}

std::unique_ptr<DeviceState> GpioModel::SaveState() {
  for (uint16_t page : touched_) touched_mark_[page] = false;
  touched_.clear();
  return std::make_unique<DeviceStateOf<std::map<uint8_t, std::vector<uint32_t>>>>(banks_);
}

void GpioModel::RestoreState(const DeviceState& state) {
  const auto& saved =
      static_cast<const DeviceStateOf<std::map<uint8_t, std::vector<uint32_t>>>&>(state).value;
  for (uint16_t page : touched_) {
    const std::vector<uint32_t>& from = saved.at(static_cast<uint8_t>(page >> 4));
    std::vector<uint32_t>& to = banks_.at(static_cast<uint8_t>(page >> 4));
    const size_t first = size_t{page & 0xFu} * 0x400;  // dwords per page
    std::copy(from.begin() + first, from.begin() + first + 0x400, to.begin() + first);
    touched_mark_[page] = false;
  }
  touched_.clear();
}
uint32_t GpioModel::WordValue(uint8_t port, uint32_t offset) const {
  auto it = banks_.find(port);
  return it == banks_.end() ? 0xFFFFFFFF : it->second[(offset & 0xFFFF) / 4];
}
uint32_t GpioModel::Peek(uint8_t port, uint32_t offset) const { return WordValue(port, offset); }
void GpioModel::Poke(uint8_t port, uint32_t offset, uint32_t value) {
  if (banks_.count(port) != 0) Word(port, offset) = value;
}

uint64_t GpioModel::MmioRead(uint32_t address, pei::Width w) {
  uint64_t v = 0;
  for (uint32_t i = 0; i < static_cast<uint32_t>(w); ++i) {
    const uint32_t a = address + i;
    const uint8_t port = static_cast<uint8_t>(a >> 16);
    const uint32_t offset = a & 0xFFFF;
    const uint8_t byte = static_cast<uint8_t>(WordValue(port, offset) >> (8 * (offset & 3)));
    v |= static_cast<uint64_t>(byte) << (8 * i);
  }
  return v;
}

void GpioModel::MmioWrite(uint32_t address, pei::Width w, uint64_t value) {
  // Split into the dwords the access covers, each with its byte lanes.
  uint32_t i = 0;
  const uint32_t n = static_cast<uint32_t>(w);
  while (i < n) {
    const uint32_t a = address + i;
    const uint32_t word = a & ~3u;
    uint32_t word_value = 0;
    uint32_t byte_mask = 0;
    for (; i < n && ((address + i) & ~3u) == word; ++i) {
      const uint32_t lane = (address + i) & 3;
      word_value |= static_cast<uint32_t>((value >> (8 * i)) & 0xFF) << (8 * lane);
      byte_mask |= 0xFFu << (8 * lane);
    }
    WriteWord(static_cast<uint8_t>(word >> 16), word & 0xFFFF, word_value, byte_mask, "pcr");
  }
}

bool GpioModel::LockBit(RegKind kind, uint32_t g, uint32_t pad) const {
  const pei::GroupTableRow& row = table_.rows[g];
  const uint16_t field = kind == RegKind::kConfigLock ? row.pad_config_lock : row.tx_state_lock;
  return (WordValue(static_cast<uint8_t>(row.port), field + 8 * (pad >> 5)) >> (pad & 31)) & 1;
}

void GpioModel::SetLockBit(RegKind kind, uint32_t g, uint32_t pad, bool set) {
  const pei::GroupTableRow& row = table_.rows[g];
  const uint16_t field = kind == RegKind::kConfigLock ? row.pad_config_lock : row.tx_state_lock;
  uint32_t& word = Word(static_cast<uint8_t>(row.port), field + 8 * (pad >> 5));
  word = set ? word | 1u << (pad & 31) : word & ~(1u << (pad & 31));
}

void GpioModel::WriteWord(uint8_t port, uint32_t offset, uint32_t value, uint32_t byte_mask,
                          const char* via) {
  uint32_t& word = Word(port, offset);
  const uint32_t merged = (word & ~byte_mask) | (value & byte_mask);
  auto it = regs_.find(Key(port, offset));
  if (it == regs_.end()) {
    word = merged;
    return;
  }
  const RegInfo& info = it->second;
  auto ignored = [&](const char* reason) {
    if (log_ == nullptr) return;
    log_->Add("gpio_write_ignored")
        .Hex("port", port)
        .Hex("offset", offset & ~3u)
        .Hex("value", value & byte_mask)
        .Dec("group", info.group)
        .Text("via", via)
        .Text("reason", reason);
  };
  switch (info.kind) {
    case RegKind::kOwnership:
      if (merged != word) ignored("pad ownership is not writable by the host");
      return;
    case RegKind::kStatus:
      word &= ~(value & byte_mask);
      return;
    case RegKind::kConfigLock:
    case RegKind::kTxLock:
      ignored("lock registers change only by sideband message");
      return;
    case RegKind::kPadConfig: {
      uint32_t guarded = 0;
      if (LockBit(RegKind::kConfigLock, info.group, info.index))
        guarded |= info.dword == 0 ? ~1u : ~0u;
      if (info.dword == 0 && LockBit(RegKind::kTxLock, info.group, info.index)) guarded |= 1u;
      if (((merged ^ word) & guarded) != 0) {
        ignored((guarded & ~1u) != 0 ? "pad configuration locked" : "transmit state locked");
      }
      word = (merged & ~guarded) | (word & guarded);
      return;
    }
  }
}

uint8_t GpioModel::HandleSideband(SidebandMessage& m) {
  const uint32_t offset = static_cast<uint32_t>(m.offset);
  const bool in_bank = m.offset < kBankSize && banks_.count(m.port) != 0 && (offset & 3) == 0;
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
      auto it = regs_.find(Key(m.port, offset));
      if (it == regs_.end() ||
          (it->second.kind != RegKind::kConfigLock && it->second.kind != RegKind::kTxLock)) {
        return refuse("not a lock register");
      }
      Word(m.port, offset) = m.data;
      if (log_ != nullptr) {
        log_->Add("gpio_lock")
            .Hex("port", m.port)
            .Hex("offset", offset)
            .Dec("group", it->second.group)
            .Dec("dword", it->second.index)
            .Text("lock", it->second.kind == RegKind::kConfigLock ? "config" : "tx")
            .Hex("value", m.data);
      }
      return kResponseOk;
    }
    case kOpPcrRead:
      m.data = WordValue(m.port, offset);
      return kResponseOk;
    case kOpPcrWrite:
      WriteWord(m.port, offset, m.data, 0xFFFFFFFF, "sideband");
      return kResponseOk;
    default:
      return refuse("opcode not handled by the GPIO communities");
  }
}

bool GpioModel::HasPad(uint32_t g, uint32_t pad) const {
  return g < table_.count && pad < table_.rows[g].pad_count;
}

GpioPadState GpioModel::Pad(uint32_t g, uint32_t pad) const {
  GpioPadState s;
  if (!HasPad(g, pad)) return s;
  const pei::GroupTableRow& row = table_.rows[g];
  const uint8_t port = static_cast<uint8_t>(row.port);
  for (uint32_t d = 0; d < 4; ++d)
    s.config[d] = WordValue(port, row.pad_config_base + 16 * pad + 4 * d);
  s.ownership = (WordValue(port, row.ownership + 4 * (pad >> 3)) >> (4 * (pad & 7))) & 3;
  s.host_sw_own = (WordValue(port, row.host_sw_ownership + 4 * (pad >> 5)) >> (pad & 31)) & 1;
  s.config_lock = LockBit(RegKind::kConfigLock, g, pad);
  s.tx_lock = LockBit(RegKind::kTxLock, g, pad);
  return s;
}

void GpioModel::SetPad(uint32_t g, uint32_t pad, const GpioPadState& s) {
  if (!HasPad(g, pad)) return;
  const pei::GroupTableRow& row = table_.rows[g];
  const uint8_t port = static_cast<uint8_t>(row.port);
  for (uint32_t d = 0; d < 4; ++d) Word(port, row.pad_config_base + 16 * pad + 4 * d) = s.config[d];
  uint32_t& own = Word(port, row.ownership + 4 * (pad >> 3));
  own = (own & ~(3u << (4 * (pad & 7)))) | (uint32_t{s.ownership} & 3) << (4 * (pad & 7));
  uint32_t& host = Word(port, row.host_sw_ownership + 4 * (pad >> 5));
  host = s.host_sw_own ? host | 1u << (pad & 31) : host & ~(1u << (pad & 31));
  SetLockBit(RegKind::kConfigLock, g, pad, s.config_lock);
  SetLockBit(RegKind::kTxLock, g, pad, s.tx_lock);
}

GpioModel& InstallGpio(Platform& platform, PchKind kind) {
  Device& d = platform.AddDevice(std::make_unique<GpioModel>(GpioTableFor(kind)));
  return static_cast<GpioModel&>(d);
}

GpioModel* FindGpio(const Platform& platform) {
  auto& registry = Registry();
  auto it = registry.find(&platform);
  return it == registry.end() ? nullptr : it->second;
}

// --- Scenario -----------------------------------------------------------------------

namespace {

const char* SeriesName(const pei::GroupTable& t) {
  return t.chip == pei::kSeriesBChipNibble ? "series B" : "series A";
}

// The group row a scenario entry names, or a ScenarioError.
uint32_t CheckedGroup(const Scenario& sc, const Scenario::GpioPad& entry, const pei::GroupTable& t) {
  const uint32_t g = entry.whole_group ? entry.group : pei::PadId{entry.pad}.GroupIndex();
  if (entry.whole_group || (entry.pad & 0xF0E0FE00u) == 0) {
    if (!entry.whole_group && pei::PadId{entry.pad}.Chip() != t.chip) {
      sc.Fail(entry.loc, "expected a pad of " + std::string(SeriesName(t)) + " (chip nibble " +
                            std::to_string(t.chip) + "): " + Hex(entry.pad) + " has chip nibble " +
                            std::to_string(pei::PadId{entry.pad}.Chip()));
    }
  } else {
    sc.Fail(entry.loc,
            "expected a pad id (pad number in bits 0-8, group index in bits 16-20, chip "
            "nibble in bits 24-27): " +
                Hex(entry.pad) + " sets other bits");
  }
  if (g >= t.count) {
    sc.Fail(entry.loc, "expected a group of " + std::string(SeriesName(t)) + " (0 to " +
                          std::to_string(t.count - 1) + "): group " + std::to_string(g) +
                          " does not exist");
  }
  if (!entry.whole_group && pei::PadId{entry.pad}.Number() >= t.rows[g].pad_count) {
    sc.Fail(entry.loc, "expected a pad of group " + std::to_string(g) + ", which has " +
                          std::to_string(t.rows[g].pad_count) + " pads: " + Hex(entry.pad) +
                          " is pad " + std::to_string(pei::PadId{entry.pad}.Number()));
  }
  return g;
}

void ApplySpec(const Scenario::GpioPad& entry, GpioModel& model, uint32_t g, uint32_t pad) {
  GpioPadState s = model.Pad(g, pad);
  for (size_t d = 0; d < entry.config.size() && d < 4; ++d) s.config[d] = entry.config[d];
  if (entry.ownership) s.ownership = *entry.ownership;
  if (entry.host_sw_own) s.host_sw_own = *entry.host_sw_own;
  if (entry.config_lock) s.config_lock = *entry.config_lock;
  if (entry.tx_lock) s.tx_lock = *entry.tx_lock;
  model.SetPad(g, pad, s);
}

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

void ConfigureGpio(const Scenario& sc, Platform& platform) {
  if (sc.pch == PchKind::kAbsent) {
    if (!sc.gpio.empty())
      sc.Fail(sc.gpio.front().loc, "expected a pch key: GPIO pads belong to the PCH");
  } else {
    GpioModel& model = InstallGpio(platform, sc.pch);
    const pei::GroupTable& t = model.table();
    for (const Scenario::GpioPad& entry : sc.gpio) {
      const uint32_t g = CheckedGroup(sc, entry, t);
      if (entry.whole_group) {
        for (uint32_t pad = 0; pad < t.rows[g].pad_count; ++pad) ApplySpec(entry, model, g, pad);
      } else {
        ApplySpec(entry, model, g, pei::PadId{entry.pad}.Number());
      }
    }
  }
  for (const Scenario::GpioTable& table : sc.gpio_tables) {
    try {
      if (!table.entries.empty()) platform.PlaceBytes(table.address, TableBytes(table));
      platform.SetPcd(table.pcd, table.address);
      platform.SetPcd(table.pcd + 1, table.count);
    } catch (const PlatformError& e) {
      sc.Fail(table.loc, std::string("expected a table the platform can hold: ") + e.what());
    }
  }
}

// --- Report -------------------------------------------------------------------------

Json DecodePadState(const GpioPadState& s) {
  const uint32_t d0 = s.config[0];
  const uint32_t d1 = s.config[1];
  static const char* const kDirection[] = {"in-out", "input", "output", "none"};
  Json routes = Json::array();
  if (d0 & (1u << 17)) routes.push_back("nmi");
  if (d0 & (1u << 18)) routes.push_back("smi");
  if (d0 & (1u << 19)) routes.push_back("sci");
  if (d0 & (1u << 20)) routes.push_back("apic");
  Json j = Json::object();
  j["mode"] = (d0 >> 10) & 7;
  j["direction"] = kDirection[(d0 >> 8) & 3];
  j["output"] = d0 & 1;
  j["inverted"] = ((d0 >> 23) & 1) != 0;
  j["reset"] = (d0 >> 30) & 3;
  j["trigger"] = (d0 >> 25) & 3;
  j["rx_raw_override"] = ((d0 >> 28) & 1) != 0;
  j["termination"] = (d1 >> 10) & 0xF;
  j["routes"] = routes;
  j["ownership"] = s.ownership == 0 ? std::string("host") : "agent " + std::to_string(s.ownership);
  j["host_sw_own"] = s.host_sw_own ? "gpio-driver" : "acpi";
  j["config_lock"] = s.config_lock;
  j["tx_lock"] = s.tx_lock;
  Json raw = Json::array();
  for (uint32_t v : s.config) raw.push_back(Hex(v));
  j["config"] = raw;
  return j;
}

namespace {

uint32_t PadIdOf(const pei::GroupTable& t, uint32_t g, uint32_t pad) {
  return pei::PadId::Make(t.chip, g, pad).value;
}

}  // namespace

Json GpioReport(const Platform& platform) {
  const GpioModel* model = FindGpio(platform);
  if (model == nullptr) return nullptr;
  const pei::GroupTable& t = model->table();
  const GpioPadState reset = GpioResetPad();
  Json pads = Json::array();
  for (uint32_t g = 0; g < t.count; ++g) {
    for (uint32_t p = 0; p < t.rows[g].pad_count; ++p) {
      const GpioPadState s = model->Pad(g, p);
      if (s == reset) continue;
      Json j = Json::object();
      j["pad"] = Hex(PadIdOf(t, g, p));
      j["group"] = g;
      j["number"] = p;
      const Json decoded = DecodePadState(s);
      for (const auto& item : decoded.items()) j[item.key()] = item.value();
      pads.push_back(std::move(j));
    }
  }
  Json out = Json::object();
  out["series"] = t.chip == pei::kSeriesBChipNibble ? "B" : "A";
  out["pads"] = std::move(pads);
  return out;
}

void GpioSummary(const Platform& platform, std::ostream& out) {
  const GpioModel* model = FindGpio(platform);
  if (model == nullptr) return;
  const pei::GroupTable& t = model->table();
  const GpioPadState reset = GpioResetPad();
  uint32_t locked = 0;
  uint32_t total = 0;
  std::vector<std::string> lines;
  for (uint32_t g = 0; g < t.count; ++g) {
    for (uint32_t p = 0; p < t.rows[g].pad_count; ++p) {
      const GpioPadState s = model->Pad(g, p);
      ++total;
      if (s.config_lock && s.tx_lock) ++locked;
      GpioPadState unlocked = s;
      unlocked.config_lock = unlocked.tx_lock = false;
      if (unlocked == reset) continue;
      const Json d = DecodePadState(s);
      std::string line =
          "  " + Hex(PadIdOf(t, g, p)) + "  mode " + std::to_string(d["mode"].get<int>()) + ", " +
          d["direction"].get<std::string>() + ", output " + std::to_string(d["output"].get<int>()) +
          ", reset " + std::to_string(d["reset"].get<int>()) + ", " +
          d["host_sw_own"].get<std::string>();
      for (const auto& r : d["routes"]) line += ", " + r.get<std::string>();
      line += s.config_lock ? ", locked" : ", unlocked";
      line += s.tx_lock ? "" : " (tx unlocked)";
      lines.push_back(line + "  [" + Hex(s.config[0]) + " " + Hex(s.config[1]) + "]");
    }
  }
  out << "gpio: " << locked << " of " << total << " pads fully locked; pads changed:\n";
  if (lines.empty()) out << "  (none)\n";
  for (const std::string& line : lines) out << line << "\n";
}

}  // namespace sim
