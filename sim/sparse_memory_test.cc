#include "sim/sparse_memory.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace sim {
namespace {

constexpr uint32_t kPage = SparseMemory::kPageSize;

std::vector<uint8_t> Bytes(const SparseMemory& m, uint32_t a, uint32_t n) {
  std::vector<uint8_t> out(n);
  m.Read(a, out.data(), n);
  return out;
}

std::vector<uint8_t> Random(uint32_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (uint8_t& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

TEST(SparseMemory, UntouchedMemoryReadsZeroAndCostsNothing) {
  SparseMemory m;
  EXPECT_EQ(Bytes(m, 0xFFFFF000, kPage), std::vector<uint8_t>(kPage, 0));
  EXPECT_EQ(m.Get(0x12345678), 0);
  EXPECT_EQ(m.pages_held(), 0u);
}

TEST(SparseMemory, WritesLandAcrossPagesAndOnlyTouchedPagesAreHeld) {
  SparseMemory m;
  const std::vector<uint8_t> data = Random(2 * kPage + 100, 1);
  m.Write(0x40000F00, data.data(), static_cast<uint32_t>(data.size()));  // three pages
  EXPECT_EQ(Bytes(m, 0x40000F00, static_cast<uint32_t>(data.size())), data);
  EXPECT_EQ(m.Get(0x40000EFF), 0);  // the neighbours stay untouched
  EXPECT_EQ(m.Get(0x40000F00 + static_cast<uint32_t>(data.size())), 0);
  EXPECT_EQ(m.pages_held(), 3u);
  m.Set(0xFFFFFFFF, 7);  // the last byte of the address space
  EXPECT_EQ(m.Get(0xFFFFFFFF), 7);
}

TEST(SparseMemory, WholePageFillsShareOnePageAndPartialOnesAreWritten) {
  SparseMemory m;
  m.Write(0x10000000, Random(kPage, 2).data(), kPage);
  EXPECT_EQ(m.pages_held(), 1u);
  // 0x10000000-0x10000FFF and the 1 GiB behind it whole; 0x1 bytes either side partial.
  m.Fill(0x0FFFFFFF, 0xAF, 0x40000000 + 2);
  EXPECT_EQ(m.pages_held(), 2u);  // the page written before is given back; two edges held
  EXPECT_EQ(m.Get(0x0FFFFFFE), 0);
  EXPECT_EQ(m.Get(0x0FFFFFFF), 0xAF);
  EXPECT_EQ(Bytes(m, 0x10000000, kPage), std::vector<uint8_t>(kPage, 0xAF));
  EXPECT_EQ(m.Get(0x50000000), 0xAF);
  EXPECT_EQ(m.Get(0x50000001), 0);
  // Writing into a filled page gives it memory of its own, keeping the fill around.
  m.Set(0x20000010, 1);
  EXPECT_EQ(m.Get(0x20000010), 1);
  EXPECT_EQ(m.Get(0x20000011), 0xAF);
  EXPECT_EQ(m.Get(0x20001010), 0xAF);
  EXPECT_EQ(m.pages_held(), 3u);
}

TEST(SparseMemory, CachedPagesFollowWritesAndFills) {
  SparseMemory m;
  const uint8_t* before = m.ReadPage(0x300);  // the zero page, cached for reading
  EXPECT_EQ(before[5], 0);
  m.Set(0x300005, 9);
  EXPECT_EQ(m.ReadPage(0x300)[5], 9);
  m.WritePage(0x300)[6] = 8;  // cached for writing
  m.Fill(0x300000, 0x11, kPage);
  EXPECT_EQ(m.ReadPage(0x300)[6], 0x11);
  m.WritePage(0x300)[6] = 2;
  EXPECT_EQ(m.Get(0x300006), 2);
  EXPECT_EQ(m.Get(0x300007), 0x11);
}

TEST(SparseMemory, RestoreBringsBackTheSnapshotAndCostsOnlyTheChangedPages) {
  SparseMemory m;
  const std::vector<uint8_t> low = Random(3 * kPage, 3);
  m.Write(0x7F000000, low.data(), 3 * kPage);
  m.Fill(0x7E000000, 0xAF, 16 * kPage);
  m.Snapshot();
  EXPECT_EQ(m.pages_changed(), 0u);

  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    m.Set(0x7F000001, 0x55);                      // a page held at the snapshot
    m.Fill(0x7F001000, 0, kPage);                 // one replaced by a fill
    m.Write(0x7E000010, Random(8, 4).data(), 8);  // a filled page written
    m.Set(0x7D000000, 1);                         // a page untouched before
    m.Fill(0x40000000, 0xAF, 0x100000);           // 256 pages filled whole
    EXPECT_EQ(m.pages_changed(), 4u + 256u);
    m.Restore();
    EXPECT_EQ(m.pages_changed(), 0u);
    EXPECT_EQ(Bytes(m, 0x7F000000, 3 * kPage), low);
    EXPECT_EQ(Bytes(m, 0x7E000000, 16 * kPage), std::vector<uint8_t>(16 * kPage, 0xAF));
    EXPECT_EQ(m.Get(0x7D000000), 0);
    EXPECT_EQ(m.Get(0x40080000), 0);
  }
}

TEST(SparseMemory, RestoreWithoutASnapshotIsRefused) {
  SparseMemory m;
  EXPECT_THROW(m.Restore(), std::logic_error);
}

}  // namespace
}  // namespace sim
