/*
 * Exercises the updates of the further PCH blocks one at a time on a simulated machine. Each test
 * prepares setup bytes, PCDs, registers or earlier block contents, creates a `BlockCheck`, runs
 * one update and states the fields that should have changed. Expected values come partly from
 * literal case tables and partly from `ExpectedPchChanges`, with a few literal results checked
 * beside the latter. The last test removes the target blocks and requires that the updates leave
 * no trace.
 */
#include <gtest/gtest.h>

#include <map>

#include "module/policy/pch_blocks.h"
#include "testing/pch_test_util.h"

namespace pei::testing {
namespace {

// --- 4B2DE99E --------------------------------------------------------------------------

TEST_F(PchTest, Block4B2DE99EFollowsSetupUnlessARegisterDisablesIt) {
  constexpr uint32_t kRegister = 0xFE001E44;
  constexpr uint32_t kUnmapped = 0xFE020000;  // any read there fails the test
  // The rows sit at the edges of the rule. Setup 0xFE and register 0xFFFFFFFE show that only bit 0
  // of each matters, and window value 0x7FFE lies one below the value that disables.
  const struct {
    uint32_t reg;
    uint32_t window;  // value of window register 0x60
    uint8_t setup;
    uint32_t expected;
  } cases[] = {
      {0x00000000, 0x00000000, 0x01, 1}, {0x00000000, 0x00000000, 0xFE, 0},
      {0xFFFFFFFE, 0x00007FFE, 0x03, 1}, {0x00000000, 0x00007FFF, 0x01, 0},
      {0x00000001, 0x00000000, 0x01, 0}, {0xFFFFFFFF, 0x00000000, 0x01, 0},
  };
  for (const auto& c : cases) {
    m.Poke32(kRegister, c.reg);
    // With bit 0 set the window must not be read: point it where nothing answers.
    m.Poke32(PolicyMachine::kDevice31_5 + 0x10,
             (c.reg & 1) != 0 ? kUnmapped : PolicyMachine::kWindowBase | 0x0C);
    // The base address register set above carries 0x0C in its low bits, so the update reads this
    // value only if it masks them off.
    m.Poke32(PolicyMachine::kWindowBase + 0x60, c.window);
    pch[0x09] = c.setup;
    BlockCheck block(m, pch::kBlock4B2DE99EGuid, "4B2DE99E");
    UpdatePchBlock4B2DE99E(m, Silicon(), PchBuffer());
    block.Expect({BitIs(0x1C, 0, c.expected)});
  }
}

// --- 7EB3CE7E --------------------------------------------------------------------------

TEST_F(PchTest, Block7EB3CE7EBuildsItsValueListFromNonzeroPcds) {
  // Gate values 0xFE and 3 show that only bit 0 of the pre-memory byte is tested, and select 2
  // that any nonzero value picks the second PCD set. In "select set" PCD 0x45 is nonzero but
  // belongs to the other set, so it must not appear; the missing 0x1F is skipped.
  const struct {
    const char* name;
    uint8_t list_gate;        // `PchSetup` 0x4CF
    uint8_t pre_memory_gate;  // byte 0x20 of D38F1E2B
    uint8_t select;           // `PchSetup` 0x4F2
    std::map<uint32_t, uint64_t> pcds;
    bool fail_pool;
    std::vector<uint32_t> list;  // expected; empty with list_gate 0 means no list
  } cases[] = {
      {"no list", 0, 1, 0, {{0x2E, 7}}, false, {}},
      {"first token only", 1, 0xFE, 0, {{0x2E, 7}, {0x45, 9}}, false, {7}},
      {"zeros skipped", 1, 1, 0, {{0x45, 0x1000}}, false, {0x1000}},
      {"select set", 1, 3, 1, {{0x2E, 1}, {0x1E, 2}, {0x20, 3}, {0x45, 9}}, false, {1, 2, 3}},
      {"four entries", 1, 1, 2, {{0x2E, 1}, {0x1E, 2}, {0x1F, 4}, {0x20, 3}}, false, {1, 2, 4, 3}},
      {"nothing nonzero", 1, 1, 0, {}, false, {}},
      {"pool fails", 1, 1, 0, {{0x2E, 5}}, true, {5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new machine for each case keeps PCDs, pool requests and the pool address of one case out
    // of the next.
    PolicyMachine fresh;
    fresh.InstallPolicy(kSiliconPolicyGuid, PolicyMachine::kSiliconTable,
                        {{pch::kBlock7EB3CE7EGuid, 0x30}});
    fresh.InstallPolicy(kPreMemoryPolicyGuid, PolicyMachine::kPreMemoryTable,
                        {{pch::kValueListGateBlockGuid, 0x30}});
    fresh.Poke8(fresh.BlockAddress(pch::kValueListGateBlockGuid) + 0x20, c.pre_memory_gate);
    fresh.pcd = c.pcds;
    fresh.fail_pool = c.fail_pool;
    pch[0x4CF] = c.list_gate;
    pch[0x4F2] = c.select;
    BlockCheck block(fresh, pch::kBlock7EB3CE7EGuid, "7EB3CE7E");
    UpdatePchBlock7EB3CE7E(fresh, Silicon(), PchBuffer(), PreMemory());

    // These three fields do not depend on the list gate, so they are expected in every case.
    std::vector<FieldChange> changes = {BitIs(0x1C, 0, pch[0x4D3]), BitIs(0x1C, 1, pch[0x4E5]),
                                        BitsAre(0x1C, 5, 2, pch[0x4E2])};
    // With the gate at zero, neither the count nor the address may change and no pool memory may
    // be requested.
    if (c.list_gate == 0) {
      block.Expect(changes);
      EXPECT_TRUE(fresh.pool_requests.empty());
      continue;
    }
    // A failed allocation is expected to give address 0 while the count below still equals the
    // list size.
    const uint32_t address = c.fail_pool ? 0 : PolicyMachine::kPoolBase;
    changes.push_back(ByteIs(0x20, static_cast<uint8_t>(c.list.size())));
    changes.push_back(DwordIs(0x24, address));
    block.Expect(changes);
    // Exactly one request of 4 bytes per entry, including a request of 0 bytes when every PCD is
    // zero.
    EXPECT_EQ(fresh.pool_requests, std::vector<uint32_t>{static_cast<uint32_t>(4 * c.list.size())});
    // The address test skips the content check when the pool failed, since there is no list to
    // read.
    for (size_t i = 0; address != 0 && i < c.list.size(); ++i) {
      EXPECT_EQ(fresh.Peek32(address + 4 * i), c.list[i]);
    }
  }
}

TEST_F(PchTest, Block7EB3CE7ENeedsItsPreMemoryBlock) {
  // The pre-memory policy now holds a different block, so the gate lookup fails although the
  // target block is present. Even the plain table fields must then stay as they were.
  m.InstallPolicy(kPreMemoryPolicyGuid, PolicyMachine::kPreMemoryTable,
                  {{pch::kGateBlockGuid, 0x30}});
  BlockCheck block(m, pch::kBlock7EB3CE7EGuid, "7EB3CE7E");
  UpdatePchBlock7EB3CE7E(m, Silicon(), PchBuffer(), PreMemory());
  block.ExpectUnchanged();
}

// --- 8A838E0A, 2873D0F1 -------------------------------------------------------------------

TEST_F(PchTest, Block8A838E0ABit2FollowsTheGateFirst) {
  for (bool gate : {false, true}) {
    // 0xFE is nonzero with bit 0 clear, which tells copying bit 0 apart from testing for nonzero.
    for (uint8_t source : {0x00, 0x01, 0xFE}) {
      pch[0x1C] = source;
      BlockCheck block(m, pch::kBlock8A838E0AGuid, "8A838E0A");
      UpdatePchBlock8A838E0A(m, Silicon(), PchBuffer(), gate);
      block.Expect({BitIs(0x1C, 2, gate ? 1 : source), BitIs(0x1C, 3, pch[0x1D])});
    }
  }
}

TEST_F(PchTest, Block2873D0F1ModeBits) {
  const uint32_t word = Block(pch::kBlock2873D0F1Guid) + 0x1C;
  const struct {
    // Mode 1 appears with both earlier states of bit 2 because it keeps that bit. Modes 0, 3 and
    // 0xFF start with bit 2 set, so the test sees it being cleared.
    uint8_t mode;
    uint32_t bit2_before;
    uint32_t bits21;  // expected bits 2:1
  } cases[] = {{1, 1, 0b11}, {1, 0, 0b01}, {2, 0, 0b10},   {2, 1, 0b10},
               {0, 1, 0b00}, {3, 1, 0b00}, {0xFF, 1, 0b00}};
  for (const auto& c : cases) {
    // Replaces only bit 2 and keeps the rest of the word; it comes before the `BlockCheck` so that
    // it belongs to the starting state.
    m.Poke32(word, (m.Peek32(word) & ~4u) | c.bit2_before << 2);
    pch[0x600] = c.mode;
    BlockCheck block(m, pch::kBlock2873D0F1Guid, "2873D0F1");
    UpdatePchBlock2873D0F1(m, Silicon(), PchBuffer());
    block.Expect({BitIs(0x1C, 0, pch[0x5FF]), BitsAre(0x1C, 2, 1, c.bits21)});
  }
}

// --- 68EE8BD4 ---------------------------------------------------------------------------

TEST_F(PchTest, Block68EE8BD4MatchesItsTable) {
  for (int round = 0; round < 4; ++round) {
    RandomizeVariables();
    // Round 0 uses a fixed pattern whose mask can be worked out by hand; it overwrites the random
    // bytes, so it follows `RandomizeVariables`.
    if (round == 0) {
      const uint8_t bits[] = {1, 0, 1, 0, 1};
      for (uint32_t k = 0; k < 5; ++k) pch[0x68A + k] = bits[k];
    }
    BlockCheck block(m, pch::kBlock68EE8BD4Guid, "68EE8BD4");
    UpdatePchBlock68EE8BD4(m, Silicon(), PchBuffer());
    if (round == 0) {
      // A literal result that does not depend on the expectation helper: bits 0, 2 and 4 come from
      // the three bytes set to 1.
      EXPECT_EQ(m.Peek32(Block(pch::kBlock68EE8BD4Guid) + 0x1C) & 0x1F, 0b10101u);
    }
    block.Expect(ExpectedPchChanges(pch::kBlock68EE8BD4Guid, Inputs('A')));
  }
}

// --- 93826157 ---------------------------------------------------------------------------

class Block93826157Test : public PchTest, public ::testing::WithParamInterface<char> {};

TEST_P(Block93826157Test, MatchesItsTable) {
  const char s = GetParam();
  m.SetPchSeries(s);
  // The three bits of the round number drive three inputs: bit 0 the host bridge type, bit 1 the
  // PCD, and bit 2 a forced zero in `Setup` byte 0x1C. Eight rounds combine them all.
  for (int round = 0; round < 8; ++round) {
    RandomizeVariables();
    const bool type4 = round & 1;
    // Even rounds use type 0 or 5, so both a zero and a nonzero type other than 4 are covered.
    m.Poke8(PolicyMachine::kHostBridgeTypeRegister, type4 ? 4 : (round & 2 ? 5 : 0));
    m.pcd[0x123] = (round >> 1) & 1;
    if (round & 4) setup[0x1C] = 0;
    BlockCheck block(m, pch::kBlock93826157Guid, "93826157");
    UpdatePchBlock93826157(m, Silicon(), PchBuffer(), SetupBuf());
    PchInputs in = Inputs(s);
    in.host_bridge_type4 = type4;
    block.Expect(ExpectedPchChanges(pch::kBlock93826157Guid, in));
  }
}

INSTANTIATE_TEST_SUITE_P(Series, Block93826157Test, ::testing::Values('A', 'B', 'N'), SeriesName);

TEST_F(PchTest, Block93826157FullUpdateFields) {
  // Only 1 should clear bit 5; the other values guard against treating the byte as a plain flag.
  for (uint8_t mode : {0x00, 0x01, 0x03, 0xFF}) {
    RandomizeVariables();
    pch[0x10] = mode;
    if (mode == 0) {
      // Sets the odd-numbered bytes to 1, which puts bits 1, 3, 5 and 7 in the word: 0xAA.
      for (uint32_t k = 0; k < 8; ++k) pch[0x13 + k] = k % 2;
    }
    uint32_t word = 0;
    // The bytes are random in the other rounds, so bits shifted beyond bit 7 are part of the
    // expected word too.
    for (uint32_t k = 0; k < 8; ++k) word |= static_cast<uint32_t>(pch[0x13 + k]) << k;
    BlockCheck block(m, pch::kBlock93826157Guid, "93826157");
    UpdatePchBlock93826157Full(m, Silicon(), PchBuffer());
    block.Expect({BitIs(0x24, 5, mode != 1), DwordIs(0x30, word)});
    if (mode == 0) {
      EXPECT_EQ(word, 0xAAu);
    }
  }
}

// --- 4416506D ---------------------------------------------------------------------------

TEST_F(PchTest, Block4416506DMatchesItsTableWithAndWithoutTheSaSetupCondition) {
  // The first row lacks byte 0x1B6 and the second lacks both alternatives. The rows with 2, 0x80
  // and 0xFF show that any nonzero value counts, not just 1.
  const struct {
    uint8_t b6, b8, b9;
    bool condition;
  } cases[] = {
      {0, 1, 1, false}, {1, 0, 0, false}, {1, 1, 0, true}, {2, 0, 0x80, true}, {0xFF, 3, 3, true}};
  for (const auto& c : cases) {
    RandomizeVariables();
    sa[0x1B6] = c.b6;
    sa[0x1B8] = c.b8;
    sa[0x1B9] = c.b9;
    m.pcd[0x8F] = m.rng()() & 1;
    m.pcd[0x49] = m.rng()() & 1;
    m.pcd[0x4A] = m.rng()() & 1;
    BlockCheck block(m, pch::kBlock4416506DGuid, "4416506D");
    UpdatePchBlock4416506D(m, Silicon(), PchBuffer(), SaBuffer());
    // Compares the condition with the literal in the case table, independently of the expectation
    // helper.
    EXPECT_EQ(m.Peek32(Block(pch::kBlock4416506DGuid) + 0x2C) & 1, c.condition ? 1u : 0u);
    block.Expect(ExpectedPchChanges(pch::kBlock4416506DGuid, Inputs('A')));
  }
}

TEST_F(PchTest, FurtherBlockUpdatesWithoutTheirBlocksDoNothing) {
  // Leaves a single unrelated block in the silicon policy, so each lookup of a target block fails
  // and the block that is there must not be touched.
  m.InstallPolicy(kSiliconPolicyGuid, PolicyMachine::kSiliconTable, {{pch::kUsbBlockGuid, 0xA0}});
  BlockCheck usb(m, pch::kUsbBlockGuid, "B2DA9CCD");
  UpdatePchBlock4B2DE99E(m, Silicon(), PchBuffer());
  UpdatePchBlock7EB3CE7E(m, Silicon(), PchBuffer(), PreMemory());
  UpdatePchBlock8A838E0A(m, Silicon(), PchBuffer(), true);
  UpdatePchBlock68EE8BD4(m, Silicon(), PchBuffer());
  UpdatePchBlock2873D0F1(m, Silicon(), PchBuffer());
  UpdatePchBlock93826157(m, Silicon(), PchBuffer(), SetupBuf());
  UpdatePchBlock4416506D(m, Silicon(), PchBuffer(), SaBuffer());
  UpdatePchBlock93826157Full(m, Silicon(), PchBuffer());
  usb.ExpectUnchanged();
  // The value list update must return before it allocates, not merely skip its block writes.
  EXPECT_TRUE(m.pool_requests.empty());
}

}  // namespace
}  // namespace pei::testing
