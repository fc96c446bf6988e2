// The caching plan on the simulated platform: the reference scenario's MTRRs and SMRAM
// reserve HOB, read through the platform's CPU model and HOB list, give the map the
// report shows.
#include <gtest/gtest.h>

#include "module/caching/caching_plan.h"
#include "sim/configure.h"
#include "sim/platform.h"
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

}  // namespace
}  // namespace sim
