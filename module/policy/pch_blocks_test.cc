/*
 * Runs the whole `UpdatePchBlocks` sequence on a simulated machine and checks the status it
 * returns, the variables it reads and the bytes it leaves in the policy blocks. A test edits the
 * setup buffers of the fixture, publishes them with `Install`, takes a `BlockCheck` of a block and
 * only then runs the update, so the check can compare before and after. The cases cover the
 * single-field tables, the early returns, the conditional SATA step, skipped blocks, and the
 * values one step passes to a later one.
 */
#include "module/policy/pch_blocks.h"

#include <gtest/gtest.h>

#include "testing/pch_test_util.h"

namespace pei::testing {
namespace {

// The single-field blocks of the PCH block update.
const PchBlockName kSingleFieldBlocks[] = {
    {pch::kBlock6ED94C8CGuid, "6ED94C8C"}, {pch::kBlock1B318AD1Guid, "1B318AD1"},
    {pch::kBlockB3A61210Guid, "B3A61210"}, {pch::kBlock0E9259B8Guid, "0E9259B8"},
    {pch::kBlock42C4D7F3Guid, "42C4D7F3"}, {pch::kBlock09A2B815Guid, "09A2B815"},
    {pch::kBlock60FBF3B8Guid, "60FBF3B8"}, {pch::kBlock265CE069Guid, "265CE069"},
    {pch::kBlockD61A6A07Guid, "D61A6A07"},
};

// `PchTest` is already a gtest fixture, so only the parameter interface is added; `TestWithParam`
// would bring in a second `Test` base.
class PchSequenceTest : public PchTest, public ::testing::WithParamInterface<char> {};

TEST_P(PchSequenceTest, SingleFieldBlocksTakeTheirSetupBytesAndNothingElse) {
  m.SetPchSeries(GetParam());
  for (int round = 0; round < 4; ++round) {
    RandomizeVariables();
    Install();
    std::vector<BlockCheck> checks;
    for (const auto& c : kSingleFieldBlocks) checks.emplace_back(m, c.guid, c.name);
    EXPECT_EQ(UpdatePchBlocks(m), EFI_SUCCESS);
    // `checks` was filled in the order of `kSingleFieldBlocks`, so index i names the same block in
    // both.
    for (size_t i = 0; i < checks.size(); ++i) {
      checks[i].Expect(ExpectedPchChanges(kSingleFieldBlocks[i].guid, Inputs(GetParam())));
    }
  }
}

// None of the single-field tables depends on the series; the letters vary the sub-updates that run
// between them.
INSTANTIATE_TEST_SUITE_P(Series, PchSequenceTest, ::testing::Values('A', 'B', 'N'), SeriesName);

TEST_F(PchTest, WholeSetupBytesReachTheirFields) {
  pch[0x469] = 0xFF;  // all eight bits into bits 8:1
  pch[0x46A] = 0x80;  // zero-extended into a 32-bit field
  Install();
  BlockCheck b3(m, pch::kBlockB3A61210Guid, "B3A61210");
  const uint32_t before = m.Peek32(Block(pch::kBlockB3A61210Guid) + 0x1C);
  EXPECT_EQ(UpdatePchBlocks(m), EFI_SUCCESS);
  // 0xFF shifted to bit 1 is 0x1FE; bit 0 and bits 9-31 must survive from `before`.
  EXPECT_EQ(m.Peek32(Block(pch::kBlockB3A61210Guid) + 0x1C), (before & ~0x1FEu) | 0x1FE);
  EXPECT_EQ(m.Peek32(Block(pch::kBlock1B318AD1Guid) + 0x1C), 0x00000080u);
}

TEST_F(PchTest, MissingGateBlockReadsAndWritesNothing) {
  // The policy itself can still be located, so the failure comes from the lookup of block
  // 0FD5C346, ahead of the first variable read.
  m.InstallPolicy(kPreMemoryPolicyGuid, PolicyMachine::kPreMemoryTable,
                  {{pch::kValueListGateBlockGuid, 0x30}});
  Install();
  std::vector<BlockCheck> checks;
  for (const auto& b : PchSiliconBlocks()) checks.emplace_back(m, b.guid, "silicon block");
  EXPECT_EQ(UpdatePchBlocks(m), EFI_NOT_FOUND);
  EXPECT_TRUE(m.variable_reads().empty());
  for (const auto& c : checks) c.ExpectUnchanged();
}

TEST_F(PchTest, MissingPolicyReadsNothing) {
  for (const Guid& policy : {kPreMemoryPolicyGuid, kSiliconPolicyGuid}) {
    // A new machine for each pass, so that just one of the two policies is missing at a time.
    PolicyMachine fresh;
    fresh.InstallPolicy(kSiliconPolicyGuid, PolicyMachine::kSiliconTable, PchSiliconBlocks());
    fresh.InstallPolicy(kPreMemoryPolicyGuid, PolicyMachine::kPreMemoryTable,
                        {{pch::kGateBlockGuid, 0x30}});
    fresh.RemovePpi(policy);
    EXPECT_EQ(UpdatePchBlocks(fresh), EFI_NOT_FOUND);
    EXPECT_TRUE(fresh.variable_reads().empty());
  }
}

TEST_F(PchTest, SataAssignmentRunsOnlyWhenSaSetupAllowsIt) {
  // 0x80 shows that the whole byte is compared with 0, not just bit 0.
  for (uint8_t gate : {0x00, 0x01, 0x80}) {
    sa[0x101] = gate;
    Install();
    // Taken anew in each pass, because the pass with 0x00 writes the block.
    BlockCheck assignment(m, pch::kSataRootPortAssignmentBlockGuid, "43B6F112");
    EXPECT_EQ(UpdatePchBlocks(m), EFI_SUCCESS);
    const uint32_t flags = m.Peek32(Block(pch::kSataRootPortAssignmentBlockGuid) + 0x1C);
    if (gate != 0) {
      assignment.ExpectUnchanged();
    } else {
      EXPECT_EQ((flags >> 13) & 1, pch[0x90] & 1u);
    }
  }
}

TEST_F(PchTest, MissingBlocksAreSkipped) {
  std::vector<PolicyMachine::BlockSpec> blocks;
  for (const auto& b : PchSiliconBlocks()) {
    if (!(b.guid == pch::kBlock6ED94C8CGuid) && !(b.guid == pch::kSataBlockGuid))
      blocks.push_back(b);
  }
  m.InstallPolicy(kSiliconPolicyGuid, PolicyMachine::kSiliconTable, blocks);
  Install();
  EXPECT_EQ(UpdatePchBlocks(m), EFI_SUCCESS);
  // This block and 265CE069 come after both missing ones in the sequence, so their values prove it
  // carried on.
  EXPECT_EQ(m.Peek32(Block(pch::kBlock1B318AD1Guid) + 0x1C), pch[0x46A]);
  EXPECT_EQ(m.Peek8(Block(pch::kBlock265CE069Guid) + 0x1C), pch[0x6B7]);
}

TEST_F(PchTest, UnreadableVariablesGiveZeros) {
  m.SetVariable(u"Setup", setup.bytes);
  m.SetVariable(u"SaSetup", sa.bytes);  // PchSetup absent
  BlockCheck block(m, pch::kBlock1B318AD1Guid, "1B318AD1");
  EXPECT_EQ(UpdatePchBlocks(m), EFI_SUCCESS);
  block.Expect({DwordIs(0x1C, 0), DwordIs(0x24, 0)});
}

// Values that one step hands to another: the gate bit, the pre-memory table and the
// controller interface bytes that the conflict rule reads after the auxiliary update.
TEST_F(PchTest, StepsSeeWhatTheSequenceHandsThem) {
  m.Poke32(m.BlockAddress(pch::kGateBlockGuid) + 0x24, 0xFFFFFFF1);
  pch[0x1C] = 0;   // overridden by the gate
  pch[0x4CF] = 1;  // value list on
  m.pcd[0x2E] = 0x1234;
  pch[0x08] = 2;   // array-C entry 1 marked in use ...
  pch[0x60D] = 1;  // ... so the auxiliary interface it shadows is turned off again
  Install();
  EXPECT_EQ(UpdatePchBlocks(m), EFI_SUCCESS);
  EXPECT_EQ(m.Peek32(Block(pch::kBlock8A838E0AGuid) + 0x1C) & 0x4, 0x4u);
  EXPECT_EQ(m.Peek8(Block(pch::kBlock7EB3CE7EGuid) + 0x20), 1);
  // 0xB0 + 28·2 = 0xE8, the byte the conflict rule tests.
  EXPECT_EQ(m.Peek8(Block(pch::kControllerInterfaceBlockGuid) + 0xE8), 2);
  // Source 0x60C + 1 sets bit 0 at 0x40 + 0x24 = 0x64; it reads 0 only if the conflict rule runs
  // after the auxiliary update.
  EXPECT_EQ(m.Peek32(Block(pch::kAuxiliaryInterfaceBlockGuid) + 0x64) & 1, 0u);
}

}  // namespace
}  // namespace pei::testing
