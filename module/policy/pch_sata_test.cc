/*
 * Tests the SATA block update and the root-port assignment update, first with random setup bytes
 * against expected change lists on series A, B and N, then with hand-picked bytes whose result can
 * be worked out. The last tests take blocks away or shorten them, with the USB block as a witness
 * that must not change.
 */
#include <gtest/gtest.h>

#include "module/policy/pch_blocks.h"
#include "testing/pch_test_util.h"

namespace pei::testing {
namespace {

class SataTest : public PchTest, public ::testing::WithParamInterface<char> {};

TEST_P(SataTest, SataBlockMatchesItsTableOnEverySeries) {
  m.SetPchSeries(GetParam());
  for (int round = 0; round < 8; ++round) {
    RandomizeVariables();
    if (round % 2 == 0) pch[0x94] = 0;  // per-port enables from the array
    // True in rounds 0, 3 and 6, while 0x94 is zeroed in the even rounds, so the eight rounds pair
    // both PCD values with both a zeroed and a random 0x94.
    const bool pcd = round % 3 == 0;
    m.pcd[0xF3] = pcd;
    BlockCheck sata(m, pch::kSataBlockGuid, "F5F87B4F");
    UpdateSataBlock(m, Silicon(), PchBuffer());
    sata.Expect(ExpectedPchChanges(pch::kSataBlockGuid, Inputs(GetParam())));
  }
}

TEST_P(SataTest, AssignmentBlockMatchesItsTableOnEverySeries) {
  const char series = GetParam();
  m.SetPchSeries(series);
  for (int round = 0; round < 8; ++round) {
    RandomizeVariables();
    const bool assign = round % 2 == 0;
    pch[0x48] = 1;
    // The update assigns ports only when 0x48 and 0x49 are both 1. The value 2 sends odd rounds
    // down the other branch, which clears bit 0 of the three entry words.
    pch[0x49] = assign ? 1 : 2;
    // The value 0x40 has bit 0 clear, so a port is assigned here only if the whole byte is tested
    // against zero.
    for (uint32_t i = 0; i < 24; ++i) pch[0xBD + i] = m.rng()() % 3 == 0 ? 0 : 0x40;
    BlockCheck block(m, pch::kSataRootPortAssignmentBlockGuid, "43B6F112");
    UpdateSataRootPortAssignment(m, Silicon(), PchBuffer());
    sa[0x101] = 0;  // the builder describes the block for a run that updates it
    block.Expect(ExpectedPchChanges(pch::kSataRootPortAssignmentBlockGuid, Inputs(series)));
  }
}

INSTANTIATE_TEST_SUITE_P(Series, SataTest, ::testing::Values('A', 'B', 'N'), SeriesName);

TEST_F(PchTest, SataEdgeCases) {
  m.SetPchSeries('B');
  pch[0x94] = 0x10;  // forces bit 0 of every port word
  pch[0x4B] = 0;
  pch[0x4C] = 0;
  // Eleven one bits go into the ten-bit field 21:12, so the top bit is lost and 0x3FF is read back
  // below.
  pch.Set16(0xA5, 0x07FF);
  pch[0x53] = 2;  // nonzero with bit 0 clear: bit 2 still follows 0x5B
  pch[0x5B] = 1;
  pch[0x54] = 0;  // zero: bit 2 of port 1 keeps its value
  pch[0x5C] = 1;
  const uint32_t port1 = m.Peek32(Block(pch::kSataBlockGuid) + 0x2C);
  UpdateSataBlock(m, Silicon(), PchBuffer());
  const uint32_t w0 = m.Peek32(Block(pch::kSataBlockGuid) + 0x28);
  const uint32_t w1 = m.Peek32(Block(pch::kSataBlockGuid) + 0x2C);
  EXPECT_EQ(w0 & 1, 1u);
  EXPECT_EQ(w1 & 1, 1u);
  EXPECT_EQ((w0 >> 12) & 0x3FF, 0x3FFu);
  EXPECT_EQ(w0 & 0x6, 0x4u);  // bit 1 from 0x53 (2 -> 0), bit 2 from 0x5B
  EXPECT_EQ(w1 & 0x4, port1 & 0x4);
}

TEST_F(PchTest, LaterRootPortOverwritesAnEarlierOneOfTheSameEntry) {
  m.SetPchSeries('A');
  pch[0x48] = 1;
  pch[0x49] = 1;
  for (uint32_t i = 0; i < 24; ++i) pch[0xBD + i] = 0;
  // Root ports 9 and 10 both map to entry 0 on series A. Ports are walked upwards, so port 10
  // writes last and leaves its 1-based number 11 in bits 5:1; with bit 0 set the low six bits are
  // 0x17.
  pch[0xBD + 9] = 1;
  pch[0xBD + 10] = 1;
  const uint32_t entry1 = m.Peek32(Block(pch::kSataRootPortAssignmentBlockGuid) + 0x24);
  UpdateSataRootPortAssignment(m, Silicon(), PchBuffer());
  EXPECT_EQ(m.Peek32(Block(pch::kSataRootPortAssignmentBlockGuid) + 0x20) & 0x3F, 11u << 1 | 1);
  EXPECT_EQ(m.Peek32(Block(pch::kSataRootPortAssignmentBlockGuid) + 0x24), entry1);
}

TEST_F(PchTest, SataUpdatesWithoutTheirBlocksDoNothing) {
  m.InstallPolicy(kSiliconPolicyGuid, PolicyMachine::kSiliconTable, {{pch::kUsbBlockGuid, 0xA0}});
  BlockCheck usb(m, pch::kUsbBlockGuid, "B2DA9CCD");
  UpdateSataBlock(m, Silicon(), PchBuffer());
  UpdateSataRootPortAssignment(m, Silicon(), PchBuffer());
  usb.ExpectUnchanged();
}

// A block smaller than its fields receives only the fields that fit.
TEST_F(PchTest, SataBlockTooSmallForItsPortsIsWrittenOnlyInside) {
  // With 0x30 bytes only the words of ports 0 and 1, at 0x28 and 0x2C, fit; the later port words
  // and the option word at 0x48 lie outside.
  m.InstallPolicy(kSiliconPolicyGuid, PolicyMachine::kSiliconTable,
                  {{pch::kSataBlockGuid, 0x30}, {pch::kUsbBlockGuid, 0xA0}});
  BlockCheck usb(m, pch::kUsbBlockGuid, "B2DA9CCD");
  BlockCheck sata(m, pch::kSataBlockGuid, "F5F87B4F");
  UpdateSataBlock(m, Silicon(), PchBuffer());
  usb.ExpectUnchanged();
  std::vector<FieldChange> fitting;
  for (const FieldChange& c : ExpectedPchChanges(pch::kSataBlockGuid, Inputs('A'))) {
    if (c.offset + c.width <= 0x30) fitting.push_back(c);
  }
  sata.Expect(fitting);
}

}  // namespace
}  // namespace pei::testing
