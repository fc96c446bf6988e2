#include "module/caching/mtrr_optimizer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "testing/mtrr_reference.h"

namespace pei {
namespace {

using testing::EffectiveMemoryType;

constexpr uint64_t kKiB = 1ull << 10;
constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kGiB = 1ull << 30;
constexpr uint32_t kUC = kMtrrUncacheable, kWT = kMtrrWriteThrough, kWB = kMtrrWriteBack;

struct Result {
  EfiStatus status;
  uint32_t scratch_size;
  std::vector<MemoryRange> mtrrs;
};

Result Optimize(uint32_t default_type, uint32_t width, std::vector<MemoryRange> map,
                uint32_t capacity = 32, uint32_t scratch_size = kMtrrScratchSize) {
  alignas(8) static uint8_t scratch[kMtrrScratchSize];
  std::vector<MemoryRange> mtrrs(capacity + 4, MemoryRange{0xEEEE, 0xEEEE, 0xEE});
  uint32_t count = 0;
  Result r;
  r.scratch_size = scratch_size;
  r.status = MtrrSetMemoryRanges(default_type, 1ull << (width - 1), map.data(),
                                 static_cast<uint32_t>(map.size()), scratch, &r.scratch_size,
                                 mtrrs.data(), capacity, &count);
  // Nothing is stored beyond the capacity.
  for (uint32_t i = capacity; i < mtrrs.size(); ++i) EXPECT_EQ(mtrrs[i].type, 0xEEu) << i;
  mtrrs.resize(count);
  r.mtrrs = mtrrs;
  return r;
}

// Every MTRR is a naturally aligned power of two, and together they give each range of
// the map its type at its first byte, its last byte and its middle.
void ExpectReproduces(uint32_t default_type, uint32_t width, const std::vector<MemoryRange>& map,
                      const std::vector<MemoryRange>& mtrrs) {
  ASSERT_LE(mtrrs.size(), 32u);
  MtrrSettings s{};
  s.default_type = 0x800 | default_type;  // fixed ranges off: variable MTRRs rule 1 MiB too
  const uint64_t valid = ((1ull << width) - 1) & ~0xFFFull;
  for (size_t i = 0; i < mtrrs.size(); ++i) {
    const MemoryRange& t = mtrrs[i];
    ASSERT_NE(t.length, 0u);
    EXPECT_EQ(t.length & (t.length - 1), 0u) << "length of MTRR " << i;
    EXPECT_EQ(t.base & (t.length - 1), 0u) << "alignment of MTRR " << i;
    s.variables[i] = {t.base | t.type, (~(t.length - 1) & valid) | 0x800};
  }
  for (const MemoryRange& r : map) {
    for (uint64_t a : {r.base, r.base + r.length / 2, r.base + r.length - 1}) {
      EXPECT_EQ(EffectiveMemoryType(s, 32, width, a & ~0xFFFull), r.type) << std::hex << a;
    }
  }
}

TEST(MtrrOptimizerTest, LowMegabyteUcAndTwoGigabytesWb) {
  const std::vector<MemoryRange> map = {
      {0, kMiB, kUC}, {kMiB, 2 * kGiB - kMiB, kWB}, {2 * kGiB, 62 * kGiB, kUC}};
  const Result r = Optimize(kUC, 36, map);
  ASSERT_EQ(r.status, EFI_SUCCESS);
  ASSERT_EQ(r.mtrrs.size(), 2u);
  EXPECT_EQ(r.mtrrs[0].base, 0u);
  EXPECT_EQ(r.mtrrs[0].length, 2 * kGiB);
  EXPECT_EQ(r.mtrrs[0].type, kWB);
  EXPECT_EQ(r.mtrrs[1].base, 0u);
  EXPECT_EQ(r.mtrrs[1].length, kMiB);
  EXPECT_EQ(r.mtrrs[1].type, kUC);
}

TEST(MtrrOptimizerTest, MapOfTheDefaultTypeNeedsNoMtrr) {
  for (const uint32_t type : {kUC, kWB}) {
    const Result r = Optimize(type, 39, {{0, kGiB, type}, {kGiB, (1ull << 39) - kGiB, type}});
    EXPECT_EQ(r.status, EFI_SUCCESS);
    EXPECT_TRUE(r.mtrrs.empty());
  }
}

// A map of a 63-bit address space ends at 2^63, whose alignment is 2^63: the direct
// cover stops there.
TEST(MtrrOptimizerTest, MapEndingAtTwoToThe63StopsAtTheTop) {
  const uint64_t half = 1ull << 62;
  const Result r = Optimize(kUC, 63, {{0, half, kUC}, {half, half, kWB}});
  ASSERT_EQ(r.status, EFI_SUCCESS);
  ASSERT_EQ(r.mtrrs.size(), 1u);
  EXPECT_EQ(r.mtrrs[0].base, half);
  EXPECT_EQ(r.mtrrs[0].length, half);
  EXPECT_EQ(r.mtrrs[0].type, kWB);
  const Result d = Optimize(kWB, 63, {{0, kMiB, kWB}, {kMiB, 2 * half - kMiB, kWB}});
  EXPECT_EQ(d.status, EFI_SUCCESS);
  EXPECT_TRUE(d.mtrrs.empty());
}

TEST(MtrrOptimizerTest, ChoosesSubtractiveCoverWhereItIsShorter) {
  struct Case {
    const char* name;
    uint32_t default_type;
    std::vector<MemoryRange> map;
    size_t mtrrs;
  };
  const std::vector<Case> cases = {
      {"UC hole in WB",
       kUC,
       {{0, kGiB, kWB},
        {kGiB, 4 * kKiB, kUC},
        {kGiB + 4 * kKiB, kGiB - 4 * kKiB, kWB},
        {2 * kGiB, 62 * kGiB, kUC}},
       2},
      {"WB below 4 GiB less the MMIO hole, default WB",
       kWB,
       {{0, 3 * kGiB, kWB}, {3 * kGiB, kGiB, kUC}, {4 * kGiB, 60 * kGiB, kWB}},
       1},
      {"WT and UC inside WB",
       kUC,
       {{0, kGiB, kWB},
        {kGiB, 16 * kMiB, kWT},
        {kGiB + 16 * kMiB, 16 * kMiB, kUC},
        {kGiB + 32 * kMiB, kGiB - 32 * kMiB, kWB},
        {2 * kGiB, 62 * kGiB, kUC}},
       3},
      {"odd-sized WB end",
       kUC,
       {{0, 0x7F800000, kWB}, {0x7F800000, (1ull << 36) - 0x7F800000, kUC}},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = Optimize(c.default_type, 36, c.map);
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(r.mtrrs.size(), c.mtrrs);
    ExpectReproduces(c.default_type, 36, c.map, r.mtrrs);
  }
}

TEST(MtrrOptimizerTest, EqualPathsResolveByTheTieRules) {
  // {0, 16 KiB, WB} over {4 KiB, 4 KiB, UC} and the two positive blocks both cost two
  // MTRRs; the tie rules of the shortest path pick the positive blocks, highest first.
  const Result r = Optimize(kUC, 36,
                            {{0, 4 * kKiB, kWB},
                             {4 * kKiB, 4 * kKiB, kUC},
                             {8 * kKiB, 8 * kKiB, kWB},
                             {16 * kKiB, (1ull << 36) - 16 * kKiB, kUC}});
  ASSERT_EQ(r.status, EFI_SUCCESS);
  ASSERT_EQ(r.mtrrs.size(), 2u);
  EXPECT_EQ(r.mtrrs[0].base, 8 * kKiB);
  EXPECT_EQ(r.mtrrs[0].length, 8 * kKiB);
  EXPECT_EQ(r.mtrrs[0].type, kWB);
  EXPECT_EQ(r.mtrrs[1].base, 0u);
  EXPECT_EQ(r.mtrrs[1].length, 4 * kKiB);
  EXPECT_EQ(r.mtrrs[1].type, kWB);
}

TEST(MtrrOptimizerTest, GraphLayoutInTheScratch) {
  // WB [0, 28 KiB) and UC up to 64 KiB, default UC: vertices at 0, 16, 24, 28 and
  // 32 KiB and the end at 64 KiB, then the 6 x 6 weight matrix.
  const MemoryRange map[] = {{0, 28 * kKiB, kWB}, {28 * kKiB, 36 * kKiB, kUC}};
  alignas(8) uint8_t scratch[1024];
  std::memset(scratch, 0xAA, sizeof scratch);
  uint32_t scratch_size = sizeof scratch;
  MemoryRange mtrrs[4];
  uint32_t count = 0;
  ASSERT_EQ(MtrrCalculateMtrrs(kUC, 1ull << 35, map, 2, scratch, &scratch_size, mtrrs, 4, &count),
            EFI_SUCCESS);
  EXPECT_EQ(scratch_size, sizeof scratch);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(mtrrs[0].base, 0u);
  EXPECT_EQ(mtrrs[0].length, 32 * kKiB);
  EXPECT_EQ(mtrrs[0].type, kWB);
  EXPECT_EQ(mtrrs[1].base, 28 * kKiB);
  EXPECT_EQ(mtrrs[1].length, 4 * kKiB);
  EXPECT_EQ(mtrrs[1].type, kUC);

  auto u64 = [&](size_t offset) {
    uint64_t v;
    std::memcpy(&v, scratch + offset, sizeof v);
    return v;
  };
  auto u32 = [&](size_t offset) {
    uint32_t v;
    std::memcpy(&v, scratch + offset, sizeof v);
    return v;
  };
  auto u16 = [&](size_t offset) {
    uint16_t v;
    std::memcpy(&v, scratch + offset, sizeof v);
    return v;
  };
  struct Vertex {
    uint64_t address, alignment, length;
    uint32_t type;
    uint8_t visited, weight;
    uint16_t previous;
  };
  // Vertex 3 is reached from vertex 4 through the byte below the diagonal, M(4, 3),
  // after vertex 4 was visited; the path to the end does not use it.
  const Vertex want[] = {{0, 1ull << 35, 16 * kKiB, kWB, 0, 0, 0},
                         {16 * kKiB, 16 * kKiB, 8 * kKiB, kWB, 1, 1, 0},
                         {24 * kKiB, 8 * kKiB, 4 * kKiB, kWB, 1, 2, 1},
                         {28 * kKiB, 4 * kKiB, 4 * kKiB, kUC, 0, 3, 4},
                         {32 * kKiB, 32 * kKiB, 32 * kKiB, kUC, 1, 2, 0},
                         {64 * kKiB, 0, 0, 0, 1, 2, 4}};
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    const size_t v = 32 * i;
    EXPECT_EQ(u64(v), want[i].address);
    EXPECT_EQ(u64(v + 8), want[i].alignment);
    EXPECT_EQ(u64(v + 16), want[i].length);
    EXPECT_EQ(u32(v + 24), want[i].type);
    EXPECT_EQ(scratch[v + 28], want[i].visited);
    EXPECT_EQ(scratch[v + 29], want[i].weight);
    EXPECT_EQ(u16(v + 30), want[i].previous);
  }
  // M(x, y) at byte x * 6 + y, O(x, y) at byte y * 6 + x.
  const uint8_t* w = scratch + 6 * 32;
  const uint8_t kNo = kMtrrNoEdge;
  const uint8_t matrix[6][6] = {{0, 1, kNo, kNo, 2, 3}, {0, 0, 1, kNo, 2, kNo},
                                {0, 0, 0, 1, 2, kNo},   {0, 0, 0, 0, 0, kNo},
                                {0, 0, 0, 1, 0, 0},     {0, 0, 0, 0, 1, 0}};
  for (size_t x = 0; x < 6; ++x) {
    for (size_t y = 0; y < 6; ++y) EXPECT_EQ(w[x * 6 + y], matrix[x][y]) << x << "," << y;
  }
  EXPECT_EQ(scratch[6 * (6 + 32)], 0xAA);  // nothing beyond the requirement
}

TEST(MtrrOptimizerTest, MoreMtrrsThanCapacityStopsBeforeStoringTheExcess) {
  // Eight separate WB blocks with UC between them need eight MTRRs.
  std::vector<MemoryRange> map;
  for (uint64_t i = 0; i < 8; ++i) {
    map.push_back({2 * i * kGiB, kGiB, kWB});
    map.push_back({(2 * i + 1) * kGiB, kGiB, kUC});
  }
  map.push_back({16 * kGiB, 48 * kGiB, kUC});
  EXPECT_EQ(Optimize(kUC, 36, map, 8).status, EFI_SUCCESS);
  const Result r = Optimize(kUC, 36, map, 7);
  EXPECT_EQ(r.status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(r.mtrrs.size(), 7u);
}

TEST(MtrrOptimizerTest, ScratchShortfallReportsTheLargestRequirement) {
  // The stretch [0, 1 GiB) splits into 19 aligned blocks, 20 vertices with its end:
  // 20 * (20 + 32) bytes. The stretch [1 GiB, 1 GiB + 8 KiB) above it needs only
  // 3 * (3 + 32) and must not lower the figure, whether it fits or not.
  const std::vector<MemoryRange> map = {{0, 4 * kKiB, kWB},
                                        {4 * kKiB, 4 * kKiB, kUC},
                                        {8 * kKiB, 8 * kKiB, kWB},
                                        {16 * kKiB, kGiB - 16 * kKiB, kUC},
                                        {kGiB, 4 * kKiB, kWB},
                                        {kGiB + 4 * kKiB, 4 * kKiB, kUC},
                                        {kGiB + 8 * kKiB, kGiB - 8 * kKiB, kMtrrWriteProtected},
                                        {2 * kGiB, 62 * kGiB, kUC}};
  for (const uint32_t size : {100u, 1000u}) {
    SCOPED_TRACE(size);
    const Result small = Optimize(kUC, 36, map, 32, size);
    EXPECT_EQ(small.status, EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(small.scratch_size, 20u * (20 + 32));
  }
  const Result enough = Optimize(kUC, 36, map, 32, 20 * (20 + 32));
  ASSERT_EQ(enough.status, EFI_SUCCESS);
  ExpectReproduces(kUC, 36, map, enough.mtrrs);
}

}  // namespace
}  // namespace pei
