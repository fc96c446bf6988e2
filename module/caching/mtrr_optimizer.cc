#include "module/caching/mtrr_optimizer.h"

namespace pei {
namespace {

// A type as a member of an 8-bit type set. Types beyond 7 (only a corrupt MTRR could
// carry one) belong to no set.
constexpr uint8_t TypeBit(uint32_t type) { return type < 8 ? static_cast<uint8_t>(1u << type) : 0; }

constexpr uint8_t kWbWtUcSet = 0x51;  // {UC, WT, WB}

uint64_t BiggestAlignment(uint64_t address, uint64_t a0) {
  return address == 0 ? a0 : address & (~address + 1);
}

uint64_t PowerOfTwo(uint64_t x) {
  uint64_t p = 1;
  while (p <= x / 2) p <<= 1;
  return p;
}

bool IsPowerOfTwo(uint64_t x) { return x != 0 && (x & (x - 1)) == 0; }

uint64_t End(const MemoryRange& r) { return r.base + r.length; }

// The highest-numbered type of the set; 0 for the empty set.
uint32_t WeakestType(uint8_t set) {
  if (set == 0) return 0;
  uint32_t shifts = 0;
  while ((set & 0x80) == 0) {
    set = static_cast<uint8_t>(set << 1);
    ++shifts;
  }
  return 7 - shifts;
}

// Types that may overlay the map from `ranges[0]` on, so that one MTRR of the weakest
// of them can cover the stretch.
uint8_t CompatibleTypes(const MemoryRange* ranges, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    switch (ranges[i].type) {
      case kMtrrWriteBack:
      case kMtrrWriteThrough:
        return kWbWtUcSet;
      case kMtrrWriteCombining:
      case kMtrrWriteProtected:
        return static_cast<uint8_t>(TypeBit(ranges[i].type) | TypeBit(kMtrrUncacheable));
      case kMtrrUncacheable:
        if (i + 1 == count) return TypeBit(kMtrrUncacheable);
        break;
      default:
        return 0;
    }
  }
  return 0;
}

// Number of distinct types over [base, base + length), and their set.
uint32_t NumberOfTypes(const MemoryRange* ranges, uint32_t count, uint64_t base, uint64_t length,
                       uint8_t* set) {
  uint32_t types = 0;
  uint8_t mask = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const MemoryRange& r = ranges[i];
    if (r.base <= base && base < End(r)) {
      const uint8_t bit = TypeBit(r.type);
      if ((mask & bit) == 0 || bit == 0) {
        mask |= bit;
        ++types;
      }
      if (length > End(r) - base) {
        length -= End(r) - base;
        base = End(r);
      } else {
        break;
      }
    }
  }
  *set = mask;
  return types;
}

EfiStatus AppendMtrr(MemoryRange* mtrrs, uint32_t capacity, uint32_t* count, uint64_t base,
                     uint64_t length, uint32_t type) {
  if (*count == capacity) return EFI_OUT_OF_RESOURCES;
  mtrrs[*count] = {base, length, type};
  ++*count;
  return EFI_SUCCESS;
}

// The graph of one stretch in the scratch buffer.
struct Graph {
  MtrrVertex* v;
  uint8_t* w;
  uint32_t n;
  uint8_t& M(uint32_t x, uint32_t y) { return w[x * n + y]; }
  uint8_t& O(uint32_t x, uint32_t y) { return w[y * n + x]; }
};

