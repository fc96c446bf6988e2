// The caching plan over arbitrary processor state and HOB list. The input starts with
// the processor: MTRRCAP, the default-type MSR, the 11 fixed MTRRs and 32 variable
// pairs (64 bits each, little-endian), then the CPUID answers (leaf 1 EDX, the
// highest extended leaf, leaf 0x80000008 EAX); the rest is the HOB list. The plan must
// end, leave the fixed MTRRs and default type as read, and report what it set.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/buffer_machine.h"
#include "module/caching/caching_plan.h"
#include "module/platform/pei_access.h"

namespace {

constexpr size_t kMsrWords = 2 + pei::kMtrrFixedCount + 2 * pei::kMtrrVariableSlots;
constexpr size_t kHeader = 8 * kMsrWords + 12;

class CpuMachine : public fuzzing::BufferMachine {
 public:
  CpuMachine(const uint8_t* cpu, const uint8_t* hobs, size_t size)
      : BufferMachine(hobs, size), cpu_(cpu) {}

 protected:
  uint64_t DoReadMsr(pei::MsrIndex i) override {
    if (i.value == 0xFE) return Word(0);
    if (i.value == 0x2FF) return Word(1);
    for (uint32_t row = 0; row < pei::kMtrrFixedCount; ++row) {
      if (i.value == pei::kMtrrFixedTable[row].msr) return Word(2 + row);
    }
    if (i.value >= 0x200 && i.value < 0x200 + 2 * pei::kMtrrVariableSlots) {
      return Word(2 + pei::kMtrrFixedCount + (i.value - 0x200));
    }
    std::abort();  // an MSR the plan has no business reading
  }
  pei::CpuidRegs DoCpuid(uint32_t leaf, uint32_t) override {
    pei::CpuidRegs r;
    if (leaf == 1)
      r.edx = Dword(0);
    else if (leaf == 0x80000000)
      r.eax = Dword(1);
    else if (leaf == 0x80000008)
      r.eax = Dword(2);
    else
      std::abort();
    return r;
  }
  void DoRecordMtrrSettings(const void* record, uint32_t size) override {
    if (size != sizeof(pei::MtrrSettings)) std::abort();
    std::memcpy(&recorded, record, size);
    ++records;
  }

 public:
  pei::MtrrSettings recorded{};
  int records = 0;

  uint64_t Word(size_t i) const {
    uint64_t v;
    std::memcpy(&v, cpu_ + 8 * i, 8);
    return v;
  }

 private:
  uint32_t Dword(size_t i) const {
    uint32_t v;
    std::memcpy(&v, cpu_ + 8 * kMsrWords + 4 * i, 4);
    return v;
  }
  const uint8_t* cpu_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeader || size > kHeader + 0x10000) return 0;
  CpuMachine m(data, data + kHeader, size - kHeader);
  m.on_call = [](fuzzing::BufferMachine& f, pei::PhysAddr fn, const uint32_t* args,
                 uint32_t count) -> uint64_t {
    if (fn == fuzzing::BufferMachine::Service(pei::PeiServiceSlot::kGetHobList) && count == 2) {
      f.WriteOut32(args[1], fuzzing::BufferMachine::kBufferBase);
      return pei::StatusWord(pei::EFI_SUCCESS);
    }
    std::abort();
  };
  m.max_accesses = 1u << 16;

  // Any status is an answer; what is checked is the record handed over.
  pei::IgnoreStatus(pei::RunCachingPlan(m));
  if (m.records != 1) std::abort();
  // The fixed MTRRs and the default type are passed through as read (or zero).
  if (m.recorded.default_type != 0 && m.recorded.default_type != m.Word(1)) std::abort();
  for (uint32_t row = 0; row < pei::kMtrrFixedCount; ++row) {
    if (m.recorded.fixed[row] != 0 && m.recorded.fixed[row] != m.Word(2 + row)) std::abort();
  }
  return 0;
}
