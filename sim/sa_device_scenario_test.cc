// The system-agent device update in whole runs of the module, as `peisim run` drives
// them: the scenario loader, the entry point and the policy notification, with the
// module's own firmware volume (`firmware_files`) holding the three graphics tables and
// a boot logo. Every policy block starts with random bytes and every setup variable is random;
// each of the update's seven blocks is compared whole with its boot contents and the
// changes its table gives, and the pixel buffer, the variable copy, the zero table and
// GraphicsTablePpi are checked where they lie.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "sim/configure.h"
#include "sim/event_log.h"
#include "sim/firmware_volume.h"
#include "sim/module_volume.h"
#include "sim/platform.h"
#include "sim/scenario.h"
#include "testing/cpu_expected.h"
#include "testing/pch_expected.h"
#include "testing/policy_table.h"
#include "testing/sa_expected.h"
#include "testing/scenario_blocks.h"

namespace sim {
namespace {

using pei::testing::BlockBytes;
using pei::testing::Hex;

constexpr pei::Guid kTable1 = {
    0x8958D092, 0x7B26, 0x4E47, {0xBB, 0x98, 0x16, 0xAE, 0x2D, 0xC3, 0x15, 0xA2}};
constexpr pei::Guid kTable2 = {
    0x9E971F57, 0xA748, 0x4FB5, {0xC1, 0xBC, 0x79, 0x75, 0xC4, 0xA6, 0x81, 0x7E}};
constexpr pei::Guid kTableDefault = {
    0x56752DA9, 0xDE6B, 0x4895, {0x88, 0x19, 0x19, 0x45, 0xB6, 0xB7, 0x6C, 0x22}};
constexpr pei::Guid kLogo = {
    0x7BB28B99, 0x61BB, 0x11D5, {0x9A, 0x5D, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
constexpr pei::Guid kGraphicsTablePpi = {
    0x5F252C18, 0x1781, 0x4290, {0xA7, 0xB6, 0xFD, 0x99, 0x63, 0x4C, 0x6A, 0x8A}};
constexpr pei::Guid kGraphics = {
    0x04249AC0, 0x0088, 0x439F, {0xA7, 0x4E, 0xA7, 0x04, 0x2A, 0x06, 0x2F, 0x5D}};
constexpr pei::Guid kBoard = {
    0xFB631590, 0x79C9, 0x4F0D, {0xA9, 0x96, 0xEE, 0xE2, 0x98, 0x66, 0xFA, 0xFD}};
constexpr pei::Guid kPerPort = {
    0x9749A5FB, 0x9130, 0x44F0, {0x8F, 0x61, 0xDB, 0xFF, 0x8E, 0xF2, 0xCA, 0xC7}};
constexpr pei::Guid kVmd = {
    0x79B52C74, 0xB9BA, 0x4F36, {0xA2, 0x40, 0xF2, 0x41, 0x0D, 0x20, 0x84, 0x8A}};

void Put(std::vector<uint8_t>& v, size_t at, uint64_t value, unsigned n) {
  if (v.size() < at + n) v.resize(at + n, 0);
  for (unsigned i = 0; i < n; ++i) v[at + i] = static_cast<uint8_t>(value >> (8 * i));
}
uint32_t Get32(const std::vector<uint8_t>& v, uint32_t off) {
  return v.at(off) | v.at(off + 1) << 8 | v.at(off + 2) << 16 |
         static_cast<uint32_t>(v.at(off + 3)) << 24;
}

// A 2 × 2 image at 24 bits per pixel: bottom row first, rows padded to 8 bytes.
const std::vector<uint8_t> kLogoPixelsBottomUp = {0x10, 0x20, 0x30, 0x11, 0x21, 0x31, 0, 0,
                                                  0x40, 0x50, 0x60, 0x41, 0x51, 0x61, 0, 0};
std::vector<uint8_t> LogoBmp() {
  std::vector<uint8_t> v(54 + kLogoPixelsBottomUp.size(), 0);
  std::copy(kLogoPixelsBottomUp.begin(), kLogoPixelsBottomUp.end(), v.begin() + 54);
  v[0] = 'B';
  v[1] = 'M';
  Put(v, 0x02, 54 + kLogoPixelsBottomUp.size(), 4);
  Put(v, 0x0A, 54, 4);
  Put(v, 0x0E, 40, 4);
  Put(v, 0x12, 2, 4);
  Put(v, 0x16, 2, 4);
  Put(v, 0x1A, 1, 2);
  Put(v, 0x1C, 24, 2);
  return v;
}

struct Knobs {
  const char* name;
  int mode;
  uint32_t signature;
  bool s3;
  bool type4;         // host bridge type 4
  uint8_t enable;     // SaSetup 0x42
  uint8_t select;     // SaSetup 0x44
  bool files;         // the volume is there
  bool vmd_variable;  // VexarVmdOsVariable stored
  bool setup_fails;   // the system-agent update's own read of Setup fails
};

void PrintTo(const Knobs& k, std::ostream* os) { *os << k.name; }

// Which read of `Setup` (from 1) is the system-agent update's: it reads PchSetup,
// Setup and SaSetup, then VexarVmdOsVariable.
uint32_t SaSetupReadNumber(const EventLog& log) {
  std::vector<std::string> names;
  for (const LogEntry& e : log.entries()) {
    if (std::string(e.type) == "variable_get") names.push_back(e.Text("name"));
  }
  uint32_t setup_reads = 0;
  for (size_t i = 0; i + 3 < names.size(); ++i) {
    if (names[i] == "Setup") ++setup_reads;
    if (names[i] == "PchSetup" && names[i + 1] == "Setup" && names[i + 2] == "SaSetup" &&
        names[i + 3] == "VexarVmdOsVariable") {
      return setup_reads + 1;
    }
  }
  ADD_FAILURE() << "no read sequence of the system-agent update in the log";
  return 0;
}

class SaDeviceScenario : public ::testing::TestWithParam<Knobs> {
 protected:
  void SetUp() override {
    const Knobs& k = GetParam();
    std::mt19937 rng(0x5A12 + k.mode * 7 + k.select);
    auto random = [&](uint32_t n) {
      std::vector<uint8_t> v(n);
      for (auto& b : v) b = static_cast<uint8_t>(rng());
      return v;
    };
    in.setup = random(0x979);
    in.setup[0x0A] = static_cast<uint8_t>(k.mode);
    in.setup[0x78C] = 0;  // the board update's pad table of zeros
    in.setup[0x743] = 1;
    in.sa = random(0x43A);
    in.sa[0x42] = k.enable;
    in.sa[0x44] = k.select;
    in.sa[0x8F] = 7;  // no trace memory
    in.pch = random(0x6C8);
    setup_bytes = in.setup;
    in.host_bridge_type4 = k.type4;
    in.s3 = k.s3;
    in.cpu_signature = k.signature;
    in.pcd_0x16 = true;
    vmd_variable = random(0x100);

    // Each table different (the selection shows in the address), the logo last.
    files = {{kTable1, random(0x30)},
             {kTable2, random(0x50)},
             {kTableDefault, random(0x20)},
             {kLogo, LogoBmp()}};

    scenario = ParseScenario(ScenarioText(), "sa.yaml");
    scenario.silicon_policy.source = Scenario::PolicyTable::Source::kGiven;
    scenario.silicon_policy.blocks =
        pei::testing::RandomCatalogBlocks(PolicyKind::kSiliconPolicy, rng);
    if (k.setup_fails) {
      // A run without the fault tells which read to fail; the update then sees zeros.
      Platform first;
      RunScenario(scenario, first);
      platform.SetVariableFault("Setup",
                                VariableFaultRule{0x80000007, SaSetupReadNumber(first.log())});
      in.setup_read = false;
      in.setup.assign(0x979, 0);
    }
    outcome = RunScenario(scenario, platform);
    if (k.files) {
      // Where the volume put the files' data.
      const std::optional<VolumeLayout> volume = ModuleVolumeLayout(platform);
      ASSERT_TRUE(volume.has_value());
      auto data_of = [&](const pei::Guid& g) -> const VolumeSectionLayout* {
        for (const VolumeFileLayout& f : volume->files) {
          if (f.name == g && !f.sections.empty()) return &f.sections[0];
        }
        ADD_FAILURE() << "file " << std::hex << g.data1 << " not in the volume";
        return nullptr;
      };
      const VolumeSectionLayout* table = data_of(k.select == 1   ? kTable1
                                                 : k.select == 2 ? kTable2
                                                                 : kTableDefault);
      const VolumeSectionLayout* logo = data_of(kLogo);
      ASSERT_TRUE(table != nullptr && logo != nullptr);
      in.table_data = table->data_address;
      in.logo_data = logo->data_address;
      in.logo_size = logo->size;
      EXPECT_EQ(in.logo_size, 70u);
    }
  }

  std::string ScenarioText() const {
    const Knobs& k = GetParam();
    char cpu[64];
    std::snprintf(cpu, sizeof cpu, "cpu: {signature: 0x%X}\n", k.signature);
    std::string text =
        std::string("pch: A\n") + cpu + "boot_mode: " + (k.s3 ? "0x11" : "0") + "\nvariables:\n";
    text += "  Setup: {data: \"" + Hex(setup_bytes) + "\"}\n";
    text += "  SaSetup: {data: \"" + Hex(in.sa) + "\"}\n";
    text += "  PchSetup: {data: \"" + Hex(in.pch) + "\"}\n";
    if (k.vmd_variable) text += "  VexarVmdOsVariable: {data: \"" + Hex(vmd_variable) + "\"}\n";
    text += "pcd: {0x4B: false, 0x16: true}\n";
    if (k.type4) text += "pci: {\"0:0.0\": {config: {0xFC: 4}}}\n";
    if (k.files) {
      text += "firmware_files:\n";
      for (const auto& [guid, data] : files) {
        text += "  - {guid: \"" + GuidText(guid) + "\", sections: [{type: 0x19, data: \"" +
                Hex(data) + "\"}]}\n";
      }
    }
    text += "events: [dispatch, policy-service]\n";
    return text;
  }

  // Whether the update runs, and whether its graphics section does with the enable.
  bool Runs() const { return GetParam().mode != 0; }
  bool Graphics() const { return Runs() && in.setup_read && in.GraphicsEnable() == 1; }

  std::optional<AllocationView> Allocation(uint32_t address) const {
    for (const AllocationView& a : platform.Allocations()) {
      if (a.address == address) return a;
    }
    return std::nullopt;
  }
  std::vector<uint8_t> Initial(const pei::Guid& g) const {
    return BlockBytes(outcome.initial_silicon_policy, g);
  }
  std::vector<uint8_t> Final(const pei::Guid& g) const {
    return BlockBytes(platform.PolicyTable(PolicyKind::kSiliconPolicy), g);
  }

  pei::testing::SaInputs in;
  std::vector<uint8_t> setup_bytes;  // `Setup` as stored
  std::vector<uint8_t> vmd_variable;
  std::vector<std::pair<pei::Guid, std::vector<uint8_t>>> files;
  Scenario scenario;
  Platform platform;
  RunOutcome outcome;
};

TEST_P(SaDeviceScenario, EveryBlockIsFilledAsItsTableSays) {
  // Addresses the platform handed out: the pixel buffer and the variable copy, checked
  // below, and the zero table.
  const std::vector<uint8_t> graphics = Final(kGraphics);
  if (Graphics() && in.logo_data != 0) {
    in.pixels = Get32(graphics, 0x34);
    EXPECT_NE(in.pixels, 0u) << "the logo was not converted";
    in.pixels_size = 16;
    in.height = 2;
    in.width = 2;
  }
  in.vmd_copy = Runs() && GetParam().vmd_variable ? Get32(Final(kVmd), 0xA4) : 0;
  if (Runs() && GetParam().vmd_variable) {
    EXPECT_NE(in.vmd_copy, 0u) << "no variable copy";
  }
  in.zero_table = Get32(Final(kPerPort), 0x1AC);

  for (const auto& [guid, name] : pei::testing::SaBlocks()) {
    SCOPED_TRACE(name);
    std::vector<uint8_t> expected = Initial(guid);
    if (guid == kBoard) {
      // The board update of every mode, with no board PCDs and the zero pad table.
      for (uint32_t off : {0x108u, 0x10Cu, 0x110u, 0x114u, 0x118u, 0x11Cu}) expected[off] = 0;
      for (uint32_t j = 0; j < 4; ++j) expected[0x109 + 4 * j] &= 0xFE;
      for (uint32_t off = 0x134; off < 0x158; ++off) expected[off] = 0;
    }
    if (Runs())
      expected = pei::testing::ApplyChanges(expected, pei::testing::ExpectedSaChanges(guid, in));
    if (guid == kPerPort && GetParam().mode == 2) {
      // The full update's SaSetup fields of each entry come after.
      expected = pei::testing::ApplyChanges(
          expected, pei::testing::ExpectedSaSetupPerPortChanges(pei::testing::SetupBytes{in.sa},
                                                                in.PortEntries()));
    }
    EXPECT_EQ(pei::testing::Diff(expected, Final(guid)), "");
  }
}

TEST_P(SaDeviceScenario, PixelsCopyAndPpiAreWhereTheBlocksSay) {
  const std::vector<uint8_t> graphics = Final(kGraphics);
  std::vector<PpiView> installed;
  for (const PpiView& p : platform.PpisInstalledByModule()) {
    if (p.guid == kGraphicsTablePpi) installed.push_back(p);
  }
  if (!Graphics()) {
    EXPECT_TRUE(installed.empty());
  } else {
    ASSERT_EQ(installed.size(), 1u);
    EXPECT_EQ(installed[0].interface, in.s3 ? 0 : in.table_data);
  }

  if (Graphics() && in.logo_data != 0) {
    const std::optional<AllocationView> pixels = Allocation(Get32(graphics, 0x34));
    ASSERT_TRUE(pixels.has_value());
    EXPECT_EQ(pixels->kind, AllocationView::Kind::kPool);
    ASSERT_EQ(pixels->bytes.size(), 16u);
    // Top row first: the image's second row, then its first; byte 3 of each pixel is
    // not the converter's.
    const uint8_t rows[2][6] = {{0x40, 0x50, 0x60, 0x41, 0x51, 0x61},
                                {0x10, 0x20, 0x30, 0x11, 0x21, 0x31}};
    for (int r = 0; r < 2; ++r) {
      for (int x = 0; x < 2; ++x) {
        for (int c = 0; c < 3; ++c) {
          EXPECT_EQ(pixels->bytes[8 * r + 4 * x + c], rows[r][3 * x + c])
              << "row " << r << " pixel " << x << " byte " << c;
        }
      }
    }
  }

  if (Runs() && GetParam().vmd_variable) {
    const std::optional<AllocationView> copy = Allocation(Get32(Final(kVmd), 0xA4));
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(copy->bytes, vmd_variable);
  }

  if (Runs()) {
    const uint32_t zero_table = Get32(Final(kPerPort), 0x1AC);
    EXPECT_GE(zero_table, kImageDataBase);
    EXPECT_LT(zero_table, kImageDataBase + kImageDataSize);
    EXPECT_EQ(platform.Peek(zero_table, 64), std::vector<uint8_t>(64, 0));
  }
}

std::string KnobsName(const ::testing::TestParamInfo<Knobs>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(
    Runs, SaDeviceScenario,
    ::testing::Values(
        // name, mode, signature, s3, type4, enable, select, files, variable, Setup fails
        Knobs{"FourPortsVariant2", 1, 0x806D1, false, false, 1, 2, true, true, false},
        Knobs{"OnePortVariant1FullMode", 2, 0x806C1, false, false, 1, 1, true, false, false},
        Knobs{"S3DefaultTable", 255, 0x806D0, true, false, 1, 0, true, true, false},
        Knobs{"SelectThreeIsTheDefault", 1, 0x806D1, false, false, 1, 3, true, true, false},
        Knobs{"HostBridgeType4", 1, 0x806D1, false, true, 1, 2, true, true, false},
        Knobs{"GraphicsOff", 1, 0x806D1, false, false, 2, 2, true, true, false},
        Knobs{"NoVolume", 1, 0x806D1, false, false, 1, 1, false, false, false},
        Knobs{"ModeZero", 0, 0x806D1, false, false, 1, 2, true, true, false},
        Knobs{"SetupFailsForTheUpdate", 1, 0x806D1, false, false, 1, 2, true, true, true}),
    KnobsName);

}  // namespace
}  // namespace sim
