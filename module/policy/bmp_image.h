// BMP image to pixel buffer conversion for the boot logo.
//
// `ConvertBmpToPixels` validates an uncompressed BMP image in platform memory (14-byte
// file header, 40-byte information header, 1, 4, 8, 24 or 32 bits per pixel, rows
// bottom-up and padded to 4 bytes) and writes it as 32-bit pixels (blue, green, red,
// reserved; the reserved byte is never written), top row first, rows width × 4 bytes
// without padding. Every size is computed in overflow-checked 32-bit arithmetic; an
// overflow makes the image unsupported.
#pragma once

#include <cstdint>

#include "module/platform/efi_types.h"
#include "module/platform/machine.h"

namespace pei {

// Converts the `image_size`-byte BMP image at `image` into the pixel buffer *buffer of
// *buffer_size bytes. A null *buffer asks for a pool buffer of the size needed (not
// zero-filled); *buffer and *buffer_size then receive it.
//   EFI_SUCCESS            *height_out and *width_out hold the image size in pixels.
//   EFI_INVALID_PARAMETER  `image` or one of the four pointers is null, or the image
//                          (or the part of a caller's buffer the pixels need) would
//                          run past 4 GiB; nothing written.
//   EFI_UNSUPPORTED        the image fails a check; nothing written. A depth other than
//                          1, 4, 8, 24, 32 that passes every check is refused only after
//                          the buffer step and the size outputs (an allocated buffer is
//                          then dropped: *buffer is null again).
//   EFI_BUFFER_TOO_SMALL   the caller's buffer is smaller than width × height × 4;
//                          *buffer_size holds the size needed.
//   EFI_OUT_OF_RESOURCES   no pool for the buffer.
EfiStatus ConvertBmpToPixels(Machine& m, PhysAddr image, uint32_t image_size, PhysAddr* buffer,
                             uint32_t* buffer_size, uint32_t* height_out, uint32_t* width_out);

}  // namespace pei
