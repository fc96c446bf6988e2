/*
 * Drives the caching plan against a scripted machine and checks the MTRR record it produces. A
 * test lays a HOB list in fake RAM, then queues the machine accesses in the order the plan makes
 * them: the HOB list service, the processor's capabilities and current MTRRs, the address width,
 * and one probe group per calculator call. The number of probe groups is therefore itself a check
 * on how many ranges the plan applies. Results are judged mostly through EffectiveMemoryType, the
 * type an address ends up with, so that the tests do not depend on which slot the calculator
 * picks.
 */
#include "module/caching/caching_plan.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "module/platform/pei_access.h"
#include "testing/mtrr_reference.h"
#include "testing/strict_machine.h"

namespace pei {
namespace {

using testing::EffectiveMemoryType;
using testing::kAnyArg;
using testing::StrictMachine;

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kGiB = 1ull << 30;
constexpr uint32_t kHobBase = 0x00200000;
// With 36 address bits the address space ends at 64 GiB, the top used in the ranges below.
constexpr uint32_t kWidth = 36;

struct Descriptor {
  uint64_t physical_start, cpu_start, size;
};

// Encodes a range as a base/mask register pair. The length must be a power of two and the base a
// multiple of it, or the mask does not describe the range. For 2 GiB the address part of the mask
// is 0xF80000000.
MtrrVariablePair Pair(uint64_t base, uint64_t length, uint32_t type) {
  const uint64_t valid = ((1ull << kWidth) - 1) & ~0xFFFull;
  return {base | type, (~(length - 1) & valid) | kMtrrMaskValid};
}

// Records what the plan hands to the platform; every other access is strict.
class PlanMachine : public StrictMachine {
 public:
  // One entry per call, holding a copy of the bytes, so a test can check the number of calls, the
  // size and the content.
  std::vector<std::vector<uint8_t>> recorded;

 protected:
  void DoRecordMtrrSettings(const void* record, uint32_t size) override {
    const auto* p = static_cast<const uint8_t*>(record);
    recorded.emplace_back(p, p + size);
  }
};

// Holds the scripted machine and the helpers that queue its accesses. Call ExpectHobList,
// ExpectProcessor and ExpectApplications in that order, which is the order of the accesses in
// ComputeCachingPlan.
class CachingPlanTest : public ::testing::Test {
 protected:
  CachingPlanTest() { m_.AddRam(kHobBase, 0x1000); }

