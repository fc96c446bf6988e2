// The PCH block update in whole runs of the module, as `peisim run` drives them: the
// scenario loader, the entry point and the policy notification, on both PCH series and
// on a PCH of neither, for `PolicyUpdateMode` 0, 1, 2 and 255. Every block starts with
// random bytes and every setup variable is random; each PCH block is compared whole
// with its boot contents and the fields its table says change.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "module/policy/pch_blocks.h"
#include "sim/block_names.h"
#include "sim/configure.h"
#include "sim/platform.h"
#include "sim/report.h"
#include "sim/scenario.h"
#include "testing/pch_expected.h"
#include "testing/policy_table.h"
#include "testing/scenario_blocks.h"

namespace sim {
namespace {

using pei::testing::BlockBytes;
using pei::testing::Hex;
using pei::testing::PchInputs;

struct Knobs {
  char series;  // 'A', 'B' or 'N' (neither)
  int mode;
};

constexpr uint32_t kUsbTables = 0x00700000;  // board tables in memory
constexpr uint32_t kWindow = 0xFED00000;     // memory window of 0:31.5

std::string Num(uint64_t v) {
  char s[24];
  std::snprintf(s, sizeof s, "0x%llX", static_cast<unsigned long long>(v));
  return s;
}

class PchBlocksScenario : public ::testing::TestWithParam<Knobs> {
 protected:
  void SetUp() override {
    const Knobs k = GetParam();
    std::mt19937 rng(0x5EED + k.mode * 3 + k.series);
    auto random = [&](uint32_t n) {
      std::vector<uint8_t> v(n);
      for (auto& b : v) b = static_cast<uint8_t>(rng());
      return v;
    };
    in.series = k.series;
    in.setup = random(0x979);
    in.setup[0x0A] = static_cast<uint8_t>(k.mode);
    in.sa = random(0x43A);
    in.sa[0x101] = k.series == 'B' ? 1 : 0;  // SATA assignment on A and neither only
    in.pch = random(0x6C8);
    in.pch[0x08] = 2;  // array-C entry 1 in use: the conflict rule has work
    in.pch[0x48] = in.pch[0x49] = 1;
    for (uint32_t i = 0; i < 24; ++i) in.pch[0x361 + i] = static_cast<uint8_t>(i % 3);
    for (uint32_t token : {0xF3, 0x123, 0x8F, 0x49, 0x4A, 0x2E, 0x45, 0x46, 0x1E, 0x1F, 0x20})
      in.pcd[token] = rng() % 2 ? rng() : 0;
    for (uint32_t k8 = 0; k8 < 8; ++k8) in.pcd[0x7F + k8] = rng() & 0xFF;
    in.pcd[0x11D] = 1;
    in.pcd[0x114] = 3;
    in.pcd[0x116] = 12;  // a port of series A only
    in.usb2_pins = {16,   0x01, 0x10, 0x0F, 0xFF, 0xFE, 0x02, 0x03, 0x04,
                    0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C};
    in.usb3_pins = {3, 0x0D, 0x80, 0x0E};
    in.usb2_parameters = random(1 + 4 * 16);
    in.usb2_parameters[0] = 12;
    in.pcd[0x10C] = kUsbTables;
    in.pcd[0x10E] = kUsbTables + 0x40;
    in.pcd[0x10D] = kUsbTables + 0x80;
    in.gate = k.series == 'A';
    in.value_list_gate = k.series != 'B';
    in.device_20_3 = k.series == 'B';
    in.host_bridge_type4 = k.series == 'A';
    // A: the register at 0xFE001E44 disables; B: the window reads 0x7FFF; neither: no.
    in.block_4b2de99e_disabled = k.series != 'N';

    scenario = ParseScenario(ScenarioText(), "pch.yaml");
    scenario.silicon_policy.source = Scenario::PolicyTable::Source::kGiven;
    scenario.silicon_policy.blocks = RandomBlocks(PolicyKind::kSiliconPolicy, rng);
    scenario.pre_memory_policy.source = Scenario::PolicyTable::Source::kGiven;
    scenario.pre_memory_policy.blocks = RandomBlocks(PolicyKind::kPreMemoryPolicy, rng);
    outcome = RunScenario(scenario, platform);
  }

  std::string ScenarioText() const {
    const char series = GetParam().series;
    std::string pcd = "pcd: {0x4B: false";
    for (const auto& [token, value] : in.pcd) pcd += ", " + Num(token) + ": " + Num(value);
    pcd += "}\n";
    std::string pci =
        "pci:\n  \"0:31.5\": {config: {0x10: \"" + Hex({0x00, 0x00, 0xD0, 0xFE}) + "\"}}\n";
    if (in.device_20_3) pci += "  \"0:20.3\": {config: {0x00: \"8680\"}}\n";
    if (in.host_bridge_type4) pci += "  \"0:0.0\": {config: {0xFC: 4}}\n";
    return std::string("pch: ") +
           (series == 'A'   ? "A"
            : series == 'B' ? "B"
                            : "none") +
           "\n" +
           "variables:\n"
           "  Setup: {data: \"" +
           Hex(in.setup) +
           "\"}\n"
           "  SaSetup: {data: \"" +
           Hex(in.sa) +
           "\"}\n"
           "  PchSetup: {data: \"" +
           Hex(in.pch) + "\"}\n" + pcd + pci +
           "mmio: {0xFE001E44: " + (series == 'A' ? "0x1" : "0xFFFFFFFE") + ", " +
           Num(kWindow + 0x60) + ": " + (series == 'B' ? "0x7FFF" : "0x7FFE") + "}\n" +
           "memory:\n"
           "  - {address: " +
           Num(kUsbTables) + ", data: \"" + Hex(in.usb2_pins) +
           "\"}\n"
           "  - {address: " +
           Num(kUsbTables + 0x40) + ", data: \"" + Hex(in.usb3_pins) +
           "\"}\n"
           "  - {address: " +
           Num(kUsbTables + 0x80) + ", data: \"" + Hex(in.usb2_parameters) +
           "\"}\n"
           "events: [dispatch, policy-service]\n";
  }

