/*
 * Answers reads of the TPM block from a register bank. The layout, with its default reset values,
 * is built once on first use and shared by all models; each model then pokes its own values over
 * those defaults, and accesses reach the bank as offsets from kTpmBase.
 */
#include "sim/tpm.h"

namespace sim {
namespace {

constexpr uint32_t kAccess = 0x00;
constexpr uint32_t kCapability = 0x14;
constexpr uint32_t kInterfaceId = 0x30;

const RegisterLayout& TpmLayout() {
  static const RegisterLayout layout = [] {
    const TpmRegisters defaults;
    RegisterLayout l(kTpmLocalitySize, 0xFF, RegisterLayout::Unclaimed::kIgnored);
    l.Add(Register::At(kAccess, pei::Width::k8).Reset(defaults.access).ReadOnly());
    l.Add(Register::At(kCapability, pei::Width::k32).Reset(defaults.capability).ReadOnly());
    l.Add(Register::At(kInterfaceId, pei::Width::k32).Reset(defaults.interface_id).ReadOnly());
    return l;
  }();
  return layout;
}

}  // namespace

TpmModel::TpmModel(const TpmRegisters& registers) : regs_(TpmLayout()) {
  // Poke sets registers that are declared read-only, which a Write from the module leaves
  // unchanged.
  regs_.Poke(kAccess, pei::Width::k8, registers.access);
  regs_.Poke(kCapability, pei::Width::k32, registers.capability);
  regs_.Poke(kInterfaceId, pei::Width::k32, registers.interface_id);
}

uint64_t TpmModel::MmioRead(uint32_t address, pei::Width w) {
  return regs_.Read(address - kTpmBase, w);
}

void TpmModel::MmioWrite(uint32_t address, pei::Width w, uint64_t value) {
  regs_.Write(address - kTpmBase, w, value);
}

}  // namespace sim
