/*
 * Checks that the trace decoder rebuilds messages from single register writes. A test lists writes
 * as Wire values, or has ModuleMessage produce the sequence for a text, and passes them to the
 * decoder, which collects ended messages in messages(). In these sequences a write to 0x10 opens a
 * message, writes to 0x00 carry its fields and payload in order, and a write to 0x30 ends it.
 * Malformed sequences must still yield a message, with the problem named in its errors.
 */
#include "sim/trace_hub.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "module/trace/trace_emitter.h"

namespace sim {
namespace {

using pei::Width;

// Works out to 9230 * 64 = 0x90380, the part of the expected channel address 0xFE270380 that lies
// above the window's base.
constexpr uint32_t kChannel = (0x48 * 128 + 0x0E) * 64;  // offset of master 0x48, channel 0x0E
constexpr pei::Guid kOrigin = pei::TraceOriginGuid;

struct Wire {
  uint32_t reg;  // channel register offset
  Width width;
  uint64_t value;
};

// Time starts at 100 on each call and grows by one per write, so a message's header, when it is
// the first write, is stamped 100.
void Feed(TraceDecoder& d, const std::vector<Wire>& writes, uint32_t channel = kChannel) {
  uint64_t t = 100;
  for (const Wire& w : writes) d.Write(channel + w.reg, w.width, w.value, t++);
}

// The writes the module makes for `text` with a length: header, GUID, length, payload, flag.
std::vector<Wire> ModuleMessage(const std::string& text) {
  std::vector<Wire> w = {{0x10, Width::k32, 0x01FF0242}};
  for (unsigned i = 0; i < 4; ++i) w.push_back({0x00, Width::k32, kOrigin.Word(i)});
  w.push_back({0x00, Width::k16, text.size()});
  size_t i = 0;
  // The cast to uint8_t comes before widening; otherwise, where char is signed, a byte of 0x80 or
  // more would fill the upper bits and spoil the OR below.
  auto b = [&](size_t k) { return uint64_t{static_cast<uint8_t>(text[k])}; };
  // Sends the payload in the widest pieces that fit: 20 characters make five dwords, 7 make a
  // dword, a 16-bit write and a byte. `i` never passes the size, so the unsigned subtraction
  // cannot wrap.
  for (; text.size() - i >= 4; i += 4) {
    // The first character goes in the low byte, so "POST" is written as 0x54534F50.
    w.push_back({0x00, Width::k32, b(i) | b(i + 1) << 8 | b(i + 2) << 16 | b(i + 3) << 24});
  }
  if (text.size() - i >= 2) {
    w.push_back({0x00, Width::k16, b(i) | b(i + 1) << 8});
    // The step past these two bytes must come before the next test, which would otherwise miss the
    // odd byte of a three-byte tail.
    i += 2;
  }
  if (text.size() - i == 1) w.push_back({0x00, Width::k8, b(i)});
  w.push_back({0x30, Width::k32, 0});
  return w;
}

TEST(TraceDecoder, ReassemblesAMessageWithGuidAndLength) {
  TraceDecoder d;
  Feed(d, ModuleMessage("POSTCODE=<0000967F>\n"));
  ASSERT_EQ(d.messages().size(), 1u);
  const TraceMessage& m = d.messages()[0];
  EXPECT_TRUE(m.complete);
  // The streamed errors[0] is evaluated only when the assertion fails, that is, when there is an
  // error to show.
  EXPECT_TRUE(m.errors.empty()) << m.errors[0];
  EXPECT_EQ(m.header, 0x01FF0242u);
  EXPECT_EQ(m.timestamp, 100u);
  ASSERT_TRUE(m.guid.has_value());
  EXPECT_TRUE(*m.guid == kOrigin);
  EXPECT_EQ(m.length, 20);
  EXPECT_EQ(m.Text(), "POSTCODE=<0000967F>\n");
  EXPECT_EQ(m.channel_address, 0xFE270380u);
  EXPECT_EQ(m.master, 0x48u);
  EXPECT_EQ(m.channel, 0x0Eu);
  EXPECT_TRUE(d.Open().empty());
}

// With no length in the message, the payload's end has to come from its data: 0x00006968 holds
// 'h', 'i' and then a NUL, and the zero dword after it must add nothing to the text. The 7 written
// first is the counter, not payload.
TEST(TraceDecoder, InlinePayloadEndsAtItsNulAndCounterIsRead) {
  TraceDecoder d;
  Feed(d, {{0x10, Width::k32, 0x010000C2},
           {0x00, Width::k32, 7},
           {0x00, Width::k32, 0x00006968},
           {0x00, Width::k32, 0},
           {0x30, Width::k32, 0}});
  ASSERT_EQ(d.messages().size(), 1u);
  const TraceMessage& m = d.messages()[0];
  EXPECT_TRUE(m.errors.empty());
  EXPECT_FALSE(m.guid.has_value());
  EXPECT_EQ(m.counter, 7u);
  EXPECT_FALSE(m.length.has_value());
  EXPECT_EQ(m.Text(), "hi");
}

// A length of 3 makes a 16-bit write and a byte due. 0x1B41 supplies 'A' and then the escape byte
// 0x1B, and 0xC3 covers a byte above the ASCII range.
TEST(TraceDecoder, TextEscapesBytesOutsidePrintableAscii) {
  TraceDecoder d;
  Feed(d, {{0x10, Width::k32, 0x01000242},
           {0x00, Width::k16, 3},
           {0x00, Width::k16, 0x1B41},
           {0x00, Width::k8, 0xC3},
           {0x30, Width::k32, 0}});
  ASSERT_EQ(d.messages().size(), 1u);
  EXPECT_EQ(d.messages()[0].Text(), "A\\x1B\\xC3");
}

TEST(TraceDecoder, ChannelsAreDecodedApart) {
  TraceDecoder d;
  const uint32_t other = 5 * 64;  // master 0, channel 5
  std::vector<Wire> a = ModuleMessage("first");
  std::vector<Wire> b = ModuleMessage("second!");
  // The two messages alternate write by write, so state shared between channels would mix them.
  // "first" takes 9 writes and "second!" 10, which is why "first" ends earlier and comes at index
  // 0.
  for (size_t i = 0; i < a.size() || i < b.size(); ++i) {
    if (i < a.size()) d.Write(kChannel + a[i].reg, a[i].width, a[i].value, i);
    if (i < b.size()) d.Write(other + b[i].reg, b[i].width, b[i].value, i);
  }
  ASSERT_EQ(d.messages().size(), 2u);
  EXPECT_EQ(d.messages()[0].Text(), "first");
  EXPECT_EQ(d.messages()[1].Text(), "second!");
  EXPECT_EQ(d.messages()[1].channel, 5u);
  EXPECT_TRUE(d.messages()[0].errors.empty());
  EXPECT_TRUE(d.messages()[1].errors.empty());
}

// `complete` tells whether the message was ended by its flag, and `error` is a fragment to look
// for, not the full text.
struct WireFault {
  const char* name;
  std::vector<Wire> writes;
  size_t message;  // which ended message carries the error
  bool complete;
  const char* error;
};

class TraceWireFaults : public ::testing::TestWithParam<WireFault> {};

TEST_P(TraceWireFaults, AreNamedInTheMessage) {
  const WireFault& c = GetParam();
  TraceDecoder d;
  Feed(d, c.writes);
  // Stops the test before the index below could run past the list.
  ASSERT_GT(d.messages().size(), c.message);
  const TraceMessage& m = d.messages()[c.message];
  EXPECT_EQ(m.complete, c.complete);
  // Errors are joined so that the fragment may appear in any of them; a case does not fail because
  // other errors are reported too.
  std::string all;
  for (const std::string& e : m.errors) all += e + "|";
  EXPECT_NE(all.find(c.error), std::string::npos) << all;
}

// A length field must follow this header, so the cases below send a 16-bit value next; 0x01FF0242
// in ModuleMessage calls for a GUID before the length.
const Wire kHeader{0x10, Width::k32, 0x01000242};  // length, no GUID
const Wire kFlag{0x30, Width::k32, 0};

// Each case breaks one rule of the sequence. Only HeaderBeforeFlag expects an incomplete message,
// because its second header, not a flag, ends the first one. The width due follows from the bytes
// left: after a length of 4 a dword is due, so PayloadWidthWrong sends a byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, TraceWireFaults,
    ::testing::Values(
        WireFault{"DataBeforeHeader", {{0x00, Width::k32, 1}, kFlag}, 0, true, "before any header"},
        WireFault{"FlagWithoutMessage", {kFlag}, 0, true, "flag without a message"},
        WireFault{"HeaderBeforeFlag",
                  {kHeader, {0x00, Width::k16, 4}, kHeader},
                  0,
                  false,
                  "before this message's flag"},
        WireFault{"NarrowHeader", {{0x10, Width::k8, 0x42}, kFlag}, 0, true, "8-bit timestamped"},
        WireFault{"GuidWordAs16Bit",
                  {{0x10, Width::k32, 0x01FF0042}, {0x00, Width::k16, 1}, kFlag},
                  0,
                  true,
                  "GUID word 0 written as 16-bit"},
        WireFault{"LengthAs32Bit",
                  {kHeader, {0x00, Width::k32, 4}, kFlag},
                  0,
                  true,
                  "length written as 32-bit"},
        WireFault{"PayloadWidthWrong",
                  {kHeader, {0x00, Width::k16, 4}, {0x00, Width::k8, 1}, kFlag},
                  0,
                  true,
                  "8 bits where 32 were due"},
        WireFault{
            "PayloadLongerThanLength",
            {kHeader, {0x00, Width::k16, 1}, {0x00, Width::k8, 1}, {0x00, Width::k8, 2}, kFlag},
            0,
            true,
            "longer than its length"},
        WireFault{"PayloadShort",
                  {kHeader, {0x00, Width::k16, 8}, {0x00, Width::k32, 1}, kFlag},
                  0,
                  true,
                  "after 4 of its 8 payload bytes"},
        WireFault{"FlagBeforeGuid",
                  {{0x10, Width::k32, 0x01FF0042}, {0x00, Width::k32, 1}, kFlag},
                  0,
                  true,
                  "before its origin GUID"},
        WireFault{"UnknownRegister",
                  {kHeader, {0x04, Width::k32, 1}, {0x00, Width::k16, 0}, kFlag},
                  0,
                  true,
                  "offset 0x4"}),
    [](const ::testing::TestParamInfo<WireFault>& info) { return info.param.name; });

TEST(TraceDecoder, PayloadIsCappedAndWritesOutsideTheWindowIgnored) {
  TraceDecoder d;
  d.Write(kChannel + 0x10, Width::k32, 0x01000042, 0);
  // Writes eight dwords more than the cap needs. The header announces no length and the bytes
  // contain no NUL, so nothing but the cap limits the payload.
  for (uint32_t i = 0; i < kTraceMaxPayload / 4 + 8; ++i)
    d.Write(kChannel, Width::k32, 0x41414141, 0);
  // The first offset past the window. It must neither open a message of its own nor disturb the
  // open one, so a single message is expected below.
  d.Write(kTraceWindowSize, Width::k32, 0, 0);
  d.Write(kChannel + 0x30, Width::k32, 0, 0);
  ASSERT_EQ(d.messages().size(), 1u);
  EXPECT_EQ(d.messages()[0].payload.size(), kTraceMaxPayload);
  EXPECT_FALSE(d.messages()[0].errors.empty());
}

}  // namespace
}  // namespace sim
