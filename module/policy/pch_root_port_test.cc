/*
 * Compares what the two root-port updates write into their block with lists of expected field
 * changes, for series A, B and N and for a block too short or absent. Each check is set up after
 * the inputs are in place and before the update runs, because it judges the block against its
 * state at that moment.
 */
#include <gtest/gtest.h>

#include "module/policy/pch_blocks.h"
#include "testing/pch_test_util.h"

namespace pei::testing {
namespace {

class RootPortTest : public PchTest, public ::testing::WithParamInterface<char> {
 protected:
  void RandomizeWithGaps(int round) {
    RandomizeVariables();
    for (uint32_t i = 0; i < 24; ++i) {
      // Zeroes about one byte in three of the 24 from 0x361, so zero and nonzero ports mix within
      // one round.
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
    block.Expect(ExpectedPchChanges(pch::kRootPortBlockGuid, Inputs(GetParam())));
  }
}

TEST_P(RootPortTest, FullUpdateValuesMatchTheirTableOnEverySeries) {
  m.SetPchSeries(GetParam());
  for (int round = 0; round < 4; ++round) {
    RandomizeWithGaps(round);
    BlockCheck block(m, pch::kRootPortBlockGuid, "0A53B507");
    UpdatePchRootPortValues(m, Silicon(), PchBuffer());
    block.Expect(ExpectedRootPortValueChanges(Inputs(GetParam())));
  }
}

INSTANTIATE_TEST_SUITE_P(Series, RootPortTest, ::testing::Values('A', 'B', 'N'), SeriesName);

// The count field of a short block: entries beyond its end are not written.
TEST_F(PchTest, RootPortBlockTooSmallIsWrittenOnlyInside) {
  // At 0x100 bytes the root port block ends before some of its fields. The USB block is the
  // witness that must stay untouched.
  m.InstallPolicy(kSiliconPolicyGuid, PolicyMachine::kSiliconTable,
                  {{pch::kRootPortBlockGuid, 0x100}, {pch::kUsbBlockGuid, 0xA0}});
  BlockCheck block(m, pch::kRootPortBlockGuid, "0A53B507");
  BlockCheck usb(m, pch::kUsbBlockGuid, "B2DA9CCD");
  UpdatePchRootPorts(m, Silicon(), PchBuffer());
  UpdatePchRootPortValues(m, Silicon(), PchBuffer());
  std::vector<FieldChange> fitting;
  for (const auto& list : {ExpectedPchChanges(pch::kRootPortBlockGuid, Inputs('A')),
                           ExpectedRootPortValueChanges(Inputs('A'))}) {
    for (const FieldChange& c : list) {
      // A change that ends exactly at the block end still fits: offset 0xFC with width 4 gives
      // 0x100 and is kept, while offset 0x100 is dropped.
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
