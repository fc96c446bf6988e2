// The TPM's locality-0 register block at 0xFED40000 (PC Client Platform TPM Profile).
//
// A register bank. Only the registers the module reads carry values, read-only:
// TPM_ACCESS_0 (8 bits at 0x00), TPM_INTF_CAPABILITY_0 (32 bits at 0x14) and
// TPM_INTERFACE_ID_0 (32 bits at 0x30), with the values the scenario gives. Every
// other byte of the 4 KiB block reads 0xFF; writes are ignored (they still appear in
// the event log). Without the model the block is unmapped and reads all
// ones, which the module takes for "no TPM".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/device.h"

namespace sim {

inline constexpr uint32_t kTpmBase = 0xFED40000;
inline constexpr uint32_t kTpmLocalitySize = 0x1000;

struct TpmRegisters {
  uint8_t access = 0x81;               // valid, no locality active
  uint32_t interface_id = 0xFFFFFFFF;  // a TIS-only part answers all ones
  uint32_t capability = 0x00000000;
};

class TpmModel : public Device {
 public:
  explicit TpmModel(const TpmRegisters& registers);

  std::string name() const override { return "tpm"; }
  std::vector<MmioRange> MmioRanges() const override { return {{kTpmBase, kTpmLocalitySize}}; }
  uint64_t MmioRead(uint32_t address, pei::Width w) override;
  void MmioWrite(uint32_t address, pei::Width w, uint64_t value) override;
  std::unique_ptr<DeviceState> SaveState() override {
    regs_.Save();
    return std::make_unique<DeviceState>();
  }
  void RestoreState(const DeviceState&) override { regs_.Restore(); }

 private:
  RegisterBank regs_;
};

}  // namespace sim
