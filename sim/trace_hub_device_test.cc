// The trace hubs as devices: their configuration registers, the window that answers at
// the BAR only while it is set and memory decode is on, the `trace_hubs` keys and the
// report section; the module's IsTraceHubInUse on the models, and a whole run in which
// the module programs and restores a BAR.
#include "sim/trace_hub_device.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "module/policy/trace_hub_memory.h"
#include "sim/configure.h"
#include "sim/platform.h"
#include "sim/report.h"
#include "sim/scenario.h"
#include "testing/scenario_errors.h"

namespace sim {
namespace {

constexpr uint32_t kPchConfig = 0xC0000000 + (31u << 15 | 7u << 12);
constexpr uint32_t kCpuConfig = 0xC0000000 + (9u << 15);

// A platform configured from `keys` (no events run).
struct Configured {
  explicit Configured(const std::string& keys) : scenario(ParseScenario(keys, "th.yaml")) {
    Configure(scenario, platform);
    platform.Boot();
  }
  pei::Machine& m() { return platform.machine(); }
  uint32_t Read32(uint32_t a) { return m().Read32(pei::PhysAddr(a)); }
  void Write32(uint32_t a, uint32_t v) { m().Write32(pei::PhysAddr(a), v); }
  void Write8(uint32_t a, uint8_t v) { m().Write8(pei::PhysAddr(a), v); }
  Scenario scenario;
  Platform platform;
};

TEST(TraceHubDevice, ConfigurationRegistersKeepWhatTheHardwareKeeps) {
  Configured c("trace_hubs: {pch: {vendor_id: 0x1234, device_id: 0x5678}}\n");
  EXPECT_EQ(c.Read32(kPchConfig), 0x56781234u);
  c.Write32(kPchConfig, 0);  // ids are read-only
  EXPECT_EQ(c.Read32(kPchConfig), 0x56781234u);
  // The BAR: 1 MiB of address bits, the 64-bit memory type in bits 3:0.
  EXPECT_EQ(c.Read32(kPchConfig + 0x10), 0x4u);
  c.Write32(kPchConfig + 0x10, 0xFFFFFFFF);
  EXPECT_EQ(c.Read32(kPchConfig + 0x10), 0xFFF00004u);
  c.Write32(kPchConfig + 0x14, 0xFFFFFFFF);
  EXPECT_EQ(c.Read32(kPchConfig + 0x14), 0xFFFFFFFFu);
  // The command register keeps memory decode and bus master only.
  c.Write32(kPchConfig + 0x04, 0xFFFFFFFF);
  EXPECT_EQ(c.Read32(kPchConfig + 0x04), 0x6u);
  // Registers the model does not have read 0 and keep nothing.
  c.Write32(kPchConfig + 0x6C, 0xFFFFFFFF);
  EXPECT_EQ(c.Read32(kPchConfig + 0x6C), 0u);
  // The CPU trace hub is absent: all ones.
  EXPECT_EQ(c.Read32(kCpuConfig), 0xFFFFFFFFu);
}

TEST(TraceHubDevice, WindowAnswersOnlyAtTheBarWithDecodingOn) {
  Configured c("trace_hubs: {pch: {in_use: true, window: {0x00: 0x12345678}}}\n");
  const uint32_t flag = kPchTraceHubWindow + 0xE0;
  EXPECT_EQ(c.Read32(flag), 0xFFFFFFFFu);  // no BAR, no decoding
  c.Write32(kPchConfig + 0x10, kPchTraceHubWindow);
  EXPECT_EQ(c.Read32(flag), 0xFFFFFFFFu);  // BAR set, decoding off
  c.Write8(kPchConfig + 0x04, 0x02);
  EXPECT_EQ(c.Read32(flag), 0x01000000u);
  EXPECT_EQ(c.Read32(kPchTraceHubWindow), 0x12345678u);
  c.Write32(kPchConfig + 0x14, 1);  // the BAR now lies above 4 GiB
  EXPECT_EQ(c.Read32(flag), 0xFFFFFFFFu);
  c.Write32(kPchConfig + 0x14, 0);
  EXPECT_EQ(c.Read32(flag), 0x01000000u);
  // The flag word is read-only; the rest of the window is storage while it decodes.
  c.Write32(flag, 0);
  c.Write32(kPchTraceHubWindow + 0xE8, 0x05);
  EXPECT_EQ(c.Read32(flag), 0x01000000u);
  EXPECT_EQ(c.Read32(kPchTraceHubWindow + 0xE8), 0x05u);
  c.Write8(kPchConfig + 0x04, 0);
  c.Write32(kPchTraceHubWindow + 0xE8, 0x07);  // dropped: nobody decodes
  c.Write8(kPchConfig + 0x04, 0x02);
  EXPECT_EQ(c.Read32(kPchTraceHubWindow + 0xE8), 0x05u);

  const TraceHubFunction* hub = FindTraceHub(c.platform, TraceHubKind::kPch);
  ASSERT_NE(hub, nullptr);
  EXPECT_EQ(hub->window_reads(), 6u);  // the answered reads only
  EXPECT_EQ(hub->bar_writes(), (std::vector<uint32_t>{0xFE100004}));
}

TEST(TraceHubDevice, ScenarioBarElsewhereDecodesThereUntilMoved) {
  Configured c("trace_hubs: {cpu: {bar: 0xFE500000, command: 0x6, in_use: true}}\n");
  EXPECT_EQ(c.Read32(0xFE5000E0), 0x01000000u);
  EXPECT_EQ(c.Read32(kCpuTraceHubWindow + 0xE0), 0xFFFFFFFFu);
  c.Write32(kCpuConfig + 0x10, kCpuTraceHubWindow);
  EXPECT_EQ(c.Read32(kCpuTraceHubWindow + 0xE0), 0x01000000u);
  EXPECT_EQ(c.Read32(0xFE5000E0), 0xFFFFFFFFu);
}

// The module's own question, asked of the models: the BAR is programmed for the read
// and put back, the flag is the window's.
TEST(TraceHubDevice, ModuleAsksThroughTheBarAndRestoresIt) {
  Configured c(
      "trace_hubs:\n"
      "  cpu: {in_use: true}\n"
      "  pch: {bar: 0xFE100000, command: 0x4}\n");
  EXPECT_TRUE(pei::IsTraceHubInUse(c.m(), pei::TraceHub::kCpu));
  EXPECT_FALSE(pei::IsTraceHubInUse(c.m(), pei::TraceHub::kPch));
  const TraceHubFunction* cpu = FindTraceHub(c.platform, TraceHubKind::kCpu);
  const TraceHubFunction* pch = FindTraceHub(c.platform, TraceHubKind::kPch);
  ASSERT_NE(cpu, nullptr);
  ASSERT_NE(pch, nullptr);
  EXPECT_EQ(cpu->command(), 0u);
  EXPECT_EQ(cpu->bar(), 0u);
  EXPECT_EQ(cpu->bar_writes(), (std::vector<uint32_t>{0xFAD00004, 0x4}));
  EXPECT_EQ(cpu->window_reads(), 1u);
  EXPECT_EQ(pch->command(), 0x4u);  // decoding switched on for the read, then off again
  EXPECT_EQ(pch->bar(), 0xFE100000u);
  EXPECT_EQ(pch->window_reads(), 1u);
}

// A whole run: the CPU trace hub is not enabled but in use, so the module asks it;
// the report shows the BAR it programmed and put back, and 2 MB reserved for it.
TEST(TraceHubDevice, RunShowsTheBarProgrammingInTheReport) {
  const Scenario sc = ParseScenario(
      "variables:\n"
      "  Setup: {bytes: {0x0A: 1}}\n"
      "  SaSetup: {bytes: {0x8E: 0, 0x8F: 1, 0x90: 1}}\n"
      "trace_hubs: {cpu: {in_use: true}}\n"
      "events: [dispatch, policy-service]\n",
      "th.yaml");
  Platform p;
  const RunOutcome outcome = RunScenario(sc, p);
  const Json report = BuildReport({sc, p, outcome});
  EXPECT_EQ(report["trace_hubs"], Json::parse(R"({
    "cpu": {"function": "0:9.0", "vendor_id": "0xABCD", "device_id": "0x900",
            "command": "0x0", "bar": "0x0", "window": null, "in_use": true,
            "window_reads": 1, "bar_writes": ["0xFAD00000", "0x0"]},
    "pch": null})"));
  // The configuration writes in the order the module made them.
  std::vector<std::string> writes;
  for (const LogEntry& e : p.log().entries()) {
    if (std::string(e.type) == "pci_write" && e.Text("function") == "0:9.0") {
      writes.push_back(HexText(e.Number("offset")) + "=" + HexText(e.Number("value")));
    }
  }
  EXPECT_EQ(writes, (std::vector<std::string>{"0x4=0x0", "0x14=0x0", "0x10=0xFAD00000", "0x4=0x2",
                                              "0x4=0x0", "0x10=0x0"}));
  bool reserved = false;
  for (const AllocationView& a : p.Allocations()) {
    reserved = reserved || (a.kind == AllocationView::Kind::kPages && a.size == 0x200000 &&
                            a.address % 0x200000 == 0);
  }
  EXPECT_TRUE(reserved);
}

struct BadKeys {
  const char* name;
  std::string text;
  std::string error;
};

class TraceHubKeys : public ::testing::TestWithParam<BadKeys> {};

TEST_P(TraceHubKeys, RefusedNamingTheKey) {
  const BadKeys& c = GetParam();
  std::string error;
  try {
    const Scenario sc = ParseScenario(c.text, "bad.yaml");
    Platform p;
    Configure(sc, p);
    error = "(accepted)";
  } catch (const ScenarioError& e) {
    error = e.what();
  }
  EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Scenario, TraceHubKeys,
    ::testing::Values(
        BadKeys{"UnknownHub", "trace_hubs: {gpu: {}}\n",
                "bad.yaml:1: trace_hubs.gpu: unknown key, expected one of: cpu, pch"},
        BadKeys{"UnknownField", "trace_hubs: {pch: {bars: 0}}\n",
                "bad.yaml:1: trace_hubs.pch.bars: unknown key"},
        BadKeys{"HiddenVendor", "trace_hubs: {pch: {vendor_id: 0xFFFF}}\n",
                "bad.yaml:1: trace_hubs.pch.vendor_id: expected a vendor id other than 0xFFFF"},
        BadKeys{"CommandBitZero", "trace_hubs: {cpu: {command: 0x7}}\n",
                "bad.yaml:1: trace_hubs.cpu.command: expected a command value of bit 1"},
        BadKeys{"UnalignedBar", "trace_hubs:\n  cpu:\n    bar: 0xFE180000\n",
                "bad.yaml:3: trace_hubs.cpu.bar: expected a BAR address aligned to 1 MiB"},
        BadKeys{"UnalignedWindowWord", "trace_hubs: {cpu: {window: {0xE2: 1}}}\n",
                "bad.yaml:1: trace_hubs.cpu.window.0xE2: expected a dword offset"},
        BadKeys{"WindowWordPastTheWindow", "trace_hubs: {cpu: {window: {0x1000: 1}}}\n",
                "bad.yaml:1: trace_hubs.cpu.window.0x1000: expected a window register offset"},
        BadKeys{"InUseNotABool", "trace_hubs: {cpu: {in_use: 1}}\n",
                "bad.yaml:1: trace_hubs.cpu.in_use: expected true or false"},
        BadKeys{"PciEntryForTheModel",
                "trace_hubs: {pch: {}}\npci: {\"0:31.7\": {config: {0x10: 0}}}\n",
                "bad.yaml:2: pci.0:31.7: expected no pci entry for a trace hub that "
                "trace_hubs.pch models"},
        BadKeys{"WindowOverPeiMemory", "trace_hubs:\n  cpu: {bar: 0x7E000000}\n",
                "bad.yaml:2: trace_hubs.cpu.bar: expected a register window the platform can "
                "place (device cpu trace hub at 0x7E000000: overlaps"},
        BadKeys{"MmioWordInTheWindow", "trace_hubs: {pch: {}}\nmmio: {0xFE1000E8: 5}\n",
                "bad.yaml:2: mmio.0xFE1000E8: expected a setting the platform accepts (mmio "
                "word at 0xFE1000E8: inside the range of device pch trace hub)"}),
    [](const ::testing::TestParamInfo<BadKeys>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sim
