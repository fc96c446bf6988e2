// The gpio section and summary lines: one pad with every field away from reset,
// decoded as docs/report.md gives the fields.
#include "sim/report_gpio.h"

#include <gtest/gtest.h>

#include "sim/configure.h"
#include "sim/platform.h"
#include "sim/report.h"

namespace sim {
namespace {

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
  const RunOutcome outcome;
  const ReportContext context{sc, p, outcome};

  const Json gpio = BuildReport(context)["gpio"];
  const Json want = {{"series", "B"},
                     {"pads",
                      {{{"pad", "0x9030002"},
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
                        {"config", {"0x56941601", "0x3000", "0x0", "0x0"}}}}}};
  EXPECT_EQ(gpio, want) << gpio.dump(2);

  std::string summary;
  AppendGpioSummary(p, summary);
  EXPECT_NE(summary.find("  0x9030002  mode 5, output, output 1, reset 1, acpi, smi, apic, "
                         "locked (tx unlocked)  [0x56941601 0x3000]\n"),
            std::string::npos)
      << summary;
}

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
