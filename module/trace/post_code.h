// Progress codes: a 16-bit code on the legacy progress port, and the same code as a
// line of debug text that goes to the trace hub when trace output is enabled.
#pragma once

#include <cstdint>

#include "module/platform/machine.h"

namespace pei {

inline constexpr IoPort kPostCodePort{0x80};
inline constexpr uint32_t kPostCodeModuleStart = 0x9600;
inline constexpr uint32_t kPostCodeModuleEnd = 0x967F;

// Trace-hub gate: the hub's first register (all ones: registers not visible, gate
// not checked) and the output-control byte (bit 0 enable, bits 1-2 mode).
inline constexpr uint32_t kTraceGateRegister = 0xFE100000;
inline constexpr uint32_t kTraceOutputControl = 0xFE1000E8;
inline constexpr uint32_t kDebugTextBufferSize = 256;

// Writes the low 16 bits of `code` to port 0x80, then the text "POSTCODE=<%08x>\n".
// Returns `code`.
uint32_t ReportPostCode(Machine& m, uint32_t code);

// Formats into a 256-byte buffer and, when the text is not empty, the gate lets text
// through and a trace handle exists, sends it as one trace message. Never fails.
void EmitDebugText(Machine& m, const char* format, ...);

}  // namespace pei
