// Sweeps of whole scenarios: the lineage found on a small scenario is exactly the set the
// documentation's field tables give; the answers of explain both ways; the outcome does
// not depend on the thread count; each run equals a fresh run of the scenario with that
// byte set, whatever the sweep skipped or started late.
#include "sim/sweep.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "sim/block_changes.h"
#include "sim/configure.h"
#include "sim/format.h"
#include "sim/lineage.h"
#include "sim/sweep_file.h"

namespace sim {
namespace {

// --- The small scenario -------------------------------------------------------------------
// Six config blocks of SiliconPolicy and the pre-memory block the PCH update needs; Setup
// in the mode that runs every block update but the three full-mode ones, with both bytes
// of the 3B6D998E condition set; board PCD values; the two events that matter.
constexpr char kSmallScenario[] = R"(
variables:
  Setup: {bytes: {0x0A: 1, 0x5E9: 1, 0x5EB: 1}}
  PchSetup: {}
  SaSetup: {}
pcd: {0x23: 0x11, 0x24: 0x22, 0x25: 0x33, 0x26: 0x44, 0x27: 0x55, 0x28: 0x66, 0x29: 0x05}
policies:
  SiliconPolicy:
    - {guid: "{FB631590-79C9-4F0D-A996-EEE29866FAFD}", size: 0x180}
    - {guid: "{04249AC0-0088-439F-A74E-A7042A062F5D}", size: 0x48}
    - {guid: "{53E0EF18-B8A8-4795-A66D-E4772CC3AE82}", size: 0x20}
    - {guid: "{3B6D998E-8B6E-4F53-BE41-074195538AAF}", size: 0x20}
    - {guid: "{6ED94C8C-25F7-4686-B246-CA4DE2954B5D}", size: 0x20}
    - {guid: "{1B318AD1-AA0D-4764-99FD-BB2BF47F7ED6}", size: 0x28}
  PreMemoryPolicy:
    - {guid: "{0FD5C346-8260-4067-9469-CF9168A34290}", size: 0x30}
events: [dispatch, policy-service]
)";

enum BlockIndex { kBoard, kGraphics, k53E0EF18, k3B6D998E, k6ED94C8C, k1B318AD1, kBlockCount };
constexpr const char* kBlockGuids[kBlockCount] = {
    "{FB631590-79C9-4F0D-A996-EEE29866FAFD}", "{04249AC0-0088-439F-A74E-A7042A062F5D}",
    "{53E0EF18-B8A8-4795-A66D-E4772CC3AE82}", "{3B6D998E-8B6E-4F53-BE41-074195538AAF}",
    "{6ED94C8C-25F7-4686-B246-CA4DE2954B5D}", "{1B318AD1-AA0D-4764-99FD-BB2BF47F7ED6}"};
constexpr uint32_t kBlockSizes[kBlockCount] = {0x180, 0x48, 0x20, 0x20, 0x20, 0x28};

enum Var { kSetup, kPchSetup, kSaSetup };
constexpr const char* kVarNames[] = {"Setup", "PchSetup", "SaSetup"};
constexpr uint32_t kVarSizes[] = {0x979, 0x6C8, 0x43A};

// --- The documentation's field tables, for these six blocks --------------------------------
// A setup byte copied whole into a byte of a block: 8-bit fields, and the low byte of a
// 16- or 32-bit field that takes a byte zero-extended.
struct ByteRow {
  Var var;
  uint32_t setup;
  BlockIndex block;
  uint32_t field;
};
constexpr ByteRow kByteRows[] = {
    // graphics block (system-agent device update, graphics section)
    {kSaSetup, 0x36, kGraphics, 0x1C}, {kSaSetup, 0x41, kGraphics, 0x1D},
    {kSaSetup, 0x47, kGraphics, 0x1E}, {kSaSetup, 0x42, kGraphics, 0x20},
    {kSaSetup, 0x46, kGraphics, 0x21}, {kSaSetup, 0x48, kGraphics, 0x22},
    {kSaSetup, 0x49, kGraphics, 0x24}, {kSaSetup, 0x4A, kGraphics, 0x25},
    {kSaSetup, 0x4C, kGraphics, 0x26}, {kSaSetup, 0x43, kGraphics, 0x27},
    // config block 3B6D998E, offset 0x1F
    {kSaSetup, 0x8C, k3B6D998E, 0x1F},
    // PCH single-field block 1B318AD1 (32-bit, zero-extended)
    {kPchSetup, 0x46A, k1B318AD1, 0x1C}, {kPchSetup, 0x46C, k1B318AD1, 0x24},
    // board block, value fields of the system-agent option step
    {kSaSetup, 0xCB, kBoard, 0x158}, {kSaSetup, 0xCC, kBoard, 0x15C},
    {kSaSetup, 0xCD, kBoard, 0x160}, {kSaSetup, 0xCE, kBoard, 0x164},
    {kSaSetup, 0x40E, kBoard, 0x16C}, {kSetup, 0x972, kBoard, 0x16D},
};

// The four 32-byte entries of the board block (entry k at +0x20·k): the setup byte of
// entry k is `setup` + `step`·k; 16-bit fields take two setup bytes, low byte first.
struct EntryRow {
  uint32_t setup;
  uint32_t step;
  uint32_t field;
  uint32_t width;  // bytes
};
constexpr EntryRow kBoardEntryRows[] = {
    {0xD3, 1, 0x1F, 1}, {0xCF, 1, 0x20, 1}, {0xD7, 1, 0x32, 1}, {0xDB, 1, 0x33, 1},
    {0xDF, 2, 0x34, 2}, {0xE7, 1, 0x36, 1}, {0xEB, 1, 0x37, 1}, {0xEF, 2, 0x38, 2},
    {0xF7, 1, 0x3A, 1}, {0xFB, 1, 0x3B, 1},
};

// Bit `bit` of the byte at `field` takes bit 0 of the setup byte.
struct BitRow {
  Var var;
  uint32_t setup;
  BlockIndex block;
  uint32_t field;
  unsigned bit;
};
constexpr BitRow kBitRows[] = {
    {kPchSetup, 0x12, k6ED94C8C, 0x1C, 0}, {kPchSetup, 0x6B1, k6ED94C8C, 0x1C, 1},
    {kSaSetup, 0x89, k53E0EF18, 0x1C, 0},  {kPchSetup, 0x43, kBoard, 0xB8, 1},
};

using Vars = std::array<std::vector<uint8_t>, 3>;
struct Expected {
  std::array<std::vector<uint8_t>, kBlockCount> blocks;
  uint64_t pcd_2d = 0;  // the setup-mirrored PCD
};

// The blocks and the mirrored PCD as the documentation says the module leaves them.
Expected Model(const Vars& v) {
  Expected e;
  for (int b = 0; b < kBlockCount; ++b) e.blocks[b].assign(kBlockSizes[b], 0);
  auto& board = e.blocks[kBoard];
  // Entry: the PCD gets Setup 0x50D (device 0:20.3 is absent).
  e.pcd_2d = v[kSetup][0x50D];
  // Board block update, run in every mode: PCD bytes and flag bits, the pad-pair table
  // and the word at 0x154 chosen by Setup 0x78C = 1.
  const uint8_t pcds[] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
  for (int i = 0; i < 6; ++i) board[0x108 + 4 * i] = pcds[i];
  for (int j = 0; j < 4; ++j) board[0x109 + 4 * j] = (0x05 >> j) & 1;
  if (v[kSetup][0x78C] == 1) {
    const uint8_t pads[] = {0x17, 0x00, 0x0E, 0x09, 0x16, 0x00, 0x0E, 0x09};  // entry 2
    for (int i = 0; i < 8; ++i) board[0x144 + i] = pads[i];
    board[0x154] = 0x10;
  }
  if (v[kSetup][0x0A] == 0) return e;  // PolicyUpdateMode 0: nothing else runs
  for (const ByteRow& r : kByteRows) e.blocks[r.block][r.field] = v[r.var][r.setup];
  for (const BitRow& r : kBitRows) {
    uint8_t& byte = e.blocks[r.block][r.field];
    byte = static_cast<uint8_t>((byte & ~(1u << r.bit)) | (v[r.var][r.setup] & 1u) << r.bit);
  }
  for (uint32_t k = 0; k < 4; ++k) {
    for (const EntryRow& r : kBoardEntryRows) {
      for (uint32_t i = 0; i < r.width; ++i) {
        board[r.field + 0x20 * k + i] = v[kSaSetup][r.setup + r.step * k + i];
      }
    }
  }
  board[0x16E] = v[kSetup][0x976] == 0 ? 1 : 0;
  // 1 when Setup 0x5E9 and 0x5EB are both 1, otherwise SaSetup 0x86.
  e.blocks[k3B6D998E][0x1C] =
      v[kSetup][0x5E9] == 1 && v[kSetup][0x5EB] == 1 ? 1 : v[kSaSetup][0x86];
  return e;
}

// One changed byte: block, offset, before, after; the PCD as block -1, offset 0x2D.
using ByteChange = std::tuple<int, uint32_t, uint64_t, uint64_t>;

std::set<ByteChange> ExpectedChanges(const Vars& base, const Vars& run) {
  const Expected b = Model(base), r = Model(run);
  std::set<ByteChange> out;
  for (int k = 0; k < kBlockCount; ++k) {
    for (uint32_t i = 0; i < kBlockSizes[k]; ++i) {
      if (b.blocks[k][i] != r.blocks[k][i]) out.insert({k, i, b.blocks[k][i], r.blocks[k][i]});
    }
  }
  if (b.pcd_2d != r.pcd_2d) out.insert({-1, 0x2D, b.pcd_2d, r.pcd_2d});
  return out;
}

int BlockOf(const pei::Guid& guid) {
  for (int k = 0; k < kBlockCount; ++k) {
    pei::Guid g{};
    EXPECT_TRUE(ParseGuid(kBlockGuids[k], &g));
    if (g == guid) return k;
  }
  return -2;
}

std::set<ByteChange> FoundChanges(const SweepRun& run) {
  std::set<ByteChange> out;
  for (const SweepChange& c : run.changes) {
    EXPECT_EQ(c.table, PolicyKind::kSiliconPolicy);
    for (uint32_t i = 0; i < c.change.size; ++i) {
      out.insert({BlockOf(c.block), c.change.offset + i, c.change.before[i], c.change.after[i]});
    }
  }
  for (const PcdChange& c : run.pcds) out.insert({c.ex ? -3 : -1, c.token, c.before, c.after});
  return out;
}

std::string Describe(const std::set<ByteChange>& changes) {
  std::string out;
  for (const auto& [block, offset, before, after] : changes) {
    out += fmt::format(" [{} {} {}->{}]", block < 0 ? "PCD" : kBlockGuids[block], AsHex{offset},
                       AsHex{before}, AsHex{after});
  }
  return out.empty() ? " none" : out;
}

const Scenario& Small() {
  static const Scenario scenario = ParseScenario(kSmallScenario, "small.yaml");
  return scenario;
}

// The whole sweep of the small scenario, made once for the tests that read it.
const SweepResult& SmallSweep() {
  static const SweepResult sweep = RunSweep(Small(), SweepOptions{});
  return sweep;
}

TEST(SweepLineage, SmallScenarioGivesExactlyTheDocumentedPairs) {
  const SweepResult& sweep = SmallSweep();
  ASSERT_EQ(sweep.variables.size(), 3u);
  Vars base;
  for (int v = 0; v < 3; ++v) {
    ASSERT_EQ(sweep.variables[v].name, kVarNames[v]);
    ASSERT_EQ(sweep.variables[v].data.size(), kVarSizes[v]);
    base[v] = sweep.variables[v].data;
  }
  size_t expected_runs = 0;
  size_t moving_runs = 0;
  for (const SweepRun& run : sweep.runs) {
    Vars patched = base;
    patched[run.variable][run.offset] = run.value;
    const std::set<ByteChange> expected = ExpectedChanges(base, patched);
    const std::set<ByteChange> found = FoundChanges(run);
    EXPECT_EQ(found, expected) << SetupByteText(kVarNames[run.variable], run.offset) << " = "
                               << HexText(run.value) << ": found" << Describe(found)
                               << ", expected" << Describe(expected);
    ++expected_runs;
    moving_runs += expected.empty() ? 0 : 1;
  }
  EXPECT_EQ(expected_runs, (0x979 + 0x6C8 + 0x43A) * 3u);
  EXPECT_GT(moving_runs, 100u);  // the table above is not empty by mistake
}

// The setup bytes that moved a field covering `offset` of `block`.
std::set<std::string> DriversOf(const SweepResult& sweep, BlockIndex block, uint32_t offset) {
  std::set<std::string> out;
  for (const LineageField& f : BuildLineage(sweep).fields) {
    if (BlockOf(f.key.block) != block || offset < f.key.offset || offset >= f.key.offset + f.key.size) {
      continue;
    }
    for (const LineageField::Driver& d : f.drivers) {
      const SweepRun& run = sweep.runs[d.run];
      out.insert(SetupByteText(sweep.variables[run.variable].name, run.offset));
    }
  }
  return out;
}

TEST(SweepLineage, FieldsDrivenByTwoBytesByModeAndByNone) {
  const SweepResult& sweep = SmallSweep();
  // Two PchSetup bytes fill two bits of one byte.
  EXPECT_EQ(DriversOf(sweep, k6ED94C8C, 0x1C),
            (std::set<std::string>{"PchSetup+0x12", "PchSetup+0x6B1"}));
  // 1 while both Setup bytes are 1; PolicyUpdateMode 0 skips the update; SaSetup 0x86,
  // the value otherwise taken, moves nothing while the condition holds.
  EXPECT_EQ(DriversOf(sweep, k3B6D998E, 0x1C),
            (std::set<std::string>{"Setup+0x0A", "Setup+0x5E9", "Setup+0x5EB"}));
  // From a PCD, in every mode: no setup byte moves it.
  EXPECT_EQ(DriversOf(sweep, kBoard, 0x108), std::set<std::string>{});
}

TEST(SweepExplain, AnswersBothWays) {
  const SweepResult& sweep = SmallSweep();
  const Lineage lineage = BuildLineage(sweep);
  EXPECT_EQ(Explain(sweep, lineage, ParseExplainQuery("graphics:0x24")),
            "graphics:0x24: SiliconPolicy block {04249AC0-0088-439F-A74E-A7042A062F5D}, offset "
            "0x24: 00 in the base run\n"
            "Driven by 1 setup byte(s) (5243 setup byte(s) swept; values 0x0, 0x1, 0xFF):\n"
            "  SaSetup+0x49 (base value 0x0)\n"
            "    0x0   (the base value)\n"
            "    0x1   graphics:0x24  8-bit  0x00 -> 0x01\n"
            "    0xFF  graphics:0x24  8-bit  0x00 -> 0xFF\n");
  EXPECT_EQ(Explain(sweep, lineage, ParseExplainQuery("Setup+0x5E9")),
            "Setup+0x5E9 (base value 0x1), what each value tried does:\n"
            "  0x0   3B6D998E:0x1C  8-bit  0x01 -> 0x00\n"
            "  0x1   (the base value)\n"
            "  0xFF  3B6D998E:0x1C  8-bit  0x01 -> 0x00\n");
  // A field no byte drives, named by a GUID prefix; a byte that drives nothing.
  EXPECT_EQ(Explain(sweep, lineage, ParseExplainQuery("{fb631590-79c9:0x108")),
            "board:0x108: SiliconPolicy block {FB631590-79C9-4F0D-A996-EEE29866FAFD}, offset "
            "0x108: 11 in the base run\n"
            "No setup byte of the sweep drives it (5243 setup byte(s) swept; values 0x0, 0x1, "
            "0xFF).\n");
  EXPECT_EQ(Explain(sweep, lineage, ParseExplainQuery("SaSetup+0x86")),
            "SaSetup+0x86 (base value 0x0) drives no field: every value tried ends the run as "
            "the base run\n"
            "  0x0   (the base value)\n"
            "  0x1   no field changes\n"
            "  0xFF  no field changes\n");
}

TEST(SweepExplain, QuestionsTheSweepCannotAnswer) {
  const SweepResult& sweep = SmallSweep();
  const Lineage lineage = BuildLineage(sweep);
  const struct {
    const char* query;
    const char* message;
  } kCases[] = {
      {"SATA:0x1C", "no config block of the base run is named or has a GUID starting with 'SATA'"},
      {"graphics:0x48", "offset 0x48 is past the end of block graphics (0x48 bytes)"},
      {"CpuSetup+0x10", "CpuSetup+0x10 is not one of the bytes the sweep set"},
      {"Setup+0x979", "Setup+0x979 is not one of the bytes the sweep set"},
  };
  for (const auto& c : kCases) {
    try {
      Explain(sweep, lineage, ParseExplainQuery(c.query));
      ADD_FAILURE() << c.query << ": answered";
    } catch (const LineageError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.query;
    }
  }
}

// --- Threads and shortcuts ----------------------------------------------------------------

std::string SweepFileText(const Scenario& scenario, SweepOptions options) {
  const SweepResult sweep = RunSweep(scenario, options);
  std::string out;
  WriteSweepFile(sweep, BuildLineage(sweep), out);
  return out;
}

TEST(SweepRuns, TheSameWhateverTheThreadCount) {
  SweepOptions options;
  options.ranges = {{"Setup", 0x00, 0x20}, {"Setup", 0x5E0, 0x5F0}, {"PchSetup", 0x0, 0x20},
                    {"SaSetup", 0x30, 0x90}};
  options.jobs = 1;
  const std::string one = SweepFileText(Small(), options);
  options.jobs = 4;
  EXPECT_EQ(SweepFileText(Small(), options), one);
  options.jobs = 7;  // more threads than a fair share, a remainder of runs
  EXPECT_EQ(SweepFileText(Small(), options), one);
}

// The final blocks of a fresh run of `scenario` with one byte set, against `base`.
std::vector<SweepChange> FreshRunChanges(const Scenario& scenario, const std::string& variable,
                                         uint32_t offset, uint8_t value,
                                         const PolicyTableView& base) {
  Scenario patched = scenario;
  for (Scenario::Variable& v : patched.variables) {
    if (v.name == variable) v.data.at(offset) = value;
  }
  Platform platform;
  RunScenario(patched, platform);
  const PolicyTableView now = platform.PolicyTable(PolicyKind::kSiliconPolicy);
  std::vector<SweepChange> out;
  for (size_t b = 0; b < base.blocks.size(); ++b) {
    for (BlockChange& c : BlockChanges(base.blocks[b].bytes, now.blocks.at(b).bytes)) {
      out.push_back({PolicyKind::kSiliconPolicy, base.blocks[b].guid, std::move(c)});
    }
  }
  return out;
}

bool SameChanges(const std::vector<SweepChange>& a, const std::vector<SweepChange>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].table != b[i].table || !(a[i].block == b[i].block) || !(a[i].change == b[i].change)) {
      return false;
    }
  }
  return true;
}

