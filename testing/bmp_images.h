// BMP images for tests and for the reference scenario's boot logo: uncompressed,
// bottom-up, with the 40-byte information header, built from pixels given top row
// first (as a viewer shows them).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pei::testing {

// A 24-bit image; `rgb` holds width × height pixels 0xRRGGBB, top row first.
std::vector<uint8_t> Bmp24(uint32_t width, uint32_t height, const std::vector<uint32_t>& rgb);
// An 8-bit image with a colour map of 256 entries 0xRRGGBB; `indices` holds width ×
// height map indices, top row first.
std::vector<uint8_t> Bmp8(uint32_t width, uint32_t height, const std::vector<uint32_t>& palette,
                          const std::vector<uint8_t>& indices);

// The reference scenario's boot logo: 64 × 32 pixels at 8 bits (3126 bytes), a diagonal
// blue-to-teal background, a white ring on the left, three orange bars on the right and
// a red square in the top left corner, so that a mirrored or upside-down picture shows.
std::vector<uint8_t> ReferenceLogoBmp();
inline constexpr uint32_t kReferenceLogoWidth = 64;
inline constexpr uint32_t kReferenceLogoHeight = 32;

// Bytes as the reference scenario writes them in a folded YAML string: lines of 32
// bytes in groups of four, each line indented by `indent` spaces.
std::string YamlHexLines(const std::vector<uint8_t>& bytes, unsigned indent);

}  // namespace pei::testing
