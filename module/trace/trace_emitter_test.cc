/*
 * Exercises the trace-hub emitter and the post-code path against a scripted machine: each test
 * first queues the register, port and service accesses it expects, then runs the code. Most
 * emitter tests start from `CreateHandle`, which walks the first-use path and leaves a handle and
 * its state in a HOB. Message tests then send text through that handle and check the exact
 * sequence of channel writes. `TraceProgram` goes one level lower and hands `TraceWriteMessage`
 * hand-made descriptor programs. The post-code tests come last and add the port write and the gate
 * that decides whether text is sent. Expectations are queued in the order the code performs the
 * accesses, so reordering accesses in the emitter means reordering them here.
 */
#include "module/trace/trace_emitter.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "module/trace/post_code.h"
#include "testing/pei_script.h"
#include "testing/strict_machine.h"

namespace pei {
namespace {

using testing::PeiScript;
using testing::StrictMachine;

// Register block of master 0x48, channel 0x0E: (0x48 * 128 + 0x0E) * 64 = 0x90380 above the window
// base 0xFE1E0000. It is written out as a literal so that a mistake in the address calculation
// cannot hide in the expectation.
constexpr uint32_t kChannel = 0xFE270380;
constexpr uint16_t kHobLength = kGuidHobHeaderSize + kTraceHandleHobDataSize;

// The address is window + (master * 128 + channel) * 64. For (255, 255) that is 32895 * 64 =
// 0x201FC0, giving 0xFE3E1FC0. Each call reads the hub's first register again; any value other
// than all ones counts as present, hence the arbitrary 0x12345678.
TEST(TraceChannelAddress, WindowLayoutAndAbsentHub) {
  StrictMachine m;
  m.ExpectRead32(kTraceHubRegisterBase, 0);
  EXPECT_EQ(TraceChannelAddress(m, 0x48, 0x0E), 0xFE270380u);
  m.ExpectRead32(kTraceHubRegisterBase, 0x12345678);
  EXPECT_EQ(TraceChannelAddress(m, 255, 255), 0xFE3E1FC0u);
  m.ExpectRead32(kTraceHubRegisterBase, 0xFFFFFFFF);
  EXPECT_EQ(TraceChannelAddress(m, 0x48, 0x0E), 0u);
}

class TraceEmitter : public ::testing::Test {
 protected:
  // `pei` keeps working on `m`, so `m` must be declared first: members are constructed in
  // declaration order.
  StrictMachine m;
  PeiScript pei{m};

  // First use with the hub present: the handle is created in a new HOB.
  PhysAddr CreateHandle() {
    // The HOB lookup finds nothing, then the hub is probed twice, and only then is the HOB
    // requested. The final `Verify` settles these expectations before the calling test queues its
    // own.
    pei.GetHobList();
    m.ExpectRead32(kTraceHubRegisterBase, 0);  // TraceInitWriters: channel (255, 255)
    m.ExpectRead32(kTraceHubRegisterBase, 0);  // TraceHandleInit: channel (0x48, 0x0E)
    pei.CreateHob(kHobTypeGuidExtension, kHobLength);
    const PhysAddr handle = GetTraceHandle(m);
    m.Verify();
    return handle;
  }

  // State slots are consecutive 32-bit function addresses, so field f sits at byte 4 * f;
  // `kWriteFlag` (11), for example, is at offset 44. Comparing names keeps the tests independent
  // of the addresses the functions are given.
  std::string FunctionIn(PhysAddr state, TraceStateField f) {
    return m.FunctionNameAt(PhysAddr(m.Peek32(state.value + 4 * static_cast<uint32_t>(f))));
  }

