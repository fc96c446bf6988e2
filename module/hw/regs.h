// Register access: PCI configuration space through the memory-mapped window, the
// PCH private configuration registers (PCR), sideband messages through the bridge at
// 0:31.1, and PCH identification. All stateless; accessors cannot fail.
#pragma once

#include <cstdint>

#include "module/platform/efi_types.h"
#include "module/platform/machine.h"

namespace pei {

// 64-bit PCI configuration address: register 0-11, function 12-14, device 15-19,
// bus 20-27, segment from bit 32.
struct PciCfgAddress {
  uint64_t value;
  friend constexpr bool operator==(PciCfgAddress a, PciCfgAddress b) { return a.value == b.value; }
};

constexpr PciCfgAddress PciAddress(uint32_t bus, uint32_t device, uint32_t function, uint32_t reg,
                                   uint32_t segment = 0) {
  return PciCfgAddress{static_cast<uint64_t>(segment) << 32 | (bus & 0xFF) << 20 |
                       (device & 0x1F) << 15 | (function & 0x7) << 12 | (reg & 0xFFF)};
}

inline constexpr uint32_t PciCfgWindowBase = 0xC0000000u;
inline constexpr uint32_t PcrWindowBase = 0xFD000000u;

// Memory address of a configuration register (segment bit 0 selects the second
// 256 MB window; higher segment bits are ignored).
constexpr PhysAddr PciCfgMemAddress(PciCfgAddress a) {
  return PhysAddr(PciCfgWindowBase + (static_cast<uint32_t>(a.value) |
                                      static_cast<uint32_t>((a.value >> 32) & 1) << 28));
}

uint8_t PciCfgRead8(Machine& m, PciCfgAddress a);
uint8_t PciCfgWrite8(Machine& m, PciCfgAddress a, uint8_t v);
uint8_t PciCfgOr8(Machine& m, PciCfgAddress a, uint8_t or_mask);
uint16_t PciCfgRead16(Machine& m, PciCfgAddress a);
uint16_t PciCfgWrite16(Machine& m, PciCfgAddress a, uint16_t v);
uint16_t PciCfgOr16(Machine& m, PciCfgAddress a, uint16_t or_mask);
uint16_t PciCfgAnd16(Machine& m, PciCfgAddress a, uint16_t and_mask);
uint16_t PciCfgAndThenOr16(Machine& m, PciCfgAddress a, uint16_t and_mask, uint16_t or_mask);
uint32_t PciCfgRead32(Machine& m, PciCfgAddress a);
uint32_t PciCfgWrite32(Machine& m, PciCfgAddress a, uint32_t v);

// 0xFD000000 | port << 16 | (offset & 0xFFFF), offset bits 16-23 in address bits 24-31.
constexpr PhysAddr PcrAddress(uint8_t port, uint32_t offset) {
  return PhysAddr(PcrWindowBase | static_cast<uint32_t>(port) << 16 | (offset & 0xFFFF) |
                  ((offset >> 16) & 0xFF) << 24);
}

// Sideband opcodes.
inline constexpr uint8_t kSbOpMemRead = 0x00;
inline constexpr uint8_t kSbOpMemWrite = 0x01;
inline constexpr uint8_t kSbOpPciCfgRead = 0x04;
inline constexpr uint8_t kSbOpPciCfgWrite = 0x05;
inline constexpr uint8_t kSbOpPrivateCfgRead = 0x06;
inline constexpr uint8_t kSbOpPrivateCfgWrite = 0x07;
inline constexpr uint8_t kSbOpGpioLockUnlock = 0x13;

// Sends one non-posted sideband message. Returns EFI_INVALID_PARAMETER for a refused
// opcode (nothing touched, *response unchanged), EFI_DEVICE_ERROR when the bridge is
// not visible (vendor id 0xFFFF) or answers response 1 or 3, EFI_TIMEOUT when the
// busy bit does not clear within 0x0FFFFFFF reads (before or after the transaction),
// EFI_NO_RESPONSE for response 2, EFI_SUCCESS for response 0 (read opcodes then
// return the data register in *data).
EfiStatus SendSidebandMessage(Machine& m, uint8_t port, uint64_t offset, uint8_t opcode,
                              uint32_t* data, uint8_t* response);

inline constexpr uint8_t PchSeriesA = 1;
inline constexpr uint8_t PchSeriesB = 2;
inline constexpr uint8_t kPchSeriesUnknown = 0xFF;

uint8_t DetectPchSeries(Machine& m);
bool IsPchSeriesA(Machine& m);
bool IsPchSeriesB(Machine& m);
uint8_t GetPchRootPortCount(Machine& m);
uint8_t GetPchUsb2PortCount(Machine& m);
uint8_t GetPchUsb3PortCount(Machine& m);
bool IsHostBridgeType4(Machine& m);

}  // namespace pei
