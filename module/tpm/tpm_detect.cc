/*
 * Works out which register interface the TPM offers and caches the answer in PCDs. The start-up
 * step runs the register decoder only while the type PCD is unset, then reads that PCD back, so
 * its CRB branch treats a preset type and a freshly detected one alike.
 */
#include "module/tpm/tpm_detect.h"

#include "module/platform/pei_access.h"

namespace pei {
namespace {

constexpr uint32_t InterfaceType(uint32_t id) { return id & 0xF; }
constexpr uint32_t InterfaceVersion(uint32_t id) { return (id >> 4) & 0xF; }
constexpr bool CrbIdleBypass(uint32_t id) { return (id >> 9) & 1; }
constexpr bool FifoCapable(uint32_t id) { return (id >> 13) & 1; }
constexpr bool CrbCapable(uint32_t id) { return (id >> 14) & 1; }
constexpr uint32_t CapabilityInterfaceVersion(uint32_t cap) { return (cap >> 28) & 0x7; }

// Interface type 1 / version 1 announce CRB; type 0 / version 0 the PTP FIFO.
constexpr uint32_t kIdTypeCrb = 1;
constexpr uint32_t kIdVersionCrb = 1;
constexpr uint32_t kCapabilityVersionPtp = 3;

}  // namespace

uint8_t DetectTpmInterfaceType(Machine& m) {
  if (m.Read8(PhysAddr(kTpmAccess0)) == 0xFF) return kTpmInterfaceNone;
  const uint32_t id = m.Read32(PhysAddr(kTpmInterfaceId0));
  const uint32_t capability = m.Read32(PhysAddr(kTpmInterfaceCapability0));
  // Type, version and capability bit must all agree. 0x4011 has type 1, version 1 and bit 14 set,
  // so it is CRB; 0x4001 has version 0 and ends up as TIS.
  if (InterfaceType(id) == kIdTypeCrb && InterfaceVersion(id) == kIdVersionCrb && CrbCapable(id)) {
    return kTpmInterfaceCrb;
  }
  if (InterfaceType(id) == 0 && InterfaceVersion(id) == 0 && FifoCapable(id) &&
      CapabilityInterfaceVersion(capability) == kCapabilityVersionPtp) {
    return kTpmInterfaceFifo;
  }
  return kTpmInterfaceTis;
}

EfiStatus DetectTpmInterface(Machine& m) {
  if (PcdExGet8(m, kTpmTokenSpaceGuid, kPcdActiveTpmInterfaceType) == kTpmPcdUnset) {
    // A PCD that cannot be set reads back as before, and the checks below see that.
    IgnoreStatus(
        PcdExSet8(m, kTpmTokenSpaceGuid, kPcdActiveTpmInterfaceType, DetectTpmInterfaceType(m)));
  }
  // The type test comes first, so the bypass PCD is not even read for other interfaces.
  if (PcdExGet8(m, kTpmTokenSpaceGuid, kPcdActiveTpmInterfaceType) == kTpmInterfaceCrb &&
      PcdExGet8(m, kTpmTokenSpaceGuid, kPcdCrbIdleBypass) == kTpmPcdUnset) {
    const uint32_t id = m.Read32(PhysAddr(kTpmInterfaceId0));
    IgnoreStatus(PcdExSet8(m, kTpmTokenSpaceGuid, kPcdCrbIdleBypass, CrbIdleBypass(id) ? 1 : 0));
  }
  return EFI_SUCCESS;
}

}  // namespace pei
