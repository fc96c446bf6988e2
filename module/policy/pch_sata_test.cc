#include <gtest/gtest.h>

#include "module/policy/pch_blocks.h"
#include "module/policy/pch_test_util.h"

namespace pei::testing {
namespace {

uint32_t SataPorts(char series) { return series == 'A' ? 8 : series == 'B' ? 2 : 0; }

// The SATA block as documented, from the setup bytes `p`.
std::vector<FieldChange> SataChanges(char series, const Bytes& p, bool pcd) {
  const auto& b = p.bytes;
  std::vector<FieldChange> c = {
      ByteIs(0x1C, b[0x48]), ByteIs(0x1E, b[0x93]), ByteIs(0x1F, 1),      ByteIs(0x21, pcd ? 1 : 0),
      ByteIs(0x22, b[0x92]), ByteIs(0x23, b[0x4A]), ByteIs(0x24, b[0x49])};
  for (uint32_t i = 0; i < SataPorts(series); ++i) {
    const uint32_t w = 0x28 + 4 * i;
    c.push_back(BitIs(w, 0, b[0x94] != 0 ? 1 : b[0x4B + i]));
    c.push_back(BitIs(w, 1, b[0x53 + i]));
    if (series == 'B' && b[0x53 + i] != 0) c.push_back(BitIs(w, 2, b[0x5B + i]));
    c.push_back(BitIs(w, 3, b[0x6B + i]));
    c.push_back(BitIs(w, 4, b[0x63 + i]));
    c.push_back(BitIs(w, 5, b[0x73 + i]));
    c.push_back(BitIs(w, 6, b[0x95 + i]));
    c.push_back(BitIs(w, 7, b[0x9D + i]));
    c.push_back(BitsAre(w, 11, 8, b[0xB5 + i]));
    c.push_back(BitsAre(w, 21, 12, p.Get16(0xA5 + 2 * i)));
    c.push_back(BitIs(w, 23, 1));
    c.push_back(BitsAre(w, 26, 24, 0));
  }
  const struct {
    unsigned hi, lo;
    uint32_t source;
  } options[] = {{1, 0, 0x670},   {3, 2, 0x671},   {5, 4, 0x672},   {7, 6, 0x673},
                 {9, 8, 0x676},   {11, 10, 0x677}, {13, 12, 0x678}, {15, 14, 0x679},
                 {17, 16, 0x674}, {18, 18, 0x675}, {20, 19, 0x67A}, {21, 21, 0x67B},
                 {22, 22, 0x66F}};
  for (const auto& o : options) c.push_back(BitsAre(0x48, o.hi, o.lo, b[o.source]));
  return c;
}

class SataTest : public PchTest, public ::testing::WithParamInterface<char> {};

TEST_P(SataTest, SataBlockMatchesItsTableOnEverySeries) {
  m.SetPchSeries(GetParam());
  for (int round = 0; round < 8; ++round) {
    RandomizeVariables();
    if (round % 2 == 0) pch[0x94] = 0;  // per-port enables from the array
    const bool pcd = round % 3 == 0;
    m.pcd[0xF3] = pcd;
    BlockCheck sata(m, pch::kSataBlockGuid, "F5F87B4F");
    UpdateSataBlock(m, Silicon(), PchBuffer());
    sata.Expect(SataChanges(GetParam(), pch, pcd));
  }
}

// Root ports whose assignment entry is e on series A, in ascending order.
std::vector<uint32_t> SeriesARootPortsOf(uint32_t e) {
  const uint32_t first[] = {8, 20, 16};
  return {first[e], first[e] + 1, first[e] + 2, first[e] + 3};
}

std::vector<FieldChange> AssignmentFlags(const Bytes& p) {
  const auto& b = p.bytes;
  std::vector<FieldChange> c;
  const uint32_t bits[][2] = {{0, 0x83}, {1, 0x84}, {2, 0x85},  {3, 0x86},  {4, 0x87},  {5, 0x88},
                              {8, 0x89}, {9, 0x8A}, {10, 0x8B}, {11, 0x8C}, {13, 0x90}, {14, 0x91}};
  for (const auto& bit : bits) c.push_back(BitIs(0x1C, bit[0], b[bit[1]]));
  c.push_back(BitsAre(0x1C, 7, 6, b[0x8D]));
  return c;
}

TEST_P(SataTest, AssignmentBlockMatchesItsTableOnEverySeries) {
  const char series = GetParam();
  m.SetPchSeries(series);
  for (int round = 0; round < 8; ++round) {
    RandomizeVariables();
    const bool assign = round % 2 == 0;
    pch[0x48] = 1;
    pch[0x49] = assign ? 1 : 2;
    for (uint32_t i = 0; i < 24; ++i) pch[0xBD + i] = m.rng()() % 3 == 0 ? 0 : 0x40;
    BlockCheck block(m, pch::kSataRootPortAssignmentBlockGuid, "43B6F112");
    UpdateSataRootPortAssignment(m, Silicon(), PchBuffer());

    std::vector<FieldChange> c = AssignmentFlags(pch);
    for (uint32_t e = 0; e < 3; ++e) {
      if (!assign) {
        c.push_back(BitIs(0x20 + 4 * e, 0, 0));
        continue;
      }
      if (series != 'A') continue;  // no root port has an entry: nothing assigned
      for (uint32_t port : SeriesARootPortsOf(e)) {
        if (pch[0xBD + port] != 0) {
          c.push_back(BitsAre(0x20 + 4 * e, 5, 0, (port + 1) << 1 | 1));
        }
      }
    }
    block.Expect(c);
  }
}

INSTANTIATE_TEST_SUITE_P(Series, SataTest, ::testing::Values('A', 'B', 'N'), SeriesName);

TEST_F(PchTest, SataEdgeCases) {
  m.SetPchSeries('B');
  pch[0x94] = 0x10;  // forces bit 0 of every port word
  pch[0x4B] = 0;
  pch[0x4C] = 0;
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
  m.InstallPolicy(kSiliconPolicyGuid, PolicyMachine::kSiliconTable,
                  {{pch::kSataBlockGuid, 0x30}, {pch::kUsbBlockGuid, 0xA0}});
  BlockCheck usb(m, pch::kUsbBlockGuid, "B2DA9CCD");
  BlockCheck sata(m, pch::kSataBlockGuid, "F5F87B4F");
  UpdateSataBlock(m, Silicon(), PchBuffer());
  usb.ExpectUnchanged();
  std::vector<FieldChange> fitting;
  for (const FieldChange& c : SataChanges('A', pch, false)) {
    if (c.offset + c.width <= 0x30) fitting.push_back(c);
  }
  sata.Expect(fitting);
}

}  // namespace
}  // namespace pei::testing
