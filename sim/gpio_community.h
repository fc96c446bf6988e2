// The PCH's GPIO communities: one device model with a 64 KiB private-configuration
// window at 0xFD000000 + port << 16 for every community port of the series, laid out
// from the simulator's own group tables (sim/gpio_groups.h).
//
// The registers of every group of a series are declared once, in one register layout
// that every model of that series shares (built on first use, never changed); a model
// holds only the values, in pages that exist once something was written to them. Each
// register behaves like the hardware the module is written for:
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
#include <ostream>
#include <string>
#include <vector>

#include "sim/device.h"
#include "sim/event_log.h"
#include "sim/gpio_groups.h"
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
  // The communities of one series (kGpioSeriesA or kGpioSeriesB).
  explicit GpioModel(const GpioSeries& series);
  ~GpioModel() override;

  std::string name() const override { return "gpio"; }
  std::vector<MmioRange> MmioRanges() const override;
  uint64_t MmioRead(uint32_t address, pei::Width w) override;
  void MmioWrite(uint32_t address, pei::Width w, uint64_t value) override;
  void Attach(Platform& platform) override;
  // The values are in one bank: restoring drops the pages written since the save.
  std::unique_ptr<DeviceState> SaveState() override {
    bank_.Save();
    return std::make_unique<DeviceState>();
  }
  void RestoreState(const DeviceState&) override { bank_.Restore(); }

  // A sideband message for one of the model's ports; returns the response status.
  // Opcode 0x13 writes a lock register; 0x06/0x07 read and write like the PCR window;
  // anything else is answered with response 1.
  uint8_t HandleSideband(SidebandMessage& message);

  const GpioSeries& table() const { return table_; }
  bool HasPad(uint32_t group_index, uint32_t pad_number) const;
  GpioPadState Pad(uint32_t group_index, uint32_t pad_number) const;
  void SetPad(uint32_t group_index, uint32_t pad_number, const GpioPadState& state);
  // Raw register access without side effects (set-up, tests).
  uint32_t Peek(uint8_t port, uint32_t offset) const;
  void Poke(uint8_t port, uint32_t offset, uint32_t value);
  // The registers of every port, one after the other from the lowest port.
  const RegisterBank& registers() const { return bank_; }

 private:
  struct Communities;
  // Offset in the bank of `offset` in `port`'s window (the port must be the series').
  uint32_t BankOffset(uint8_t port, uint32_t offset) const;
  bool HasPort(uint8_t port) const;
  uint32_t PeekAt(uint8_t port, uint32_t offset) const;
  void PokeAt(uint8_t port, uint32_t offset, uint32_t value);
  bool LockBit(uint16_t lock_field, uint32_t group_index, uint32_t pad_number) const;
  void SetLockBit(uint16_t lock_field, uint32_t group_index, uint32_t pad_number, bool set);
  // Logs a PCR or sideband write that a register would not take.
  void Refused(const RegisterWrite& write);

  const GpioSeries& table_;
  const Communities& communities_;
  RegisterBank bank_;
  const char* via_ = "pcr";  // what the write being applied came through
  EventLog* log_ = nullptr;
  Platform* platform_ = nullptr;
};

// The series a PCH kind runs with: B for kSeriesB, A for every other kind.
const GpioSeries& GpioSeriesOf(PchKind kind);

// Adds the GPIO model of the platform's PCH (after `SetPch`); returns it.
GpioModel& InstallGpio(Platform& platform, PchKind kind);
// The model installed on `platform`, or null.
GpioModel* FindGpio(const Platform& platform);

// Applies the scenario's GPIO keys: installs the model with the PCH (any `pch:` but
// absent), applies the `gpio:` pad states, places the `gpio_tables:` tables in memory
// and sets their address and count PCDs. Throws ScenarioError for a pad or group the
// series does not have, `gpio:` without a PCH, or a table the platform refuses.
void ConfigureGpio(const Scenario& scenario, Platform& platform);

}  // namespace sim
