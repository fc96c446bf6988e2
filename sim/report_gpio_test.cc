// The gpio section and summary lines: one pad with every field away from reset,
// decoded as docs/report.md gives the fields.
#include "sim/report_gpio.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/configure.h"
#include "sim/platform.h"
#include "sim/report.h"

namespace sim {
namespace {

// The words decode by hand: 0x56941601 has bits 10 and 12 set for mode 5, bit 9 without bit 8 for
// output, bits 25 and 26 for trigger 3, and bits 18 and 20 for smi and apic. Bits 30, 28, 23 and 0
// give reset 1, the raw override, the inversion and the output state. In the second word, 0x3000
// >> 10 is 12.
TEST(GpioReportSection, DecodesEveryFieldOfAChangedPad) {
  // mode 5, output direction, transmit 1, inverted, pad reset 1, trigger 3, raw override,
  // SMI and APIC routes; termination 0xC; agent-owned, configuration locked.
  const Scenario sc = ParseScenario(
      "pch: B\n"
      "gpio:\n"
      "  - {pad: 0x09030002, config: [0x56941601, 0x3000], ownership: 2, config_lock: true}\n",
      "t.yaml");
  Platform p;
  Configure(sc, p);
  // No events are run: Configure alone puts the pad state in place, and a default outcome is
  // enough to build the report.
  const RunOutcome outcome;
  const ReportContext context{sc, p, outcome};

  const Json gpio = BuildReport(context)["gpio"];
  EXPECT_EQ(gpio["series"], "B");
  // One element is expected although the series has many pads, since those left at reset are
  // skipped. The id is printed without its leading zero, and the two config words the scenario
  // leaves out read as 0.
  const Json want = Json::array({{{"pad", "0x9030002"},
                                  {"group", 3},
                                  {"number", 2},
                                  {"mode", 5},
                                  {"direction", "output"},
                                  {"output", 1},
                                  {"inverted", true},
                                  {"reset", 1},
                                  {"trigger", 3},
                                  {"rx_raw_override", true},
                                  {"termination", 12},
                                  {"routes", {"smi", "apic"}},
                                  {"ownership", "agent 2"},
                                  {"host_sw_own", "acpi"},
                                  {"config_lock", true},
                                  {"tx_lock", false},
                                  {"config", {"0x56941601", "0x3000", "0x0", "0x0"}}}});
  EXPECT_EQ(gpio["pads"], want) << gpio["pads"].dump(2);

  std::string summary;
  AppendGpioSummary(p, summary);
  // The line is matched as a whole, up to its newline. With config_lock set and tx_lock clear, it
  // says locked and then adds the note on the transmit lock.
  EXPECT_NE(summary.find("  0x9030002  mode 5, output, output 1, reset 1, acpi, smi, apic, "
                         "locked (tx unlocked)  [0x56941601 0x3000]\n"),
            std::string::npos)
      << summary;
}

// The group list of each series as its pad tables give it, and the decoded reset state
// that every pad not listed keeps.
TEST(GpioReportSection, ListsTheGroupsOfTheSeriesAndTheResetState) {
  // Both vectors are indexed by group, and communities is read at each index of pads, so the two
  // must stay equally long. Group names count up from first_group_id: with 0x900, group 3 is
  // 0x903.
  struct Case {
    const char* pch;
    uint32_t first_group_id;
    std::vector<uint32_t> pads;
    std::vector<uint32_t> communities;
  };
  const Case cases[] = {
      {"A",
       0x800,
       {25, 20, 24, 8, 24, 24, 8, 16, 27, 13, 13, 24, 84, 24, 10, 12, 15, 9, 14},
       {0x6E, 0x6E, 0x6E, 0x6E, 0x6D, 0x6D, 0x6D, 0x6D, 0x6D, 0x6C, 0x6B, 0x6B, 0x6B, 0x6A, 0x6A,
        0x6A, 0x69, 0x69, 0x69}},
      {"B",
       0x900,
       {26, 16, 25, 8, 9, 17, 8, 24, 21, 24, 27, 24, 25, 6, 25, 10, 15, 91},
       {0x6E, 0x6E, 0x6E, 0x69, 0x69, 0x6C, 0x6D, 0x6D, 0x6D, 0x6D, 0x6D, 0x6A, 0x6A, 0x6A, 0x6A,
        0x6A, 0x6B, 0x6B}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pch);
    const Scenario sc = ParseScenario(std::string("pch: ") + c.pch + "\n", "t.yaml");
    Platform p;
    Configure(sc, p);
    const RunOutcome outcome;
    const Json gpio = BuildReport({sc, p, outcome})["gpio"];
    Json want = Json::array();
    for (uint32_t g = 0; g < c.pads.size(); ++g) {
      want.push_back({{"group", g},
                      {"name", fmt::format("0x{:X}", c.first_group_id + g)},
                      {"community", fmt::format("0x{:X}", c.communities[g])},
                      {"pads", c.pads[g]}});
    }
    EXPECT_EQ(gpio["groups"], want) << gpio["groups"].dump(2);
    // Reset: GPIO mode with both buffers off, everything else clear, host-owned.
    const Json reset = {{"mode", 0},
                        {"direction", "none"},
                        {"output", 0},
                        {"inverted", false},
                        {"reset", 0},
                        {"trigger", 0},
                        {"rx_raw_override", false},
                        {"termination", 0},
                        {"routes", Json::array()},
                        {"ownership", "host"},
                        {"host_sw_own", "acpi"},
                        {"config_lock", false},
                        {"tx_lock", false},
                        {"config", {"0x300", "0x0", "0x0", "0x0"}}};
    EXPECT_EQ(gpio["reset"], reset) << gpio["reset"].dump(2);
    // The scenario sets no pad, so each one equals reset and the list is an empty array, not null.
    EXPECT_EQ(gpio["pads"], Json::array());
  }
}

// Without a pch entry there is no GPIO model to find, so the section becomes a JSON null and the
// summary string is left as it was passed in, here empty.
TEST(GpioReportSection, NullWithoutAPch) {
  const Scenario sc = ParseScenario("cmos: {0x10: 1}\n", "t.yaml");
  Platform p;
  Configure(sc, p);
  const RunOutcome outcome;
  EXPECT_TRUE(BuildReport({sc, p, outcome})["gpio"].is_null());
  std::string summary;
  AppendGpioSummary(p, summary);
  EXPECT_EQ(summary, "");
}

}  // namespace
}  // namespace sim
