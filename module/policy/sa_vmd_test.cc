#include <gtest/gtest.h>

#include <vector>

#include "module/policy/sa_device.h"
#include "testing/sa_test_util.h"
#include "testing/pch_expected.h"
#include "testing/pei_script.h"
#include "testing/policy_table.h"

namespace pei::testing {
namespace {

class VmdTest : public SaTest {
 protected:
  // Runs the VMD section; the VMD block must hold exactly its table's changes, with
  // `copy` at 0xA4, and every other block must be unchanged.
  void RunAndCheck(uint32_t copy) {
    std::vector<BlockCheck> checks = Checks();
    BlockCheck a(m, kSaNeighbourA, "neighbour A");
    BlockCheck b(m, kSaNeighbourB, "neighbour B");
    UpdateSaVmdBlock(m, Block(kVmdBlockGuid), SaBuffer());
    m.Verify();
    in.vmd_copy = copy;
    for (size_t i = 0; i < checks.size(); ++i) {
      if (SaBlocks()[i].guid == kVmdBlockGuid) {
        checks[i].Expect(ExpectedSaChanges(kVmdBlockGuid, in));
      } else {
        checks[i].ExpectUnchanged();
      }
    }
    a.ExpectUnchanged();
    b.ExpectUnchanged();
  }
  std::vector<uint8_t> VmdBytes(uint32_t offset, uint32_t n) const {
    std::vector<uint8_t> v(n);
    m.Peek(m.BlockAddress(kVmdBlockGuid) + offset, v.data(), n);
    return v;
  }
};

// The three arrays of 31 interleave into bytes 1 to 3 of each entry: the first and the
// last entries show it; the variable copy is a zero-filled pool buffer of the size the
// variable service reports, read into.
TEST_F(VmdTest, EntriesInterleaveAndTheVariableIsCopied) {
  in.sa[0x3B1] = 5;
  in.sa[0x3D0] = 6;
  in.sa[0x392] = 7;
  in.sa[0x3CF] = 0xA1;
  in.sa[0x3EE] = 0xA2;
  in.sa[0x3B0] = 0xA3;
  const std::vector<uint8_t> variable = m.RandomBytes(0x100);
  m.SetVariable(u"VexarVmdOsVariable", variable);
  const uint8_t entry0 = m.Peek8(m.BlockAddress(kVmdBlockGuid) + 0x28);
  const uint8_t entry30 = m.Peek8(m.BlockAddress(kVmdBlockGuid) + 0xA0);
  RunAndCheck(PolicyMachine::kPoolBase);
  EXPECT_EQ(VmdBytes(0x28, 4), (std::vector<uint8_t>{entry0, 5, 6, 7}));
  EXPECT_EQ(VmdBytes(0xA0, 4), (std::vector<uint8_t>{entry30, 0xA1, 0xA2, 0xA3}));
  EXPECT_EQ(m.pool_requests, std::vector<uint32_t>{0x100});
  std::vector<uint8_t> copy(0x100);
  m.Peek(PolicyMachine::kPoolBase, copy.data(), 0x100);
  EXPECT_EQ(copy, variable);
  EXPECT_EQ(m.variable_reads(),
            (std::vector<std::u16string>{u"VexarVmdOsVariable", u"VexarVmdOsVariable"}));
}

TEST_F(VmdTest, NoVariableOrNoPoolMeansNoCopy) {
  RunAndCheck(0);  // not stored: EFI_NOT_FOUND on the size query
  EXPECT_TRUE(m.pool_requests.empty());

  m.SetVariable(u"VexarVmdOsVariable", m.RandomBytes(0x40));
  m.fail_pool = true;
  RunAndCheck(0);
  EXPECT_EQ(m.pool_requests, std::vector<uint32_t>{0x40});
}

TEST_F(VmdTest, MissingBlockReadsNothing) {
  std::vector<BlockCheck> checks = Checks();
  m.SetVariable(u"VexarVmdOsVariable", m.RandomBytes(0x40));
  UpdateSaVmdBlock(m, ConfigBlock{}, SaBuffer());
  for (const BlockCheck& c : checks) c.ExpectUnchanged();
  EXPECT_TRUE(m.variable_reads().empty());
  EXPECT_TRUE(m.pool_requests.empty());
}

// The value block and the board-block fields against their tables, random inputs.
TEST_F(SaTest, OptionFieldsMatchTheirTables) {
  for (int round = 0; round < 4; ++round) {
    in.setup = m.RandomBytes(kSetupSize);
    in.sa = m.RandomBytes(kSaSetupSize);
    in.setup[0x743] = 1;
    in.setup[0x976] = round % 2 == 0 ? 0 : static_cast<uint8_t>(round);
    in.pcd_0x16 = round < 2;
    m.pcd[0x16] = in.pcd_0x16 ? 1 : 0;
    in.pch_read = false;  // the board bit from PchSetup belongs to the sequence
    std::vector<BlockCheck> checks = Checks();
    UpdateSaOptionFields(m, AllBlocks(), SetupBuffer(), SaBuffer());
    m.Verify();
    for (size_t i = 0; i < checks.size(); ++i) {
      const Guid& g = SaBlocks()[i].guid;
      if (g == kBoardBlockGuid || g == kSaBlock8EBF9FEEGuid) {
        checks[i].Expect(ExpectedSaChanges(g, in));
      } else {
        checks[i].ExpectUnchanged();
      }
    }
  }
}

// Byte 0x168 asks PCD 0x16 only when `Setup` 0x743 is 1: a strict machine, where an
// unexpected PCD read fails the test.
TEST(SaOptionFieldsPcdTest, PcdIsAskedOnlyWhenSetupSaysSo) {
  struct Case {
    uint8_t gate;
    int pcd;  // -1: not read
    uint8_t written;
  };
  const Case cases[] = {{1, 1, 1}, {1, 0, 0}, {2, -1, 0}, {0, -1, 0}, {0xFF, -1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "Setup 0x743 = " << int{c.gate});
    StrictMachine m;
    PeiScript script(m);
    PolicyTable policy(m, 0x00300000, {{kBoardBlockGuid, 0x180}, {kSaBlock8EBF9FEEGuid, 0x20}}, 9);
    VariableBuffer<kSetupSize> setup{};
    VariableBuffer<kSaSetupSize> sa{};
    setup.bytes[0x743] = c.gate;
    setup.bytes[0x976] = 1;
    const uint32_t board = policy.Block(kBoardBlockGuid);
    const auto before = policy.Bytes(board, 0x180);
    SaDeviceBlocks blocks;
    blocks.board = ConfigBlock{PhysAddr(board), 0x180};
    if (c.pcd >= 0) script.PcdGet(PcdSlot::kGetBool, 0x16, static_cast<uint64_t>(c.pcd));
    UpdateSaOptionFields(m, blocks, setup, sa);
    m.Verify();
    const auto after = policy.Bytes(board, 0x180);
    EXPECT_EQ(after[0x168], c.written);
    EXPECT_EQ(after[0x16E], 0);  // `Setup` 0x976 is 1
    EXPECT_EQ(after[0x16F], before[0x16F]);
  }
}

}  // namespace
}  // namespace pei::testing