// Dijkstra over vertices start..stop. Ties move the predecessor to the later current
// vertex; among equal weights the lowest index is visited first. Every unvisited
// vertex is relaxed, also those below the current one: for them M(current, i) is the
// byte below the diagonal, the optional weight of the edge i -> current, and it is
// taken as it stands, so a lower vertex can get a later predecessor. The paths walked
// afterwards are meant to use forward edges only; each edge is a naturally aligned
// block, and two such blocks never overlap in part.
void ShortestPath(Graph& g, uint32_t start, uint32_t stop, bool optional) {
  for (uint32_t i = start; i <= stop; ++i) {
    g.v[i].visited = 0;
    const uint8_t mandatory = g.M(start, i);
    g.v[i].weight = mandatory;
    if (mandatory != kMtrrNoEdge && optional) {
      g.v[i].weight = static_cast<uint8_t>(g.v[i].weight + g.O(start, i));
    }
  }
  uint32_t current = start;
  uint32_t current_weight = 0;
  while (!g.v[stop].visited) {
    for (uint32_t i = start + 1; i <= stop; ++i) {
      if (g.v[i].visited) continue;
      const uint8_t mandatory = g.M(current, i);
      if (mandatory == kMtrrNoEdge) continue;
      const uint32_t candidate = current_weight + mandatory + (optional ? g.O(current, i) : 0);
      if (candidate <= g.v[i].weight) {
        g.v[i].weight = static_cast<uint8_t>(candidate);
        g.v[i].previous = static_cast<uint16_t>(current);
      }
    }
    uint32_t best = stop + 1;
    uint32_t best_weight = kMtrrNoEdge;
    for (uint32_t i = start + 1; i <= stop; ++i) {
      if (!g.v[i].visited && g.v[i].weight < best_weight) {
        best = i;
        best_weight = g.v[i].weight;
      }
    }
    // The neighbour edges keep every vertex reachable; this only guards the loop.
    if (best > stop) return;
    g.v[best].visited = 1;
    current = best;
    current_weight = best_weight;
  }
}

struct Stretch {
  uint32_t default_type;
  const MemoryRange* ranges;
  uint32_t count;
};

// Covers [address(start), address(stop)) with one MTRR of the weakest type in `types`
// overlaid by MTRRs of the stronger ones. Weight mode (mtrrs null) stores the edge's
// weights; MTRR mode appends the MTRRs of the overlays.
EfiStatus SubtractivePath(const Stretch& s, Graph& g, uint32_t start, uint32_t stop, uint8_t types,
                          uint32_t type_count, MemoryRange* mtrrs, uint32_t capacity,
                          uint32_t* mtrr_count) {
  const uint32_t weakest = WeakestType(types);
  const uint8_t precedent = static_cast<uint8_t>(types & ~TypeBit(weakest));
  const uint32_t weakest_precedent = WeakestType(precedent);
  if (mtrrs == nullptr) {
    g.M(start, stop) = weakest == s.default_type ? 0 : 1;
    g.O(start, stop) = weakest == s.default_type ? 1 : 0;
  }

  uint64_t base = g.v[start].address;
  uint64_t length = g.v[stop].address - base;
  bool pending = false;
  uint64_t stretch_base = 0;
  uint64_t stretch_length = 0;
  for (uint32_t i = 0; i < s.count && length != 0; ++i) {
    const MemoryRange& r = s.ranges[i];
    if (base < r.base || End(r) <= base) continue;
    const uint64_t part = length > End(r) - base ? End(r) - base : length;
    if ((TypeBit(r.type) & precedent) != 0) {
      if (!pending) {
        pending = true;
        stretch_base = base;
      }
      stretch_length += part;
    }
    base += part;
    length -= part;
    if (!pending || (r.type != weakest && length != 0)) continue;

    uint32_t sub_start = start;
    while (sub_start <= stop && g.v[sub_start].address != stretch_base) ++sub_start;
    uint32_t sub_stop = sub_start;
    while (sub_stop <= stop && g.v[sub_stop].address != stretch_base + stretch_length) ++sub_stop;
    if (sub_stop > stop) return EFI_SUCCESS;  // stretches end on vertices; not reached

    if (type_count == 2 || sub_stop == sub_start + 1) {
      if (mtrrs == nullptr) {
        g.M(start, stop) = static_cast<uint8_t>(g.M(start, stop) + (sub_stop - sub_start));
      } else {
        for (uint32_t k = sub_start; k < sub_stop; ++k) {
          const EfiStatus status =
              AppendMtrr(mtrrs, capacity, mtrr_count, g.v[k].address, g.v[k].length, g.v[k].type);
          if (EfiError(status)) return status;
        }
      }
    } else {
      ShortestPath(g, sub_start, sub_stop, true);
      if (mtrrs == nullptr) {
        g.M(start, stop) = static_cast<uint8_t>(g.M(start, stop) + g.v[sub_stop].weight);
      } else {
        uint32_t cur = sub_stop;
        while (cur != sub_start) {
          const uint32_t pre = g.v[cur].previous;
          if (g.M(pre, cur) + g.O(pre, cur) != 0) {
            const EfiStatus status = AppendMtrr(mtrrs, capacity, mtrr_count, g.v[pre].address,
                                                g.v[cur].address - g.v[pre].address,
                                                cur == pre + 1 ? g.v[pre].type : weakest_precedent);
            if (EfiError(status)) return status;
          }
          if (cur != pre + 1) {
            const EfiStatus status =
                SubtractivePath(s, g, pre, cur, precedent, 2, mtrrs, capacity, mtrr_count);
            if (EfiError(status)) return status;
          }
          cur = pre;
        }
      }
    }
    pending = false;
    stretch_length = 0;
  }
  return EFI_SUCCESS;
}

}  // namespace