TEST(SweepRuns, EachRunEqualsAFreshRunWithThatByteSet) {
  const Scenario reference = ParseScenario(ReferenceScenarioText(), kReferenceScenarioName);
  // Bytes read from the first event on (Setup, PchSetup) and from later ones (SaSetup,
  // CpuSetup, MeSetup), bytes whose value the scenario gives, bytes that move nothing.
  SweepOptions options;
  options.ranges = {{"Setup", 0x0A, 0x0A},      {"Setup", 0x78C, 0x78C},   {"Setup", 0x8E4, 0x8E4},
                    {"PchSetup", 0x46A, 0x46C}, {"PchSetup", 0x4B, 0x4C},  {"SaSetup", 0x42, 0x49},
                    {"CpuSetup", 0x0, 0x8},     {"MeSetup", 0x0, 0x4},     {"SiSetup", 0x0, 0x6}};
  options.jobs = 1;  // one worker's platforms serve every run, one after the other
  const SweepResult sweep = RunSweep(reference, options);
  Platform base;
  RunScenario(reference, base);
  const PolicyTableView base_table = base.PolicyTable(PolicyKind::kSiliconPolicy);
  size_t moving = 0;
  for (const SweepRun& run : sweep.runs) {
    const std::string& name = sweep.variables[run.variable].name;
    const std::vector<SweepChange> fresh =
        FreshRunChanges(reference, name, run.offset, run.value, base_table);
    std::vector<SweepChange> found;
    for (const SweepChange& c : run.changes) {
      if (c.table == PolicyKind::kSiliconPolicy) found.push_back(c);
    }
    EXPECT_TRUE(SameChanges(found, fresh)) << SetupByteText(name, run.offset) << " = " << HexText(run.value)
                                << ": " << found.size() << " change(s), a fresh run "
                                << fresh.size();
    moving += fresh.empty() ? 0 : 1;
  }
  EXPECT_GT(moving, 10u);
}

