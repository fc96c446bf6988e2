// The text forms of the simulator's numbers, GUIDs, PCI locations and byte strings,
// one formatter for the whole simulator and its tools, on fmt.
//
//   hex numbers     "0x1F": upper-case digits, no leading zeros   HexText, AppendHex, AsHex{v}
//   GUIDs           "{605EA650-C65C-42E1-BA80-91A52AB618C6}"        GuidText, AppendGuid
//   PCI locations   "0:31.1" (segment shown only when nonzero)     PciText
//   byte strings    "0102AB": two upper-case digits per byte        HexBytes, AppendHexBytes
//   statuses        "EFI_NOT_FOUND (0x8000000E)", "0x1234" unnamed  StatusText, EfiStatusName
//   setup bytes     "Setup+0x0A", "PchSetup+0x46A"                  SetupByteText, ParseSetupByte
//
// `AsHex{v}` and `pei::Guid` are fmt arguments of their own, so messages are written as
// fmt::format("GUID HOB {}: {} bytes at {}", guid, size, AsHex{address}).
// The Append forms add to a string without a temporary, for the report writer.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "module/platform/efi_types.h"

namespace sim {

// A number to be shown in hex, "0x1F".
struct AsHex {
  uint64_t value;
};

std::string HexText(uint64_t value);
void AppendHex(std::string& out, uint64_t value);

std::string GuidText(const pei::Guid& guid);
void AppendGuid(std::string& out, const pei::Guid& guid);

// The same into a buffer with room for them; each returns the end of what it wrote.
inline constexpr size_t kHexTextMax = 18;    // "0x" and 16 digits
inline constexpr size_t kGuidTextSize = 38;  // braces, 32 digits, 4 dashes
char* PutHex(char* out, uint64_t value);
char* PutGuid(char* out, const pei::Guid& guid);

std::string PciText(uint16_t segment, uint8_t bus, uint8_t device, uint8_t function);

std::string HexBytes(const uint8_t* data, size_t size);
inline std::string HexBytes(const std::vector<uint8_t>& bytes) {
  return HexBytes(bytes.data(), bytes.size());
}
void AppendHexBytes(std::string& out, const uint8_t* data, size_t size);

// The UEFI name of a 32-bit status word ("EFI_NOT_FOUND"), null when it has none.
const char* EfiStatusName(uint32_t status);
// "EFI_SUCCESS (0x0)", "EFI_NOT_FOUND (0x8000000E)"; a status without a name as "0x12".
std::string StatusText(uint32_t status);

// A byte of a setup variable as a reference: "Setup+0x0A" (at least two digits).
std::string SetupByteText(std::string_view variable, uint32_t offset);
// The reverse: a variable name (a letter, then letters, digits and '_') and a hex offset
// of at most eight digits after "+0x". False, leaving the outputs alone, otherwise.
bool ParseSetupByte(std::string_view text, std::string* variable, uint32_t* offset);

}  // namespace sim

template <>
struct fmt::formatter<sim::AsHex> {
  constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }
  template <typename Context>
  auto format(sim::AsHex h, Context& ctx) const {
    char text[sim::kHexTextMax];
    return std::copy(text, sim::PutHex(text, h.value), ctx.out());
  }
};

template <>
struct fmt::formatter<pei::Guid> {
  constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }
  template <typename Context>
  auto format(const pei::Guid& g, Context& ctx) const {
    char text[sim::kGuidTextSize];
    return std::copy(text, sim::PutGuid(text, g), ctx.out());
  }
};
