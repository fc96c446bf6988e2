#include "module/startup/notify_descriptors.h"

#include "module/notify/ppi_notify.h"
#include "module/platform/pei_access.h"
#include "module/policy/dispatcher.h"
#include "module/startup/handlers.h"

namespace pei {
namespace {

constexpr ImageWord kCallback = ImageWord::Literal(kNotifyCallbackFlags);
constexpr ImageWord kDispatch = ImageWord::Literal(kNotifyDispatchFlags);

// One row per record, in table order: flags, GUID, handler. A record whose handler
// is not part of a build is three ImageWord::Literal(0) words: it is never registered.
// clang-format off
constexpr NotifyDescriptorTable kModuleNotifyDescriptors = {{
    // 1: end of PEI -> first end-of-PEI handler
    kCallback, ImageWord::AddressOf(kEndOfPeiPhasePpiGuid), ImageWord::Function(EndOfPeiSecurityStateHandler, kEndOfPeiSecurityStateHandlerName),
    // 2: PolicyServicePpi -> OnPolicyServiceReady
    kCallback, ImageWord::AddressOf(kPolicyServicePpiGuid), ImageWord::Function(OnPolicyServiceReady, kOnPolicyServiceReadyName),
    // 3: patch-target PPI -> PPI patch handler
    kCallback, ImageWord::AddressOf(kPatchTargetPpiGuid), ImageWord::Function(PpiPatchHandler, kPpiPatchHandlerName),
    // 4: end of PEI -> second end-of-PEI handler
    kCallback, ImageWord::AddressOf(kEndOfPeiPhasePpiGuid), ImageWord::Function(EndOfPeiPlatformHandler, kEndOfPeiPlatformHandlerName),
    // 5: dispatch-signal PPI -> dispatch notification handler (registered by the dispatcher)
    kDispatch, ImageWord::AddressOf(kDispatchSignalPpiGuid), ImageWord::Function(DispatchNotificationHandler, kDispatchNotificationHandlerName),
}};
// clang-format on

}  // namespace

const NotifyDescriptorTable& ModuleNotifyDescriptors() { return kModuleNotifyDescriptors; }

PhysAddr NotifyDescriptorAddress(Machine& m, const NotifyDescriptorTable& table,
                                 NotifyDescriptor d) {
  if (!HasNotifyDescriptor(table, d)) return kNullAddr;
  const PhysAddr base = m.ImageTable(table.words);
  if (base.IsNull()) return kNullAddr;
  return base + static_cast<uint32_t>(d) * kDescriptorSize;
}

EfiStatus RegisterNotifyDescriptor(Machine& m, const NotifyDescriptorTable& table,
                                   NotifyDescriptor d) {
  if (!HasNotifyDescriptor(table, d)) return EFI_SUCCESS;
  const PhysAddr record = NotifyDescriptorAddress(m, table, d);
  if (record.IsNull()) return EFI_OUT_OF_RESOURCES;
  return PeiNotifyPpi(m, record);
}

}  // namespace pei
