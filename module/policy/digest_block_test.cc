#include "module/policy/digest_block.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <utility>

#include "module/crypto/sha256.h"
#include "module/policy/config_block.h"
#include "module/policy/updates.h"
#include "testing/pei_script.h"
#include "testing/policy_table.h"

namespace pei {
namespace {

using testing::BlockImage;
using testing::Diff;
using testing::PeiScript;
using testing::PolicyTable;
using testing::RandomBytes;
using testing::StrictMachine;

constexpr Guid kNeighbour = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
constexpr Guid kOtherHob = {0x99999999, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
constexpr uint32_t kSiliconBase = 0x00300000;
constexpr uint32_t kPreMemoryBase = 0x00340000;

std::vector<uint8_t> HobData(uint32_t size, uint32_t length_word, uint32_t seed) {
  std::vector<uint8_t> v = RandomBytes(size, seed);
  for (uint32_t i = 0; i < 4 && i < size; ++i) v[i] = static_cast<uint8_t>(length_word >> (8 * i));
  return v;
}

uint32_t Word(const std::vector<uint8_t>& v, uint32_t off) {
  return v[off] | v[off + 1] << 8 | v[off + 2] << 16 | static_cast<uint32_t>(v[off + 3]) << 24;
}

class DigestBlockTest : public ::testing::Test {
 protected:
  void SetGate(bool on) {
    const uint32_t word = pre_memory.Block(kPreMemoryGateBlockGuid) + kPreMemoryGateWordOffset;
    m.Poke32(word, on ? (m.Peek32(word) | 1) : (m.Peek32(word) & ~1u));
  }
  void ExpectLookups() {
    script.Locate(kPreMemoryPolicyGuid, kPreMemoryBase);
    script.Locate(kSiliconPolicyGuid, kSiliconBase);
  }
  uint32_t Block() const { return silicon.Block(kDigestBlockGuid) - kSiliconBase; }
  // The silicon table after an update with HOB `data`: the fixed fields, the words
  // the data holds and, when `hashed`, the digest.
  std::vector<uint8_t> Expected(const std::vector<uint8_t>& before,
                                const std::vector<uint8_t>& data, bool hashed) {
    BlockImage img(before);
    const uint32_t b = Block();
    img.Set16(b + 0x50, 0xB2B1);
    img.Set32(b + 0x48, CallbackAddress().value);
    img.Set32(b + 0x4C, 0);
    const std::pair<uint32_t, uint32_t> words[] = {{0x1C, 0x084}, {0x40, 0x2F0}, {0x44, 0x2F4}};
    for (auto [field, src] : words) {
      if (src + 4 <= data.size()) img.Set32(b + field, Word(data, src));
    }
    if (hashed) {
      const uint32_t claimed = data.size() >= 4 ? Word(data, 0) : 0;
      const size_t n = std::min<size_t>(claimed, data.size());
      std::vector<uint8_t> digest(32);
      SHA256(data.data(), n, digest.data());
      img.SetBytes(b + 0x20, digest);
    }
    return img.bytes();
  }
  PhysAddr CallbackAddress() { return m.ImageFunction(DigestBlockCallback, "DigestBlockCallback"); }

  StrictMachine m;
  PeiScript script{m};
  PolicyTable silicon{
      m, kSiliconBase, {{kNeighbour, 0x30}, {kDigestBlockGuid, 0x60}, {kNeighbour, 0x30}}, 3};
  PolicyTable pre_memory{m, kPreMemoryBase, {{kPreMemoryGateBlockGuid, 0x30}}, 4};
};

TEST_F(DigestBlockTest, CopiesHobWordsAndStoresDigest) {
  SetGate(true);
  script.AddGuidHob(kOtherHob, HobData(0x40, 0x40, 1));
  const auto data = HobData(0x2F8, 0x123, 2);
  script.AddGuidHob(kDigestSourceHobGuid, data);
  script.AddGuidHob(kDigestSourceHobGuid, HobData(0x2F8, 0x10, 3));  // a later one is ignored
  const auto before = silicon.Snapshot();
  ExpectLookups();
  script.GetHobList();
  const uint32_t pool = script.AllocatePool(112);
  EXPECT_EQ(UpdateDigestBlock(m), EFI_SUCCESS);
  m.Verify();
  EXPECT_EQ(Diff(Expected(before, data, true), silicon.Snapshot()), "");
  // The pool record holds the context as the hash left it: digest size 32, buffer wiped.
  EXPECT_EQ(m.Peek32(pool + 108), 32u);
  EXPECT_EQ(m.Peek32(pool + 104), 0u);
  for (uint32_t i = 0; i < 64; ++i) ASSERT_EQ(m.Peek8(pool + 40 + i), 0) << i;
}

struct LengthCase {
  uint32_t data_size;  // a multiple of 8, as the fake's HOB lengths are
  uint32_t length_word;
};

class DigestLengthTest : public DigestBlockTest,
                         public ::testing::WithParamInterface<LengthCase> {};

// Every case must hash exactly min(L, data length) bytes and copy only the words
// that lie wholly inside the HOB's data.
TEST_P(DigestLengthTest, HashesAndCopiesOnlyWhatTheHobHolds) {
  const LengthCase c = GetParam();
  SetGate(true);
  const auto data = HobData(c.data_size, c.length_word, 9);
  script.AddGuidHob(kDigestSourceHobGuid, data);
  const auto before = silicon.Snapshot();
  ExpectLookups();
  script.GetHobList();
  script.AllocatePool(112);
  EXPECT_EQ(UpdateDigestBlock(m), EFI_SUCCESS);
  m.Verify();
  EXPECT_EQ(Diff(Expected(before, data, true), silicon.Snapshot()), "");
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, DigestLengthTest,
    ::testing::Values(LengthCase{0x2F8, 4},           // the length word alone
                      LengthCase{0x2F8, 0},           // the empty message
                      LengthCase{0x2F8, 55},          // padding fits the last block
                      LengthCase{0x2F8, 56},          // padding spills into another block
                      LengthCase{0x2F8, 64},          // ends on a block boundary
                      LengthCase{0x2F8, 0x2F8},       // the whole data
                      LengthCase{0x2F8, 0x2F9},       // one byte more than the data
                      LengthCase{0x2F8, 0xFFFFFFFF},  // far beyond: the data, nothing more
                      LengthCase{0x2F0, 0x1000},      // words 0x2F0, 0x2F4 beyond the data
                      LengthCase{0x100, 0x80},        // only word 0x084 present
                      LengthCase{0x000, 0x40}));      // no data: no words, empty message

// The update answers with the allocation's own status, whatever error the pool
// service gives; the digest field keeps its bytes.
TEST_F(DigestBlockTest, PoolFailureLeavesDigestUnchangedAndReturnsItsStatus) {
  SetGate(true);
  const auto data = HobData(0x2F8, 0x100, 5);
  script.AddGuidHob(kDigestSourceHobGuid, data);
  for (EfiStatus status : {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER}) {
    SCOPED_TRACE(::testing::Message() << std::hex << status);
    const auto before = silicon.Snapshot();
    ExpectLookups();
    script.GetHobList();
    m.ExpectService(PeiServiceSlot::kAllocatePool, {112, testing::kAnyArg}, status);
    EXPECT_EQ(UpdateDigestBlock(m), status);
    m.Verify();
    EXPECT_EQ(Diff(Expected(before, data, false), silicon.Snapshot()), "");
  }
}

TEST_F(DigestBlockTest, GateClearWritesNothing) {
  SetGate(false);
  script.AddGuidHob(kDigestSourceHobGuid, HobData(0x2F8, 8, 5));
  const auto before = silicon.Snapshot();
  ExpectLookups();
  EXPECT_EQ(UpdateDigestBlock(m), EFI_SUCCESS);
  m.Verify();
  EXPECT_EQ(silicon.Snapshot(), before);
}

TEST_F(DigestBlockTest, MissingHobWritesNothing) {
  SetGate(true);
  script.AddGuidHob(kOtherHob, HobData(0x2F8, 8, 5));
  const auto before = silicon.Snapshot();
  ExpectLookups();
  script.GetHobList();
  EXPECT_EQ(UpdateDigestBlock(m), EFI_NOT_FOUND);
  m.Verify();
  EXPECT_EQ(silicon.Snapshot(), before);
}

TEST_F(DigestBlockTest, MissingPolicyOrBlockWritesNothing) {
  PolicyTable empty{m, 0x00380000, {{kNeighbour, 0x60}}, 6};
  SetGate(true);
  script.AddGuidHob(kDigestSourceHobGuid, HobData(0x2F8, 8, 5));
  const auto before = silicon.Snapshot();

  // Pre-memory policy missing, then its gate block missing.
  script.LocateFails(kPreMemoryPolicyGuid);
  script.Locate(kSiliconPolicyGuid, kSiliconBase);
  EXPECT_EQ(UpdateDigestBlock(m), EFI_NOT_FOUND);
  script.Locate(kPreMemoryPolicyGuid, empty.address());
  script.Locate(kSiliconPolicyGuid, kSiliconBase);
  EXPECT_EQ(UpdateDigestBlock(m), EFI_NOT_FOUND);
  // Target block missing: the HOB is found, nothing is written.
  script.Locate(kPreMemoryPolicyGuid, kPreMemoryBase);
  script.Locate(kSiliconPolicyGuid, empty.address());
  script.GetHobList();
  EXPECT_EQ(UpdateDigestBlock(m), EFI_NOT_FOUND);

  m.Verify();
  EXPECT_EQ(silicon.Snapshot(), before);
}

// A block too small for the digest field gets only the fields that fit; the next
// block keeps its bytes.
TEST(DigestBlockSmall, WritesOnlyFieldsInsideTheBlock) {
  StrictMachine m;
  PeiScript script{m};
  PolicyTable silicon{m, kSiliconBase, {{kDigestBlockGuid, 0x30}, {kNeighbour, 0x60}}, 8};
  PolicyTable pre_memory{m, kPreMemoryBase, {{kPreMemoryGateBlockGuid, 0x30}}, 9};
  const uint32_t gate = pre_memory.Block(kPreMemoryGateBlockGuid) + kPreMemoryGateWordOffset;
  m.Poke32(gate, m.Peek32(gate) | 1);
  const auto data = HobData(0x2F8, 0x2F8, 10);
  script.AddGuidHob(kDigestSourceHobGuid, data);
  BlockImage expected(silicon.Snapshot());
  expected.Set32(silicon.Block(kDigestBlockGuid) - kSiliconBase + 0x1C, Word(data, 0x084));
  script.Locate(kPreMemoryPolicyGuid, kPreMemoryBase);
  script.Locate(kSiliconPolicyGuid, kSiliconBase);
  script.GetHobList();
  script.AllocatePool(112);
  EXPECT_EQ(UpdateDigestBlock(m), EFI_SUCCESS);
  m.Verify();
  EXPECT_EQ(Diff(expected.bytes(), silicon.Snapshot()), "");
}

TEST(DigestBlockCallback, AcceptsTypesOneToThree) {
  StrictMachine m;
  const PhysAddr fn = m.ImageFunction(DigestBlockCallback, "DigestBlockCallback");
  const std::pair<uint32_t, EfiStatus> cases[] = {
      {0, EFI_DEVICE_ERROR}, {1, EFI_SUCCESS},      {2, EFI_SUCCESS},
      {3, EFI_SUCCESS},      {4, EFI_DEVICE_ERROR}, {0xFFFFFFFF, EFI_DEVICE_ERROR},
  };
  for (auto [type, status] : cases) EXPECT_EQ(m.CallModule(fn, {type}), StatusWord(status)) << type;
}

}  // namespace
}  // namespace pei
