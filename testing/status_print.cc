#include "testing/status_print.h"

#include <cstdio>

namespace pei {

std::ostream& operator<<(std::ostream& os, EfiStatus status) {
  static constexpr struct {
    EfiStatus status;
    const char* name;
  } kNames[] = {
      {EFI_SUCCESS, "EFI_SUCCESS"},
      {EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER"},
      {EFI_UNSUPPORTED, "EFI_UNSUPPORTED"},
      {EFI_BUFFER_TOO_SMALL, "EFI_BUFFER_TOO_SMALL"},
      {EFI_NOT_READY, "EFI_NOT_READY"},
      {EFI_DEVICE_ERROR, "EFI_DEVICE_ERROR"},
      {EFI_OUT_OF_RESOURCES, "EFI_OUT_OF_RESOURCES"},
      {EFI_NOT_FOUND, "EFI_NOT_FOUND"},
      {EFI_NO_RESPONSE, "EFI_NO_RESPONSE"},
      {EFI_TIMEOUT, "EFI_TIMEOUT"},
      {EFI_ALREADY_STARTED, "EFI_ALREADY_STARTED"},
  };
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", StatusWord(status));
  for (const auto& n : kNames) {
    if (n.status == status) {
      return os << n.name << " (" << hex << ")";
    }
  }
  return os << hex;
}

}  // namespace pei
