#include "sim/format.h"

#include <fmt/compile.h>

namespace sim {

char* PutHex(char* out, uint64_t value) {
  return fmt::format_to(out, FMT_COMPILE("0x{:X}"), value);
}

char* PutGuid(char* out, const pei::Guid& g) {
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
  return segment != 0 ? fmt::format("{}:{}:{}.{}", segment, bus, device, function)
                      : fmt::format("{}:{}.{}", bus, device, function);
}

// Blobs run to kilobytes: a digit table rather than one fmt call per byte.
void AppendHexBytes(std::string& out, const uint8_t* data, size_t size) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  const size_t start = out.size();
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

}  // namespace sim
