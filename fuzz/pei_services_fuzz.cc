// The PEI core and the platform's PPIs called with arbitrary argument words, as a
// faulty module might: every call must return a status and leave the platform
// consistent (no crash, no hang, nothing written outside memory).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "module/platform/pei_access.h"
#include "sim/platform.h"

namespace {

uint32_t Word(const uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Arguments that point somewhere useful more often than random words would.
uint32_t Steer(uint32_t w, const sim::Platform& p) {
  switch (w >> 29) {
    case 0:
      return sim::kStackTop - 0x100 + (w & 0xFC);
    case 1:
      return sim::kPoolBase + (w & 0xFFF);
    case 2:
      return p.hob_list() + (w & 0xFF);
    case 3:
      return w & 0xFF;
    default:
      return w;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sim::Platform p;
  p.SetVariable("Setup", pei::Guid{1, 2, 3, {4}}, std::vector<uint8_t>(16, 0x5A));
  p.Boot();
  pei::Machine& m = p.machine();
  // Functions to call: every service slot, and the members of the platform's PPIs.
  std::vector<uint32_t> functions;
  const uint32_t table = p.Peek32(p.services_pointer());
  for (uint32_t slot = 6; slot < 34; ++slot) functions.push_back(p.Peek32(table + 4 * slot));
  for (const sim::PpiView& ppi : p.Ppis()) {
    for (uint32_t i = 0; i < 8; ++i) functions.push_back(p.Peek32(ppi.interface + 4 * i));
  }
  constexpr size_t kCall = 1 + 6 * 4;
  for (size_t at = 0; at + kCall <= size && at < 64 * kCall && !p.ended(); at += kCall) {
    uint32_t args[6];
    for (int i = 0; i < 6; ++i) args[i] = Steer(Word(data + at + 1 + 4 * i), p);
    m.Call(pei::PhysAddr(functions[data[at] % functions.size()]), args, 6);
  }
  p.RunEvent(sim::EventKind::kEndOfPei);
  p.Hobs();
  p.Allocations();
  return 0;
}
