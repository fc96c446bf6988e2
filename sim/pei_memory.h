// The PEI memory: the RAM that memory initialisation handed to the PEI core, and
// where the core keeps its own data inside it.
//
// The core lays out its regions at fixed distances below the top of the PEI memory:
//
//   top - 0x3100000 .. top - 0x3000000  module stack (PushStack/PopStack), grows down
//   top - 0x3000000 .. top - 0x2000000  PEI core data: IDT, services table, private
//                                       data, volume records, platform PPIs, policies
//   top - 0x2000000 .. top - 0x1000000  pool heap (AllocatePool)
//   top - 0x1000000 .. top - 0x0C00000  HOB list
//   top - 0x0C00000 .. top              pages (AllocatePages), handed out top-down
//   base            .. top - 0x3100000  more pages, used once those above run out
//
// The default PEI memory is 0x20000000-0x7FFFFFFF (1.5 GiB below the 2 GiB line), so
// the regions above sit at 0x7CF00000-0x7FFFFFFF; the span below them holds a
// 512 MiB block aligned to 512 MiB, which an aligned allocation takes as 1 GiB of pages
// before it gives back the head and the tail. Pages that are never written cost no
// host memory (sim/sparse_memory.h). The scenario key `memory_map` moves it.
#pragma once

#include <cstdint>

namespace sim {

inline constexpr uint32_t kDefaultPeiMemoryBase = 0x20000000;
inline constexpr uint32_t kDefaultPeiMemorySize = 0x60000000;
// Base and size of the PEI memory are multiples of this; the size at least kPeiCoreSpan.
inline constexpr uint32_t kPeiMemoryGranule = 0x00100000;

// Distances of the core's regions below the top of the PEI memory.
inline constexpr uint32_t kPeiCoreSpan = 0x03100000;  // stack to top
inline constexpr uint32_t kStackSpan = 0x00100000;
inline constexpr uint32_t kCoreDataSize = 0x01000000;
inline constexpr uint32_t kPoolSize = 0x01000000;
inline constexpr uint32_t kHobSize = 0x00400000;
inline constexpr uint32_t kPagesSize = 0x00C00000;  // the span at the top

struct PeiMemory {
  uint32_t base = kDefaultPeiMemoryBase;
  uint32_t size = kDefaultPeiMemorySize;

  uint32_t top() const { return base + size; }  // below 4 GiB: the windows lie above
  uint32_t stack_bottom() const { return top() - kPeiCoreSpan; }
  uint32_t stack_top() const { return stack_bottom() + kStackSpan; }
  uint32_t core_data() const { return stack_top(); }
  uint32_t pool() const { return core_data() + kCoreDataSize; }
  uint32_t hob_list() const { return pool() + kPoolSize; }
  uint32_t pages() const { return hob_list() + kHobSize; }
  // The free span below the stack, for pages once the top span is used up.
  uint32_t low_pages() const { return base; }
  uint32_t low_pages_size() const { return stack_bottom() - base; }
  bool Contains(uint32_t a, uint32_t n) const { return a - base < size && n <= size - (a - base); }
};

// The default layout's addresses.
inline constexpr uint32_t kStackBottom = 0x7CF00000;
inline constexpr uint32_t kStackTop = 0x7D000000;
inline constexpr uint32_t kCoreDataBase = 0x7D000000;
inline constexpr uint32_t kPoolBase = 0x7E000000;
inline constexpr uint32_t kHobBase = 0x7F000000;
inline constexpr uint32_t kPagesBase = 0x7F400000;
static_assert(kDefaultPeiMemoryBase + kDefaultPeiMemorySize - kPeiCoreSpan == kStackBottom);
static_assert(kStackBottom + kStackSpan == kStackTop && kStackTop == kCoreDataBase);
static_assert(kCoreDataBase + kCoreDataSize == kPoolBase && kPoolBase + kPoolSize == kHobBase);
static_assert(kHobBase + kHobSize == kPagesBase);
static_assert(kPagesBase + kPagesSize == kDefaultPeiMemoryBase + kDefaultPeiMemorySize);

}  // namespace sim
