#include "module/policy/config_block.h"

#include <gtest/gtest.h>

#include <vector>

#include "module/platform/pei_access.h"
#include "testing/strict_machine.h"

namespace pei {
namespace {

using testing::kAnyArg;
using testing::StrictMachine;

constexpr Guid GuidN(uint8_t n) { return {0x0A53B507, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, n}}; }

constexpr uint32_t kTable = 0x00600000;

// A config-block table in the fake's RAM. The RAM ends exactly at the table's total
// length, so a read past the table is an unexpected access and fails the test.
struct BlockSpec {
  uint16_t size;
  Guid guid;
};

class ConfigBlockTableTest : public ::testing::Test {
 protected:
  // `length` 0: the sum of the header and the blocks. `count` -1: the number of blocks.
  void Build(const std::vector<BlockSpec>& blocks, int count = -1, uint32_t length = 0) {
    uint32_t total = kConfigBlockTableHeaderSize;
    for (const BlockSpec& b : blocks) total += b.size;
    if (length == 0) length = total;
    m_.AddRam(kTable, length);
    m_.Poke16(kTable + 2, static_cast<uint16_t>(length));
    m_.Poke16(kTable + 0x1E, static_cast<uint16_t>(count < 0 ? blocks.size() : count));
    uint32_t at = kTable + kConfigBlockTableHeaderSize;
    for (const BlockSpec& b : blocks) {
      if (at + kConfigBlockHeaderSize <= kTable + length) {
        m_.Poke16(at + 2, b.size);
        m_.PokeGuid(at + 8, b.guid);
      }
      starts_.push_back(at);
      at += b.size;
    }
  }

  EfiStatus Find(const Guid& g) { return FindConfigBlock(m_, PhysAddr(kTable), g, &found_); }

  StrictMachine m_;
  std::vector<uint32_t> starts_;
  PhysAddr found_{0xDEAD0000};
};

TEST_F(ConfigBlockTableTest, FindsTheFirstBlockWithTheGuid) {
  Build({{0x30, GuidN(1)}, {0x40, GuidN(2)}, {0x1C, GuidN(3)}, {0x20, GuidN(2)}});
  EXPECT_EQ(Find(GuidN(2)), EFI_SUCCESS);
  EXPECT_EQ(found_, PhysAddr(starts_[1]));
  EXPECT_EQ(Find(GuidN(3)), EFI_SUCCESS);  // a block of only its header
  EXPECT_EQ(found_, PhysAddr(starts_[2]));
  EXPECT_EQ(Find(GuidN(1)), EFI_SUCCESS);
  EXPECT_EQ(found_, PhysAddr(starts_[0]));
}

// Walks that end without a match; the output keeps its value.
struct NotFoundCase {
  const char* what;
  std::vector<BlockSpec> blocks;
  int count;
  uint32_t length;
};

class ConfigBlockNotFoundTest : public ConfigBlockTableTest,
                                public ::testing::WithParamInterface<NotFoundCase> {};

TEST_P(ConfigBlockNotFoundTest, LeavesTheOutputAlone) {
  const NotFoundCase& c = GetParam();
  Build(c.blocks, c.count, c.length);
  EXPECT_EQ(Find(GuidN(9)), EFI_NOT_FOUND) << c.what;
  EXPECT_EQ(found_, PhysAddr(0xDEAD0000));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigBlockNotFoundTest,
    ::testing::Values(
        NotFoundCase{"no block has it", {{0x30, GuidN(1)}, {0x30, GuidN(2)}}, -1, 0},
        NotFoundCase{"count 0", {{0x30, GuidN(9)}}, 0, 0},
        NotFoundCase{"beyond the count", {{0x30, GuidN(1)}, {0x30, GuidN(9)}}, 1, 0},
        // The count promises a third block; the length ends where the second ends.
        NotFoundCase{"count beyond the length", {{0x30, GuidN(1)}, {0x30, GuidN(2)}}, 3, 0},
        // The second block starts inside the table, but its header does not fit: its
        // GUID is not compared (the RAM ends before it).
        NotFoundCase{
            "header cut by the length", {{0x30, GuidN(1)}, {0x30, GuidN(9)}}, 2, 36 + 0x30 + 27},
        NotFoundCase{"a block of size 0 is not a match", {{0, GuidN(9)}}, 3, 36 + 28},
        NotFoundCase{
            "size 27 ends the walk", {{27, GuidN(1)}, {0x30, GuidN(9)}}, 2, 36 + 27 + 0x30},
        NotFoundCase{"a short block is not a match", {{20, GuidN(9)}}, 1, 36 + 28},
        NotFoundCase{"table shorter than its header", {{0x30, GuidN(9)}}, 1, 36}));

TEST_F(ConfigBlockTableTest, BlockViewIsCutBackToTheTable) {
  Build({{0x30, GuidN(1)}, {0x40, GuidN(2)}}, -1, 36 + 0x30 + 0x38);
  EXPECT_EQ(ConfigBlockAt(m_, PhysAddr(kTable), PhysAddr(starts_[0])).size, 0x30);
  EXPECT_EQ(ConfigBlockAt(m_, PhysAddr(kTable), PhysAddr(starts_[1])).size, 0x38);
}

TEST_F(ConfigBlockTableTest, LocateConfigBlockFindsThroughThePolicyPpi) {
  Build({{0x30, GuidN(1)}, {0x40, GuidN(2)}});
  m_.ExpectService(PeiServiceSlot::kLocatePpi, {kAnyArg, 0, 0, kAnyArg}, EFI_SUCCESS,
                   [](StrictMachine& f, const std::vector<uint32_t>& a) {
                     EXPECT_EQ(f.PeekGuid(a[1]), kSiliconPolicyGuid);
                     f.Poke32(a[4], kTable);
                   });
  ConfigBlock block;
  EXPECT_EQ(LocateConfigBlock(m_, kSiliconPolicyGuid, GuidN(2), &block), EFI_SUCCESS);
  EXPECT_EQ(block.base, PhysAddr(starts_[1]));
  EXPECT_EQ(block.size, 0x40);

  m_.ExpectService(PeiServiceSlot::kLocatePpi, {kAnyArg, 0, 0, kAnyArg}, EFI_NOT_FOUND);
  ConfigBlock untouched{PhysAddr(1), 2};
  EXPECT_EQ(LocateConfigBlock(m_, kPreMemoryPolicyGuid, GuidN(2), &untouched), EFI_NOT_FOUND);
  EXPECT_EQ(untouched.base, PhysAddr(1));
}

// --- Field access bounded by the block ------------------------------------------------

constexpr uint32_t kBlock = 0x00700000;

// A block of `size` bytes followed by a guard; all bytes start as the sentinel.
class ConfigBlockFieldTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kSpan = 0x40;
  static constexpr uint8_t kSentinel = 0xA5;
  ConfigBlockFieldTest() {
    m_.AddRam(kBlock, kSpan);
    for (uint32_t i = 0; i < kSpan; ++i) m_.Poke8(kBlock + i, kSentinel);
  }
  // Every byte from `from` on still holds the sentinel.
  void ExpectUntouchedFrom(uint32_t from) {
    for (uint32_t i = from; i < kSpan; ++i) EXPECT_EQ(m_.Peek8(kBlock + i), kSentinel) << i;
  }
  StrictMachine m_;
  ConfigBlock block_{PhysAddr(kBlock), 0x22};
};

