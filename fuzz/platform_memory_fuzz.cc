// The platform's own walks over memory the module may have overwritten: the HOB list
// and the policy tables, read back for the report. Arbitrary bytes over the HOB list
// and the first policy block must give a defined answer, bounded by the regions.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/platform.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x10000) return 0;
  sim::Platform p;
  p.SetPolicyBlocks(sim::PolicyKind::kSiliconPolicy,
                    {sim::ConfigBlockInit{pei::Guid{1, 2, 3, {4}}, 0x40, {}}});
  p.Boot();
  const std::vector<uint8_t> bytes(data, data + size);
  const size_t half = size / 2;
  p.Poke(p.hob_list(), std::vector<uint8_t>(bytes.begin(), bytes.begin() + half));
  const sim::PolicyTableView before = p.PolicyTable(sim::PolicyKind::kSiliconPolicy);
  p.Poke(before.address, std::vector<uint8_t>(bytes.begin() + half, bytes.end()));
  for (const sim::HobView& h : p.Hobs()) {
    if (h.address < sim::kHobBase || h.address >= sim::kHobBase + sim::kHobSize) __builtin_trap();
  }
  const sim::PolicyTableView after = p.PolicyTable(sim::PolicyKind::kSiliconPolicy);
  if (after.blocks.size() != before.blocks.size()) __builtin_trap();
  return 0;
}
