// The PCH's GPIO communities: one device model with a 64 KiB private-configuration
// bank at PcrAddress(port, 0) for every community port of the series, laid out from
// the same group tables the module uses (module/hw/gpio.h).
//
// Each register of a group behaves like the hardware the module is written for:
//  - pad ownership (2 bits per pad) is read-only to the host;
//  - host-software ownership and the interrupt/GPE/SMI/NMI enables are plain
//    read-write registers;
//  - the status registers are write-one-to-clear;
//  - the configuration lock and transmit lock change only through sideband opcode
//    0x13 messages from the bridge (`SidebandBridge::RegisterPort`); a PCR write to
//    them is ignored and logged;
//  - each pad has 16 bytes of configuration; a PCR write to a pad whose configuration
//    lock is set leaves its dwords unchanged (and is logged as ignored) except bit 0
//    of dword 0, the transmit state, which only the transmit lock guards.
// Offsets of a port that no group uses are plain read-write storage.
//
// The model joins the platform with `InstallGpio` and is found again (for the report
// and tests) with `FindGpio`. Pads are named by group index (row of the table) and pad
// number.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "module/hw/gpio.h"
#include "sim/device.h"
#include "sim/event_log.h"
#include "sim/pch.h"
#include "sim/report.h"
#include "sim/scenario.h"

namespace sim {

class Platform;

struct GpioPadState {
  uint32_t config[4] = {};   // configuration dwords 0-3
  uint8_t ownership = 0;     // 0: host
  bool host_sw_own = false;  // host-software ownership bit (1: GPIO driver)
  bool config_lock = false;
  bool tx_lock = false;

  friend bool operator==(const GpioPadState& a, const GpioPadState& b);
  friend bool operator!=(const GpioPadState& a, const GpioPadState& b) { return !(a == b); }
};

// The state every pad has at reset: both buffers disabled, everything else zero.
inline constexpr uint32_t kGpioResetConfig0 = 0x00000300;
GpioPadState GpioResetPad();

class GpioModel : public Device {
 public:
  // The communities of `table` (one of pei::kSeriesAGroups / pei::kSeriesBGroups).
  explicit GpioModel(const pei::GroupTable& table);
  ~GpioModel() override;

  std::string name() const override { return "gpio"; }
  std::vector<MmioRange> MmioRanges() const override;
  uint64_t MmioRead(uint32_t address, pei::Width w) override;
  void MmioWrite(uint32_t address, pei::Width w, uint64_t value) override;
  void Attach(Platform& platform) override;
  // The banks; restoring copies back only the pages written since the save.
  std::unique_ptr<DeviceState> SaveState() override;
  void RestoreState(const DeviceState& state) override;

  // A sideband message for one of the model's ports; returns the response status.
  // Opcode 0x13 writes a lock register; 0x06/0x07 read and write like the PCR window;
  // anything else is answered with response 1.
  uint8_t HandleSideband(SidebandMessage& message);

  const pei::GroupTable& table() const { return table_; }
  bool HasPad(uint32_t group_index, uint32_t pad_number) const;
  GpioPadState Pad(uint32_t group_index, uint32_t pad_number) const;
  void SetPad(uint32_t group_index, uint32_t pad_number, const GpioPadState& state);
  // Raw register access without side effects (set-up, tests).
  uint32_t Peek(uint8_t port, uint32_t offset) const;
  void Poke(uint8_t port, uint32_t offset, uint32_t value);

 private:
  enum class RegKind : uint8_t { kOwnership, kStatus, kConfigLock, kTxLock, kPadConfig };
  struct RegInfo {
    RegKind kind;
    uint8_t group;
    uint16_t index;  // register dword (locks, status) or pad number (configuration)
    uint8_t dword;   // configuration dword of the pad
  };
  static uint32_t Key(uint8_t port, uint32_t offset) {
    return uint32_t{port} << 16 | (offset & 0xFFFC);
  }
  void Claim(uint8_t port, uint32_t offset, RegInfo info);
  uint32_t& Word(uint8_t port, uint32_t offset);
  uint32_t WordValue(uint8_t port, uint32_t offset) const;
  bool LockBit(RegKind kind, uint32_t group_index, uint32_t pad_number) const;
  void SetLockBit(RegKind kind, uint32_t group_index, uint32_t pad_number, bool set);
  // Applies a write of `value` to the bytes of `byte_mask` of one dword.
  void WriteWord(uint8_t port, uint32_t offset, uint32_t value, uint32_t byte_mask,
                 const char* via);

  pei::GroupTable table_;
  std::map<uint8_t, std::vector<uint32_t>> banks_;  // port -> 0x4000 dwords
  std::map<uint32_t, RegInfo> regs_;
  // Pages (0x1000 bytes) of the banks written since the last save: port << 4 | page.
  std::vector<uint16_t> touched_;
  std::vector<bool> touched_mark_ = std::vector<bool>(0x1000, false);
  EventLog* log_ = nullptr;
  Platform* platform_ = nullptr;
};

// The group table a PCH kind runs with: series B's for kSeriesB, series A's otherwise.
const pei::GroupTable& GpioTableFor(PchKind kind);

// Adds the GPIO model of the platform's PCH (after `SetPch`); returns it.
GpioModel& InstallGpio(Platform& platform, PchKind kind);
// The model installed on `platform`, or null.
GpioModel* FindGpio(const Platform& platform);

// Applies the scenario's GPIO keys: installs the model with the PCH (any `pch:` but
// absent), applies the `gpio:` pad states, places the `gpio_tables:` tables in memory
// and sets their address and count PCDs. Throws ScenarioError for a pad or group the
// series does not have, `gpio:` without a PCH, or a table the platform refuses.
void ConfigureGpio(const Scenario& scenario, Platform& platform);

// The report's `gpio` section: every pad whose state differs from reset, decoded.
Json GpioReport(const Platform& platform);
// The summary lines for the pads whose configuration or ownership changed.
void GpioSummary(const Platform& platform, std::ostream& out);

// The decoded form of a pad as the report shows it.
Json DecodePadState(const GpioPadState& state);

}  // namespace sim
