// The trace-hub message emitter: text messages leave the module as MIPI SyS-T string
// messages written as STP packets into one software trace channel of the trace hub's
// channel window.
//
// How the pieces meet:
//  - `TraceHandleHob` keeps a `TraceHandle` (96 bytes) followed by its `TraceState`
//    (52 bytes) for the whole boot phase; `GetTraceHandle` creates it on the first
//    message and finds it again, re-pointing the stored handle at the stored state,
//    on every later one (the HOB list moves when memory is installed).
//  - The state holds the emitter's operations as function addresses: hooks, the
//    message writer and seven channel writers. They are module functions taken from
//    the writer table; calling a state slot calls the function at the stored address.
//  - `TraceWriteString` builds the message record (header and optional fields) and a
//    small field-descriptor program on the stack; the state's message writer,
//    `TraceWriteMessage`, walks the program and writes the message word by word.
//
// Everything the emitter keeps lives in platform memory (the HOB, stack frames), so
// handles, records and programs are platform addresses.
#pragma once

#include <cstdint>

#include "module/platform/efi_types.h"
#include "module/platform/machine.h"

namespace pei {

inline constexpr Guid kTraceHandleHobGuid = {
    0x5F4CE6C1, 0xDD52, 0x43CC, {0xA8, 0x80, 0x87, 0xB6, 0x94, 0x60, 0xA3, 0x60}};
inline constexpr Guid TraceOriginGuid = {
    0x314EE04C, 0x1106, 0x4DC6, {0xAC, 0xBC, 0xCF, 0x19, 0xC0, 0xDB, 0xC5, 0xCC}};

// Trace hub: its first register reads all ones when the hub is not visible.
inline constexpr uint32_t kTraceHubRegisterBase = 0xFE100000;
inline constexpr uint32_t kTraceChannelWindow = 0xFE1E0000;
inline constexpr uint32_t kTraceChannelsPerMaster = 128;
inline constexpr uint32_t kTraceChannelSize = 64;
inline constexpr uint16_t kTraceMaster = 0x48;
inline constexpr uint16_t kTraceChannel = 0x0E;

// Channel register offsets.
inline constexpr uint32_t kTraceChannelData = 0x00;
inline constexpr uint32_t kTraceChannelTimestamped = 0x10;
inline constexpr uint32_t kTraceChannelMarkedTimestamped = 0x18;
inline constexpr uint32_t kTraceChannelFlag = 0x30;

// `TraceState`: thirteen 32-bit fields.
enum class TraceStateField : uint32_t {
  kVersion = 0,
  kReserved = 1,
  kHandleInit = 2,
  kHandleRelease = 3,
  kMessageWriter = 4,
  kWriteD32Ts = 5,
  kWriteD32Mts = 6,
  kWriteD8 = 7,
  kWriteD16 = 8,
  kWriteD32 = 9,
  kWriteD8Ts = 10,
  kWriteFlag = 11,
  kPlatformWord = 12,
};
inline constexpr uint32_t kTraceStateSize = 52;
inline constexpr uint32_t kTraceStateVersion = 0x00010900;

// `TraceHandle` field offsets.
inline constexpr uint32_t kTraceHandleState = 0x00;
inline constexpr uint32_t kTraceHandleFlags = 0x04;
inline constexpr uint32_t kTraceHandleTag = 0x08;
inline constexpr uint32_t kTraceHandleOrigin = 0x0C;
inline constexpr uint32_t kTraceHandleCounter = 0x1C;
inline constexpr uint32_t kTraceHandleParameters = 0x4C;
inline constexpr uint32_t kTraceHandleAbsentWord = 0x50;
inline constexpr uint32_t kTraceHandleMaster = 0x54;
inline constexpr uint32_t kTraceHandleChannel = 0x58;
inline constexpr uint32_t kTraceHandleChannelAddress = 0x5C;
inline constexpr uint32_t kTraceHandleSize = 96;
inline constexpr uint32_t kTraceHandleHobDataSize = kTraceHandleSize + kTraceStateSize;  // 148

// Message record offsets and the field-descriptor program.
inline constexpr uint32_t kTraceRecordHeader = 0x00;
inline constexpr uint32_t kTraceRecordOrigin = 0x04;
inline constexpr uint32_t kTraceRecordCounter = 0x14;
inline constexpr uint32_t kTraceRecordLength = 0x28;
inline constexpr uint32_t kTraceRecordPayload = 0x30;
inline constexpr uint32_t kTraceInlinePayloadSize = 24;
inline constexpr uint32_t kTraceRecordSize = kTraceRecordPayload + kTraceInlinePayloadSize;

inline constexpr uint8_t kTraceFieldBytes = 1;
inline constexpr uint8_t kTraceFieldWords = 2;
inline constexpr uint8_t kTraceFieldDwords = 4;
inline constexpr uint8_t kTraceFieldByAddress = 16;
inline constexpr uint8_t kTraceFieldEnd = 0xFF;

// One 4-byte descriptor: kind, offset into the record, count.
constexpr uint32_t TraceFieldDescriptor(uint8_t kind, uint8_t offset, uint16_t count) {
  return uint32_t{kind} | uint32_t{offset} << 8 | uint32_t{count} << 16;
}

// String header: message type 2 (string), severity 4, subtype 1, with the handle's
// tag bits 7-23; bit 9 marks a length field.
inline constexpr uint32_t kTraceTagMask = 0x00FFFF80;
inline constexpr uint32_t kTraceStringHeader = 0x01000042;
inline constexpr uint32_t kTraceHeaderLength = 1u << 9;
inline constexpr uint32_t kTraceHeaderCounter = 1u << 7;
inline constexpr uint32_t kTraceHeaderOriginBits = 0x00FF0000;

// The handle in `TraceHandleHob`, created on first use; null when the trace hub is
// absent or the HOB cannot be created (or is too short to hold a handle and state).
PhysAddr GetTraceHandle(Machine& m);

// Sends `text` as one string message. With a non-zero `length` the message carries
// that many bytes read from `text`; with 0 it carries the text up to and including
// its NUL, at most 24 bytes, NUL-padded. A null handle is ignored.
void TraceWriteString(Machine& m, PhysAddr handle, PhysAddr text, uint16_t length);

// Channel register block of (master, channel); 0 when the trace hub is absent.
uint32_t TraceChannelAddress(Machine& m, uint16_t master, uint16_t channel);

// Set up the `TraceState` at `state`: zeroed, version, reserved word and message
// writer; then the hooks, the platform word and the channel writers (the absent-hub
// operations when the hub is not there).
void TraceStateInit(Machine& m, PhysAddr state);
void TraceInitWriters(Machine& m, PhysAddr state, uint32_t platform_word);

// State hooks and the message writer, as stored in a `TraceState`.
// (handle, parameters): stores the parameters' address, master, channel and channel
// address into the handle. Returns EFI_SUCCESS.
uint64_t TraceHandleInit(Machine& m, const uint32_t* args, uint32_t count);
// (handle, program, record): writes the message; returns the flag write's status.
uint64_t TraceWriteMessage(Machine& m, const uint32_t* args, uint32_t count);

}  // namespace pei
