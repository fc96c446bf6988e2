// The simulator's own register maps against the module's tables, row by row: the GPIO
// groups of both series, the fixed-range MTRRs and the trace hubs' addresses. The two are written separately, so
// a wrong row on either side fails here instead of being reproduced by the model.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "module/caching/mtrr.h"
#include "module/hw/gpio.h"
#include "module/policy/trace_hub_memory.h"
#include "sim/gpio_groups.h"
#include "sim/mtrr_fixed.h"
#include "sim/trace_hub_device.h"

namespace sim {
namespace {

struct SeriesPair {
  const char* name;
  const GpioSeries* sim;
  const pei::GroupTable* module;
  friend void PrintTo(const SeriesPair& p, std::ostream* out) { *out << "series " << p.name; }
};

class GpioGroupRows : public ::testing::TestWithParam<SeriesPair> {};

TEST_P(GpioGroupRows, EveryRowMatchesTheModulesGroupTable) {
  const GpioSeries& sim = *GetParam().sim;
  const pei::GroupTable& module = *GetParam().module;
  EXPECT_EQ(sim.chip, module.chip);
  ASSERT_EQ(sim.count, module.count);
  for (uint32_t g = 0; g < sim.count; ++g) {
    SCOPED_TRACE("group " + std::to_string(g));
    const GpioGroup& s = sim.rows[g];
    const pei::GroupTableRow& m = module.rows[g];
    // Offsets the group lacks are 0xFFFF on both sides.
    static_assert(kGpioNoRegister == pei::kNoRegister);
    EXPECT_EQ(s.port, m.port);
    EXPECT_EQ(s.ownership, m.ownership);
    EXPECT_EQ(s.host_sw_ownership, m.host_sw_ownership);
    EXPECT_EQ(s.interrupt_status, m.interrupt_status);
    EXPECT_EQ(s.gpe_status, m.gpe_status);
    EXPECT_EQ(s.gpe_enable, m.gpe_enable);
    EXPECT_EQ(s.smi_status, m.smi_status);
    EXPECT_EQ(s.smi_enable, m.smi_enable);
    EXPECT_EQ(s.nmi_status, m.nmi_status);
    EXPECT_EQ(s.nmi_enable, m.nmi_enable);
    EXPECT_EQ(s.pad_config_lock, m.pad_config_lock);
    EXPECT_EQ(s.tx_state_lock, m.tx_state_lock);
    EXPECT_EQ(s.pad_config_base, m.pad_config_base);
    EXPECT_EQ(s.pad_count, m.pad_count);
    // The module's lock pass and unlock records count (pads >> 5) + 1 dwords; the
    // registers have one bit per pad. The two agree while no group has a multiple of 32.
    EXPECT_EQ(s.Dwords(), m.DwordCount());
  }
}

INSTANTIATE_TEST_SUITE_P(BothSeries, GpioGroupRows,
                         ::testing::Values(SeriesPair{"A", &kGpioSeriesA, &pei::kSeriesAGroups},
                                           SeriesPair{"B", &kGpioSeriesB, &pei::kSeriesBGroups}),
                         [](const ::testing::TestParamInfo<SeriesPair>& info) {
                           return std::string(info.param.name);
                         });

TEST(FixedMtrrRows, EveryRowMatchesTheModulesFixedRangeTable) {
  ASSERT_EQ(kFixedMtrrCount, pei::kMtrrFixedCount);
  for (uint32_t row = 0; row < kFixedMtrrCount; ++row) {
    SCOPED_TRACE("row " + std::to_string(row));
    EXPECT_EQ(kFixedMtrrs[row].msr, pei::kMtrrFixedTable[row].msr);
    EXPECT_EQ(kFixedMtrrs[row].base, pei::kMtrrFixedTable[row].base);
    EXPECT_EQ(kFixedMtrrs[row].sub_range, pei::kMtrrFixedTable[row].size);
  }
}

TEST(TraceHubMap, MatchesTheModulesAddresses) {
  auto config = [](PciLocation l) {
    return pei::PciAddress(l.bus, l.device, l.function, 0).value;
  };
  EXPECT_EQ(config(kCpuTraceHubLocation), pei::kCpuTraceHubDevice.value);
  EXPECT_EQ(config(kPchTraceHubLocation), pei::kPchTraceHubDevice.value);
  EXPECT_EQ(kCpuTraceHubWindow, pei::kCpuTraceHubFixedWindow);
  EXPECT_EQ(kPchTraceHubWindow, pei::kPchTraceHubFixedWindow);
  EXPECT_EQ(kTraceHubCommand, pei::kTraceHubCommandRegister);
  EXPECT_EQ(kTraceHubBarLow, pei::kTraceHubBarLow);
  EXPECT_EQ(kTraceHubBarHigh, pei::kTraceHubBarHigh);
  EXPECT_EQ(kTraceHubBarAddressMask, pei::kTraceHubBarMask);
  EXPECT_EQ(kTraceHubInUse, pei::kTraceHubInUseRegister);
  EXPECT_EQ(kTraceHubInUseBit, pei::kTraceHubInUseBit);
}

}  // namespace
}  // namespace sim
