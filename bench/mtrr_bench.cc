// The MTRR calculator on its hardest single call, and the whole caching plan.
//
// BM_SetMemoryAttributeFullScratch: record mode, 46-bit addresses, 10 variable MTRRs.
// The record holds [1 MiB, 32 TiB) WB with two 4 KiB UC holes at unaligned places; the
// measured call punches a third hole, which leaves one stretch of 112 vertices: 16128
// of the 16384 scratch bytes, the most that fit.
//
// BM_CachingPlan: the plan over a plausible client processor state (39-bit addresses,
// 10 variable MTRRs: WB below 2 GiB and from 4 GiB, UC holes) and an SMRAM reserve
// HOB with a TSEG descriptor.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "fuzz/buffer_machine.h"
#include "module/caching/caching_plan.h"
#include "module/caching/mtrr.h"

namespace {

using pei::MtrrSettings;

constexpr uint64_t kKiB4 = 0x1000;

void BM_SetMemoryAttributeFullScratch(benchmark::State& state) {
  fuzzing::BufferMachine m(nullptr, 0);  // record mode touches no register
  const pei::PhysicalAddressMasks masks = pei::MasksForWidth(46);
  const pei::MtrrCapabilities caps{true, 10};
  MtrrSettings base{};
  base.default_type = 0xC00 | pei::kMtrrUncacheable;
  const uint64_t top = 1ull << 45;
  pei::EfiStatus status = pei::MtrrSetMemoryAttributeFor(m, caps, masks, &base, pei::kSize1MiB,
                                                         top - pei::kSize1MiB, pei::kMtrrWriteBack);
  for (uint64_t hole : {0x100000001000ull, 0x080000003000ull}) {
    if (status == pei::EFI_SUCCESS) {
      status =
          pei::MtrrSetMemoryAttributeFor(m, caps, masks, &base, hole, kKiB4, pei::kMtrrUncacheable);
    }
  }
  if (status != pei::EFI_SUCCESS) {
    state.SkipWithError("setting up the record failed");
    return;
  }
  for (auto _ : state) {
    MtrrSettings s = base;
    status = pei::MtrrSetMemoryAttributeFor(m, caps, masks, &s, 0x000400000000ull, kKiB4,
                                            pei::kMtrrUncacheable);
    benchmark::DoNotOptimize(s);
  }
  if (status != pei::EFI_SUCCESS) state.SkipWithError("the measured call failed");
}
BENCHMARK(BM_SetMemoryAttributeFullScratch)->Unit(benchmark::kMicrosecond);

// Processor state from a table; the HOB list is the machine's buffer.
class PlanMachine : public fuzzing::BufferMachine {
 public:
  PlanMachine(const std::vector<uint8_t>& hobs, const MtrrSettings& mtrrs)
      : BufferMachine(hobs.data(), hobs.size()), mtrrs_(mtrrs) {
    on_call = [](fuzzing::BufferMachine& f, pei::PhysAddr fn, const uint32_t* args,
                 uint32_t count) -> uint64_t {
      if (fn == Service(pei::PeiServiceSlot::kGetHobList) && count == 2) {
        f.WriteOut32(args[1], kBufferBase);
        return pei::StatusWord(pei::EFI_SUCCESS);
      }
      std::abort();
    };
  }

 protected:
  uint64_t DoReadMsr(pei::MsrIndex i) override {
    if (i.value == 0xFE) return 0x50A;
    if (i.value == 0x2FF) return mtrrs_.default_type;
    for (uint32_t row = 0; row < pei::kMtrrFixedCount; ++row) {
      if (i.value == pei::kMtrrFixedTable[row].msr) return mtrrs_.fixed[row];
    }
    const uint32_t slot = (i.value - 0x200) / 2;
    return i.value % 2 == 0 ? mtrrs_.variables[slot].base : mtrrs_.variables[slot].mask;
  }
  pei::CpuidRegs DoCpuid(uint32_t leaf, uint32_t) override {
    pei::CpuidRegs r;
    if (leaf == 1) r.edx = 1u << 12;
    if (leaf == 0x80000000) r.eax = 0x80000008;
    if (leaf == 0x80000008) r.eax = 39;
    return r;
  }

 private:
  MtrrSettings mtrrs_;
};

std::vector<uint8_t> SmramHobList() {
  std::vector<uint8_t> hobs(24 + 8 + 32 + 8, 0);
  auto put = [&](size_t at, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) hobs[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put(0, pei::kHobTypeGuidExtension, 2);
  put(2, 24 + 8 + 32, 2);
  for (unsigned i = 0; i < 16; ++i) hobs[8 + i] = pei::kSmramMemoryReserveHobGuid.Byte(i);
  put(24, 1, 4);
  put(32, 0x7F000000, 8);
  put(40, 0x7F000000, 8);
  put(48, 0x800000, 8);
  put(64, pei::kHobTypeEndOfList, 2);
  put(66, 8, 2);
  return hobs;
}

void BM_CachingPlan(benchmark::State& state) {
  const uint64_t valid = ((1ull << 39) - 1) & ~0xFFFull;
  auto pair = [&](uint64_t base, uint64_t length, uint32_t type) {
    return pei::MtrrVariablePair{base | type, (~(length - 1) & valid) | pei::kMtrrMaskValid};
  };
  MtrrSettings mtrrs{};
  mtrrs.default_type = 0xC00 | pei::kMtrrUncacheable;
  for (uint64_t& row : mtrrs.fixed) row = 0x0606060606060606ull;
  mtrrs.variables[0] = pair(0, 2ull << 30, pei::kMtrrWriteBack);
  mtrrs.variables[1] = pair(4ull << 30, 4ull << 30, pei::kMtrrWriteBack);
  mtrrs.variables[2] = pair(8ull << 30, 8ull << 30, pei::kMtrrWriteBack);
  mtrrs.variables[3] = pair(0x7C000000, 64ull << 20, pei::kMtrrUncacheable);
  mtrrs.variables[4] = pair(0x80000000, 512ull << 20, pei::kMtrrWriteCombining);
  const std::vector<uint8_t> hobs = SmramHobList();
  PlanMachine m(hobs, mtrrs);
  MtrrSettings merged{};
  pei::EfiStatus status = pei::EFI_SUCCESS;
  for (auto _ : state) {
    m.ClearAccesses();
    status = pei::ComputeCachingPlan(m, &merged);
    benchmark::DoNotOptimize(merged);
  }
  if (pei::EfiError(status)) state.SkipWithError("the plan failed");
}
BENCHMARK(BM_CachingPlan)->Unit(benchmark::kMicrosecond);

}  // namespace
