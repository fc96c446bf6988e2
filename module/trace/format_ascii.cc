/*
 * Renders a printf-style format into a caller's buffer through a bounded sink that drops
 * characters once it is full. The parser gathers flags and width, and numbers, characters and
 * strings then share one routine for sign and padding. The last buffer byte is held back so that
 * the closing NUL has room.
 */
#include "module/trace/format_ascii.h"

namespace pei {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
// Wider fields are clipped: the buffer is the real limit.
constexpr uint32_t kMaxWidth = 0xFFFF;

class Output {
 public:
  // `size` must be at least 1, or the limit would wrap to 0xFFFFFFFF; FormatAscii returns early on
  // 0.
  Output(char* buffer, uint32_t size) : buffer_(buffer), limit_(size - 1) {}
  bool full() const { return length_ >= limit_; }
  void Put(char c) {
    if (!full()) buffer_[length_++] = c;
  }
  void Pad(char c, uint32_t n) {
    for (uint32_t i = 0; i < n && !full(); ++i) Put(c);
  }
  uint32_t Finish() {
    buffer_[length_] = '\0';
    return length_;
  }

 private:
  char* buffer_;
  uint32_t limit_;
  uint32_t length_ = 0;
};

struct Conversion {
  bool zero = false;
  bool left = false;
  uint32_t width = 0;
};

// Emits `digits` (`count` of them, most significant first) with sign and padding.
void EmitField(Output& out, const Conversion& conv, bool negative, const char* digits,
               uint32_t count) {
  const uint32_t length = count + (negative ? 1 : 0);
  const uint32_t pad = conv.width > length ? conv.width - length : 0;
  // Spaces go before the sign and zeros after it: "%05d" with -42 has length 3 and pad 2, giving
  // "-0042". The '-' flag overrides '0'.
  if (!conv.left && !conv.zero) out.Pad(' ', pad);
  if (negative) out.Put('-');
  if (!conv.left && conv.zero) out.Pad('0', pad);
  for (uint32_t i = 0; i < count; ++i) out.Put(digits[i]);
  if (conv.left) out.Pad(' ', pad);
}

void EmitNumber(Output& out, const Conversion& conv, uint32_t value, uint32_t base, bool negative) {
  // Digits are filled in from the end. A 32-bit value needs at most 10 of the 16 places, and the
  // do-while makes 0 print as "0".
  char digits[16];
  uint32_t count = 0;
  do {
    digits[sizeof digits - 1 - count++] = kHexDigits[value % base];
    value /= base;
  } while (value != 0);
  EmitField(out, conv, negative, digits + sizeof digits - count, count);
}

}  // namespace

uint32_t FormatAscii(char* buffer, uint32_t size, const char* format, va_list args) {
  if (buffer == nullptr || size == 0) return 0;
  Output out(buffer, size);
  if (format == nullptr) return out.Finish();
  for (const char* p = format; *p != '\0' && !out.full(); ++p) {
    if (*p != '%') {
      out.Put(*p);
      continue;
    }
    const char* start = p++;
    Conversion conv;
    for (;; ++p) {
      if (*p == '0') {
        conv.zero = true;
      } else if (*p == '-') {
        conv.left = true;
      } else {
        break;
      }
    }
    while (*p >= '0' && *p <= '9') {
      conv.width = conv.width * 10 + static_cast<uint32_t>(*p++ - '0');
      // Clamping after each digit keeps the next step at 655359 or less, so the width cannot
      // overflow.
      if (conv.width > kMaxWidth) conv.width = kMaxWidth;
    }
    while (*p == 'l') ++p;
    switch (*p) {
      case 'x':
      case 'X':
        EmitNumber(out, conv, va_arg(args, uint32_t), 16, false);
        break;
      case 'u':
        EmitNumber(out, conv, va_arg(args, uint32_t), 10, false);
        break;
      case 'd': {
        const int32_t v = va_arg(args, int32_t);
        // Unsigned negation also handles the most negative value, whose magnitude 0x80000000 does
        // not fit an int32_t.
        const uint32_t magnitude = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
        EmitNumber(out, conv, magnitude, 10, v < 0);
        break;
      }
      case 'c': {
        const char c = static_cast<char>(va_arg(args, int));
        EmitField(out, conv, false, &c, 1);
        break;
      }
      case 's': {
        const char* s = va_arg(args, const char*);
        if (s == nullptr) s = "(null)";
        uint32_t n = 0;
        while (s[n] != '\0' && n < size) ++n;  // more than fits is never needed
        EmitField(out, conv, false, s, n);
        break;
      }
      case '%':
        out.Put('%');
        break;
      default:  // unknown or truncated conversion: copy it through
        for (const char* q = start; q <= p && *q != '\0'; ++q) out.Put(*q);
        // Stop here, because the loop's increment would step past the terminator.
        if (*p == '\0') return out.Finish();
        break;
    }
  }
  return out.Finish();
}

uint32_t FormatAsciiArgs(char* buffer, uint32_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const uint32_t n = FormatAscii(buffer, size, format, args);
  va_end(args);
  return n;
}

}  // namespace pei
