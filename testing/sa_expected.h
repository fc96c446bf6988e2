// What the system-agent device update is expected to write into each of its seven
// blocks, written from the blocks' own tables (tests only). Unit tests of the sections
// and the whole-run scenario tests compare blocks against these lists.
#pragma once

#include <cstdint>
#include <vector>

#include "module/platform/efi_types.h"
#include "testing/policy_machine.h"

namespace pei::testing {

// Everything outside the setup variables that decides what the update writes, and the
// addresses the platform handed out (which the expectation cannot know).
struct SaInputs {
  std::vector<uint8_t> setup;  // 0x979 bytes, as stored
  std::vector<uint8_t> sa;     // 0x43A bytes, as stored (before any forcing)
  std::vector<uint8_t> pch;    // 0x6C8 bytes, as stored
  bool setup_read = true;      // `Setup` reads without an error status
  bool pch_read = true;        // `PchSetup` likewise
  bool host_bridge_type4 = false;
  bool s3 = false;             // boot mode BOOT_ON_S3_RESUME
  uint32_t cpu_signature = 0;  // CPUID leaf 1 EAX
  bool pcd_0x16 = false;
  // Files and results: 0 when absent / not made.
  uint32_t table_data = 0;  // data address of the graphics table file that is selected
  uint32_t logo_data = 0;
  uint32_t logo_size = 0;
  uint32_t pixels = 0;  // converted image: buffer, its size, height, width
  uint32_t pixels_size = 0;
  uint32_t height = 0;
  uint32_t width = 0;
  uint32_t vmd_copy = 0;    // pool copy of VexarVmdOsVariable
  uint32_t zero_table = 0;  // the module's zero table (per-port block 0x1AC)

  uint8_t S(uint32_t off) const { return setup.at(off); }
  uint8_t A(uint32_t off) const { return sa.at(off); }
  uint16_t A16(uint32_t off) const {
    return static_cast<uint16_t>(sa.at(off) | sa.at(off + 1) << 8);
  }
  uint8_t P(uint32_t off) const { return pch.at(off); }
  // The graphics enable as the update sees it.
  uint8_t GraphicsEnable() const { return host_bridge_type4 ? 0 : A(0x42); }
  // Port entries of the per-port block: 4 on signature 0x806D0 (stepping and type
  // aside), 1 otherwise.
  uint32_t PortEntries() const { return (cpu_signature & 0x0FFF0FF0) == 0x806D0 ? 4 : 1; }
};

// The changes `UpdateSaDevicePolicy` makes to block `guid` (one of its seven) when the
// update runs to its end. Empty for other blocks.
std::vector<FieldChange> ExpectedSaChanges(const Guid& guid, const SaInputs& in);

// The seven blocks with their short names, in the order the update looks them up.
struct SaBlockName {
  Guid guid;
  const char* name;
};
const std::vector<SaBlockName>& SaBlocks();

}  // namespace pei::testing
