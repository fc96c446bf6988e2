// The module's TPM detection and trace emitter on the simulated platform: the device
// models answer and decode what the module does.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "module/trace/post_code.h"
#include "module/trace/trace_emitter.h"
#include "module/tpm/tpm_detect.h"
#include "sim/platform.h"
#include "sim/tpm.h"
#include "sim/trace_hub.h"

namespace sim {
namespace {

// The module's emitter on the simulated platform: the window model decodes what the
// module writes and logs each message.
TEST(TraceHubWindow, DecodesTheModulesPostCodeMessages) {
  Platform p;
  // This word must be listed before the module runs: left out, it reads all ones and nothing is
  // sent, as the next test shows.
  p.SetMmioWord(0xFE100000, 0);
  p.SetMmioWord(0xFE1000E8, 0x05);
  // The platform takes ownership of the device and hands back a reference, so window may be used
  // only while p lives.
  auto& window = static_cast<TraceHubWindow&>(p.AddDevice(std::make_unique<TraceHubWindow>()));
  p.Boot();
  pei::ReportPostCode(p.machine(), 0x9600);
  pei::ReportPostCode(p.machine(), 0x967F);
  const std::vector<TraceMessage>& messages = window.decoder().messages();
  ASSERT_EQ(messages.size(), 2u);
  for (const TraceMessage& m : messages) {
    EXPECT_TRUE(m.complete);
    // The streamed part is evaluated only when the check fails, so errors[0] is never read from an
    // empty vector.
    EXPECT_TRUE(m.errors.empty()) << m.errors[0];
    EXPECT_EQ(m.header, 0x01FF0242u);
  }
  EXPECT_EQ(messages[0].Text(), "POSTCODE=<00009600>\n");
  EXPECT_EQ(messages[1].Text(), "POSTCODE=<0000967F>\n");
  // The log is filtered by entry type, so entries of other types do not disturb the count.
  int logged = 0;
  for (const LogEntry& e : p.log().entries()) {
    if (std::string(e.type) == "trace_message") {
      ++logged;
      EXPECT_EQ(e.Text("guid"), "{314EE04C-1106-4DC6-ACBC-CF19C0DBC5CC}");
    }
  }
  EXPECT_EQ(logged, 2);
  // The codes reach port 0x80 as well as the trace window. The size is asserted first because the
  // next line indexes element 1.
  ASSERT_EQ(p.port80().size(), 2u);
  EXPECT_EQ(p.port80()[1].value, 0x967Fu);
}

TEST(TraceHubWindow, NoTraceHubMeansNoMessages) {
  Platform p;  // 0xFE100000 unlisted: reads all ones
  auto& window = static_cast<TraceHubWindow&>(p.AddDevice(std::make_unique<TraceHubWindow>()));
  p.Boot();
  pei::ReportPostCode(p.machine(), 0x9600);
  EXPECT_TRUE(window.decoder().messages().empty());
  // With the hub absent the module must leave no trace handle HOB either. The guid is tested
  // before it is dereferenced, since a HOB may have none.
  for (const HobView& h : p.Hobs()) {
    EXPECT_FALSE(h.guid && *h.guid == pei::kTraceHandleHobGuid);
  }
}

struct PlatformCase {
  const char* name;
  bool model;
  TpmRegisters registers;
  uint8_t expected;
};

class TpmOnPlatform : public ::testing::TestWithParam<PlatformCase> {};

TEST_P(TpmOnPlatform, ModuleDetectionSeesTheModel) {
  Platform p;
  // A row with model false adds no device, so its registers value is ignored.
  if (GetParam().model) p.AddDevice(std::make_unique<TpmModel>(GetParam().registers));
  p.Boot();
  EXPECT_EQ(pei::DetectTpmInterfaceType(p.machine()), GetParam().expected);
}

// AccessAllOnes differs from Crb only in its first register, 0xFF instead of 0xA1, and that alone
// turns the answer into none, the same as with no device. The last argument names the cases, and
// gtest requires those names to be unique.
INSTANTIATE_TEST_SUITE_P(
    Cases, TpmOnPlatform,
    ::testing::Values(
        PlatformCase{"Absent", false, {}, pei::kTpmInterfaceNone},
        PlatformCase{"AccessAllOnes", true, {0xFF, 0x4011, 0}, pei::kTpmInterfaceNone},
        PlatformCase{"DefaultIsTis", true, {}, pei::kTpmInterfaceTis},
        PlatformCase{"Crb", true, {0xA1, 0x4011, 0}, pei::kTpmInterfaceCrb},
        PlatformCase{"Fifo", true, {0xA1, 0x2000, 0x30000000}, pei::kTpmInterfaceFifo}),
    [](const ::testing::TestParamInfo<PlatformCase>& info) { return info.param.name; });

}  // namespace
}  // namespace sim
