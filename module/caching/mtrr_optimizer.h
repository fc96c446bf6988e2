// Variable-MTRR optimizer: finds a short list of variable MTRRs (each a naturally
// aligned power-of-two block with a type) whose combined effect, under the processor's
// precedence rules (UC over everything, WT over WB), reproduces a map of the address
// space.
//
// The map is walked from low to high addresses. Whatever naturally aligned blocks
// cover exactly is taken directly. Each remaining stretch is bounded by one aligned
// block, split into sub-blocks (the vertices of a graph), and a shortest path through
// the graph picks the MTRRs; an edge longer than one vertex stands for one large MTRR
// of the weakest type overlaid by smaller MTRRs of stronger types (a subtractive
// solution).
//
// The graph lives in the caller's scratch buffer: VertexCount 32-byte vertices, then
// the VertexCount x VertexCount byte weight matrix. Byte x * VertexCount + y (upper
// triangle, x < y) is the mandatory weight of the edge x -> y, the count of MTRRs it
// needs; byte y * VertexCount + x (lower triangle) its optional weight, the MTRRs
// needed only where the default type does not already give the wanted type. 0xFF
// means no edge.
#pragma once

#include <cstddef>
#include <cstdint>

#include "module/caching/mtrr.h"
#include "module/platform/efi_types.h"

namespace pei {

// One vertex of the graph, 32 bytes: the type takes the low 7 bits of the 32-bit unit
// at byte 24 (the rest of that unit stays 0), the visited flag bit 0 of byte 28, the
// path weight byte 29 and the previous vertex on the path bytes 30-31.
struct MtrrVertex {
  uint64_t address;
  uint64_t alignment;
  uint64_t length;
  uint32_t type;
  uint8_t visited;
  uint8_t weight;
  uint16_t previous;
};
static_assert(sizeof(MtrrVertex) == 32);
static_assert(offsetof(MtrrVertex, type) == 24);
static_assert(offsetof(MtrrVertex, visited) == 28);
static_assert(offsetof(MtrrVertex, weight) == 29);
static_assert(offsetof(MtrrVertex, previous) == 30);

inline constexpr uint8_t kMtrrNoEdge = 0xFF;

// Scratch bytes a graph of `vertex_count` vertices needs.
constexpr uint64_t MtrrScratchRequirement(uint64_t vertex_count) {
  return vertex_count * (vertex_count + sizeof(MtrrVertex));
}

// Computes the variable MTRRs for the map `ranges` (`range_count` sorted, contiguous
// entries) given the default type and the alignment ceiling `a0` (2^(width - 1)).
// The map is consumed in place. `scratch` must be 8-byte aligned. The map may end at
// 2^63, the top of a 63-bit address space, whose alignment is 2^63 itself: every step
// compares what is left of a range with a block instead of adding the block to an
// address first, so nothing is computed beyond the end of the map.
//   EFI_SUCCESS           *mtrr_count MTRRs in `mtrrs`;
//   EFI_OUT_OF_RESOURCES  more than `capacity` MTRRs are needed (found before one
//                         beyond the capacity is stored);
//   EFI_BUFFER_TOO_SMALL  a stretch needs more scratch: *scratch_size is raised to the
//                         largest requirement seen.
EfiStatus MtrrSetMemoryRanges(uint32_t default_type, uint64_t a0, MemoryRange* ranges,
                              uint32_t range_count, void* scratch, uint32_t* scratch_size,
                              MemoryRange* mtrrs, uint32_t capacity, uint32_t* mtrr_count);

// The graph step for one stretch (ranges[0..count) lying inside one aligned block):
// appends its MTRRs. EFI_BUFFER_TOO_SMALL sets *scratch_size to the requirement.
EfiStatus MtrrCalculateMtrrs(uint32_t default_type, uint64_t a0, const MemoryRange* ranges,
                             uint32_t count, void* scratch, uint32_t* scratch_size,
                             MemoryRange* mtrrs, uint32_t capacity, uint32_t* mtrr_count);

}  // namespace pei
