// The trace-hub memory update in whole runs of the module, as `peisim run` drives them.
// The trace hubs are modelled with today's keys: a `pci` function for a visible trace
// hub (its BAR and command register plain configuration bytes), `mmio` words for the
// window registers. Every policy block starts with random bytes; the trace-hub block is
// compared whole, the reservation is checked in the allocations, and a trace hub whose
// BAR was programmed for the read ends with its registers as they were.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "sim/configure.h"
#include "sim/platform.h"
#include "sim/scenario.h"
#include "testing/policy_table.h"
#include "testing/scenario_blocks.h"

namespace sim {
namespace {

using pei::testing::BlockBytes;

constexpr pei::Guid kTraceHubBlock = {
    0x4ED6D282, 0x22F3, 0x4FE1, {0xA6, 0x61, 0x06, 0x1A, 0x97, 0x38, 0x59, 0xD8}};
constexpr uint32_t kMB = 0x100000;

uint32_t Get32(const std::vector<uint8_t>& v, uint32_t off) {
  return v.at(off) | v.at(off + 1) << 8 | v.at(off + 2) << 16 |
         static_cast<uint32_t>(v.at(off + 3)) << 24;
}

struct Case {
  const char* name;
  std::string keys;                 // scenario keys beyond the policy mode
  uint32_t reserved;                // bytes of trace memory expected (0: none)
  std::optional<uint32_t> address;  // the field when it is known beforehand
  bool hubs_touched;                // configuration or window traffic to either trace hub
  bool runs = true;                 // the mode lets the step run
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Both trace hubs as configuration space: the PCH one visible without a BAR (decoding
// on), the CPU one absent; the PCH window's flag word as given.
std::string PchHubWithoutBar(uint32_t flag) {
  return "pci: {\"0:31.7\": {config: {0x00: \"86807E7E\", 0x04: 0x06}}}\n"
         "mmio: {0xFE1000E0: " +
         std::to_string(flag) + "}\n";
}

class TraceHubScenario : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    scenario = ParseScenario(GetParam().keys + "events: [dispatch, policy-service]\n", "th.yaml");
    std::mt19937 rng(0x7EACE);
    scenario.silicon_policy.source = Scenario::PolicyTable::Source::kGiven;
    scenario.silicon_policy.blocks =
        pei::testing::RandomCatalogBlocks(PolicyKind::kSiliconPolicy, rng);
    outcome = RunScenario(scenario, platform);
  }
  Scenario scenario;
  Platform platform;
  RunOutcome outcome;
};

TEST_P(TraceHubScenario, BlockHoldsTheReservedMemory) {
  const Case& c = GetParam();
  std::vector<uint8_t> expected = BlockBytes(outcome.initial_silicon_policy, kTraceHubBlock);
  const std::vector<uint8_t> actual =
      BlockBytes(platform.PolicyTable(PolicyKind::kSiliconPolicy), kTraceHubBlock);
  const uint32_t address = c.address.value_or(Get32(actual, 0x2C));
  if (c.runs) {
    for (int i = 0; i < 4; ++i) expected.at(0x2C + i) = static_cast<uint8_t>(address >> (8 * i));
  }
  EXPECT_EQ(pei::testing::Diff(expected, actual), "");

  std::vector<AllocationView> reserved;
  for (const AllocationView& a : platform.Allocations()) {
    if (a.kind == AllocationView::Kind::kPages && a.memory_type == 0) reserved.push_back(a);
  }
  if (c.reserved == 0) {
    EXPECT_TRUE(reserved.empty());
  } else {
    // One block of reserved pages of the size, aligned to it, with nothing left over.
    ASSERT_EQ(reserved.size(), 1u);
    EXPECT_EQ(reserved[0].address, address);
    EXPECT_EQ(reserved[0].size, c.reserved);
    EXPECT_EQ(address % c.reserved, 0u);
  }
}

TEST_P(TraceHubScenario, TraceHubRegistersEndAsTheyWere) {
  bool touched = false;
  for (const LogEntry& e : platform.log().entries()) {
    const std::string function = e.Text("function");
    const uint64_t address = e.Number("address", 0);
    if (function == "0:9.0" || function == "0:31.7" || address == 0xFAD00000 ||
        address == 0xFE1000E0 || address == 0xFAD000E0) {
      touched = true;
    }
  }
  EXPECT_EQ(touched, GetParam().hubs_touched);
  if (PciFunction* hub = platform.FindPciFunction(PciLocation{0, 0, 31, 7})) {
    EXPECT_EQ(hub->config().Peek(0x04, pei::Width::k8), 0x06u);
    EXPECT_EQ(hub->config().Peek(0x10, pei::Width::k32), 0u);
    EXPECT_EQ(hub->config().Peek(0x14, pei::Width::k32), 0u);
  }
}

// SaSetup: CPU trace hub enable 0x8E, regions 0x8F/0x90; PchSetup: 0x65C, 0x65D/0x65E;
// SiSetup 0x01 the sizing mode.
const std::string kMode1 = "variables:\n  Setup: {bytes: {0x0A: 1}}\n";

INSTANTIATE_TEST_SUITE_P(
    Runs, TraceHubScenario,
    ::testing::Values(
        // 2 MB for the CPU trace hub, 1 MB for the PCH one that is not enabled but in
        // use (asked through the fixed window programmed into its BAR): 4 MB.
        Case{"PchInUseThroughItsBar",
             kMode1 +
                 "  SiSetup: {}\n  SaSetup: {bytes: {0x8E: 1, 0x8F: 1, 0x90: 1}}\n"
                 "  PchSetup: {bytes: {0x65C: 0, 0x65D: 1, 0x65E: 0}}\n" +
                 PchHubWithoutBar(0x01000000),
             4 * kMB, std::nullopt, true},
        // The same with the PCH trace hub's flag clear: 2 MB.
        Case{"PchNotInUse",
             kMode1 +
                 "  SaSetup: {bytes: {0x8E: 1, 0x8F: 1, 0x90: 1}}\n"
                 "  PchSetup: {bytes: {0x65D: 1}}\n" +
                 PchHubWithoutBar(0x00FFFFFF),
             2 * kMB, std::nullopt, true},
        // The CPU trace hub hidden, asked through its fixed window: in use, 1 MB.
        Case{"CpuHiddenInUse",
             kMode1 + "  SaSetup: {bytes: {0x8F: 1}}\n  PchSetup: {bytes: {0x65C: 1}}\n"
                      "mmio: {0xFAD00000: 0, 0xFAD000E0: 0x01000000}\n",
             1 * kMB, std::nullopt, true},
        // 0:22.0 with bit 1 of 0x6C: neither trace hub is asked; only the enabled
        // CPU trace hub's 1 MB counts.
        Case{"GateDeviceKeepsTheTraceHubsOut",
             kMode1 + "  SaSetup: {bytes: {0x8E: 1, 0x8F: 1}}\n"
                      "  PchSetup: {bytes: {0x65D: 1, 0x65E: 1}}\n"
                      "pci: {\"0:22.0\": {config: {0x00: \"8680E0A0\", 0x6C: 0x02}},\n"
                      "      \"0:31.7\": {config: {0x00: \"86807E7E\", 0x04: 0x06}}}\n"
                      "mmio: {0xFE1000E0: 0x01000000}\n",
             1 * kMB, std::nullopt, false},
        // Sizing mode 3 (the 32 MB default) with the pages refused: the field 0.
        Case{"PagesRefused",
             kMode1 + "  SiSetup: {bytes: {0x01: 3}}\nfaults: {pages: {fail_nth: 1}}\n", 0, 0u,
             false},
        // A region index of 7: nothing reserved, the field 0.
        Case{"BadRegionIndex", kMode1 + "  SaSetup: {bytes: {0x8E: 1, 0x8F: 7}}\n", 0, 0u, false},
        // S3 resume: the saved address, nothing reserved.
        Case{"S3TakesTheSavedAddress",
             "boot_mode: 0x11\n" + kMode1 + "  SaSetup: {bytes: {0x8E: 1, 0x8F: 1}}\n" +
                 "  TraceHubData: {data: \"0000407B\"}\n",
             0, 0x7B400000u, false},
        Case{"S3WithoutSavedAddress", "boot_mode: 0x11\n" + kMode1, 0, 0u, false},
        // Mode 0: the step does not run.
        Case{"ModeZero",
             "variables:\n  Setup: {bytes: {0x0A: 0}}\n  SaSetup: {bytes: {0x8E: 1, 0x8F: 1}}\n", 0,
             std::nullopt, false, false}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sim
