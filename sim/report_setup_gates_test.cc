// What the summary says setup bytes decided: the board GPIO tables of the entry point
// and a policy update held back by mode 0.
#include "sim/report_setup_gates.h"

#include <gtest/gtest.h>

#include <string>

#include "sim/configure.h"

namespace sim {
namespace {

// Each call parses and runs on a fresh platform, so no case sees PCDs or log entries of another.
std::string SummaryOf(const std::string& text) {
  const Scenario scenario = ParseScenario(text, "t.yaml");
  Platform platform;
  const RunOutcome outcome = RunScenario(scenario, platform);
  return BuildSummary({scenario, platform, outcome});
}

// One entry for the table of PCD 0x0F, which the summary then words as "1 entry". It is a
// top-level key, so the text joined before it has to end with a newline.
constexpr const char* kTable =
    "gpio_tables:\n"
    "  - pcd: 0x0F\n"
    "    entries: [{pad: 0x08000005, config: [0x050082E1, 0x1]}]\n";

struct GateCase {
  const char* name;
  std::string scenario;
  // Searched for as one piece of text, so the lines must be adjacent and match to the character.
  std::string lines;  // expected in the summary, in this order
  bool mode_line;     // whether the summary has the policy-update line
};

class SetupGates : public testing::TestWithParam<GateCase> {};

TEST_P(SetupGates, SummarySaysWhatTheBytesDecided) {
  const std::string summary = SummaryOf(GetParam().scenario);
  EXPECT_NE(summary.find(GetParam().lines), std::string::npos) << summary;
  // Compares presence with the flag, so a case with `mode_line` false also proves that the line is
  // absent.
  EXPECT_EQ(summary.find("policy update: PolicyUpdateMode (Setup+0x0A) is 0x00: the block "
                         "updates that need a nonzero mode did not run") != std::string::npos,
            GetParam().mode_line)
      << summary;
}

// In the first case PCD 0x4B is false, so Setup+0x8EE = 1 is not enough; PchSetup+0x46A is not
// listed and is stored as 0, which applies the second table, and 0x46C = 1 skips the third. The
// second case opens the first gate without describing a table, hence 0 entries at 0x0. In the
// third the stored byte would apply the table, but the faulted first read of PchSetup stops it. In
// the last, `Setup` has 0x10 = 16 bytes, far short of 0x8EE.
INSTANTIATE_TEST_SUITE_P(
    Summary, SetupGates,
    testing::Values(
        GateCase{"SecondTableAndModeZero",
                 std::string("pch: A\nvariables:\n  Setup: {bytes: {0x0A: 0, 0x8EE: 1}}\n"
                             "  PchSetup: {bytes: {0x46C: 1}}\npcd: {0x4B: false}\n") +
                     kTable + "events: [dispatch, policy-service]\n",
                 "board GPIO tables:\n"
                 "  PCD 0x0B  skipped  PCD 0x4B is false, Setup+0x8EE is 0x01 (applied when true "
                 "and nonzero)\n"
                 "  PCD 0x0F  applied  PchSetup+0x46A is 0x00 (applied when 0): 1 entry at "
                 "0xFFD20000\n"
                 "  PCD 0x11  skipped  PchSetup+0x46C is 0x01 (applied when 0)\n",
                 true},
        GateCase{"FirstTableWithoutPchSetup",
                 "pch: A\nvariables:\n  Setup: {bytes: {0x0A: 2, 0x8EE: 1}}\npcd: {0x4B: true}\n"
                 "events: [dispatch, policy-service]\n",
                 "  PCD 0x0B  applied  PCD 0x4B is true, Setup+0x8EE is 0x01 (applied when true "
                 "and nonzero): 0 entries at 0x0\n"
                 "  PCD 0x0F  skipped  PchSetup+0x46A: PchSetup is not stored (applied when 0)\n",
                 false},
        GateCase{"ReadFailureSkipsTheTable",
                 std::string("pch: A\nvariables:\n  Setup: {}\n  PchSetup: {bytes: {0x46C: 1}}\n"
                             "faults: {variables: {PchSetup: {status: 0x80000007, nth: 1}}}\n") +
                     kTable + "events: [dispatch]\n",
                 "  PCD 0x0F  skipped  PchSetup+0x46A is 0x00 (applied when 0); the PchSetup read "
                 "failed\n",
                 false},
        GateCase{"ShortVariable",
                 "pch: A\nvariables:\n  Setup: {size: 0x10}\n  PchSetup: {size: 4}\n"
                 "events: [dispatch]\n",
                 "  PCD 0x0B  skipped  PCD 0x4B is false, Setup+0x8EE is beyond the variable's "
                 "16 byte(s) (applied when true and nonzero)\n",
                 false}),
    [](const testing::TestParamInfo<GateCase>& info) { return std::string(info.param.name); });

TEST(SetupGatesSummary, NothingWithoutTheEntryPoint) {
  // Without a `dispatch` event no entry point start is collected, so even the heading is left out.
  const std::string summary = SummaryOf("events: [patch-target]\n");
  EXPECT_EQ(summary.find("board GPIO tables"), std::string::npos) << summary;
}

}  // namespace
}  // namespace sim
