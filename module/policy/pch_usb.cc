// The USB block B2DA9CCD (controller flags, one word per USB2 and USB3 port) and the
// USB2 port parameter block 576C1134. Pin numbers, flagged ports and port
// parameters come from board tables whose addresses the build stores in PCDs.
//
// A board table is a count byte followed by its records; the count is never trusted
// beyond the port count of the PCH, and the port counts never beyond the room the
// block has for ports.
#include "module/hw/regs.h"
#include "module/platform/pei_access.h"
#include "module/policy/field_table.h"
#include "module/policy/pch_block_util.h"
#include "module/policy/pch_blocks.h"

namespace pei {
namespace {

using namespace field;

// Bit 1 (cleared when byte 0x0B is nonzero) is written beside the table.
constexpr FieldRow kUsbFlags[] = {
    Bit(0x1C, 0, 0x42),
    Bit(0x1C, 5, 0x6C6),
};
static_assert(ValidFieldTable(kUsbFlags));

constexpr uint32_t kFlagsWord = 0x1C;
constexpr uint32_t kUsbFlag1Source = 0x43;
constexpr uint32_t kUsbFlag1Override = 0x0B;

constexpr uint32_t kUsb2PortWord = 0x2C;  // + 4·i
constexpr uint32_t kUsb2PortRoom = 16;
constexpr uint32_t kUsb2EnableArray = 0x28;
constexpr uint32_t kUsb3PortWord = 0x6C;  // + 4·i
constexpr uint32_t kUsb3PortRoom = 10;
constexpr uint32_t kUsb3EnableArray = 0x38;
constexpr uint32_t kOverCurrentWord = 0x94;
constexpr uint32_t kOverCurrentSource = 0x47;

constexpr uint32_t kUsb2PinTablePcd = 0x10C;
constexpr uint32_t kUsb3PinTablePcd = 0x10E;
constexpr uint32_t kUsb2ParameterTablePcd = 0x10D;

constexpr uint32_t kFlaggedPortRulePcd = 0x11D;
constexpr uint32_t kFlaggedPortPcds[] = {0x114, 0x116, 0x118, 0x11A, 0x11B, 0x11C};

constexpr uint32_t kParameterRecord = 0x1C;  // + 4·k
constexpr uint32_t kParameterRoom = 16;

uint32_t Min(uint32_t a, uint32_t b) { return a < b ? a : b; }

bool ValidPin(uint8_t v) { return v < 0x10 || v == 0xFF; }

// Stores the valid pin numbers of the table at `table` into the low bytes of the
// port words from `first_word`, for at most `ports` ports.
void ApplyPinTable(Machine& m, const ConfigBlock& usb, PhysAddr table, uint32_t first_word,
                   uint32_t ports) {
  const uint32_t n = Min(m.Read8(table), ports);
  for (uint32_t k = 0; k < n; ++k) {
    const uint8_t pin = m.Read8(table + 1 + k);
    if (ValidPin(pin)) usb.Write8(m, first_word + 4 * k, pin);
  }
}

}  // namespace

void UpdateUsbBlock(Machine& m, PhysAddr policy, const PchSetupBuffer& pch) {
  ConfigBlock usb;
  if (!pch::FindBlock(m, policy, pch::kUsbBlockGuid, &usb)) return;

  ApplyFieldTable(m, usb, kUsbFlags, pch.bytes, kPchSetupSize);
  usb.WriteBit(m, kFlagsWord, 1, pch.U8(kUsbFlag1Override) == 0 ? pch.U8(kUsbFlag1Source) : 0);

  const uint32_t usb2_ports = Min(GetPchUsb2PortCount(m), kUsb2PortRoom);
  for (uint32_t i = 0; i < usb2_ports; ++i) {
    usb.WriteBit(m, kUsb2PortWord + 4 * i, 8, pch.U8(kUsb2EnableArray + i) != 0 ? 1 : 0);
  }
  const uint32_t usb3_ports = Min(GetPchUsb3PortCount(m), kUsb3PortRoom);
  for (uint32_t i = 0; i < usb3_ports; ++i) {
    usb.WriteBit(m, kUsb3PortWord + 4 * i, 8, pch.U8(kUsb3EnableArray + i) != 0 ? 1 : 0);
  }
  usb.WriteBit(m, kOverCurrentWord, 0, pch.U8(kOverCurrentSource) != 0 ? 1 : 0);

  // Without a USB2 pin table the USB3 table is not consulted either.
  const PhysAddr usb2_pins(PcdGet32(m, kUsb2PinTablePcd));
  if (!usb2_pins.IsNull()) {
    ApplyPinTable(m, usb, usb2_pins, kUsb2PortWord, Min(GetPchUsb2PortCount(m), kUsb2PortRoom));
    const PhysAddr usb3_pins(PcdGet32(m, kUsb3PinTablePcd));
    if (!usb3_pins.IsNull()) {
      ApplyPinTable(m, usb, usb3_pins, kUsb3PortWord, Min(GetPchUsb3PortCount(m), kUsb3PortRoom));
    }
  }

  if (PcdGetBool(m, kFlaggedPortRulePcd)) {
    for (uint32_t token : kFlaggedPortPcds) {
      const uint32_t port = PcdGet8(m, token);  // 1-based; 0 names none
      if (port >= 1 && port <= Min(GetPchUsb2PortCount(m), kUsb2PortRoom)) {
        usb.SetBit(m, kUsb2PortWord + 4 * (port - 1), 9);
      }
    }
  }
}

void UpdateUsb2PortParameters(Machine& m, PhysAddr policy) {
  ConfigBlock block;
  if (!pch::FindBlock(m, policy, pch::kUsb2PortParameterBlockGuid, &block)) return;
  const PhysAddr table(PcdGet32(m, kUsb2ParameterTablePcd));
  if (table.IsNull()) return;
  const uint32_t n = Min(m.Read8(table), Min(GetPchUsb2PortCount(m), kParameterRoom));
  for (uint32_t k = 0; k < n; ++k) {
    for (uint32_t b = 0; b < 4; ++b) {
      block.Write8(m, kParameterRecord + 4 * k + b, m.Read8(table + 1 + 4 * k + b));
    }
  }
}

}  // namespace pei
