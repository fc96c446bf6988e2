#include "module/policy/me_blocks.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <vector>

#include "module/platform/setup_vars.h"
#include "module/policy/config_block.h"
#include "module/policy/updates.h"
#include "testing/cpu_expected.h"
#include "testing/policy_machine.h"

namespace pei {
namespace {

using testing::BlockCheck;
using testing::kAnyArg;
using testing::PolicyMachine;
using testing::SetupBytes;
using testing::StrictMachine;

constexpr uint32_t kHobBase = 0x00500000;
constexpr uint16_t kMeHobLength = 24 + 16;

class MeMachine : public PolicyMachine {
 public:
  explicit MeMachine(uint32_t seed = 11) : PolicyMachine(seed) {
    InstallPolicy(kSiliconPolicyGuid, kSiliconTable,
                  {{kMeFeatureBlockGuid, 0x30}, {kBlock9BAD5628Guid, 0x30}});
    AddRam(kHobBase, 0x100);
  }
  uint32_t Feature() const { return BlockAddress(kMeFeatureBlockGuid); }
  // CreateHob of the ME constant HOB, answered at kHobBase (or failing).
  void ExpectHob(bool ok = true) {
    ExpectService(PeiServiceSlot::kCreateHob, {kHobTypeGuidExtension, kMeHobLength, kAnyArg},
                  ok ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES,
                  [ok](StrictMachine& m, const std::vector<uint32_t>& args) {
                    if (ok) m.Poke32(args[3], kHobBase);
                  });
  }
  void ExpectHobHoldsTheConstants() const {
    EXPECT_EQ(PeekGuid(kHobBase + 8), kMeConstantHobGuid);
    std::vector<uint8_t> data(16);
    Peek(kHobBase + 24, data.data(), 16);
    EXPECT_EQ(data, testing::ExpectedMeConstantHobData());
  }
};

// --- UpdateMeBiosExtensionPolicy ------------------------------------------------------

class MeFeatureBlockTest : public ::testing::Test {
 protected:
  MeFeatureBlockTest() {
    me.bytes = m.RandomBytes(kMeSetupSize);
    me.bytes[0x16] = 1;
    me.bytes[0x21] = 1;
    me.bytes[0x1F] = 1;
    me.bytes[0x22] = 0x34;
    me.bytes[0x23] = 0x12;
    me.bytes[0x24] = 0x78;
    me.bytes[0x25] = 0x56;
    extension.bytes = {1, 1, 1, 1, 0xEE, 0xEE};
  }
  void Store() {
    m.SetVariable(u"MeSetup", me.bytes);
    m.SetVariable(u"MeBiosExtensionSetup", extension.bytes);
  }
  std::vector<uint8_t> Before() const {
    std::vector<uint8_t> b(0x30);
    m.Peek(m.Feature(), b.data(), 0x30);
    return b;
  }
  std::vector<uint8_t> After() const { return Before(); }
  uint32_t Word() const { return m.Peek32(m.Feature() + 0x1C); }

