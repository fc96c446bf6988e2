// The board, digest, enable-mask and PchSetup block updates in whole runs of the
// module: the scenario loader, the entry point and the policy notification, as
// `peisim run` drives them, on both PCH series and on a PCH of neither, for
// `PolicyUpdateMode` 0, 1, 2 and 255. Every policy block starts with random bytes;
// each block these updates own is compared whole with its boot contents (the board
// block with the fields the system-agent update adds to it).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "module/crypto/sha256.h"
#include "module/policy/board_block.h"
#include "module/policy/digest_block.h"
#include "module/policy/enable_mask_block.h"
#include "module/policy/pch_blocks.h"
#include "module/policy/pch_setup_block.h"
#include "sim/configure.h"
#include "sim/platform.h"
#include "sim/scenario.h"
#include "testing/pch_expected.h"
#include "testing/policy_table.h"
#include "testing/sa_expected.h"
#include "testing/scenario_blocks.h"

namespace sim {
namespace {

using pei::testing::BlockBytes;
using pei::testing::Diff;
using pei::testing::Hex;

struct Knobs {
  const char* pch;  // "A", "B" or "none"
  int mode;         // PolicyUpdateMode
};

void Put32(std::vector<uint8_t>& v, uint32_t off, uint32_t value) {
  for (int i = 0; i < 4; ++i) v.at(off + i) = static_cast<uint8_t>(value >> (8 * i));
}
uint32_t Get32(const std::vector<uint8_t>& v, uint32_t off) {
  return v.at(off) | v.at(off + 1) << 8 | v.at(off + 2) << 16 |
         static_cast<uint32_t>(v.at(off + 3)) << 24;
}
void SetBit(std::vector<uint8_t>& v, uint32_t off, unsigned bit, bool on) {
  const uint32_t w = Get32(v, off);
  Put32(v, off, on ? w | 1u << bit : w & ~(1u << bit));
}

// Digest source HOB: length word 0x200, the three copied words, random elsewhere.
std::vector<uint8_t> DigestHobData() {
  std::vector<uint8_t> v = pei::testing::RandomBytes(0x2F8, 77);
  Put32(v, 0x000, 0x200);
  Put32(v, 0x084, 0x11223344);
  Put32(v, 0x2F0, 0x55667788);
  Put32(v, 0x2F4, 0x99AABBCC);
  return v;
}

// Platform-information HOB: flags 0x01, mask bytes 01 00 FF 01 at 0x18.
std::vector<uint8_t> PlatformInfoData() {
  std::vector<uint8_t> v(0x20, 0);
  v[0] = 0x01;
  v[0x18] = 0x01;
  v[0x19] = 0x00;
  v[0x1A] = 0xFF;
  v[0x1B] = 0x01;
  return v;
}

std::string ScenarioText(const Knobs& k) {
  return std::string("pch: ") + k.pch +
         "\n"
         "variables:\n"
         "  Setup:\n"
         "    bytes: {0x0A: " +
         std::to_string(k.mode) +
         ", 0x78C: 1, 0x6F2: \"01010200\", 0x722: \"3412\", 0x724: \"7856\", 0x8E4: 0x9A}\n"
         "  PchSetup:\n"
         // Root port 13 is a port of series A only.
         "    bytes: {0x361: \"00 00 00 00 00 02 00 00 00 00 00 00 00 01\", 0x469: 0xA5,\n"
         "            0x94: 0x77, 0x44: 1, 0x682: 0}\n"
         "  SaSetup: {}\n"
         "pcd: {0x4B: false, 0x23: 0x11, 0x24: 0x22, 0x25: 0x33, 0x26: 0x44, 0x27: 0x55,\n"
         "      0x28: 0x66, 0x29: 0x05}\n"
         "hobs:\n"
         "  - {guid: \"{66F0C42D-0D0E-4C23-93C0-2D5295DC5E21}\", data: \"" +
         Hex(DigestHobData()) +
         "\"}\n"
         "  - {guid: \"{455702CE-4ADB-45D9-8B27-F7B0D9798AE0}\", data: \"" +
         Hex(PlatformInfoData()) +
         "\"}\n"
         "events: [dispatch, policy-service]\n";
}

// The catalog's blocks, each filled with random bytes after its header; the
// pre-memory gate bit is set.
std::vector<Scenario::ConfigBlock> RandomBlocks(PolicyKind kind, std::mt19937& rng) {
  std::vector<Scenario::ConfigBlock> out = pei::testing::RandomCatalogBlocks(kind, rng);
  for (Scenario::ConfigBlock& b : out) {
    if (b.guid == pei::kPreMemoryGateBlockGuid) b.data[0x24] |= 1;
  }
  return out;
}

class PolicyBlocksScenario : public ::testing::TestWithParam<Knobs> {
 protected:
  void SetUp() override {
    scenario = ParseScenario(ScenarioText(GetParam()), "policy.yaml");
    std::mt19937 rng(2024);
    scenario.silicon_policy.source = Scenario::PolicyTable::Source::kGiven;
    scenario.silicon_policy.blocks = RandomBlocks(PolicyKind::kSiliconPolicy, rng);
    scenario.pre_memory_policy.source = Scenario::PolicyTable::Source::kGiven;
    scenario.pre_memory_policy.blocks = RandomBlocks(PolicyKind::kPreMemoryPolicy, rng);
    outcome = RunScenario(scenario, platform);
  }
  // Boot contents and final contents of a SiliconPolicy block.
  std::vector<uint8_t> Initial(const pei::Guid& g) const {
    return BlockBytes(outcome.initial_silicon_policy, g);
  }
  std::vector<uint8_t> Final(const pei::Guid& g) const {
    return BlockBytes(platform.PolicyTable(PolicyKind::kSiliconPolicy), g);
  }
  int mode() const { return GetParam().mode; }
  uint32_t RootPorts() const {
    const std::string p = GetParam().pch;
    return p == "A" ? 24 : p == "B" ? 12 : 0;
  }