EfiStatus MtrrCalculateMtrrs(uint32_t default_type, uint64_t a0, const MemoryRange* ranges,
                             uint32_t count, void* scratch, uint32_t* scratch_size,
                             MemoryRange* mtrrs, uint32_t capacity, uint32_t* mtrr_count) {
  auto* vertices = static_cast<MtrrVertex*>(scratch);
  const uint64_t storable = *scratch_size / sizeof(MtrrVertex);
  uint64_t index = 0;
  uint64_t base = 0;
  for (uint32_t i = 0; i < count; ++i) {
    base = ranges[i].base;
    uint64_t length = ranges[i].length;
    while (length != 0) {
      const uint64_t alignment = BiggestAlignment(base, a0);
      const uint64_t block = alignment > length ? PowerOfTwo(length) : alignment;
      if (index < storable) {
        vertices[index] = {};
        vertices[index].address = base;
        vertices[index].alignment = alignment;
        vertices[index].length = block;
        vertices[index].type = ranges[i].type & 0x7F;
      }
      base += block;
      length -= block;
      ++index;
    }
  }
  const uint64_t vertex_count = index + 1;
  const uint64_t required = MtrrScratchRequirement(vertex_count);
  if (*scratch_size < required || vertex_count > 0xFFFF) {
    *scratch_size = required > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(required);
    return EFI_BUFFER_TOO_SMALL;
  }

  Graph g{vertices, static_cast<uint8_t*>(scratch) + vertex_count * sizeof(MtrrVertex),
          static_cast<uint32_t>(vertex_count)};
  const uint32_t n = g.n;
  vertices[n - 1] = {};
  vertices[n - 1].address = base;

  for (uint32_t x = 0; x < n; ++x) {
    for (uint32_t y = 0; y < n; ++y) g.M(x, y) = y <= x ? 0 : kMtrrNoEdge;
  }
  for (uint32_t x = 0; x + 1 < n; ++x) {
    const bool is_default = vertices[x].type == default_type;
    g.M(x, x + 1) = is_default ? 0 : 1;
    g.O(x, x + 1) = is_default ? 1 : 0;
  }

  const Stretch s{default_type, ranges, count};
  for (uint32_t type_count = 2; type_count <= 3; ++type_count) {
    for (uint32_t start = 0; start < n; ++start) {
      for (uint32_t stop = start + 2; stop < n; ++stop) {
        const uint64_t length = vertices[stop].address - vertices[start].address;
        if (length > vertices[start].alignment) break;
        if (g.M(start, stop) != kMtrrNoEdge || !IsPowerOfTwo(length)) continue;
        uint8_t types = 0;
        if (NumberOfTypes(ranges, count, vertices[start].address, length, &types) == type_count) {
          // Weight mode appends no MTRRs, so it cannot run out of room.
          IgnoreStatus(SubtractivePath(s, g, start, stop, types, type_count, nullptr, 0, nullptr));
        } else if (type_count == 2) {
          break;  // a longer stop meets a third type as well
        }
      }
    }
  }

  ShortestPath(g, 0, n - 1, false);

  uint32_t stop = n - 1;
  while (stop != 0) {
    const uint32_t start = vertices[stop].previous;
    const uint64_t length = vertices[stop].address - vertices[start].address;
    uint8_t types = 0;
    uint32_t type_count = 0;
    bool counted = false;
    if (g.M(start, stop) != 0) {
      type_count = NumberOfTypes(ranges, count, vertices[start].address, length, &types);
      counted = true;
      const EfiStatus status = AppendMtrr(mtrrs, capacity, mtrr_count, vertices[start].address,
                                          length, WeakestType(types));
      if (EfiError(status)) return status;
    }
    if (start != stop - 1) {
      if (!counted) {
        type_count = NumberOfTypes(ranges, count, vertices[start].address, length, &types);
      }
      const EfiStatus status =
          SubtractivePath(s, g, start, stop, types, type_count, mtrrs, capacity, mtrr_count);
      if (EfiError(status)) return status;
    }
    stop = start;
  }
  return EFI_SUCCESS;
}

