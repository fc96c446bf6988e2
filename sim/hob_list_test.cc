/*
 * Checks the HOB list by reading emulated memory back, through Walk or as raw words, after
 * presets, Build and Create have run. Each test gets a fresh map and list from the fixture and
 * calls Build itself, because presets have to be added before it. The cases cover the layout,
 * length rounding, a full region, a damaged header and refused presets.
 */
#include "sim/hob_list.h"

#include <gtest/gtest.h>

#include <vector>

#include "sim/platform_error.h"
#include "testing/status_print.h"

namespace sim {
namespace {

constexpr pei::Guid kName = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};

// Reads n bytes as a little-endian number, the reverse of how the PHIT fields are stored.
uint64_t Le(const std::vector<uint8_t>& b, size_t at, unsigned n) {
  uint64_t v = 0;
  for (unsigned i = 0; i < n; ++i) v |= uint64_t{b[at + i]} << (8 * i);
  return v;
}

class HobListTest : public ::testing::Test {
 protected:
  HobListTest() { map.SetPeiMemory(0x00100000, 0x10000000); }
  const PeiMemory& pei() const { return map.pei_memory(); }
  MemoryMap map;
  // Declared after map because it keeps a reference to it.
  HobList hobs{map};
};

TEST_F(HobListTest, BuildLaysOutPhitPresetsAndEndInTheHobRegion) {
  hobs.AddGuidHob(kName, {0xA, 0xB, 0xC});
  hobs.AddHob(0x0003, {1, 2, 3, 4, 5, 6, 7, 8});
  hobs.Build(pei(), 0x11);
  EXPECT_EQ(hobs.head(), pei().hob_list());
  const std::vector<HobView> list = hobs.Walk();
  ASSERT_EQ(list.size(), 4u);
  const std::vector<uint8_t>& phit = list[0].data;  // after the 8-byte header
  EXPECT_EQ(list[0].type, 0x0001);
  EXPECT_EQ(list[0].length, 56);
  EXPECT_EQ(Le(phit, 0, 4), 9u);                // version
  EXPECT_EQ(Le(phit, 4, 4), 0x11u);             // boot mode
  EXPECT_EQ(Le(phit, 8, 8), pei().top());       // EfiMemoryTop
  EXPECT_EQ(Le(phit, 16, 8), pei().base);       // EfiMemoryBottom
  // Offsets into data are 8 lower than in the HOB itself, so the field at 0x30 is found at 40.
  EXPECT_EQ(Le(phit, 40, 8), list[3].address);  // EfiEndOfHobList
  ASSERT_TRUE(list[1].guid.has_value());
  EXPECT_EQ(*list[1].guid, kName);
  EXPECT_EQ(list[1].data, (std::vector<uint8_t>{0xA, 0xB, 0xC}));
  // 24 header bytes and 3 of data, without the rounding that Create applies.
  EXPECT_EQ(list[1].length, 27);  // preset HOBs keep the length they were given
  EXPECT_EQ(list[2].type, 0x0003);
  EXPECT_EQ(list[3].type, pei::kHobTypeEndOfList);
  EXPECT_EQ(list[3].address, hobs.end());
}

TEST_F(HobListTest, CreateAppendsRoundedHobsBeforeTheEndAndRefusesUndescribableLengths) {
  hobs.Build(pei(), 0);
  struct Case {
    uint32_t length;
    pei::EfiStatus status;
    uint16_t stored;
  };
  // 9 rounds up to 16 and 0xFFF8 is the largest length that fits; 0xFFF9 would round to 0x10000, 7
  // is below the header, and 0xFFFFFFFF would round to 0 in 32-bit arithmetic.
  for (const Case& c :
       {Case{9, pei::EFI_SUCCESS, 16}, Case{0xFFF8, pei::EFI_SUCCESS, 0xFFF8},
        Case{0xFFF9, pei::EFI_INVALID_PARAMETER, 0}, Case{7, pei::EFI_INVALID_PARAMETER, 0},
        Case{0xFFFFFFFF, pei::EFI_INVALID_PARAMETER, 0}}) {
    SCOPED_TRACE(c.length);
    const uint32_t end = hobs.end();
    const HobList::Created h = hobs.Create(4, c.length);
    EXPECT_EQ(h.status, c.status);
    if (c.status != pei::EFI_SUCCESS) {
      // A refused HOB must not move the end of the list.
      EXPECT_EQ(hobs.end(), end);
      continue;
    }
    EXPECT_EQ(h.address, end);
    // Length in the high half and type in the low one: 0x00100004 for the first case.
    EXPECT_EQ(map.PeekWord(h.address), uint32_t{c.stored} << 16 | 4);
    EXPECT_EQ(hobs.end(), end + c.stored);
    EXPECT_EQ(map.PeekWord(hobs.end()), 0x0008FFFFu);
    EXPECT_EQ(map.PeekWord(pei().hob_list() + 0x30), hobs.end());
  }
}

TEST_F(HobListTest, CreateFailsWhenTheRegionIsFull) {
  hobs.Build(pei(), 0);
  uint32_t created = 0;
  while (hobs.Create(4, 0xFFF8).status == pei::EFI_SUCCESS) ++created;
  // The PHIT and the end-of-list HOB take 56 + 8 bytes; the division gives how many of the largest
  // HOBs fit in the rest.
  EXPECT_EQ(created, (kHobSize - 56 - 8) / 0xFFF8);
  EXPECT_LE(hobs.end() + 8, pei().hob_list() + kHobSize);
  EXPECT_EQ(hobs.Create(4, 8).status, pei::EFI_SUCCESS);  // a small one still fits
}

TEST_F(HobListTest, WalkStopsAtALengthThatCannotBeWalked) {
  hobs.AddGuidHob(kName, {1});
  hobs.Build(pei(), 0);
  const uint32_t preset = hobs.Walk()[1].address;
  // This replaces the type as well as the length. Walk still lists the HOB but cannot step over
  // it, so the end-of-list HOB is not reached and two entries remain.
  map.PokeWord(preset, 0x00040004);  // length 4: below the header
  const std::vector<HobView> list = hobs.Walk();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].address, preset);
  EXPECT_TRUE(list[1].data.empty());
}

TEST_F(HobListTest, PresetsThatDoNotFitTheLengthFieldAreRefused) {
  // With the 24-byte header this comes to 0x10000, one too many; the next call comes to exactly
  // 0xFFFF and is accepted.
  EXPECT_THROW(hobs.AddGuidHob(kName, std::vector<uint8_t>(0xFFFF - 23)), PlatformError);
  hobs.AddGuidHob(kName, std::vector<uint8_t>(0xFFFF - 24));
  EXPECT_THROW(hobs.AddHob(0x0001, {}), PlatformError);  // the PHIT is the list's own
  EXPECT_THROW(hobs.AddHob(0xFFFF, {}), PlatformError);
}

}  // namespace
}  // namespace sim
