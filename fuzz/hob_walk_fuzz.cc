// The HOB walk over arbitrary bytes: the input is the HOB list, memory beyond it reads
// all ones. The walk must end (no HOB length, zero included, makes it loop), stay
// read-only, and never reach further past the input than one HOB step from a HOB
// that starts inside it.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/buffer_machine.h"
#include "module/platform/pei_access.h"

using fuzzing::BufferMachine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x10000) return 0;
  BufferMachine m(data, size);
  m.on_call = [](BufferMachine& f, pei::PhysAddr fn, const uint32_t* args,
                 uint32_t count) -> uint64_t {
    if (fn == BufferMachine::Service(pei::PeiServiceSlot::kGetHobList) && count == 2) {
      f.WriteOut32(args[1], BufferMachine::kBufferBase);
      return pei::StatusWord(pei::EFI_SUCCESS);
    }
    std::abort();
  };

  // The name sought: that of the first HOB, so that matches happen.
  pei::Guid wanted{};
  if (size >= 24) {
    std::memcpy(&wanted.data1, data + 8, 4);
    std::memcpy(&wanted.data2, data + 12, 2);
    std::memcpy(&wanted.data3, data + 14, 2);
    std::memcpy(wanted.data4, data + 16, 8);
  }

  const uint32_t max_steps = static_cast<uint32_t>(size / pei::kHobMinimumLength) + 2;
  // Reads per HOB visited: type, length (twice for a GUID HOB), name, and the length
  // again when the walk resumes after a match.
  m.max_accesses = 16 * (max_steps + 2);
  uint32_t found = 0;
  for (pei::PhysAddr hob = pei::FindFirstGuidHob(m, wanted); !hob.IsNull();
       hob = pei::FindNextGuidHob(m, wanted, pei::NextHob(m, hob))) {
    if (hob.value < BufferMachine::kBufferBase) std::abort();
    (void)pei::GuidHobDataLength(m, hob);
    if (++found > max_steps) std::abort();
  }

  const uint64_t end = uint64_t{BufferMachine::kBufferBase} + size;
  for (const BufferMachine::Access& a : m.accesses()) {
    if (a.write) std::abort();
    if (a.address < BufferMachine::kBufferBase) std::abort();
    if (uint64_t{a.address} + a.size > end + 0xFFFF + pei::kGuidHobHeaderSize) std::abort();
  }
  return 0;
}