TEST(SweepRuns, RunsThatEqualTheBaseRunAreNotMade) {
  Scenario scenario = Small();
  // A variable the module never reads: its runs need not be made.
  Scenario::Variable other;
  other.name = "BoardConfig";
  ASSERT_TRUE(ParseGuid("{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}", &other.vendor));
  other.data.assign(16, 0);
  scenario.variables.push_back(other);
  SweepOptions options;
  options.ranges = {{"Setup", 0x0A, 0x0A}, {"Setup", 0x5E8, 0x5EB}, {"BoardConfig", 0, 15}};
  const SweepResult sweep = RunSweep(scenario, options);
  ASSERT_EQ(sweep.runs.size(), (1 + 4 + 16) * 3u);
  // Setup 0x0A, 0x5E9 and 0x5EB are 1 in the scenario, 0x5E8 and 0x5EA 0: one value of
  // each of those five bytes is the base value.
  EXPECT_EQ(sweep.runs_made, 5 * 2u);
  for (const SweepRun& run : sweep.runs) {
    if (sweep.variables[run.variable].name == "BoardConfig") {
      EXPECT_TRUE(run.changes.empty());
    }
  }
}

TEST(SweepOptionsCheck, RangesAndValuesThatDoNotFit) {
  const struct {
    std::vector<SweepRange> ranges;
    std::vector<uint8_t> values;
    const char* message;
  } kCases[] = {
      {{{"CpuSetup", 0, 1}}, {1},
       "the scenario gives no variable CpuSetup (it gives Setup, PchSetup, SaSetup, Empty)"},
      {{{"Setup", 0x978, 0x979}}, {1}, "Setup: offset 0x979 is past the end of the variable (0x979 bytes)"},
      {{{"Setup", 2, 1}}, {1}, "Setup: the range 0x2-0x1 is empty"},
      {{{"Setup", 0, 1}}, {}, "no values to set the bytes to"},
      {{{"Empty", 0, 0, true}}, {1}, "Empty: the variable holds no bytes"},
  };
  Scenario scenario = Small();
  Scenario::Variable empty;
  empty.name = "Empty";
  scenario.variables.push_back(empty);
  for (const auto& c : kCases) {
    SweepOptions options;
    options.ranges = c.ranges;
    options.values = c.values;
    try {
      RunSweep(scenario, options);
      ADD_FAILURE() << c.message << ": the sweep ran";
    } catch (const SweepError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

}  // namespace
}  // namespace sim
