/*
 * Turns the pixel buffer left in platform memory into an RGB image, then into text a page can
 * embed. ConvertedLogo finds the graphics block in the silicon policy table, checks its fields and
 * copies the pixels. LogoPng encodes that image through stb's write callback, and LogoPngDataUrl
 * wraps the PNG bytes in Base64.
 */
#include "sim/report_logo.h"

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include <algorithm>

#include "sim/platform.h"

namespace sim {

namespace {

constexpr pei::Guid kGraphicsBlock = {
    0x04249AC0, 0x0088, 0x439F, {0xA7, 0x4E, 0xA7, 0x04, 0x2A, 0x06, 0x2F, 0x5D}};
constexpr uint32_t kPixelBuffer = 0x34;
constexpr uint32_t kPixelBufferSize = 0x38;
constexpr uint32_t kHeight = 0x40;
constexpr uint32_t kWidth = 0x44;

// Little-endian read that gives 0 when the block is too short, which ConvertedLogo then rejects as
// a missing address, dimension or size. The length is tested first because size() - 4 would wrap
// for fewer than 4 bytes.
uint32_t Dword(const std::vector<uint8_t>& bytes, uint32_t offset) {
  if (bytes.size() < 4 || offset > bytes.size() - 4) return 0;
  return bytes[offset] | bytes[offset + 1] << 8 | bytes[offset + 2] << 16 |
         static_cast<uint32_t>(bytes[offset + 3]) << 24;
}

void AppendBytes(void* context, void* data, int size) {
  auto* out = static_cast<std::vector<uint8_t>*>(context);
  const auto* bytes = static_cast<const uint8_t*>(data);
  out->insert(out->end(), bytes, bytes + size);
}

}  // namespace

std::optional<LogoImage> ConvertedLogo(const Platform& platform) {
  const PolicyTableView table = platform.PolicyTable(PolicyKind::kSiliconPolicy);
  for (const ConfigBlockView& block : table.blocks) {
    if (block.guid != kGraphicsBlock) continue;
    LogoImage image;
    image.address = Dword(block.bytes, kPixelBuffer);
    image.width = Dword(block.bytes, kWidth);
    image.height = Dword(block.bytes, kHeight);
    const uint64_t size = Dword(block.bytes, kPixelBufferSize);
    const uint64_t needed = uint64_t{image.width} * image.height * 4;
    // The buffer may be larger than the image but not smaller, and must end at or below 4 GiB:
    // address 0xFFFFF000 leaves room for 0x1000 bytes.
    if (image.address == 0 || needed == 0 || needed > size || needed > kLogoBufferLimit ||
        needed > 0x100000000ull - image.address) {
      return std::nullopt;
    }
    const std::vector<uint8_t> pixels = platform.Peek(image.address, static_cast<uint32_t>(needed));
    image.rgb.reserve(needed / 4 * 3);
    // The fourth byte of each pixel is dropped, so a 64 × 32 logo shrinks from 8192 bytes to 6144.
    for (size_t i = 0; i + 4 <= pixels.size(); i += 4) {
      image.rgb.push_back(pixels[i + 2]);  // red
      image.rgb.push_back(pixels[i + 1]);  // green
      image.rgb.push_back(pixels[i]);      // blue
    }
    return image;
  }
  return std::nullopt;
}

std::vector<uint8_t> LogoPng(const LogoImage& image) {
  std::vector<uint8_t> out;
  stbi_write_png_to_func(AppendBytes, &out, static_cast<int>(image.width),
                         static_cast<int>(image.height), 3, image.rgb.data(),
                         static_cast<int>(image.width * 3));
  return out;
}

std::string Base64(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    // Bytes fill the 24-bit group from the top, so a short last group still yields its digits
    // first: "f" (0x66) becomes 0x660000, digits 25 and 32, hence "Zg==".
    uint32_t group = uint32_t{bytes[i]} << 16;
    if (n > 1) group |= uint32_t{bytes[i + 1]} << 8;
    if (n > 2) group |= bytes[i + 2];
    out += kDigits[group >> 18 & 63];
    out += kDigits[group >> 12 & 63];
    out += n > 1 ? kDigits[group >> 6 & 63] : '=';
    out += n > 2 ? kDigits[group & 63] : '=';
  }
  return out;
}

std::string LogoPngDataUrl(const LogoImage& image) {
  return "data:image/png;base64," + Base64(LogoPng(image));
}

}  // namespace sim
