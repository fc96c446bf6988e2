// The module's entry point: the function the PEI core calls once when it dispatches
// the module. Its arguments are (file handle, services pointer); its result is the
// status of the last notification registration of the start-up sequence.
#pragma once

#include <cstdint>

#include "module/platform/machine.h"

namespace pei {

uint64_t ModuleEntryPoint(Machine& m, const uint32_t* args, uint32_t count);

inline constexpr const char* kModuleEntryPointName = "ModuleEntryPoint";

}  // namespace pei
