/*
 * Scripts the register accesses a call should make on a StrictMachine, then makes the call and
 * compares its results. Address arithmetic is checked at compile time by static assertions. The
 * sideband tests share a fixture that scripts a transaction up to its start bit, and each test
 * adds the polls and the ending it wants. The identification tests feed device ids at and around
 * the range edges.
 */
#include "module/hw/regs.h"

#include <gtest/gtest.h>

#include "testing/strict_machine.h"

namespace pei {
namespace {

using testing::StrictMachine;

// --- PCI configuration window ----------------------------------------------------

static_assert(PciAddress(0, 31, 4, 0x20).value == 0xFC020);
// Device 20 << 15 is 0xA0000 and function 2 << 12 is 0x2000.
static_assert(PciAddress(0, 20, 2, 0).value == 0xA2000);
static_assert(PciAddress(0, 31, 1, 0xD8).value == 0xF90D8);
static_assert(PcrAddress(0x6E, 0x600) == PhysAddr(0xFD6E0600));
// Offset bits 16-23 land in address bits 24-31 (ORed over the window base).
static_assert(PcrAddress(0x69, 0x12ABCD) == PhysAddr(0xFF69ABCD));

// A configuration address and the memory address it must map to, worked out by hand rather than
// with PciCfgMemAddress.
struct WindowCase {
  const char* what;
  PciCfgAddress address;
  uint32_t memory;
};

class PciCfgWindowTest : public ::testing::TestWithParam<WindowCase> {};

TEST_P(PciCfgWindowTest, EachWidthReachesTheWindowAddress) {
  const WindowCase& c = GetParam();
  StrictMachine m;
  // Each width gets its own value, so an accessor of the wrong width cannot pass by chance. The
  // calls below follow the scripted order.
  m.ExpectRead8(c.memory, 0x12);
  m.ExpectRead16(c.memory, 0x1234);
  m.ExpectRead32(c.memory, 0x12345678);
  m.ExpectWrite8(c.memory, 0xA1);
  m.ExpectWrite16(c.memory, 0xA1B2);
  m.ExpectWrite32(c.memory, 0xA1B2C3D4);
  EXPECT_EQ(PciCfgRead8(m, c.address), 0x12);
  EXPECT_EQ(PciCfgRead16(m, c.address), 0x1234);
  EXPECT_EQ(PciCfgRead32(m, c.address), 0x12345678u);
  EXPECT_EQ(PciCfgWrite8(m, c.address, 0xA1), 0xA1);
  EXPECT_EQ(PciCfgWrite16(m, c.address, 0xA1B2), 0xA1B2);
  EXPECT_EQ(PciCfgWrite32(m, c.address, 0xA1B2C3D4), 0xA1B2C3D4u);
}

// Segment 1 adds 1 << 28 to the window base, turning 0xC00FC020 into 0xD00FC020. Segments 2 and 3
// show that only bit 0 of the segment counts. The last bus case reaches the top dword of the first
// window.
INSTANTIATE_TEST_SUITE_P(
    Cases, PciCfgWindowTest,
    ::testing::Values(
        WindowCase{"segment 0", PciAddress(0, 31, 4, 0x20), 0xC00FC020},
        WindowCase{"segment 1: second window", PciAddress(0, 31, 4, 0x20, 1), 0xD00FC020},
        WindowCase{"segment 2 as segment 0", PciAddress(0, 31, 4, 0x20, 2), 0xC00FC020},
        WindowCase{"segment 3 as segment 1", PciAddress(0, 31, 4, 0x20, 3), 0xD00FC020},
        WindowCase{"last bus", PciAddress(0xFF, 31, 7, 0xFFC), 0xCFFFFFFC}));

TEST(PciCfgReadModifyWriteTest, KeepsTheOtherBitsAndReturnsTheValueWritten) {
  StrictMachine m;
  const PciCfgAddress cmd = PciAddress(0, 20, 2, 0x04);
  // Window base 0xC0000000 plus 0xA2000 for 0:20.2 plus register 4.
  const uint32_t at = 0xC00A2004;
  m.ExpectRead8(at, 0x5C);
  m.ExpectWrite8(at, 0x5E);
  EXPECT_EQ(PciCfgOr8(m, cmd, 0x02), 0x5E);
  m.ExpectRead16(at, 0xA5F0);
  m.ExpectWrite16(at, 0xA5F2);
  EXPECT_EQ(PciCfgOr16(m, cmd, 0x02), 0xA5F2);
  m.ExpectRead16(at, 0xA5F7);
  m.ExpectWrite16(at, 0xA5F4);
  EXPECT_EQ(PciCfgAnd16(m, cmd, 0xFFFC), 0xA5F4);
  m.ExpectRead16(at, 0xA5F7);
  m.ExpectWrite16(at, 0x0377);
  // 0xA5F7 & 0x7F is 0x77, and ORing 0x0300 gives 0x0377.
  EXPECT_EQ(PciCfgAndThenOr16(m, cmd, 0x7F, 0x0300), 0x0377);
}

// --- Sideband messages -------------------------------------------------------------

// Device 0:31.1 in the configuration window.
constexpr uint32_t kBridge = 0xC00F9000;
// The register addresses are spelled out again because the constants in regs.cc are local to that
// file. A wrong offset there then shows up as an unexpected access.
constexpr uint32_t kVendorId = kBridge + 0x00;
constexpr uint32_t kAddressReg = kBridge + 0xD0;
constexpr uint32_t kDataReg = kBridge + 0xD4;
constexpr uint32_t kStatusReg = kBridge + 0xD8;
constexpr uint32_t kRoutingReg = kBridge + 0xDA;
constexpr uint32_t kExtAddressReg = kBridge + 0xDC;
// Must equal kSbMaxPolls in regs.cc, as the timeout tests count polls exactly.
constexpr uint32_t kMaxPolls = 0x0FFFFFFF;

constexpr uint8_t kPort = 0x6E;
// Every digit differs, so a misplaced split shows: 0x9ABC belongs in the address register and
// 0x12345678 in the extended one.
constexpr uint64_t kOffset = 0x0000123456789ABCull;

// Holds the machine and the caller's data and response variables. Both variables start with marker
// values, so a test can tell an untouched output from a written one.
class SidebandTest : public ::testing::Test {
 protected:
  // Everything up to and including the start bit; `opcode` lands in the status
  // register over a background whose bit 7 (posted) must be cleared.
  void ExpectTransactionStart(uint8_t opcode, uint32_t data_written) {
    m_.ExpectRead16(kVendorId, 0x8086);
    m_.ExpectRead16(kStatusReg, 0x0001).Times(3);  // a transaction still running
    // Idle although bits 7-15 are set: only bit 0 may decide the wait.
    m_.ExpectRead16(kStatusReg, 0xFF80);
    m_.ExpectWrite32(kAddressReg, 0x6E009ABC);
    m_.ExpectWrite32(kExtAddressReg, 0x12345678);
    // 0xFFFE & 0x7F leaves 0x7E, so opcode 0x06 must be written as 0x067E.
    m_.ExpectRead16(kStatusReg, 0xFFFE);
    m_.ExpectWrite16(kStatusReg, static_cast<uint16_t>(0x007E | opcode << 8));
    m_.ExpectWrite16(kRoutingReg, 0xF000);
    m_.ExpectWrite32(kDataReg, data_written);
    // The status register is read again before the start bit is set. This reading lacks the 0x7E
    // background, so the write that follows must be built from it and not from the earlier value.
    m_.ExpectRead16(kStatusReg, static_cast<uint16_t>(opcode << 8));
    m_.ExpectWrite16(kStatusReg, static_cast<uint16_t>(opcode << 8 | 1));
  }

