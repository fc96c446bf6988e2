/*
 * Turns a string into a trace record and sends it through functions whose addresses are kept in a
 * state block in platform memory. A handle ties together the channel address and that state; it is
 * taken from a HOB, or built on a stack frame and then copied into a new HOB. Writing a string
 * produces a record plus a short program of field descriptors, which the message writer walks,
 * calling the state's writer for each data width. The state must be initialised, and the handle
 * must point to it, before anything is sent.
 */
#include "module/trace/trace_emitter.h"

#include "module/platform/pei_access.h"

namespace pei {
namespace {

// --- Channel writers: (handle, value) ---------------------------------------------

PhysAddr Channel(Machine& m, const uint32_t* args, uint32_t count) {
  // The channel address is fetched from the handle on each write, so the handle must already have
  // been initialised.
  return PhysAddr(m.Read32(PhysAddr(ArgWord(args, count, 0)) + kTraceHandleChannelAddress));
}
uint32_t Value(const uint32_t* args, uint32_t count) { return ArgWord(args, count, 1); }

uint64_t TraceWriteD32Ts(Machine& m, const uint32_t* args, uint32_t count) {
  m.Write32(Channel(m, args, count) + kTraceChannelTimestamped, Value(args, count));
  return StatusWord(EFI_SUCCESS);
}
uint64_t TraceWriteD32Mts(Machine& m, const uint32_t* args, uint32_t count) {
  m.Write32(Channel(m, args, count) + kTraceChannelMarkedTimestamped, Value(args, count));
  return StatusWord(EFI_SUCCESS);
}
uint64_t TraceWriteD8(Machine& m, const uint32_t* args, uint32_t count) {
  m.Write8(Channel(m, args, count) + kTraceChannelData, static_cast<uint8_t>(Value(args, count)));
  return StatusWord(EFI_SUCCESS);
}
uint64_t TraceWriteD16(Machine& m, const uint32_t* args, uint32_t count) {
  m.Write16(Channel(m, args, count) + kTraceChannelData, static_cast<uint16_t>(Value(args, count)));
  return StatusWord(EFI_SUCCESS);
}
uint64_t TraceWriteD32(Machine& m, const uint32_t* args, uint32_t count) {
  m.Write32(Channel(m, args, count) + kTraceChannelData, Value(args, count));
  return StatusWord(EFI_SUCCESS);
}
uint64_t TraceWriteD8Ts(Machine& m, const uint32_t* args, uint32_t count) {
  m.Write8(Channel(m, args, count) + kTraceChannelTimestamped,
           static_cast<uint8_t>(Value(args, count)));
  return StatusWord(EFI_SUCCESS);
}
uint64_t TraceWriteFlag(Machine& m, const uint32_t* args, uint32_t count) {
  // The value argument is ignored. TraceWriteMessage makes this write last, after the record's
  // data.
  m.Write32(Channel(m, args, count) + kTraceChannelFlag, 0);
  return StatusWord(EFI_SUCCESS);
}
// Stand-ins when the hub is absent: the timestamped writers clear the handle's word at
// 0x50, the others do nothing.
uint64_t TraceClearHandleWord(Machine& m, const uint32_t* args, uint32_t count) {
  m.Write32(PhysAddr(ArgWord(args, count, 0)) + kTraceHandleAbsentWord, 0);
  return StatusWord(EFI_SUCCESS);
}
uint64_t TraceNoOp(Machine&, const uint32_t*, uint32_t) { return StatusWord(EFI_SUCCESS); }

// The writer table: every function the emitter stores in a `TraceState`.
struct TraceFunction {
  ModuleFunction fn;
  const char* name;
};
// The enumerators index kWriterTable, so both lists must keep the same order. kFnCount sizes the
// table and has to stay last.
enum TraceFunctionIndex : uint32_t {
  kFnHandleInit,
  kFnNoOp,
  kFnWriteMessage,
  kFnD32Ts,
  kFnD32Mts,
  kFnD8,
  kFnD16,
  kFnD32,
  kFnD8Ts,
  kFnFlag,
  kFnClearHandleWord,
  kFnCount,
};
constexpr TraceFunction kWriterTable[kFnCount] = {
    {TraceHandleInit, "TraceHandleInit"},
    {TraceNoOp, "TraceNoOp"},
    {TraceWriteMessage, "TraceWriteMessage"},
    {TraceWriteD32Ts, "TraceWriteD32Ts"},
    {TraceWriteD32Mts, "TraceWriteD32Mts"},
    {TraceWriteD8, "TraceWriteD8"},
    {TraceWriteD16, "TraceWriteD16"},
    {TraceWriteD32, "TraceWriteD32"},
    {TraceWriteD8Ts, "TraceWriteD8Ts"},
    {TraceWriteFlag, "TraceWriteFlag"},
    {TraceClearHandleWord, "TraceClearHandleWord"},
};

// Serves both to store an address in the state and to recognise it again in CallStateField, so the
// two uses must resolve a function in the same way.
uint32_t FunctionAddress(Machine& m, TraceFunctionIndex i) {
  return m.ImageFunction(kWriterTable[i].fn, kWriterTable[i].name).value;
}

PhysAddr StateField(PhysAddr state, TraceStateField f) {
  return state + 4 * static_cast<uint32_t>(f);
}

void SetField(Machine& m, PhysAddr state, TraceStateField f, uint32_t v) {
  m.Write32(StateField(state, f), v);
}

// Calls the function stored in field `f` of the state at `state`. A module function
// of the writer table is called directly; any other address is platform code.
uint64_t CallStateField(Machine& m, PhysAddr state, TraceStateField f, const uint32_t* args,
                        uint32_t count) {
  // The address is looked up afresh on each call, so changing a field in the state redirects later
  // calls.
  const uint32_t address = m.Read32(StateField(state, f));
  for (uint32_t i = 0; i < kFnCount; ++i) {
    if (FunctionAddress(m, static_cast<TraceFunctionIndex>(i)) == address) {
      return kWriterTable[i].fn(m, args, count);
    }
  }
  return m.Call(PhysAddr(address), args, count);
}

uint64_t CallWriter(Machine& m, PhysAddr state, TraceStateField f, PhysAddr handle,
                    uint32_t value) {
  const uint32_t args[2] = {handle.value, value};
  return CallStateField(m, state, f, args, 2);
}

void WriteUint32(uint8_t* p, uint32_t v) {
  // Least significant byte first: 0x12345678 is stored as 78 56 34 12.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

uint32_t TraceChannelAddress(Machine& m, uint16_t master, uint16_t channel) {
  // All ones means the hub's registers do not respond. The 0 returned then serves callers as the
  // sign of an absent hub.
  if (m.Read32(PhysAddr(kTraceHubRegisterBase)) == 0xFFFFFFFFu) return 0;
  return kTraceChannelWindow +
         (uint32_t{master} * kTraceChannelsPerMaster + channel) * kTraceChannelSize;
}

void TraceStateInit(Machine& m, PhysAddr state) {
  // Clearing comes first and wipes the whole block, so this must run before TraceInitWriters or
  // the writer addresses would be lost.
  ZeroMem(m, state, kTraceStateSize);
  SetField(m, state, TraceStateField::kVersion, kTraceStateVersion);
  SetField(m, state, TraceStateField::kReserved, 0xFFFFFFFFu);
  SetField(m, state, TraceStateField::kMessageWriter, FunctionAddress(m, kFnWriteMessage));
}

void TraceInitWriters(Machine& m, PhysAddr state, uint32_t platform_word) {
  SetField(m, state, TraceStateField::kHandleInit, FunctionAddress(m, kFnHandleInit));
  SetField(m, state, TraceStateField::kHandleRelease, FunctionAddress(m, kFnNoOp));
  SetField(m, state, TraceStateField::kPlatformWord, platform_word);
  // Only whether the result is zero matters here; the address of channel 255 on master 255 is not
  // used.
  const bool present = TraceChannelAddress(m, 255, 255) != 0;
  const uint32_t absent_ts = FunctionAddress(m, kFnClearHandleWord);
  const uint32_t absent = FunctionAddress(m, kFnNoOp);
  SetField(m, state, TraceStateField::kWriteD32Ts,
           present ? FunctionAddress(m, kFnD32Ts) : absent_ts);
  SetField(m, state, TraceStateField::kWriteD32Mts,
           present ? FunctionAddress(m, kFnD32Mts) : absent_ts);
  SetField(m, state, TraceStateField::kWriteD8, present ? FunctionAddress(m, kFnD8) : absent);
  SetField(m, state, TraceStateField::kWriteD16, present ? FunctionAddress(m, kFnD16) : absent);
  SetField(m, state, TraceStateField::kWriteD32, present ? FunctionAddress(m, kFnD32) : absent);
  SetField(m, state, TraceStateField::kWriteD8Ts,
           present ? FunctionAddress(m, kFnD8Ts) : absent_ts);
  SetField(m, state, TraceStateField::kWriteFlag, present ? FunctionAddress(m, kFnFlag) : absent);
}

uint64_t TraceHandleInit(Machine& m, const uint32_t* args, uint32_t count) {
  const PhysAddr handle(ArgWord(args, count, 0));
  const PhysAddr parameters(ArgWord(args, count, 1));
  // The parameter block is two 32-bit words, master then channel, and just the low 16 bits of each
  // are kept.
  const uint16_t master = static_cast<uint16_t>(m.Read32(parameters));
  const uint16_t channel = static_cast<uint16_t>(m.Read32(parameters + 4));
  m.Write32(handle + kTraceHandleParameters, parameters.value);
  m.Write32(handle + kTraceHandleMaster, master);
  m.Write32(handle + kTraceHandleChannel, channel);
  // The status is success even when this stores 0, so a caller has to read the channel address
  // back to learn that the hub is absent.
  m.Write32(handle + kTraceHandleChannelAddress, TraceChannelAddress(m, master, channel));
  return StatusWord(EFI_SUCCESS);
}

PhysAddr GetTraceHandle(Machine& m) {
  const PhysAddr hob = FindFirstGuidHob(m, kTraceHandleHobGuid);
  if (!hob.IsNull()) {
    // A HOB too short for a handle and its state holds no handle.
    if (GuidHobDataLength(m, hob) < kTraceHandleHobDataSize) return kNullAddr;
    const PhysAddr handle = GuidHobData(hob);
    // The state lies directly behind the handle in the HOB. Its pointer is recomputed on each
    // lookup because HOBs can move when PEI switches to permanent memory, which would leave the
    // stored address stale.
    m.Write32(handle + kTraceHandleState, (handle + kTraceHandleSize).value);
    return m.Read32(handle + kTraceHandleChannelAddress) != 0 ? handle : kNullAddr;
  }

  // One frame holds the state, then the handle, then the 8 bytes of master and channel parameters.
  StackFrame frame(m, kTraceStateSize + kTraceHandleSize + 8);
  const PhysAddr state = frame.addr();
  const PhysAddr handle = frame + kTraceStateSize;
  const PhysAddr parameters = handle + kTraceHandleSize;
  TraceStateInit(m, state);
  TraceInitWriters(m, state, 0);

  ZeroMem(m, handle, kTraceHandleSize);
  m.Write32(handle + kTraceHandleState, state.value);
  m.Write32(parameters, kTraceMaster);
  m.Write32(parameters + 4, kTraceChannel);
  const uint32_t init_args[2] = {handle.value, parameters.value};
  // This goes through the state's own init field, which TraceInitWriters must have filled in by
  // now.
  CallStateField(m, state, TraceStateField::kHandleInit, init_args, 2);
  // Without a hub no HOB is built, so the next call finds none and probes again.
  if (m.Read32(handle + kTraceHandleChannelAddress) == 0) return kNullAddr;

  const PhysAddr stored = BuildGuidHob(m, kTraceHandleHobGuid, kTraceHandleHobDataSize);
  if (stored.IsNull()) return kNullAddr;
  const PhysAddr stored_state = stored + kTraceHandleSize;
  CopyMem(m, stored, handle, kTraceHandleSize);
  CopyMem(m, stored_state, state, kTraceStateSize);
  // The copied handle still points to the state in this call's stack frame, so it must be
  // redirected to the copy in the HOB.
  m.Write32(stored + kTraceHandleState, stored_state.value);
  const uint32_t tag = m.Read32(stored + kTraceHandleTag);
  // Bits 12 to 15 are cleared first so that no earlier value there mixes with the origin bits.
  m.Write32(stored + kTraceHandleTag, (tag & ~0x0000F000u) | kTraceHeaderOriginBits);
  WriteGuid(m, stored + kTraceHandleOrigin, TraceOriginGuid);
  return m.Read32(stored + kTraceHandleChannelAddress) != 0 ? stored : kNullAddr;
}

void TraceWriteString(Machine& m, PhysAddr handle, PhysAddr text, uint16_t length) {
  if (handle.IsNull()) return;
  uint8_t record[kTraceRecordSize] = {};
  // At most five entries are used: origin, counter, length, payload and end.
  uint32_t program[6];
  uint32_t steps = 0;

  uint32_t header = (m.Read32(handle + kTraceHandleTag) & kTraceTagMask) | kTraceStringHeader;
  // Every origin bit must be set; a partial match sends no origin GUID.
  if ((header & kTraceHeaderOriginBits) == kTraceHeaderOriginBits) {
    m.ReadBytes(handle + kTraceHandleOrigin, record + kTraceRecordOrigin, 16);
    program[steps++] = TraceFieldDescriptor(kTraceFieldDwords, kTraceRecordOrigin, 4);
  }
  if (header & kTraceHeaderCounter) {
    const uint32_t counter = m.Read32(handle + kTraceHandleCounter);
    WriteUint32(record + kTraceRecordCounter, counter);
    // The handle keeps the next number, so successive messages count upwards and wrap after
    // 0xFFFFFFFF.
    m.Write32(handle + kTraceHandleCounter, counter + 1);
    program[steps++] = TraceFieldDescriptor(kTraceFieldDwords, kTraceRecordCounter, 1);
  }
  if (length != 0) {
    header |= kTraceHeaderLength;
    record[kTraceRecordLength] = static_cast<uint8_t>(length);
    record[kTraceRecordLength + 1] = static_cast<uint8_t>(length >> 8);
    program[steps++] = TraceFieldDescriptor(kTraceFieldWords, kTraceRecordLength, 1);
    // The record carries the address and not the characters, so the text must stay in place until
    // the message writer has returned.
    WriteUint32(record + kTraceRecordPayload, text.value);
    program[steps++] = TraceFieldDescriptor(kTraceFieldByAddress, kTraceRecordPayload, length);
  } else {
    // With length 0 the text is copied into the record up to its NUL or the inline limit. The rest
    // stays zero from the initialiser, and the full inline payload is sent either way.
    for (uint32_t i = 0; i < kTraceInlinePayloadSize; ++i) {
      const uint8_t c = m.Read8(text + i);
      record[kTraceRecordPayload + i] = c;
      if (c == 0) break;
    }
    program[steps++] =
        TraceFieldDescriptor(kTraceFieldDwords, kTraceRecordPayload, kTraceInlinePayloadSize / 4);
  }
  // The message writer has no step count and stops only at this entry.
  program[steps++] = TraceFieldDescriptor(kTraceFieldEnd, 0, 0);
  // The header is stored this late because the length branch may still have added a bit to it.
  WriteUint32(record + kTraceRecordHeader, header);

  // Room is reserved for all six program entries, so the record's offset does not depend on how
  // many are used.
  StackFrame frame(m, sizeof program + kTraceRecordSize);
  const PhysAddr program_addr = frame.addr();
  const PhysAddr record_addr = frame + sizeof program;
  for (uint32_t i = 0; i < steps; ++i) m.Write32(program_addr + 4 * i, program[i]);
  m.WriteBytes(record_addr, record, kTraceRecordSize);
  const uint32_t args[3] = {handle.value, program_addr.value, record_addr.value};
  CallStateField(m, PhysAddr(m.Read32(handle + kTraceHandleState)), TraceStateField::kMessageWriter,
                 args, 3);
}

uint64_t TraceWriteMessage(Machine& m, const uint32_t* args, uint32_t count) {
  const PhysAddr handle(ArgWord(args, count, 0));
  const PhysAddr program(ArgWord(args, count, 1));
  const PhysAddr record(ArgWord(args, count, 2));
  const PhysAddr state(m.Read32(handle + kTraceHandleState));

  // The header opens the message and is the only word sent through the timestamped writer.
  CallWriter(m, state, TraceStateField::kWriteD32Ts, handle, m.Read32(record + kTraceRecordHeader));
  for (PhysAddr step = program;; step = step + 4) {
    const uint32_t descriptor = m.Read32(step);
    const uint8_t kind = static_cast<uint8_t>(descriptor);
    if (kind == kTraceFieldEnd) break;
    // The low byte of a descriptor is the kind, the next byte the record offset and the top half
    // the count. An offset byte of 0x10 with a count of 4 means four units starting at record byte
    // 16.
    const PhysAddr field = record + ((descriptor >> 8) & 0xFF);
    const uint32_t n = descriptor >> 16;
    switch (kind) {
      case kTraceFieldBytes:
        for (uint32_t i = 0; i < n; ++i)
          CallWriter(m, state, TraceStateField::kWriteD8, handle, m.Read8(field + i));
        break;
      case kTraceFieldWords:
        for (uint32_t i = 0; i < n; ++i)
          CallWriter(m, state, TraceStateField::kWriteD16, handle, m.Read16(field + 2 * i));
        break;
      case kTraceFieldDwords:
        for (uint32_t i = 0; i < n; ++i)
          CallWriter(m, state, TraceStateField::kWriteD32, handle, m.Read32(field + 4 * i));
        break;
      case kTraceFieldByAddress: {
        // The record field holds a platform address here, and the count is in bytes.
        const PhysAddr bytes(m.Read32(field));
        uint32_t i = 0;
        // The widest writes go first: 7 bytes become one dword, one word and one byte, and 20
        // bytes become five dwords. `i` does not exceed `n`, so the unsigned difference cannot
        // wrap.
        for (; n - i >= 4; i += 4)
          CallWriter(m, state, TraceStateField::kWriteD32, handle, m.Read32(bytes + i));
        if (n - i >= 2) {
          CallWriter(m, state, TraceStateField::kWriteD16, handle, m.Read16(bytes + i));
          i += 2;
        }
        if (n - i == 1) CallWriter(m, state, TraceStateField::kWriteD8, handle, m.Read8(bytes + i));
        break;
      }
      default:  // unknown kinds are skipped
        break;
    }
  }
  // The flag write closes the message, and its status is the one returned; those of the data
  // writers are dropped.
  return CallWriter(m, state, TraceStateField::kWriteFlag, handle, 0);
}

}  // namespace pei