EfiStatus MtrrSetMemoryRanges(uint32_t default_type, uint64_t a0, MemoryRange* ranges,
                              uint32_t range_count, void* scratch, uint32_t* scratch_size,
                              MemoryRange* mtrrs, uint32_t capacity, uint32_t* mtrr_count) {
  *mtrr_count = 0;
  uint32_t biggest_scratch = 0;
  uint32_t index = 0;
  while (index < range_count) {
    uint64_t base0 = ranges[index].base;
    while (index < range_count) {
      MemoryRange& r = ranges[index];
      // At the top of a map that ends at 2^63 the alignment is 2^63 itself: compare it
      // with what is left of the range, never add it to base0 first.
      uint64_t alignment = BiggestAlignment(base0, a0);
      while (alignment <= End(r) - base0) {
        if (biggest_scratch <= *scratch_size && r.type != default_type) {
          const EfiStatus status =
              AppendMtrr(mtrrs, capacity, mtrr_count, base0, alignment, r.type);
          if (EfiError(status)) return status;
        }
        base0 += alignment;
        alignment = BiggestAlignment(base0, a0);
      }
      r.length -= base0 - r.base;
      r.base = base0;
      if (r.length != 0) break;
      ++index;
    }
    if (index == range_count) break;

    const uint8_t compatible = CompatibleTypes(&ranges[index], range_count - index);
    uint32_t end = index;
    while (end + 1 < range_count && (TypeBit(ranges[end + 1].type) & compatible) != 0) ++end;

    const uint64_t alignment = BiggestAlignment(base0, a0);
    const uint64_t length = PowerOfTwo(End(ranges[end]) - base0);
    const uint64_t base1 = base0 + (alignment < length ? alignment : length);

    end = index;
    while (end + 1 < range_count && base1 > ranges[end + 1].base) ++end;
    const uint64_t full_length = ranges[end].length;
    ranges[end].length = base1 - ranges[end].base;

    uint32_t size = *scratch_size;
    const EfiStatus status = MtrrCalculateMtrrs(default_type, a0, &ranges[index], end + 1 - index,
                                                scratch, &size, mtrrs, capacity, mtrr_count);
    if (status == EFI_BUFFER_TOO_SMALL) {
      if (size > biggest_scratch) biggest_scratch = size;
    } else if (EfiError(status)) {
      return status;
    }

    if (ranges[end].length != full_length) {
      ranges[end].base = base1;
      ranges[end].length = full_length - ranges[end].length;
      index = end;
    } else {
      index = end + 1;
    }
  }
  if (biggest_scratch > *scratch_size) {
    *scratch_size = biggest_scratch;
    return EFI_BUFFER_TOO_SMALL;
  }
  return EFI_SUCCESS;
}

}  // namespace pei
