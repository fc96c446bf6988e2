// The CPU, CPU power-management, ME, CpuSetup and SaSetup block updates in whole runs
// of the module, as `peisim run` drives them: the scenario loader, the entry point and
// the policy notification, on both PCH series and on a PCH of neither, for
// `PolicyUpdateMode` 0, 1, 2 and 255. Every policy block starts with random bytes and
// the setup variables are random; each block these updates write is compared whole
// with its boot contents and the fields its table says change.
//
// The microcode area is laid with the `microcode` key: the volume's header length 0x48,
// then three patches: one for another processor, the one that fits (by its header on
// series A, by its extended table on series B, on neither it fits no platform id) and a
// later one of higher revision for the same processor, which must not be taken. The
// loaded revision that MSR 0x8B reports is given under `cpu.msr`, below every patch's
// revision. The report names the patch copied, and the summary the patch chosen.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "module/policy/cpu_block.h"
#include "module/policy/cpu_power_blocks.h"
#include "module/policy/cpu_setup_block.h"
#include "module/policy/me_blocks.h"
#include "module/policy/sa_setup_block.h"
#include "sim/configure.h"
#include "sim/platform.h"
#include "sim/report.h"
#include "sim/scenario.h"
#include "testing/cpu_expected.h"
#include "testing/microcode_patch.h"
#include "testing/pch_expected.h"
#include "testing/policy_table.h"
#include "testing/sa_expected.h"
#include "testing/scenario_blocks.h"