  // The channel writes of one string message of a fresh handle.
  void ExpectStringMessage(const std::string& text) {
    // The header is 0x01000042, plus the fresh handle's origin bits 0x00FF0000, plus bit 9 (0x200)
    // for the length field. It goes to the timestamped register; the fields after it go to the
    // plain data register.
    m.ExpectWrite32(kChannel + kTraceChannelTimestamped, 0x01FF0242);
    for (unsigned i = 0; i < 4; ++i) m.ExpectWrite32(kChannel, TraceOriginGuid.Word(i));
    m.ExpectWrite16(kChannel, static_cast<uint16_t>(text.size()));
    size_t i = 0;
    // Going through `uint8_t` stops sign extension: where `char` is signed, a byte of 0x80 or more
    // would otherwise spill ones into the neighbouring bytes of the packed word.
    auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(text[k])); };
    // The payload is split greedily into little-endian 32-bit words, then at most one 16-bit and
    // one 8-bit write. `i` never passes `text.size()`, so the unsigned subtraction cannot wrap.
    for (; text.size() - i >= 4; i += 4) {
      m.ExpectWrite32(kChannel, byte(i) | byte(i + 1) << 8 | byte(i + 2) << 16 | byte(i + 3) << 24);
    }
    if (text.size() - i >= 2) {
      m.ExpectWrite16(kChannel, static_cast<uint16_t>(byte(i) | byte(i + 1) << 8));
      i += 2;
    }
    if (text.size() - i == 1) m.ExpectWrite8(kChannel, static_cast<uint8_t>(byte(i)));
    // The flag write closes the message.
    m.ExpectWrite32(kChannel + kTraceChannelFlag, 0);
  }

  // A text placed in stack RAM the emitter can read.
  PhysAddr PlaceText(const std::string& text) {
    // The address is fixed, so a second call overwrites the first text. The extra byte copies the
    // NUL, which the zero-length form of `TraceWriteString` needs to find the end.
    const uint32_t a = StrictMachine::kStackBase + 0x30000;
    m.Poke(a, text.c_str(), static_cast<uint32_t>(text.size() + 1));
    return PhysAddr(a);
  }
};

// Both probes read all ones and no HOB creation is scripted: the hub check has to come before the
// request for a HOB.
TEST_F(TraceEmitter, AbsentHubCreatesNoHobAndYieldsNoHandle) {
  pei.GetHobList();
  m.ExpectRead32(kTraceHubRegisterBase, 0xFFFFFFFF);
  m.ExpectRead32(kTraceHubRegisterBase, 0xFFFFFFFF);
  EXPECT_TRUE(GetTraceHandle(m).IsNull());
}

TEST_F(TraceEmitter, FirstUseStoresHandleAndStateInTheHob) {
  const PhysAddr handle = CreateHandle();
  ASSERT_EQ(handle.value, PeiScript::kHobRam + kGuidHobHeaderSize);
  const PhysAddr state = handle + kTraceHandleSize;
  const uint32_t h = handle.value;
  EXPECT_TRUE(m.PeekGuid(PeiScript::kHobRam + kHobNameOffset) == kTraceHandleHobGuid);
  EXPECT_EQ(m.Peek32(h + kTraceHandleState), state.value);
  EXPECT_EQ(m.Peek32(h + kTraceHandleFlags), 0u);
  EXPECT_EQ(m.Peek32(h + kTraceHandleTag), 0x00FF0000u);
  EXPECT_TRUE(m.PeekGuid(h + kTraceHandleOrigin) == TraceOriginGuid);
  EXPECT_EQ(m.Peek32(h + kTraceHandleCounter), 0u);
  // These eleven words lie between the counter at 0x1C and the parameter address at 0x4C, and must
  // stay zero.
  for (uint32_t off = 0x20; off < 0x4C; off += 4) EXPECT_EQ(m.Peek32(h + off), 0u) << off;
  // Only non-zero is checked, because the value is the address of the parameters passed to
  // `TraceHandleInit`, which the test has no way to name.
  EXPECT_NE(m.Peek32(h + kTraceHandleParameters), 0u);
  EXPECT_EQ(m.Peek32(h + kTraceHandleMaster), 0x48u);
  EXPECT_EQ(m.Peek32(h + kTraceHandleChannel), 0x0Eu);
  EXPECT_EQ(m.Peek32(h + kTraceHandleChannelAddress), kChannel);

  EXPECT_EQ(m.Peek32(state.value), kTraceStateVersion);
  EXPECT_EQ(m.Peek32(state.value + 4), 0xFFFFFFFFu);
  const struct {
    TraceStateField field;
    const char* function;
  } kSlots[] = {
      {TraceStateField::kHandleInit, "TraceHandleInit"},
      {TraceStateField::kHandleRelease, "TraceNoOp"},
      {TraceStateField::kMessageWriter, "TraceWriteMessage"},
      {TraceStateField::kWriteD32Ts, "TraceWriteD32Ts"},
      {TraceStateField::kWriteD32Mts, "TraceWriteD32Mts"},
      {TraceStateField::kWriteD8, "TraceWriteD8"},
      {TraceStateField::kWriteD16, "TraceWriteD16"},
      {TraceStateField::kWriteD32, "TraceWriteD32"},
      {TraceStateField::kWriteD8Ts, "TraceWriteD8Ts"},
      {TraceStateField::kWriteFlag, "TraceWriteFlag"},
  };
  for (const auto& slot : kSlots) {
    EXPECT_EQ(FunctionIn(state, slot.field), slot.function)
        << "state field " << static_cast<uint32_t>(slot.field);
  }
  // Field 12 is the platform word; first use passes 0 for it.
  EXPECT_EQ(m.Peek32(state.value + 4 * 12), 0u);
}

