/*
 * Turns numbers, GUIDs, PCI locations, bytes and status words into text, and reads a setup byte
 * reference back. PutHex and PutGuid hold the hex and GUID layouts; the string and Append forms
 * run them over a stack buffer and take the characters up to the returned end. No state is kept
 * between calls.
 */
#include "sim/format.h"

#include <fmt/compile.h>

#include <cctype>
#include <iterator>

namespace sim {

// Needs room for kHexTextMax characters, which UINT64_MAX fills exactly. No terminator is written,
// so the returned end is what tells the length.
char* PutHex(char* out, uint64_t value) {
  return fmt::format_to(out, FMT_COMPILE("0x{:X}"), value);
}

char* PutGuid(char* out, const pei::Guid& g) {
  // Doubled braces stand for literal ones. The zero-padded fields give 32 digits whatever the
  // values, so with 4 dashes and 2 braces the text is exactly kGuidTextSize long.
  return fmt::format_to(
      out,
      FMT_COMPILE("{{{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}}}"),
      g.data1, g.data2, g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4],
      g.data4[5], g.data4[6], g.data4[7]);
}

std::string HexText(uint64_t value) {
  char text[kHexTextMax];
  return std::string(text, PutHex(text, value));
}

void AppendHex(std::string& out, uint64_t value) {
  char text[kHexTextMax];
  out.append(text, PutHex(text, value));
}

std::string GuidText(const pei::Guid& guid) {
  char text[kGuidTextSize];
  return std::string(text, PutGuid(text, guid));
}

void AppendGuid(std::string& out, const pei::Guid& guid) {
  char text[kGuidTextSize];
  out.append(text, PutGuid(text, guid));
}

std::string PciText(uint16_t segment, uint8_t bus, uint8_t device, uint8_t function) {
  // The parts are decimal: device 0x1F shows as 31.
  return segment != 0 ? fmt::format("{}:{}:{}.{}", segment, bus, device, function)
                      : fmt::format("{}:{}.{}", bus, device, function);
}

// Blobs run to kilobytes: a digit table rather than one fmt call per byte.
void AppendHexBytes(std::string& out, const uint8_t* data, size_t size) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  const size_t start = out.size();
  // Grows once and then writes in place after the existing text. Since this may move the string's
  // storage, data must not point into out.
  out.resize(start + 2 * size);
  char* p = out.data() + start;
  for (size_t i = 0; i < size; ++i) {
    *p++ = kDigits[data[i] >> 4];
    *p++ = kDigits[data[i] & 0xF];
  }
}

std::string HexBytes(const uint8_t* data, size_t size) {
  std::string out;
  AppendHexBytes(out, data, size);
  return out;
}

// Each table is indexed by code, so the nulls for errors 0, 29 and 30 must stay or the later names
// shift. The result is a literal that callers need not free.
const char* EfiStatusName(uint32_t status) {
  // The status codes of the UEFI standard: errors have bit 31 set, warnings do not.
  static constexpr const char* kErrors[] = {
      nullptr,
      "EFI_LOAD_ERROR",
      "EFI_INVALID_PARAMETER",
      "EFI_UNSUPPORTED",
      "EFI_BAD_BUFFER_SIZE",
      "EFI_BUFFER_TOO_SMALL",
      "EFI_NOT_READY",
      "EFI_DEVICE_ERROR",
      "EFI_WRITE_PROTECTED",
      "EFI_OUT_OF_RESOURCES",
      "EFI_VOLUME_CORRUPTED",
      "EFI_VOLUME_FULL",
      "EFI_NO_MEDIA",
      "EFI_MEDIA_CHANGED",
      "EFI_NOT_FOUND",
      "EFI_ACCESS_DENIED",
      "EFI_NO_RESPONSE",
      "EFI_NO_MAPPING",
      "EFI_TIMEOUT",
      "EFI_NOT_STARTED",
      "EFI_ALREADY_STARTED",
      "EFI_ABORTED",
      "EFI_ICMP_ERROR",
      "EFI_TFTP_ERROR",
      "EFI_PROTOCOL_ERROR",
      "EFI_INCOMPATIBLE_VERSION",
      "EFI_SECURITY_VIOLATION",
      "EFI_CRC_ERROR",
      "EFI_END_OF_MEDIA",
      nullptr,
      nullptr,
      "EFI_END_OF_FILE",
      "EFI_INVALID_LANGUAGE",
      "EFI_COMPROMISED_DATA",
      "EFI_IP_ADDRESS_CONFLICT",
      "EFI_HTTP_ERROR",
  };
  static constexpr const char* kWarnings[] = {
      "EFI_SUCCESS",
      "EFI_WARN_UNKNOWN_GLYPH",
      "EFI_WARN_DELETE_FAILURE",
      "EFI_WARN_WRITE_FAILURE",
      "EFI_WARN_BUFFER_TOO_SMALL",
      "EFI_WARN_STALE_DATA",
      "EFI_WARN_FILE_SYSTEM",
      "EFI_WARN_RESET_REQUIRED",
  };
  constexpr uint32_t kErrorBit = 0x80000000;
  if ((status & kErrorBit) != 0) {
    // 0x8000000E leaves 14, which is EFI_NOT_FOUND.
    const uint32_t code = status & ~kErrorBit;
    return code < std::size(kErrors) ? kErrors[code] : nullptr;
  }
  return status < std::size(kWarnings) ? kWarnings[status] : nullptr;
}

std::string StatusText(uint32_t status) {
  const char* name = EfiStatusName(status);
  return name != nullptr ? fmt::format("{} ({})", name, AsHex{status}) : HexText(status);
}

std::string SetupByteText(std::string_view variable, uint32_t offset) {
  return fmt::format("{}+0x{:02X}", variable, offset);
}

bool ParseSetupByte(std::string_view text, std::string* variable, uint32_t* offset) {
  // Splits at the first plus; a second one lands in the number and fails the digit check.
  const size_t plus = text.find('+');
  if (plus == std::string_view::npos || plus == 0) return false;
  const std::string_view name = text.substr(0, plus);
  if (!std::isalpha(static_cast<unsigned char>(name[0]))) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  const std::string_view number = text.substr(plus + 1);
  // Three to ten characters means "0x" and one to eight digits, so the shifts below cannot lose
  // bits from 32.
  if (number.size() < 3 || number.size() > 10 || number[0] != '0' ||
      (number[1] != 'x' && number[1] != 'X')) {
    return false;
  }
  // Gathered in a local so that a bad digit late in the text leaves the outputs untouched.
  uint32_t value = 0;
  for (char c : number.substr(2)) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    const int digit = std::isdigit(static_cast<unsigned char>(c))
                          ? c - '0'
                          : std::toupper(static_cast<unsigned char>(c)) - 'A' + 10;
    // Four bits per digit: "46a" goes 0x4, 0x46, 0x46A.
    value = value << 4 | static_cast<uint32_t>(digit);
  }
  *variable = std::string(name);
  *offset = value;
  return true;
}

}  // namespace sim
