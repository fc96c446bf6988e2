// Two small notification handlers acting on other modules' PPIs (prototypes in
// module/startup/handlers.h):
//  - `PpiPatchHandler`: when the patch-target PPI is installed, sets its control word
//    to 1 and replaces its service with `DecliningService`, so every later caller of
//    that service is refused with EFI_UNSUPPORTED;
//  - `DispatchNotificationHandler`: when the dispatch-signal PPI appears after the
//    policy update, installs the interface-less dispatch-done PPI.
#pragma once

#include <cstdint>

#include "module/platform/efi_types.h"
#include "module/platform/machine.h"
#include "module/startup/handlers.h"

namespace pei {

inline constexpr Guid kPatchTargetPpiGuid = {
    0x4EABCD09, 0x43D3, 0x4B4D, {0xB7, 0x3D, 0x43, 0xC8, 0xD9, 0x89, 0x99, 0x05}};
inline constexpr Guid kDispatchSignalPpiGuid = {
    0xEE16160A, 0xE8BE, 0x47A6, {0x82, 0x0A, 0xC6, 0x90, 0x0D, 0xB0, 0x25, 0x0A}};
inline constexpr Guid kDispatchDonePpiGuid = {
    0xD570DE8C, 0xB9C4, 0x4FFA, {0xAD, 0xEE, 0xA5, 0x82, 0x7C, 0xE3, 0x17, 0x79}};

// Patch-target PPI members the patch writes.
inline constexpr uint32_t kPatchTargetControl = 0;
inline constexpr uint32_t kPatchTargetService = 4;
inline constexpr uint32_t kPatchTargetControlValue = 1;

// The service stored in the patch-target PPI: takes any arguments, uses none, has no
// effect and returns EFI_UNSUPPORTED.
uint64_t DecliningService(Machine& m, const uint32_t* args, uint32_t count);
inline constexpr const char* kDecliningServiceName = "DecliningService";

}  // namespace pei