// Each writer the state holds writes its argument, at its width, to its own register of
// the handle's channel (the message writer uses only some of them).
TEST_F(TraceEmitter, EachWriterWritesItsChannelRegister) {
  const PhysAddr handle = CreateHandle();
  const PhysAddr state = handle + kTraceHandleSize;
  // Four different bytes make the truncation visible: the 8-bit writers must send 0xBB and the
  // 16-bit writer 0xAABB. The flag writer ignores the value and writes 0.
  constexpr uint32_t kValue = 0x8899AABB;
  const struct {
    TraceStateField field;
    Width width;
    uint32_t offset;
    uint32_t written;
  } kWriters[] = {
      {TraceStateField::kWriteD32Ts, Width::k32, kTraceChannelTimestamped, kValue},
      {TraceStateField::kWriteD32Mts, Width::k32, kTraceChannelMarkedTimestamped, kValue},
      {TraceStateField::kWriteD8, Width::k8, kTraceChannelData, 0xBB},
      {TraceStateField::kWriteD16, Width::k16, kTraceChannelData, 0xAABB},
      {TraceStateField::kWriteD32, Width::k32, kTraceChannelData, kValue},
      {TraceStateField::kWriteD8Ts, Width::k8, kTraceChannelTimestamped, 0xBB},
      {TraceStateField::kWriteFlag, Width::k32, kTraceChannelFlag, 0},
  };
  for (const auto& w : kWriters) {
    SCOPED_TRACE(FunctionIn(state, w.field));
    if (w.width == Width::k8) m.ExpectWrite8(kChannel + w.offset, static_cast<uint8_t>(w.written));
    if (w.width == Width::k16) {
      m.ExpectWrite16(kChannel + w.offset, static_cast<uint16_t>(w.written));
    }
    if (w.width == Width::k32) m.ExpectWrite32(kChannel + w.offset, w.written);
    // The writer is called through the address stored in the state, the way the message writer
    // reaches it, so a wrong slot shows up as a write to the wrong register or width.
    const ModuleFunction writer =
        m.FunctionAt(PhysAddr(m.Peek32(state.value + 4 * static_cast<uint32_t>(w.field))));
    ASSERT_NE(writer, nullptr);
    const uint32_t args[2] = {handle.value, kValue};
    EXPECT_EQ(writer(m, args, 2), StatusWord(EFI_SUCCESS));
    m.Verify();
  }
}

TEST_F(TraceEmitter, AbsentHubStateUsesStandInOperations) {
  StackFrame frame(m, kTraceStateSize);
  TraceStateInit(m, frame.addr());
  // `TraceInitWriters` probes the hub once; the second probe seen on first use belongs to
  // `TraceHandleInit`, which does not run here.
  m.ExpectRead32(kTraceHubRegisterBase, 0xFFFFFFFF);
  TraceInitWriters(m, frame.addr(), 0x77);
  for (TraceStateField f :
       {TraceStateField::kWriteD32Ts, TraceStateField::kWriteD32Mts, TraceStateField::kWriteD8Ts}) {
    EXPECT_EQ(FunctionIn(frame.addr(), f), "TraceClearHandleWord");
  }
  for (TraceStateField f : {TraceStateField::kWriteD8, TraceStateField::kWriteD16,
                            TraceStateField::kWriteD32, TraceStateField::kWriteFlag}) {
    EXPECT_EQ(FunctionIn(frame.addr(), f), "TraceNoOp");
  }
  EXPECT_EQ(m.Peek32(frame.addr().value + 4 * 12), 0x77u);
}

