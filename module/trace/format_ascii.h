// The bounded text formatter behind the module's debug text.
//
// Conversions: %x and %X (hexadecimal, upper-case digits), %u, %d, %c, %s and %%, each
// with an optional '0' flag, '-' flag and width; 'l' length modifiers are accepted and
// ignored (every integer argument is 32 bits). A conversion the formatter does not know
// is copied through as written. Output never exceeds `size` - 1 characters and is
// always NUL-terminated when `size` is at least 1.
#pragma once

#include <cstdarg>
#include <cstdint>

namespace pei {

// Formats into `buffer` of `size` bytes; returns the number of characters stored
// before the NUL (0 when `size` is 0 or `buffer`/`format` is null).
uint32_t FormatAscii(char* buffer, uint32_t size, const char* format, va_list args);
uint32_t FormatAsciiArgs(char* buffer, uint32_t size, const char* format, ...);

}  // namespace pei
