/*
 * Works out the memory type of one address from raw MTRR values. The global enable is checked
 * first, then the fixed ranges below 1 MiB, then the variable pairs, and the default type applies
 * when nothing matched.
 */
#include "testing/mtrr_reference.h"

namespace pei::testing {
namespace {

struct FixedBlock {
  uint32_t msr_row;
  uint64_t first;
  uint64_t unit;
};
// The fixed MTRRs as the processor lays them out: one 64 KiB unit row, two 16 KiB
// unit rows, eight 4 KiB unit rows.
constexpr FixedBlock kBlocks[] = {
    {0, 0x00000, 0x10000}, {1, 0x80000, 0x4000}, {2, 0xA0000, 0x4000},  {3, 0xC0000, 0x1000},
    {4, 0xC8000, 0x1000},  {5, 0xD0000, 0x1000}, {6, 0xD8000, 0x1000},  {7, 0xE0000, 0x1000},
    {8, 0xE8000, 0x1000},  {9, 0xF0000, 0x1000}, {10, 0xF8000, 0x1000},
};

}  // namespace

uint32_t EffectiveMemoryType(const MtrrSettings& settings, uint32_t variable_count,
                             uint32_t address_width, uint64_t address) {
  if ((settings.default_type & (1ull << 11)) == 0) return 0;
  if (address < 0x100000 && (settings.default_type & (1ull << 10)) != 0) {
    for (const FixedBlock& b : kBlocks) {
      if (address >= b.first && address < b.first + 8 * b.unit) {
        // Address 0xA4000 falls in row 2, byte 1, so bits 15:8 of that MSR value are returned.
        const uint64_t byte = (address - b.first) / b.unit;
        return static_cast<uint32_t>((settings.fixed[b.msr_row] >> (8 * byte)) & 0xFF);
      }
    }
  }
  // A width of 36 gives 0xFFFFFF000. The width must stay below 64 for the shift to be defined.
  const uint64_t implemented = ((1ull << address_width) - 1) & ~0xFFFull;
  bool any = false;
  bool uc = false;
  bool wt = false;
  bool wb = false;
  bool other = false;
  uint32_t first = 0;
  bool disagree = false;
  for (uint32_t i = 0; i < variable_count && i < 32; ++i) {
    const MtrrVariablePair& p = settings.variables[i];
    if ((p.mask & (1ull << 11)) == 0) continue;
    const uint64_t mask = p.mask & implemented;
    if ((address & mask) != (p.base & mask)) continue;
    const uint32_t type = static_cast<uint32_t>(p.base & 0xFF);
    if (!any) first = type;
    if (any && type != first) disagree = true;
    any = true;
    uc |= type == 0;
    wt |= type == 4;
    wb |= type == 6;
    other |= type != 0 && type != 4 && type != 6;
  }
  if (!any) return static_cast<uint32_t>(settings.default_type & 0xFF);
  // UC is tested before disagreement, so UC with WB yields UC rather than undefined.
  if (uc) return 0;
  if (!disagree) return first;
  // Without the `other` test, a third type alongside WT and WB would pass as WT.
  if (wt && wb && !other) return 4;
  return kMtrrTypeUndefined;
}

}  // namespace pei::testing
