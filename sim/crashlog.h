// The crash-log hardware: the controller mailbox at 0xFE000000-0xFE00009F and the two
// devices that keep crash-log records across a reset, 0:20.2 (described by the
// mailbox) and 0:10.0 (described by a designated vendor-specific extended capability).
//
// `MailboxModel` is a register bank: a command write starts a command, which keeps the
// status busy bit set for a number of status reads or of microseconds of virtual time
// (the PM timer), then sets the error bit if the scenario asks for it; sub-command 1
// answers the discovery value in output dwords 0 and 1. Every command is kept, in
// order, with its inputs.
//
// `CrashLogFunction` is one of the two devices: a configuration space with a vendor id,
// a command register and its memory BAR (0x10 or 0x14), and record memory. The record
// memory appears in `CrashLogWindow` (a device claiming 0xFE600000) only while the
// function's BAR holds the window address and memory decode (command bit 1) is on;
// otherwise the window reads all ones. The control dword at 0x6038 of 0:10.0 keeps bit
// 31 of a write set for a set time, then clears it.
//
// `InstallCrashLog` adds all of it from the scenario's `mailbox:` and `crashlog:` keys
// (the mailbox is always there; the devices only with their keys), and `CrashLogReport`
// decodes the crash-log HOBs the module built, comparing each copy with the record the
// device describes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/device.h"
#include "sim/report.h"
#include "sim/scenario.h"

namespace sim {

class Platform;

inline constexpr uint32_t kMailboxBase = 0xFE000000;
inline constexpr uint32_t kMailboxSize = 0xA0;
inline constexpr uint32_t kCrashLogWindow = 0xFE600000;
inline constexpr uint32_t kCrashLogWindowSize = 0x00100000;
inline constexpr uint32_t kCrashLogControlOffset = 0x6038;
inline constexpr uint32_t kCrashLogRegionTableOffset = 0x6040;
inline constexpr PciLocation kMailboxCrashLogLocation{0, 0, 20, 2};
inline constexpr PciLocation kCapabilityCrashLogLocation{0, 0, 10, 0};

struct MailboxConfig {
  uint64_t discovery = 0;   // D0 | D1 << 32
  uint32_t busy_polls = 0;  // status reads that see busy after each command
  uint32_t busy_us = 0;     // or: microseconds of virtual time busy after each command
  bool stuck = false;       // the busy bit never clears
  bool error = false;       // status bit 1 after every command
};

struct MailboxCommandRecord {
  uint8_t sub_command = 0;
  uint32_t input[4] = {0, 0, 0, 0};
};

class MailboxModel : public Device {
 public:
  explicit MailboxModel(const MailboxConfig& config);

  std::string name() const override { return "mailbox"; }
  std::vector<MmioRange> MmioRanges() const override { return {{kMailboxBase, kMailboxSize}}; }
  uint64_t MmioRead(uint32_t address, pei::Width w) override;
  void MmioWrite(uint32_t address, pei::Width w, uint64_t value) override;
  void Attach(Platform& platform) override { platform_ = &platform; }
  std::unique_ptr<DeviceState> SaveState() override;
  void RestoreState(const DeviceState& state) override;

  const MailboxConfig& config() const { return config_; }
  const std::vector<MailboxCommandRecord>& commands() const { return commands_; }

 private:
  bool Busy();
  // A command written: keeps it with its inputs, answers it and makes the status busy.
  void Start(uint32_t command);

  MailboxConfig config_;
  RegisterBank regs_;
  std::vector<MailboxCommandRecord> commands_;
  Platform* platform_ = nullptr;
  bool started_ = false;
  uint32_t polls_ = 0;
  uint64_t start_ticks_ = 0;
};

class CrashLogFunction : public PciFunction {
 public:
  // `bar`: configuration offset of the memory BAR (0x10 or 0x14).
  CrashLogFunction(PciLocation location, uint32_t bar, std::vector<uint8_t> memory,
                   uint32_t clear_us);

  // Whether the record memory decodes at `base` now.
  bool Decodes(uint32_t base) const;
  uint32_t ReadMemory(uint32_t offset, pei::Width w);
  void WriteMemory(uint32_t offset, pei::Width w, uint32_t value);
  void Attach(Platform& platform) override { platform_ = &platform; }
  std::unique_ptr<DeviceState> SaveState() override;
  void RestoreState(const DeviceState& state) override;

  // The record memory as it was set up (the device's records).
  const std::vector<uint8_t>& memory() const { return initial_; }
  uint32_t bar() const { return bar_; }

 private:
  uint32_t bar_;
  std::vector<uint8_t> initial_;
  RegisterBank memory_;
  uint32_t clear_us_;
  std::optional<uint64_t> clear_ticks_;  // virtual time of the last control write with bit 31
  Platform* platform_ = nullptr;
};

class CrashLogWindowModel : public Device {
 public:
  CrashLogWindowModel(CrashLogFunction* mailbox_device, CrashLogFunction* capability_device);
  ~CrashLogWindowModel() override;
  void Attach(Platform& platform) override { platform_ = &platform; }

  std::string name() const override { return "crashlog window"; }
  std::vector<MmioRange> MmioRanges() const override {
    return {{kCrashLogWindow, kCrashLogWindowSize}};
  }
  uint64_t MmioRead(uint32_t address, pei::Width w) override;
  void MmioWrite(uint32_t address, pei::Width w, uint64_t value) override;

 private:
  CrashLogFunction* Decoder() const;
  CrashLogFunction* devices_[2];
  Platform* platform_ = nullptr;
};

// The models installed on a platform (null members when absent).
struct CrashLogModels {
  MailboxModel* mailbox = nullptr;
  CrashLogFunction* mailbox_device = nullptr;     // 0:20.2
  CrashLogFunction* capability_device = nullptr;  // 0:10.0
};

// Adds the mailbox (always), the window, and the devices whose keys the scenario has.
// Throws ScenarioError for a setting the platform refuses.
void InstallCrashLog(const Scenario& scenario, Platform& platform);
CrashLogModels FindCrashLog(const Platform& platform);

// The record memory a scenario entry describes, laid out from offset 0.
std::vector<uint8_t> MailboxDeviceMemory(const Scenario::Mailbox& given);
std::vector<uint8_t> CapabilityDeviceMemory(const Scenario::CrashLog& given);
// The configuration space patches of 0:10.0: vendor id and the capability chain.
void LayOutCapabilities(const Scenario::CrashLog& given, RegisterBank& config);

// The report's `crashlog` section: each crash-log HOB with its entries decoded.
Json CrashLogReport(const Platform& platform);

}  // namespace sim