  // An SMRAM reserve HOB, first in the list, whose count field says `count` and whose
  // data holds `descriptors`; a shorter `data_length` leaves the later ones outside it.
  void AddSmramHob(const std::vector<Descriptor>& descriptors, uint32_t count,
                   int data_length = -1) {
    // A negative data_length stands for data that holds the whole descriptor list.
    const uint32_t length =
        data_length >= 0 ? static_cast<uint32_t>(data_length)
                         : kSmramDescriptorsOffset + kSmramDescriptorSize * descriptors.size();
    m_.Poke16(kHobBase, kHobTypeGuidExtension);
    // The HOB length covers the 24 bytes of header and GUID as well as the data; one descriptor
    // gives 24 + 8 + 32 = 64.
    m_.Poke16(kHobBase + 2, static_cast<uint16_t>(24 + length));
    m_.PokeGuid(kHobBase + 8, kSmramMemoryReserveHobGuid);
    m_.Poke32(kHobBase + 24, count);
    // Descriptors beyond data_length are written too, so that reading past the HOB's end would
    // find a plausible descriptor and change the result.
    for (size_t i = 0; i < descriptors.size(); ++i) {
      const uint32_t d = kHobBase + 24 + 8 + 32 * static_cast<uint32_t>(i);
      m_.Poke64(d, descriptors[i].physical_start);
      m_.Poke64(d + 8, descriptors[i].cpu_start);
      m_.Poke64(d + 16, descriptors[i].size);
      m_.Poke64(d + 24, 0x1A);
    }
  }
  void AddEmptyList() {
    m_.Poke16(kHobBase, kHobTypeEndOfList);
    m_.Poke16(kHobBase + 2, 8);
  }
  // The service hands the list back through a pointer argument, so the scripted reply stores
  // kHobBase at the address in a[1].
  void ExpectHobList() {
    m_.ExpectService(
        PeiServiceSlot::kGetHobList, {kAnyArg}, EFI_SUCCESS,
        [](StrictMachine& f, const std::vector<uint32_t>& a) { f.Poke32(a[1], kHobBase); });
  }
  // MTRRCAP `cap` and the current MTRRs, then the address width.
  void ExpectProcessor(uint64_t cap, const MtrrSettings& current) {
    m_.ExpectCpuid(1, 0, {0, 0, 0, 1u << 12});
    m_.ExpectReadMsr(0xFE, cap);
    // The fixed MTRRs are read although the plan does not change them, because they are copied
    // into the merged record.
    for (uint32_t row = 0; row < kMtrrFixedCount; ++row) {
      m_.ExpectReadMsr(kMtrrFixedTable[row].msr, current.fixed[row]);
    }
    // Slot i uses MSRs 0x200 + 2i for the base and 0x201 + 2i for the mask, so slot 3 is 0x206 and
    // 0x207.
    for (uint32_t i = 0; i < (cap & 0xFF) && i < 32; ++i) {
      m_.ExpectReadMsr(0x200 + 2 * i, current.variables[i].base);
      m_.ExpectReadMsr(0x201 + 2 * i, current.variables[i].mask);
    }
    m_.ExpectReadMsr(0x2FF, current.default_type);
    m_.ExpectCpuid(0x80000000, 0, {0x80000008, 0, 0, 0});
    m_.ExpectCpuid(0x80000008, 0, {kWidth, 0, 0, 0});
  }
  // Each set-memory-attribute call of the plan probes the processor itself: the
  // address width, then the support test.
  void ExpectApplications(uint64_t cap, int calls) {
    // The calculator works on a record here, so these probes are the machine accesses of a call;
    // no MTRR is read or written.
    for (int i = 0; i < calls; ++i) {
      m_.ExpectCpuid(0x80000000, 0, {0x80000008, 0, 0, 0});
      m_.ExpectCpuid(0x80000008, 0, {kWidth, 0, 0, 0});
      m_.ExpectCpuid(1, 0, {0, 0, 0, 1u << 12});
      m_.ExpectReadMsr(0xFE, cap);
    }
  }

