// Register banks: masks, hooks on overlapping accesses, and the bank's edge.
#include "sim/device.h"

#include <gtest/gtest.h>

namespace sim {
namespace {

TEST(RegisterBankTest, WriteMaskKeepsReadOnlyBits) {
  RegisterBank bank(0x10);
  bank.Define(0x04, pei::Width::k16, 0x8086, 0x00FF);
  bank.Write(0x04, pei::Width::k16, 0x1234);
  EXPECT_EQ(bank.Read(0x04, pei::Width::k16), 0x8034u);
  // A byte write into the register is masked the same way.
  bank.Write(0x05, pei::Width::k8, 0xFF);
  EXPECT_EQ(bank.Peek(0x04, pei::Width::k16), 0x8034u);
  // Undefined bytes are plain and writable.
  bank.Write(0x08, pei::Width::k32, 0xDEADBEEF);
  EXPECT_EQ(bank.Read(0x08, pei::Width::k32), 0xDEADBEEFu);
}

TEST(RegisterBankTest, HooksRunForEveryRegisterAnAccessOverlaps) {
  RegisterBank bank(0x10);
  int reads = 0;
  std::vector<std::pair<uint32_t, uint32_t>> writes;
  bank.Define(
      0x00, pei::Width::k16, 0, 0xFFFF,
      [&](uint32_t old_value, uint32_t merged) {
        writes.emplace_back(old_value, merged);
        return merged & ~1u;  // write-one-to-clear style: bit 0 never sticks
      },
      [&](uint32_t current) {
        ++reads;
        return current | 0x8000;
      });
  bank.Define(0x02, pei::Width::k16, 0x1111, 0xFFFF);
  EXPECT_EQ(bank.Read(0x00, pei::Width::k32), 0x11118000u);
  EXPECT_EQ(bank.Read(0x01, pei::Width::k8), 0x80u);  // a byte of the hooked register
  EXPECT_EQ(reads, 2);
  bank.Write(0x00, pei::Width::k32, 0x22220003);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0], std::make_pair(0u, 3u));
  EXPECT_EQ(bank.Peek(0x00, pei::Width::k32), 0x22220002u);
}

TEST(RegisterBankTest, OffsetsOutsideTheBankReadAllOnesAndIgnoreWrites) {
  RegisterBank bank(4, 0x00);
  EXPECT_EQ(bank.Read(2, pei::Width::k32), 0xFFFF0000u);
  EXPECT_EQ(bank.Read(0xFFFFFFFF, pei::Width::k16), 0xFFFFu);
  bank.Write(3, pei::Width::k16, 0xABCD);
  EXPECT_EQ(bank.bytes(), (std::vector<uint8_t>{0, 0, 0, 0xCD}));
  // A register that would not fit is not defined.
  bank.Define(3, pei::Width::k32, 0x12345678, 0);
  EXPECT_EQ(bank.Peek(3, pei::Width::k8), 0xCDu);
}

TEST(PciLocationTest, TextShowsTheSegmentOnlyWhenNonzero) {
  EXPECT_EQ((PciLocation{0, 0, 31, 1}).ToString(), "0:31.1");
  EXPECT_EQ((PciLocation{1, 0, 2, 0}).ToString(), "1:0:2.0");
}

}  // namespace
}  // namespace sim