  MeMachine m;
  SetupBytes me;
  SetupBytes extension;
};

// Every source bit 1: bits 0 to 7 set, both values from `MeSetup`.
TEST_F(MeFeatureBlockTest, EverythingEnabled) {
  Store();
  const auto before = Before();
  m.ExpectHob();
  EXPECT_EQ(UpdateMeBiosExtensionPolicy(m), EFI_SUCCESS);
  EXPECT_EQ(Word() & 0xFF, 0xFFu);
  EXPECT_EQ(m.Peek16(m.Feature() + 0x20), 0x1234);
  EXPECT_EQ(m.Peek16(m.Feature() + 0x22), 0x5678);
  EXPECT_EQ(After(), testing::ExpectedMeFeatureBlock(before, me, extension));
  m.ExpectHobHoldsTheConstants();
}

// Extension byte 0 = 0: the rule clears bits 1, 2, 4 and 6 and both values; bit 5 and
// bit 7 stay set.
TEST_F(MeFeatureBlockTest, ExtensionDisabledClearsTheDependents) {
  extension.bytes[0] = 0;
  Store();
  const auto before = Before();
  m.ExpectHob();
  EXPECT_EQ(UpdateMeBiosExtensionPolicy(m), EFI_SUCCESS);
  EXPECT_EQ(Word() & 0xFF, 0xA1u);  // bits 0, 5, 7
  EXPECT_EQ(m.Peek32(m.Feature() + 0x20), 0u);
  EXPECT_EQ(After(), testing::ExpectedMeFeatureBlock(before, me, extension));
}

// Only bit 0 of a setup byte counts: 2 is off.
TEST_F(MeFeatureBlockTest, SetupByteOfTwoIsOff) {
  me.bytes[0x16] = 2;
  Store();
  const auto before = Before();
  m.ExpectHob();
  EXPECT_EQ(UpdateMeBiosExtensionPolicy(m), EFI_SUCCESS);
  EXPECT_EQ(Word() & 0xFF, 0xA8u);  // bits 3, 5, 7
  EXPECT_EQ(After(), testing::ExpectedMeFeatureBlock(before, me, extension));
}

// `MeSetup` unreadable: its fields keep their values, bit 7 is set and the rule
// applies to whatever bits 0 and 3 hold.
TEST_F(MeFeatureBlockTest, UnreadableMeSetupKeepsItsFields) {
  m.SetVariable(u"MeBiosExtensionSetup", extension.bytes);
  for (uint32_t bit0 : {0u, 1u}) {
    m.Poke32(m.Feature() + 0x1C, (m.Peek32(m.Feature() + 0x1C) & ~1u) | bit0);
    const auto before = Before();
    m.ExpectHob();
    EXPECT_EQ(UpdateMeBiosExtensionPolicy(m), EFI_SUCCESS);
    EXPECT_EQ(After(), testing::ExpectedMeFeatureBlock(before, std::nullopt, extension));
    m.Verify();
  }
}

// `MeBiosExtensionSetup` absent: no pool, bits 3 to 6 keep their values, the status of
// the size query is returned, the HOB is built.
TEST_F(MeFeatureBlockTest, AbsentExtensionKeepsItsBits) {
  m.SetVariable(u"MeSetup", me.bytes);
  const auto before = Before();
  m.ExpectHob();
  EXPECT_EQ(UpdateMeBiosExtensionPolicy(m), EFI_NOT_FOUND);
  EXPECT_TRUE(m.pool_requests.empty());
  EXPECT_EQ(After(), testing::ExpectedMeFeatureBlock(before, me, std::nullopt));
  m.ExpectHobHoldsTheConstants();
}

// A copy shorter than the four bytes used: the missing bytes count as 0 and nothing
// past the copy is read (the pool behind it holds 0xFF).
TEST_F(MeFeatureBlockTest, ShortExtensionReadsMissingBytesAsZero) {
  const std::vector<uint8_t> ones(16, 0xFF);
  m.Poke(PolicyMachine::kPoolBase, ones.data(), 16);
  extension.bytes = {1, 1};
  Store();
  const auto before = Before();
  m.ExpectHob();
  EXPECT_EQ(UpdateMeBiosExtensionPolicy(m), EFI_SUCCESS);
  EXPECT_EQ(m.pool_requests, std::vector<uint32_t>{2});
  EXPECT_EQ((Word() >> 3) & 0xF, 0x3u);  // bits 3 and 4 from the copy, 5 and 6 zero
  EXPECT_EQ(After(), testing::ExpectedMeFeatureBlock(before, me, extension));
}

TEST_F(MeFeatureBlockTest, EmptyExtensionCopyReadsAsZeros) {
  extension.bytes = {};
  Store();
  const auto before = Before();
  m.ExpectHob();
  EXPECT_EQ(UpdateMeBiosExtensionPolicy(m), EFI_SUCCESS);
  EXPECT_EQ(After(), testing::ExpectedMeFeatureBlock(before, me, std::nullopt));
}

// No pool for the copy: EFI_OUT_OF_RESOURCES at once, so neither the rule nor the HOB.
TEST_F(MeFeatureBlockTest, PoolFailureEndsTheUpdate) {
  extension.bytes[0] = 0;  // the rule would clear bits
  Store();
  m.fail_pool = true;
  const auto before = Before();
  EXPECT_EQ(UpdateMeBiosExtensionPolicy(m), EFI_OUT_OF_RESOURCES);
  // Without the rule: bits 0-2 (all 1 in `MeSetup`), bit 7 and both values as written.
  std::vector<uint8_t> expected = before;
  expected[0x1C] |= 0x87;
  expected[0x20] = 0x34;
  expected[0x21] = 0x12;
  expected[0x22] = 0x78;
  expected[0x23] = 0x56;
  EXPECT_EQ(After(), expected);
}

TEST_F(MeFeatureBlockTest, MissingVariableServiceDoesNothing) {
  Store();
  m.RemovePpi(kReadOnlyVariable2PpiGuid);
  BlockCheck block(m, kMeFeatureBlockGuid, "7254546A");
  EXPECT_EQ(UpdateMeBiosExtensionPolicy(m), EFI_SUCCESS);
  block.ExpectUnchanged();
}

TEST_F(MeFeatureBlockTest, HobFailureSkipsTheCopy) {
  Store();
  m.ExpectHob(false);
  EXPECT_EQ(UpdateMeBiosExtensionPolicy(m), EFI_SUCCESS);
  EXPECT_EQ(m.Peek32(kHobBase + 24), 0u);
}

// Without the block the reads and the HOB still happen.
TEST_F(MeFeatureBlockTest, MissingBlockStillBuildsTheHob) {
  Store();
  m.InstallPolicy(kSiliconPolicyGuid, PolicyMachine::kSiliconTable, {{kBlock9BAD5628Guid, 0x30}});
  m.ExpectHob();
  EXPECT_EQ(UpdateMeBiosExtensionPolicy(m), EFI_SUCCESS);
  EXPECT_EQ(m.pool_requests.size(), 1u);
  m.ExpectHobHoldsTheConstants();
}

// --- UpdateMeSetupPolicy -------------------------------------------------------------------

struct OverrideCase {
  uint8_t register_byte;
  bool me_readable;
};
void PrintTo(const OverrideCase& c, std::ostream* os) {
  *os << int{c.register_byte} << (c.me_readable ? " with MeSetup" : " without MeSetup");
}

class MeSetupBlockTest : public ::testing::TestWithParam<OverrideCase> {};

TEST_P(MeSetupBlockTest, SetupBitsAndTheRegisterOverride) {
  const OverrideCase& c = GetParam();
  MeMachine m;
  SetupBytes me{m.RandomBytes(kMeSetupSize)};
  me.bytes[0x11] = 1;
  if (c.me_readable) m.SetVariable(u"MeSetup", me.bytes);
  m.Poke8(kMeOverrideRegister, c.register_byte);
  BlockCheck block(m, kBlock9BAD5628Guid, "9BAD5628");
  EXPECT_EQ(UpdateMeSetupPolicy(m), c.me_readable ? EFI_SUCCESS : EFI_NOT_FOUND);
  std::optional<SetupBytes> seen;
  if (c.me_readable) seen = me;
  block.Expect(testing::ExpectedBlock9BAD5628Changes(seen, c.register_byte));
  const uint32_t mode = (m.Peek32(m.BlockAddress(kBlock9BAD5628Guid) + 0x1C) >> 4) & 3;
  if (c.register_byte & 4) {
    EXPECT_EQ(mode, 2u);
  } else if (c.me_readable) {
    EXPECT_EQ(mode, 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, MeSetupBlockTest,
                         ::testing::Values(OverrideCase{0x04, true}, OverrideCase{0x00, true},
                                           OverrideCase{0x03, true}, OverrideCase{0xFF, true},
                                           OverrideCase{0x04, false}, OverrideCase{0x00, false}));

TEST(MeSetupBlock, MissingBlockReturnsTheLookupStatus) {
  MeMachine m;
  m.InstallPolicy(kSiliconPolicyGuid, PolicyMachine::kSiliconTable, {{kMeFeatureBlockGuid, 0x30}});
  m.SetVariable(u"MeSetup", std::vector<uint8_t>(kMeSetupSize, 1));
  EXPECT_EQ(UpdateMeSetupPolicy(m), EFI_NOT_FOUND);
  EXPECT_TRUE(m.variable_reads().empty());
}

TEST(MeSetupBlock, MissingVariableServiceReturnsItsStatus) {
  MeMachine m;
  m.RemovePpi(kReadOnlyVariable2PpiGuid);
  m.Poke8(kMeOverrideRegister, 0x04);
  BlockCheck block(m, kBlock9BAD5628Guid, "9BAD5628");
  EXPECT_EQ(UpdateMeSetupPolicy(m), EFI_NOT_FOUND);
  block.ExpectUnchanged();
}

}  // namespace
}  // namespace pei
