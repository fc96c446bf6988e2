/*
 * Checks the enable-mask update by comparing whole policy tables before and after it runs. A
 * scripted machine supplies the lookups, the `Setup` contents and an optional HOB, and the
 * expected table is the earlier snapshot with only the intended fields changed. Stray writes,
 * including those into neighbouring blocks, therefore show up as differences. The failure tests
 * require the snapshot to stay identical.
 */
#include "module/policy/enable_mask_block.h"

#include <gtest/gtest.h>

#include "module/platform/setup_vars.h"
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
constexpr uint32_t kTableBase = 0x00300000;

std::vector<uint8_t> SetupBytes(const uint8_t (&enables)[4]) {
  // Filler bytes around the four enables make a read from a wrong `Setup` offset likely to show in
  // the comparison.
  std::vector<uint8_t> v = RandomBytes(kSetupSize, 11);
  for (int i = 0; i < 4; ++i) v[0x6F2 + i] = enables[i];
  return v;
}

// Platform-information HOB data of `size` bytes whose bytes 0x18.. hold `masks`.
std::vector<uint8_t> PlatformInfo(uint32_t size, const uint8_t (&masks)[4]) {
  std::vector<uint8_t> v(size, 0xEE);
  // The size bound matters for the short case: with 0x18 bytes no mask is stored, with 0x20 all
  // four are, at 0x18 to 0x1B.
  for (uint32_t i = 0; i < 4 && 0x18 + i < size; ++i) v[0x18 + i] = masks[i];
  return v;
}

// A strict machine with a silicon table holding the block between two neighbours.
struct World {
  std::vector<uint8_t> Expected(const std::vector<uint8_t>& before,
                                const std::vector<uint8_t>& setup, const uint8_t (&entries)[4]) {
    BlockImage img(before);
    // Block gives an address, while the image is indexed from the table's start, hence the
    // subtraction.
    const uint32_t b = policy.Block(kEnableMaskBlockGuid) - kTableBase;
    // `Setup` words are little-endian: the byte at 0x722 is the low half and the one at 0x723 the
    // high half.
    img.Set16(b + 0x1C, static_cast<uint16_t>(setup[0x722] | setup[0x723] << 8));
    img.Set16(b + 0x1E, static_cast<uint16_t>(setup[0x724] | setup[0x725] << 8));
    img.Set8(b + 0x21, setup[0x8E4]);
    for (int i = 0; i < 4; ++i) img.Set8(b + 0x24 + 4 * i, entries[i]);
    return img.bytes();
  }

  // Must stay the first member: script and policy are built from m, and members are initialised in
  // declaration order.
  StrictMachine m;
  PeiScript script{m};
  PolicyTable policy{
      m, kTableBase, {{kNeighbour, 0x30}, {kEnableMaskBlockGuid, 0x40}, {kNeighbour, 0x30}}, 21};
};

class EnableMaskBlockTest : public ::testing::Test, public World {};

TEST(EnableMaskBlock, EntriesAreSetupBytesAndHobMasks) {
  struct Case {
    const char* what;
    int hob_size;  // -1: no platform-information HOB
    uint8_t masks[4];
    uint8_t enables[4];
    uint8_t entries[4];
  };
  const Case cases[] = {
      {"no HOB", -1, {}, {0x01, 0x01, 0x02, 0x00}, {0x01, 0x01, 0x02, 0x00}},
      {"bitwise AND",
       0x20,
       {0x01, 0x00, 0xFF, 0x01},
       {0x01, 0x01, 0x02, 0x00},
       {0x01, 0x00, 0x02, 0x00}},
      {"AND of wide values",
       0x20,
       {0xF0, 0x0F, 0x55, 0xAA},
       {0xFF, 0x3C, 0xFF, 0x0F},
       {0xF0, 0x0C, 0x55, 0x0A}},
      // Data ending before byte 0x1B cannot hold the masks: treated as no HOB.
      {"HOB too short",
       0x18,
       {0x00, 0x00, 0x00, 0x00},
       {0x07, 0x06, 0x05, 0x04},
       {0x07, 0x06, 0x05, 0x04}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new world for each case keeps a HOB added by one case from being found by the next.
    World w;
    if (c.hob_size >= 0)
      w.script.AddGuidHob(kPlatformInfoHobGuid, PlatformInfo(c.hob_size, c.masks));
    const auto setup = SetupBytes(c.enables);
    const auto before = w.policy.Snapshot();
    w.script.Locate(kSiliconPolicyGuid, kTableBase);
    w.script.Locate(kReadOnlyVariable2PpiGuid, PeiScript::kVariablePpi);
    w.script.GetVariable(u"Setup", EFI_SUCCESS, setup);
    // Queued even when there is no HOB, because the update has to walk the list to learn that.
    w.script.GetHobList();
    EXPECT_EQ(UpdateEnableMaskBlock(w.m), EFI_SUCCESS);
    w.m.Verify();
    EXPECT_EQ(Diff(w.Expected(before, setup, c.entries), w.policy.Snapshot()), "");
  }
}

// The variable service's lookup comes first: its error is the update's result, and
// any status of the read but EFI_SUCCESS (a warning included) is returned as it is.
TEST_F(EnableMaskBlockTest, UnreadableSetupWritesNothing) {
  const uint8_t enables[4] = {1, 1, 1, 1};
  const auto before = policy.Snapshot();
  // EfiStatus{4} is a warning, not an error, and must still prevent the writes and be returned
  // unchanged.
  for (EfiStatus status : {EFI_DEVICE_ERROR, EFI_BUFFER_TOO_SMALL, EfiStatus{4}}) {
    script.Locate(kSiliconPolicyGuid, kTableBase);
    script.Locate(kReadOnlyVariable2PpiGuid, PeiScript::kVariablePpi);
    script.GetVariable(u"Setup", status, SetupBytes(enables));
    EXPECT_EQ(UpdateEnableMaskBlock(m), status);
  }
  for (EfiStatus status : {EFI_NOT_FOUND, EFI_INVALID_PARAMETER}) {
    script.Locate(kSiliconPolicyGuid, kTableBase);
    script.LocateFails(kReadOnlyVariable2PpiGuid, status);
    EXPECT_EQ(UpdateEnableMaskBlock(m), status);
  }
  m.Verify();
  EXPECT_EQ(policy.Snapshot(), before);
}

TEST_F(EnableMaskBlockTest, MissingBlockWritesNothing) {
  // This table has only a neighbour block, so the SiliconPolicy lookup succeeds and the block
  // search is what fails.
  PolicyTable other{m, 0x00340000, {{kNeighbour, 0x80}}, 22};
  const uint8_t enables[4] = {1, 1, 1, 1};
  const auto before = policy.Snapshot();
  const auto other_before = other.Snapshot();
  script.Locate(kSiliconPolicyGuid, other.address());
  script.Locate(kReadOnlyVariable2PpiGuid, PeiScript::kVariablePpi);
  // The variable is still read although the block is missing, since the update reports that only
  // afterwards. No HOB list call is queued: the return comes before the search for masks.
  script.GetVariable(u"Setup", EFI_SUCCESS, SetupBytes(enables));
  EXPECT_EQ(UpdateEnableMaskBlock(m), EFI_NOT_FOUND);
  m.Verify();
  EXPECT_EQ(policy.Snapshot(), before);
  EXPECT_EQ(other.Snapshot(), other_before);
}

}  // namespace
}  // namespace pei
