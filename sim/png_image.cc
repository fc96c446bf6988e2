/*
 * Turns pixels into PNG bytes and writes byte buffers to disk. EncodePng packs the picture as RGB,
 * and stb passes its output to Append, which collects it in the vector EncodePng returns.
 * WriteFile shares no state with that path.
 */
#include "sim/png_image.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include <stb/stb_image_write.h>

namespace sim {
namespace {

void Append(void* context, void* data, int size) {
  auto* out = static_cast<std::vector<uint8_t>*>(context);
  const auto* bytes = static_cast<const uint8_t*>(data);
  out->insert(out->end(), bytes, bytes + size);
}

}  // namespace

std::vector<uint8_t> EncodePng(uint32_t width, uint32_t height, const std::vector<uint8_t>& bgrx) {
  const uint64_t pixels = uint64_t{width} * height;
  // stb counts in int: a row's bytes and the whole image must fit one.
  if (width == 0 || height == 0 || bgrx.size() != pixels * 4 || uint64_t{width} * 3 > INT_MAX ||
      pixels * 3 > INT_MAX) {
    return {};
  }
  std::vector<uint8_t> rgb(static_cast<size_t>(pixels) * 3);
  for (size_t i = 0; i < pixels; ++i) {
    // Red and blue trade places: pixel bytes 10 20 30 00 become 30 20 10.
    rgb[3 * i] = bgrx[4 * i + 2];
    rgb[3 * i + 1] = bgrx[4 * i + 1];
    rgb[3 * i + 2] = bgrx[4 * i];
  }
  std::vector<uint8_t> png;
  if (stbi_write_png_to_func(Append, &png, static_cast<int>(width), static_cast<int>(height), 3,
                             rgb.data(), static_cast<int>(width * 3)) == 0) {
    return {};
  }
  return png;
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error) {
  // Cleared so that an error left by an earlier call is not reported as this one's.
  errno = 0;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  out.flush();
  out.close();
  // A failed open, write, flush or close marks the stream failed, so one check after the close
  // covers all four.
  if (out) return true;
  *error = errno != 0 ? std::strerror(errno) : "write failed";
  return false;
}

}  // namespace sim
