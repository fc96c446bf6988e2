// Notification handlers that the module registers through its notification
// descriptor table (module/startup/notify_descriptors.h). Each is a PEI notification
// callback: arguments (services, notify descriptor, PPI interface), none of which the
// handlers use; the result is the handler's EFI_STATUS.
//
// Each handler is defined with the rest of its work and has one row in the descriptor
// table; `OnPolicyServiceReady` is in module/policy/dispatcher.h.
#pragma once

#include <cstdint>

#include "module/platform/machine.h"

namespace pei {

// End of PEI, first handler: derives the unlocked-platform PCD from processor and
// management-engine registers.
uint64_t EndOfPeiSecurityStateHandler(Machine& m, const uint32_t* args, uint32_t count);
inline constexpr const char* kEndOfPeiSecurityStateHandlerName = "EndOfPeiSecurityStateHandler";

// End of PEI, second handler: pending reset request, caching plan, PCI address
// windows, boot-event code in CMOS.
uint64_t EndOfPeiPlatformHandler(Machine& m, const uint32_t* args, uint32_t count);
inline constexpr const char* kEndOfPeiPlatformHandlerName = "EndOfPeiPlatformHandler";

// Patch-target PPI installed: overrides its service with one that declines.
uint64_t PpiPatchHandler(Machine& m, const uint32_t* args, uint32_t count);
inline constexpr const char* kPpiPatchHandlerName = "PpiPatchHandler";

// Dispatch-signal PPI seen at a dispatch point (registered by the policy dispatcher):
// installs the dispatch-done PPI.
uint64_t DispatchNotificationHandler(Machine& m, const uint32_t* args, uint32_t count);
inline constexpr const char* kDispatchNotificationHandlerName = "DispatchNotificationHandler";

}  // namespace pei
