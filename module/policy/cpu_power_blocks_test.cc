/*
 * Runs the update on a simulated machine and checks the blocks it leaves behind. The parameterised
 * test installs four blocks, fills both setup buffers with random bytes and lets a case overwrite
 * the few that matter. The same inputs then go to the update and to `ExpectedCpuPowerChanges`,
 * whose result is compared per block; a case may add checks on exact numbers. Edits have to come
 * before the copies into the real buffers and the MSR expectation, or the update would not see
 * them. Two further tests cover absent blocks and an absent policy.
 */
#include "module/policy/cpu_power_blocks.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "module/policy/config_block.h"
#include "testing/cpu_expected.h"
#include "testing/policy_machine.h"

namespace pei {
namespace {

using testing::BlockCheck;
using testing::PolicyMachine;

// Large enough for the 32-bit fields at 0x3C and 0x40, which the test reads although the update
// does not write them.
constexpr uint32_t kPowerBlockSize = 0x48;

// Stores the value with its lowest byte first. The vector must already have its full size, since
// `at` throws on an offset past the end.
void Put32(std::vector<uint8_t>& v, uint32_t off, uint32_t value) {
  for (uint32_t i = 0; i < 4; ++i) v.at(off + i) = static_cast<uint8_t>(value >> (8 * i));
}

// The update run on random setup buffers with a few bytes set by the case: every
// block is compared whole with the expectation of its table, and the case's own
// numbers are checked directly.
struct PowerCase {
  // Becomes the suffix of the test name, so it has to be unique and free of spaces and
  // punctuation.
  const char* name;
  // Called without a null check, so a case with nothing to change still passes an empty lambda.
  std::function<void(testing::CpuInputs&)> edit;
  // May be null; the comparison of the whole blocks then stands alone.
  std::function<void(const PolicyMachine&)> check;
};
// GoogleTest finds this overload through the namespace of `PowerCase`, so a failure shows the case
// name instead of raw bytes.
void PrintTo(const PowerCase& c, std::ostream* os) { *os << c.name; }

uint32_t Block(const PolicyMachine& m, const Guid& g) { return m.BlockAddress(g); }

class CpuPowerTest : public ::testing::TestWithParam<PowerCase> {};

TEST_P(CpuPowerTest, FillsTheFourBlocks) {
  PolicyMachine m(7);
  m.InstallPolicy(kSiliconPolicyGuid, PolicyMachine::kSiliconTable,
                  {{kPowerManagementBlockGuid, kPowerBlockSize},
                   {kBlock254766C9Guid, 0xE0},
                   {kRatioTableBlockGuid, 0x78},
                   {kBlock04E7F850Guid, 0x28}});
  testing::CpuInputs in;
  in.setup.bytes = m.RandomBytes(kSetupSize);
  in.cpu.bytes = m.RandomBytes(kCpuSetupSize);
  in.msr_ce = 0x0000080000002000;  // non-turbo ratio 0x20, efficiency ratio 8
  GetParam().edit(in);
  // The CPU update has written the bytes of MSR 0x1AD before; here they are background.
  const uint32_t pm = Block(m, kPowerManagementBlockGuid);
  // Packs block bytes 0x20 to 0x27 into the register value, byte k at bit 8 * k. The expectation
  // for a ratio below the floor is then the byte already in the block. The OR relies on `msr_1ad`
  // starting at 0.
  for (uint32_t k = 0; k < 8; ++k) in.msr_1ad |= uint64_t{m.Peek8(pm + 0x20 + k)} << (8 * k);
  // The same on the expectation side: the power-management block's own CPU-update
  // fields are not written here, so take them from the block.
  in.cpu.bytes[0x7F] = m.Peek8(pm + 0x28);
  Put32(in.cpu.bytes, 0x117, m.Peek32(pm + 0x3C));
  Put32(in.cpu.bytes, 0x204, m.Peek32(pm + 0x40));
  const uint32_t w = m.Peek32(pm + 0x1C);
  in.cpu.bytes[0x11B] = (w >> 19) & 1;
  in.cpu.bytes[0x11C] = (w >> 20) & 1;
  in.cpu.bytes[0x203] = (w >> 25) & 1;

  // Built before the update runs, because `Expect` is handed only the changes and needs the
  // earlier contents to compare with.
  const BlockCheck checks[] = {BlockCheck(m, kPowerManagementBlockGuid, "A021E31D"),
                               BlockCheck(m, kBlock254766C9Guid, "254766C9"),
                               BlockCheck(m, kRatioTableBlockGuid, "562FA1C8"),
                               BlockCheck(m, kBlock04E7F850Guid, "04E7F850")};
  // Must list the blocks in the same order as `checks`; the loop below pairs them by index.
  const Guid guids[] = {kPowerManagementBlockGuid, kBlock254766C9Guid, kRatioTableBlockGuid,
                        kBlock04E7F850Guid};
  VariableBuffer<kSetupSize> setup{};
  CpuSetupBuffer cpu{};
  for (uint32_t i = 0; i < kSetupSize; ++i) setup.bytes[i] = in.setup.bytes[i];
  for (uint32_t i = 0; i < kCpuSetupSize; ++i) cpu.bytes[i] = in.cpu.bytes[i];
  // Uses the value left by the case's edit, so a case can move both floors.
  m.ExpectReadMsr(0xCE, in.msr_ce);
  EXPECT_EQ(UpdateCpuPowerPolicy(m, setup, cpu), EFI_SUCCESS);
  for (int i = 0; i < 4; ++i) checks[i].Expect(testing::ExpectedCpuPowerChanges(guids[i], in));
  if (GetParam().check) GetParam().check(m);
}

void SetPower(testing::CpuInputs& in, uint32_t off, uint32_t thousandths) {
  Put32(in.cpu.bytes, off, thousandths);
}
void Set16(testing::CpuInputs& in, uint32_t off, uint16_t v) {
  in.cpu.bytes[off] = static_cast<uint8_t>(v);
  in.cpu.bytes[off + 1] = static_cast<uint8_t>(v >> 8);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CpuPowerTest,
    ::testing::Values(
        PowerCase{"RandomSetup", [](testing::CpuInputs&) {}, nullptr},
        // 15000 thousandths are 120 eighths; 124 are 0.
        PowerCase{"PowerValuesDividedBy125",
                  [](testing::CpuInputs& in) {
                    // The first power of ratio group 0, stored as the word at 0x60; the one at
                    // 0x5F goes to 0x62.
                    SetPower(in, 0x5B, 15000);
                    SetPower(in, 0x5F, 124);
                    SetPower(in, 0x1E, 0xFFFFFFFF);
                  },
                  [](const PolicyMachine& m) {
                    EXPECT_EQ(m.Peek16(Block(m, kRatioTableBlockGuid) + 0x60), 120);
                    EXPECT_EQ(m.Peek16(Block(m, kRatioTableBlockGuid) + 0x62), 0);
                    // 0xFFFFFFFF / 125 = 0x20C49BA, truncated to 16 bits.
                    EXPECT_EQ(m.Peek16(Block(m, kPowerManagementBlockGuid) + 0x2E), 0x49BA);
                  }},
        // Non-turbo floor 0x20: 0x1F keeps the register's byte, 0x20 is taken.
        PowerCase{"TurboRatioFloor",
                  [](testing::CpuInputs& in) {
                    // No direct check follows for this byte. The block comparison covers it,
                    // expecting the old contents at 0x20.
                    in.cpu.bytes[0xD6] = 0x1F;
                    in.cpu.bytes[0xD7] = 0x20;
                    in.msr_ce = 0x0000080000002000;
                  },
                  [](const PolicyMachine& m) {
                    EXPECT_EQ(m.Peek8(Block(m, kPowerManagementBlockGuid) + 0x21), 0x20);
                  }},
        // Efficiency floor 8 with a first ratio of 4: 0x1C is 8, the list keeps 4.
        PowerCase{"EfficiencyFloor",
                  [](testing::CpuInputs& in) {
                    // A count of at least 1 is needed for the check at 0x24, since a count of 0
                    // copies no list entry.
                    in.cpu.bytes[0x80] = 3;
                    in.cpu.bytes[0x81] = 4;
                  },
                  [](const PolicyMachine& m) {
                    EXPECT_EQ(m.Peek8(Block(m, kRatioTableBlockGuid) + 0x1C), 8);
                    EXPECT_EQ(m.Peek8(Block(m, kRatioTableBlockGuid) + 0x24), 4);
                  }},
        PowerCase{"FirstRatioAboveEfficiency",
                  [](testing::CpuInputs& in) { in.cpu.bytes[0x81] = 9; },
                  [](const PolicyMachine& m) {
                    // The count stays random in this case, which is fine because the byte at 0x1C
                    // does not depend on it.
                    EXPECT_EQ(m.Peek8(Block(m, kRatioTableBlockGuid) + 0x1C), 9);
                  }},
        // 16 ratios leave the second list alone; 17 copy it; more than 40 copy 40.
        PowerCase{"SixteenRatios", [](testing::CpuInputs& in) { in.cpu.bytes[0x80] = 16; },
                  nullptr},
        PowerCase{"SeventeenRatios",
                  [](testing::CpuInputs& in) {
                    in.cpu.bytes[0x80] = 17;
                    // Gives the 16 bytes distinct values, 0xA0 to 0xAF, so a shifted or repeated
                    // copy would show.
                    for (uint32_t i = 0; i < 16; ++i) in.cpu.bytes[0xA9 + i] = 0xA0 + i;
                  },
                  [](const PolicyMachine& m) {
                    for (uint32_t i = 0; i < 16; ++i)
                      EXPECT_EQ(m.Peek8(Block(m, kRatioTableBlockGuid) + 0x4C + i), 0xA0 + i);
                  }},
        PowerCase{"MoreRatiosThanTheList", [](testing::CpuInputs& in) { in.cpu.bytes[0x80] = 200; },
                  nullptr},
        PowerCase{"NoRatios", [](testing::CpuInputs& in) { in.cpu.bytes[0x80] = 0; }, nullptr},
        // 0x0032 with sign byte 1 is -50; sign byte 2 is not a sign.
        PowerCase{"NegativeVoltage",
                  [](testing::CpuInputs& in) {
                    in.cpu.bytes[0x191] = 1;
                    Set16(in, 0x192, 0x0032);
                  },
                  [](const PolicyMachine& m) {
                    EXPECT_EQ(m.Peek16(Block(m, kBlock254766C9Guid) + 0xB8), 0xFFCE);
                  }},
        PowerCase{"SignByteTwoIsPositive",
                  [](testing::CpuInputs& in) {
                    in.cpu.bytes[0x191] = 2;
                    Set16(in, 0x192, 0x0032);
                  },
                  [](const PolicyMachine& m) {
                    EXPECT_EQ(m.Peek16(Block(m, kBlock254766C9Guid) + 0xB8), 0x0032);
                  }},
        // 0xFC = 0: the fields it gates stay; 0x32, 0x3C, 0xAA and 0xAF are written.
        PowerCase{"VoltageEntryDisabled",
                  [](testing::CpuInputs& in) {
                    // The word at 0x28 stays as well, whatever random value 0x112 holds, because
                    // it needs both the enable byte and a nonzero value.
                    in.cpu.bytes[0xFC] = 0;
                    Set16(in, 0xFD, 0x1234);
                    Set16(in, 0xFF, 0x5678);
                  },
                  [](const PolicyMachine& m) {
                    EXPECT_EQ(m.Peek16(Block(m, kBlock254766C9Guid) + 0x32), 0x1234);
                    EXPECT_EQ(m.Peek16(Block(m, kBlock254766C9Guid) + 0x3C), 0x5678);
                  }},
        PowerCase{"VoltageEntryEnabledWithZeroValues",
                  [](testing::CpuInputs& in) {
                    // Any nonzero value enables the entry, and the 3 itself is stored at 0x96.
                    in.cpu.bytes[0xFC] = 3;
                    // With 0 here both the word at 0x28 and the 32-bit value at 0xBC stay; the
                    // next three zeros do the same for 0x32, 0x3C and 0x6E.
                    Set16(in, 0x112, 0);
                    Set16(in, 0xFD, 0);
                    Set16(in, 0xFF, 0);
                    Set16(in, 0x10E, 0);
                    // The magnitude at 0x10B stays random, so the block comparison checks its
                    // negated form at 0x64.
                    in.cpu.bytes[0x10D] = 1;
                  },
                  nullptr},
        PowerCase{"VoltageEntryEnabledWithValues",
                  [](testing::CpuInputs& in) {
                    in.cpu.bytes[0xFC] = 3;
                    // Nonzero, so 0x28 receives 0x0101 and 0xBC is filled from 0x1FD.
                    Set16(in, 0x112, 0x0101);
                    Set16(in, 0x10E, 0x0202);
                    in.cpu.bytes[0x10D] = 0;
                  },
                  nullptr},
        // `Setup` 0x5E9 = 1 clears bit 1 of 0x74 whatever `CpuSetup` 0x46 holds.
        PowerCase{"SetupOverrideClearsRatioFlag",
                  [](testing::CpuInputs& in) {
                    in.setup.bytes[0x5E9] = 1;
                    // Keeps the other clearing condition off, so bit 1 can be 0 only through the
                    // `Setup` byte. It also makes bit 0 zero, hence the expected 0 for both bits.
                    in.cpu.bytes[0x45] = 0;
                    in.cpu.bytes[0x46] = 1;
                  },
                  [](const PolicyMachine& m) {
                    EXPECT_EQ(m.Peek32(Block(m, kRatioTableBlockGuid) + 0x74) & 3, 0u);
                  }},
        PowerCase{"RatioFlagFromSetup",
                  [](testing::CpuInputs& in) {
                    in.setup.bytes[0x5E9] = 0;
                    // The value 2 tests two rules at once: it is not 1, so bit 1 follows 0x46, and
                    // its lowest bit is 0, so bit 0 is 0. Together they give 2.
                    in.cpu.bytes[0x45] = 2;
                    in.cpu.bytes[0x46] = 1;
                  },
                  [](const PolicyMachine& m) {
                    EXPECT_EQ(m.Peek32(Block(m, kRatioTableBlockGuid) + 0x74) & 3, 2u);
                  }},
        PowerCase{"PowerGroupsDisabled",
                  [](testing::CpuInputs& in) {
                    // With the three enable bytes at 0, the base group's word at 0x2E and bit 8
                    // are still expected to change.
                    in.cpu.bytes[0x1B] = 0;
                    in.cpu.bytes[0x22] = 0;
                    in.cpu.bytes[0x2A] = 0;
                  },
                  nullptr},
        PowerCase{"PowerGroupsEnabled",
                  [](testing::CpuInputs& in) {
                    in.cpu.bytes[0x1B] = 1;
                    in.cpu.bytes[0x22] = 1;
                    in.cpu.bytes[0x2A] = 1;
                  },
                  nullptr}),
    [](const ::testing::TestParamInfo<PowerCase>& info) { return std::string(info.param.name); });

// Blocks that are missing are skipped; the ones present are still filled.
TEST(CpuPower, MissingBlocksAreSkipped) {
  PolicyMachine m(3);
  m.InstallPolicy(kSiliconPolicyGuid, PolicyMachine::kSiliconTable, {{kBlock04E7F850Guid, 0x28}});
  testing::CpuInputs in;
  in.cpu.bytes = m.RandomBytes(kCpuSetupSize);
  // `Setup` stays zeroed here and the MSR reads 0; neither matters, since the one block installed
  // is filled from `CpuSetup` alone.
  VariableBuffer<kSetupSize> setup{};
  CpuSetupBuffer cpu{};
  for (uint32_t i = 0; i < kCpuSetupSize; ++i) cpu.bytes[i] = in.cpu.bytes[i];
  BlockCheck b(m, kBlock04E7F850Guid, "04E7F850");
  m.ExpectReadMsr(0xCE, 0);
  EXPECT_EQ(UpdateCpuPowerPolicy(m, setup, cpu), EFI_SUCCESS);
  b.Expect(testing::ExpectedCpuPowerChanges(kBlock04E7F850Guid, in));
}

// Without `SiliconPolicy` nothing is written, but the register is still read.
TEST(CpuPower, MissingPolicyWritesNothing) {
  // No policy is installed, so the lookup fails and the update carries on with four blocks that
  // were not found.
  PolicyMachine m;
  VariableBuffer<kSetupSize> setup{};
  CpuSetupBuffer cpu{};
  m.ExpectReadMsr(0xCE, 0);
  EXPECT_EQ(UpdateCpuPowerPolicy(m, setup, cpu), EFI_SUCCESS);
}

}  // namespace
}  // namespace pei
