#include "module/policy/sa_per_port.h"

#include <gtest/gtest.h>

#include "testing/sa_test_util.h"

namespace pei::testing {
namespace {

class PerPortTest : public SaTest {
 protected:
  // Runs the section and checks the whole per-port block and its neighbours: the
  // block's changes from its table, nothing anywhere else.
  void RunAndCheck() {
    BlockCheck block(m, kPerPortBlockGuid, "9749A5FB");
    BlockCheck vmd(m, kVmdBlockGuid, "79B52C74");
    BlockCheck board(m, kBoardBlockGuid, "FB631590");
    UpdateSaPerPortBlock(m, Block(kPerPortBlockGuid), SaBuffer());
    m.Verify();
    in.zero_table = Read32(kPerPortBlockGuid, 0x1AC);
    block.Expect(ExpectedSaChanges(kPerPortBlockGuid, in));
    vmd.ExpectUnchanged();
    board.ExpectUnchanged();
    ExpectZeroTable();
  }
  // 0x1AC points at zero bytes of the module's constant data.
  void ExpectZeroTable() const {
    const uint32_t table = Read32(kPerPortBlockGuid, 0x1AC);
    ASSERT_GE(table, StrictMachine::kImageBase);
    ASSERT_LT(table, StrictMachine::kImageBase + StrictMachine::kImageSize);
    for (uint32_t i = 0; i < 64; ++i) EXPECT_EQ(m.Peek8(table + i), 0) << "zero table byte " << i;
  }
};

// Four entries on signature 0x806D0 whatever its stepping; one on every other,
// 0x806C0 included, and entries 1 to 3 keep the silicon code's bytes.
TEST_F(PerPortTest, EntryCountFollowsTheCpuSignature) {
  for (const uint32_t signature : {0x000806D0u, 0x000806D1u, 0x000806DFu, 0x000806C0u, 0x000806E0u,
                                   0x000906D0u, 0x100806D0u}) {
    SCOPED_TRACE(::testing::Message() << std::hex << "signature 0x" << signature);
    in.sa = m.RandomBytes(kSaSetupSize);
    in.cpu_signature = signature;
    ExpectCpuSignature(signature, 2);
    RunAndCheck();
  }
}

// The rules of single fields: 4-bit fields take the low nibble, one-bit fields bit 0
// (a byte of 2 clears), bit 2 of 0x1A8 is cleared when 0x243 is 1, bits 12 and 13 of
// the word at 0x28 are forced.
TEST_F(PerPortTest, FieldRules) {
  in.cpu_signature = 0x806D0;
  for (int round = 0; round < 3; ++round) {
    in.sa = m.RandomBytes(kSaSetupSize);
    in.sa[0x313] = 0x1F;
    in.sa[0x243] = round == 0 ? 1 : static_cast<uint8_t>(2 * round);
    in.sa[0x242] = 1;
    for (uint32_t k = 0; k < 4; ++k) in.sa[0x2C3 + k] = 2;  // bit 0 of the word at 0x28
    in.sa[0x2F7] = 0xFF;
    ExpectCpuSignature(0x806D0, 2);
    RunAndCheck();
    EXPECT_EQ(Read32(kPerPortBlockGuid, 0x24) & 0xF, 0xFu);
    EXPECT_EQ(Read32(kPerPortBlockGuid, 0x1A8) >> 2 & 1, round == 0 ? 0u : 1u);
    EXPECT_EQ(Read32(kPerPortBlockGuid, 0x190) >> 2 & 1, in.sa[0x243] & 1u);
    for (uint32_t k = 0; k < 4; ++k) {
      const uint32_t word = Read32(kPerPortBlockGuid, 0x28 + 0x30 * k);
      EXPECT_EQ(word & 0x3001, 0x1000u) << "entry " << k;
    }
  }
}

// The count is asked again for the late pass (0x35 and 0x44): with the answers 4 then
// 1, entries 1 to 3 get every field but those two.
TEST_F(PerPortTest, LatePassAsksTheCountAgain) {
  BlockCheck block(m, kPerPortBlockGuid, "9749A5FB");
  ExpectCpuSignature(0x806D0);
  ExpectCpuSignature(0x806C0);
  UpdateSaPerPortBlock(m, Block(kPerPortBlockGuid), SaBuffer());
  m.Verify();
  in.zero_table = Read32(kPerPortBlockGuid, 0x1AC);
  in.cpu_signature = 0x806D0;
  std::vector<FieldChange> changes;
  for (const FieldChange& c : ExpectedSaChanges(kPerPortBlockGuid, in)) {
    const bool late =
        c.offset >= 0x1C + 0x30 && c.offset < 0xDC &&
        ((c.offset - 0x1C) % 0x30 == 0x35 - 0x1C || (c.offset - 0x1C) % 0x30 == 0x44 - 0x1C);
    if (!late) changes.push_back(c);
  }
  block.Expect(changes);
}

// A block that is too small for the last entries is written only inside.
TEST_F(PerPortTest, SmallBlockIsWrittenOnlyInside) {
  m.InstallPolicy(kSiliconPolicyGuid, PolicyMachine::kSiliconTable,
                  {{kPerPortBlockGuid, 0x90}, {kSaNeighbourB, 0x40}});
  BlockCheck block(m, kPerPortBlockGuid, "9749A5FB");
  BlockCheck after(m, kSaNeighbourB, "neighbour");
  in.cpu_signature = 0x806D0;
  ExpectCpuSignature(0x806D0, 2);
  UpdateSaPerPortBlock(m, Block(kPerPortBlockGuid), SaBuffer());
  m.Verify();
  std::vector<FieldChange> fitting;
  for (const FieldChange& c : ExpectedSaChanges(kPerPortBlockGuid, in)) {
    if (c.offset + c.width <= 0x90) fitting.push_back(c);
  }
  block.Expect(fitting);
  after.ExpectUnchanged();
}

TEST_F(PerPortTest, MissingBlockTouchesNothing) {
  BlockCheck board(m, kBoardBlockGuid, "FB631590");
  UpdateSaPerPortBlock(m, ConfigBlock{}, SaBuffer());
  m.Verify();
  board.ExpectUnchanged();
}

}  // namespace
}  // namespace pei::testing
