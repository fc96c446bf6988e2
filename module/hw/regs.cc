/*
 * Turns PCI configuration addresses into memory accesses on the Machine and builds the other
 * services on them. The read-modify-write helpers combine one read and one write of the same
 * width, and both the sideband code and the PCH identification go through these accessors. A
 * sideband message is a fixed register sequence: check that the bridge is visible, wait for idle,
 * load address, opcode and data, set the busy bit, wait again and decode the response. No result
 * is cached, so each series or port count query reads the device id again.
 */
#include "module/hw/regs.h"

namespace pei {

// --- PCI configuration window ---------------------------------------------------

uint8_t PciCfgRead8(Machine& m, PciCfgAddress a) { return m.Read8(PciCfgMemAddress(a)); }
// Returns the value passed in, not a read-back, so bits the register does not accept go unnoticed
// by the caller.
uint8_t PciCfgWrite8(Machine& m, PciCfgAddress a, uint8_t v) {
  m.Write8(PciCfgMemAddress(a), v);
  return v;
}
uint8_t PciCfgOr8(Machine& m, PciCfgAddress a, uint8_t or_mask) {
  return PciCfgWrite8(m, a, static_cast<uint8_t>(PciCfgRead8(m, a) | or_mask));
}
uint16_t PciCfgRead16(Machine& m, PciCfgAddress a) { return m.Read16(PciCfgMemAddress(a)); }
uint16_t PciCfgWrite16(Machine& m, PciCfgAddress a, uint16_t v) {
  m.Write16(PciCfgMemAddress(a), v);
  return v;
}
uint16_t PciCfgOr16(Machine& m, PciCfgAddress a, uint16_t or_mask) {
  return PciCfgWrite16(m, a, static_cast<uint16_t>(PciCfgRead16(m, a) | or_mask));
}
uint16_t PciCfgAnd16(Machine& m, PciCfgAddress a, uint16_t and_mask) {
  return PciCfgWrite16(m, a, static_cast<uint16_t>(PciCfgRead16(m, a) & and_mask));
}
// The OR comes after the AND, so a bit cleared by and_mask but present in or_mask ends up set.
uint16_t PciCfgAndThenOr16(Machine& m, PciCfgAddress a, uint16_t and_mask, uint16_t or_mask) {
  return PciCfgWrite16(m, a, static_cast<uint16_t>((PciCfgRead16(m, a) & and_mask) | or_mask));
}
uint32_t PciCfgRead32(Machine& m, PciCfgAddress a) { return m.Read32(PciCfgMemAddress(a)); }
uint32_t PciCfgWrite32(Machine& m, PciCfgAddress a, uint32_t v) {
  m.Write32(PciCfgMemAddress(a), v);
  return v;
}

// --- Sideband messages ------------------------------------------------------------
namespace {

constexpr PciCfgAddress SidebandRegister(uint32_t reg) { return PciAddress(0, 31, 1, reg); }
constexpr PciCfgAddress kSbVendorId = SidebandRegister(0x00);
constexpr PciCfgAddress kSbAddress = SidebandRegister(0xD0);
constexpr PciCfgAddress kSbData = SidebandRegister(0xD4);
constexpr PciCfgAddress kSbStatusCommand = SidebandRegister(0xD8);
// Upper half of the dword at 0xD8, so status and routing are accessed as separate 16-bit
// registers.
constexpr PciCfgAddress kSbRouting = SidebandRegister(0xDA);
constexpr PciCfgAddress kSbExtendedAddress = SidebandRegister(0xDC);

constexpr uint16_t kSbBusy = 0x0001;
// Bits 8-15 are cleared too, which leaves the opcode byte empty for the OR that follows.
constexpr uint16_t kSbKeepOnCommand = 0x007F;  // clears bit 7: non-posted
constexpr uint16_t kSbRoutingWord = 0xF000;
constexpr uint32_t kSbMaxPolls = 0x0FFFFFFF;
// Outside the two-bit range 0-3 of a decoded response, so a caller can recognise a transaction
// that started but never finished.
constexpr uint8_t kSbResponsePending = 4;

constexpr bool IsReadOpcode(uint8_t op) {
  return op == kSbOpMemRead || op == kSbOpPciCfgRead || op == kSbOpPrivateCfgRead;
}
// Decides whether the caller's *data is sent. Together with IsReadOpcode it forms the full set of
// accepted opcodes.
constexpr bool IsWriteOpcode(uint8_t op) {
  return op == kSbOpMemWrite || op == kSbOpPciCfgWrite || op == kSbOpPrivateCfgWrite ||
         op == kSbOpGpioLockUnlock;
}

// Polls the status register until the busy bit clears; false when it never does.
// *last receives the last value read.
bool WaitSidebandIdle(Machine& m, uint16_t* last) {
  for (uint32_t i = 0; i < kSbMaxPolls; ++i) {
    *last = PciCfgRead16(m, kSbStatusCommand);
    // The response bits come from this same read, so the caller decodes *last without another
    // access.
    if ((*last & kSbBusy) == 0) return true;
  }
  return false;
}

}  // namespace

EfiStatus SendSidebandMessage(Machine& m, uint8_t port, uint64_t offset, uint8_t opcode,
                              uint32_t* data, uint8_t* response) {
  // Both argument checks come before the first register access.
  if (!IsReadOpcode(opcode) && !IsWriteOpcode(opcode)) return EFI_INVALID_PARAMETER;
  if (data == nullptr || response == nullptr) return EFI_INVALID_PARAMETER;
  if (PciCfgRead16(m, kSbVendorId) == 0xFFFF) return EFI_DEVICE_ERROR;
  uint16_t status = 0;
  if (!WaitSidebandIdle(m, &status)) return EFI_TIMEOUT;

  *response = kSbResponsePending;
  // Port 0x6E with offset 0x123456789ABC gives 0x6E009ABC here and 0x12345678 in the extended
  // address. Offset bits 48-63 are dropped by the cast.
  PciCfgWrite32(m, kSbAddress, static_cast<uint32_t>(port) << 24 | static_cast<uint32_t>(offset & 0xFFFF));
  PciCfgWrite32(m, kSbExtendedAddress, static_cast<uint32_t>(offset >> 16));
  PciCfgAndThenOr16(m, kSbStatusCommand, kSbKeepOnCommand, static_cast<uint16_t>(opcode << 8));
  PciCfgWrite16(m, kSbRouting, kSbRoutingWord);
  PciCfgWrite32(m, kSbData, IsWriteOpcode(opcode) ? *data : 0);
  // Setting the busy bit starts the transaction, so address, opcode, routing and data must all be
  // loaded before it.
  PciCfgOr16(m, kSbStatusCommand, kSbBusy);
  if (!WaitSidebandIdle(m, &status)) return EFI_TIMEOUT;

  *response = static_cast<uint8_t>((status >> 1) & 3);
  // Bits 1-2 of the last status read: 0x0604 gives 2, no response.
  switch (*response) {
    case 0:
      // On every other outcome *data keeps the caller's value.
      if (IsReadOpcode(opcode)) *data = PciCfgRead32(m, kSbData);
      return EFI_SUCCESS;
    case 2:
      return EFI_NO_RESPONSE;
    default:
      return EFI_DEVICE_ERROR;
  }
}

// --- Identification -----------------------------------------------------------------
namespace {
constexpr PciCfgAddress kPchDeviceId = PciAddress(0, 31, 0, 0x02);
constexpr PciCfgAddress kHostBridgeTypeRegister = PciAddress(0, 0, 0, 0xFC);
}  // namespace

uint8_t DetectPchSeries(Machine& m) {
  // Drops the low five bits, so a series covers 32 ids: 0x439F becomes 0x4380, while 0x43A0 stays
  // and is unknown.
  const uint16_t id = PciCfgRead16(m, kPchDeviceId) & 0xFFE0;
  if (id == 0x4380) return PchSeriesA;
  if (id == 0xA080) return PchSeriesB;
  return kPchSeriesUnknown;
}

bool IsPchSeriesA(Machine& m) { return DetectPchSeries(m) == PchSeriesA; }
bool IsPchSeriesB(Machine& m) { return DetectPchSeries(m) == PchSeriesB; }

namespace {
// An unknown series counts as having no ports.
uint8_t CountBySeries(Machine& m, uint8_t series_a, uint8_t series_b) {
  switch (DetectPchSeries(m)) {
    case PchSeriesA: return series_a;
    case PchSeriesB: return series_b;
    default: return 0;
  }
}
}  // namespace

uint8_t GetPchRootPortCount(Machine& m) { return CountBySeries(m, 24, 12); }
uint8_t GetPchUsb2PortCount(Machine& m) { return CountBySeries(m, 14, 10); }
uint8_t GetPchUsb3PortCount(Machine& m) { return CountBySeries(m, 10, 4); }

bool IsHostBridgeType4(Machine& m) { return PciCfgRead8(m, kHostBridgeTypeRegister) == 4; }

}  // namespace pei