TEST_F(TraceEmitter, LaterUseRepointsAMovedHobAtItsOwnState) {
  const PhysAddr first = CreateHandle();
  // The HOB list moved: a copy of the HOB elsewhere still points at the old state.
  std::vector<uint8_t> data(kTraceHandleHobDataSize);
  // The copied bytes include the state pointer from the first machine, which `GetTraceHandle` has
  // to replace with the address just past the handle in the new HOB. No hub probe is scripted,
  // since a handle that is found is not initialised again.
  m.Peek(first.value, data.data(), kTraceHandleHobDataSize);
  StrictMachine moved_machine;
  PeiScript moved{moved_machine};
  const uint32_t hob = moved.AddGuidHob(kTraceHandleHobGuid, data);
  moved.GetHobList();
  const PhysAddr handle = GetTraceHandle(moved_machine);
  ASSERT_EQ(handle.value, hob + kGuidHobHeaderSize);
  EXPECT_EQ(moved_machine.Peek32(handle.value), handle.value + kTraceHandleSize);
}

TEST_F(TraceEmitter, HobFailureOrShortHobMeansNoHandle) {
  pei.GetHobList();
  m.ExpectRead32(kTraceHubRegisterBase, 0);
  m.ExpectRead32(kTraceHubRegisterBase, 0);
  pei.CreateHob(kHobTypeGuidExtension, kHobLength, false);
  EXPECT_TRUE(GetTraceHandle(m).IsNull());

  // With 144 data bytes the HOB is four short of handle plus state. It is rejected, and no
  // replacement is created: neither a probe nor a HOB request is scripted.
  pei.AddGuidHob(kTraceHandleHobGuid, std::vector<uint8_t>(kTraceHandleHobDataSize - 4, 0x11));
  pei.GetHobList();
  EXPECT_TRUE(GetTraceHandle(m).IsNull());
}

TEST_F(TraceEmitter, TwentyCharacterText) {
  const PhysAddr handle = CreateHandle();
  const std::string text = "POSTCODE=<0000967F>\n";
  ExpectStringMessage(text);
  TraceWriteString(m, handle, PlaceText(text), 20);
}

// The writes are spelled out as literals rather than built by `ExpectStringMessage`, which checks
// the split 7 = 4 + 2 + 1 independently of the helper's own loop.
TEST_F(TraceEmitter, SevenCharacterTextEndsWith16And8BitWrites) {
  const PhysAddr handle = CreateHandle();
  m.ExpectWrite32(kChannel + kTraceChannelTimestamped, 0x01FF0242);
  for (unsigned i = 0; i < 4; ++i) m.ExpectWrite32(kChannel, TraceOriginGuid.Word(i));
  m.ExpectWrite16(kChannel, 7);
  m.ExpectWrite32(kChannel, 0x64636261);  // "abcd"
  m.ExpectWrite16(kChannel, 0x6665);      // "ef"
  m.ExpectWrite8(kChannel, 0x67);         // "g"
  m.ExpectWrite32(kChannel + kTraceChannelFlag, 0);
  TraceWriteString(m, handle, PlaceText("abcdefg"), 7);
}

TEST_F(TraceEmitter, LengthZeroSendsSixInlineDwordsNulPadded) {
  const PhysAddr handle = CreateHandle();
  // Bit 9 is clear here (0x0042, not 0x0242), so no length word follows the origin GUID; the
  // payload has a fixed size of 24 bytes.
  m.ExpectWrite32(kChannel + kTraceChannelTimestamped, 0x01FF0042);
  for (unsigned i = 0; i < 4; ++i) m.ExpectWrite32(kChannel, TraceOriginGuid.Word(i));
  m.ExpectWrite32(kChannel, 0x00006968);  // "hi" and its NUL
  for (int i = 0; i < 5; ++i) m.ExpectWrite32(kChannel, 0);
  m.ExpectWrite32(kChannel + kTraceChannelFlag, 0);
  TraceWriteString(m, handle, PlaceText("hi"), 0);
}

