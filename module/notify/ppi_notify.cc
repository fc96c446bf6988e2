/*
 * Both handlers ignore their notification arguments: the patch handler looks its PPI up by GUID,
 * the dispatch handler needs only the signal itself, and each hands its outcome back as a status
 * word.
 */
#include "module/notify/ppi_notify.h"

#include "module/platform/pei_access.h"

namespace pei {

uint64_t DecliningService(Machine&, const uint32_t*, uint32_t) {
  return StatusWord(EFI_UNSUPPORTED);
}

uint64_t PpiPatchHandler(Machine& m, const uint32_t*, uint32_t) {
  PhysAddr ppi;
  const EfiStatus status = PeiLocatePpi(m, kPatchTargetPpiGuid, &ppi);
  // Without a located PPI there is no address to patch, so leave before either write.
  if (status != EFI_SUCCESS) return StatusWord(status);
  m.Write32(ppi + kPatchTargetControl, kPatchTargetControlValue);
  m.Write32(ppi + kPatchTargetService,
            m.ImageFunction(DecliningService, kDecliningServiceName).value);
  return StatusWord(status);
}

uint64_t DispatchNotificationHandler(Machine& m, const uint32_t*, uint32_t) {
  // The descriptor must outlive the handler: the PEI core keeps it for the rest of PEI.
  const PhysAddr descriptor = AllocateZeroPool(m, kDescriptorSize);
  if (descriptor.IsNull()) return StatusWord(EFI_OUT_OF_RESOURCES);
  // Fill the fields before the install call hands the descriptor over; 0x10 | 0x80000000 gives
  // 0x80000010, a one-entry list.
  m.Write32(descriptor + kDescriptorFlagsOffset,
            EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST);
  m.Write32(descriptor + kDescriptorGuidOffset, m.ImageAddressOf(kDispatchDonePpiGuid).value);
  m.Write32(descriptor + kDescriptorPointerOffset, 0);
  return StatusWord(PeiInstallPpi(m, descriptor));
}

}  // namespace pei