namespace sim {
namespace {

using pei::testing::ApplyChanges;
using pei::testing::BlockBytes;
using pei::testing::Diff;
using pei::testing::Hex;
using pei::testing::MicrocodePatchBytes;
using pei::testing::MicrocodePatchRecipe;
using pei::testing::SetupBytes;

// One parameter set. `mode` is stored as a single byte of the `Setup` variable, so it must lie
// within 0 to 255.
struct Knobs {
  char series;  // 'A', 'B' or 'N' (neither)
  int mode;
};

// Goes into bits 50 and up of MSR 0x17. A patch fits when bit 3 of its processor flags, 0x8, is
// set.
constexpr uint32_t kPlatformId = 3;
// 0x60 bytes from the start of the area to the first patch. The 0x48 must equal the
// `fv_header_length` written in `ScenarioText`.
constexpr uint32_t kPatchesOffset = 0x48 + 0x18;
constexpr uint32_t kThreads = 6;
// 0x1000 << 2 = 0x4000 bytes for each thread, so six threads need 0x18000 = 98304 bytes.
constexpr uint8_t kRegionExponent = 2;  // 16 KiB a thread

// Upper-case hex without padding, the form the report and summary use; the tests compare these as
// text. The longest result is 18 characters and a terminator, which fits the buffer.
std::string Num(uint64_t v) {
  char s[24];
  std::snprintf(s, sizeof s, "0x%llX", static_cast<unsigned long long>(v));
  return s;
}

// Reads a little-endian dword: D1 06 08 00 gives 0x000806D1. `at` throws when the offset runs past
// the block. The top byte is cast first because a byte promotes to `int`, where shifting 0x80 or
// more by 24 would reach the sign bit.
uint32_t Get32(const std::vector<uint8_t>& v, uint32_t off) {
  return v.at(off) | v.at(off + 1) << 8 | v.at(off + 2) << 16 |
         static_cast<uint32_t>(v.at(off + 3)) << 24;
}

// `SetUp` builds the inputs and performs one whole run for each test and parameter set; the tests
// then only read the inputs, the outcome and the platform. Since gtest makes a new fixture each
// time, no test sees another's run.
class CpuBlocksScenario : public ::testing::TestWithParam<Knobs> {
 protected:
  void SetUp() override {
    const Knobs k = GetParam();
    // The seed depends only on the parameters, so a failing case repeats with the same bytes:
    // series A in mode 2 gives 0xC0DE + 10 + 65. All draws share this generator, so adding or
    // moving one changes the data of those after it.
    std::mt19937 rng(0xC0DE + k.mode * 5 + k.series);
    auto random = [&](uint32_t n) {
      std::vector<uint8_t> v(n);
      for (auto& b : v) b = static_cast<uint8_t>(rng());
      return v;
    };
    // A PCH of neither series uses the signature and the four per-port entries of series A.
    signature = k.series == 'B' ? 0x000806C1 : 0x000806D1;
    entries = k.series == 'B' ? 1 : 4;
    cpu.setup.bytes = random(0x979);
    // Pinned over the random bytes, as are the `CpuSetup` bytes below, so that each case takes a
    // known branch.
    cpu.setup.bytes[0x0A] = static_cast<uint8_t>(k.mode);
    cpu.cpu.bytes = random(0x249);
    // Values below 16 ask for a region; 16 means none, which is the case without a PCH series.
    cpu.cpu.bytes[0xF3] = k.series == 'N' ? 16 : kRegionExponent;
    // Without a series this byte stays random, so the expectation must read it and not assume a
    // value.
    cpu.cpu.bytes[0x14] = k.series == 'A' ? 1 : k.series == 'B' ? 0 : cpu.cpu.bytes[0x14];
    cpu.cpu.bytes[0x80] = k.series == 'A' ? 20 : 12;  // with and without the second list
    // All eight bytes differ, so a value taken from the wrong byte shows up in the comparison.
    cpu.msr_1ad = 0x2223242526272829;
    cpu.msr_ce = 0x00000A0000001800;  // non-turbo ratio 0x18, efficiency ratio 0x0A
    msr_cf = k.series == 'B' ? 0x4 : 0x0;
    me.bytes = random(0x35);
    if (k.series == 'A') extension = SetupBytes{random(4)};
    if (k.series == 'B') extension = SetupBytes{random(3)};  // shorter than it is read
    // Without a series no `mmio` word is written for this register, and 0xFF is the value the
    // expectation uses.
    override_register = k.series == 'A' ? 0x04 : k.series == 'B' ? 0x03 : 0xFF;
    sa.bytes = random(0x43A);
    // Sets the four bytes from 0x33B to 0, 1, 2, 0, so the entries do not all carry the same
    // value.
    for (uint32_t i = 0; i < 4; ++i) sa.bytes[0x33B + i] = static_cast<uint8_t>(i % 3);

    // The patches: the second fits (except on neither), the third would fit as well.
    MicrocodePatchRecipe other;
    // Its flags accept any platform id and its revision is the highest of the three, so only the
    // signature rules it out.
    other.signature = 0x000906A3;
    other.flags = 0xFF;
    other.data_size = 0x3D0;
    other.revision = 0x99;
    MicrocodePatchRecipe fitting;
    fitting.signature = signature;
    fitting.revision = 0x10;
    fitting.data_size = 0x200;
    fitting.seed = 0x40;
    // Platform id 3 needs flag 0x8. Series A has it in the header. The others get 0x4, which does
    // not fit; series B makes up for it in the second entry of the extended table, and without a
    // series nothing does.
    fitting.flags = k.series == 'A' ? 1u << kPlatformId : 1u << (kPlatformId - 1);
    if (k.series == 'B') fitting.extended = {{0x000806A1, 0xFF}, {signature, 1u << kPlatformId}};
    // Copies signature, flags and extended table, so it fits whenever `fitting` does. The other
    // seed gives it different contents, which exposes a wrong choice in the byte comparison.
    MicrocodePatchRecipe later = fitting;
    later.revision = 0x20;
    later.seed = 0x90;
    std::vector<std::vector<uint8_t>> patches;
    for (const auto& p : {other, fitting, later}) patches.push_back(MicrocodePatchBytes(p));
    patch = patches[1];
    // The patches lie back to back, so the second begins right after the whole of the first.
    patch_address =
        sim::kMicrocodeAreaBase + kPatchesOffset + static_cast<uint32_t>(patches[0].size());
    patch_fits = k.series != 'N';

    scenario = ParseScenario(ScenarioText(patches), "cpu.yaml");
    // The text has no policy keys; the tables are replaced after parsing, since every block is to
    // start with random bytes.
    scenario.silicon_policy.source = Scenario::PolicyTable::Source::kGiven;
    scenario.silicon_policy.blocks =
        pei::testing::RandomCatalogBlocks(PolicyKind::kSiliconPolicy, rng);
    scenario.pre_memory_policy.source = Scenario::PolicyTable::Source::kGiven;
    scenario.pre_memory_policy.blocks =
        pei::testing::RandomCatalogBlocks(PolicyKind::kPreMemoryPolicy, rng);
    outcome = RunScenario(scenario, platform);
  }