  EfiStatus Send(uint8_t opcode) {
    return SendSidebandMessage(m_, kPort, kOffset, opcode, &data_, &response_);
  }

  StrictMachine m_;
  // Sent as the data word by write opcodes and expected to survive whenever no data is read back.
  uint32_t data_ = 0xCAFEF00D;
  // Neither a decoded response (0-3) nor the pending value 4.
  uint8_t response_ = 0x77;
};

struct SidebandCase {
  const char* what;
  uint8_t opcode;
  // Bits 1-2 carry the response code.
  uint16_t final_status;  // the status register once the busy bit cleared
  EfiStatus result;
  uint8_t response;
  bool reads_data;  // the data register is read back into the caller's data
};

class SidebandResponseTest : public SidebandTest,
                             public ::testing::WithParamInterface<SidebandCase> {};

TEST_P(SidebandResponseTest, RunsTheRegisterSequence) {
  const SidebandCase& c = GetParam();
  // Repeats the write opcodes independently of IsWriteOpcode. For a read the data register must be
  // loaded with 0, not with the caller's value.
  const bool write = c.opcode == 0x01 || c.opcode == 0x05 || c.opcode == 0x07 || c.opcode == 0x13;
  ExpectTransactionStart(c.opcode, write ? 0xCAFEF00D : 0);
  // Five busy polls come first, then the idle one whose value is decoded.
  m_.ExpectRead16(kStatusReg, c.final_status | 1).Times(5);
  m_.ExpectRead16(kStatusReg, c.final_status);
  if (c.reads_data) m_.ExpectRead32(kDataReg, 0x13579BDF);
  EXPECT_EQ(Send(c.opcode), c.result) << c.what;
  EXPECT_EQ(response_, c.response);
  // A failed read must leave the caller's data alone, as must every write.
  EXPECT_EQ(data_, c.reads_data ? 0x13579BDFu : 0xCAFEF00Du);
}

// All seven accepted opcodes appear with response 0, and the rest cover responses 1 to 3. In the
// last case 0x07FE >> 1 & 3 is 3, which shows that the set bits 3-7 do not disturb the decoding.
INSTANTIATE_TEST_SUITE_P(
    Cases, SidebandResponseTest,
    ::testing::Values(SidebandCase{"memory read", 0x00, 0x0000, EFI_SUCCESS, 0, true},
                      SidebandCase{"configuration read", 0x04, 0x0400, EFI_SUCCESS, 0, true},
                      SidebandCase{"private read", 0x06, 0x0600, EFI_SUCCESS, 0, true},
                      SidebandCase{"memory write", 0x01, 0x0100, EFI_SUCCESS, 0, false},
                      SidebandCase{"configuration write", 0x05, 0x0500, EFI_SUCCESS, 0, false},
                      SidebandCase{"private write", 0x07, 0x0700, EFI_SUCCESS, 0, false},
                      SidebandCase{"pad lock write", 0x13, 0x1300, EFI_SUCCESS, 0, false},
                      SidebandCase{"read, response 1", 0x06, 0x0602, EFI_DEVICE_ERROR, 1, false},
                      SidebandCase{"read, response 2", 0x06, 0x0604, EFI_NO_RESPONSE, 2, false},
                      SidebandCase{"read, response 3", 0x00, 0x0006, EFI_DEVICE_ERROR, 3, false},
                      SidebandCase{"write, response 2", 0x13, 0x1304, EFI_NO_RESPONSE, 2, false},
                      SidebandCase{"write, response 3", 0x07, 0x07FE, EFI_DEVICE_ERROR, 3, false}));

class SidebandRefusedOpcodeTest : public SidebandTest,
                                  public ::testing::WithParamInterface<uint8_t> {};

// Nothing is scripted on the machine, so even the vendor id read would be unexpected.
TEST_P(SidebandRefusedOpcodeTest, TouchesNothing) {
  EXPECT_EQ(Send(GetParam()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(response_, 0x77);
  EXPECT_EQ(data_, 0xCAFEF00Du);
}

// Includes the direct neighbours of accepted values, such as 0x08 after 0x07 and 0x12 and 0x14
// around 0x13.
INSTANTIATE_TEST_SUITE_P(Opcodes, SidebandRefusedOpcodeTest,
                         ::testing::Values(0x02, 0x03, 0x08, 0x0B, 0x12, 0x14, 0x80, 0xFF));

TEST_F(SidebandTest, InvisibleBridgeIsADeviceError) {
  m_.ExpectRead16(kVendorId, 0xFFFF);
  EXPECT_EQ(Send(0x06), EFI_DEVICE_ERROR);
  // The bridge check precedes the store of the pending value, so the marker remains.
  EXPECT_EQ(response_, 0x77);
}

// A counted expectation of exactly the poll limit: one read more or less fails.
TEST_F(SidebandTest, BusyBeforeTheTransactionTimesOutAfterTheLastPoll) {
  m_.ExpectRead16(kVendorId, 0x8086);
  m_.ExpectRead16(kStatusReg, 0x0001).Times(kMaxPolls);
  EXPECT_EQ(Send(0x07), EFI_TIMEOUT);
  // Still the marker: the pending value is stored only once the bridge has been seen idle.
  EXPECT_EQ(response_, 0x77);
}

TEST_F(SidebandTest, BusyAfterTheStartTimesOutWithResponsePending) {
  ExpectTransactionStart(0x06, 0);
  // The busy bit stays set on every poll, so the response bits are never decoded and the data
  // register is not read.
  m_.ExpectRead16(kStatusReg, 0x0601).Times(kMaxPolls);
  EXPECT_EQ(Send(0x06), EFI_TIMEOUT);
  EXPECT_EQ(response_, 4);
  EXPECT_EQ(data_, 0xCAFEF00Du);
}

// --- Identification ------------------------------------------------------------------

constexpr uint32_t kPchDeviceId = 0xC00F8002;  // 0:31.0 register 2
// Register 0xFC of 0:0.0, at the very start of the window.
constexpr uint32_t kHostBridgeType = 0xC00000FC;

// The expected series and port counts for one device id; the counts are 0 when the series is
// unknown.
struct SeriesCase {
  uint16_t device_id;
  uint8_t series;
  uint8_t root_ports, usb2_ports, usb3_ports;
};

class PchSeriesTest : public ::testing::TestWithParam<SeriesCase> {};

TEST_P(PchSeriesTest, SeriesAndPortCountsFollowTheDeviceId) {
  const SeriesCase& c = GetParam();
  StrictMachine m;
  // The device id is read afresh by every call.
  m.ExpectRead16(kPchDeviceId, c.device_id).Times(6);
  // Each of the six calls below uses up one of the scripted reads.
  EXPECT_EQ(DetectPchSeries(m), c.series);
  EXPECT_EQ(IsPchSeriesA(m), c.series == PchSeriesA);
  EXPECT_EQ(IsPchSeriesB(m), c.series == PchSeriesB);
  EXPECT_EQ(GetPchRootPortCount(m), c.root_ports);
  EXPECT_EQ(GetPchUsb2PortCount(m), c.usb2_ports);
  EXPECT_EQ(GetPchUsb3PortCount(m), c.usb3_ports);
}

// Series A covers 0x4380 to 0x439F, with 0x437F and 0x43A0 just outside it. 0xA080 and 0xA09F are
// the two ends of series B.
INSTANTIATE_TEST_SUITE_P(
    DeviceIds, PchSeriesTest,
    ::testing::Values(SeriesCase{0x4380, PchSeriesA, 24, 14, 10},
                      SeriesCase{0x4381, PchSeriesA, 24, 14, 10},
                      SeriesCase{0x439F, PchSeriesA, 24, 14, 10}, SeriesCase{0x43A0, 0xFF, 0, 0, 0},
                      SeriesCase{0x437F, 0xFF, 0, 0, 0}, SeriesCase{0xA080, PchSeriesB, 12, 10, 4},
                      SeriesCase{0xA09F, PchSeriesB, 12, 10, 4}, SeriesCase{0x0000, 0xFF, 0, 0, 0},
                      SeriesCase{0xFFFF, 0xFF, 0, 0, 0}));

// The whole byte is compared: 0x84 shares its low nibble with 4 but must not match.
TEST(HostBridgeTest, Type4OnlyWhenTheByteIsExactly4) {
  const struct {
    uint8_t value;
    bool type4;
  } cases[] = {{4, true}, {0, false}, {5, false}, {0x84, false}, {0xFF, false}};
  for (const auto& c : cases) {
    StrictMachine m;
    m.ExpectRead8(kHostBridgeType, c.value);
    EXPECT_EQ(IsHostBridgeType4(m), c.type4) << int{c.value};
  }
}

}  // namespace
}  // namespace pei
