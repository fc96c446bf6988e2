/*
 * Prints an EFI status as its name with the hex word in brackets, or as the hex word alone when
 * sim::EfiStatusName has no name for it.
 */
#include "testing/status_print.h"

#include <cstdio>

#include "sim/format.h"

namespace pei {

std::ostream& operator<<(std::ostream& os, EfiStatus status) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", StatusWord(status));
  const char* name = sim::EfiStatusName(StatusWord(status));
  return name != nullptr ? os << name << " (" << hex << ")" : os << hex;
}

}  // namespace pei
