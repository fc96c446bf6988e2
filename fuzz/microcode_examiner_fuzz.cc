// The simulator's own reading of a microcode area on arbitrary bytes: whatever the
// laid patches hold (any header, data size, total size, extended table and count) and
// wherever they are laid, `ChooseMicrocodePatch` must end, read nothing outside the
// bytes it is given, and name only a laid patch that ends inside the area.
//
// Input: bytes 0-11 are the processor (CPUID leaf 1 EAX, platform id in the low three
// bits of the next word, loaded revision), byte 12 the number of laid patches (at most
// 15), then one 3-byte offset each (taken modulo the area's size); the rest is the
// area from its base, shorter than the area as the summary's prefix of it may be.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/microcode_area.h"

namespace {

uint32_t Word(const uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 13) return 0;
  sim::ProcessorIdentity cpu;
  cpu.signature = Word(data);
  cpu.platform_id = Word(data + 4) & 7;
  cpu.revision = Word(data + 8);
  const size_t count = data[12] & 0xF;
  size_t at = 13;
  if (size < at + 3 * count) return 0;
  std::vector<uint32_t> offsets;
  for (size_t i = 0; i < count; ++i, at += 3) {
    const uint32_t off = data[at] | data[at + 1] << 8 | data[at + 2] << 16;
    offsets.push_back(off % sim::kMicrocodeAreaSize);
  }
  // An exact-size vector, so that a read past its end is an AddressSanitizer report.
  const std::vector<uint8_t> area(data + at, data + size);
  const sim::MicrocodeChoice choice = sim::ChooseMicrocodePatch(area, offsets, cpu);
  if (choice.verdict == sim::MicrocodeVerdict::kChosen) {
    const uint32_t off = choice.address - sim::kMicrocodeAreaBase;
    bool laid = false;
    for (uint32_t o : offsets) laid = laid || o == off;
    if (!laid || choice.total_size > sim::kMicrocodeAreaSize - off) __builtin_trap();
  }
  return 0;
}
