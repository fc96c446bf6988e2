/*
 * Checks how a simulated 32-bit address space resolves addresses and guards its claims. Every test
 * starts from a fresh map in the fixture, claims ranges on it (RAM, placed bytes, MMIO words,
 * devices, PCI functions), then reads the result back through decoding, page lookups and peeks, or
 * expects a PlatformError. The order of calls matters for the PEI memory: a move of it has to come
 * before other claims.
 */
#include "sim/memory_map.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sim/platform_error.h"

namespace sim {
namespace {

using Region = MemoryMap::Region;

// A device with a single MMIO range, 0x100 bytes unless told otherwise, so a Box at 0xFE000000
// ends at 0xFE0000FF. Decode hands back the device's own address, so a Box has to live as long as
// the map is asked about it.
struct Box : Device {
  explicit Box(uint32_t base, uint32_t size = 0x100) : range{base, size} {}
  std::string name() const override { return "box"; }
  std::vector<MmioRange> MmioRanges() const override { return {range}; }
  MmioRange range;
};

class MemoryMapTest : public ::testing::Test {
 protected:
  MemoryMap map;
};

TEST_F(MemoryMapTest, EveryRegionDecodesAtItsAddresses) {
  Box box(0xFE000000);
  map.AddRam(0x00100000, 0x1000);
  map.PlaceBytes(0xFFB00000, {1, 2, 3});
  map.SetMmioWord(0xFE100000, 0x12345678);
  map.AddDeviceRanges(box);
  struct Case {
    uint32_t address;
    Region region;
  };
  const PeiMemory& pei = map.pei_memory();
  for (const Case& c : {
           // Regions are probed around their edges: 0x1000 bytes of RAM at 0x00100000 end at
           // 0x00100FFF, three placed bytes end at 0xFFB00002, and an MMIO word spans four
           // addresses, up to 0xFE100003.
           Case{pei.base, Region::kRam},
           Case{pei.top() - 1, Region::kRam},
           Case{pei.top(), Region::kUnmapped},
           Case{pei.base - 1, Region::kUnmapped},
           Case{0x00100FFF, Region::kRam},
           Case{0x00101000, Region::kUnmapped},
           Case{0xFFB00002, Region::kPlaced},
           Case{0xFFB00003, Region::kUnmapped},
           Case{0xFE100003, Region::kMmioWord},
           Case{0xFE100004, Region::kUnmapped},
           Case{0xFE0000FF, Region::kDevice},
           Case{0xC0000000, Region::kPci},
           Case{0xDFFFFFFF, Region::kPci},
           Case{0xFFF00000, Region::kPlatformCode},
           Case{0xFFF10000, Region::kImageData},
           Case{0xFFF8FFFF, Region::kImageFunction},
           Case{0xFFFFFFFF, Region::kUnmapped},
           Case{0, Region::kUnmapped},
       }) {
    // The trace prints the address in decimal: 0xC0000000 shows up as 3221225472.
    SCOPED_TRACE(c.address);
    EXPECT_EQ(map.Decode(c.address).region, c.region);
  }
  EXPECT_EQ(map.Decode(0xFE000010).device, &box);
}

TEST_F(MemoryMapTest, WholePagesOfPlainMemoryAreServedAndEdgesAreNot) {
  map.PlaceBytes(0xFFB00000, std::vector<uint8_t>(0x1800, 0x5A));  // one page and a half
  const PeiMemory& pei = map.pei_memory();
  // Pages are asked for by number, the address shifted right by 12 bits: 0xFFB00000 is page
  // 0xFFB00.
  EXPECT_NE(map.WritablePage(pei.base >> 12), nullptr);
  ASSERT_NE(map.ReadablePage(0xFFB00), nullptr);
  EXPECT_EQ(map.ReadablePage(0xFFB00)[0xFFF], 0x5A);
  EXPECT_EQ(map.ReadablePage(0xFFB01), nullptr);               // half placed, half unmapped
  EXPECT_NE(map.ReadablePage(kImageDataBase >> 12), nullptr);  // constants are read-only
  EXPECT_EQ(map.WritablePage(kImageDataBase >> 12), nullptr);
  EXPECT_EQ(map.ReadablePage(kPciWindowBase >> 12), nullptr);
  // The edge goes byte by byte.
  bool plain = false;
  EXPECT_EQ(map.PlainByte(0xFFB017FF, &plain), 0x5A);
  EXPECT_TRUE(plain);
  // A byte that is not plain comes back as 0xFF, which real data can hold too, so the flag decides
  // and not the value.
  EXPECT_EQ(map.PlainByte(0xFFB01800, &plain), 0xFF);
  EXPECT_FALSE(plain);
  EXPECT_FALSE(map.PlainSetByte(0xFFB01800, 1));
}

TEST_F(MemoryMapTest, PlacedBytesMergeWithThoseTheyOverlapOrTouch) {
  map.PlaceBytes(0xFFB00000, {1, 2, 3, 4});
  map.PlaceBytes(0xFFB00006, {6});
  map.PlaceBytes(0xFFB00003, {9, 9, 9});  // overlaps the first, touches the second
  // The third call writes offsets 3 to 5: it replaces the 4 at offset 3 and ends right before the
  // 6 at offset 6. Offset 7 was never placed and peeks as 0xFF.
  EXPECT_EQ(map.PeekVector(0xFFB00000, 8), (std::vector<uint8_t>{1, 2, 3, 9, 9, 9, 6, 0xFF}));
  // One range now: a claim inside the merged bytes names its start.
  try {
    map.SetMmioWord(0xFFB00004, 0);
    FAIL() << "the mmio word was accepted";
  } catch (const PlatformError& e) {
    EXPECT_NE(std::string(e.what()).find("placed at 0xFFB00000"), std::string::npos) << e.what();
  }
  // Bytes inside RAM go into RAM.
  map.PlaceBytes(map.pei_memory().base + 0x10, {7});
  EXPECT_EQ(map.Decode(map.pei_memory().base + 0x10).region, Region::kRam);
  EXPECT_EQ(map.PeekVector(map.pei_memory().base + 0x10, 1)[0], 7);
}

TEST_F(MemoryMapTest, ClaimsThatMeetAnotherAreRefused) {
  Box box(0xFE000000);
  map.AddDeviceRanges(box);
  map.AddRam(0x00100000, 0x1000);
  map.SetMmioWord(0xFE100000, 0);
  map.PlaceBytes(0xFFB00000, {1, 2});
  struct Case {
    const char* what;
    uint32_t base;
    uint32_t size;
  };
  for (const Case& c : {
           // The ranges reach just over an edge: two bytes from 0xBFFFFFFF take in 0xC0000000, the
           // first PCI address, and eight bytes from 0x00100FFC have four in the RAM and four
           // behind it.
           Case{"the PEI memory", map.pei_memory().top() - 1, 2},
           Case{"the PCI windows", 0xBFFFFFFF, 2},
           Case{"the platform code", 0xFFF0FFFF, 1},
           Case{"the module image", 0xFFF10000, 4},
           Case{"RAM", 0x00100FFC, 8},
           Case{"a device", 0xFE0000FC, 8},
           Case{"an mmio word", 0xFE100003, 1},
           Case{"placed bytes", 0xFFAFFFFF, 2},
           Case{"the end of the address space", 0xFFFFFFFF, 2},
       }) {
    SCOPED_TRACE(c.what);
    EXPECT_THROW(map.CheckFree(c.base, c.size, "test"), PlatformError);
    EXPECT_THROW(map.AddRam(c.base, c.size), PlatformError);
  }
  // No expectation macro is needed here: an exception would fail the test.
  map.CheckFree(0x00101000, 0x1000, "test");                        // right after the RAM: free
  EXPECT_THROW(map.PlaceBytes(0x000FFFFF, {1, 2}), PlatformError);  // across the RAM's edge
  EXPECT_THROW(map.SetMmioWord(0xFE100002, 0), PlatformError);      // unaligned
}

TEST_F(MemoryMapTest, PeiMemoryMovesOnlyToAPlaceThatCanHoldIt) {
  struct Case {
    const char* what;
    uint32_t base;
    uint32_t size;
  };
  // Each case breaks one rule. 0x80000000 + 0x40100000 ends at 0xC0100000, one MiB into the PCI
  // windows, and 0xFFF00000 + 0x00200000 is 0x100100000, which 32 bits cannot hold.
  for (const Case& c : {
           Case{"base not on a MiB", 0x00180000, 0x40000000},
           Case{"size not in MiB", 0x00100000, 0x40000001},
           Case{"too small for the core", 0x00100000, kPeiCoreSpan - kPeiMemoryGranule},
           Case{"over the PCI windows", 0x80000000, 0x40100000},
           Case{"past 4 GiB", 0xFFF00000, 0x00200000},
       }) {
    SCOPED_TRACE(c.what);
    EXPECT_THROW(map.SetPeiMemory(c.base, c.size), PlatformError);
  }
  // The refused moves above leave the map free to move: this one still succeeds.
  map.SetPeiMemory(0x00100000, 0x40000000);
  EXPECT_EQ(map.pei_memory().top(), 0x40100000u);
  EXPECT_EQ(map.Decode(0x00100000).region, Region::kRam);
  EXPECT_EQ(map.Decode(0x7FFFFFFF).region, Region::kUnmapped);  // the old place is free
  map.AddRam(0x40100000, 0x1000);
  // The RAM at 0x40100000 lies outside the range asked for, so it is the existence of a claim, not
  // an overlap, that forbids the move.
  EXPECT_THROW(map.SetPeiMemory(0x00100000, 0x10000000), PlatformError);  // after a claim
}

TEST_F(MemoryMapTest, PciFunctionsSitInTheirWindowSlots) {
  auto f = std::make_unique<PciFunction>(PciLocation{1, 2, 31, 7});
  f->config().Poke(0x40, pei::Width::k32, 0xAABBCCDD);
  PciFunction& added = map.AddPciFunction(std::move(f));
  EXPECT_EQ(map.FindPciFunction(PciLocation{1, 2, 31, 7}), &added);
  // Built as 0xC0000000 + (1 << 28) + (2 << 20) + (31 << 15) + (7 << 12) + 0x40 = 0xD02FF040.
  EXPECT_EQ(map.PciFunctionAt(0xD02FF040), &added);   // segment 1, bus 2, 31.7
  EXPECT_EQ(map.PciFunctionAt(0xC02FF040), nullptr);  // segment 0
  EXPECT_EQ(map.PciFunctionAt(0xD02FE040), nullptr);  // 31.6
  EXPECT_EQ(map.PeekWord(0xD02FF040), 0xAABBCCDDu);
  EXPECT_EQ(map.PeekWord(0xD02FE040), 0xFFFFFFFFu);
  EXPECT_THROW(map.AddPciFunction(std::make_unique<PciFunction>(PciLocation{1, 2, 31, 7})),
               PlatformError);
  // The windows from 0xC0000000 to 0xDFFFFFFF hold two segments of 256 MiB, so segment 2 has no
  // slot.
  EXPECT_THROW(map.AddPciFunction(std::make_unique<PciFunction>(PciLocation{2, 0, 0, 0})),
               PlatformError);
  EXPECT_EQ(map.pci_functions().size(), 1u);
}

TEST_F(MemoryMapTest, PokeWritesPlainMemoryAndStopsAtTheFirstByteThatIsNot) {
  map.PlaceBytes(0xFFB00000, {0, 0});
  const uint8_t bytes[3] = {1, 2, 3};
  // Poke is not all or nothing: the two bytes before the failing third one stay written.
  EXPECT_THROW(map.Poke(0xFFB00000, bytes, 3), PlatformError);
  EXPECT_EQ(map.PeekVector(0xFFB00000, 3), (std::vector<uint8_t>{1, 2, 0xFF}));
}

}  // namespace
}  // namespace sim
