#include "module/platform/pei_access.h"

#include <gtest/gtest.h>

#include <vector>

#include "testing/strict_machine.h"

namespace pei {
namespace {

using testing::Arg;
using testing::kAnyArg;
using testing::StrictMachine;

constexpr Guid kWanted = {
    0xA564010A, 0x1D90, 0x4B1C, {0x8D, 0x10, 0xCB, 0xBA, 0xFF, 0xB2, 0x55, 0x42}};
constexpr Guid kOther = {
    0xA564010A, 0x1D90, 0x4B1C, {0x8D, 0x10, 0xCB, 0xBA, 0xFF, 0xB2, 0x55, 0x43}};

// --- HOB list ------------------------------------------------------------------

constexpr uint32_t kHobBase = 0x00200000;

// Lays out HOBs one after another in the fake's RAM; GetHobList reports the first.
class HobListTest : public ::testing::Test {
 protected:
  HobListTest() { m_.AddRam(kHobBase, 0x1000); }

  // Appends a HOB of `type` with `length` in its header; returns its address. The
  // next HOB goes `advance` bytes further (by default the length).
  uint32_t Add(uint16_t type, uint16_t length, const Guid* name = nullptr, int advance = -1) {
    const uint32_t at = next_;
    m_.Poke16(at, type);
    m_.Poke16(at + 2, length);
    if (name != nullptr) m_.PokeGuid(at + 8, *name);
    next_ += advance < 0 ? length : advance;
    return at;
  }
  uint32_t AddGuidHob(const Guid& name, uint16_t data = 8) {
    return Add(kHobTypeGuidExtension, static_cast<uint16_t>(24 + data), &name);
  }
  void AddEnd() { Add(kHobTypeEndOfList, 8); }

  void ExpectGetHobList(uint32_t head = kHobBase) {
    m_.ExpectService(
        PeiServiceSlot::kGetHobList, {kAnyArg}, EFI_SUCCESS,
        [head](StrictMachine& f, const std::vector<uint32_t>& a) { f.Poke32(a[1], head); });
  }

