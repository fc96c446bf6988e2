// PNG images of the simulator's pictures (the converted boot logo), encoded with
// stb_image_write.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// A PNG of `width` × `height` pixels from 4-byte pixels in blue, green, red, reserved
// order, top row first (the reserved byte is left out: the image is RGB). `bgrx` holds
// exactly width × height × 4 bytes; empty result when it does not or encoding fails.
std::vector<uint8_t> EncodePng(uint32_t width, uint32_t height, const std::vector<uint8_t>& bgrx);

// Writes `bytes` to `path`; false with the reason in `error` when that fails.
bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error);

}  // namespace sim
