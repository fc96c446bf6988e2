#include "sim/allocator.h"

#include <gtest/gtest.h>

#include <vector>

#include "module/platform/efi_types.h"
#include "testing/status_print.h"

namespace sim {
namespace {

constexpr uint32_t kPage = pei::kPageSize;

class AllocatorTest : public ::testing::Test {
 protected:
  // 64 MiB of PEI memory: 0xC00 pages at the top, 0xF00 below the core's regions.
  AllocatorTest() {
    map.SetPeiMemory(0x01000000, 0x04000000);
    allocator.SetLayout(map.pei_memory());
  }
  const PeiMemory& pei() const { return map.pei_memory(); }
  uint32_t Pages(uint32_t count) {
    const Allocator::Result r = allocator.AllocatePages(pei::kEfiBootServicesData, count);
    EXPECT_EQ(r.status, pei::EFI_SUCCESS) << count;
    return r.address;
  }
  MemoryMap map;
  Allocator allocator{map};
};

TEST_F(AllocatorTest, PoolIsEightByteAlignedFilledAndNeverReused) {
  const Allocator::Result a = allocator.AllocatePool(5);
  const Allocator::Result b = allocator.AllocatePool(0);
  const Allocator::Result c = allocator.AllocatePool(1);
  EXPECT_EQ(a.address, pei().pool());
  EXPECT_EQ(b.address, a.address + 8);
  EXPECT_EQ(c.address, b.address + 8);  // a request of 0 still takes its own 8 bytes
  EXPECT_EQ(map.PeekVector(a.address, 6), (std::vector<uint8_t>{0xAF, 0xAF, 0xAF, 0xAF, 0xAF, 0}));
  const std::vector<AllocationView> held = allocator.Held();
  ASSERT_EQ(held.size(), 3u);
  EXPECT_EQ(held[0].size, 5u);
  EXPECT_EQ(held[0].bytes, std::vector<uint8_t>(5, kAllocationFill));
}

// A large reservation is described by its address and size; only its first bytes are
// copied out for the report.
TEST_F(AllocatorTest, HeldCopiesOnlyTheFirstBytesOfALargeAllocation) {
  const uint32_t address = Pages(0x400);  // 4 MiB
  const uint8_t marks[] = {0x5A, 0xA5};
  map.Poke(address + kAllocationBytesShown - 1, marks, 2);
  const std::vector<AllocationView> held = allocator.Held();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].size, 0x400 * kPage);
  ASSERT_EQ(held[0].bytes.size(), kAllocationBytesShown);
  EXPECT_EQ(held[0].bytes.back(), 0x5A);
  EXPECT_EQ(held[0].bytes.front(), kAllocationFill);
}

