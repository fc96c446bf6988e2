// The eleven fixed-range MTRRs of the processor: which MSR holds the types of which
// part of the first megabyte. Each MSR covers eight equal sub-ranges from its base;
// byte k of the MSR is the memory type of sub-range k.
//
// This is the simulator's own copy, kept apart from the module's fixed-range table on
// purpose: the report decodes the settings record with it, so a wrong row on either
// side shows as a difference (sim/register_maps_test.cc holds the two side by side).
#pragma once

#include <cstdint>

namespace sim {

struct FixedMtrr {
  uint32_t msr;
  uint32_t base;
  uint32_t sub_range;  // bytes of each of the eight sub-ranges
  constexpr uint64_t End() const { return base + 8ull * sub_range; }
};

// In the order of the settings record's fixed values.
// clang-format off
inline constexpr FixedMtrr kFixedMtrrs[] = {
    {0x250, 0x00000, 0x10000},  // 64 KiB sub-ranges
    {0x258, 0x80000, 0x04000},  // 16 KiB
    {0x259, 0xA0000, 0x04000},
    {0x268, 0xC0000, 0x01000},  // 4 KiB
    {0x269, 0xC8000, 0x01000},
    {0x26A, 0xD0000, 0x01000},
    {0x26B, 0xD8000, 0x01000},
    {0x26C, 0xE0000, 0x01000},
    {0x26D, 0xE8000, 0x01000},
    {0x26E, 0xF0000, 0x01000},
    {0x26F, 0xF8000, 0x01000},
};
// clang-format on
inline constexpr uint32_t kFixedMtrrCount = sizeof kFixedMtrrs / sizeof kFixedMtrrs[0];
static_assert(kFixedMtrrCount == 11);

namespace mtrr_fixed_detail {
// The rows tile [0, 1 MiB) without gap or overlap.
constexpr bool Tiles() {
  uint64_t at = 0;
  for (const FixedMtrr& f : kFixedMtrrs) {
    if (f.base != at) return false;
    at = f.End();
  }
  return at == 0x100000;
}
}  // namespace mtrr_fixed_detail
static_assert(mtrr_fixed_detail::Tiles());

}  // namespace sim
