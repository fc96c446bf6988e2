// The bundled reference scenario shows the system-agent update at work: the logo it
// carries is the generated image, the run converts it, installs GraphicsTablePpi,
// reserves trace-hub memory after asking the CPU trace hub through a BAR it programs
// and puts back, and copies VexarVmdOsVariable.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/configure.h"
#include "sim/platform.h"
#include "sim/report.h"
#include "sim/report_graphics.h"
#include "sim/scenario.h"
#include "testing/bmp_images.h"

namespace sim {
namespace {

constexpr pei::Guid kLogoFile = {
    0x7BB28B99, 0x61BB, 0x11D5, {0x9A, 0x5D, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};

TEST(ReferenceScenario, LogoIsTheGeneratedImage) {
  const Scenario sc = ParseScenario(ReferenceScenarioText(), kReferenceScenarioName);
  const std::vector<uint8_t> expected = pei::testing::ReferenceLogoBmp();
  const std::vector<uint8_t>* logo = nullptr;
  for (const Scenario::FirmwareFile& f : sc.firmware_files) {
    if (f.guid == kLogoFile && !f.sections.empty()) logo = &f.sections[0].data;
  }
  ASSERT_NE(logo, nullptr) << "no logo file in the reference; its section data:\n"
                           << pei::testing::YamlHexLines(expected, 10);
  EXPECT_TRUE(*logo == expected) << "the reference's logo is not the generated image; "
                                    "its section data:\n"
                                 << pei::testing::YamlHexLines(expected, 10);
}

TEST(ReferenceScenario, ShowsTheSystemAgentUpdateAtWork) {
  const Scenario sc = ParseScenario(ReferenceScenarioText(), kReferenceScenarioName);
  Platform p;
  const RunOutcome outcome = RunScenario(sc, p);
  const std::string summary = BuildSummary({sc, p, outcome});
  const Json report = BuildReport({sc, p, outcome});
  for (const char* line :
       {"graphics: GraphicsTablePpi installed", "  graphics table at ", "  logo at ",
        "  logo converted: 64 x 32 pixels, 8192 bytes (8 KiB) of pixels at ",
        "trace hub memory: 16777216 bytes (16 MiB) reserved at "}) {
    EXPECT_NE(summary.find(line), std::string::npos) << line << "\n" << summary;
  }
  // The pixel buffer fits one memory-pool HOB (its 16-bit length less the headers), so
  // the conversion works on a PEI core that keeps the pool in HOBs.
  const std::optional<GraphicsFields> f = FinalGraphicsFields(p);
  ASSERT_TRUE(f.has_value());
  EXPECT_LE(f->pixels_size, 0xFFF0u);
  // The CPU trace hub was asked through the fixed window programmed into its BAR, and
  // left as it was; the PCH one was asked at its own BAR, which stays.
  EXPECT_EQ(report["trace_hubs"]["cpu"]["bar_writes"], Json::parse(R"(["0xFAD00000", "0x0"])"));
  EXPECT_EQ(report["trace_hubs"]["cpu"]["command"], "0x0");
  EXPECT_EQ(report["trace_hubs"]["pch"]["window"], "0xFE100000");
  EXPECT_EQ(report["trace_hubs"]["pch"]["command"], "0x6");
  // The post codes still go out as text through the PCH trace hub's gate registers.
  EXPECT_EQ(report["trace"].size(), 2u);
}

}  // namespace
}  // namespace sim
