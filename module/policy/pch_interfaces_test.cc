/*
 * Runs the PCH interface updates and their conflict rule on a simulated machine and compares the
 * resulting policy blocks with expected field changes. A test first sets setup bytes, PCDs or
 * block bytes, then creates a `BlockCheck`, calls the update and passes the check its list of
 * changes. The check comes after the inputs so that poked bytes do not count as changes. The
 * parameterized tests repeat this for series A, B and N, because the conflict rule depends on the
 * series.
 */
#include <gtest/gtest.h>

#include "module/policy/pch_blocks.h"
#include "testing/pch_test_util.h"

namespace pei::testing {
namespace {

class InterfacesTest : public PchTest, public ::testing::WithParamInterface<char> {};

TEST_P(InterfacesTest, ControllerInterfaceBlockMatchesItsTableOnEverySeries) {
  const char s = GetParam();
  m.SetPchSeries(s);
  for (int round = 0; round < 8; ++round) {
    RandomizeVariables();
    const bool device_present = round % 2 == 1;
    // Odd rounds show Intel's PCI vendor ID; 0xFFFF is what a read of an absent PCI function
    // returns.
    m.Poke16(PolicyMachine::kDevice20_3, device_present ? 0x8086 : 0xFFFF);
    // Rounds 0 and 4 guarantee the zero case, which a random byte would seldom hit. This has to
    // follow `RandomizeVariables`.
    if (round % 4 == 0) setup[0x506] = 0;
    pch[0x08] = static_cast<uint8_t>(round);  // 0 and 1..7: no override, then entries 0..6
    for (uint32_t k = 0; k < 8; ++k) m.pcd[0x7F + k] = m.rng()() & 0xFF;

    BlockCheck block(m, pch::kControllerInterfaceBlockGuid, "6CC06EBF");
    UpdateControllerInterfaces(m, Silicon(), PchBuffer(), SetupBuf());

    PchInputs in = Inputs(s);
    in.device_20_3 = device_present;
    block.Expect(ExpectedPchChanges(pch::kControllerInterfaceBlockGuid, in));
  }
}

TEST_P(InterfacesTest, AuxiliaryInterfaceBlockMatchesItsTable) {
  m.SetPchSeries(GetParam());
  BlockCheck block(m, pch::kAuxiliaryInterfaceBlockGuid, "433AE2AA");
  UpdateAuxiliaryInterfaces(m, Silicon(), PchBuffer());
  const auto& b = pch.bytes;
  // The source bytes run without a gap from 0x60A to 0x619, while the targets fall into groups
  // with strides 0x24, 0x14 and 0x0C.
  std::vector<FieldChange> c = {ByteIs(0x1C, b[0x60A]), ByteIs(0x1D, b[0x60B])};
  for (uint32_t k = 0; k < 2; ++k) c.push_back(BitIs(0x40 + 0x24 * k, 0, b[0x60C + k]));
  for (uint32_t k = 0; k < 3; ++k) c.push_back(BitIs(0x88 + 0x14 * k, 0, b[0x60E + k]));
  for (uint32_t k = 0; k < 8; ++k) c.push_back(BitIs(0xC4 + 0x0C * k, 0, b[0x611 + k]));
  c.push_back(BitIs(0x124, 0, b[0x619]));
  block.Expect(c);
}

TEST_P(InterfacesTest, ConflictRuleClearsOnlyTheShadowedEnables) {
  const char s = GetParam();
  m.SetPchSeries(s);
  const uint32_t controller = Block(pch::kControllerInterfaceBlockGuid);
  // Each pattern bit switches one controller field, so the 16 rounds cover every combination.
  // Pattern 5 sets 0x6C and 0x90: series A then loses the enable at 0x40, series B the one at
  // 0xB0, and series N none.
  for (uint32_t pattern = 0; pattern < 16; ++pattern) {
    const uint8_t b6c = pattern & 1 ? 0x80 : 0;
    const uint8_t be8 = pattern & 2 ? 0x02 : 0;
    const uint8_t b90 = pattern & 4 ? 0x01 : 0;
    const uint8_t b78 = pattern & 8 ? 0x10 : 0;
    m.Poke8(controller + 0x6C, b6c);
    m.Poke8(controller + 0xE8, be8);
    m.Poke8(controller + 0x90, b90);
    m.Poke8(controller + 0x78, b78);
    BlockCheck auxiliary(m, pch::kAuxiliaryInterfaceBlockGuid, "433AE2AA");
    BlockCheck ctl(m, pch::kControllerInterfaceBlockGuid, "6CC06EBF");
    ResolveInterfaceConflicts(m, Silicon());
    std::vector<FieldChange> c;
    // Series N can lose only the enable at 0x64, the one rule without a series condition.
    if (s == 'A' && b6c != 0) c.push_back(BitIs(0x40, 0, 0));
    if (be8 != 0) c.push_back(BitIs(0x64, 0, 0));
    if ((s == 'B' && b90 != 0) || (s == 'A' && b78 != 0)) c.push_back(BitIs(0xB0, 0, 0));
    auxiliary.Expect(c);
    ctl.ExpectUnchanged();
  }
}

TEST_P(InterfacesTest, BlockE53EBEF7MatchesItsTable) {
  const char s = GetParam();
  m.SetPchSeries(s);
  BlockCheck block(m, pch::kBlockE53EBEF7Guid, "E53EBEF7");
  UpdateInterfaceBlockE53EBEF7(m, Silicon(), PchBuffer());
  block.Expect(ExpectedPchChanges(pch::kBlockE53EBEF7Guid, Inputs(s)));
}

INSTANTIATE_TEST_SUITE_P(Series, InterfacesTest, ::testing::Values('A', 'B', 'N'), SeriesName);

TEST_F(PchTest, ArrayAEntryOneIsForcedToZeroBySetup) {
  setup[0x506] = 1;
  // A nonzero source, so that a plain copy would leave 5 and fail the test.
  pch[0x61C] = 5;
  UpdateControllerInterfaces(m, Silicon(), PchBuffer(), SetupBuf());
  EXPECT_EQ(m.Peek8(Block(pch::kControllerInterfaceBlockGuid) + 0x26), 0);
}

TEST_F(PchTest, SeriesBEntryTwoDoesNotShadowTheFirstAuxiliaryInterface) {
  m.SetPchSeries('B');
  pch[0x64F] = 1;  // array-B entry 2
  pch[0x60C] = 1;
  pch[0x08] = 0;
  UpdateControllerInterfaces(m, Silicon(), PchBuffer(), SetupBuf());
  UpdateAuxiliaryInterfaces(m, Silicon(), PchBuffer());
  // The rule clears bits that the auxiliary update writes, so it runs last; in the other order the
  // update would set them again.
  ResolveInterfaceConflicts(m, Silicon());
  EXPECT_EQ(m.Peek32(Block(pch::kAuxiliaryInterfaceBlockGuid) + 0x40) & 1, 1u);
}

TEST_F(PchTest, InterfaceUpdatesWithoutTheirBlocksDoNothing) {
  // The conflict rule needs both blocks.
  m.InstallPolicy(kSiliconPolicyGuid, PolicyMachine::kSiliconTable,
                  {{pch::kAuxiliaryInterfaceBlockGuid, 0x130}});
  // Only the auxiliary block is installed, so the rule finds one of its two blocks and must leave
  // it alone.
  BlockCheck auxiliary(m, pch::kAuxiliaryInterfaceBlockGuid, "433AE2AA");
  UpdateControllerInterfaces(m, Silicon(), PchBuffer(), SetupBuf());
  UpdateInterfaceBlockE53EBEF7(m, Silicon(), PchBuffer());
  ResolveInterfaceConflicts(m, Silicon());
  auxiliary.ExpectUnchanged();
}

}  // namespace
}  // namespace pei::testing
