// The caching plan on the simulated platform: the reference scenario's MTRRs and SMRAM
// reserve HOB, read through the platform's CPU model and HOB list, give the map the
// report shows.
#include <gtest/gtest.h>

#include <string>

#include "module/caching/caching_plan.h"
#include "sim/configure.h"
#include "sim/platform.h"
#include "sim/report.h"
#include "sim/report_mtrr.h"
#include "sim/scenario.h"
#include "testing/status_print.h"

namespace sim {
namespace {

TEST(CachingPlanScenarioTest, ReferenceMapHasTsegWriteBack) {
  const Scenario scenario = ParseScenario(ReferenceScenarioText(), kReferenceScenarioName);
  Platform platform;
  Configure(scenario, platform);
  platform.RunEvent(EventKind::kDispatch);  // boots the PEI core: the HOB list exists

  pei::MtrrSettings merged{};
  ASSERT_EQ(pei::ComputeCachingPlan(platform.machine(), &merged), pei::EFI_SUCCESS);
  EXPECT_EQ(merged.default_type, 0xC00u);
  EXPECT_EQ(merged.fixed[2], 0u);  // fixed MTRRs as read

  const std::vector<MtrrMapRange> map = MtrrMemoryMap(merged, 39, 10);
  struct Want {
    uint64_t base, end;
    const char* type;
  };
  const std::vector<Want> want = {
      {0x0, 0xA0000, "WB"},
      {0xA0000, 0xC0000, "UC"},
      {0xC0000, 0x100000, "WP"},
      {0x100000, 0x7C800000, "WB"},
      {0x7C800000, 0x100000000, "UC"},
      {0x100000000, 0x200000000, "WB"},
      {0x200000000, 1ull << 39, "UC"},
  };
  ASSERT_EQ(map.size(), want.size()) << DescribeMtrrMap(map);
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(map[i].base, want[i].base) << i;
    EXPECT_EQ(map[i].end, want[i].end) << i;
    EXPECT_EQ(map[i].type, want[i].type) << i;
  }
}

// A processor reporting 63 address bits: the whole run finishes, and the map the
// plan leaves ends at 2^63. The reference MTRR masks are widened to 63 bits.
TEST(CachingPlanScenarioTest, AddressWidth63RunsToTheEnd) {
  std::string text(ReferenceScenarioText());
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"0x80000008: {eax: 0x3027}", "0x80000008: {eax: 0x303F}"},
           {"mask: 0x7F80000800", "mask: 0x7FFFFFFF80000800"},
           {"mask: 0x7FFC000800", "mask: 0x7FFFFFFFFC000800"},
           {"mask: 0x7F00000800", "mask: 0x7FFFFFFF00000800"}}) {
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
  }
  const Scenario scenario = ParseScenario(text, "width63.yaml");
  Platform platform;
  const RunOutcome outcome = RunScenario(scenario, platform);
  const Json report = BuildReport({scenario, platform, outcome});

  const Json& map = report["mtrr"]["map"];
  const std::vector<std::vector<std::string>> want = {
      {"0x0", "0xA0000", "WB"},
      {"0xA0000", "0xC0000", "UC"},
      {"0xC0000", "0x100000", "WP"},
      {"0x100000", "0x7C800000", "WB"},
      {"0x7C800000", "0x100000000", "UC"},
      {"0x100000000", "0x200000000", "WB"},
      {"0x200000000", "0x8000000000000000", "UC"},
  };
  ASSERT_EQ(map.size(), want.size()) << map.dump();
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(map[i]["base"], want[i][0]) << i;
    EXPECT_EQ(map[i]["end"], want[i][1]) << i;
    EXPECT_EQ(map[i]["type"], want[i][2]) << i;
  }
}

}  // namespace
}  // namespace sim