TEST_F(TraceEmitter, LengthZeroCopiesAtMost24Bytes) {
  const PhysAddr handle = CreateHandle();
  const std::string text = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";  // longer than the inline payload
  m.ExpectWrite32(kChannel + kTraceChannelTimestamped, 0x01FF0042);
  for (unsigned i = 0; i < 4; ++i) m.ExpectWrite32(kChannel, TraceOriginGuid.Word(i));
  // Only 'A' to 'X' are sent. A text that fills the inline payload goes out without a NUL, so Y, Z
  // and the terminator are dropped.
  for (uint32_t i = 0; i < 24; i += 4) {
    m.ExpectWrite32(kChannel, uint32_t('A' + i) | uint32_t('B' + i) << 8 | uint32_t('C' + i) << 16 |
                                  uint32_t('D' + i) << 24);
  }
  m.ExpectWrite32(kChannel + kTraceChannelFlag, 0);
  TraceWriteString(m, handle, PlaceText(text), 0);
}

TEST_F(TraceEmitter, CounterBitAddsTheCounterAndAdvancesIt) {
  const PhysAddr handle = CreateHandle();
  // Clearing the origin bits drops the four GUID words. The header becomes 0x01000042 + 0x80 +
  // 0x200 = 0x010002C2, and the counter comes before the length. The message carries the old value
  // 41, while the handle is left holding 42.
  m.Poke32(handle.value + kTraceHandleTag, 0x00000080);  // counter bit, no origin GUID
  m.Poke32(handle.value + kTraceHandleCounter, 41);
  m.ExpectWrite32(kChannel + kTraceChannelTimestamped, 0x010002C2);
  m.ExpectWrite32(kChannel, 41);
  m.ExpectWrite16(kChannel, 2);
  m.ExpectWrite16(kChannel, 0x6B6F);  // "ok"
  m.ExpectWrite32(kChannel + kTraceChannelFlag, 0);
  TraceWriteString(m, handle, PlaceText("ok"), 2);
  EXPECT_EQ(m.Peek32(handle.value + kTraceHandleCounter), 42u);
}

// --- The field-descriptor program, walked by TraceWriteMessage ------------------------

class TraceProgram : public TraceEmitter {
 protected:
  // All three areas lie in the 0x400 bytes of RAM added by `SetUp`: the program, the record its
  // offsets refer to, and the bytes reached by address.
  static constexpr uint32_t kProgram = 0x00D80000;
  static constexpr uint32_t kRecord = 0x00D80100;
  static constexpr uint32_t kBytes = 0x00D80200;
  void SetUp() override { m.AddRam(kProgram, 0x400); }
  // Stores the descriptors back to back, 4 bytes each. The caller must include a `kTraceFieldEnd`
  // step, because that is what stops the walk.
  void Program(std::initializer_list<uint32_t> steps) {
    uint32_t a = kProgram;
    for (uint32_t step : steps) {
      m.Poke32(a, step);
      a += 4;
    }
  }
  uint64_t Write(PhysAddr handle) {
    const uint32_t args[3] = {handle.value, kProgram, kRecord};
    return TraceWriteMessage(m, args, 3);
  }
};

