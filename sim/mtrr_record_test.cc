// The MTRR settings record the caching plan hands to the platform: what the simulated
// machine keeps and logs, and what the report makes of the reference run's record.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/configure.h"
#include "sim/platform.h"
#include "sim/report.h"
#include "sim/scenario.h"

namespace sim {
namespace {

using Bytes = std::vector<uint8_t>;

const LogEntry* LastOfType(const Platform& p, const char* type) {
  const LogEntry* found = nullptr;
  for (const LogEntry& e : p.log().entries()) {
    if (std::string(e.type) == type) found = &e;
  }
  return found;
}

TEST(MtrrRecordTest, KeepsTheLastRecordHandedOver) {
  Platform p;
  EXPECT_TRUE(p.RecordedMtrrSettings().empty());

  const Bytes first = {1, 2, 3, 4};
  p.machine().RecordMtrrSettings(first.data(), static_cast<uint32_t>(first.size()));
  EXPECT_EQ(p.RecordedMtrrSettings(), first);

  const Bytes second = {9, 8};
  p.machine().RecordMtrrSettings(second.data(), static_cast<uint32_t>(second.size()));
  EXPECT_EQ(p.RecordedMtrrSettings(), second);

  const LogEntry* e = LastOfType(p, "mtrr_settings");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Number("size"), 2u);
  EXPECT_EQ(e->Number("kept"), 1u);
}

struct RefusedCase {
  const char* name;
  bool null_record;
  uint32_t size;
};

class MtrrRecordRefused : public testing::TestWithParam<RefusedCase> {};

// A record the platform cannot keep is logged as refused and leaves none recorded, so
// the report never shows an earlier record as the last one handed over.
TEST_P(MtrrRecordRefused, LogsAndLeavesNoRecord) {
  Platform p;
  const Bytes earlier = {1, 2, 3};
  p.machine().RecordMtrrSettings(earlier.data(), static_cast<uint32_t>(earlier.size()));

  const Bytes big(kMtrrSettingsLimit + 1, 0x5A);
  p.machine().RecordMtrrSettings(GetParam().null_record ? nullptr : big.data(), GetParam().size);

  EXPECT_TRUE(p.RecordedMtrrSettings().empty());
  const LogEntry* e = LastOfType(p, "mtrr_settings");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Number("size"), GetParam().size);
  EXPECT_EQ(e->Number("kept", 1), 0u);
}

INSTANTIATE_TEST_SUITE_P(Platform, MtrrRecordRefused,
                         testing::Values(RefusedCase{"Empty", false, 0},
                                         RefusedCase{"NullRecord", true, 16},
                                         RefusedCase{"OverLimit", false, kMtrrSettingsLimit + 1}),
                         [](const testing::TestParamInfo<RefusedCase>& i) { return i.param.name; });

TEST(MtrrRecordTest, KeepsARecordAtTheLimit) {
  Platform p;
  const Bytes at_limit(kMtrrSettingsLimit, 0x33);
  p.machine().RecordMtrrSettings(at_limit.data(), kMtrrSettingsLimit);
  EXPECT_EQ(p.RecordedMtrrSettings(), at_limit);
}

// The whole reference run: the end-of-PEI handler's caching plan hands its record over
// and the report's `mtrr` shows it with its map; TSEG sits inside the write-back range
// the plan extends up to its end, and uncached memory starts right above it.
TEST(MtrrRecordTest, ReferenceRunReportsTheMergedRecordAndMap) {
  const Scenario scenario = ParseScenario(ReferenceScenarioText(), kReferenceScenarioName);
  Platform platform;
  const RunOutcome outcome = RunScenario(scenario, platform);
  const ReportContext context{scenario, platform, outcome};
  const Json report = BuildReport(context);

  const Json& mtrr = report["mtrr"];
  ASSERT_TRUE(mtrr.is_object()) << mtrr.dump();
  EXPECT_EQ(mtrr["default_type"], "0xC00");
  EXPECT_FALSE(mtrr["fixed"].empty());
  EXPECT_FALSE(mtrr["variable"].empty());

  const uint64_t tseg_base = 0x7C000000, tseg_end = 0x7C800000;
  const Json* tseg = nullptr;
  for (const Json& r : mtrr["map"]) {
    const uint64_t base = std::stoull(r["base"].get<std::string>(), nullptr, 16);
    const uint64_t end = std::stoull(r["end"].get<std::string>(), nullptr, 16);
    if (base <= tseg_base && tseg_end <= end) tseg = &r;
  }
  ASSERT_NE(tseg, nullptr) << mtrr["map"].dump();
  EXPECT_EQ((*tseg)["type"], "WB");
  EXPECT_EQ((*tseg)["end"], "0x7C800000");

  const std::string summary = BuildSummary(context);
  EXPECT_NE(summary.find("mtrr:\n"), std::string::npos);
  EXPECT_NE(summary.find("  0x100000-0x7C7FFFFF WB\n"), std::string::npos) << summary;
  EXPECT_NE(summary.find("  0x7C800000-0xFFFFFFFF UC\n"), std::string::npos) << summary;
}

}  // namespace
}  // namespace sim
