#include "module/policy/bmp_image.h"

namespace pei {

EfiStatus ConvertBmpToPixels(Machine& m, PhysAddr image, uint32_t image_size, PhysAddr* buffer,
                             uint32_t* buffer_size, uint32_t* height_out, uint32_t* width_out) {
  return EFI_UNSUPPORTED;
}

}  // namespace pei