  std::string ScenarioText(const std::vector<std::vector<uint8_t>>& patches) const {
    const char s = GetParam().series;
    std::string text = std::string("pch: ") + (s == 'A' ? "A" : s == 'B' ? "B" : "none") + "\n";
    // Platform id 3 becomes 0xC000000000000 in MSR 0x17. MSR 0x8B holds the loaded revision in its
    // upper half, so 0x100000000 is revision 1. MSR 0x35 carries the thread count in both halves,
    // 0x60006.
    text += "cpu:\n  signature: " + Num(signature) +
            "\n  msr: {0x17: " + Num(uint64_t{kPlatformId} << 50) +
            ", 0x8B: 0x100000000, 0x1AD: " + Num(cpu.msr_1ad) + ", 0xCE: " + Num(cpu.msr_ce) +
            ", 0x35: " + Num(kThreads << 16 | kThreads) + ", 0xCF: " + Num(msr_cf) + "}\n";
    text += "variables:\n";
    text += "  Setup: {data: \"" + Hex(cpu.setup.bytes) + "\"}\n";
    text += "  CpuSetup: {data: \"" + Hex(cpu.cpu.bytes) + "\"}\n";
    text += "  MeSetup: {data: \"" + Hex(me.bytes) + "\"}\n";
    text += "  SaSetup: {data: \"" + Hex(sa.bytes) + "\"}\n";
    // Left out without a series, which covers a run where this variable does not exist.
    if (extension) text += "  MeBiosExtensionSetup: {data: \"" + Hex(extension->bytes) + "\"}\n";
    text += "pcd: {0x4B: false}\n";
    if (s != 'N') text += "mmio: {0xFE001024: " + Num(override_register) + "}\n";
    text += "microcode:\n  fv_header_length: 0x48\n  patches:\n";
    for (const auto& p : patches) text += "    - \"" + Hex(p) + "\"\n";
    text += "events: [dispatch, policy-service]\n";
    return text;
  }

  // Reads the copy taken right after boot, while `Final` reads the platform's table as the run
  // left it.
  std::vector<uint8_t> Initial(const pei::Guid& g) const {
    return BlockBytes(outcome.initial_silicon_policy, g);
  }
  std::vector<uint8_t> Final(const pei::Guid& g) const {
    return BlockBytes(platform.PolicyTable(PolicyKind::kSiliconPolicy), g);
  }
  int mode() const { return GetParam().mode; }
  // Mode 0 switches the updates off and only 2 adds the full set; 1 and 255 must behave alike.
  bool updates() const { return mode() != 0; }
  bool full() const { return mode() == 2; }

