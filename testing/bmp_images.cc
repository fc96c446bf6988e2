#include "testing/bmp_images.h"

#include <fmt/format.h>

#include <iterator>

namespace pei::testing {
namespace {

void Put(std::vector<uint8_t>& v, size_t at, uint32_t value, unsigned n) {
  for (unsigned i = 0; i < n; ++i) v[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Headers for an image whose pixel data starts at `offset`; rows padded to 4 bytes.
std::vector<uint8_t> Headers(uint32_t width, uint32_t height, uint32_t bits, uint32_t offset) {
  const uint32_t row = 4 * ((width * bits + 31) / 32);
  std::vector<uint8_t> v(offset + row * height, 0);
  v[0] = 'B';
  v[1] = 'M';
  Put(v, 0x02, static_cast<uint32_t>(v.size()), 4);
  Put(v, 0x0A, offset, 4);
  Put(v, 0x0E, 40, 4);
  Put(v, 0x12, width, 4);
  Put(v, 0x16, height, 4);
  Put(v, 0x1A, 1, 2);  // planes
  Put(v, 0x1C, bits, 2);
  Put(v, 0x22, row * height, 4);
  return v;
}

}  // namespace

std::vector<uint8_t> Bmp24(uint32_t width, uint32_t height, const std::vector<uint32_t>& rgb) {
  std::vector<uint8_t> v = Headers(width, height, 24, 54);
  const uint32_t row = 4 * ((width * 24 + 31) / 32);
  for (uint32_t y = 0; y < height; ++y) {
    // The file's first row is the picture's bottom row.
    const size_t at = 54 + size_t{height - 1 - y} * row;
    for (uint32_t x = 0; x < width; ++x) {
      const uint32_t c = rgb[size_t{y} * width + x];
      v[at + 3 * x] = static_cast<uint8_t>(c);
      v[at + 3 * x + 1] = static_cast<uint8_t>(c >> 8);
      v[at + 3 * x + 2] = static_cast<uint8_t>(c >> 16);
    }
  }
  return v;
}

std::vector<uint8_t> Bmp8(uint32_t width, uint32_t height, const std::vector<uint32_t>& palette,
                          const std::vector<uint8_t>& indices) {
  const uint32_t offset = 54 + 4 * 256;
  std::vector<uint8_t> v = Headers(width, height, 8, offset);
  Put(v, 0x2E, 256, 4);  // colours used
  for (size_t i = 0; i < 256 && i < palette.size(); ++i) Put(v, 54 + 4 * i, palette[i], 3);
  const uint32_t row = 4 * ((width + 3) / 4);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      v[offset + size_t{height - 1 - y} * row + x] = indices[size_t{y} * width + x];
    }
  }
  return v;
}

std::vector<uint8_t> ReferenceLogoBmp() {
  constexpr uint32_t w = kReferenceLogoWidth, h = kReferenceLogoHeight;
  constexpr uint8_t kWhite = 255, kOrange = 254, kRed = 253;
  std::vector<uint32_t> palette(256, 0);
  // Entries 0-127: from dark blue (0x102040) to teal (0x20A0C0).
  for (uint32_t i = 0; i < 128; ++i) {
    const uint32_t r = 0x10 + (0x20 - 0x10) * i / 127;
    const uint32_t g = 0x20 + (0xA0 - 0x20) * i / 127;
    const uint32_t b = 0x40 + (0xC0 - 0x40) * i / 127;
    palette[i] = r << 16 | g << 8 | b;
  }
  palette[kWhite] = 0xFFFFFF;
  palette[kOrange] = 0xF09020;
  palette[kRed] = 0xE02020;
  std::vector<uint8_t> indices(size_t{w} * h);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t index = static_cast<uint8_t>((x + 2 * y) * 127 / (w - 1 + 2 * (h - 1)));
      const int dx = static_cast<int>(x) - 18, dy = static_cast<int>(y) - 16;
      const int d2 = dx * dx + dy * dy;
      if (d2 >= 9 * 9 && d2 <= 12 * 12) index = kWhite;
      if (x >= 36 && x < 58 && (y == 9 || y == 10 || y == 15 || y == 16 || y == 21 || y == 22)) {
        index = kOrange;
      }
      if (x < 4 && y < 4) index = kRed;
      indices[size_t{y} * w + x] = index;
    }
  }
  return Bmp8(w, h, palette, indices);
}

std::string YamlHexLines(const std::vector<uint8_t>& bytes, unsigned indent) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i % 32 == 0) {
      if (i != 0) out += '\n';
      out.append(indent, ' ');
    } else if (i % 4 == 0) {
      out += ' ';
    }
    fmt::format_to(std::back_inserter(out), "{:02X}", bytes[i]);
  }
  out += '\n';
  return out;
}

}  // namespace pei::testing
