#include "module/policy/bmp_image.h"

#include "module/platform/pei_access.h"

namespace pei {
namespace {

// File header (14 bytes) and information header (40 bytes), little-endian.
constexpr uint32_t kHeadersSize = 54;
constexpr uint32_t kFileSizeOffset = 0x02;
constexpr uint32_t kPixelOffsetOffset = 0x0A;
constexpr uint32_t kInfoSizeOffset = 0x0E;
constexpr uint32_t kWidthOffset = 0x12;
constexpr uint32_t kHeightOffset = 0x16;
constexpr uint32_t kBitsPerPixelOffset = 0x1C;
constexpr uint32_t kCompressionOffset = 0x1E;
constexpr uint32_t kInfoHeaderSize = 40;
constexpr uint32_t kColourMapOffset = kHeadersSize;

constexpr uint32_t kPixelSize = 4;  // blue, green, red, reserved

// Pixels converted per chunk: source and output of a chunk are moved with one bulk
// read (and one bulk read and write for the output), so the conversion costs a few
// machine calls per row rather than one per byte. A multiple of 8, so that a chunk of
// a 1- or 4-bit row starts on a byte.
constexpr uint32_t kChunkPixels = 1024;

uint32_t Le16(const uint8_t* b) {
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8;
}
uint32_t Le32(const uint8_t* b) {
  return Le16(b) | static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}

// a × b and a + b in 32 bits; false on overflow.
bool Mul32(uint32_t a, uint32_t b, uint32_t* out) {
  const uint64_t p = uint64_t{a} * b;
  if (p > 0xFFFFFFFFu) return false;
  *out = static_cast<uint32_t>(p);
  return true;
}
bool Add32(uint32_t a, uint32_t b, uint32_t* out) {
  if (a > 0xFFFFFFFFu - b) return false;
  *out = a + b;
  return true;
}

// True when `size` bytes from `base` stay inside the 32-bit address space.
constexpr bool FitsAddressSpace(PhysAddr base, uint32_t size) {
  return size == 0 || size - 1 <= 0xFFFFFFFFu - base.value;
}

// Colour map entries a depth needs (0: none).
constexpr uint32_t ColourMapEntries(uint32_t bits) {
  return bits == 1 ? 2 : bits == 4 ? 16 : bits == 8 ? 256 : 0;
}

struct ColourMap {
  uint8_t bgrx[256 * 4];
};

inline void PutPalette(uint8_t* out, const ColourMap& map, uint32_t index) {
  const uint8_t* entry = &map.bgrx[4 * index];
  out[0] = entry[0];
  out[1] = entry[1];
  out[2] = entry[2];
}

// Converts `count` pixels of a row, starting at pixel `first` (a multiple of 8), from
// `src` (the bytes holding them) into `out` (count × 4 bytes; byte 3 kept).
void ConvertChunk(uint32_t bits, const ColourMap& map, const uint8_t* src, uint32_t count,
                  uint8_t* out) {
  switch (bits) {
    case 1:
      for (uint32_t i = 0; i < count; ++i) {
        PutPalette(out + 4 * i, map, (src[i >> 3] >> (7 - (i & 7))) & 1);
      }
      break;
    case 4:
      for (uint32_t i = 0; i < count; ++i) {
        const uint8_t b = src[i >> 1];
        PutPalette(out + 4 * i, map, (i & 1) == 0 ? b >> 4 : b & 0x0F);
      }
      break;
    case 8:
      for (uint32_t i = 0; i < count; ++i) PutPalette(out + 4 * i, map, src[i]);
      break;
    case 24:
      for (uint32_t i = 0; i < count; ++i) {
        out[4 * i + 0] = src[3 * i + 0];
        out[4 * i + 1] = src[3 * i + 1];
        out[4 * i + 2] = src[3 * i + 2];
      }
      break;
    case 32:
      for (uint32_t i = 0; i < count; ++i) {
        out[4 * i + 0] = src[4 * i + 0];
        out[4 * i + 1] = src[4 * i + 1];
        out[4 * i + 2] = src[4 * i + 2];
      }
      break;
    default:
      break;
  }
}

// Source bytes that hold `count` pixels of `bits` bits (count a multiple of 8 or the
// end of a row).
constexpr uint32_t SourceBytes(uint32_t bits, uint32_t count) {
  return static_cast<uint32_t>((uint64_t{count} * bits + 7) / 8);
}

}  // namespace

EfiStatus ConvertBmpToPixels(Machine& m, PhysAddr image, uint32_t image_size, PhysAddr* buffer,
                             uint32_t* buffer_size, uint32_t* height_out, uint32_t* width_out) {
  // 1. Arguments; an image that would run past 4 GiB is not an image in memory.
  if (image.IsNull() || buffer == nullptr || buffer_size == nullptr || height_out == nullptr ||
      width_out == nullptr || !FitsAddressSpace(image, image_size)) {
    return EFI_INVALID_PARAMETER;
  }
  // 2.
  if (image_size < kHeadersSize) return EFI_UNSUPPORTED;
  uint8_t h[kHeadersSize];
  m.ReadBytes(image, h, kHeadersSize);
  const uint32_t file_size = Le32(h + kFileSizeOffset);
  const uint32_t pixel_offset = Le32(h + kPixelOffsetOffset);
  const uint32_t info_size = Le32(h + kInfoSizeOffset);
  const uint32_t width = Le32(h + kWidthOffset);
  const uint32_t height = Le32(h + kHeightOffset);
  const uint32_t bits = Le16(h + kBitsPerPixelOffset);
  const uint32_t compression = Le32(h + kCompressionOffset);

  // 3.
  if (h[0] != 'B' || h[1] != 'M' || compression != 0 || height == 0 || width == 0 ||
      info_size != kInfoHeaderSize) {
    return EFI_UNSUPPORTED;
  }
  // 4. Row size in the file (padded to 4 bytes) and pixel data size.
  uint32_t row_bits = 0;
  uint32_t rounded = 0;
  uint32_t data_size = 0;
  if (!Mul32(width, bits, &row_bits) || !Add32(row_bits, 31, &rounded)) return EFI_UNSUPPORTED;
  const uint32_t row_size = 4 * (rounded / 32);
  if (!Mul32(row_size, height, &data_size)) return EFI_UNSUPPORTED;
  // 5, 6, 7.
  if (file_size != image_size) return EFI_UNSUPPORTED;
  if (file_size < pixel_offset || file_size - pixel_offset != data_size) return EFI_UNSUPPORTED;
  if (pixel_offset < kHeadersSize) return EFI_UNSUPPORTED;
  // 8. The colour map lies between the headers and the pixel data.
  const uint32_t map_entries = ColourMapEntries(bits);
  if (pixel_offset - kColourMapOffset < 4 * map_entries) return EFI_UNSUPPORTED;
  // 9.
  uint32_t pixels = 0;
  uint32_t needed = 0;
  if (!Mul32(width, height, &pixels) || !Mul32(pixels, kPixelSize, &needed)) {
    return EFI_UNSUPPORTED;
  }

  // 10. The buffer.
  bool allocated = false;
  if (buffer->IsNull()) {
    *buffer_size = needed;
    if (EfiError(PeiAllocatePool(m, needed, buffer)) || buffer->IsNull()) {
      *buffer = kNullAddr;
      return EFI_OUT_OF_RESOURCES;
    }
    allocated = true;
  } else if (*buffer_size < needed) {
    *buffer_size = needed;
    return EFI_BUFFER_TOO_SMALL;
  } else if (!FitsAddressSpace(*buffer, needed)) {
    return EFI_INVALID_PARAMETER;  // its pixels would run past 4 GiB
  }
  const PhysAddr out = *buffer;
  // 11.
  *width_out = width;
  *height_out = height;

  if (map_entries == 0 && bits != 24 && bits != 32) {
    if (allocated) *buffer = kNullAddr;  // the pool memory is not returned
    return EFI_UNSUPPORTED;
  }

  ColourMap map;
  if (map_entries != 0) m.ReadBytes(image + kColourMapOffset, map.bgrx, 4 * map_entries);

  // 12, 13. File rows bottom-up; each starts at a multiple of 4 from the pixel data.
  uint8_t src[kChunkPixels * 4];
  uint8_t chunk[kChunkPixels * kPixelSize];
  const uint32_t out_row_size = width * kPixelSize;
  for (uint32_t r = 0; r < height; ++r) {
    const PhysAddr src_row = image + pixel_offset + r * row_size;
    const PhysAddr out_row = out + (height - 1 - r) * out_row_size;
    for (uint32_t first = 0; first < width; first += kChunkPixels) {
      const uint32_t count = width - first < kChunkPixels ? width - first : kChunkPixels;
      m.ReadBytes(src_row + SourceBytes(bits, first), src, SourceBytes(bits, count));
      // The reserved byte of each pixel keeps what the buffer held.
      m.ReadBytes(out_row + first * kPixelSize, chunk, count * kPixelSize);
      ConvertChunk(bits, map, src, count, chunk);
      m.WriteBytes(out_row + first * kPixelSize, chunk, count * kPixelSize);
    }
  }
  return EFI_SUCCESS;
}

}  // namespace pei
