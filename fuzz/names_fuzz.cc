// What users type to name a setup byte ("Setup+0x0A") or a block ("graphics", a GUID
// prefix), on arbitrary text: a crash is a fault, and so is a setup byte that does not
// read back as itself once written.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sim/block_names.h"
#include "sim/format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string variable;
  uint32_t offset = 0;
  if (sim::ParseSetupByte(text, &variable, &offset)) {
    std::string again;
    uint32_t again_offset = 0;
    if (!sim::ParseSetupByte(sim::SetupByteText(variable, offset), &again, &again_offset) ||
        again != variable || again_offset != offset) {
      __builtin_trap();
    }
  }
  for (const sim::KnownBlock* b : sim::FindKnownBlocks(text)) {
    if (!sim::BlockNameMatches(text, b->guid)) __builtin_trap();
  }
  return 0;
}