TEST_F(TraceProgram, EachKindWritesItsWidthsAndUnknownKindsAreSkipped) {
  const PhysAddr handle = CreateHandle();
  // Distinct bytes identify which part of the record each write came from. The 0xEE bytes at 0x14
  // are named only by the unknown kind and by the step after the end, so neither may produce a
  // write.
  const uint8_t record[0x18] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                0x99, 0xAA, 0xBB, 0xCC, 0,    0,    0,    0,
                                0,    0,    0,    0,    0xEE, 0xEE, 0xEE, 0xEE};
  m.Poke(kRecord, record, sizeof record);
  m.Poke32(kRecord + 0x0C, kBytes);
  // This pointer is odd on purpose: access widths follow the number of bytes left, not the
  // alignment of the source, so a 16-bit write of A5 A6 is still expected.
  m.Poke32(kRecord + 0x10, kBytes + 5);
  const uint8_t bytes[8] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};
  m.Poke(kBytes, bytes, sizeof bytes);
  Program({TraceFieldDescriptor(kTraceFieldBytes, 0x00, 3),
           TraceFieldDescriptor(7, 0x14, 1),  // not a kind the walker knows
           TraceFieldDescriptor(kTraceFieldWords, 0x04, 2),
           TraceFieldDescriptor(kTraceFieldDwords, 0x08, 1),
           TraceFieldDescriptor(kTraceFieldByAddress, 0x0C, 5),
           TraceFieldDescriptor(kTraceFieldByAddress, 0x10, 3),
           TraceFieldDescriptor(kTraceFieldEnd, 0, 0),
           TraceFieldDescriptor(kTraceFieldDwords, 0x14, 1)});  // after the end
  // The record's first word is sent as the header before any descriptor is read. The first
  // descriptor also starts at offset 0, which is why 0x11, 0x22 and 0x33 appear again.
  m.ExpectWrite32(kChannel + kTraceChannelTimestamped, 0x44332211);
  m.ExpectWrite8(kChannel, 0x11);
  m.ExpectWrite8(kChannel, 0x22);
  m.ExpectWrite8(kChannel, 0x33);
  m.ExpectWrite16(kChannel, 0x6655);
  m.ExpectWrite16(kChannel, 0x8877);
  m.ExpectWrite32(kChannel, 0xCCBBAA99);
  m.ExpectWrite32(kChannel, 0xA3A2A1A0);  // five bytes by address: 32 + 8 bits
  m.ExpectWrite8(kChannel, 0xA4);
  m.ExpectWrite16(kChannel, 0xA6A5);  // three bytes: 16 + 8 bits
  m.ExpectWrite8(kChannel, 0xA7);
  m.ExpectWrite32(kChannel + kTraceChannelFlag, 0);
  EXPECT_EQ(Write(handle), StatusWord(EFI_SUCCESS));
}

TEST_F(TraceProgram, WriterOutsideTheModuleIsCalledAsPlatformCodeAndGivesTheStatus) {
  const PhysAddr handle = CreateHandle();
  const uint32_t state = handle.value + kTraceHandleSize;
  constexpr uint32_t kForeignFlag = 0x00ABC000;
  // No module function has this address, so the walker must make a platform call with (handle, 0).
  // Its error becomes the result of the whole message, although the header has already been
  // written.
  m.Poke32(state + 4 * static_cast<uint32_t>(TraceStateField::kWriteFlag), kForeignFlag);
  m.Poke32(kRecord, 0x01FF0042);
  Program({TraceFieldDescriptor(kTraceFieldEnd, 0, 0)});
  m.ExpectWrite32(kChannel + kTraceChannelTimestamped, 0x01FF0042);
  m.ExpectCall(PhysAddr(kForeignFlag), {handle.value, 0u}, EFI_DEVICE_ERROR);
  EXPECT_EQ(Write(handle), StatusWord(EFI_DEVICE_ERROR));
}

TEST_F(TraceProgram, AbsentHubOperationsWriteNoChannelAndClearTheHandleWord) {
  StackFrame frame(m, kTraceStateSize + kTraceHandleSize);
  const PhysAddr state = frame.addr();
  // The state comes before the handle here, the reverse of the HOB layout. That works because the
  // writer finds the state through the handle's first word, not by position.
  const PhysAddr handle = frame + kTraceStateSize;
  TraceStateInit(m, state);
  m.ExpectRead32(kTraceHubRegisterBase, 0xFFFFFFFF);
  TraceInitWriters(m, state, 0);
  ZeroMem(m, handle, kTraceHandleSize);
  m.Poke32(handle.value + kTraceHandleState, state.value);
  // The timestamped header write resolves to `TraceClearHandleWord` on this state, so this marker
  // must be zero afterwards.
  m.Poke32(handle.value + kTraceHandleAbsentWord, 0x12345678);
  // Record offset 0x30 holds the address used by the by-address step; its 7 bytes split into 4 + 2
  // + 1 and so pass through all three plain data writers.
  m.Poke32(kRecord + 0x30, kBytes);
  Program({TraceFieldDescriptor(kTraceFieldBytes, 0x00, 1),
           TraceFieldDescriptor(kTraceFieldWords, 0x00, 1),
           TraceFieldDescriptor(kTraceFieldDwords, 0x00, 1),
           TraceFieldDescriptor(kTraceFieldByAddress, 0x30, 7),
           TraceFieldDescriptor(kTraceFieldEnd, 0, 0)});
  EXPECT_EQ(Write(handle), StatusWord(EFI_SUCCESS));  // the strict fake sees no channel access
  EXPECT_EQ(m.Peek32(handle.value + kTraceHandleAbsentWord), 0u);
}

