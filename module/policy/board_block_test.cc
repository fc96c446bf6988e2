/*
 * Runs UpdateBoardBlock against scripted platform services and a policy table in simulated memory.
 * Each test takes a snapshot of the table, queues the service calls in the order the update makes
 * them, runs the update and compares the whole table with the bytes it should hold. A stray write
 * to the table header or to a neighbouring block therefore fails a test just as a wrong field
 * does.
 */
#include "module/policy/board_block.h"

#include <gtest/gtest.h>

#include "module/platform/setup_vars.h"
#include "module/policy/config_block.h"
#include "module/policy/updates.h"
#include "testing/pei_script.h"
#include "testing/policy_table.h"

namespace pei {
namespace {

using testing::BlockImage;
using testing::Diff;
using testing::PeiScript;
using testing::PolicyTable;
using testing::RandomBytes;
using testing::StrictMachine;

constexpr Guid kNeighbourA = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
constexpr Guid kNeighbourB = {0x55555555, 0x6666, 0x7777, {8, 8, 8, 8, 8, 8, 8, 8}};
constexpr uint32_t kTableBase = 0x00300000;

struct Pcds {
  uint8_t bytes[6];  // tokens 0x23..0x28
  uint8_t flags;     // token 0x29
};

class BoardBlockTest : public ::testing::Test {
 protected:
  // Only the byte at 0x78C is chosen by the test; the others come from RandomBytes, so the update
  // cannot rely on zeros around it.
  std::vector<uint8_t> SetupWith(uint8_t select) {
    std::vector<uint8_t> v = RandomBytes(kSetupSize, 7);
    v[kBoardPadSelectSetupOffset] = select;
    return v;
  }
  void ExpectPcdReads(const Pcds& p) {
    for (uint32_t i = 0; i < 6; ++i) script.PcdGet(PcdSlot::kGet8, 0x23 + i, p.bytes[i]);
    // The update reads the flags PCD again for each of the four flag words, so four reads must be
    // queued after the six byte PCDs.
    for (int j = 0; j < 4; ++j) script.PcdGet(PcdSlot::kGet8, 0x29, p.flags);
  }
  // The table as it must look after an update that wrote the board fields.
  std::vector<uint8_t> Expected(const std::vector<uint8_t>& before, bool selected, const Pcds& p) {
    // Starting from the old contents makes every bit not set below, such as bits 31:9 of the flag
    // words, a bit that must survive.
    BlockImage img(before);
    const uint32_t b = policy.Block(kBoardBlockGuid) - kTableBase;
    for (uint32_t off = 0x134; off < 0x154; ++off) img.Set8(b + off, 0);
    if (selected) {
      // Entry 2 of the 8-byte pairs: 0x134 + 8 * 2 = 0x144, with its second pad 4 bytes later.
      img.Set32(b + 0x144, 0x090E0017);
      img.Set32(b + 0x148, 0x090E0016);
    }
    img.Set16(b + 0x154, selected ? 0x0010 : 0);
    img.Set16(b + 0x156, 0);
    const uint32_t byte_offsets[6] = {0x108, 0x10C, 0x110, 0x114, 0x118, 0x11C};
    for (int i = 0; i < 6; ++i) img.Set8(b + byte_offsets[i], p.bytes[i]);
    for (unsigned j = 0; j < 4; ++j) img.SetBits(b + 0x108 + 4 * j, 8, 8, p.flags >> j);
    return img.bytes();
  }

  StrictMachine m;
  PeiScript script{m};
  // The board block sits between two others, so an overrun in either direction changes bytes that
  // the comparison covers.
  PolicyTable policy{
      m, kTableBase, {{kNeighbourA, 0x40}, {kBoardBlockGuid, 0x180}, {kNeighbourB, 0x40}}, 41};
};

TEST_F(BoardBlockTest, WritesPadTableAndPcdFields) {
  struct Case {
    uint8_t select;
    Pcds pcds;
  };
  // Only the value 1 selects the pad pair: 2 is nonzero and 255 has bit 0 set, yet both must give
  // the zero table.
  const Case cases[] = {
      {0, {{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, 0x00}},
      {1, {{0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}, 0x05}},  // flags in words 0x108 and 0x110
      {2, {{0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00}, 0x0A}},
      {255, {{1, 2, 3, 4, 5, 6}, 0xFF}},  // only bits 3:0 of the flags PCD are used
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "Setup 0x78C = " << int{c.select});
    // Taken anew for each case because the table keeps the previous result; the case with 2 thus
    // also shows that the pair written for 1 is cleared.
    const auto before = policy.Snapshot();
    script.Locate(kSiliconPolicyGuid, kTableBase);
    script.GetVariable(u"Setup", EFI_SUCCESS, SetupWith(c.select));
    ExpectPcdReads(c.pcds);
    EXPECT_EQ(UpdateBoardBlock(m), EFI_SUCCESS);
    m.Verify();
    EXPECT_EQ(Diff(Expected(before, c.select == 1, c.pcds), policy.Snapshot()), "");
  }
}

// A failed read must not let whatever the service left in the buffer select the
// pad table: the update sees zeros and returns the read's error.
TEST_F(BoardBlockTest, FailedSetupReadSeesZeros) {
  const Pcds p = {{1, 2, 3, 4, 5, 6}, 0x03};
  const auto before = policy.Snapshot();
  script.Locate(kSiliconPolicyGuid, kTableBase);
  script.GetVariable(u"Setup", EFI_DEVICE_ERROR, SetupWith(1));
  // The PCD fields are still written after the failed read, so their reads are expected here too.
  ExpectPcdReads(p);
  EXPECT_EQ(UpdateBoardBlock(m), EFI_DEVICE_ERROR);
  m.Verify();
  EXPECT_EQ(Diff(Expected(before, false, p), policy.Snapshot()), "");
}

TEST_F(BoardBlockTest, MissingBlockOrPolicyWritesNothingAndReturnsReadStatus) {
  // This table has no board block, so the PPI lookup succeeds and the block search fails.
  PolicyTable other{m, 0x00340000, {{kNeighbourA, 0x200}}, 5};
  const auto before = policy.Snapshot();
  const auto other_before = other.Snapshot();

  script.Locate(kSiliconPolicyGuid, other.address());
  // Setup is read even when there is no block to update, because its status is the return value;
  // no PCD read is queued, since the update returns before them.
  script.GetVariable(u"Setup", EFI_SUCCESS, SetupWith(1));
  EXPECT_EQ(UpdateBoardBlock(m), EFI_SUCCESS);

  script.LocateFails(kSiliconPolicyGuid);
  script.GetVariable(u"Setup", EFI_NOT_FOUND);
  EXPECT_EQ(UpdateBoardBlock(m), EFI_NOT_FOUND);

  m.Verify();
  EXPECT_EQ(policy.Snapshot(), before);
  EXPECT_EQ(other.Snapshot(), other_before);
}

}  // namespace
}  // namespace pei
