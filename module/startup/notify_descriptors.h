// The module's notification descriptors: one static, read-only table of five
// EFI_PEI_NOTIFY_DESCRIPTOR records (flags, GUID pointer, handler), laid out in
// platform memory through Machine::ImageTable so that the PEI core may keep pointers
// into it. Each record is its own single-entry list (TERMINATE_LIST set) and is
// registered by its own NotifyPpi call: records 1 to 4 by the start-up sequence (in
// the order 2, 3, 1, 4), record 5 by the policy dispatcher once the update is done.
//
// A record whose handler is not part of the build is empty (three zero words): it is
// never handed to the PEI core. The table is a parameter of the code that registers
// from it, so tests can lay out tables of their own.
#pragma once

#include <cstdint>

#include "module/platform/efi_types.h"
#include "module/platform/machine.h"

namespace pei {

inline constexpr Guid kPolicyServicePpiGuid = {
    0xF69ABF86, 0x4048, 0x44EF, {0xA8, 0xEF, 0x6C, 0x7F, 0x20, 0x4A, 0xC8, 0xDA}};

// Records in table order.
enum class NotifyDescriptor : uint32_t {
  kEndOfPeiSecurityState = 0,  // end of PEI, first handler
  kPolicyServiceReady = 1,     // PolicyServicePpi -> OnPolicyServiceReady
  kPpiPatch = 2,               // patch-target PPI -> PpiPatchHandler
  kEndOfPeiPlatform = 3,       // end of PEI, second handler
  kDispatchSignal = 4,         // dispatch-signal PPI (dispatch type) -> DispatchNotificationHandler
};
inline constexpr uint32_t kNotifyDescriptorCount = 5;
inline constexpr uint32_t kNotifyDescriptorWords = kDescriptorSize / 4;

inline constexpr uint32_t kNotifyCallbackFlags =
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;  // 0x80000020
inline constexpr uint32_t kNotifyDispatchFlags =
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;  // 0x80000040

struct NotifyDescriptorTable {
  ImageWord words[kNotifyDescriptorCount * kNotifyDescriptorWords];
};

// The table the module registers from.
const NotifyDescriptorTable& ModuleNotifyDescriptors();

// True when record `d` of `table` has a handler.
constexpr bool HasNotifyDescriptor(const NotifyDescriptorTable& table, NotifyDescriptor d) {
  const ImageWord& flags = table.words[static_cast<uint32_t>(d) * kNotifyDescriptorWords];
  return flags.kind != ImageWord::Kind::kLiteral || flags.literal != 0;
}

// Platform address of record `d`; null when the record is empty or the machine cannot
// lay out the table.
PhysAddr NotifyDescriptorAddress(Machine& m, const NotifyDescriptorTable& table,
                                 NotifyDescriptor d);

// Registers record `d` with NotifyPpi and returns NotifyPpi's status. An empty record
// is not registered: EFI_SUCCESS without a call, as there is nothing to hook.
// EFI_OUT_OF_RESOURCES when the machine cannot lay out the table.
EfiStatus RegisterNotifyDescriptor(Machine& m, const NotifyDescriptorTable& table,
                                   NotifyDescriptor d);

}  // namespace pei