  PlanMachine m_;
};

TEST_F(CachingPlanTest, SmramRangeFromDescriptorsAboveOneMegabyte) {
  struct Case {
    const char* name;
    std::vector<Descriptor> descriptors;
    uint32_t count;
    int data_length;
    SmramRange want;
  };
  // The cut cases follow from the room computed from the data length: 40 bytes give (40 - 8) / 32
  // = 1 descriptor, so a count of 1000 becomes 1, and 71 bytes still give 63 / 32 = 1. Two bytes
  // cannot hold the count itself, so nothing is read.
  const std::vector<Case> cases = {
      {"legacy and TSEG: only TSEG counts",
       {{0xA0000, 0xA0000, 8 * kMiB}, {0x7F000000, 0x7F000000, 8 * kMiB}},
       2,
       -1,
       {0x7F000000, 8 * kMiB}},
      {"a start of exactly 1 MiB does not count",
       {{kMiB, kMiB, kMiB}, {0x7F800000, 0x7F800000, 4 * kMiB}},
       2,
       -1,
       {0x7F800000, 4 * kMiB}},
      {"lowest processor start, summed sizes",
       {{0x7F400000, 0x7F400000, 4 * kMiB}, {0x7F000000, 0x7F000000, 4 * kMiB}},
       2,
       -1,
       {0x7F000000, 8 * kMiB}},
      {"count beyond the HOB: only the descriptors inside it",
       {{0x7F000000, 0x7F000000, 8 * kMiB}, {0x10000000, 0x10000000, 8 * kMiB}},
       1000,
       8 + 32,
       {0x7F000000, 8 * kMiB}},
      {"descriptor cut by the HOB's end is not read",
       {{0x7F000000, 0x7F000000, 8 * kMiB}, {0x10000000, 0x10000000, 8 * kMiB}},
       2,
       8 + 32 + 31,
       {0x7F000000, 8 * kMiB}},
      {"no descriptor above 1 MiB", {{0xA0000, 0xA0000, 128 * 1024}}, 1, -1, {0, 0}},
      {"data too short for the count", {}, 0, 2, {0, 0}},
      {"sizes overflowing 64 bits saturate",
       {{0x7F000000, 0x7F000000, ~0ull - 4}, {0x7F800000, 0x7F800000, 8 * kMiB}},
       2,
       -1,
       {0x7F000000, ~0ull}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AddSmramHob(c.descriptors, c.count, c.data_length);
    ExpectHobList();
    const SmramRange got = FindSmramRange(m_);
    EXPECT_EQ(got.base, c.want.base);
    EXPECT_EQ(got.size, c.want.size);
    // Checking the script after each case keeps an unused expectation from leaking into the next
    // one.
    m_.Verify();
  }
}

TEST_F(CachingPlanTest, NoSmramHob) {
  AddEmptyList();
  ExpectHobList();
  const SmramRange got = FindSmramRange(m_);
  EXPECT_EQ(got.base, 0u);
  EXPECT_EQ(got.size, 0u);
}

TEST_F(CachingPlanTest, SmramBecomesWriteBackAndOnlyVariablePairsChange) {
  AddSmramHob({{0xA0000, 0xA0000, 128 * 1024}, {0x7F000000, 0x7F000000, 8 * kMiB}}, 2);
  ExpectHobList();
  MtrrSettings current{};
  // Each row gets a different value, so swapped or repeated rows would show in the comparison.
  for (uint32_t row = 0; row < kMtrrFixedCount; ++row)
    current.fixed[row] = 0x0505050506060600 + row;
  current.default_type = 0xC00 | kMtrrUncacheable;
  current.variables[0] = Pair(0, 2 * kGiB, kMtrrWriteBack);
  current.variables[1] = Pair(0x7F000000, 16 * kMiB, kMtrrUncacheable);  // now SMRAM half of it
  ExpectProcessor(0x50A, current);
  // The uncacheable MTRR ends at 2 GiB, where the uncacheable default begins, so the two merge
  // into one range and the map has two entries before the SMRAM is added.
  ExpectApplications(0x50A, 3);  // [1 MiB, TSEG) WB, [TSEG, 64 GiB) UC, SMRAM WB

  MtrrSettings merged;
  // The fill pattern makes any field that the plan leaves unwritten visible.
  std::memset(&merged, 0xAB, sizeof merged);
  EXPECT_EQ(ComputeCachingPlan(m_, &merged), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(merged.fixed, current.fixed, sizeof current.fixed), 0);
  EXPECT_EQ(merged.default_type, current.default_type);
  // The addresses sit on both sides of each edge: the SMRAM start at 0x7F000000, its end 8 MiB
  // later, and the old write-back end at 2 GiB.
  for (const auto& [address, type] :
       std::vector<std::pair<uint64_t, uint32_t>>{{kMiB, kMtrrWriteBack},
                                                  {0x7EFFF000, kMtrrWriteBack},
                                                  {0x7F000000, kMtrrWriteBack},
                                                  {0x7F7FF000, kMtrrWriteBack},
                                                  {0x7F800000, kMtrrUncacheable},
                                                  {0x7FFFF000, kMtrrUncacheable},
                                                  {2 * kGiB, kMtrrUncacheable}}) {
    EXPECT_EQ(EffectiveMemoryType(merged, 10, kWidth, address), type) << std::hex << address;
  }
}

TEST_F(CachingPlanTest, LowMegabyteIsLeftToTheFixedMtrrs) {
  // A UC MTRR at 256 KiB splits the list below 1 MiB on an edge that no fixed
  // sub-range has; the entries there are skipped and [0x41000, 2 GiB) is applied
  // as [1 MiB, 2 GiB).
  AddEmptyList();
  ExpectHobList();
  MtrrSettings current{};
  current.default_type = 0xC00 | kMtrrUncacheable;
  current.variables[0] = Pair(0, 2 * kGiB, kMtrrWriteBack);
  current.variables[1] = Pair(0x40000, 0x1000, kMtrrUncacheable);
  ExpectProcessor(0x50A, current);
  ExpectApplications(0x50A, 2);  // [1 MiB, 2 GiB) WB, [2 GiB, 64 GiB) UC
  MtrrSettings merged{};
  EXPECT_EQ(ComputeCachingPlan(m_, &merged), EFI_SUCCESS);
  // One 2 GiB MTRR from address 0 is enough, since the calculator drops the uncacheable entry for
  // [0, 1 MiB) that would go with it. The second call asks for the type already in effect and
  // changes no slot.
  EXPECT_EQ(merged.variables[0].base, current.variables[0].base);
  EXPECT_EQ(merged.variables[0].mask, current.variables[0].mask);
  for (uint32_t i = 1; i < kMtrrVariableSlots; ++i) EXPECT_EQ(merged.variables[i].mask, 0u) << i;
  EXPECT_EQ(EffectiveMemoryType(merged, 10, kWidth, kMiB), kMtrrWriteBack);
}

TEST_F(CachingPlanTest, HighWriteBackEndIsHalvedUntilItFits) {
  // SMRAM [4 GiB, 64 GiB) stands in for a large WB range above 4 GiB.
  struct Case {
    const char* name;
    uint64_t cap;
    bool low_wb;  // {0, 2 GiB, WB} already uses one MTRR
    EfiStatus status;
    uint64_t wb_end;  // 0: none of the high range is WB
    int attempts;     // of the high range: ends 64, 32, 16, 8 GiB
  };
  // [4 GiB, 32 GiB) fits two MTRRs as write-back [0, 32 GiB) with uncacheable [0, 4 GiB) over it,
  // while [4 GiB, 8 GiB) is a single aligned block. In the last case the low range is applied
  // first and takes the one MTRR.
  const std::vector<Case> cases = {
      {"three MTRRs: the whole range", 0x503, false, EFI_SUCCESS, 64 * kGiB, 1},
      {"two MTRRs: [4 GiB, 32 GiB)", 0x502, false, EFI_SUCCESS, 32 * kGiB, 2},
      {"one MTRR: [4 GiB, 8 GiB)", 0x501, false, EFI_SUCCESS, 8 * kGiB, 4},
      {"none free: stops at 4 GiB with the failure", 0x501, true, EFI_OUT_OF_RESOURCES, 0, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AddSmramHob({{4 * kGiB, 4 * kGiB, 60 * kGiB}}, 1);
    ExpectHobList();
    MtrrSettings current{};
    current.default_type = 0xC00 | kMtrrUncacheable;
    if (c.low_wb) current.variables[0] = Pair(0, 2 * kGiB, kMtrrWriteBack);
    ExpectProcessor(c.cap, current);
    // The low ranges come first: [1 MiB, 64 GiB) as one call, or two when write-back memory splits
    // it at 2 GiB. The attempts on the high range follow.
    ExpectApplications(c.cap, (c.low_wb ? 2 : 1) + c.attempts);
    MtrrSettings merged{};
    EXPECT_EQ(ComputeCachingPlan(m_, &merged), c.status);
    const uint32_t count = static_cast<uint32_t>(c.cap & 0xFF);
    if (c.wb_end != 0) {
      EXPECT_EQ(EffectiveMemoryType(merged, count, kWidth, 4 * kGiB), kMtrrWriteBack);
      EXPECT_EQ(EffectiveMemoryType(merged, count, kWidth, c.wb_end - 0x1000), kMtrrWriteBack);
    } else {
      EXPECT_EQ(EffectiveMemoryType(merged, count, kWidth, 4 * kGiB), kMtrrUncacheable);
    }
    // The first address past the accepted end must have the default type; with no accepted end, 8
    // GiB is sampled instead.
    if (c.wb_end < 64 * kGiB) {
      EXPECT_EQ(EffectiveMemoryType(merged, count, kWidth, c.wb_end == 0 ? 8 * kGiB : c.wb_end),
                kMtrrUncacheable);
    }
    EXPECT_EQ(EffectiveMemoryType(merged, count, kWidth, 2 * kGiB - 0x1000),
              c.low_wb ? kMtrrWriteBack : kMtrrUncacheable);
    m_.Verify();
  }
}

TEST_F(CachingPlanTest, HighSmramEndingBeyondThe64BitSpaceSetsNothing) {
  // Its end would wrap to 12 GiB and make [4 GiB, 12 GiB) write-back.
  AddSmramHob({{16 * kGiB, 16 * kGiB, 0ull - 4 * kGiB}}, 1);
  ExpectHobList();
  MtrrSettings current{};
  current.default_type = 0xC00 | kMtrrUncacheable;
  ExpectProcessor(0x50A, current);
  // [1 MiB, 64 GiB) UC, then the ends 2^64 - 1, 2^63 - 1, ..., 2^33 - 1.
  ExpectApplications(0x50A, 1 + 32);
  MtrrSettings merged{};
  // Each of these ends has its low 12 bits set, so each attempt is refused, and the status of the
  // last one is returned.
  EXPECT_EQ(ComputeCachingPlan(m_, &merged), EFI_UNSUPPORTED);
  for (const MtrrVariablePair& p : merged.variables) EXPECT_EQ(p.mask, 0u);
  EXPECT_EQ(EffectiveMemoryType(merged, 10, kWidth, 4 * kGiB), kMtrrUncacheable);
}

TEST_F(CachingPlanTest, LowSmramRunningPastThe64BitSpaceIsRefused) {
  // A processor start below 1 MiB with the saturated size: cut to start at 1 MiB, the
  // range still runs past 2^64 and the calculator refuses it.
  AddSmramHob({{0x7F000000, 0x80000, ~0ull}}, 1);
  ExpectHobList();
  MtrrSettings current{};
  current.default_type = 0xC00 | kMtrrUncacheable;
  ExpectProcessor(0x50A, current);
  ExpectApplications(0x50A, 2);  // [1 MiB, 64 GiB) UC, then the SMRAM
  MtrrSettings merged{};
  // The length becomes 2^64 - 1 - 0x80000; added to 1 MiB it wraps, which the calculator detects
  // as an end below the base. The SMRAM is the last list entry, so its status is the plan's.
  EXPECT_EQ(ComputeCachingPlan(m_, &merged), EFI_UNSUPPORTED);
  for (const MtrrVariablePair& p : merged.variables) EXPECT_EQ(p.mask, 0u);
}

TEST_F(CachingPlanTest, WithoutMtrrSupportTheRecordStaysEmpty) {
  AddSmramHob({{0x7F000000, 0x7F000000, 8 * kMiB}}, 1);
  ExpectHobList();
  m_.ExpectCpuid(1, 0, {0, 0, 0, 0});
  // The highest extended leaf is below 0x80000008, so the width leaf is not queried and the
  // default width of 36 applies. No MSR access is scripted, as none may happen without MTRR
  // support.
  m_.ExpectCpuid(0x80000000, 0, {0x80000004, 0, 0, 0});
  // Each call probes again: [1 MiB, 64 GiB) of type 0, then the SMRAM.
  for (int call = 0; call < 2; ++call) {
    m_.ExpectCpuid(0x80000000, 0, {0x80000004, 0, 0, 0});
    m_.ExpectCpuid(1, 0, {0, 0, 0, 0});
  }
  MtrrSettings merged;
  std::memset(&merged, 0xAB, sizeof merged);
  EXPECT_EQ(ComputeCachingPlan(m_, &merged), EFI_UNSUPPORTED);
  const MtrrSettings zero{};
  EXPECT_EQ(std::memcmp(&merged, &zero, sizeof zero), 0);
}

TEST_F(CachingPlanTest, RunHandsTheMergedRecordToThePlatformOnce) {
  AddEmptyList();
  ExpectHobList();
  MtrrSettings current{};
  current.default_type = 0xC06;
  current.variables[0] = Pair(0xC0000000, kGiB, kMtrrUncacheable);
  ExpectProcessor(0x502, current);
  // The default type is write-back, so the first and last calls find their ranges already right
  // and succeed without using an MTRR. The high range therefore needs a single attempt.
  ExpectApplications(0x502, 3);  // [1 MiB, 3 GiB) WB, [3 GiB, 4 GiB) UC, [4 GiB, 64 GiB) WB
  EXPECT_EQ(RunCachingPlan(m_), EFI_SUCCESS);
  ASSERT_EQ(m_.recorded.size(), 1u);
  ASSERT_EQ(m_.recorded[0].size(), sizeof(MtrrSettings));
  MtrrSettings got;
  std::memcpy(&got, m_.recorded[0].data(), sizeof got);
  EXPECT_EQ(got.default_type, 0xC06u);
  EXPECT_EQ(EffectiveMemoryType(got, 2, kWidth, 0xC0000000), kMtrrUncacheable);
  EXPECT_EQ(EffectiveMemoryType(got, 2, kWidth, 0xBFFFF000), kMtrrWriteBack);
  EXPECT_EQ(EffectiveMemoryType(got, 2, kWidth, 4 * kGiB), kMtrrWriteBack);
}

}  // namespace
}  // namespace pei
