#include "module/policy/cpu_setup_block.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "module/platform/setup_vars.h"
#include "module/policy/config_block.h"
#include "module/policy/cpu_block.h"
#include "module/policy/updates.h"
#include "testing/cpu_expected.h"
#include "testing/policy_machine.h"

namespace pei {
namespace {

using testing::BlockCheck;
using testing::kAnyArg;
using testing::PolicyMachine;
using testing::SetupBytes;
using testing::StrictMachine;

struct Free {
  uint32_t address;
  uint32_t pages;
};

// One per-processor region: the exponent and MSR 0x35, the allocation the update must
// ask for (0 pages: none) with the fake's answer and the surplus it must give back, and
// the address and size words it must store.
struct RegionCase {
  const char* name;
  uint8_t exponent;
  uint64_t msr35;
  uint32_t requested_pages;
  uint32_t answer;  // 0: the allocation fails
  std::vector<Free> frees;
  uint32_t address;
  uint32_t size;
};
void PrintTo(const RegionCase& c, std::ostream* os) { *os << c.name; }

class CpuSetupMachine : public PolicyMachine {
 public:
  explicit CpuSetupMachine(uint32_t seed = 21) : PolicyMachine(seed) {
    InstallPolicy(kSiliconPolicyGuid, kSiliconTable,
                  {{kBlockD4DBA957Guid, 0x30}, {kBlock5161ED3DGuid, 0x50}});
    InstallPcdExPpi();
  }
  void ExpectReservedPages(uint32_t pages, uint32_t answer) {
    ExpectService(PeiServiceSlot::kAllocatePages, {kEfiReservedMemoryType, pages, kAnyArg},
                  answer != 0 ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES,
                  [answer](StrictMachine& m, const std::vector<uint32_t>& args) {
                    if (answer != 0) m.Poke64(args[3], answer);
                  });
  }
  void ExpectFree(const Free& f) {
    ExpectService(PeiServiceSlot::kFreePages, {f.address, 0u, f.pages}, EFI_SUCCESS);
  }
};

class PerProcessorRegionTest : public ::testing::TestWithParam<RegionCase> {};

TEST_P(PerProcessorRegionTest, ReservesAndDescribesTheRegion) {
  const RegionCase& c = GetParam();
  CpuSetupMachine m;
  SetupBytes cpu{m.RandomBytes(kCpuSetupSize)};
  cpu.bytes[0xF3] = c.exponent;
  cpu.bytes[0x14] = 0;  // no second group in block 5161ED3D
  m.SetVariable(u"CpuSetup", cpu.bytes);
  BlockCheck region(m, kBlockD4DBA957Guid, "D4DBA957");
  BlockCheck features(m, kBlock5161ED3DGuid, "5161ED3D");
  if (c.exponent < 16) m.ExpectReadMsr(0x35, c.msr35);
  if (c.requested_pages != 0) m.ExpectReservedPages(c.requested_pages, c.answer);
  for (const Free& f : c.frees) m.ExpectFree(f);
  m.ExpectPcdExSet8(kCpuPcdTokenSpaceGuid, 0x60008006, cpu.U8(0xF1));
  EXPECT_EQ(UpdateCpuSetupBlocks(m), EFI_SUCCESS);
  region.Expect(testing::ExpectedBlockD4DBA957Changes(cpu, c.address, c.size));
  features.Expect(testing::ExpectedBlock5161ED3DChanges(cpu, 0));
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, PerProcessorRegionTest,
    ::testing::Values(
        // 4 KiB for each of 8 threads: 8 pages at page alignment, size 0x8000.
        RegionCase{
            "FourKiBTimesEight", 0, 0x0000000000080008, 8, 0x00600000, {}, 0x00600000, 0x8000},
        // 64 KiB for each of 12 threads: 192 pages aligned to 64 KiB, taken as 208 pages
        // with the 15 before and the 1 after the aligned block given back.
        RegionCase{"SixtyFourKiBTimesTwelve",
                   4,
                   0x000000000006000C,
                   208,
                   0x00601000,
                   {{0x00601000, 15}, {0x006D0000, 1}},
                   0x00610000,
                   0x000C0000},
        // Only bits 15:0 of MSR 0x35 count.
        RegionCase{"ThreadCountIsTheLowWord",
                   0,
                   0xFFFFFFFF00030002,
                   2,
                   0x00600000,
                   {},
                   0x00600000,
                   0x2000},
        RegionCase{"ExponentSixteenNoRegion", 16, 0, 0, 0, {}, 0, 0},
        RegionCase{"ExponentFFNoRegion", 0xFF, 0, 0, 0, {}, 0, 0},
        RegionCase{"AllocationFails", 0, 0x0000000000080008, 8, 0, {}, 0, 0},
        RegionCase{"NoThreadsNoRegion", 3, 0x0000000000000000, 0, 0, {}, 0, 0},
        // 128 MiB for each of 0xFFFF threads is 2^43 bytes: nothing is asked for.
        RegionCase{"SizeBeyond32BitsIsNotAskedFor", 15, 0x000000000000FFFF, 0, 0, {}, 0, 0},
        RegionCase{"FourGiBIsNotAskedFor", 15, 0x0000000000000020, 0, 0, {}, 0, 0},
        // 31 times 128 MiB (0xF8000000) can be described: asked for with its surplus.
        RegionCase{
            "LargestDescribableIsAskedFor", 15, 0x000000000000001F, 32 * 0x8000, 0, {}, 0, 0}),
    [](const ::testing::TestParamInfo<RegionCase>& info) { return std::string(info.param.name); });

TEST(PerProcessorRegion, SizesAreComputedWithoutWrapping) {
  const PerProcessorRegion largest = DescribePerProcessorRegion(15, 0xFFFF);
  EXPECT_EQ(largest.pages, 0x7FFF8000u);
  EXPECT_EQ(largest.size, uint64_t{0x7FFF8000} * 4096);
  EXPECT_FALSE(largest.fits);
  const PerProcessorRegion last = DescribePerProcessorRegion(15, 31);
  EXPECT_EQ(last.size, 0xF8000000u);
  EXPECT_TRUE(last.fits);
  EXPECT_EQ(DescribePerProcessorRegion(16, 8).pages, 0u);
}

// --- Block 5161ED3D --------------------------------------------------------------------

struct FeatureCase {
  const char* name;
  uint8_t gate;  // `CpuSetup` 0x14
  uint64_t msr_cf;
  bool second_group;
};
void PrintTo(const FeatureCase& c, std::ostream* os) { *os << c.name; }

class FeatureBlockTest : public ::testing::TestWithParam<FeatureCase> {};

TEST_P(FeatureBlockTest, SecondGroupOnlyWhileBitTenIsSet) {
  const FeatureCase& c = GetParam();
  CpuSetupMachine m;
  SetupBytes cpu{m.RandomBytes(kCpuSetupSize)};
  cpu.bytes[0xF3] = 16;
  cpu.bytes[0x14] = c.gate;
  cpu.bytes[0x15] = 1;
  m.SetVariable(u"CpuSetup", cpu.bytes);
  BlockCheck features(m, kBlock5161ED3DGuid, "5161ED3D");
  m.ExpectPcdExSet8(kCpuPcdTokenSpaceGuid, 0x60008006, cpu.U8(0xF1));
  if (c.second_group) m.ExpectReadMsr(0xCF, c.msr_cf);
  EXPECT_EQ(UpdateCpuSetupBlocks(m), EFI_SUCCESS);
  features.Expect(testing::ExpectedBlock5161ED3DChanges(cpu, c.msr_cf));
  if (c.second_group) {
    const uint32_t bit12 = (m.Peek32(m.BlockAddress(kBlock5161ED3DGuid) + 0x1C) >> 12) & 1;
    EXPECT_EQ(bit12, (c.msr_cf & 4) != 0 ? 0u : 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FeatureBlockTest,
    ::testing::Values(FeatureCase{"GateOffLeavesTheSecondGroup", 0, 0, false},
                      FeatureCase{"GateOfTwoIsOff", 2, 0, false},
                      FeatureCase{"GateOnTakesSetupBit12", 1, 0xFFFFFFFFFFFFFFFB, true},
                      FeatureCase{"Msr0xCFBit2ClearsBit12", 1, 0x4, true}),
    [](const ::testing::TestParamInfo<FeatureCase>& info) { return std::string(info.param.name); });

// Without the blocks the PCD is still set; no register is read.
TEST(CpuSetupBlocks, MissingBlocksStillSetThePcd) {
  CpuSetupMachine m;
  m.InstallPolicy(kSiliconPolicyGuid, PolicyMachine::kSiliconTable, {});
  std::vector<uint8_t> cpu(kCpuSetupSize, 0);
  cpu[0xF1] = 0x5A;
  m.SetVariable(u"CpuSetup", cpu);
  m.ExpectPcdExSet8(kCpuPcdTokenSpaceGuid, 0x60008006, 0x5A);
  EXPECT_EQ(UpdateCpuSetupBlocks(m), EFI_SUCCESS);
}

// An unreadable `CpuSetup` reads as zeros: exponent 0, so a region of one page a
// thread; the gate bit is 0.
TEST(CpuSetupBlocks, UnreadableCpuSetupFillsFromZeros) {
  CpuSetupMachine m;
  const SetupBytes zeros{std::vector<uint8_t>(kCpuSetupSize, 0)};
  BlockCheck region(m, kBlockD4DBA957Guid, "D4DBA957");
  BlockCheck features(m, kBlock5161ED3DGuid, "5161ED3D");
  m.ExpectReadMsr(0x35, 0x00040004);
  m.ExpectReservedPages(4, 0x00700000);
  m.ExpectPcdExSet8(kCpuPcdTokenSpaceGuid, 0x60008006, 0);
  EXPECT_EQ(UpdateCpuSetupBlocks(m), EFI_SUCCESS);
  region.Expect(testing::ExpectedBlockD4DBA957Changes(zeros, 0x00700000, 0x4000));
  features.Expect(testing::ExpectedBlock5161ED3DChanges(zeros, 0));
}

}  // namespace
}  // namespace pei
