// The boot logo as the module converted it: the pixel buffer named by the graphics
// block of SiliconPolicy at the end of a run, read back from platform memory, and the
// same image as a PNG for pages that show it.
//
// The graphics block (config block 04249AC0) holds the buffer's address at 0x34, its
// size in bytes at 0x38, the height at 0x40 and the width at 0x44; the buffer holds
// width × height pixels of 4 bytes (blue, green, red, reserved), top row first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

class Platform;

struct LogoImage {
  uint32_t address = 0;  // of the pixel buffer
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgb;  // 3 bytes a pixel, top row first
};

// The largest pixel buffer read back: 64 MiB, a 4096 × 4096 image.
inline constexpr uint64_t kLogoBufferLimit = 64ull << 20;

// The converted logo; none when SiliconPolicy has no graphics block, the block names
// no buffer, a width or height of 0, a size smaller than width × height × 4, or a
// buffer larger than kLogoBufferLimit.
std::optional<LogoImage> ConvertedLogo(const Platform& platform);

// The image as PNG bytes.
std::vector<uint8_t> LogoPng(const LogoImage& image);

// "data:image/png;base64,…" of the image.
std::string LogoPngDataUrl(const LogoImage& image);

// Standard base64 (RFC 4648, with padding) of `bytes`.
std::string Base64(const std::vector<uint8_t>& bytes);

}  // namespace sim
