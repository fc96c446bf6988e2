#include "sim/tpm.h"

namespace sim {
namespace {

constexpr uint32_t kAccess = 0x00;
constexpr uint32_t kCapability = 0x14;
constexpr uint32_t kInterfaceId = 0x30;

void Put32(std::vector<uint8_t>& bytes, uint32_t offset, uint32_t value) {
  for (uint32_t i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

TpmModel::TpmModel(const TpmRegisters& registers) : bytes_(kTpmLocalitySize, 0xFF) {
  bytes_[kAccess] = registers.access;
  Put32(bytes_, kCapability, registers.capability);
  Put32(bytes_, kInterfaceId, registers.interface_id);
}

uint64_t TpmModel::MmioRead(uint32_t address, pei::Width w) {
  uint64_t value = 0;
  for (uint32_t i = 0; i < static_cast<uint32_t>(w); ++i) {
    const uint32_t offset = address - kTpmBase + i;
    const uint8_t b = offset < bytes_.size() ? bytes_[offset] : 0xFF;
    value |= static_cast<uint64_t>(b) << (8 * i);
  }
  return value;
}

}  // namespace sim