TEST_F(AllocatorTest, PoolRequestsAboveWhatOneHobHoldsAreRefused) {
  EXPECT_EQ(kPoolRequestLimit, 0xFFF0u);
  EXPECT_EQ(allocator.AllocatePool(kPoolRequestLimit).status, pei::EFI_SUCCESS);
  EXPECT_EQ(allocator.AllocatePool(kPoolRequestLimit + 1).status, pei::EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(allocator.AllocatePool(1920 * 1080 * 4).status, pei::EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(allocator.pool_refused(), (std::vector<uint32_t>{0xFFF1, 1920 * 1080 * 4}));
  EXPECT_EQ(allocator.Held().size(), 1u);

  allocator.set_pool_hob_limit(false);
  const Allocator::Result big = allocator.AllocatePool(1920 * 1080 * 4);
  EXPECT_EQ(big.status, pei::EFI_SUCCESS);
  EXPECT_EQ(big.address, pei().pool() + 0xFFF0);
  EXPECT_EQ(allocator.AllocatePool(kPoolSize).status, pei::EFI_OUT_OF_RESOURCES);  // region
  EXPECT_EQ(allocator.pool_refused().size(), 2u);  // a full region is no HOB refusal
}

TEST_F(AllocatorTest, PagesComeTopDownThenFromBelowTheCoreAndFreedPagesAreReused) {
  const uint32_t a = Pages(2);
  EXPECT_EQ(a, pei().top() - 2 * kPage);
  EXPECT_EQ(map.PeekWord(a), 0xAFAFAFAFu);
  const uint32_t b = Pages(kPagesSize / kPage - 3);  // the rest of the top span but one
  EXPECT_EQ(b, pei().pages() + kPage);
  // Too long for what is left at the top: from the top of the span below the stack.
  const uint32_t c = Pages(2);
  EXPECT_EQ(c, pei().stack_bottom() - 2 * kPage);
  EXPECT_EQ(Pages(1), pei().pages());
  EXPECT_EQ(allocator.FreePages(a, 2), pei::EFI_SUCCESS);
  EXPECT_EQ(Pages(1), a + kPage);
  // Everything below the stack at once; then nothing is left.
  EXPECT_EQ(Pages(pei().low_pages_size() / kPage - 2), pei().base);
  EXPECT_EQ(allocator.AllocatePages(0, 2).status, pei::EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(allocator.AllocatePages(0, 0).status, pei::EFI_INVALID_PARAMETER);
}

TEST_F(AllocatorTest, FreeingHeadAndTailLeavesTheMiddleHeld) {
  const uint32_t a = Pages(8);
  EXPECT_EQ(allocator.FreePages(a, 3), pei::EFI_SUCCESS);
  EXPECT_EQ(allocator.FreePages(a + 6 * kPage, 2), pei::EFI_SUCCESS);
  const uint32_t b = Pages(2);  // from the freed tail, the highest free run
  EXPECT_EQ(b, a + 6 * kPage);
  const std::vector<AllocationView> held = allocator.Held();
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0].address, a + 3 * kPage);
  EXPECT_EQ(held[0].size, 3 * kPage);
  EXPECT_EQ(held[1].address, b);
  // The head merges back: a run of 3 + the free pages below it.
  EXPECT_EQ(Pages(3), a);
}

TEST_F(AllocatorTest, FreePagesRefusesWhatIsNotAllocated) {
  const uint32_t held = Pages(2);
  struct Case {
    uint64_t address;
    uint32_t pages;
    pei::EfiStatus status;
  };
  for (const Case& c :
       {Case{held + 1, 1, pei::EFI_INVALID_PARAMETER},
        Case{uint64_t{1} << 32 | held, 1, pei::EFI_INVALID_PARAMETER},
        Case{held, 0, pei::EFI_INVALID_PARAMETER},
        Case{held - kPage, 2, pei::EFI_NOT_FOUND},  // one page below is free
        Case{held, 3, pei::EFI_NOT_FOUND},          // runs past the top
        Case{0x1000, 1, pei::EFI_NOT_FOUND}, Case{pei().pool(), 1, pei::EFI_NOT_FOUND},
        Case{0xFFFFF000, 0xFFFFFFFF, pei::EFI_NOT_FOUND}, Case{held, 2, pei::EFI_SUCCESS},
        Case{held, 2, pei::EFI_NOT_FOUND}}) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(allocator.FreePages(c.address, c.pages), c.status);
  }
  // Pages of two allocations side by side free together.
  const uint32_t x = Pages(1);
  const uint32_t y = Pages(1);
  EXPECT_EQ(allocator.FreePages(y, 2), pei::EFI_SUCCESS);
  EXPECT_EQ(x, y + kPage);
  EXPECT_TRUE(allocator.Held().empty());
}

TEST_F(AllocatorTest, AHugeFilledAllocationCostsNoHostMemory) {
  MemoryMap big;
  big.SetPeiMemory(0x20000000, 0x60000000);
  Allocator a(big);
  a.SetLayout(big.pei_memory());
  const uint32_t held_before = big.store().pages_held();
  // A 512 MiB block aligned to 512 MiB, as the aligned allocation takes it: twice the
  // pages, then the head and tail given back.
  const Allocator::Result r = a.AllocatePages(pei::kEfiReservedMemoryType, 0x40000);
  ASSERT_EQ(r.status, pei::EFI_SUCCESS);
  const uint32_t aligned = (r.address + 0x1FFFFFFF) & ~0x1FFFFFFFu;
  EXPECT_EQ(aligned, 0x40000000u);
  EXPECT_EQ(a.FreePages(r.address, (aligned - r.address) / kPage), pei::EFI_SUCCESS);
  const uint32_t tail = aligned + 0x20000000;
  EXPECT_EQ(a.FreePages(tail, (r.address + 0x40000000 - tail) / kPage), pei::EFI_SUCCESS);
  EXPECT_EQ(big.store().pages_held(), held_before);
  EXPECT_EQ(big.PeekWord(aligned + 0x1FFFFFFC), 0xAFAFAFAFu);
  // The block is held (its last page frees), the head is not.
  EXPECT_EQ(a.FreePages(aligned - kPage, 1), pei::EFI_NOT_FOUND);
  EXPECT_EQ(a.FreePages(tail - kPage, 1), pei::EFI_SUCCESS);
  EXPECT_EQ(a.FreePages(tail, 1), pei::EFI_NOT_FOUND);
}

}  // namespace
}  // namespace sim
