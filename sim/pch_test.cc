// The PCH functions: series by device id, and the sideband bridge driven by the
// module's own SendSidebandMessage, so the bridge and the module's register sequence
// are checked against each other.
#include "sim/pch.h"

#include <gtest/gtest.h>

#include "module/hw/regs.h"
#include "sim/platform.h"
#include "testing/status_print.h"

namespace sim {
namespace {

// kNone and kAbsent both detect as unknown, so the series alone can't tell them apart. The
// sideband pointer does: it is null for kAbsent and set for kNone.
TEST(PchTest, SeriesFollowsTheDeviceId) {
  struct Case {
    PchKind kind;
    uint8_t series;
  };
  for (const Case& c :
       {Case{PchKind::kSeriesA, pei::PchSeriesA}, Case{PchKind::kSeriesB, pei::PchSeriesB},
        Case{PchKind::kNone, pei::kPchSeriesUnknown},
        Case{PchKind::kAbsent, pei::kPchSeriesUnknown}}) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    Platform p;
    p.SetPch(c.kind);
    p.Boot();
    EXPECT_EQ(pei::DetectPchSeries(p.machine()), c.series);
    EXPECT_EQ(p.sideband() != nullptr, c.kind != PchKind::kAbsent);
  }
}

class SidebandTest : public ::testing::Test {
 protected:
  // The series is set before the bridge is configured, because sideband() is null while the PCH is
  // absent.
  void Start(const SidebandConfig& config) {
    p.SetPch(PchKind::kSeriesA);
    p.sideband()->Configure(config);
    p.Boot();
  }
  pei::EfiStatus Send(uint8_t port, uint64_t offset, uint8_t opcode, uint32_t* data) {
    return pei::SendSidebandMessage(p.machine(), port, offset, opcode, data, &response);
  }
  // Scans the whole log and keeps overwriting the match, so the newest entry of the type wins. The
  // result is null when no entry matches, so callers ask only after a message has gone out.
  const LogEntry* LastOf(const char* type) const {
    const LogEntry* found = nullptr;
    for (const LogEntry& e : p.log().entries()) {
      if (std::string(e.type) == type) found = &e;
    }
    return found;
  }

  Platform p;
  // Starts at a value that no test configures as a response, so a match proves that the send wrote
  // it.
  uint8_t response = 0xEE;
};

TEST_F(SidebandTest, ResponseStatusOfEachPortReachesTheCaller) {
  struct Case {
    uint8_t response;
    pei::EfiStatus status;
  };
  SidebandConfig config;
  // Responses 1 and 3 both become EFI_DEVICE_ERROR, so the raw response byte is compared as well
  // as the status.
  const Case cases[] = {{0, pei::EFI_SUCCESS},
                        {1, pei::EFI_DEVICE_ERROR},
                        {2, pei::EFI_NO_RESPONSE},
                        {3, pei::EFI_DEVICE_ERROR}};
  // The response array is indexed by port: port 0x62 answers 2, which has to come back as
  // EFI_NO_RESPONSE.
  for (uint8_t i = 0; i < 4; ++i) config.response[0x60 + i] = cases[i].response;
  Start(config);
  for (uint8_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    uint32_t data = 0x1234;
    EXPECT_EQ(Send(0x60 + i, 0x10, pei::kSbOpPrivateCfgWrite, &data), cases[i].status);
    EXPECT_EQ(response, cases[i].response);
  }
  EXPECT_EQ(p.sideband()->messages_sent(), 4u);
}

TEST_F(SidebandTest, BusyBitHoldsForTheConfiguredPolls) {
  SidebandConfig config;
  config.busy_polls = 5;
  config.initial_busy_polls = 2;
  Start(config);
  uint32_t data = 1;
  ASSERT_EQ(Send(0x6E, 0x90, pei::kSbOpGpioLockUnlock, &data), pei::EFI_SUCCESS);
  // Reads of the status register (equal ones fold): 2 busy and 1 idle before the
  // message, the two read-modify-writes that set the opcode and the start bit, then
  // 5 busy reads and the idle one.
  std::vector<uint64_t> polls;
  for (const LogEntry& e : p.log().entries()) {
    if (std::string(e.type) == "pci_read" && e.Number("offset") == 0xD8) {
      // An entry that never folded has no repeat count, so the default of 1 stands for a single
      // read.
      polls.push_back(e.Number("repeat", 1));
    }
  }
  EXPECT_EQ(polls, (std::vector<uint64_t>{2, 1, 1, 1, 5, 1}));
}

TEST_F(SidebandTest, PortModelSeesTheMessageAndAnswersReads) {
  Start(SidebandConfig{});
  SidebandMessage seen;
  p.sideband()->RegisterPort(0x6D, [&](SidebandMessage& m) -> uint8_t {
    seen = m;
    if (m.opcode == pei::kSbOpPrivateCfgRead) m.data = 0xCAFEF00D;
    return 0;
  });
  uint32_t data = 0x55AA55AA;
  // The offset is wider than 32 bits, so it compares equal only if both its low and its high part
  // cross the bridge.
  ASSERT_EQ(Send(0x6D, 0x123456789ABCull, pei::kSbOpPrivateCfgWrite, &data), pei::EFI_SUCCESS);
  EXPECT_EQ(seen.port, 0x6D);
  EXPECT_EQ(seen.offset, 0x123456789ABCull);
  EXPECT_EQ(seen.data, 0x55AA55AAu);
  EXPECT_EQ(seen.routing, 0xF000);
  EXPECT_FALSE(seen.posted);
  data = 0;
  ASSERT_EQ(Send(0x6D, 0x40, pei::kSbOpPrivateCfgRead, &data), pei::EFI_SUCCESS);
  EXPECT_EQ(seen.data, 0u);  // a read sends 0
  EXPECT_EQ(data, 0xCAFEF00Du);
  EXPECT_EQ(LastOf("sideband")->Text("answered_by"), "model");
}

TEST_F(SidebandTest, ConfiguredResponseWinsOverTheModelAndUnmodelledPortsAreLogged) {
  SidebandConfig config;
  // Port 0x6D has both a configured response and a model, while port 0x42 has neither and falls
  // back to the default response 1, a device error.
  config.response[0x6D] = 2;
  config.default_response = 1;
  Start(config);
  bool called = false;
  p.sideband()->RegisterPort(0x6D, [&](SidebandMessage&) -> uint8_t {
    called = true;
    return 0;
  });
  uint32_t data = 0;
  EXPECT_EQ(Send(0x6D, 0, pei::kSbOpMemRead, &data), pei::EFI_NO_RESPONSE);
  EXPECT_FALSE(called);
  EXPECT_EQ(Send(0x42, 0, pei::kSbOpMemRead, &data), pei::EFI_DEVICE_ERROR);
  EXPECT_EQ(LastOf("sideband")->Text("answered_by"), "none");
  EXPECT_EQ(LastOf("sideband")->Number("port"), 0x42u);
}

TEST(SidebandAbsentTest, MissingBridgeIsADeviceError) {
  Platform p;
  p.Boot();
  uint32_t data = 0;
  // With no bridge there is no response to report, so the caller's byte has to keep its 9.
  uint8_t response = 9;
  EXPECT_EQ(pei::SendSidebandMessage(p.machine(), 0x6E, 0, pei::kSbOpMemWrite, &data, &response),
            pei::EFI_DEVICE_ERROR);
  EXPECT_EQ(response, 9);
}

}  // namespace
}  // namespace sim
