#include <gtest/gtest.h>

#include "module/policy/pch_blocks.h"
#include "module/policy/pch_test_util.h"

namespace pei::testing {
namespace {

uint32_t RootPorts(char series) { return series == 'A' ? 24 : series == 'B' ? 12 : 0; }

std::vector<FieldChange> RootPortChanges(char series, const Bytes& p) {
  const auto& b = p.bytes;
  std::vector<FieldChange> c = {BitIs(0x1C, 0, b[0xD7]), BitIs(0x1C, 1, b[0x339]),
                                BitIs(0x1C, 2, b[0xD8])};
  const uint32_t entry_bits[][2] = {{0, 0x219},  {1, 0x201},  {2, 0x261},  {3, 0x291},
                                    {4, 0x231},  {5, 0x129},  {6, 0x141},  {7, 0x159},
                                    {8, 0x171},  {9, 0x1B9},  {10, 0x1D1}, {11, 0x1E9},
                                    {14, 0x2C1}, {15, 0x2D9}, {16, 0x2F1}, {17, 0x2A9}};
  for (uint32_t i = 0; i < RootPorts(series); ++i) {
    const uint32_t e = 0x2C * i;
    for (const auto& bit : entry_bits) c.push_back(BitIs(0x34 + e, bit[0], b[bit[1] + i]));
    c.push_back(BitsAre(0x34 + e, 13, 12, 0b01));
    c.push_back(BitIs(0x38 + e, 0, 1));
    c.push_back(ByteIs(0x3D + e, static_cast<uint8_t>(i)));
    c.push_back(ByteIs(0x3F + e, b[0x111 + i]));
    c.push_back(ByteIs(0x40 + e, b[0x279 + i]));
    c.push_back(ByteIs(0x41 + e, b[0x361 + i]));
    c.push_back(ByteIs(0x43 + e, b[0x249 + i]));
    c.push_back(ByteIs(0x50 + e, b[0x379 + i]));
    c.push_back(WordIs(0x54 + e, p.Get16(0x309 + 2 * i)));
  }
  c.push_back(ByteIs(0x454, b[0x33B]));
  c.push_back(ByteIs(0x455, b[0x33C]));
  c.push_back(ByteIs(0x456, b[0x33D]));
  c.push_back(ByteIs(0x457, b[0x340]));
  for (uint32_t k = 0; k < 10; ++k) {
    c.push_back(DwordIs(0x458 + 8 * k, b[0x341 + k]));
    c.push_back(DwordIs(0x45C + 8 * k, b[0x34B + k]));
  }
  for (uint32_t k = 0; k < 11; ++k) c.push_back(DwordIs(0x4A8 + 4 * k, b[0x355 + k]));
  c.push_back(DwordIs(0x4D4, b[0x33E]));
  c.push_back(DwordIs(0x4D8, b[0x33F]));
  if (b[0x33D] != 0) c.push_back(DwordIs(0x4DC, b[0x360]));
  c.push_back(ByteIs(0x4E0, b[0x33A]));
  return c;
}

std::vector<FieldChange> RootPortValueChanges(char series, const Bytes& p) {
  const auto& b = p.bytes;
  std::vector<FieldChange> c = {ByteIs(0x4E1, b[0xD5]), ByteIs(0x4E2, b[0xD6])};
  for (uint32_t i = 0; i < RootPorts(series); ++i) {
    const uint32_t e = 0x2C * i;
    const bool enabled = b[0x361 + i] != 0;
    if (series == 'B') {
      c.push_back(DwordIs(0x44 + e, 0x10031003));
      continue;
    }
    c.push_back(DwordIs(0x44 + e, enabled ? 0x10031003 : 0x08460846));
    if (!enabled) continue;
    c.push_back(ByteIs(0x48 + e, b[0x391 + i]));
    c.push_back(ByteIs(0x49 + e, b[0x3A9 + i]));
    c.push_back(WordIs(0x4A + e, p.Get16(0x3F1 + 2 * i)));
    c.push_back(ByteIs(0x4C + e, b[0x3C1 + i]));
    c.push_back(ByteIs(0x4D + e, b[0x3D9 + i]));
    c.push_back(WordIs(0x4E + e, p.Get16(0x421 + 2 * i)));
  }
  return c;
}

class RootPortTest : public PchTest, public ::testing::WithParamInterface<char> {
 protected:
  void RandomizeWithGaps(int round) {
    RandomizeVariables();
    for (uint32_t i = 0; i < 24; ++i) {
      if (m.rng()() % 3 == 0) pch[0x361 + i] = 0;
    }
    if (round % 2 == 0) pch[0x33D] = 0;  // 0x4DC keeps its value
  }
};

TEST_P(RootPortTest, RootPortBlockMatchesItsTableOnEverySeries) {
  m.SetPchSeries(GetParam());
  for (int round = 0; round < 4; ++round) {
    RandomizeWithGaps(round);
    BlockCheck block(m, pch::kRootPortBlockGuid, "0A53B507");
    UpdatePchRootPorts(m, Silicon(), PchBuffer());
    block.Expect(RootPortChanges(GetParam(), pch));
  }
}

TEST_P(RootPortTest, FullUpdateValuesMatchTheirTableOnEverySeries) {
  m.SetPchSeries(GetParam());
  for (int round = 0; round < 4; ++round) {
    RandomizeWithGaps(round);
    BlockCheck block(m, pch::kRootPortBlockGuid, "0A53B507");
    UpdatePchRootPortValues(m, Silicon(), PchBuffer());
    block.Expect(RootPortValueChanges(GetParam(), pch));
  }
}

INSTANTIATE_TEST_SUITE_P(Series, RootPortTest, ::testing::Values('A', 'B', 'N'), SeriesName);

// The count field of a short block: entries beyond its end are not written.
TEST_F(PchTest, RootPortBlockTooSmallIsWrittenOnlyInside) {
  m.InstallPolicy(kSiliconPolicyGuid, PolicyMachine::kSiliconTable,
                  {{pch::kRootPortBlockGuid, 0x100}, {pch::kUsbBlockGuid, 0xA0}});
  BlockCheck block(m, pch::kRootPortBlockGuid, "0A53B507");
  BlockCheck usb(m, pch::kUsbBlockGuid, "B2DA9CCD");
  UpdatePchRootPorts(m, Silicon(), PchBuffer());
  UpdatePchRootPortValues(m, Silicon(), PchBuffer());
  std::vector<FieldChange> fitting;
  for (auto* list : {&RootPortChanges, &RootPortValueChanges}) {
    for (const FieldChange& c : (*list)('A', pch)) {
      if (c.offset + c.width <= 0x100) fitting.push_back(c);
    }
  }
  block.Expect(fitting);
  usb.ExpectUnchanged();
}

TEST_F(PchTest, RootPortUpdatesWithoutTheirBlockDoNothing) {
  m.InstallPolicy(kSiliconPolicyGuid, PolicyMachine::kSiliconTable, {{pch::kUsbBlockGuid, 0xA0}});
  BlockCheck usb(m, pch::kUsbBlockGuid, "B2DA9CCD");
  UpdatePchRootPorts(m, Silicon(), PchBuffer());
  UpdatePchRootPortValues(m, Silicon(), PchBuffer());
  usb.ExpectUnchanged();
}

}  // namespace
}  // namespace pei::testing
