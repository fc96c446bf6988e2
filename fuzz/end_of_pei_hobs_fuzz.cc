// The HOBs the end-of-PEI handler and the trace emitter read, with arbitrary contents
// and lengths: reset request, platform information, boot event and TraceHandleHob.
// The handler and a post code run on the simulated platform; a crash, a read outside
// the platform's memory checks, or a reset request of a type the handler must not act
// on is a fault.
//
// Input: records of [selector][length low][length high][data...], each one GUID HOB.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "module/trace/post_code.h"
#include "module/trace/trace_emitter.h"
#include "module/endofpei/end_of_pei.h"
#include "module/policy/enable_mask_block.h"
#include "module/startup/handlers.h"
#include "sim/platform.h"
#include "sim/trace_hub.h"

namespace {

const pei::Guid kNames[] = {pei::kResetRequestHobGuid, pei::kPlatformInfoHobGuid,
                            pei::kBootEventHobGuid, pei::kTraceHandleHobGuid};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sim::Platform p;
  p.SetMmioWord(0xFE100000, 0);
  p.SetMmioWord(0xFE1000E8, 0x05);
  p.AddDevice(std::make_unique<sim::TraceHubWindow>());
  size_t at = 0;
  for (int hobs = 0; hobs < 8 && at + 3 <= size; ++hobs) {
    const pei::Guid& name = kNames[data[at] % 4];
    size_t length = data[at + 1] | data[at + 2] << 8;
    at += 3;
    if (length > size - at) length = size - at;
    if (length > 0xFFFF - pei::kGuidHobHeaderSize) length = 0xFFFF - pei::kGuidHobHeaderSize;
    p.AddGuidHob(name, std::vector<uint8_t>(data + at, data + at + length));
    at += length;
  }
  p.Boot();
  pei::Machine& m = p.machine();
  pei::ReportPostCode(m, 0x9600);
  const uint32_t args[3] = {p.services_pointer(), 0, 0};
  pei::EndOfPeiPlatformHandler(m, args, 3);
  if (p.reset() && p.reset()->type > 3) __builtin_trap();
  if (p.reset() && p.reset()->type == 3 && p.reset()->data_size != 36) __builtin_trap();
  return 0;
}
