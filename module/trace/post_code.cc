/*
 * Sends progress codes to an I/O port and debug text to the trace emitter. Text is formatted
 * locally first, so an empty result costs no register access.
 */
#include "module/trace/post_code.h"

#include <cstdarg>

#include "module/trace/format_ascii.h"
#include "module/trace/trace_emitter.h"

namespace pei {
namespace {

// Output modes 2 and 3 carry text.
bool GateOpen(uint8_t control) {
  // For example, 0x05 has the enable bit and mode 2, so the gate is open.
  const uint8_t mode = (control >> 1) & 3;
  return (control & 1) != 0 && (mode == 2 || mode == 3);
}

}  // namespace

uint32_t ReportPostCode(Machine& m, uint32_t code) {
  m.IoWrite16(kPostCodePort, static_cast<uint16_t>(code));
  EmitDebugText(m, "POSTCODE=<%08x>\n", code);
  return code;
}

void EmitDebugText(Machine& m, const char* format, ...) {
  char text[kDebugTextBufferSize];
  va_list args;
  va_start(args, format);
  const uint32_t length = FormatAscii(text, sizeof text, format, args);
  va_end(args);
  if (length == 0) return;
  // An all-ones gate register short-circuits the test, leaving the control byte unread.
  if (m.Read32(PhysAddr(kTraceGateRegister)) != 0xFFFFFFFFu &&
      !GateOpen(m.Read8(PhysAddr(kTraceOutputControl)))) {
    return;
  }
  const PhysAddr handle = GetTraceHandle(m);
  if (handle.IsNull()) return;
  // The emitter reads the text from platform memory.
  StackFrame buffer(m, kDebugTextBufferSize);
  // The extra byte carries the NUL.
  m.WriteBytes(buffer.addr(), text, length + 1);
  TraceWriteString(m, handle, buffer.addr(), static_cast<uint16_t>(length));
}

}  // namespace pei
