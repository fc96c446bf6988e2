/*
 * Turns the CPUID signature and PCH series into loop counts; nothing is cached here.
 */
#include "module/policy/identification.h"

#include "module/hw/regs.h"

namespace pei {

uint32_t GetCpuSignature(Machine& m) { return m.Cpuid(1, 0).eax & 0x0FFF0FF0u; }

// Stepping is already masked off, so 0x806D1 also gives 4.
uint8_t GetCpuPolicyEntryCount(Machine& m) { return GetCpuSignature(m) == 0x806D0u ? 4 : 1; }

uint8_t GetPchSataPortCount(Machine& m) {
  const uint8_t series = DetectPchSeries(m);
  if (series == PchSeriesB) return 2;
  if (series == PchSeriesA) return 8;
  return 0;
}

}  // namespace pei
