#include "module/policy/pch_setup_block.h"

#include <gtest/gtest.h>

#include "module/policy/pch_blocks.h"
#include "module/policy/updates.h"
#include "testing/pch_test_util.h"
#include "testing/policy_machine.h"

namespace pei {
namespace {

using testing::BitIs;
using testing::BlockCheck;
using testing::ByteIs;
using testing::PolicyMachine;

// A platform with every PCH block and block 2474DCB8, the given series and `PchSetup`
// (none when `pch` is empty). Two machines prepared alike hold the same bytes.
void Prepare(PolicyMachine& m, char series, const std::vector<uint8_t>& pch) {
  auto blocks = testing::PchSiliconBlocks();
  blocks.push_back({kBlock2474DCB8Guid, 0x30});
  m.InstallPolicy(kSiliconPolicyGuid, PolicyMachine::kSiliconTable, blocks);
  m.SetPchSeries(series);
  if (!pch.empty()) m.SetVariable(u"PchSetup", pch);
}

uint32_t RootPorts(char series) { return series == 'A' ? 24 : series == 'B' ? 12 : 0; }

class PchSetupBlocksTest : public ::testing::TestWithParam<char> {
 protected:
  PchSetupBlocksTest() {
    PolicyMachine seed_source(99);
    pch = seed_source.RandomBytes(kPchSetupSize);
    for (uint32_t i = 0; i < 24; ++i) pch[0x361 + i] = 0;
  }

  // Runs the update and checks the blocks it writes itself against their snapshots;
  // the two blocks it hands to the root-port and 93826157 sub-updates must equal what
  // those sub-updates make of the same bytes on a twin platform.
  void RunAndCheck(bool b3a_bit_set, EfiStatus read_status = EFI_SUCCESS) {
    PolicyMachine m(5), twin(5);
    const bool readable = read_status == EFI_SUCCESS;
    Prepare(m, GetParam(), readable ? pch : std::vector<uint8_t>{});
    Prepare(twin, GetParam(), {});
    // A failed read must look like zeros.
    const std::vector<uint8_t> seen = readable ? pch : std::vector<uint8_t>(kPchSetupSize, 0);

    BlockCheck b3a(m, pch::kBlockB3A61210Guid, "B3A61210");
    BlockCheck sata(m, pch::kSataBlockGuid, "SATA");
    BlockCheck usb(m, pch::kUsbBlockGuid, "USB");
    BlockCheck b2474(m, kBlock2474DCB8Guid, "2474DCB8");
    EXPECT_EQ(UpdatePchSetupBlocks(m), read_status);

    if (b3a_bit_set)
      b3a.Expect({BitIs(0x1C, 0, 1)});
    else
      b3a.ExpectUnchanged();
    sata.Expect({ByteIs(0x1D, seen[0x94])});
    usb.Expect({BitIs(0x1C, 2, seen[0x44])});
    b2474.Expect({BitIs(0x1C, 0, seen[0x682] == 0 ? 1 : 0)});

    PchSetupBuffer buffer{};
    for (uint32_t i = 0; i < kPchSetupSize; ++i) buffer.bytes[i] = seen[i];
    buffer.status = EFI_SUCCESS;
    const PhysAddr twin_policy(PolicyMachine::kSiliconTable);
    UpdatePchRootPortValues(twin, twin_policy, buffer);
    UpdatePchBlock93826157Full(twin, twin_policy, buffer);
    for (const Guid& g : {pch::kRootPortBlockGuid, pch::kBlock93826157Guid}) {
      const uint32_t a = m.BlockAddress(g);
      std::vector<uint8_t> mine(m.BlockSize(g)), theirs(m.BlockSize(g));
      m.Peek(a, mine.data(), static_cast<uint32_t>(mine.size()));
      twin.Peek(a, theirs.data(), static_cast<uint32_t>(theirs.size()));
      EXPECT_EQ(mine, theirs) << "block " << std::hex << g.data1;
    }
  }

  std::vector<uint8_t> pch;
};

TEST_P(PchSetupBlocksTest, NoRootPortByteEqualToOneKeepsTheB3A61210Bit) {
  pch[0x361 + 3] = 2;  // nonzero is not enough
  pch[0x682] = 0;
  RunAndCheck(false);
}

TEST_P(PchSetupBlocksTest, RootPortByteOfOneSetsTheB3A61210Bit) {
  pch[0x361 + 1] = 1;
  pch[0x682] = 7;
  RunAndCheck(RootPorts(GetParam()) > 1);
}

// A port beyond the series' count does not count.
TEST_P(PchSetupBlocksTest, OnlyPortsOfTheSeriesAreScanned) {
  pch[0x361 + 12] = 1;
  RunAndCheck(RootPorts(GetParam()) > 12);
}

TEST_P(PchSetupBlocksTest, UnreadablePchSetupFillsFromZeros) {
  pch[0x361] = 1;  // present in the store's copy, but the read fails
  RunAndCheck(false, EFI_NOT_FOUND);
}

INSTANTIATE_TEST_SUITE_P(Series, PchSetupBlocksTest, ::testing::Values('A', 'B', 'N'),
                         testing::SeriesName);

TEST(PchSetupBlocks, MissingPolicyReadsAndWritesNothing) {
  PolicyMachine m;
  Prepare(m, 'A', std::vector<uint8_t>(kPchSetupSize, 1));
  BlockCheck sata(m, pch::kSataBlockGuid, "SATA");
  m.RemovePpi(kSiliconPolicyGuid);
  EXPECT_EQ(UpdatePchSetupBlocks(m), EFI_NOT_FOUND);
  EXPECT_TRUE(m.variable_reads().empty());
  sata.ExpectUnchanged();
}

TEST(PchSetupBlocks, MissingBlocksAreSkipped) {
  PolicyMachine m;
  m.InstallPolicy(kSiliconPolicyGuid, PolicyMachine::kSiliconTable,
                  {{pch::kUsbBlockGuid, 0xA0}, {kBlock2474DCB8Guid, 0x30}});
  std::vector<uint8_t> pch(kPchSetupSize, 0);
  pch[0x44] = 1;
  pch[0x682] = 1;
  m.SetVariable(u"PchSetup", pch);
  BlockCheck usb(m, pch::kUsbBlockGuid, "USB");
  BlockCheck b2474(m, kBlock2474DCB8Guid, "2474DCB8");
  EXPECT_EQ(UpdatePchSetupBlocks(m), EFI_SUCCESS);
  usb.Expect({BitIs(0x1C, 2, 1)});
  b2474.Expect({BitIs(0x1C, 0, 0)});
}

}  // namespace
}  // namespace pei