TEST_F(TraceEmitter, NullHandleIsIgnored) { TraceWriteString(m, kNullAddr, PlaceText("x"), 1); }

// --- Post codes: port write first, then the text through the gate -----------------

TEST_F(TraceEmitter, PostCodeWithTraceEnabledSendsTheTwentyCharacterLine) {
  CreateHandle();
  m.ExpectIoWrite16(0x80, 0x967F);
  m.ExpectRead32(kTraceGateRegister, 0);
  m.ExpectRead8(kTraceOutputControl, 0x05);
  // The handle already exists, so sending the line costs one HOB lookup and no hub probe.
  pei.GetHobList();
  ExpectStringMessage("POSTCODE=<0000967F>\n");
  EXPECT_EQ(ReportPostCode(m, 0x967F), 0x967Fu);
}

TEST_F(TraceEmitter, PostCodeAbove16BitsWritesLowHalfToPortAndAllDigitsToText) {
  CreateHandle();
  // The port takes only 16 bits, so 0x12345678 shows there as 0x5678; the text and the return
  // value keep all eight digits.
  m.ExpectIoWrite16(0x80, 0x5678);
  m.ExpectRead32(kTraceGateRegister, 0);
  m.ExpectRead8(kTraceOutputControl, 0x07);
  pei.GetHobList();
  ExpectStringMessage("POSTCODE=<12345678>\n");
  EXPECT_EQ(ReportPostCode(m, 0x12345678), 0x12345678u);
}

// Bit 0 of the control byte enables output and bits 1-2 select the mode; text passes only when
// enabled with mode 2 or 3. So 0x05 (mode 2) and 0x07 (mode 3) pass, 0x03 (mode 1) does not, and
// 0x06 has mode 3 but is disabled. 0xFD shows that the upper bits are ignored.
struct GateCase {
  uint8_t control;
  bool passes;
};

class PostCodeGate : public TraceEmitter, public ::testing::WithParamInterface<GateCase> {};

TEST_P(PostCodeGate, OnlyEnabledModes2And3CarryText) {
  CreateHandle();
  m.ExpectIoWrite16(0x80, 0x9600);
  m.ExpectRead32(kTraceGateRegister, 0);
  m.ExpectRead8(kTraceOutputControl, GetParam().control);
  // A closed gate ends the work before the handle is looked up, so no HOB access is scripted for
  // those cases.
  if (GetParam().passes) {
    pei.GetHobList();
    ExpectStringMessage("POSTCODE=<00009600>\n");
  }
  ReportPostCode(m, 0x9600);
}

INSTANTIATE_TEST_SUITE_P(Controls, PostCodeGate,
                         ::testing::Values(GateCase{0x00, false}, GateCase{0x01, false},
                                           GateCase{0x03, false}, GateCase{0x04, false},
                                           GateCase{0x06, false}, GateCase{0x05, true},
                                           GateCase{0x07, true}, GateCase{0xFD, true}));

TEST_F(TraceEmitter, PostCodeWithoutTraceHubWritesOnlyThePort) {
  m.ExpectIoWrite16(0x80, 0x9600);
  // All ones here means the control byte is not read, yet the text path still runs: it looks for
  // the handle, probes the hub twice and gives up without one.
  m.ExpectRead32(kTraceGateRegister, 0xFFFFFFFF);  // gate skipped
  pei.GetHobList();
  m.ExpectRead32(kTraceHubRegisterBase, 0xFFFFFFFF);
  m.ExpectRead32(kTraceHubRegisterBase, 0xFFFFFFFF);
  ReportPostCode(m, 0x9600);
  // The path that ends without a handle must still release every stack frame it took.
  EXPECT_EQ(m.StackInUse(), 0u);
}

}  // namespace
}  // namespace pei
