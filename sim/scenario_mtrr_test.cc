// The cpu.mtrr scenario key: MTRR MSRs given by role.
#include <gtest/gtest.h>

#include <string>

#include "sim/scenario.h"
#include "testing/scenario_errors.h"

namespace sim {
namespace {

std::string ErrorOf(const std::string& text) { return test_support::ScenarioErrorOf(text); }

TEST(ScenarioMtrrTest, RolesBecomeTheirMsrs) {
  const Scenario s = ParseScenario(
      "cpu:\n"
      "  mtrr:\n"
      "    cap: 0x50A\n"
      "    default: 0xC06\n"
      "    variable:\n"
      "      - {base: 0x6, mask: 0xF80000800}\n"
      "      - {mask: 0}\n"
      "      - {base: 0x80000000, mask: 0xFC0000800}\n"
      "    fixed: {0x250: 0x0606060606060606, 0x26F: 0x0505050505050505}\n",
      "s.yaml");
  const auto value = [&](uint32_t msr) { return s.cpu.msrs.at(msr).value; };
  EXPECT_EQ(value(0xFE), 0x50Au);
  EXPECT_EQ(value(0x2FF), 0xC06u);
  EXPECT_EQ(value(0x200), 0x6u);
  EXPECT_EQ(value(0x201), 0xF80000800u);
  EXPECT_EQ(s.cpu.msrs.count(0x202), 0u);  // not given: reads 0
  EXPECT_EQ(value(0x203), 0u);
  EXPECT_EQ(value(0x204), 0x80000000u);
  EXPECT_EQ(value(0x250), 0x0606060606060606u);
  EXPECT_EQ(value(0x26F), 0x0505050505050505u);
  EXPECT_EQ(s.cpu.msrs.at(0x204).loc.key, "cpu.mtrr.variable[2].base");
}

TEST(ScenarioMtrrTest, ErrorsNameTheKey) {
  struct Case {
    std::string text, message;
  };
  std::string many = "cpu:\n  mtrr:\n    variable:\n";
  for (int i = 0; i < 33; ++i) many += "      - {base: 0}\n";
  for (const Case& c : {
           Case{"cpu:\n  mtrr:\n    fixed: {0x251: 0}\n",
                "bad.yaml:3: cpu.mtrr.fixed.0x251: expected a fixed-range MTRR: 0x250, 0x258, "
                "0x259 or 0x268 to 0x26F"},
           Case{many,
                "bad.yaml:4: cpu.mtrr.variable: expected at most 32 variable MTRRs (MSRs "
                "0x200 to 0x23F)"},
           Case{"cpu:\n  mtrr:\n    variable: [{base: 0, size: 4}]\n",
                "bad.yaml:3: cpu.mtrr.variable[0].size: unknown key, expected one of: base, mask"},
           Case{"cpu:\n  msr: {0xFE: 1}\n  mtrr: {cap: 0x50A}\n",
                "bad.yaml:3: cpu.mtrr.cap: expected each MSR once; 0xFE is already set by "
                "cpu.msr.0xFE (line 2)"},
           Case{"cpu:\n  mtrr: {cap: 0x50A, size: 1}\n",
                "bad.yaml:2: cpu.mtrr.size: unknown key, expected one of: cap, default, variable, "
                "fixed"},
       }) {
    EXPECT_EQ(ErrorOf(c.text), c.message);
  }
}

}  // namespace
}  // namespace sim
