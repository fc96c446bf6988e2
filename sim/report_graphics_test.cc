// The report's firmware_volume section and the summary lines of the system-agent
// update, on whole runs: the section is compared with the builder's own layout of the
// same files, the summary lines with the addresses the volume and the allocations give.
#include "sim/report_graphics.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sim/configure.h"
#include "sim/firmware_volume.h"
#include "sim/module_volume.h"
#include "sim/platform.h"
#include "sim/report.h"
#include "testing/bmp_images.h"

namespace sim {
namespace {

// Text forms of two GUIDs in the reporter's table of known files; the names expected in the
// summary depend on them matching.
constexpr const char* kDefaultTable = "{56752DA9-DE6B-4895-8819-1945B6B76C22}";
constexpr const char* kLogo = "{7BB28B99-61BB-11D5-9A5D-0090273FC14D}";

// Runs a whole scenario and keeps its results for the checks. The order in the constructor
// matters: RunScenario works on the platform first, and the summary, report and layout are then
// read from it, so they show the state the run left.
struct ScenarioRun {
  explicit ScenarioRun(const std::string& text) : scenario(ParseScenario(text, "g.yaml")) {
    outcome = RunScenario(scenario, platform);
    summary = BuildSummary({scenario, platform, outcome});
    report = BuildReport({scenario, platform, outcome});
    layout = ModuleVolumeLayout(platform);
  }
  // The data of the first section of the volume's file `guid`.
  const VolumeSectionLayout& FirstSection(const std::string& guid) {
    // The reference points into layout, so it is valid while this object lives and layout is
    // unchanged. An unknown GUID records a test failure and yields a default section, which lets
    // the caller go on without a dangling reference.
    if (layout) {
      for (const VolumeFileLayout& f : layout->files) {
        if (GuidText(f.name) == guid && !f.sections.empty()) return f.sections[0];
      }
    }
    ADD_FAILURE() << "no file " << guid;
    static const VolumeSectionLayout none;
    return none;
  }
  Scenario scenario;
  Platform platform;
  RunOutcome outcome;
  std::string summary;
  Json report;
  std::optional<VolumeLayout> layout;
};

std::string Hex(const std::vector<uint8_t>& bytes) { return HexBytes(bytes); }

// The graphics section with the default table and a logo; trace memory of 1 MB for the
// CPU trace hub.
std::string GraphicsScenario(const std::vector<uint8_t>& logo, const std::string& extra = "") {
  // An empty logo leaves its file entry out altogether instead of adding one with no data. extra
  // is pasted between the files and the events line, so it must continue the YAML there and end in
  // a newline.
  return "variables:\n"
         "  Setup: {bytes: {0x0A: 1}}\n"
         "  SaSetup: {bytes: {0x42: 1, 0x44: 0, 0x8E: 1, 0x8F: 1}}\n"
         "firmware_files:\n"
         "  - {guid: \"" +
         std::string(kDefaultTable) +
         "\", sections: [{type: 0x19, data: \"00112233445566778899AABBCCDDEEFF\"}]}\n" +
         (logo.empty() ? ""
                       : "  - {guid: \"" + std::string(kLogo) +
                             "\", sections: [{type: 0x19, data: \"" + Hex(logo) + "\"}]}\n") +
         extra + "events: [dispatch, policy-service]\n";
}

TEST(FirmwareVolumeSection, IsTheLayoutTheBuilderMade) {
  // The specs below hold pointers to these vectors, so they must live until BuildVolume returns.
  const std::vector<uint8_t> a(5, 0xA5), b(0x30, 0x5B), c(1, 0xCC);
  ScenarioRun run(
      "firmware_files:\n"
      "  - {guid: \"{11111111-2222-3333-4444-555555555555}\", sections: [{type: 0x19, data: \"" +
      Hex(a) +
      "\"}]}\n"
      "  - guid: \"{66666666-2222-3333-4444-555555555555}\"\n"
      "    sections: [{type: 0x10, data: \"" +
      Hex(b) + "\"}, {type: 0x19, data: \"" + Hex(c) +
      "\", extended: true}]\n"
      "  - {guid: \"{77777777-2222-3333-4444-555555555555}\"}\n"
      "events: []\n");
  // These specs must mirror the YAML above in order, GUIDs, types and the extended flag, because
  // the expected layout is built from them. The third file has no sections and should appear with
  // an empty list.
  std::vector<VolumeFileSpec> files(3);
  files[0].name = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
  files[0].sections = {{0x19, &a, false}};
  files[1].name = {0x66666666, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
  files[1].sections = {{0x10, &b, false}, {0x19, &c, true}};
  files[2].name = {0x77777777, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
  // The base must be the address at which the run places the module's volume, or the expected
  // addresses would not match the reported ones.
  const VolumeLayout built = BuildVolume(files, kModuleVolumeBase).layout;

  Json expected = {
      {"address", HexText(built.address)}, {"size", built.size}, {"files", Json::array()}};
  for (const VolumeFileLayout& f : built.files) {
    Json sections = Json::array();
    for (const VolumeSectionLayout& s : f.sections) {
      sections.push_back({{"type", HexText(s.type)},
                          {"address", HexText(s.address)},
                          {"data_address", HexText(s.data_address)},
                          {"size", s.size}});
    }
    expected["files"].push_back(
        {{"guid", GuidText(f.name)}, {"address", HexText(f.address)}, {"sections", sections}});
  }
  EXPECT_EQ(run.report["firmware_volume"], expected);
  // The extended section's data starts 8 bytes after its header.
  const Json& extended = run.report["firmware_volume"]["files"][1]["sections"][1];
  EXPECT_EQ(std::stoul(extended["data_address"].get<std::string>(), nullptr, 16) -
                std::stoul(extended["address"].get<std::string>(), nullptr, 16),
            8u);
}

// The section reads the volume as it is in flash: a file header erased over the
// second file ends the walk there.
TEST(FirmwareVolumeSection, ShowsTheVolumeAsItsBytesAre) {
  const std::string files =
      "firmware_files:\n"
      "  - {guid: \"{11111111-2222-3333-4444-555555555555}\", sections: [{type: 0x19, data: "
      "\"01\"}]}\n"
      "  - {guid: \"{66666666-2222-3333-4444-555555555555}\", sections: [{type: 0x19, data: "
      "\"02\"}]}\n";
  ScenarioRun whole(files + "events: []\n");
  ASSERT_EQ(whole.report["firmware_volume"]["files"].size(), 2u);
  // The first run serves to learn where the second file lies; the next run has the same files, so
  // the address holds there too.
  const std::string second = whole.report["firmware_volume"]["files"][1]["address"];
  // 48 hex digits are 24 bytes of 0xFF, the length of a standard firmware file header.
  ScenarioRun erased(files + "memory: [{address: " + second + ", data: \"" + std::string(48, 'F') +
                     "\"}]\nevents: []\n");
  EXPECT_EQ(erased.report["firmware_volume"]["files"].size(), 1u);
}

TEST(GraphicsSummary, NamesTheTableTheLogoAndTheImage) {
  // The image takes 78 bytes: 54 of headers and two rows of 9 bytes, each padded to 12. Converted,
  // it takes 3 x 2 x 4 = 24.
  const std::vector<uint8_t> logo = pei::testing::Bmp24(3, 2, {1, 2, 3, 4, 5, 6});
  ScenarioRun run(GraphicsScenario(logo));
  const VolumeSectionLayout& table = run.FirstSection(kDefaultTable);
  const VolumeSectionLayout& image = run.FirstSection(kLogo);
  const std::optional<GraphicsFields> f = FinalGraphicsFields(run.platform);
  ASSERT_TRUE(f.has_value());
  ASSERT_NE(f->pixels, 0u);
  // One string covers the whole group of lines, so their order is checked as well. The PPI's
  // interface is expected to be the table's data address itself.
  const std::string expected =
      "graphics: GraphicsTablePpi installed, interface " + HexText(table.data_address) +
      "\n  graphics table at " + HexText(table.data_address) + ": graphics table, default " +
      kDefaultTable + "\n  logo at " + HexText(image.data_address) + ", 78 bytes: boot logo " +
      kLogo + "\n  logo converted: 3 x 2 pixels, 24 bytes of pixels at " + HexText(f->pixels) +
      "\n";
  EXPECT_NE(run.summary.find(expected), std::string::npos) << run.summary;

  // The reserved trace memory, with the pages the module holds for it.
  uint32_t reserved = 0;
  for (const AllocationView& a : run.platform.Allocations()) {
    // The allocation is found by its size of 1 MiB, so the check does not rely on the address in
    // the block.
    if (a.kind == AllocationView::Kind::kPages && a.size == 0x100000) reserved = a.address;
  }
  ASSERT_NE(reserved, 0u);
  EXPECT_NE(run.summary.find("trace hub memory: 1048576 bytes (1 MiB) reserved at " +
                             HexText(reserved) + " (memory type 0x0)\n"),
            std::string::npos)
      << run.summary;
}

TEST(GraphicsSummary, SaysWhatWasMissing) {
  ScenarioRun run(GraphicsScenario({}));  // no logo file
  EXPECT_NE(run.summary.find("  logo: none\n  logo not converted\n"), std::string::npos)
      << run.summary;
  // The graphics block exists in this run, so the reason must speak of zero fields and not of a
  // missing block.
  std::string why;
  EXPECT_FALSE(ConvertedLogo(run.platform, &why).has_value());
  EXPECT_EQ(why, "no image was converted (the graphics block's pixel buffer fields are 0)");

  // Graphics off: no PPI, no graphics lines.
  ScenarioRun off(
      "variables:\n  Setup: {bytes: {0x0A: 1}}\n  SaSetup: {bytes: {0x42: 0}}\n"
      "events: [dispatch, policy-service]\n");
  EXPECT_EQ(off.summary.find("graphics:"), std::string::npos) << off.summary;
}

// The saved data is little-endian: 00 00 40 7B is 0x7B400000. The address reaches the block, but
// no page allocation starts there, so the line must not claim a reservation.
TEST(TraceHubMemorySummary, SavedAddressOnS3IsNotAReservation) {
  ScenarioRun run(
      "boot_mode: 0x11\n"
      "variables:\n  Setup: {bytes: {0x0A: 1}}\n  TraceHubData: {data: \"0000407B\"}\n"
      "events: [dispatch, policy-service]\n");
  EXPECT_NE(run.summary.find("trace hub memory: 0x7B400000 (not reserved in this run)\n"),
            std::string::npos)
      << run.summary;
}

TEST(ConvertedLogo, IsThePixelBufferTheConverterFilled) {
  // Each value is red, green, blue from the top byte down: 0x010203 is red 1, green 2, blue 3 and
  // must come out as 3, 2, 1.
  const std::vector<uint8_t> logo =
      pei::testing::Bmp24(3, 2, {0x010203, 0x040506, 0x070809, 0x0A0B0C, 0x0D0E0F, 0x101112});
  ScenarioRun run(GraphicsScenario(logo));
  const std::optional<LogoPixels> pixels = ConvertedLogo(run.platform);
  ASSERT_TRUE(pixels.has_value());
  EXPECT_EQ(pixels->width, 3u);
  EXPECT_EQ(pixels->height, 2u);
  // Asserted, since the loop below indexes up to byte 22.
  ASSERT_EQ(pixels->bgrx.size(), 24u);
  // Top row first, blue, green, red; the fourth byte is whatever the pool held.
  const uint8_t bgr[6][3] = {{3, 2, 1},    {6, 5, 4},    {9, 8, 7},
                             {12, 11, 10}, {15, 14, 13}, {18, 17, 16}};
  for (int i = 0; i < 6; ++i) {
    for (int c = 0; c < 3; ++c) EXPECT_EQ(pixels->bgrx[4 * i + c], bgr[i][c]) << i << " " << c;
  }
}

}  // namespace
}  // namespace sim
