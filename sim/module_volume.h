// The module's own firmware volume: the volume whose record the PEI core hands the
// module (word 8 of the record is its handle, the firmware-volume record HOB points at
// the record), laid out in flash from the scenario's `firmware_files`.
//
// The volume lives in a flash region of its own, kModuleVolumeBase to
// kModuleVolumeBase + kModuleVolumeRegionSize (0xFF000000-0xFFBFFFFF), clear of the
// microcode area (0xFFC8F000-0xFFD1EFFF), the board GPIO tables (from 0xFFD20000) and
// the platform code and module image (from 0xFFF00000); `firmware_volume: {base}`
// moves the region. Only the volume's own length is placed: the rest of the region is
// not decoded and reads all ones, as erased flash does.
#pragma once

#include <cstdint>
#include <optional>

#include "sim/firmware_volume.h"
#include "sim/platform.h"
#include "sim/scenario.h"

namespace sim {

inline constexpr uint32_t kModuleVolumeBase = 0xFF000000;
inline constexpr uint32_t kModuleVolumeRegionSize = 0x00C00000;  // 12 MiB

// Lays the volume out at its region's base, places it and makes it the volume the
// module is dispatched from. Without `firmware_files` the volume holds no file. Throws
// ScenarioError naming the key when the region is not a valid flash region or the
// files do not fit it.
void ConfigureModuleVolume(const Scenario& scenario, Platform& platform);

// The volume the PEI core's record of the dispatched volume names, as its bytes in
// platform memory describe it; nullopt when there is none (no volume was laid out).
std::optional<VolumeLayout> ModuleVolumeLayout(const Platform& platform);

}  // namespace sim
