// The report's `firmware_volume` section and the summary's lines for the system-agent
// update: the graphics table and boot logo it found, the image it converted, and the
// trace-hub memory it reserved.
//
// Everything is read back from where the module left it: the graphics block 04249AC0
// and the trace-hub memory block 4ED6D282 of SiliconPolicy, the PPIs it installed, its
// allocations and the module's own firmware volume (ModuleVolumeLayout), whose files
// name the addresses the blocks hold. `ConvertedLogo` reads the pixel buffer the
// converter produced, for `peisim run --logo`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/json_writer.h"

namespace sim {

class Platform;

// The fields of the graphics block the graphics section writes, as they are at the end
// (nullopt without the block).
struct GraphicsFields {
  uint32_t logo_address = 0;   // 0x28
  uint32_t logo_size = 0;      // 0x2C
  uint32_t table_address = 0;  // 0x30
  uint32_t pixels = 0;         // 0x34
  uint32_t pixels_size = 0;    // 0x38
  uint32_t height = 0;         // 0x40
  uint32_t width = 0;          // 0x44
};
std::optional<GraphicsFields> FinalGraphicsFields(const Platform& platform);

// The pixel buffer the converter produced: width × height pixels of four bytes (blue,
// green, red, reserved), top row first.
struct LogoPixels {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> bgrx;
};
// The largest buffer ConvertedLogo reads back (the buffer lives in PEI memory).
inline constexpr uint32_t kMaxLogoBuffer = 0x04000000;
// The buffer the graphics block names, when an image was converted and the fields
// describe a whole buffer (size = width × height × 4, at most kMaxLogoBuffer, inside
// 4 GiB); nullopt otherwise, with the reason in `why` when given.
std::optional<LogoPixels> ConvertedLogo(const Platform& platform, std::string* why = nullptr);

// {"address", "size", "files": [{"guid", "address", "sections": [...]}]}, or null when
// the module was given no volume.
void WriteFirmwareVolumeSection(JsonWriter& w, const Platform& platform);

// "trace hub memory: …" when the trace-hub memory block holds an address.
void AppendTraceHubMemorySummary(const Platform& platform, std::string& out);
// "graphics: …" and its lines when the module installed GraphicsTablePpi.
void AppendGraphicsSummary(const Platform& platform, std::string& out);

}  // namespace sim
