/*
 * Serves pool and page requests out of simulated memory and records what is held. Pool is a
 * pointer that only moves up; pages are a list of runs in address order, whose ids lead back to
 * the allocation each run belongs to. Allocating carves held runs out of free ones, freeing splits
 * and merges them, and the final report reads both records. The layout must be set first, as until
 * then the pool region is empty and there are no runs.
 */
#include "sim/allocator.h"

#include <algorithm>

#include "module/platform/efi_types.h"

namespace sim {
namespace {

constexpr uint32_t kPageBits = 12;

}  // namespace

void Allocator::SetLayout(const PeiMemory& pei) {
  pool_base_ = pei.pool();
  pool_end_ = pool_base_ + kPoolSize;
  state_ = State{};
  state_.pool_next = pool_base_;
  if (pei.low_pages_size() != 0) {
    // The lower span goes in first to keep the list in address order, which the search, split and
    // merge steps rely on.
    state_.runs.push_back({pei.low_pages() >> kPageBits, pei.low_pages_size() >> kPageBits, 0});
  }
  state_.runs.push_back({pei.pages() >> kPageBits, kPagesSize >> kPageBits, 0});
}

Allocator::Result Allocator::AllocatePool(uint32_t size) {
  if (pool_hob_limit_ && size > kPoolRequestLimit) {
    state_.pool_refused.push_back(size);
    return {pei::EFI_OUT_OF_RESOURCES, 0};
  }
  // Worked in 64 bits because a size near 4 GiB would wrap when 7 is added. A size of 5 becomes
  // 12, then 8.
  const uint64_t reserved = (uint64_t{size == 0 ? 1u : size} + 7) & ~uint64_t{7};
  if (reserved > pool_end_ - state_.pool_next) return {pei::EFI_OUT_OF_RESOURCES, 0};
  const uint32_t address = state_.pool_next;
  state_.pool_next += static_cast<uint32_t>(reserved);
  if (fill_ && size != 0) memory_.store().Fill(address, kAllocationFill, size);
  state_.pools.push_back({address, size, 0});
  return {pei::EFI_SUCCESS, address};
}

Allocator::Result Allocator::AllocatePages(uint32_t memory_type, uint32_t pages) {
  if (pages == 0) return {pei::EFI_INVALID_PARAMETER, 0};
  auto& runs = state_.runs;
  // The highest free run long enough; its top pages are taken.
  for (size_t i = runs.size(); i-- > 0;) {
    State::Run& r = runs[i];
    if (r.id != 0 || r.count < pages) continue;
    state_.pages.push_back(
        {(r.first + r.count - pages) << kPageBits, pages << kPageBits, memory_type});
    // Taken after the push, so it is the entry's index plus 1. Freeing leaves entries in place,
    // which keeps later ids valid.
    const auto id = static_cast<uint32_t>(state_.pages.size());
    const State::Run held{r.first + r.count - pages, pages, id};
    if (r.count == pages) {
      r = held;
    } else {
      r.count -= pages;
      // The insert can move the list's storage and leave `r` dangling, so the address below comes
      // from the copy in `held`.
      runs.insert(runs.begin() + static_cast<std::ptrdiff_t>(i) + 1, held);
    }
    const uint32_t address = held.first << kPageBits;
    if (fill_) memory_.store().Fill(address, kAllocationFill, pages << kPageBits);
    return {pei::EFI_SUCCESS, address};
  }
  return {pei::EFI_OUT_OF_RESOURCES, 0};
}

pei::EfiStatus Allocator::FreePages(uint64_t address, uint32_t pages) {
  if (address > 0xFFFFFFFFull || address % pei::kPageSize != 0 || pages == 0) {
    return pei::EFI_INVALID_PARAMETER;
  }
  const uint64_t first = address >> kPageBits;
  // The sum can pass 32 bits when the page count is huge, hence the 64-bit type.
  const uint64_t end = first + pages;
  auto& runs = state_.runs;
  // The range must be held throughout: contiguous held runs from `first` to `end`.
  size_t i = 0;
  while (i < runs.size() && uint64_t{runs[i].first} + runs[i].count <= first) ++i;
  if (i == runs.size() || runs[i].first > first) return pei::EFI_NOT_FOUND;
  for (size_t j = i;; ++j) {
    if (j == runs.size() || runs[j].id == 0) return pei::EFI_NOT_FOUND;
    // Neighbours in the list need not touch in memory: the two spans have a gap between them. All
    // these checks come before the first change, so a refused call leaves the runs as they were.
    if (j > i && runs[j - 1].first + runs[j - 1].count != runs[j].first) return pei::EFI_NOT_FOUND;
    if (uint64_t{runs[j].first} + runs[j].count >= end) break;
  }
  // Split at both ends, free what lies between, merge free neighbours.
  auto split = [&runs](size_t k, uint32_t at) {  // runs[k] = [first, at) + [at, end)
    // The copy keeps the id, so both halves still belong to the same allocation.
    State::Run tail = runs[k];
    tail.count = runs[k].first + runs[k].count - at;
    tail.first = at;
    runs[k].count = at - runs[k].first;
    runs.insert(runs.begin() + static_cast<std::ptrdiff_t>(k) + 1, tail);
  };
  if (runs[i].first < first) {
    split(i, static_cast<uint32_t>(first));
    ++i;
  }
  // Searched afresh because the split above may have shifted the indexes.
  size_t j = i;
  while (uint64_t{runs[j].first} + runs[j].count < end) ++j;
  if (uint64_t{runs[j].first} + runs[j].count > end) split(j, static_cast<uint32_t>(end));
  for (size_t k = i; k <= j; ++k) runs[k].id = 0;
  size_t lo = i > 0 ? i - 1 : i;
  size_t hi = j + 1 < runs.size() ? j + 1 : j;
  // Goes downwards so that an erase shifts only entries already dealt with. The bounds take in one
  // neighbour on each side of the freed runs.
  for (size_t k = hi; k > lo; --k) {
    State::Run& a = runs[k - 1];
    const State::Run& b = runs[k];
    if (a.id == 0 && b.id == 0 && a.first + a.count == b.first) {
      a.count += b.count;
      runs.erase(runs.begin() + static_cast<std::ptrdiff_t>(k));
    }
  }
  return pei::EFI_SUCCESS;
}

std::vector<AllocationView> Allocator::Held() const {
  std::vector<AllocationView> out;
  for (const State::Allocation& a : state_.pools) {
    out.push_back(
        {AllocationView::Kind::kPool, a.address, a.size, 0, memory_.PeekVector(a.address, std::min(a.size, kAllocationBytesShown))});
  }
  for (uint32_t id = 1; id <= state_.pages.size(); ++id) {
    const State::Allocation& a = state_.pages[id - 1];
    const auto& runs = state_.runs;
    for (size_t i = 0; i < runs.size(); ++i) {
      if (runs[i].id != id) continue;
      uint32_t count = runs[i].count;
      while (i + 1 < runs.size() && runs[i + 1].id == id &&
             runs[i].first + runs[i].count == runs[i + 1].first) {
        count += runs[++i].count;
      }
      // `i` now stands on the last joined run, so the start is counted back from its end: runs of
      // 3 pages at 0x100 and 2 at 0x103 give 0x105 - 5 = 0x100.
      const uint32_t first = runs[i].first + runs[i].count - count;
      const uint32_t address = first << kPageBits;
      const uint32_t size = count << kPageBits;
      out.push_back({AllocationView::Kind::kPages, address, size, a.memory_type,
                     memory_.PeekVector(address, std::min(size, kAllocationBytesShown))});
    }
  }
  return out;
}

}  // namespace sim