TEST_F(ConfigBlockFieldTest, FieldsBeyondTheEndAreNotWrittenAndReadZero) {
  block_.Write32(m_, 0x1C, 0x11223344);  // 0x1C..0x1F: inside
  block_.Write16(m_, 0x20, 0x5566);      // 0x20..0x21: the last two bytes
  block_.Write32(m_, 0x20, 0);           // straddles the end
  block_.Write16(m_, 0x21, 0);
  block_.Write8(m_, 0x22, 0);
  block_.SetBits(m_, 0x20, 3, 0, 0);
  block_.SetBits16(m_, 0x21, 3, 0, 0);
  block_.SetBit(m_, 0xFFFFFFFE, 0);  // an offset that would wrap
  EXPECT_EQ(m_.Peek32(kBlock + 0x1C), 0x11223344u);
  EXPECT_EQ(m_.Peek16(kBlock + 0x20), 0x5566);
  ExpectUntouchedFrom(0x22);
  EXPECT_EQ(block_.Read32(m_, 0x1C), 0x11223344u);
  EXPECT_EQ(block_.Read8(m_, 0x21), 0x55);
  EXPECT_EQ(block_.Read32(m_, 0x20), 0u);
  EXPECT_EQ(block_.Read16(m_, 0x21), 0u);
  EXPECT_EQ(block_.Read8(m_, 0x22), 0u);
}

TEST_F(ConfigBlockFieldTest, BitFieldsKeepTheOtherBits) {
  block_.SetBits(m_, 0x1C, 5, 3, 0xFA);  // takes the low three bits: 010
  EXPECT_EQ(m_.Peek32(kBlock + 0x1C), 0xA5A5A595u);
  block_.ClearBit(m_, 0x1C, 31);
  block_.SetBit(m_, 0x1C, 1);
  EXPECT_EQ(m_.Peek32(kBlock + 0x1C), 0x25A5A597u);
  block_.SetBits(m_, 0x1C, 31, 0, 0x01020304);
  EXPECT_EQ(m_.Peek32(kBlock + 0x1C), 0x01020304u);
  block_.SetBits(m_, 0x1C, 2, 3, 0);  // hi below lo: nothing
  EXPECT_EQ(m_.Peek32(kBlock + 0x1C), 0x01020304u);
  block_.SetBits8(m_, 0x20, 7, 4, 0x3);
  EXPECT_EQ(m_.Peek8(kBlock + 0x20), 0x35);
  block_.SetBits16(m_, 0x20, 15, 8, 0x1FF);
  EXPECT_EQ(m_.Peek16(kBlock + 0x20), 0xFF35);
  ExpectUntouchedFrom(0x22);
}

}  // namespace
}  // namespace pei
