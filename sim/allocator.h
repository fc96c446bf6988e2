// The PEI core's allocator: pool and pages in the PEI memory.
//
// Pool comes from the pool region, 8-byte aligned, and is never reused. As on a PI
// core, where each pool allocation lives in one memory-pool HOB (an 8-byte header and
// the data, an 8-byte multiple whose length fits 16 bits), a request of more than
// kPoolRequestLimit bytes fails with EFI_OUT_OF_RESOURCES; `set_pool_hob_limit(false)`
// models a core that serves larger pools from memory. Pages come from the top span of
// the PEI memory first and then from the span below the core's regions (sim/pei_memory.h),
// each time from the highest run of free pages that is long enough; freed pages are
// reused. Fresh pool and pages are filled with kAllocationFill (memory is not zeroed
// on real hardware); whole pages are filled without costing host memory.
#pragma once

#include <cstdint>
#include <vector>

#include "module/platform/efi_types.h"
#include "sim/memory_map.h"

namespace sim {

inline constexpr uint8_t kAllocationFill = 0xAF;
// The largest pool request one memory-pool HOB holds: 0xFFF8 (the largest 8-byte
// multiple a 16-bit length field holds) less the 8-byte HOB header.
inline constexpr uint32_t kPoolRequestLimit = 0xFFF8 - 8;

struct AllocationView {
  enum class Kind { kPool, kPages };
  Kind kind = Kind::kPool;
  uint32_t address = 0;
  uint32_t size = 0;         // bytes
  uint32_t memory_type = 0;  // pages only
  // The allocation's first bytes, at most kAllocationBytesShown of them: a reservation of
  // hundreds of MiB is described by its address and size, not copied out whole.
  std::vector<uint8_t> bytes;
};

inline constexpr uint32_t kAllocationBytesShown = 0x10000;

class Allocator {
 public:
  explicit Allocator(MemoryMap& memory) : memory_(memory) {}

  // Where pool and pages come from (at boot).
  void SetLayout(const PeiMemory& pei);
  void set_fill(bool fill) { fill_ = fill; }
  void set_pool_hob_limit(bool on) { pool_hob_limit_ = on; }

  struct Result {
    // EFI_SUCCESS, EFI_INVALID_PARAMETER or EFI_OUT_OF_RESOURCES
    pei::EfiStatus status = pei::EFI_SUCCESS;
    uint32_t address = 0;
  };
  Result AllocatePool(uint32_t size);
  Result AllocatePages(uint32_t memory_type, uint32_t pages);
  // EFI_SUCCESS, EFI_INVALID_PARAMETER (not page aligned, above 4 GiB, no pages) or
  // EFI_NOT_FOUND (a page in the range is not allocated).
  pei::EfiStatus FreePages(uint64_t address, uint32_t pages);

  // Held at the end: pool in order, then each page allocation as the runs of its pages
  // still held (a freed head or tail shrinks it).
  std::vector<AllocationView> Held() const;
  // Pool requests refused for the HOB limit: their sizes, in order.
  const std::vector<uint32_t>& pool_refused() const { return state_.pool_refused; }

  struct State {
    struct Allocation {
      uint32_t address;
      uint32_t size;
      uint32_t memory_type;
    };
    struct Run {  // pages [first, first + count) of one allocation, or free
      uint32_t first;
      uint32_t count;
      uint32_t id;  // 1 + index of its allocation in `pages`; 0 when free
    };
    std::vector<Allocation> pools;
    uint32_t pool_next = 0;
    std::vector<Allocation> pages;
    std::vector<Run> runs;  // every page of both spans, in address order, adjacent
    std::vector<uint32_t> pool_refused;
  };
  const State& state() const { return state_; }
  void set_state(const State& s) { state_ = s; }

 private:
  MemoryMap& memory_;
  uint32_t pool_base_ = 0, pool_end_ = 0;
  bool fill_ = true;
  bool pool_hob_limit_ = true;
  State state_;
};

}  // namespace sim
