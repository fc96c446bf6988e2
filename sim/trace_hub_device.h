// The two trace hubs as PCI devices: the CPU trace hub at 0:9.0 and the PCH trace hub at
// 0:31.7, each a configuration space and a register window that answers at its BAR.
//
// `TraceHubFunction` is the configuration space, a register bank: vendor and device id
// (read-only), the command register at 0x04, which keeps bit 1 (memory decode) and bit
// 2 (bus master), and a 64-bit memory BAR at 0x10/0x14 whose low dword keeps bits 31:20
// (a 1 MiB window) and reads 0x4 in bits 3:0 (the 64-bit memory type); the high dword
// keeps every bit. Every other byte reads 0 and ignores writes. The function also holds
// the window's registers: 4 KiB of plain storage, zero unless the scenario gives words,
// with the in-use flag in bit 24 of the read-only register at 0xE0 (the flag belongs to
// whoever collects the trace, not to firmware). Every value written to the BAR's low
// dword is kept, so a report can show how the BAR was programmed and restored.
//
// `TraceHubWindowModel` makes the window reachable: a device claiming 4 KiB at the
// trace hub's fixed window address (0xFAD00000 or 0xFE100000, which the module writes
// into an empty BAR) and at the BAR the scenario gives, when that is another 32-bit
// address. A claimed page answers only while the BAR holds its address (high dword 0)
// and memory decode is on; otherwise it reads all ones and drops writes, as an address
// nobody decodes does. A BAR moved anywhere else decodes nowhere the platform can reach.
//
// A trace hub the scenario does not list is absent: its configuration space reads all
// ones (the module then takes it for hidden and reads its fixed window directly), and
// that window, like device 0:22.0, stays plain `mmio` words and `pci` space.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sim/device.h"
#include "sim/json_writer.h"
#include "sim/scenario.h"

namespace sim {

class Platform;

enum class TraceHubKind { kCpu, kPch };

inline constexpr PciLocation kCpuTraceHubLocation{0, 0, 9, 0};
inline constexpr PciLocation kPchTraceHubLocation{0, 0, 31, 7};
inline constexpr uint32_t kCpuTraceHubWindow = 0xFAD00000;
inline constexpr uint32_t kPchTraceHubWindow = 0xFE100000;
inline constexpr uint32_t kTraceHubWindowSize = 0x1000;
inline constexpr uint16_t kTraceHubVendorId = 0xABCD;
inline constexpr uint32_t kTraceHubCommand = 0x04;
inline constexpr uint32_t kTraceHubBarLow = 0x10;
inline constexpr uint32_t kTraceHubBarHigh = 0x14;
inline constexpr uint32_t kTraceHubBarAddressMask = 0xFFF00000;
inline constexpr uint32_t kTraceHubBarType = 0x4;  // 64-bit memory BAR
inline constexpr uint32_t kTraceHubInUse = 0xE0;
inline constexpr uint32_t kTraceHubInUseBit = 1u << 24;

struct TraceHubSettings {
  uint16_t vendor_id = kTraceHubVendorId;
  uint16_t device_id = 0;
  uint16_t command = 0;                               // bits 1 and 2 only
  uint64_t bar = 0;                                   // address, 1 MiB aligned
  std::vector<std::pair<uint32_t, uint32_t>> window;  // (offset, 32-bit word)
};

class TraceHubFunction : public PciFunction {
 public:
  TraceHubFunction(TraceHubKind kind, const TraceHubSettings& settings);

  void ConfigWrite(uint32_t offset, pei::Width w, uint64_t value) override;
  std::unique_ptr<DeviceState> SaveState() override;
  void RestoreState(const DeviceState& state) override;

  TraceHubKind kind() const { return kind_; }
  const char* name() const { return kind_ == TraceHubKind::kCpu ? "cpu" : "pch"; }
  uint32_t fixed_window() const {
    return kind_ == TraceHubKind::kCpu ? kCpuTraceHubWindow : kPchTraceHubWindow;
  }
  uint16_t command() const;
  // The address the BAR holds (both dwords, the type bits left out).
  uint64_t bar() const;
  // Whether the window answers at `page` now.
  bool Decodes(uint32_t page) const;
  // The window's 32-bit address while it decodes anywhere; 0 when it does not.
  uint32_t DecodingWindow() const;

  RegisterBank& window() { return window_; }
  const RegisterBank& window() const { return window_; }
  uint64_t window_reads() const { return window_reads_; }
  void CountWindowRead() { ++window_reads_; }
  // The BAR's low dword after each write that reached it, as stored.
  const std::vector<uint32_t>& bar_writes() const { return bar_writes_; }

 private:
  TraceHubKind kind_;
  RegisterBank window_;
  uint64_t window_reads_ = 0;
  std::vector<uint32_t> bar_writes_;
};

class TraceHubWindowModel : public Device {
 public:
  // `hub` must outlive the model (both belong to one platform).
  TraceHubWindowModel(TraceHubFunction* hub, std::vector<uint32_t> pages);

  std::string name() const override;
  std::vector<MmioRange> MmioRanges() const override;
  uint64_t MmioRead(uint32_t address, pei::Width w) override;
  void MmioWrite(uint32_t address, pei::Width w, uint64_t value) override;

 private:
  TraceHubFunction* hub_;
  std::vector<uint32_t> pages_;
  std::string name_;  // made once: the log names the model on every access
};

// The settings of one trace hub from its scenario entry, defaults filled in.
TraceHubSettings TraceHubSettingsFor(TraceHubKind kind, const Scenario::TraceHub& given);

// Adds the trace hubs the scenario's `trace_hubs` lists, each with its window. Throws
// ScenarioError naming the entry when the platform refuses one (a window over memory
// or another device, say).
void InstallTraceHubs(const Scenario& scenario, Platform& platform);

// The model of a trace hub on the platform, or null when it is absent.
const TraceHubFunction* FindTraceHub(const Platform& platform, TraceHubKind kind);

// The report's `trace_hubs` section: `cpu` and `pch`, each null or the trace hub's final
// state (docs/report.md).
void WriteTraceHubsSection(JsonWriter& w, const Platform& platform);

}  // namespace sim
