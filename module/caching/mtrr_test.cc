/*
 * Checks the MTRR calculator against scripted hardware traffic and records worked out by hand. A
 * test queues on a StrictMachine the CPUID, MSR and control register accesses a call is to make,
 * with the values to return, then makes the call and compares its status and results. A
 * MtrrSettings pointer selects record mode, where the machine is only probed and the result lands
 * in the record; a null pointer selects direct mode, where the same request reads and writes the
 * MSRs. The tests climb from the processor probes through range lists and fixed-range steps to the
 * complete attribute call, and refused requests must leave the record byte for byte as it was.
 */
#include "module/caching/mtrr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "module/caching/mtrr_optimizer.h"
#include "testing/mtrr_reference.h"
#include "testing/strict_machine.h"

namespace pei {
namespace {

using testing::EffectiveMemoryType;
using testing::StrictMachine;

constexpr uint64_t kGiB = 1ull << 30;
constexpr uint64_t kMiB = 1ull << 20;
constexpr uint32_t kUC = kMtrrUncacheable, kWC = kMtrrWriteCombining, kWT = kMtrrWriteThrough,
                   kWP = kMtrrWriteProtected, kWB = kMtrrWriteBack;

// The first answer gives 0x80000008 as the highest extended leaf, which is what makes the code go
// on to ask that leaf for the width.
void ExpectAddressWidth(StrictMachine& m, uint32_t width) {
  m.ExpectCpuid(0x80000000, 0, {0x80000008, 0, 0, 0});
  m.ExpectCpuid(0x80000008, 0, {width, 0, 0, 0});
}
// Bit 12 of EDX in leaf 1 is the MTRR feature flag, and MSR 0xFE is MTRRCAP. In a cap such as
// 0x50A the low byte gives 10 variable MTRRs and bit 8 says that fixed-range MTRRs exist.
void ExpectCapabilities(StrictMachine& m, uint64_t cap) {
  m.ExpectCpuid(1, 0, {0, 0, 0, 1u << 12});
  m.ExpectReadMsr(0xFE, cap);
}
void ExpectProbe(StrictMachine& m, uint32_t width, uint64_t cap) {
  ExpectAddressWidth(m, width);
  ExpectCapabilities(m, cap);
}

// Encodes a range the way the processor holds it. The length must be a power of two and the base a
// multiple of it, and the width must match the one the test's probe reports. With width 36,
// Pair(0, 2 GiB, WB) has base 0x6 and mask 0xF80000000 | 0x800 = 0xF80000800.
MtrrVariablePair Pair(uint64_t base, uint64_t length, uint32_t type, uint32_t width = 36) {
  const uint64_t valid = ((1ull << width) - 1) & ~0xFFFull;
  return {base | type, (~(length - 1) & valid) | kMtrrMaskValid};
}

// 0xC00 sets both enable bits, bit 11 for all MTRRs and bit 10 for the fixed ones. The rest stays
// zero, so every fixed sub-range is UC and every variable slot is empty.
MtrrSettings EnabledRecord(uint32_t default_type) {
  MtrrSettings s{};
  s.default_type = default_type | 0xC00;
  return s;
}

// Comparing the raw bytes also catches changes to fixed rows and to slots that a test does not
// name.
bool SameBytes(const MtrrSettings& a, const MtrrSettings& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// --- Processor properties ---------------------------------------------------------

TEST(MtrrProbeTest, AddressWidthFromExtendedLeaves) {
  // A width of 36 is the fallback, used when the highest leaf is below 0x80000008 and when the
  // reported width is 0 or above 63, as with 0x40 (64).
  struct Case {
    uint32_t max_leaf;
    uint32_t reported;
    uint32_t width;
  };
  for (const Case& c : std::vector<Case>{{0x80000004, 0, 36},
                                         {0x80000008, 39, 39},
                                         {0x80000008, 46, 46},
                                         {0x80000008, 53, 53},
                                         {0x80000008, 63, 63},
                                         {0x80000008, 0, 36},
                                         {0x80000008, 0x40, 36},
                                         {0x80000008, 0xFF, 36}}) {
    SCOPED_TRACE(c.reported);
    StrictMachine m;
    m.ExpectCpuid(0x80000000, 0, {c.max_leaf, 0, 0, 0});
    // The 0x3000 stands in bits 8 to 15, where the leaf reports the linear address width. It must
    // be masked off, so only the low byte counts. The leaf is not queued when the maximum is too
    // low to allow the query.
    if (c.max_leaf >= 0x80000008) m.ExpectCpuid(0x80000008, 0, {0x3000 | c.reported, 0, 0, 0});
    const PhysicalAddressMasks masks = GetPhysicalAddressMasks(m);
    EXPECT_EQ(masks.width, c.width);
    EXPECT_EQ(masks.valid_bits, (1ull << c.width) - 1);
    EXPECT_EQ(masks.valid_address, ((1ull << c.width) - 1) & ~0xFFFull);
  }
}

// Support takes three things together: the feature flag, at least one variable MTRR and the
// fixed-range bit 8 of MTRRCAP. The count is reported apart from the verdict: 0x00A lacks bit 8
// and is unsupported, yet still gives 10.
TEST(MtrrProbeTest, SupportNeedsFeatureBitVariableCountAndFixedRanges) {
  struct Case {
    bool feature;
    uint64_t cap;
    bool supported;
    uint32_t count;
  };
  for (const Case& c : std::vector<Case>{{true, 0x50A, true, 10},
                                         {true, 0x00A, false, 10},
                                         {true, 0x100, false, 0},
                                         {true, 0x5FF, true, 32},  // capped at the record's 32
                                         {false, 0, false, 0}}) {
    SCOPED_TRACE(c.cap);
    StrictMachine m;
    m.ExpectCpuid(1, 0, {0, 0, 0, c.feature ? 1u << 12 : 0});
    if (c.feature) m.ExpectReadMsr(0xFE, c.cap);  // MTRRCAP is not read without the feature
    const MtrrCapabilities caps = GetMtrrCapabilities(m);
    EXPECT_EQ(caps.supported, c.supported);
    EXPECT_EQ(caps.variable_count, c.count);
    // The same probe answers IsMtrrSupported.
    m.ExpectCpuid(1, 0, {0, 0, 0, c.feature ? 1u << 12 : 0});
    // IsMtrrSupported asks the processor again instead of reusing the earlier answer, so the read
    // is queued a second time.
    if (c.feature) m.ExpectReadMsr(0xFE, c.cap);
    EXPECT_EQ(IsMtrrSupported(m), c.supported);
  }
}

// The low byte of 0x5FF claims 255 pairs, but the record has 32 slots. Reading stops after MSRs
// 0x23E and 0x23F, the pair of slot 31, which keeps the call from storing past the array.
TEST(MtrrProbeTest, GetAllSettingsReadsAtMost32PairsWhenMtrrCapSaysMore) {
  StrictMachine m;
  ExpectCapabilities(m, 0x5FF);
  for (uint32_t row = 0; row < kMtrrFixedCount; ++row) {
    // Adding the row number gives each row its own value, so a row stored at the wrong index would
    // show: row 10 must end in 0x0A.
    m.ExpectReadMsr(kMtrrFixedTable[row].msr, 0x0606060606060600ull + row);
  }
  for (uint32_t i = 0; i < 32; ++i) {
    m.ExpectReadMsr(0x200 + 2 * i, 0x1000ull * i);
    m.ExpectReadMsr(0x201 + 2 * i, 0x800ull + i);
  }
  m.ExpectReadMsr(0x2FF, 0xC06);
  MtrrSettings s;
  // The fill pattern makes a field that the call fails to store differ from the expected values.
  std::memset(&s, 0xAB, sizeof s);
  MtrrGetAllSettings(m, &s);
  EXPECT_EQ(s.fixed[10], 0x060606060606060Aull);
  EXPECT_EQ(s.variables[31].base, 0x1000ull * 31);
  EXPECT_EQ(s.variables[31].mask, 0x800ull + 31);
  EXPECT_EQ(s.default_type, 0xC06u);
}

TEST(MtrrProbeTest, GetAllSettingsLeavesRecordWithoutSupport) {
  StrictMachine m;
  m.ExpectCpuid(1, 0, {0, 0, 0, 0});
  MtrrSettings s;
  // A nonzero pattern is needed here, since a call that cleared the record would go unnoticed if
  // it began as zeros.
  std::memset(&s, 0xAB, sizeof s);
  const MtrrSettings before = s;
  MtrrGetAllSettings(m, &s);
  EXPECT_TRUE(SameBytes(s, before));
}

TEST(MtrrRangesTest, VariableRangesFromPairsTakesValidSlotsOnly) {
  const PhysicalAddressMasks masks = MasksForWidth(36);
  MtrrVariablePair pairs[4] = {Pair(0, 2 * kGiB, kWB),
                               {0x80000000 | kUC, 0xFC0000000},
                               Pair(0xFE000000, 32 * kMiB, kUC),
                               {0, kMtrrMaskValid}};
  MemoryRange ranges[kMtrrVariableSlots];
  // The fill proves that the call itself zeroes the entries above the four pairs it is given.
  std::memset(ranges, 0xCD, sizeof ranges);
  // The return value counts valid slots, 3 of the 4, but it is not the end of the list: each range
  // stays at the index of its slot, and an invalid slot becomes a range of length 0 in between.
  EXPECT_EQ(VariableRangesFromPairs(pairs, 4, masks, ranges), 3u);
  EXPECT_EQ(ranges[0].base, 0u);
  EXPECT_EQ(ranges[0].length, 2 * kGiB);
  EXPECT_EQ(ranges[0].type, kWB);
  EXPECT_EQ(ranges[1].length, 0u);  // mask without the valid bit
  EXPECT_EQ(ranges[2].base, 0xFE000000u);
  EXPECT_EQ(ranges[2].length, 32 * kMiB);
  EXPECT_EQ(ranges[3].length, 1ull << 36);  // mask 0: the whole address space
  for (uint32_t i = 4; i < kMtrrVariableSlots; ++i) EXPECT_EQ(ranges[i].length, 0u);
}

// --- Range lists --------------------------------------------------------------------

struct ListCase {
  const char* name;
  std::vector<MemoryRange> before;
  MemoryRange set;
  // The number of entries the list may grow to, which can be less than the 8 the array holds.
  uint32_t capacity;
  EfiStatus status;
  // The expected list, given for refused calls too, where it equals the starting one.
  std::vector<MemoryRange> after;
};

// EFI_ALREADY_STARTED reports that the list already says what was asked, or that the range lies
// wholly outside it. A split inside one entry turns it into three, so capacity 2 refuses it. In
// the spanning case [0x800, 0x3800) swallows the WT and WC entries and cuts the WP entry at 0x3000
// down to its last 0x800 bytes.
TEST(MtrrRangesTest, SetMemoryTypeSplitsMergesAndRefuses) {
  const std::vector<ListCase> cases = {
      {"split one entry in three",
       {{0, 0x10000, kUC}},
       {0x4000, 0x1000, kWB},
       8,
       EFI_SUCCESS,
       {{0, 0x4000, kUC}, {0x4000, 0x1000, kWB}, {0x5000, 0xB000, kUC}}},
      {"same type inside one entry",
       {{0, 0x10000, kUC}},
       {0x4000, 0x1000, kUC},
       8,
       EFI_ALREADY_STARTED,
       {{0, 0x10000, kUC}}},
      {"merge with both neighbours",
       {{0, 0x1000, kWB}, {0x1000, 0x1000, kUC}, {0x2000, 0x1000, kWB}},
       {0x1000, 0x1000, kWB},
       8,
       EFI_SUCCESS,
       {{0, 0x3000, kWB}}},
      {"span several entries, keep the end entry's type for the remainder",
       {{0, 0x1000, kUC},
        {0x1000, 0x1000, kWT},
        {0x2000, 0x1000, kWC},
        {0x3000, 0x1000, kWP},
        {0x4000, 0x1000, kUC}},
       {0x800, 0x3000, kWB},
       8,
       EFI_SUCCESS,
       {{0, 0x800, kUC}, {0x800, 0x3000, kWB}, {0x3800, 0x800, kWP}, {0x4000, 0x1000, kUC}}},
      {"full list stays unchanged",
       {{0, 0x10000, kUC}},
       {0x4000, 0x1000, kWB},
       2,
       EFI_OUT_OF_RESOURCES,
       {{0, 0x10000, kUC}}},
      {"part beyond the list is ignored",
       {{0, 0x10000, kUC}},
       {0x8000, 0x100000, kWB},
       8,
       EFI_SUCCESS,
       {{0, 0x8000, kUC}, {0x8000, 0x8000, kWB}}},
      {"wholly beyond the list",
       {{0, 0x10000, kUC}},
       {0x10000, 0x1000, kWB},
       8,
       EFI_ALREADY_STARTED,
       {{0, 0x10000, kUC}}},
  };
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryRange list[8];
    std::memset(list, 0xEE, sizeof list);
    std::copy(c.before.begin(), c.before.end(), list);
    uint32_t count = static_cast<uint32_t>(c.before.size());
    EXPECT_EQ(SetMemoryType(list, c.capacity, &count, c.set.base, c.set.length, c.set.type),
              c.status);
    // This must stop the test on a mismatch, because the loop below indexes the expected list by
    // the actual count.
    ASSERT_EQ(count, c.after.size());
    for (uint32_t i = 0; i < count; ++i) {
      EXPECT_EQ(list[i].base, c.after[i].base) << i;
      EXPECT_EQ(list[i].length, c.after[i].length) << i;
      EXPECT_EQ(list[i].type, c.after[i].type) << i;
    }
    // Nothing is written past the entries in use.
    for (size_t i = std::max(c.before.size(), c.after.size()); i < 8; ++i) {
      // The loop starts at the larger of the two sizes because a merge may leave old data in
      // entries it no longer uses: three entries merged into one free entries 1 and 2.
      EXPECT_EQ(list[i].type, 0xEEEEEEEEu) << i;
    }
  }
}

// The UC range sits in slot 0, ahead of the WB range that covers it, so applying the slots plainly
// in order would let WB overwrite it.
TEST(MtrrRangesTest, ApplyVariableMtrrsResolvesPrecedence) {
  // UC wins over WB whatever the slot order; WT wins over WB.
  const MemoryRange variable[3] = {{0x2000, 0x1000, kUC}, {0, 0x8000, kWB}, {0x4000, 0x2000, kWT}};
  // The list starts as one entry of the default type covering the whole space. Whatever no MTRR
  // covers, here [0x8000, 0x10000), keeps that type.
  MemoryRange list[8] = {{0, 0x10000, kUC}};
  uint32_t count = 1;
  ASSERT_EQ(ApplyVariableMtrrs(variable, 3, list, 8, &count), EFI_SUCCESS);
  const MemoryRange want[] = {{0, 0x2000, kWB},      {0x2000, 0x1000, kUC}, {0x3000, 0x1000, kWB},
                              {0x4000, 0x2000, kWT}, {0x6000, 0x2000, kWB}, {0x8000, 0x8000, kUC}};
  ASSERT_EQ(count, 6u);
  for (uint32_t i = 0; i < count; ++i) {
    EXPECT_EQ(list[i].base, want[i].base);
    EXPECT_EQ(list[i].type, want[i].type);
  }
}

// --- Fixed-range MTRRs ----------------------------------------------------------------

TEST(MtrrFixedTest, WriteProtectedRangesEditOnlyTheirBytes) {
  // Row 3 holds one type byte for each 4 KiB from 0xC0000 to 0xC7FFF, lowest address in the lowest
  // byte. [0xC2000, 0xC4000) is therefore bytes 2 and 3, giving 0x05050000.
  struct Case {
    uint64_t base, length;
    uint64_t row3;
  };
  const uint64_t background = 0x0000000000000000ull;
  for (const Case& c : std::vector<Case>{{0xC0000, 0x8000, 0x0505050505050505ull},
                                         {0xC2000, 0x2000, 0x0000000005050000ull}}) {
    SCOPED_TRACE(c.base);
    StrictMachine m;
    ExpectProbe(m, 36, 0x50A);
    MtrrSettings s = EnabledRecord(kUC);
    s.fixed[3] = background;
    // This MTRR also spans the edited addresses, but below 1 MiB the fixed MTRRs decide, so the
    // call must leave it alone.
    s.variables[0] = Pair(0, 2 * kGiB, kWB);
    MtrrSettings want = s;
    want.fixed[3] = c.row3;
    EXPECT_EQ(MtrrSetMemoryAttribute(m, &s, c.base, c.length, kWP), EFI_SUCCESS);
    EXPECT_TRUE(SameBytes(s, want));
  }
}

// Each step handles the part of the range that falls in one row. It returns the bytes to clear and
// the bits to set there, moves base up and reduces length by what it covered, and the caller
// repeats until length is 0.
TEST(MtrrFixedTest, StepMasksFollowSubRangeEdges) {
  uint64_t base = 0xC2000, length = 0x2000, clear = 0, bits = 0;
  // A row of -1 means that no step has been taken yet. Later steps are given the row the previous
  // one returned.
  int32_t row = -1;
  ASSERT_EQ(FixedRangeStep(kWP, &base, &length, &row, &clear, &bits), EFI_SUCCESS);
  EXPECT_EQ(row, 3);
  EXPECT_EQ(clear, 0x00000000FFFF0000ull);
  EXPECT_EQ(bits, 0x0000000005050000ull);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(base, 0xC4000u);

  // A range across rows takes one row per step.
  base = 0x70000;
  // [0x70000, 0x88000) takes the last 64 KiB sub-range of row 0, its byte 7, and then the first
  // two 16 KiB sub-ranges of row 1, its bytes 0 and 1.
  length = 0x18000;
  row = -1;
  ASSERT_EQ(FixedRangeStep(kWB, &base, &length, &row, &clear, &bits), EFI_SUCCESS);
  EXPECT_EQ(row, 0);
  EXPECT_EQ(clear, 0xFF00000000000000ull);
  ASSERT_EQ(FixedRangeStep(kWB, &base, &length, &row, &clear, &bits), EFI_SUCCESS);
  EXPECT_EQ(row, 1);
  EXPECT_EQ(clear, 0x000000000000FFFFull);
  EXPECT_EQ(bits, 0x0000000000000606ull);
  EXPECT_EQ(length, 0u);
}

// --- Set memory attribute: arguments ----------------------------------------------------

TEST(MtrrSetAttributeTest, RefusesBadRangesBeforeAnyWrite) {
  // A zero length or a reserved type is an invalid parameter, while a range that the MTRRs cannot
  // express on this processor is unsupported.
  struct Case {
    const char* name;
    uint64_t base, length;
    uint32_t type;
    EfiStatus status;
  };
  // Width 36 ends the space at 64 GiB, so 63 GiB + 2 GiB overshoots it. In the wrapping case base
  // + length comes to 2^64, which is 0 in 64 bits, so comparing the sum alone with the limit would
  // let it through. 0x81000 is 4 KiB aligned but lies inside a 16 KiB sub-range.
  const std::vector<Case> cases = {
      {"length 0", 1 * kGiB, 0, kWB, EFI_INVALID_PARAMETER},
      {"reserved type 2", 1 * kGiB, kGiB, 2, EFI_INVALID_PARAMETER},
      {"reserved type 7", 1 * kGiB, kGiB, 7, EFI_INVALID_PARAMETER},
      {"base not 4 KiB aligned", 1 * kGiB + 0x800, kGiB, kWB, EFI_UNSUPPORTED},
      {"end not 4 KiB aligned", 1 * kGiB, kGiB + 0x10, kWB, EFI_UNSUPPORTED},
      {"base above the address width", 1ull << 36, kGiB, kWB, EFI_UNSUPPORTED},
      {"end above 2^width", 63 * kGiB, 2 * kGiB, kWB, EFI_UNSUPPORTED},
      {"length wrapping the 64-bit space", 1 * kGiB, 0ull - kGiB, kWB, EFI_UNSUPPORTED},
      {"fixed edge off a 16 KiB sub-range", 0x81000, 0x1000, kWB, EFI_UNSUPPORTED},
      {"fixed end off a 4 KiB sub-range", 0xC0000, 0x800, kWB, EFI_UNSUPPORTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StrictMachine m;
    ExpectProbe(m, 36, 0x50A);
    MtrrSettings s = EnabledRecord(kUC);
    s.variables[1] = Pair(0, 2 * kGiB, kWB);
    s.default_type = 0x006;  // not yet enabled: a failure must not enable it either
    const MtrrSettings before = s;
    EXPECT_EQ(MtrrSetMemoryAttribute(m, &s, c.base, c.length, c.type), c.status);
    EXPECT_TRUE(SameBytes(s, before));
  }
}

// The width is probed before the feature flag. With the flag clear no MTRRCAP read is queued, and
// the record must not even gain its enable bits.
TEST(MtrrSetAttributeTest, UnsupportedProcessor) {
  StrictMachine m;
  ExpectAddressWidth(m, 36);
  m.ExpectCpuid(1, 0, {0, 0, 0, 0});
  MtrrSettings s{};
  EXPECT_EQ(MtrrSetMemoryAttribute(m, &s, kGiB, kGiB, kWB), EFI_UNSUPPORTED);
  EXPECT_TRUE(SameBytes(s, MtrrSettings{}));
}

// The end of a range is exclusive, so base + length may equal 2^width. For 4 GiB at width 36 the
// mask is 0xF00000000 plus the valid bit 0x800.
TEST(MtrrSetAttributeTest, EndAtTopOfAddressSpaceIsAccepted) {
  StrictMachine m;
  ExpectProbe(m, 36, 0x50A);
  MtrrSettings s = EnabledRecord(kWB);
  const uint64_t top = 1ull << 36;
  ASSERT_EQ(MtrrSetMemoryAttribute(m, &s, top - 4 * kGiB, 4 * kGiB, kUC), EFI_SUCCESS);
  EXPECT_EQ(s.variables[0].base, (top - 4 * kGiB) | kUC);
  EXPECT_EQ(s.variables[0].mask, 0xF00000800ull);
  EXPECT_EQ(EffectiveMemoryType(s, 10, 36, top - 1), kUC);
  EXPECT_EQ(EffectiveMemoryType(s, 10, 36, top - 4 * kGiB - 1), kWB);
}

// [1 GiB, 2 GiB) is already WB through slot 3. The call still succeeds and sets the enable bits,
// and the MTRR stays in slot 3 instead of being laid out afresh.
TEST(MtrrSetAttributeTest, SameTypeOnlyEnablesTheRecord) {
  StrictMachine m;
  ExpectProbe(m, 36, 0x50A);
  MtrrSettings s{};
  s.default_type = kUC;
  s.variables[3] = Pair(0, 2 * kGiB, kWB);
  MtrrSettings want = s;
  want.default_type |= 0xC00;
  EXPECT_EQ(MtrrSetMemoryAttribute(m, &s, kGiB, kGiB, kWB), EFI_SUCCESS);
  EXPECT_TRUE(SameBytes(s, want));
}

TEST(MtrrSetAttributeTest, LowMegabyteMtrrIsDroppedLeavingOne) {
  // Default UC, 2 GiB of WB from 1 MiB: the optimizer gives {0, 2 GiB, WB} and
  // {0, 1 MiB, UC}; the fixed MTRRs own the low megabyte, so only the first stays.
  StrictMachine m;
  ExpectProbe(m, 36, 0x50A);
  MtrrSettings s = EnabledRecord(kUC);
  ASSERT_EQ(MtrrSetMemoryAttribute(m, &s, kMiB, 2 * kGiB - kMiB, kWB), EFI_SUCCESS);
  EXPECT_EQ(s.variables[0].base, 0u | kWB);
  EXPECT_EQ(s.variables[0].mask, 0xF80000800ull);
  // A mask of 0 lacks the valid bit, so it marks the slot as empty.
  for (uint32_t i = 1; i < 32; ++i) EXPECT_EQ(s.variables[i].mask, 0u) << i;
}

// An MTRR that the new layout still needs keeps its slot, whatever its position in the optimizer's
// result. In direct mode this limits the register writes to the slots that really change.
TEST(MtrrSetAttributeTest, MergeKeepsMatchingSlotsAndFillsEmptyOnes) {
  StrictMachine m;
  ExpectProbe(m, 36, 0x504);
  MtrrSettings s = EnabledRecord(kUC);
  s.variables[2] = Pair(0, 2 * kGiB, kWB);
  s.variables[3] = Pair(0x70000000, 256 * kMiB, kUC);  // no longer needed
  MtrrSettings want = s;
  want.variables[0] = Pair(2 * kGiB, 256 * kMiB, kWB);
  // A freed slot loses its base as well as its mask, which the byte comparison below relies on.
  want.variables[3] = {0, 0};
  // [0x70000000, 2 GiB + 256 MiB) WB: {0, 2 GiB} stays in slot 2, the new block goes to
  // the first empty slot, the UC hole's slot is emptied.
  ASSERT_EQ(MtrrSetMemoryAttribute(m, &s, 0x70000000, 0x20000000, kWB), EFI_SUCCESS);
  EXPECT_TRUE(SameBytes(s, want));
}

// WB at [0, 2 GiB) and at [4 GiB, 8 GiB) with UC between them takes two MTRRs, and a cap of 0x501
// offers one.
TEST(MtrrSetAttributeTest, MoreMtrrsThanTheProcessorHas) {
  StrictMachine m;
  ExpectProbe(m, 36, 0x501);
  MtrrSettings s = EnabledRecord(kUC);
  s.variables[0] = Pair(0, 2 * kGiB, kWB);
  const MtrrSettings before = s;
  EXPECT_EQ(MtrrSetMemoryAttribute(m, &s, 4 * kGiB, 4 * kGiB, kWB), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(SameBytes(s, before));
}

TEST(MtrrSetAttributeTest, MapNeedingMoreThanTheScratchFailsUntouched) {
  // 32 TiB of WB from 1 MiB with 4 KiB UC holes at unaligned places: the third hole
  // leaves a stretch of 120 aligned blocks, more than 16 KiB of graph.
  const PhysicalAddressMasks masks = MasksForWidth(46);
  const MtrrCapabilities caps{true, 10};
  StrictMachine m;  // record mode: no register access
  MtrrSettings s = EnabledRecord(kUC);
  // This variant takes the capabilities and masks as arguments, so no probe is queued. The holes
  // add up in the same record, and each call works on the map the previous ones left.
  ASSERT_EQ(MtrrSetMemoryAttributeFor(m, caps, masks, &s, kMiB, (1ull << 45) - kMiB, kWB),
            EFI_SUCCESS);
  for (uint64_t hole : {0x100000001000ull, 0x080000003000ull}) {
    ASSERT_EQ(MtrrSetMemoryAttributeFor(m, caps, masks, &s, hole, 0x1000, kUC), EFI_SUCCESS);
  }
  const MtrrSettings before = s;
  // 120 blocks make 121 vertices with the end, and the graph takes n * (n + 32) bytes: 121 * 153 =
  // 18513, above the 16384 available. The largest graph that fits has 112 vertices.
  EXPECT_EQ(MtrrSetMemoryAttributeFor(m, caps, masks, &s, 0x040000005000ull, 0x1000, kUC),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_TRUE(SameBytes(s, before));
}

// --- Direct mode ------------------------------------------------------------------------

TEST(MtrrDirectModeTest, BracketsOnlyTheChangedSlotWithTheCacheSequence) {
  // Both starting states are run because interrupts must be enabled at the end only if they were
  // enabled on entry.
  for (const bool interrupts : {true, false}) {
    SCOPED_TRACE(interrupts);
    StrictMachine m;
    ExpectProbe(m, 36, 0x502);
    const MtrrVariablePair kept = Pair(0, 2 * kGiB, kWB);
    // The current pairs are read before the critical section, so the new layout is known, and
    // could still be refused, before caching is turned off.
    m.ExpectReadMsr(0x200, 0);  // slot 0 empty
    m.ExpectReadMsr(0x201, 0);
    m.ExpectReadMsr(0x202, kept.base);
    m.ExpectReadMsr(0x203, kept.mask);
    m.ExpectReadMsr(0x2FF, 0xC00 | kUC);
    // Before the first write.
    m.ExpectInterruptsEnabled(interrupts);
    m.ExpectDisableInterrupts();
    m.ExpectReadCr(ControlRegister::kCr0, 0x60000033 & ~(1u << 30));
    // Sets CD (bit 30) and clears NW (bit 29), which gives 0x40000033. The caches stop filling,
    // and the WBINVD that follows writes back and empties them before any memory type changes.
    m.ExpectWriteCr(ControlRegister::kCr0, (0x60000033 | (1u << 30)) & ~(1u << 29));
    m.ExpectWbinvd();
    m.ExpectReadCr(ControlRegister::kCr4, 0x000006F8);
    // Clearing PGE (bit 7) takes 0x6F8 to 0x678 and flushes global TLB entries, which a reload of
    // CR3 alone would keep.
    m.ExpectWriteCr(ControlRegister::kCr4, 0x00000678);
    m.ExpectReadCr(ControlRegister::kCr3, 0x00123000);
    m.ExpectWriteCr(ControlRegister::kCr3, 0x00123000);
    m.ExpectReadMsr(0x2FF, 0xC00 | kUC);
    // Clears only bit 11, which disables all MTRRs while the pairs are rewritten. The fixed-range
    // enable and the default type stay in place.
    m.ExpectWriteMsr(0x2FF, 0x400 | kUC);
    // Only slot 0 changes; slot 1 keeps {0, 2 GiB, WB}.
    const MtrrVariablePair added = Pair(2 * kGiB, kGiB, kWB);
    m.ExpectWriteMsr(0x200, added.base);
    m.ExpectWriteMsr(0x201, added.mask);
    // After the last write.
    m.ExpectReadMsr(0x2FF, 0x400 | kUC);
    m.ExpectWriteMsr(0x2FF, 0xC00 | kUC);
    m.ExpectReadCr(ControlRegister::kCr3, 0x00123000);
    // Writing CR3 back unchanged flushes the TLB, so that no translation cached before the change
    // keeps an old memory type.
    m.ExpectWriteCr(ControlRegister::kCr3, 0x00123000);
    m.ExpectWbinvd();
    m.ExpectReadCr(ControlRegister::kCr0, 0x60000033);
    // Caching comes back only after the MTRRs are enabled again and the caches are flushed once
    // more. Both CD and NW are cleared.
    m.ExpectWriteCr(ControlRegister::kCr0, 0x00000033);
    // CR4 is not read again: the value saved on entry goes back, which restores PGE.
    m.ExpectWriteCr(ControlRegister::kCr4, 0x000006F8);
    if (interrupts) m.ExpectEnableInterrupts();
    EXPECT_EQ(MtrrSetMemoryAttribute(m, nullptr, 2 * kGiB, kGiB, kWB), EFI_SUCCESS);
  }
}

// The range lies wholly below 1 MiB, so no variable pair is read.
TEST(MtrrDirectModeTest, FixedRowIsReadModifyWritten) {
  StrictMachine m;
  ExpectProbe(m, 36, 0x502);
  m.ExpectInterruptsEnabled(false);
  m.ExpectDisableInterrupts();
  m.ExpectReadCr(ControlRegister::kCr0, 0x33);
  m.ExpectWriteCr(ControlRegister::kCr0, 0x40000033);
  m.ExpectWbinvd();
  m.ExpectReadCr(ControlRegister::kCr4, 0x80);
  m.ExpectWriteCr(ControlRegister::kCr4, 0);
  m.ExpectReadCr(ControlRegister::kCr3, 0x1000);
  m.ExpectWriteCr(ControlRegister::kCr3, 0x1000);
  m.ExpectReadMsr(0x2FF, 0xC06);
  m.ExpectWriteMsr(0x2FF, 0x406);
  // The row is read inside the critical section. Only bytes 2 and 3, for 0xC2000 and 0xC3000, go
  // from 06 to 05, and the other six are written back as read.
  m.ExpectReadMsr(0x268, 0x0606060606060606ull);
  m.ExpectWriteMsr(0x268, 0x0606060605050606ull);
  m.ExpectReadMsr(0x2FF, 0x406);
  m.ExpectWriteMsr(0x2FF, 0xC06);
  m.ExpectReadCr(ControlRegister::kCr3, 0x1000);
  m.ExpectWriteCr(ControlRegister::kCr3, 0x1000);
  m.ExpectWbinvd();
  m.ExpectReadCr(ControlRegister::kCr0, 0x40000033);
  m.ExpectWriteCr(ControlRegister::kCr0, 0x33);
  m.ExpectWriteCr(ControlRegister::kCr4, 0x80);
  EXPECT_EQ(MtrrSetMemoryAttribute(m, nullptr, 0xC2000, 0x2000, kWP), EFI_SUCCESS);
}

// [1 GiB, 2 GiB) is already WB and 0xC00 shows the MTRRs enabled, so the call ends after its
// reads, without entering the critical section or writing a register.
TEST(MtrrDirectModeTest, NothingToChangeTouchesNoRegister) {
  StrictMachine m;
  ExpectProbe(m, 36, 0x501);
  const MtrrVariablePair wb = Pair(0, 2 * kGiB, kWB);
  m.ExpectReadMsr(0x200, wb.base);
  m.ExpectReadMsr(0x201, wb.mask);
  m.ExpectReadMsr(0x2FF, 0xC00);
  EXPECT_EQ(MtrrSetMemoryAttribute(m, nullptr, kGiB, kGiB, kWB), EFI_SUCCESS);
}

}  // namespace
}  // namespace pei
