// The BMP converter over arbitrary images and arbitrary caller buffers. The converter
// must read only the `image_size` bytes it is given, write only the pixels of a
// successful conversion (each output byte once, inside [buffer, buffer + width ×
// height × 4) and a buffer that holds them), write nothing on any failure, and agree
// with stb_image on every image that stb decodes under the same rules.
//
// Input: byte 0 the mode (bit 0: no caller buffer, the converter allocates; bit 1: the
// pool allocation fails; bit 2: `image_size` comes from bytes 9-12 instead of the
// image's length; bit 3: the image ends at 4 GiB instead of starting low), bytes 1-4
// the caller's buffer address, bytes 5-8 its size, then the image from byte 13.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_BMP
#include <stb/stb_image.h>

#include "fuzz/buffer_machine.h"
#include "module/platform/pei_access.h"
#include "module/policy/bmp_image.h"

namespace {

using fuzzing::BufferMachine;

constexpr uint32_t kLowImage = 0x20000000;
constexpr uint32_t kPool = 0x60000000;
constexpr uint64_t kCaptureLimit = 32u << 20;  // output bytes kept for the comparison

uint32_t Le32(const uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

bool Inside(uint64_t a, uint64_t n, uint64_t base, uint64_t size) {
  return a >= base && a + n <= base + size;
}

// Serves the image and the output through the bulk copies, which is all the converter
// uses for them; the services and the stack stay with BufferMachine.
class BmpMachine : public BufferMachine {
 public:
  BmpMachine(const uint8_t* image, size_t size, uint32_t base, uint32_t claimed)
      : BufferMachine(nullptr, 0), image_(image, image + size), base_(base), claimed_(claimed) {}

  // The range the converter may write (set once the output buffer is known).
  uint64_t out_base = 0;
  uint64_t out_size = 0;
  std::vector<uint8_t> out;  // what was written, when small enough to keep
  uint64_t written = 0;
  uint64_t writes_outside = 0;

 protected:
  void DoReadBytes(pei::PhysAddr src, void* dst, uint32_t n) override {
    auto* o = static_cast<uint8_t*>(dst);
    if (Inside(src.value, n, base_, claimed_)) {
      for (uint32_t i = 0; i < n; ++i) {
        const uint64_t at = uint64_t{src.value} + i - base_;
        o[i] = at < image_.size() ? image_[at] : 0xFF;
      }
      return;
    }
    if (out_size != 0 && Inside(src.value, n, out_base, out_size)) {
      std::memset(o, 0xA5, n);
      return;
    }
    if (Private(src.value, n)) return BufferMachine::DoReadBytes(src, dst, n);
    std::abort();  // a read outside the image
  }
  void DoWriteBytes(pei::PhysAddr dst, const void* src, uint32_t n) override {
    if (Private(dst.value, n)) return BufferMachine::DoWriteBytes(dst, src, n);
    if (out_size == 0 || !Inside(dst.value, n, out_base, out_size)) std::abort();
    written += n;
    if (!out.empty()) std::memcpy(&out[dst.value - out_base], src, n);
  }

 private:
  static bool Private(uint32_t a, uint32_t n) {
    return Inside(a, n, kStackBase, kStackSize) || Inside(a, n, kCoreOrigin, kCoreSize);
  }

  std::vector<uint8_t> image_;
  uint32_t base_;
  uint32_t claimed_;
};

// Whether stb_image reads this image under the converter's own rules: one plane, a
// colour map of at most 256 entries for mapped depths, no gap before 24- and 32-bit
// pixel data, and sizes inside its limits.
bool StbComparable(const uint8_t* image, uint32_t bits, uint32_t width, uint32_t height) {
  const uint32_t planes = image[0x1A] | image[0x1B] << 8;
  const uint32_t offset = Le32(image + 0x0A);
  if (planes != 1 || width > (1u << 24) || height > (1u << 24)) return false;
  if (bits <= 8) return (offset - 54) / 4 <= 256;
  return offset == 54;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 13 || size > 0x20000) return 0;
  const uint8_t mode = data[0];
  const uint32_t caller_buffer = Le32(data + 1);
  const uint32_t caller_size = Le32(data + 5);
  const uint8_t* image = data + 13;
  const uint32_t length = static_cast<uint32_t>(size - 13);
  const uint32_t image_size = (mode & 4) != 0 ? Le32(data + 9) : length;
  const uint32_t base =
      (mode & 8) != 0 ? static_cast<uint32_t>(0x100000000ull - length) : kLowImage;
  if (length == 0 && (mode & 8) != 0) return 0;

  BmpMachine m(image, length, base, image_size);
  m.on_call = [mode, &m](BufferMachine& f, pei::PhysAddr fn, const uint32_t* args,
                         uint32_t count) -> uint64_t {
    if (fn != BufferMachine::Service(pei::PeiServiceSlot::kAllocatePool) || count != 3)
      std::abort();
    if ((mode & 2) != 0) return pei::StatusWord(pei::EFI_OUT_OF_RESOURCES);
    f.WriteOut32(args[2], kPool);
    m.out_base = kPool;
    m.out_size = args[1];
    return pei::StatusWord(pei::EFI_SUCCESS);
  };

  // The converter's answer, worked out here independently of it.
  uint64_t needed = 0;
  if (length >= 54) {
    needed = uint64_t{Le32(image + 0x12)} * Le32(image + 0x16) * 4;
  }
  pei::PhysAddr buffer((mode & 1) != 0 ? 0 : caller_buffer);
  uint32_t buffer_size = caller_size;
  if (!buffer.IsNull()) {
    // The machine's own stack and core data are not a buffer a caller could hand over.
    if (caller_buffer < BufferMachine::kStackBase + BufferMachine::kStackSize &&
        uint64_t{caller_buffer} + caller_size > BufferMachine::kCoreOrigin) {
      return 0;
    }
    m.out_base = caller_buffer;
    m.out_size = caller_size;
  }
  if (needed != 0 && needed <= kCaptureLimit) m.out.assign(needed, 0xA5);
  uint32_t height = 0xDEADBEEF, width = 0xDEADBEEF;
  const pei::EfiStatus status = pei::ConvertBmpToPixels(m, pei::PhysAddr(base), image_size, &buffer,
                                                        &buffer_size, &height, &width);
  if (status != pei::EFI_SUCCESS) {
    if (m.written != 0) std::abort();  // a failure writes no pixel
    return 0;
  }
  // Success: the sizes are the header's, the buffer holds the pixels, each written once.
  if (length < 54 || width != Le32(image + 0x12) || height != Le32(image + 0x16)) std::abort();
  if (needed != m.written || needed > buffer_size || needed > m.out_size) std::abort();
  if (uint64_t{buffer.value} + needed > 0x100000000ull) std::abort();
  // A buffer over the image reads back image bytes as its reserved bytes: no comparison.
  const bool overlaps = m.out_base < uint64_t{base} + image_size && base < m.out_base + needed;
  if (m.out.empty() || image_size != length || overlaps) return 0;

  const uint32_t bits = image[0x1C] | image[0x1D] << 8;
  if (!StbComparable(image, bits, width, height)) return 0;
  int w = 0, h = 0, n = 0;
  stbi_uc* rgb = stbi_load_from_memory(image, static_cast<int>(length), &w, &h, &n, 3);
  if (rgb == nullptr || static_cast<uint32_t>(w) != width || static_cast<uint32_t>(h) != height)
    std::abort();
  for (uint64_t i = 0; i < uint64_t{width} * height; ++i) {
    if (m.out[4 * i] != rgb[3 * i + 2] || m.out[4 * i + 1] != rgb[3 * i + 1] ||
        m.out[4 * i + 2] != rgb[3 * i] || m.out[4 * i + 3] != 0xA5) {
      std::abort();
    }
  }
  stbi_image_free(rgb);
  return 0;
}
