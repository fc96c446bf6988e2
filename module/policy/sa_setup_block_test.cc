/*
 * Runs the `SaSetup` per-port update on a simulated machine and compares the whole block with
 * separately computed expected changes. The parameterised test varies the processor signature and
 * the enable bytes; two single tests cover an unreadable variable and a missing block. In each,
 * the policy is installed before the update, and CPUID is scripted only where the update should
 * ask for it.
 */
#include "module/policy/sa_setup_block.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "module/platform/setup_vars.h"
#include "module/policy/config_block.h"
#include "module/policy/updates.h"
#include "testing/cpu_expected.h"
#include "testing/policy_machine.h"

namespace pei {
namespace {

using testing::BlockCheck;
using testing::PolicyMachine;
using testing::SetupBytes;

// Room for four entries: the last field of entry 3 is the word at 0x42 + 0x90 = 0xD2.
constexpr uint16_t kBlockSize = 0x1B0;

struct EntryCase {
  uint32_t cpuid_eax;
  uint32_t entries;
  std::vector<uint8_t> enables;  // `SaSetup` 0x33B + i
};
// GoogleTest finds this by argument-dependent lookup and names a failing case by its signature in
// hex.
void PrintTo(const EntryCase& c, std::ostream* os) { *os << std::hex << c.cpuid_eax; }

class SaSetupBlocksTest : public ::testing::TestWithParam<EntryCase> {};

TEST_P(SaSetupBlocksTest, FillsEachEntryOfTheProcessor) {
  const EntryCase& c = GetParam();
  PolicyMachine m(31);
  m.InstallPolicy(kSiliconPolicyGuid, PolicyMachine::kSiliconTable,
                  {{kPerPortBlockGuid, kBlockSize}});
  SetupBytes sa{m.RandomBytes(kSaSetupSize)};
  // Overwrites the random enable bytes, so whether an entry's fields are copied is not left to
  // chance.
  for (size_t i = 0; i < c.enables.size(); ++i) sa.bytes[0x33B + i] = c.enables[i];
  m.SetVariable(u"SaSetup", sa.bytes);
  // Set up before the update, since the expected changes are relative to the block's earlier
  // contents.
  BlockCheck block(m, kPerPortBlockGuid, "9749A5FB");
  m.ExpectCpuid(1, 0, CpuidRegs{c.cpuid_eax, 0, 0, 0});
  EXPECT_EQ(UpdateSaSetupBlocks(m), EFI_SUCCESS);
  block.Expect(testing::ExpectedSaSetupPerPortChanges(sa, c.entries));
  // Entry 0 holds the constant as two halves of 0x1003.
  EXPECT_EQ(m.Peek16(m.BlockAddress(kPerPortBlockGuid) + 0x38), 0x1003);
  EXPECT_EQ(m.Peek16(m.BlockAddress(kPerPortBlockGuid) + 0x3A), 0x1003);
}

// In the one-entry cases, the enable bytes of entries 1 to 3 are 1 and must have no effect.
INSTANTIATE_TEST_SUITE_P(
    Processors, SaSetupBlocksTest,
    ::testing::Values(EntryCase{0x000806C1, 1, {1, 1, 1, 1}},
                      EntryCase{0x000806C1, 1, {0, 1, 1, 1}},
                      // Four entries; only a byte of exactly 1 lets the six fields in.
                      EntryCase{0x000806D0, 4, {1, 0, 2, 1}},
                      // The stepping does not count.
                      EntryCase{0x000806D7, 4, {3, 1, 1, 0xFF}}));

TEST(SaSetupBlocks, UnreadableSaSetupFillsFromZeros) {
  PolicyMachine m(32);
  m.InstallPolicy(kSiliconPolicyGuid, PolicyMachine::kSiliconTable,
                  {{kPerPortBlockGuid, kBlockSize}});
  BlockCheck block(m, kPerPortBlockGuid, "9749A5FB");
  m.ExpectCpuid(1, 0, CpuidRegs{0x000806D1, 0, 0, 0});
  EXPECT_EQ(UpdateSaSetupBlocks(m), EFI_NOT_FOUND);
  // With zeros no enable byte is 1, so only the constants at 0x38, 0x68, 0x98 and 0xC8 are
  // written.
  block.Expect(testing::ExpectedSaSetupPerPortChanges(SetupBytes{}, 4));
}

// Without the block: the read's status, and the processor is not asked.
TEST(SaSetupBlocks, MissingBlockReturnsTheReadStatus) {
  PolicyMachine m;
  m.InstallPolicy(kSiliconPolicyGuid, PolicyMachine::kSiliconTable, {});
  m.SetVariable(u"SaSetup", std::vector<uint8_t>(kSaSetupSize, 1));
  EXPECT_EQ(UpdateSaSetupBlocks(m), EFI_SUCCESS);
  // The variable is still read, exactly once, although there is no block to fill.
  EXPECT_EQ(m.variable_reads(), std::vector<std::u16string>{u"SaSetup"});
}

}  // namespace
}  // namespace pei