  // The value of a PCD of the CPU token space that the module set.
  std::optional<uint64_t> CpuPcd(uint32_t token) const {
    for (const PcdExView& p : platform.PcdExs()) {
      if (p.space == pei::kCpuPcdTokenSpaceGuid && p.token == token && p.set) return p.value;
    }
    return std::nullopt;
  }
  // The pages of `type` held at `address`.
  std::optional<AllocationView> PagesAt(uint32_t address, uint32_t type) const {
    // The address must be the start of the allocation; one that merely contains it does not match.
    for (const AllocationView& a : platform.Allocations()) {
      if (a.kind == AllocationView::Kind::kPages && a.address == address && a.memory_type == type)
        return a;
    }
    return std::nullopt;
  }

  uint32_t signature = 0;
  uint32_t entries = 0;
  pei::testing::CpuInputs cpu;
  uint64_t msr_cf = 0;
  SetupBytes me;
  std::optional<SetupBytes> extension;
  uint8_t override_register = 0;
  SetupBytes sa;
  std::vector<uint8_t> patch;
  uint32_t patch_address = 0;  // of the fitting patch, in flash
  bool patch_fits = false;
  Scenario scenario;
  Platform platform;
  RunOutcome outcome;
};

TEST_P(CpuBlocksScenario, CpuBlockCarriesTheFirstFittingPatch) {
  const auto before = Initial(pei::kCpuBlockGuid);
  const auto after = Final(pei::kCpuBlockGuid);
  std::vector<uint8_t> expected = before;
  if (updates()) {
    expected = ApplyChanges(expected, pei::testing::ExpectedCpuBlockFeatureChanges(cpu.cpu));
    uint32_t copy = 0;
    // The copy's address is known only after the run, so it is read from the block, proved by the
    // pages and bytes found there, and then used as the expected value. If no patch fits it stays
    // 0.
    if (patch_fits) {
      copy = Get32(after, 0x20);
      const auto pages = PagesAt(copy, pei::kEfiBootServicesData);
      ASSERT_TRUE(pages.has_value()) << "no boot-services pages at the copy's address";
      // Pages may be larger than the patch, so only the first `patch.size()` bytes are compared.
      ASSERT_GE(pages->bytes.size(), patch.size());
      EXPECT_EQ(std::vector<uint8_t>(pages->bytes.begin(), pages->bytes.begin() + patch.size()),
                patch);
      expected = ApplyChanges(expected,
                              {pei::testing::DwordIs(0x1C, static_cast<uint32_t>(patch.size()))});
    }
    // Both dwords are written even when no patch fits, with address 0. The size at 0x1C is then
    // not changed by this step, and the size PCD must repeat whatever the block holds there.
    expected =
        ApplyChanges(expected, {pei::testing::DwordIs(0x20, copy), pei::testing::DwordIs(0x24, 0)});
    EXPECT_EQ(CpuPcd(pei::kMicrocodeAddressPcd), uint64_t{copy});
    EXPECT_EQ(CpuPcd(pei::kMicrocodeSizePcd), uint64_t{Get32(expected, 0x1C)});
  } else {
    EXPECT_FALSE(CpuPcd(pei::kMicrocodeAddressPcd).has_value());
  }
  // `Diff` covers the whole block and returns an empty text when equal, so a stray write to a byte
  // outside the table fails too.
  EXPECT_EQ(Diff(expected, after), "");
}

TEST_P(CpuBlocksScenario, ReportAndSummaryNameThePatch) {
  const ReportContext context{scenario, platform, outcome};
  const Json report = BuildReport(context);
  const uint32_t copy = Get32(Final(pei::kCpuBlockGuid), 0x20);
  std::string line;
  // Two addresses must be kept apart: `patch_address` is the patch in flash, `copy` the pages the
  // module filled.
  if (updates() && patch_fits) {
    const Json expected = {{"address", Num(patch_address)},
                           {"revision", "0x10"},
                           {"total_size", patch.size()},
                           {"copy", {{"address", Num(copy)}}}};
    EXPECT_EQ(report.at("microcode"), expected);
    line = "microcode: patch at " + Num(patch_address) + " chosen (revision 0x10, " +
           std::to_string(patch.size()) + " bytes), copied to " + Num(copy) + "\n";
  } else {
    EXPECT_TRUE(report.at("microcode").is_null());
    // In mode 0 the summary still names the patch that fits, but without a copy and with a remark
    // that the module did not look. The flags 0x4 are 1 << (3 - 1), from the header of the second
    // patch.
    line = patch_fits ? "microcode: patch at " + Num(patch_address) + " chosen (revision 0x10, " +
                            std::to_string(patch.size()) + " bytes)"
                      : "microcode: no patch chosen: platform id mismatch (platform id 3; the "
                        "patch at " +
                            Num(patch_address) + " for this signature has processor flags 0x4)";
    line += updates() ? "\n" : "; the module did not look for a patch\n";
  }
  const std::string summary = BuildSummary(context);
  EXPECT_NE(summary.find(line), std::string::npos) << line << "\nnot in\n" << summary;
}

TEST_P(CpuBlocksScenario, PowerManagementBlocksFollowTheirTables) {
  for (const pei::Guid& g : {pei::kPowerManagementBlockGuid, pei::kBlock254766C9Guid,
                             pei::kRatioTableBlockGuid, pei::kBlock04E7F850Guid}) {
    // Shows the first GUID group in decimal: 254766C9 appears as 625436361.
    SCOPED_TRACE(std::to_string(g.data1));
    std::vector<uint8_t> expected = Initial(g);
    if (updates()) expected = ApplyChanges(expected, pei::testing::ExpectedCpuPowerChanges(g, cpu));
    EXPECT_EQ(Diff(expected, Final(g)), "");
  }
}

TEST_P(CpuBlocksScenario, MeBlocksAndTheConstantHob) {
  std::vector<uint8_t> feature = Initial(pei::kMeFeatureBlockGuid);
  std::vector<uint8_t> block9bad = Initial(pei::kBlock9BAD5628Guid);
  // The series B variable has only three bytes and may be absent altogether, so the helper takes
  // it as an optional and must cope with both.
  if (updates()) {
    feature = pei::testing::ExpectedMeFeatureBlock(feature, me, extension);
    block9bad =
        ApplyChanges(block9bad, pei::testing::ExpectedBlock9BAD5628Changes(me, override_register));
  }
  EXPECT_EQ(Diff(feature, Final(pei::kMeFeatureBlockGuid)), "");
  EXPECT_EQ(Diff(block9bad, Final(pei::kBlock9BAD5628Guid)), "");

  int hobs = 0;
  for (const HobView& h : platform.Hobs()) {
    if (h.guid && *h.guid == pei::kMeConstantHobGuid) {
      ++hobs;
      EXPECT_EQ(h.data, pei::testing::ExpectedMeConstantHobData());
    }
  }
  // Exactly one HOB is expected in an updating mode, so a second one from a repeated update would
  // fail.
  EXPECT_EQ(hobs, updates() ? 1 : 0);
}

TEST_P(CpuBlocksScenario, CpuSetupBlocksOnlyInFullMode) {
  std::vector<uint8_t> region = Initial(pei::kBlockD4DBA957Guid);
  std::vector<uint8_t> features = Initial(pei::kBlock5161ED3DGuid);
  if (full()) {
    uint32_t address = 0, size = 0;
    // With 0xF3 at 16 no pages are looked for, and address and size enter the expectation as 0.
    if (cpu.cpu.U8(0xF3) < 16) {
      address = Get32(Final(pei::kBlockD4DBA957Guid), 0x20);
      size = kThreads * (0x1000u << kRegionExponent);
      const auto pages = PagesAt(address, pei::kEfiReservedMemoryType);
      ASSERT_TRUE(pages.has_value()) << "no reserved pages at the region's address";
      EXPECT_EQ(pages->size, size);
      // The region must start on a multiple of one thread's share, 0x4000, and not just on a page.
      EXPECT_EQ(address % (0x1000u << kRegionExponent), 0u);
    }
    region =
        ApplyChanges(region, pei::testing::ExpectedBlockD4DBA957Changes(cpu.cpu, address, size));
    features = ApplyChanges(features, pei::testing::ExpectedBlock5161ED3DChanges(cpu.cpu, msr_cf));
    // Expected in full mode whether or not a region was reserved.
    EXPECT_EQ(CpuPcd(pei::kCpuSetupPcdToken), uint64_t{cpu.cpu.U8(0xF1)});
    const std::string line =
        address != 0 ? "per-processor region: " + Num(address) + ", " + std::to_string(size) +
                           " bytes (6 threads of 16384 bytes)\n"
                     : "per-processor region: none reserved (CpuSetup 0xF3 is 0x10: no region)\n";
    const std::string summary = BuildSummary({scenario, platform, outcome});
    EXPECT_NE(summary.find(line), std::string::npos) << line << "\nnot in\n" << summary;
  } else {
    EXPECT_FALSE(CpuPcd(pei::kCpuSetupPcdToken).has_value());
    EXPECT_EQ(BuildSummary({scenario, platform, outcome}).find("per-processor region"),
              std::string::npos);
  }
  EXPECT_EQ(Diff(region, Final(pei::kBlockD4DBA957Guid)), "");
  EXPECT_EQ(Diff(features, Final(pei::kBlock5161ED3DGuid)), "");
}

TEST_P(CpuBlocksScenario, PerPortEntriesGetTheSaSetupFieldsInFullMode) {
  std::vector<uint8_t> expected = Initial(pei::kPerPortBlockGuid);
  // Modes 1 and 255 stop after the system-agent changes. Mode 2 lays the `SaSetup` fields on top,
  // so the order of the two `ApplyChanges` calls decides which value stands where both write.
  if (updates()) {
    // The system-agent update fills the entries first (no PchSetup in this scenario).
    pei::testing::SaInputs in;
    in.setup = cpu.setup.bytes;
    in.sa = sa.bytes;
    // Stands for the absent `PchSetup`: a zeroed buffer of full length, with `pch_read` telling
    // the helper that it was not read.
    in.pch.assign(0x6C8, 0);
    in.pch_read = false;
    in.cpu_signature = signature;
    // Taken from the run's own result, as the expectation needs the value the module stored at
    // 0x1AC.
    in.zero_table = Get32(Final(pei::kPerPortBlockGuid), 0x1AC);
    expected = ApplyChanges(expected, pei::testing::ExpectedSaChanges(pei::kPerPortBlockGuid, in));
  }
  if (full())
    expected = ApplyChanges(expected, pei::testing::ExpectedSaSetupPerPortChanges(sa, entries));
  EXPECT_EQ(Diff(expected, Final(pei::kPerPortBlockGuid)), "");
}

// Builds names such as `SeriesAMode255`; gtest accepts only letters, digits and underscores and
// needs each name to be unique.
std::string KnobsName(const ::testing::TestParamInfo<Knobs>& info) {
  const char s = info.param.series;
  return std::string(s == 'A'   ? "SeriesA"
                     : s == 'B' ? "SeriesB"
                                : "NoSeries") +
         "Mode" + std::to_string(info.param.mode);
}

// Three series times four modes make 12 sets; with six tests that is 72 whole runs.
INSTANTIATE_TEST_SUITE_P(Runs, CpuBlocksScenario,
                         ::testing::Values(Knobs{'A', 0}, Knobs{'A', 1}, Knobs{'A', 2},
                                           Knobs{'A', 255}, Knobs{'B', 0}, Knobs{'B', 1},
                                           Knobs{'B', 2}, Knobs{'B', 255}, Knobs{'N', 0},
                                           Knobs{'N', 1}, Knobs{'N', 2}, Knobs{'N', 255}),
                         KnobsName);

}  // namespace
}  // namespace sim
