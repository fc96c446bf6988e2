/*
 * Checks the memory map and the report section against hand-built MTRR records. ClientRecord
 * supplies a layout with fixed ranges, overlapping variable pairs and one pair past the count; the
 * tests resolve it directly, pass it as raw bytes, or read it with the width and count of a
 * configured platform.
 */
#include "sim/report_mtrr.h"

#include <gtest/gtest.h>

#include <cstring>

#include "sim/configure.h"
#include "sim/platform.h"
#include "sim/scenario.h"

namespace sim {
namespace {

constexpr uint64_t kGiB = 1ull << 30;

// `length` must be a power of two and `base` a multiple of it, or the mask would not describe one
// block. For 16 MiB the mask is 0xFFF000000, and the valid bit makes it 0xFFF000800.
pei::MtrrVariablePair Pair(uint64_t base, uint64_t length, uint32_t type) {
  const uint64_t valid = ((1ull << 36) - 1) & ~0xFFFull;
  return {base | type, (~(length - 1) & valid) | pei::kMtrrMaskValid};
}

pei::MtrrSettings ClientRecord() {
  pei::MtrrSettings r{};
  for (uint64_t& row : r.fixed) row = 0x0606060606060606ull;
  r.fixed[2] = 0;  // 0xA0000-0xBFFFF UC
  r.fixed[3] = 0x0505050505050505ull;
  // Both enable bits are set and the default type is 0 (UC), so addresses that no pair covers come
  // out as UC.
  r.default_type = 0xC00;
  r.variables[0] = Pair(0, 2 * kGiB, pei::kMtrrWriteBack);
  r.variables[1] = Pair(0x7F000000, 16ull << 20, pei::kMtrrUncacheable);
  r.variables[2] = Pair(0x7F000000, 8ull << 20, pei::kMtrrWriteBack);  // UC still wins
  // Were this pair counted, the final UC range would be split by WB from 4 GiB to 8 GiB.
  r.variables[5] = Pair(4 * kGiB, 4 * kGiB, pei::kMtrrWriteBack);      // beyond the count
  return r;
}

TEST(MtrrReportTest, MapFollowsTheProcessorsRules) {
  const std::vector<MtrrMapRange> map = MtrrMemoryMap(ClientRecord(), 36, 4);
  // [0x7F000000, 2 GiB) UC and the UC above 2 GiB merge into one range.
  const std::vector<MtrrMapRange> want = {{0, 0xA0000, "WB"},
                                          {0xA0000, 0xC0000, "UC"},
                                          {0xC0000, 0xC8000, "WP"},
                                          {0xC8000, 0x7F000000, "WB"},
                                          {0x7F000000, 1ull << 36, "UC"}};
  ASSERT_EQ(map.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(map[i].base, want[i].base) << i;
    EXPECT_EQ(map[i].end, want[i].end) << i;
    EXPECT_EQ(map[i].type, want[i].type) << i;
  }
}

TEST(MtrrReportTest, DisabledMtrrsAndConflicts) {
  pei::MtrrSettings r = ClientRecord();
  // The fixed-range bit and the WB default are still set here, yet neither matters without the
  // main enable bit.
  r.default_type = 0x406;  // MTRRs off: everything UC
  std::vector<MtrrMapRange> map = MtrrMemoryMap(r, 36, 4);
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map[0].type, "UC");

  pei::MtrrSettings c{};
  // Fixed ranges stay off, so the variable pairs decide from address 0. WC and WP overlap in the
  // first 512 MiB, WC alone reaches 1 GiB, and the default UC covers the rest.
  c.default_type = 0x800;
  c.variables[0] = Pair(0, kGiB, pei::kMtrrWriteCombining);
  c.variables[1] = Pair(0, kGiB / 2, pei::kMtrrWriteProtected);
  map = MtrrMemoryMap(c, 36, 2);
  ASSERT_EQ(map.size(), 3u);
  EXPECT_EQ(map[0].type, "undefined");
  EXPECT_EQ(map[1].type, "WC");
  EXPECT_EQ(map[2].type, "UC");
}

TEST(MtrrReportTest, SectionHoldsRecordAndMap) {
  const pei::MtrrSettings r = ClientRecord();
  std::vector<uint8_t> bytes(sizeof r);
  std::memcpy(bytes.data(), &r, sizeof r);
  const Json j = MtrrReportFromBytes(bytes, 36, 4);
  EXPECT_EQ(j["default_type"], "0xC00");
  ASSERT_EQ(j["fixed"].size(), 11u);
  EXPECT_EQ(j["fixed"][2]["msr"], "0x259");
  EXPECT_EQ(j["fixed"][2]["value"], "0x0");
  // Slot 3 is all zero and not valid but is still listed, because the array follows the count.
  ASSERT_EQ(j["variable"].size(), 4u);
  EXPECT_EQ(j["variable"][1]["base"], "0x7F000000");
  EXPECT_EQ(j["variable"][1]["mask"], "0xFFF000800");
  EXPECT_EQ(j["map"][0]["end"], "0xA0000");
  EXPECT_EQ(j["map"][0]["type"], "WB");
  EXPECT_TRUE(MtrrReportFromBytes({1, 2, 3}, 36, 4).is_null());
}

TEST(MtrrReportTest, SectionForARunTakesWidthAndCountFromTheProcessor) {
  const Scenario scenario = ParseScenario(
      "cpu:\n"
      "  cpuid: {0x80000000: {eax: 0x80000008}, 0x80000008: {eax: 0x24}}\n"
      "  mtrr: {cap: 0x502}\n",
      "t.yaml");
  Platform platform;
  // Must come before the report is made, since the variable count is read from the platform's
  // MTRRCAP and not from the scenario.
  Configure(scenario, platform);
  // A default outcome is enough, as the MTRR section uses only the scenario and the platform.
  const RunOutcome outcome;
  const ReportContext context{scenario, platform, outcome};

  EXPECT_TRUE(MtrrReportFor(context, {}).is_null());
  const pei::MtrrSettings r = ClientRecord();
  std::vector<uint8_t> bytes(sizeof r);
  std::memcpy(bytes.data(), &r, sizeof r);
  const Json j = MtrrReportFor(context, bytes);
  EXPECT_EQ(j["variable"].size(), 2u);                // MTRRCAP's count
  EXPECT_EQ(j["map"].back()["end"], "0x1000000000");  // 36-bit addresses
}

}  // namespace
}  // namespace sim