  Scenario scenario;
  Platform platform;
  RunOutcome outcome;
};

TEST_P(PolicyBlocksScenario, BoardBlockInEveryMode) {
  auto expected = Initial(pei::kBoardBlockGuid);
  for (uint32_t off = 0x134; off < 0x154; ++off) expected[off] = 0;
  Put32(expected, 0x144, 0x090E0017);
  Put32(expected, 0x148, 0x090E0016);
  expected[0x154] = 0x10;
  expected[0x155] = 0;
  expected[0x156] = expected[0x157] = 0;
  const uint32_t bytes[] = {0x108, 0x10C, 0x110, 0x114, 0x118, 0x11C};
  for (int i = 0; i < 6; ++i) expected[bytes[i]] = static_cast<uint8_t>(0x11 * (i + 1));
  for (unsigned j = 0; j < 4; ++j) SetBit(expected, 0x108 + 4 * j, 8, (0x05 >> j) & 1);
  if (mode() != 0) {
    // The system-agent update's fields of the block: `SaSetup` is all zero here, and
    // so are `PchSetup` 0x43 and `Setup` 0x743, 0x972 and 0x976.
    pei::testing::SaInputs sa;
    sa.setup.assign(0x979, 0);
    sa.sa.assign(0x43A, 0);
    sa.pch.assign(0x6C8, 0);
    expected = pei::testing::ApplyChanges(expected,
                                          pei::testing::ExpectedSaChanges(pei::kBoardBlockGuid, sa));
  }
  EXPECT_EQ(Diff(expected, Final(pei::kBoardBlockGuid)), "");
}

TEST_P(PolicyBlocksScenario, DigestBlockInEveryMode) {
  const auto data = DigestHobData();
  auto expected = Initial(pei::kDigestBlockGuid);
  const auto actual = Final(pei::kDigestBlockGuid);
  Put32(expected, 0x1C, 0x11223344);
  Put32(expected, 0x40, 0x55667788);
  Put32(expected, 0x44, 0x99AABBCC);
  Put32(expected, 0x48, Get32(actual, 0x48));  // checked by calling it below
  Put32(expected, 0x4C, 0);
  expected[0x50] = 0xB1;
  expected[0x51] = 0xB2;
  pei::Sha256Context ctx;
  uint8_t digest[32];
  pei::Sha256Init(&ctx);
  pei::Sha256Update(&ctx, data.data(), 0x200);
  pei::Sha256Final(digest, &ctx);
  for (int i = 0; i < 32; ++i) expected[0x20 + i] = digest[i];
  EXPECT_EQ(Diff(expected, actual), "");
  // The stored callback is the module's, answering as the silicon code expects.
  EXPECT_EQ(platform.CallModule(Get32(actual, 0x48), {2}), pei::StatusWord(pei::EFI_SUCCESS));
  EXPECT_EQ(platform.CallModule(Get32(actual, 0x48), {0}), pei::StatusWord(pei::EFI_DEVICE_ERROR));
}

TEST_P(PolicyBlocksScenario, EnableMaskBlockUnlessModeZero) {
  auto expected = Initial(pei::kEnableMaskBlockGuid);
  if (mode() != 0) {
    expected[0x1C] = 0x34;
    expected[0x1D] = 0x12;
    expected[0x1E] = 0x78;
    expected[0x1F] = 0x56;
    expected[0x21] = 0x9A;
    const uint8_t entries[4] = {0x01, 0x00, 0x02, 0x00};  // Setup 01 01 02 00 AND 01 00 FF 01
    for (int i = 0; i < 4; ++i) expected[0x24 + 4 * i] = entries[i];
  }
  EXPECT_EQ(Diff(expected, Final(pei::kEnableMaskBlockGuid)), "");
}

TEST_P(PolicyBlocksScenario, PchSetupFieldsOnlyInFullMode) {
  const bool full = mode() == 2;
  // Block 2474DCB8 is this update's alone.
  auto b2474 = Initial(pei::kBlock2474DCB8Guid);
  if (full) SetBit(b2474, 0x1C, 0, true);  // PchSetup 0x682 is 0
  EXPECT_EQ(Diff(b2474, Final(pei::kBlock2474DCB8Guid)), "");

  // Block B3A61210: bits 8:1 from the PCH update, bit 0 here when a root port of the
  // series has its byte equal to 1 (port 13; port 5 holds 2, which does not count).
  auto b3a = Initial(pei::pch::kBlockB3A61210Guid);
  if (mode() != 0) Put32(b3a, 0x1C, (Get32(b3a, 0x1C) & ~0x1FEu) | 0xA5u << 1);
  if (full && RootPorts() > 13) SetBit(b3a, 0x1C, 0, true);
  EXPECT_EQ(Diff(b3a, Final(pei::pch::kBlockB3A61210Guid)), "");

  // SATA byte 0x1D and USB bit 2 are written by nothing else.
  const auto sata = Final(pei::pch::kSataBlockGuid);
  EXPECT_EQ(sata[0x1D], full ? 0x77 : Initial(pei::pch::kSataBlockGuid)[0x1D]);
  const auto usb = Final(pei::pch::kUsbBlockGuid);
  EXPECT_EQ(Get32(usb, 0x1C) & 4, full ? 4u : Get32(Initial(pei::pch::kUsbBlockGuid), 0x1C) & 4);
}

std::string KnobsName(const ::testing::TestParamInfo<Knobs>& info) {
  return std::string("Series") + info.param.pch + "Mode" + std::to_string(info.param.mode);
}

INSTANTIATE_TEST_SUITE_P(Runs, PolicyBlocksScenario,
                         ::testing::Values(Knobs{"A", 0}, Knobs{"A", 1}, Knobs{"A", 2},
                                           Knobs{"A", 255}, Knobs{"B", 0}, Knobs{"B", 1},
                                           Knobs{"B", 2}, Knobs{"B", 255}, Knobs{"none", 0},
                                           Knobs{"none", 1}, Knobs{"none", 2}, Knobs{"none", 255}),
                         KnobsName);

}  // namespace
}  // namespace sim