  // The catalog's blocks filled with random bytes after their headers, the two
  // pre-memory gates as the knobs say.
  std::vector<Scenario::ConfigBlock> RandomBlocks(PolicyKind kind, std::mt19937& rng) const {
    std::vector<Scenario::ConfigBlock> out = pei::testing::RandomCatalogBlocks(kind, rng);
    for (Scenario::ConfigBlock& b : out) {
      if (b.guid == pei::pch::kGateBlockGuid) {
        b.data[0x24] = static_cast<uint8_t>((b.data[0x24] & ~1) | (in.gate ? 1 : 0));
      }
      if (b.guid == pei::pch::kValueListGateBlockGuid) {
        b.data[0x20] = static_cast<uint8_t>((b.data[0x20] & ~1) | (in.value_list_gate ? 1 : 0));
      }
    }
    return out;
  }

  // The fields the full update adds to the PCH blocks.
  std::vector<pei::testing::FieldChange> FullUpdateChanges(const pei::Guid& g) const {
    using namespace pei::testing;
    if (g == pei::pch::kRootPortBlockGuid) return ExpectedRootPortValueChanges(in);
    if (g == pei::pch::kSataBlockGuid) return {ByteIs(0x1D, in.P(0x94))};
    if (g == pei::pch::kUsbBlockGuid) return {BitIs(0x1C, 2, in.P(0x44))};
    if (g == pei::pch::kBlockB3A61210Guid) {
      for (uint32_t i = 0; i < ExpectedRootPorts(in.series); ++i) {
        if (in.P(0x361 + i) == 1) return {BitIs(0x1C, 0, 1)};
      }
      return {};
    }
    if (g == pei::pch::kBlock93826157Guid) {
      uint32_t word = 0;
      for (uint32_t k = 0; k < 8; ++k) word |= static_cast<uint32_t>(in.P(0x13 + k)) << k;
      return {BitIs(0x24, 5, in.P(0x10) != 1), DwordIs(0x30, word)};
    }
    return {};
  }

  PchInputs in;
  Scenario scenario;
  Platform platform;
  RunOutcome outcome;
};

TEST_P(PchBlocksScenario, EveryPchBlockIsFilledAsItsTableSays) {
  const int mode = GetParam().mode;
  for (const auto& [guid, name] : pei::testing::PchBlocksInStepOrder()) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> before = BlockBytes(outcome.initial_silicon_policy, guid);
    const std::vector<uint8_t> after =
        BlockBytes(platform.PolicyTable(PolicyKind::kSiliconPolicy), guid);
    std::vector<uint8_t> expected = before;
    if (mode != 0)
      expected = pei::testing::ApplyChanges(expected, pei::testing::ExpectedPchChanges(guid, in));
    if (mode == 2) expected = pei::testing::ApplyChanges(expected, FullUpdateChanges(guid));
    // The value list's address is wherever the pool put it.
    if (mode != 0 && guid == pei::pch::kBlock7EB3CE7EGuid && in.P(0x4CF) != 0) {
      for (uint32_t i = 0x24; i < 0x28; ++i) expected[i] = after[i];
    }
    EXPECT_EQ(pei::testing::Diff(expected, after), "");
  }
}

std::string KnobsName(const ::testing::TestParamInfo<Knobs>& info) {
  const char s = info.param.series;
  return std::string(s == 'A'   ? "SeriesA"
                     : s == 'B' ? "SeriesB"
                                : "NoSeries") +
         "Mode" + std::to_string(info.param.mode);
}

INSTANTIATE_TEST_SUITE_P(Runs, PchBlocksScenario,
                         ::testing::Values(Knobs{'A', 0}, Knobs{'A', 1}, Knobs{'A', 2},
                                           Knobs{'A', 255}, Knobs{'B', 0}, Knobs{'B', 1},
                                           Knobs{'B', 2}, Knobs{'B', 255}, Knobs{'N', 0},
                                           Knobs{'N', 1}, Knobs{'N', 2}, Knobs{'N', 255}),
                         KnobsName);

// The bundled reference run is what `peisim run` shows: its summary lists changed
// fields for every block the PCH update fills.
TEST(PchBlocksReference, SummaryShowsChangesOfEveryPchBlock) {
  const Scenario scenario = ParseScenario(ReferenceScenarioText(), kReferenceScenarioName);
  Platform platform;
  const RunOutcome outcome = RunScenario(scenario, platform);
  const std::string summary = BuildSummary({scenario, platform, outcome});
  for (const auto& [guid, name] : pei::testing::PchBlocksInStepOrder()) {
    EXPECT_NE(summary.find("  SiliconPolicy " + BlockName(guid) + " " + GuidText(guid) + ": "),
              std::string::npos)
        << name << " unchanged in\n"
        << summary;
  }
}

}  // namespace
}  // namespace sim
