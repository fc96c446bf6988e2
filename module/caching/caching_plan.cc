#include "module/caching/caching_plan.h"

#include "module/platform/pei_access.h"

namespace pei {
namespace {

// Ranges the current variable MTRRs split the address space into, plus the SMRAM.
constexpr uint32_t kPlanRanges = kMtrrVariableSlots;

}  // namespace

SmramRange FindSmramRange(Machine& m) {
  SmramRange smram{0, 0};
  const PhysAddr hob = FindFirstGuidHob(m, kSmramMemoryReserveHobGuid);
  if (hob.IsNull()) return smram;
  const PhysAddr data = GuidHobData(hob);
  const uint32_t data_length = GuidHobDataLength(m, hob);
  if (data_length < 4) return smram;
  uint32_t count = m.Read32(data);
  const uint32_t room = data_length < kSmramDescriptorsOffset
                            ? 0
                            : (data_length - kSmramDescriptorsOffset) / kSmramDescriptorSize;
  if (count > room) count = room;

  bool found = false;
  for (uint32_t i = 0; i < count; ++i) {
    const PhysAddr d = data + kSmramDescriptorsOffset + i * kSmramDescriptorSize;
    const uint64_t physical_start = m.Read64(d);
    const uint64_t cpu_start = m.Read64(d + 8);
    const uint64_t physical_size = m.Read64(d + 16);
    if (physical_start <= kSize1MiB) continue;
    if (!found || cpu_start < smram.base) smram.base = cpu_start;
    found = true;
    smram.size = physical_size > ~0ull - smram.size ? ~0ull : smram.size + physical_size;
  }
  return smram;
}

EfiStatus ComputeCachingPlan(Machine& m, MtrrSettings* merged) {
  const SmramRange smram = FindSmramRange(m);

  MtrrSettings current{};
  const MtrrCapabilities caps = GetMtrrCapabilities(m);
  const uint32_t count = caps.supported ? caps.variable_count : 0;
  if (caps.supported) MtrrReadAllSettings(m, caps, &current);

  const PhysicalAddressMasks masks = GetPhysicalAddressMasks(m);
  const uint64_t top = masks.valid_bits + 1;

  MemoryRange list[kPlanRanges + 1];
  uint32_t list_count = 1;
  list[0] = {0, top, static_cast<uint32_t>(current.default_type & 0x7)};
  MemoryRange variable[kMtrrVariableSlots];
  VariableRangesFromPairs(current.variables, count, masks, variable);
  // A map that the current MTRRs split too finely keeps what fitted.
  IgnoreStatus(ApplyVariableMtrrs(variable, count, list, kPlanRanges, &list_count));
  list[list_count++] = {smram.base, smram.size, kMtrrWriteBack};

  MtrrSettings fresh{};
  fresh.default_type = current.default_type;

  EfiStatus status = EFI_NOT_FOUND;
  bool high_write_back = false;
  MemoryRange high{0, 0, 0};
  for (uint32_t i = 0; i < list_count; ++i) {
    MemoryRange r = list[i];
    if (r.base < kSize1MiB) {
      // The length is cut rather than the end computed, so that a range running past
      // the 64-bit space (an SMRAM size no memory has) still does and is refused.
      if (r.length <= kSize1MiB - r.base) continue;
      r.length -= kSize1MiB - r.base;
      r.base = kSize1MiB;
    }
    if (r.type == kMtrrWriteBack && r.base >= kSize4GiB) {
      high = r;
      high_write_back = true;
      continue;
    }
    status = MtrrSetMemoryAttribute(m, &fresh, r.base, r.length, r.type);
  }

  if (high_write_back) {
    // An end beyond the 64-bit space (an SMRAM size that no memory can have) is held at
    // the largest value; no halving of it is 4 KiB aligned, so nothing is set from it.
    uint64_t end = high.length > ~0ull - high.base ? ~0ull : high.base + high.length;
    do {
      status = MtrrSetMemoryAttribute(m, &fresh, kSize4GiB, end - kSize4GiB, kMtrrWriteBack);
      if (!EfiError(status)) break;
      end >>= 1;
    } while (end > kSize4GiB);
  }

  for (uint32_t i = 0; i < kMtrrVariableSlots; ++i) current.variables[i] = fresh.variables[i];
  *merged = current;
  return status;
}

EfiStatus RunCachingPlan(Machine& m) {
  MtrrSettings merged{};
  const EfiStatus status = ComputeCachingPlan(m, &merged);
  m.RecordMtrrSettings(&merged, sizeof merged);
  return status;
}

}  // namespace pei
