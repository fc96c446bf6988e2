// Expectations of the GPIO library's hardware traffic on a `StrictMachine`, shared by
// the GPIO and board-action tests: the PCH series read, sideband lock messages and
// PCR register addresses.
#pragma once

#include <cstdint>

#include "module/hw/gpio.h"
#include "module/hw/regs.h"
#include "testing/strict_machine.h"

namespace pei::testing {

inline constexpr uint32_t kPchDeviceIdAddress = 0xC00F8002;  // 0:31.0 register 2
inline constexpr uint16_t kSeriesAId = 0x4380;
inline constexpr uint16_t kSeriesBId = 0xA080;

constexpr uint32_t SidebandReg(uint32_t reg) { return 0xC00F9000 + reg; }  // 0:31.1
constexpr uint32_t Pcr(uint8_t port, uint32_t offset) { return PcrAddress(port, offset).value; }

inline void ExpectSeries(StrictMachine& m, uint16_t device_id) {
  m.ExpectRead16(kPchDeviceIdAddress, device_id);
}

// One opcode-0x13 message carrying `data` to (port, offset), answered with response 0.
inline void ExpectLockMessage(StrictMachine& m, uint8_t port, uint32_t offset, uint32_t data) {
  m.ExpectRead16(SidebandReg(0x00), 0x8086);
  m.ExpectRead16(SidebandReg(0xD8), 0);
  m.ExpectWrite32(SidebandReg(0xD0), static_cast<uint32_t>(port) << 24 | offset);
  m.ExpectWrite32(SidebandReg(0xDC), 0);
  m.ExpectRead16(SidebandReg(0xD8), 0);
  m.ExpectWrite16(SidebandReg(0xD8), 0x1300);
  m.ExpectWrite16(SidebandReg(0xDA), 0xF000);
  m.ExpectWrite32(SidebandReg(0xD4), data);
  m.ExpectRead16(SidebandReg(0xD8), 0x1300);
  m.ExpectWrite16(SidebandReg(0xD8), 0x1301);
  m.ExpectRead16(SidebandReg(0xD8), 0x1300);
}

// A lock-register write: the register is read (`current`), then `sent` goes by
// sideband to the same place.
inline void ExpectLockWrite(StrictMachine& m, uint8_t port, uint32_t offset, uint32_t current,
                            uint32_t sent) {
  m.ExpectRead32(Pcr(port, offset), current);
  ExpectLockMessage(m, port, offset, sent);
}

}  // namespace pei::testing
