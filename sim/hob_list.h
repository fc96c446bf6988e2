// The HOB list of the PEI core.
//
// Laid out at boot in the PEI memory's HOB region: the PHIT HOB (which describes the
// PEI memory), the HOBs set up before dispatch in their order, and the end-of-list HOB.
// CreateHob appends before the end-of-list HOB, which moves along with the PHIT's
// end-of-list field. HOBs keep 8-byte multiple lengths that fit the 16-bit length field.
// The list lives in memory the module can write; inspection walks it bounded by the
// region, so a broken list ends the walk rather than running away.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "module/platform/efi_types.h"
#include "sim/memory_map.h"

namespace sim {

struct HobView {
  uint32_t address = 0;
  uint16_t type = 0;
  uint16_t length = 0;
  std::optional<pei::Guid> guid;  // GUID extension HOBs
  std::vector<uint8_t> data;      // after the 24-byte header (GUID HOB) or the 8-byte one
};

class HobList {
 public:
  explicit HobList(MemoryMap& memory) : memory_(memory) {}

  // --- Set-up: HOBs present before dispatch, in order (throw PlatformError when the
  // 16-bit length cannot hold them, for a type the list lays out itself, or when the
  // HOB region has no room left for them beside the PHIT and the end-of-list HOB).
  void AddGuidHob(const pei::Guid& name, const std::vector<uint8_t>& data);
  void AddHob(uint16_t type, const std::vector<uint8_t>& body);

  // Lays out the list in `pei`'s HOB region (throws when the set-up HOBs overflow it).
  void Build(const PeiMemory& pei, uint32_t boot_mode);
  uint32_t head() const { return base_; }  // 0 before Build

  struct Created {
    // EFI_SUCCESS, EFI_INVALID_PARAMETER, EFI_OUT_OF_RESOURCES
    pei::EfiStatus status = pei::EFI_SUCCESS;
    uint32_t address = 0;
  };
  // A HOB of `type` and `length` (rounded up to 8) before the end-of-list HOB; the
  // contents after the header are left as they are.
  Created Create(uint32_t type, uint32_t length);

  // The list as it stands in memory, from the PHIT HOB to the end-of-list HOB.
  std::vector<HobView> Walk() const;

  uint32_t end() const { return end_; }  // the end-of-list HOB
  void set_end(uint32_t end) { end_ = end; }

 private:
  struct Preset {
    uint16_t type;
    std::vector<uint8_t> body;  // after the 8-byte header
  };
  void WriteEnd();
  // Counts a preset HOB of `length` bytes (header included) in, or throws
  // PlatformError("HOB list region full") when it would not fit.
  void Reserve(uint32_t length);

  MemoryMap& memory_;
  std::vector<Preset> presets_;
  uint64_t preset_bytes_ = 0;  // headers included
  uint32_t base_ = 0;
  uint32_t limit_ = 0;  // end of the region
  uint32_t end_ = 0;
};

}  // namespace sim