  StrictMachine m_;
  uint32_t next_ = kHobBase;
};

TEST_F(HobListTest, FindsGuidHobsInListOrderAndStopsAtTheEnd) {
  Add(kHobTypeHandoff, 56);
  AddGuidHob(kOther);
  const uint32_t first = AddGuidHob(kWanted, 4);
  Add(0x0003, 48, &kWanted);  // a memory allocation HOB with the same bytes: not a GUID HOB
  const uint32_t second = AddGuidHob(kWanted, 16);
  AddEnd();
  AddGuidHob(kWanted);  // behind the end of the list

  ExpectGetHobList();
  const PhysAddr found = FindFirstGuidHob(m_, kWanted);
  EXPECT_EQ(found, PhysAddr(first));
  EXPECT_EQ(GuidHobData(found), PhysAddr(first + 24));
  EXPECT_EQ(GuidHobDataLength(m_, found), 4u);

  const PhysAddr next = FindNextGuidHob(m_, kWanted, NextHob(m_, found));
  EXPECT_EQ(next, PhysAddr(second));
  EXPECT_EQ(FindNextGuidHob(m_, kWanted, NextHob(m_, next)), kNullAddr);
}

// A malformed list ends the walk with nothing found instead of looping or reading on.
struct MalformedHob {
  const char* what;
  uint16_t type;
  uint16_t length;
};

class MalformedHobListTest : public HobListTest,
                             public ::testing::WithParamInterface<MalformedHob> {};

TEST_P(MalformedHobListTest, EndsTheWalk) {
  const MalformedHob& c = GetParam();
  Add(kHobTypeHandoff, 56);
  // The bad HOB carries the wanted name; a walk that skipped it by 8 would find the
  // wanted HOB placed behind it.
  Add(c.type, c.length, &kWanted, 8);
  AddGuidHob(kWanted);
  AddEnd();
  ExpectGetHobList();
  EXPECT_EQ(FindFirstGuidHob(m_, kWanted), kNullAddr) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, MalformedHobListTest,
                         ::testing::Values(MalformedHob{"zero length", kHobTypeGuidExtension, 0},
                                           MalformedHob{"zero length, other type", 0x0003, 0},
                                           MalformedHob{"length 7", kHobTypeGuidExtension, 7},
                                           MalformedHob{"end of list", kHobTypeEndOfList, 0}));

TEST_F(HobListTest, GuidHobTooShortForItsNameNeverMatches) {
  Add(kHobTypeGuidExtension, 16, &kWanted);  // a name would reach into the next HOB
  const uint32_t real = AddGuidHob(kWanted);
  AddEnd();
  ExpectGetHobList();
  EXPECT_EQ(FindFirstGuidHob(m_, kWanted), PhysAddr(real));
  EXPECT_EQ(GuidHobDataLength(m_, PhysAddr(kHobBase)), 0u);
}

TEST_F(HobListTest, NoHobListFindsNothing) {
  m_.ExpectService(PeiServiceSlot::kGetHobList, {kAnyArg}, EFI_NOT_FOUND);
  EXPECT_EQ(FindFirstGuidHob(m_, kWanted), kNullAddr);
}

TEST_F(HobListTest, BuildGuidHobNamesTheHobAndLeavesItsDataAlone) {
  constexpr uint32_t hob = kHobBase + 0x100;
  for (uint32_t i = 0; i < 40; ++i) m_.Poke8(hob + i, 0xA5);
  m_.ExpectService(
      PeiServiceSlot::kCreateHob, {kHobTypeGuidExtension, 24 + 4, kAnyArg}, EFI_SUCCESS,
      [](StrictMachine& f, const std::vector<uint32_t>& a) { f.Poke32(a[3], hob); });
  EXPECT_EQ(BuildGuidHob(m_, kWanted, 4), PhysAddr(hob + 24));
  EXPECT_EQ(m_.PeekGuid(hob + 8), kWanted);
  EXPECT_EQ(m_.Peek32(hob + 24), 0xA5A5A5A5u);
}

TEST_F(HobListTest, BuildGuidHobFailures) {
  m_.ExpectService(PeiServiceSlot::kCreateHob, {kHobTypeGuidExtension, 24 + 2, kAnyArg},
                   EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(BuildGuidHob(m_, kWanted, 2), kNullAddr);
  // Beyond what the 16-bit HOB length can hold: refused without a call, rather than
  // creating a HOB of a truncated length that the caller would overrun.
  EXPECT_EQ(BuildGuidHob(m_, kWanted, 0xFFFF - 24 + 1), kNullAddr);
  m_.ExpectService(
      PeiServiceSlot::kCreateHob, {kHobTypeGuidExtension, 0xFFFF, kAnyArg}, EFI_SUCCESS,
      [](StrictMachine& f, const std::vector<uint32_t>& a) { f.Poke32(a[3], kHobBase); });
  EXPECT_EQ(BuildGuidHob(m_, kWanted, 0xFFFF - 24), PhysAddr(kHobBase + 24));
}

// --- Allocation ----------------------------------------------------------------

constexpr uint32_t kPoolBase = 0x00300000;

// AllocatePages(type, count) answering `address` (64-bit, high half set to show that
// only the low half is used) or failing.
void ExpectAllocatePages(StrictMachine& m, uint32_t type, uint32_t count, uint32_t address,
                         EfiStatus status = EFI_SUCCESS) {
  m.ExpectService(PeiServiceSlot::kAllocatePages, {type, count, kAnyArg}, status,
                  [address](StrictMachine& f, const std::vector<uint32_t>& a) {
                    f.Poke64(a[3], 0x0000000100000000ull | address);
                  });
}

TEST(AllocatePagesTest, BootServicesDataPages) {
  StrictMachine m;
  EXPECT_EQ(AllocatePages(m, 0), kNullAddr);
  ExpectAllocatePages(m, kEfiBootServicesData, 3, 0x7A000000);
  EXPECT_EQ(AllocatePages(m, 3), PhysAddr(0x7A000000));
  ExpectAllocatePages(m, kEfiBootServicesData, 1, 0x7A000000, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(AllocatePages(m, 1), kNullAddr);
}

struct AlignedCase {
  const char* what;
  uint32_t count;
  uint32_t alignment;
  uint32_t pages_requested;  // 0: no allocation call
  uint32_t allocated;        // 0: the allocation fails
  uint32_t head_pages;       // freed at `allocated`
  uint32_t tail_at;
  uint32_t tail_pages;
  uint32_t result;
};

class AlignedReservedPagesTest : public ::testing::TestWithParam<AlignedCase> {};

TEST_P(AlignedReservedPagesTest, AllocatesAlignsAndFreesTheSurplus) {
  const AlignedCase& c = GetParam();
  StrictMachine m;
  if (c.pages_requested != 0) {
    ExpectAllocatePages(m, kEfiReservedMemoryType, c.pages_requested, c.allocated,
                        c.allocated == 0 ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS);
  }
  if (c.head_pages != 0) {
    m.ExpectService(PeiServiceSlot::kFreePages, {c.allocated, 0, c.head_pages}, EFI_SUCCESS);
  }
  if (c.tail_pages != 0) {
    m.ExpectService(PeiServiceSlot::kFreePages, {c.tail_at, 0, c.tail_pages}, EFI_SUCCESS);
  }
  EXPECT_EQ(AllocateAlignedReservedPages(m, c.count, c.alignment), PhysAddr(c.result)) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AlignedReservedPagesTest,
    ::testing::Values(
        AlignedCase{"count 0", 0, 0x10000, 0, 0, 0, 0, 0, 0},
        AlignedCase{"page alignment: plain", 2, 0x1000, 2, 0x7A001000, 0, 0, 0, 0x7A001000},
        AlignedCase{"no alignment: plain", 2, 0, 2, 0x7A001000, 0, 0, 0, 0x7A001000},
        // 2 + 16 pages at 0x7A003000; aligned start 0x7A010000: 13 head pages, 3 tail
        // pages after the two kept.
        AlignedCase{"head and tail", 2, 0x10000, 18, 0x7A003000, 13, 0x7A012000, 3, 0x7A010000},
        AlignedCase{"already aligned: all tail", 2, 0x10000, 18, 0x7A000000, 0, 0x7A002000, 16,
                    0x7A000000},
        AlignedCase{"one page of each", 1, 0x2000, 3, 0x7A001000, 1, 0x7A003000, 1, 0x7A002000},
        // Not a power of two: 1 + 3 pages at 0x7A000000; the next multiple of 0x3000 is
        // 0x7A001000.
        AlignedCase{"page multiple", 1, 0x3000, 4, 0x7A000000, 1, 0x7A002000, 2, 0x7A001000},
        // 1 + ceil(1.5) pages at 0x7A002000; the aligned start 0x7A002800 is inside the
        // first page, so no head page is free and the page holding the block's end stays.
        AlignedCase{"not a page multiple", 1, 0x1800, 3, 0x7A002000, 0, 0x7A004000, 1, 0x7A002800},
        AlignedCase{"failed allocation", 4, 0x100000, 4 + 256, 0, 0, 0, 0, 0},
        // The page count of the largest alignment does not wrap to a few pages.
        AlignedCase{"largest alignment", 1, 0xFFFFFFFF, 1 + 0x100000, 0, 0, 0, 0, 0}));

TEST(AllocatePoolTest, ZeroPoolIsZeroedAndFailureIsNull) {
  StrictMachine m;
  m.AddRam(kPoolBase, 0x1000);
  for (uint32_t i = 0; i < 0x1000; ++i) m.Poke8(kPoolBase + i, 0xCC);
  m.ExpectService(
      PeiServiceSlot::kAllocatePool, {300, kAnyArg}, EFI_SUCCESS,
      [](StrictMachine& f, const std::vector<uint32_t>& a) { f.Poke32(a[2], kPoolBase); });
  EXPECT_EQ(AllocateZeroPool(m, 300), PhysAddr(kPoolBase));
  for (uint32_t i = 0; i < 300; ++i) ASSERT_EQ(m.Peek8(kPoolBase + i), 0) << i;
  EXPECT_EQ(m.Peek8(kPoolBase + 300), 0xCC);

  m.ExpectService(PeiServiceSlot::kAllocatePool, {12, kAnyArg}, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(AllocateZeroPool(m, 12), kNullAddr);
}

// --- Memory --------------------------------------------------------------------

class MemoryTest : public ::testing::Test {
 protected:
  MemoryTest() {
    m_.AddRam(kPoolBase, 0x1000);
    for (uint32_t i = 0; i < 0x1000; ++i) m_.Poke8(kPoolBase + i, static_cast<uint8_t>(i * 7 + 1));
  }
  uint8_t Original(uint32_t i) const { return static_cast<uint8_t>(i * 7 + 1); }
  StrictMachine m_;
};

TEST_F(MemoryTest, CopyHandlesOverlapInBothDirections) {
  // 600 bytes: more than one internal chunk.
  CopyMem(m_, PhysAddr(kPoolBase + 10), PhysAddr(kPoolBase), 600);
  for (uint32_t i = 0; i < 600; ++i) ASSERT_EQ(m_.Peek8(kPoolBase + 10 + i), Original(i)) << i;
  EXPECT_EQ(m_.Peek8(kPoolBase + 610), Original(610));

  for (uint32_t i = 0; i < 0x1000; ++i) m_.Poke8(kPoolBase + i, Original(i));
  CopyMem(m_, PhysAddr(kPoolBase), PhysAddr(kPoolBase + 10), 600);
  for (uint32_t i = 0; i < 600; ++i) ASSERT_EQ(m_.Peek8(kPoolBase + i), Original(i + 10)) << i;
  EXPECT_EQ(m_.Peek8(kPoolBase + 600), Original(600));
}

TEST_F(MemoryTest, CopyOfNothingTouchesNothing) {
  // Addresses outside any RAM: the strict fake fails on any access.
  CopyMem(m_, PhysAddr(0xFE000000), PhysAddr(0xFE100000), 0);
  CopyMem(m_, PhysAddr(0xFE000000), PhysAddr(0xFE000000), 64);
}

TEST_F(MemoryTest, ZeroClearsExactlyTheRange) {
  ZeroMem(m_, PhysAddr(kPoolBase + 1), 700);
  EXPECT_EQ(m_.Peek8(kPoolBase), Original(0));
  for (uint32_t i = 1; i <= 700; ++i) ASSERT_EQ(m_.Peek8(kPoolBase + i), 0) << i;
  EXPECT_EQ(m_.Peek8(kPoolBase + 701), Original(701));
}

TEST_F(MemoryTest, GuidsRoundTripAndCompareEveryWord) {
  WriteGuid(m_, PhysAddr(kPoolBase), kWanted);
  EXPECT_EQ(ReadGuid(m_, PhysAddr(kPoolBase)), kWanted);
  EXPECT_TRUE(CompareGuid(m_, PhysAddr(kPoolBase), kWanted));
  EXPECT_FALSE(CompareGuid(m_, PhysAddr(kPoolBase), kOther));  // differs in the last byte
  Guid first_word = kWanted;
  first_word.data1 ^= 1;
  EXPECT_FALSE(CompareGuid(m_, PhysAddr(kPoolBase), first_word));
}

// --- PCDs ----------------------------------------------------------------------

constexpr uint32_t kPcdPpi = 0x00400000;
constexpr uint32_t kPcdFunctions = 0xFEE00000;

void ExpectLocatePcdPpi(StrictMachine& m, const Guid& guid) {
  m.ExpectService(PeiServiceSlot::kLocatePpi, {kAnyArg, 0, 0, kAnyArg}, EFI_SUCCESS,
                  [guid](StrictMachine& f, const std::vector<uint32_t>& a) {
                    EXPECT_EQ(f.PeekGuid(a[1]), guid);
                    f.Poke32(a[4], kPcdPpi);
                  });
}

constexpr Guid kTokenSpace = {
    0x0D3FB176, 0x9569, 0x4D51, {0xA3, 0xEF, 0x7D, 0x61, 0xC6, 0x4F, 0xEA, 0xBA}};

// One PCD access: the PPI it locates, the member slot it calls with which words, what
// that member answers, and the value the access then gives (gets) or passes on.
struct PcdAccess {
  const char* what;
  bool token_space;  // EFI_PEI_PCD_PPI: the first word is the token-space GUID
  uint32_t slot;
  std::vector<uint32_t> words;  // after the GUID for the token-space PPI
  uint64_t answer;
  uint64_t (*access)(Machine& m);
  uint64_t expected;
};

class PcdAccessTest : public ::testing::TestWithParam<PcdAccess> {};

TEST_P(PcdAccessTest, LocatesThePpiAndCallsItsSlot) {
  const PcdAccess& c = GetParam();
  StrictMachine m;
  m.AddRam(kPcdPpi, 0x100);
  for (uint32_t slot = 0; slot < 24; ++slot)
    m.Poke32(kPcdPpi + 4 * slot, kPcdFunctions + 0x10 * slot);
  ExpectLocatePcdPpi(m, c.token_space ? kEfiPeiPcdPpiGuid : kPcdPpiGuid);
  std::vector<Arg> args;
  if (c.token_space) args.push_back(kAnyArg);
  for (uint32_t w : c.words) args.push_back(w);
  m.ExpectCall(PhysAddr(kPcdFunctions + 0x10 * c.slot), args, c.answer,
               [&c](StrictMachine& f, const std::vector<uint32_t>& a) {
                 if (c.token_space) {
                   EXPECT_EQ(f.PeekGuid(a[0]), kTokenSpace);
                 }
               });
  EXPECT_EQ(c.access(m), c.expected) << c.what;
  EXPECT_EQ(m.StackInUse(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Accesses, PcdAccessTest,
    ::testing::Values(
        PcdAccess{"Get8",
                  false,
                  1,
                  {0x124},
                  0xFFFFFF5A,
                  [](Machine& m) -> uint64_t { return PcdGet8(m, 0x124); },
                  0x5A},
        PcdAccess{"Get16",
                  false,
                  2,
                  {0x0C},
                  0xFFFF1234,
                  [](Machine& m) -> uint64_t { return PcdGet16(m, 0x0C); },
                  0x1234},
        PcdAccess{"Get32",
                  false,
                  3,
                  {0x182},
                  0x76543210,
                  [](Machine& m) -> uint64_t { return PcdGet32(m, 0x182); },
                  0x76543210},
        PcdAccess{"Get64",
                  false,
                  4,
                  {0x180},
                  0x4000000000ull,
                  [](Machine& m) -> uint64_t { return PcdGet64(m, 0x180); },
                  0x4000000000ull},
        PcdAccess{"GetBool: the low byte",
                  false,
                  6,
                  {0x4B},
                  0xFFFFFF00,
                  [](Machine& m) -> uint64_t { return PcdGetBool(m, 0x4B); },
                  0},
        PcdAccess{"GetBool",
                  false,
                  6,
                  {0x4B},
                  1,
                  [](Machine& m) -> uint64_t { return PcdGetBool(m, 0x4B); },
                  1},
        PcdAccess{"Set8",
                  false,
                  15,
                  {0x2D, 0xA5},
                  StatusWord(EFI_SUCCESS),
                  [](Machine& m) -> uint64_t { return StatusWord(PcdSet8(m, 0x2D, 0xA5)); },
                  StatusWord(EFI_SUCCESS)},
        PcdAccess{"Set32",
                  false,
                  17,
                  {0x182, 0xFFF00000},
                  StatusWord(EFI_SUCCESS),
                  [](Machine& m) -> uint64_t { return StatusWord(PcdSet32(m, 0x182, 0xFFF00000)); },
                  StatusWord(EFI_SUCCESS)},
        PcdAccess{
            "Set64: low word first",
            false,
            18,
            {0x181, 0xFFFFFFFF, 0x7F},
            StatusWord(EFI_SUCCESS),
            [](Machine& m) -> uint64_t { return StatusWord(PcdSet64(m, 0x181, 0x7FFFFFFFFFull)); },
            StatusWord(EFI_SUCCESS)},
        PcdAccess{"SetBool",
                  false,
                  20,
                  {0x15F, 1},
                  StatusWord(EFI_SUCCESS),
                  [](Machine& m) -> uint64_t { return StatusWord(PcdSetBool(m, 0x15F, true)); },
                  StatusWord(EFI_SUCCESS)},
        PcdAccess{"Ex Get8",
                  true,
                  1,
                  {0x1001E},
                  0x102,
                  [](Machine& m) -> uint64_t { return PcdExGet8(m, kTokenSpace, 0x1001E); },
                  2},
        PcdAccess{"Ex Set8",
                  true,
                  8,
                  {0x1001F, 1},
                  StatusWord(EFI_SUCCESS),
                  [](Machine& m) -> uint64_t {
                    return StatusWord(PcdExSet8(m, kTokenSpace, 0x1001F, 1));
                  },
                  StatusWord(EFI_SUCCESS)},
        PcdAccess{"Ex Set64",
                  true,
                  11,
                  {0x10020, 0x89ABCDEF, 0x01234567},
                  StatusWord(EFI_SUCCESS),
                  [](Machine& m) -> uint64_t {
                    return StatusWord(PcdExSet64(m, kTokenSpace, 0x10020, 0x0123456789ABCDEFull));
                  },
                  StatusWord(EFI_SUCCESS)}));

TEST(PcdTest, MissingPpiReadsZeroAndRefusesSets) {
  StrictMachine m;
  m.ExpectService(PeiServiceSlot::kLocatePpi, {kAnyArg, 0, 0, kAnyArg}, EFI_NOT_FOUND).Times(2);
  EXPECT_EQ(PcdGet32(m, 0x182), 0u);
  EXPECT_EQ(PcdSet8(m, 0x2D, 1), EFI_NOT_FOUND);
}

// --- Delay ---------------------------------------------------------------------

// One wait of the delay: the counter value that sets its target, then the values the
// spin reads; every read but the last is followed by a pause.
struct TimerWait {
  uint32_t start;
  std::vector<uint32_t> polls;
};
struct DelayCase {
  const char* what;
  uint32_t microseconds;
  std::vector<TimerWait> waits;
};

class MicroSecondDelayTest : public ::testing::TestWithParam<DelayCase> {};

TEST_P(MicroSecondDelayTest, SpinsOnThePmTimer) {
  const DelayCase& c = GetParam();
  StrictMachine m;
  for (const TimerWait& w : c.waits) {
    m.ExpectIoRead32(kAcpiPmTimerPort.value, w.start);
    for (size_t i = 0; i < w.polls.size(); ++i) {
      m.ExpectIoRead32(kAcpiPmTimerPort.value, w.polls[i]);
      if (i + 1 < w.polls.size()) m.ExpectPause();
    }
  }
  MicroSecondDelay(m, c.microseconds);
}

// 1000 us = 3579 ticks (0xDFB); 1 200 000 us = 4295454 ticks = one span of 2^22 and
// 101150 (0x18B1E) ticks; 0xFFFFFFFF us needs the 64-bit product: 3665 (0xE51)
// spans and 0x1D0FA1 ticks.
INSTANTIATE_TEST_SUITE_P(
    Cases, MicroSecondDelayTest,
    ::testing::Values(
        DelayCase{"short", 1000, {{0x000100, {0x000500, 0x000EFB, 0x000EFC}}}},
        DelayCase{"counter wraps at 24 bits",
                  1000,
                  {{0xFFFF00, {0xFFFFF0, 0x000010, 0x000CFB, 0x000CFC}}}},
        DelayCase{"stray high bits of the port are masked from the target",
                  1000,
                  {{0xAB000100, {0x000EFB, 0x000EFC}}}},
        DelayCase{"zero waits for the counter to move", 0, {{0x123456, {0x123456, 0x123457}}}},
        DelayCase{"remainder first, then whole spans",
                  1200000,
                  {{0x000000, {0x018B1F}}, {0x018B1F, {0x418B1F, 0x418B20}}}}));

TEST(MicroSecondDelayLongTest, FullRangeUsesA64BitProduct) {
  StrictMachine m;
  m.ExpectIoRead32(kAcpiPmTimerPort.value, 0);
  m.ExpectIoRead32(kAcpiPmTimerPort.value, 0x1D0FA2);
  // Each span: target = start + 2^22; a counter 2^22 + 1 past the start ends it.
  for (uint32_t span = 0; span < 0xE51; ++span) {
    m.ExpectIoRead32(kAcpiPmTimerPort.value, 0x100000);
    m.ExpectIoRead32(kAcpiPmTimerPort.value, 0x500001);
  }
  MicroSecondDelay(m, 0xFFFFFFFF);
}

}  // namespace
}  // namespace pei
