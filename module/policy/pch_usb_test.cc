/*
 * Tests the USB block update and the USB2 port parameter update against board tables that the
 * tests write into memory and announce through PCDs. Random rounds compare the whole block with an
 * expected change list, while the edge cases check single words and bytes. Tables and PCDs must be
 * in place before the update, which reads them as it runs.
 */
#include <gtest/gtest.h>

#include "module/policy/pch_blocks.h"
#include "testing/pch_test_util.h"

namespace pei::testing {
namespace {

constexpr uint32_t kUsb2Pins = PolicyMachine::kBoardTables;
// The tables start 0x100 bytes apart, more than the longest one written here: 20 parameter records
// of 4 bytes and the count byte take 81 bytes.
constexpr uint32_t kUsb3Pins = PolicyMachine::kBoardTables + 0x100;
constexpr uint32_t kUsb2Parameters = PolicyMachine::kBoardTables + 0x200;

class UsbTest : public PchTest, public ::testing::WithParamInterface<char> {
 protected:
  // A board table: count byte `n` followed by `records` random bytes; pin tables mix
  // valid and invalid pin numbers.
  std::vector<uint8_t> WriteTable(uint32_t at, uint8_t n, uint32_t record, bool pins) {
    std::vector<uint8_t> t = m.RandomBytes(1 + n * record);
    t[0] = n;
    if (pins) {
      const uint8_t values[] = {0x00, 0x05, 0x0F, 0x10, 0x7F, 0xFE, 0xFF};
      // Starts at 1 to keep the count byte; the values sit on both sides of the limits, as 0x0F
      // and 0xFF are valid pins but 0x10 and 0xFE are not.
      for (uint32_t k = 1; k < t.size(); ++k) t[k] = values[m.rng()() % sizeof values];
    }
    m.Poke(at, t.data(), static_cast<uint32_t>(t.size()));
    return t;
  }
};

TEST_P(UsbTest, UsbBlockMatchesItsTableOnEverySeries) {
  const char s = GetParam();
  m.SetPchSeries(s);
  for (int round = 0; round < 8; ++round) {
    RandomizeVariables();
    if (round % 2 == 0) pch[0x0B] = 0;
    for (uint32_t i = 0; i < 16; ++i) pch[0x28 + i] = m.rng()() % 3 == 0 ? 0 : pch[0x28 + i];
    // Rounds 3 and 7 have a USB3 table but no USB2 table, and the update must then ignore both.
    // Rounds 1 and 5 have only the USB2 table.
    const bool usb2_table = round % 4 != 3;
    const bool usb3_table = round % 4 != 1;
    // Counts reach 20 here and 12 for USB3, beyond the 16 and 10 port words the block has room
    // for, so the clamping is exercised too.
    const std::vector<uint8_t> usb2 = WriteTable(kUsb2Pins, m.rng()() % 21, 1, true);
    const std::vector<uint8_t> usb3 = WriteTable(kUsb3Pins, m.rng()() % 13, 1, true);
    m.pcd[0x10C] = usb2_table ? kUsb2Pins : 0;
    m.pcd[0x10E] = usb3_table ? kUsb3Pins : 0;
    const bool flag_rule = round % 3 != 0;
    m.pcd[0x11D] = flag_rule;
    // Tokens 0x115, 0x117 and 0x119 are not read by the update; random values there must leave no
    // trace. The range 0 to 17 includes 0, which names no port, and 17, which is past the last
    // port word.
    for (uint32_t token : {0x114, 0x115, 0x116, 0x117, 0x118, 0x119, 0x11A, 0x11B, 0x11C}) {
      m.pcd[token] = m.rng()() % 18;
    }

    BlockCheck block(m, pch::kUsbBlockGuid, "B2DA9CCD");
    UpdateUsbBlock(m, Silicon(), PchBuffer());

    PchInputs in = Inputs(s);
    if (usb2_table) in.usb2_pins = usb2;
    if (usb3_table) in.usb3_pins = usb3;
    block.Expect(ExpectedPchChanges(pch::kUsbBlockGuid, in));
  }
}

TEST_P(UsbTest, PortParametersAreCopiedForThePortsOfTheSeries) {
  const char s = GetParam();
  m.SetPchSeries(s);
  for (uint8_t n : {0, 1, 9, 14, 20}) {
    const std::vector<uint8_t> t = WriteTable(kUsb2Parameters, n, 4, false);
    m.pcd[0x10D] = kUsb2Parameters;
    BlockCheck block(m, pch::kUsb2PortParameterBlockGuid, "576C1134");
    UpdateUsb2PortParameters(m, Silicon());
    PchInputs in = Inputs(s);
    in.usb2_parameters = t;
    block.Expect(ExpectedPchChanges(pch::kUsb2PortParameterBlockGuid, in));
  }
}

INSTANTIATE_TEST_SUITE_P(Series, UsbTest, ::testing::Values('A', 'B', 'N'), SeriesName);

TEST_F(PchTest, UsbEdgeCases) {
  m.SetPchSeries('A');
  pch[0x0B] = 1;  // bit 1 cleared whatever 0x43 says
  pch[0x43] = 1;
  pch[0x28 + 3] = 2;  // a nonzero byte, not its bit 0, enables the port
  // The first byte is the count 4; the pins that follow belong to ports 0 to 3, whose words are at
  // 0x2C, 0x30, 0x34 and 0x38.
  const uint8_t pins[] = {4, 0x0F, 0x10, 0xFE, 0xFF};
  m.Poke(kUsb2Pins, pins, sizeof pins);
  m.pcd[0x10C] = kUsb2Pins;
  m.pcd[0x11D] = 1;
  m.pcd[0x114] = 3;
  const uint32_t usb = Block(pch::kUsbBlockGuid);
  const uint8_t before_10 = m.Peek8(usb + 0x30);
  // This byte must survive although the flagged port shares its word: the flag is bit 9, which
  // lies in the next byte, at 0x35.
  const uint8_t before_fe = m.Peek8(usb + 0x34);
  UpdateUsbBlock(m, Silicon(), PchBuffer());
  EXPECT_EQ(m.Peek32(usb + 0x1C) & 2, 0u);
  EXPECT_EQ(m.Peek32(usb + 0x2C + 4 * 3) & 0x100, 0x100u);
  EXPECT_EQ(m.Peek8(usb + 0x2C), 0x0F);
  EXPECT_EQ(m.Peek8(usb + 0x30), before_10);
  EXPECT_EQ(m.Peek8(usb + 0x34), before_fe);
  EXPECT_EQ(m.Peek8(usb + 0x38), 0xFF);
  EXPECT_EQ(m.Peek32(usb + 0x34) & 0x200, 0x200u);  // token 0x114 = 3: USB2 port 2
}

TEST_F(PchTest, UsbUpdatesWithoutTheirBlocksOrTablesDoNothing) {
  BlockCheck parameters(m, pch::kUsb2PortParameterBlockGuid, "576C1134");
  UpdateUsb2PortParameters(m, Silicon());  // PCD 0x10D is 0
  parameters.ExpectUnchanged();

  m.InstallPolicy(kSiliconPolicyGuid, PolicyMachine::kSiliconTable, {{pch::kSataBlockGuid, 0x60}});
  BlockCheck sata(m, pch::kSataBlockGuid, "F5F87B4F");
  // The table address is now set, so only the absent block can keep the parameter update from
  // writing.
  m.pcd[0x10D] = kUsb2Parameters;
  UpdateUsbBlock(m, Silicon(), PchBuffer());
  UpdateUsb2PortParameters(m, Silicon());
  sata.ExpectUnchanged();
}

}  // namespace
}  // namespace pei::testing
