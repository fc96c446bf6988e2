// The trace-hub decoder on arbitrary channel-window writes: every sequence decodes into
// messages, with the breaks of the wire sequence named in them. A crash, a hang, a
// payload beyond the cap or a clean message whose payload disagrees with its length
// is a fault.
//
// Input: records of 7 bytes: channel selector, register offset, width, 32-bit value.
#include <cstddef>
#include <cstdint>

#include "sim/trace_hub.h"

namespace {

// A few channels, so that interleaved messages are exercised; the module's own
// (master 0x48, channel 0x0E) among them, and the last one the window reaches.
constexpr uint32_t kChannels[] = {(0x48 * 128 + 0x0E), 0, 5, 255 * 128 + 255};
constexpr pei::Width kWidths[] = {pei::Width::k8, pei::Width::k16, pei::Width::k32,
                                  pei::Width::k64};

void Check(const sim::TraceMessage& m) {
  if (m.payload.size() > sim::kTraceMaxPayload) __builtin_trap();
  if (m.complete && m.errors.empty() && m.length && m.payload.size() != *m.length) {
    __builtin_trap();
  }
  (void)m.Text();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sim::TraceDecoder decoder;
  uint64_t time = 0;
  for (size_t i = 0; i + 7 <= size; i += 7) {
    const uint32_t index = kChannels[data[i] % 4];
    const uint32_t reg = data[i + 1] & 0x3F;
    const pei::Width width = kWidths[data[i + 2] % 4];
    const uint64_t value = static_cast<uint64_t>(data[i + 3]) | uint64_t{data[i + 4]} << 8 |
                           uint64_t{data[i + 5]} << 16 | uint64_t{data[i + 6]} << 24;
    // Selector bit 7: an offset anywhere, including past the window.
    const uint32_t offset = (data[i] & 0x80) ? static_cast<uint32_t>(value) ^ (reg << 26)
                                             : index * sim::kTraceChannelBytes + reg;
    decoder.Write(offset, width, value, time++);
  }
  for (const sim::TraceMessage& m : decoder.messages()) Check(m);
  for (const sim::TraceMessage& m : decoder.Open()) Check(m);
  return 0;
}
