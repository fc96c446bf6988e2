// The microcode area of the `microcode` key: how it is laid, the key's errors, its
// place beside the board GPIO tables; the simulator's own choice of patch; and the
// report's `microcode` field and summary line from whole runs of the module.
#include "sim/microcode_area.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "module/platform/pei_access.h"
#include "module/policy/cpu_block.h"
#include "sim/configure.h"
#include "sim/report.h"
#include "testing/microcode_patch.h"
#include "testing/scenario_blocks.h"
#include "testing/scenario_errors.h"
#include "testing/status_print.h"

namespace sim {
namespace {

using pei::testing::Hex;
using pei::testing::MicrocodePatchBytes;
using pei::testing::MicrocodePatchRecipe;

// 0xFFC8F000 + 0x60 = 0xFFC8F060, the address that the expected messages below spell out.
constexpr uint32_t kFirstPatch = kMicrocodeAreaBase + 0x48 + 0x18;  // default header length

// A scratch directory for scenario files and the patch files they name.
class TempDir {
 public:
  // mkdtemp replaces the six X's in the buffer it is given, which is why the pattern is a mutable
  // string. The result is copied into path_ before that string goes away.
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "mctestXXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  // Removes the directory with all its files, so tests need not delete what they wrote.
  ~TempDir() { std::filesystem::remove_all(path_); }
  // The stream is a temporary that closes at the end of its statement, so the bytes are in the
  // file before the path is returned.
  std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) const {
    const std::filesystem::path p = path_ / name;
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return p.string();
  }
  // Grows an empty file to `size`, which fills it with zeros; a patch of almost the area's size
  // needs no buffer in the test.
  std::string Sized(const std::string& name, uintmax_t size) const {
    const std::string p = Write(name, {});
    std::filesystem::resize_file(p, size);
    return p;
  }
  // Gives a name and creates no file: the tests hand the scenario text to the parser directly, and
  // this path supplies the folder in which relative `file` names are looked up and the prefix of
  // error messages.
  std::string Scenario() const { return (path_ / "s.yaml").string(); }

 private:
  std::filesystem::path path_;
};

// --- Laying the area -------------------------------------------------------------------

TEST(MicrocodeKey, LaysTheHeaderLengthAndThePatchesOverErasedFlash) {
  TempDir dir;
  dir.Write("m806d1.bin", {0x11, 0x22, 0x33});
  const Scenario sc = ParseScenario(
      "microcode:\n"
      "  fv_header_length: 0x50\n"
      "  patches:\n"
      "    - \"01 02\"\n"
      "    - {data: \"AABBCC\"}\n"
      "    - {file: m806d1.bin}\n"
      "memory:\n"
      "  - {address: 0xFFC8F069, data: \"EE\"}\n",  // a blob over the area patches it
      dir.Scenario());
  Platform p;
  Configure(sc, p);
  std::vector<uint8_t> expected(kMicrocodeAreaSize, 0xFF);
  expected[0x30] = 0x50;
  expected[0x31] = 0x00;
  // The second patch byte is EE and not 02: the patches start at 0x50 + 0x18 = 0x68, and the
  // `memory` blob lands on 0x69 after they are laid.
  const std::vector<uint8_t> patches = {0x01, 0xEE, 0xAA, 0xBB, 0xCC, 0x11, 0x22, 0x33};
  std::copy(patches.begin(), patches.end(), expected.begin() + 0x50 + 0x18);
  EXPECT_EQ(p.Peek(kMicrocodeAreaBase, kMicrocodeAreaSize), expected);
  // Patches are packed without padding: 2 bytes at 0x68, 3 at 0x6A, 3 at 0x6D.
  EXPECT_EQ(LaidMicrocodePatches(sc), (std::vector<uint32_t>{0xFFC8F068, 0xFFC8F06A, 0xFFC8F06D}));
}

TEST(MicrocodeKey, EmptyAreaHasTheDefaultHeaderLength) {
  Platform p;
  // An empty mapping still counts as having the key, so the whole area is laid even with no
  // patches.
  Configure(ParseScenario("microcode: {}\n", "s.yaml"), p);
  std::vector<uint8_t> expected(kMicrocodeAreaSize, 0xFF);
  expected[0x30] = 0x48;
  expected[0x31] = 0x00;
  EXPECT_EQ(p.Peek(kMicrocodeAreaBase, kMicrocodeAreaSize), expected);
}

// Without the key the area is not decoded: reads there find nothing.
TEST(MicrocodeKey, WithoutTheKeyNothingIsThere) {
  Platform p;
  Configure(ParseScenario("pch: A\n", "s.yaml"), p);
  p.Boot();
  EXPECT_EQ(p.machine().Read16(pei::PhysAddr{kMicrocodeAreaBase + 0x30}), 0xFFFF);
  // The value alone proves nothing, as erased flash would read 0xFFFF too; the log entry tells an
  // unmapped read from a read of flash.
  EXPECT_STREQ(p.log().entries().back().type, "unmapped_read");
}

// Board GPIO tables without an address lie above the area, so both are laid whole.
TEST(MicrocodeKey, DefaultGpioTablesLieAboveTheArea) {
  const Scenario sc = ParseScenario(
      "pch: B\n"
      "microcode: {patches: [\"01000000 02000000\"]}\n"
      "gpio_tables:\n"
      "  - pcd: 0x0F\n"
      "    entries: [{pad: 0x090E0012, config: [0x050082E1, 0x1]}]\n",
      "s.yaml");
  ASSERT_EQ(sc.gpio_tables.size(), 1u);
  EXPECT_EQ(sc.gpio_tables[0].address, kGpioTableBase);
  // The area ends at 0xFFC8F000 + 0x90000 = 0xFFD1F000, the lowest address that passes here.
  EXPECT_GE(kGpioTableBase, kMicrocodeAreaBase + kMicrocodeAreaSize);
  Platform p;
  Configure(sc, p);
  // The entry takes 12 bytes: the pad 0x090E0012 as 12 00 0E 09, then the two config words, also
  // low byte first.
  EXPECT_EQ(p.Peek(kGpioTableBase, 12),
            (std::vector<uint8_t>{0x12, 0x00, 0x0E, 0x09, 0xE1, 0x82, 0x00, 0x05, 1, 0, 0, 0}));
  EXPECT_EQ(p.Peek(kFirstPatch, 8), (std::vector<uint8_t>{1, 0, 0, 0, 2, 0, 0, 0}));
}

// --- Errors --------------------------------------------------------------------------------

struct BadCase {
  // Becomes part of the generated test's name, so it may hold only letters, digits and
  // underscores.
  const char* name;
  std::string text;
  std::string message;  // "(accepted)" for texts that must load
};

// One instance runs per bad or barely good text, so a failure names its case.
class BadMicrocode : public testing::TestWithParam<BadCase> {};

TEST_P(BadMicrocode, NamesFileLineAndKey) {
  EXPECT_EQ(test_support::ScenarioErrorOf(GetParam().text), GetParam().message);
}

const char* const kGpioTableAt =
    "gpio_tables:\n"
    "  - pcd: 0x0F\n"
    "    address: {}\n"
    "    entries: [{pad: 1, config: [0, 0]}]\n";

std::string TableAt(const char* address) {
  std::string text = kGpioTableAt;
  text.replace(text.find("{}"), 2, address);
  return text;
}

// Limits are tested from both sides. A header length of 0x1A starts the patches at 0x32, right
// after the two-byte length word at 0x30, while 0x19 would start them at 0x31, inside it. A
// 12-byte GPIO table at 0xFFC8EFF4 ends exactly where the area begins; one at 0xFFC8EFF8 reaches
// four bytes into it.
INSTANTIATE_TEST_SUITE_P(
    Loader, BadMicrocode,
    testing::Values(
        BadCase{"UnknownKey", "microcode:\n  header: 1\n",
                "bad.yaml:2: microcode.header: unknown key, expected one of: fv_header_length, "
                "patches"},
        BadCase{"HeaderLengthOverTheLengthWord", "microcode: {fv_header_length: 0x19}\n",
                "bad.yaml:1: microcode.fv_header_length: expected a header length from 0x1A to "
                "0xFFFF (the patches start at the header length + 0x18, after the header length "
                "word at 0x30)"},
        BadCase{"SmallestHeaderLength", "microcode: {fv_header_length: 0x1A, patches: [\"01\"]}\n",
                "(accepted)"},
        BadCase{"HeaderLengthBeyond16Bits", "microcode: {fv_header_length: 0x10000}\n",
                "bad.yaml:1: microcode.fv_header_length: expected an integer from 0 to 0xFFFF "
                "(decimal, or hex as 0x… with or without quotes)"},
        BadCase{"PatchNotHex", "microcode:\n  patches:\n    - \"0G\"\n",
                "bad.yaml:3: microcode.patches[0]: expected a hex byte string such as \"86 80 34 "
                "12\""},
        BadCase{"PatchDataAndFile", "microcode:\n  patches:\n    - {data: \"01\", file: m.bin}\n",
                "bad.yaml:3: microcode.patches[0].file: expected either data or file, not both"},
        BadCase{"PatchWithoutBytes", "microcode:\n  patches:\n    - {}\n",
                "bad.yaml:3: microcode.patches[0]: expected a hex byte string, or a data or file "
                "key"},
        BadCase{"PatchesNotAList", "microcode:\n  patches: \"0102\"\n",
                "bad.yaml:2: microcode.patches: expected a list"},
        BadCase{"RevisionBeyond32Bits", "cpu: {microcode_revision: 0x100000000}\n",
                "bad.yaml:1: cpu.microcode_revision: expected an integer from 0 to 0xFFFFFFFF "
                "(decimal, or hex as 0x… with or without quotes)"},
        BadCase{"GpioTableInsideTheArea", "microcode: {}\n" + TableAt("0xFFD00000"),
                "bad.yaml:4: gpio_tables[0].address: expected a table outside the microcode area "
                "(0xFFC8F000-0xFFD1EFFF), which microcode (line 1) lays"},
        BadCase{"GpioTableRunningIntoTheArea", "microcode: {}\n" + TableAt("0xFFC8EFF8"),
                "bad.yaml:4: gpio_tables[0].address: expected a table outside the microcode area "
                "(0xFFC8F000-0xFFD1EFFF), which microcode (line 1) lays"},
        BadCase{"GpioTableJustBelowTheArea", "microcode: {}\n" + TableAt("0xFFC8EFF4"),
                "(accepted)"},
        BadCase{"GpioTableThereWithoutTheKey", TableAt("0xFFD00000"), "(accepted)"}),
    [](const testing::TestParamInfo<BadCase>& info) { return std::string(info.param.name); });

TEST(BadMicrocodeFiles, PatchesThatDoNotFitTheAreaNameTheFirstThatDoesNot) {
  TempDir dir;
  dir.Sized("fills.bin", kMicrocodeAreaSize - 0x60);  // from 0x60 to the end
  const std::string fits = "microcode:\n  patches:\n    - {file: fills.bin}\n";
  EXPECT_EQ(test_support::ScenarioErrorOf(fits, dir.Scenario()), "(accepted)");
  // The first patch leaves no room at all, so one more byte is refused, and the error names the
  // second entry and its line.
  EXPECT_EQ(test_support::ScenarioErrorOf(fits + "    - \"00\"\n", dir.Scenario()),
            dir.Scenario() +
                ":4: microcode.patches[1]: expected patches that fit the microcode area (0x90000 "
                "bytes at 0xFFC8F000, patches from offset 0x60): this one's 0x1 bytes at offset "
                "0x90000 end at 0x90001");
  // The same file fails when the header is one byte longer: the patches then start at 0x61, and
  // 0x61 + 0x8FFA0 = 0x90001.
  EXPECT_EQ(test_support::ScenarioErrorOf(
                "microcode:\n  fv_header_length: 0x49\n  patches:\n    - {file: fills.bin}\n",
                dir.Scenario()),
            dir.Scenario() +
                ":4: microcode.patches[0]: expected patches that fit the microcode area (0x90000 "
                "bytes at 0xFFC8F000, patches from offset 0x61): this one's 0x8FFA0 bytes at "
                "offset 0x61 end at 0x90001");
}

TEST(BadMicrocodeFiles, FilesTooLargeOrMissing) {
  TempDir dir;
  // One byte more than the whole area, so the file is refused for its own size, with another
  // message than a patch that merely starts too late.
  const std::string big = dir.Sized("big.bin", kMicrocodeAreaSize + 1);
  EXPECT_EQ(
      test_support::ScenarioErrorOf("microcode: {patches: [{file: big.bin}]}\n", dir.Scenario()),
      dir.Scenario() +
          ":1: microcode.patches[0].file: expected a patch no larger than the microcode "
          "area (" +
          big + " holds 0x90001 bytes)");
  // The message holds the resolved path, so the expected text has to be built from the scratch
  // directory too.
  const std::string missing =
      (std::filesystem::path(dir.Scenario()).parent_path() / "no.bin").string();
  EXPECT_EQ(
      test_support::ScenarioErrorOf("microcode: {patches: [{file: no.bin}]}\n", dir.Scenario()),
      dir.Scenario() + ":1: microcode.patches[0].file: expected a readable file (" + missing +
          " is not a regular file)");
}

// What the platform refuses when it lays the area, named at the scenario entry.
TEST(BadMicrocodeFiles, PlatformRefusalsNameTheEntry) {
  // The two cases show the order in which Configure works. The mmio word is already there when the
  // area is laid, so the `microcode` key gets the blame; the `memory` blob comes after the area,
  // so its own entry does. That blob has two bytes inside the area, up to 0xFFD1EFFF, and two
  // outside.
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"mmio: {0xFFC90000: 1}\nmicrocode: {patches: [\"01\"]}\n",
       "bad.yaml:2: microcode: expected a microcode area the platform can place (flash at "
       "0xFFC8F000: overlaps the mmio word at 0xFFC90000)"},
      {"microcode: {}\nmemory:\n  - {address: 0xFFD1EFFE, data: \"01020304\"}\n",
       "bad.yaml:3: memory[0]: expected a setting the platform accepts (memory at 0xFFD1EFFE: "
       "runs across the edge of the RAM or flash at 0xFFC8F000)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Parsing stands outside the try block: these texts have to load, and the refusal has to come
    // from Configure.
    const Scenario sc = ParseScenario(c.text, "bad.yaml");
    Platform p;
    try {
      Configure(sc, p);
      ADD_FAILURE() << "accepted";
    } catch (const ScenarioError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// --- The simulator's choice --------------------------------------------------------------

MicrocodePatchRecipe Patch(uint32_t signature, uint32_t flags, uint32_t revision) {
  MicrocodePatchRecipe s;
  s.signature = signature;
  s.flags = flags;
  s.revision = revision;
  s.data_size = 0x40;
  return s;
}

TEST(ChooseMicrocodePatch, FirstLaidPatchThatFitsOrWhyNone) {
  // Platform id 1 (flags bit 0x2), revision 0x20 loaded.
  const ProcessorIdentity cpu{0x806D1, 1, 0x20};
  const MicrocodePatchRecipe fits = Patch(0x806D1, 0x2, 0x20);
  // The header names another signature, so a fit can come only from the second table entry, whose
  // flags 0x3 include the platform bit 0x2.
  MicrocodePatchRecipe by_table = Patch(0x806C1, 0xFF, 0x21);
  by_table.extended = {{0x806A1, 0xFF}, {0x806D1, 0x3}};
  MicrocodePatchRecipe table_wrong_platform = by_table;
  // Names the right signature, but flags 0x1 lack bit 0x2, so the platform test fails on a table
  // entry instead of on the header.
  table_wrong_platform.extended = {{0x806D1, 0x1}};
  MicrocodePatchRecipe no_data = by_table;
  no_data.data_size = 0;  // no extended table then
  MicrocodePatchRecipe entry_outside = by_table;
  entry_outside.extended = {{0x806A1, 0xFF}, {0x806D1, 0x2}};
  // 144 bytes in total: (144 - 112 - 20) / 12 leaves one entry, and the matching second one is not
  // read.
  entry_outside.total_size = 48 + 0x40 + 20 + 12;  // room for the first entry only
  MicrocodePatchRecipe entry_uncounted = by_table;
  // Both entries are present and inside the total size; the count word alone hides the second.
  entry_uncounted.extended_count = 1;
  MicrocodePatchRecipe version2 = fits;
  version2.header_version = 2;
  MicrocodePatchRecipe too_long = fits;
  // Laid at offset 0x60, a patch claiming 0x90000 bytes would end 0x60 bytes past the area.
  too_long.total_size = kMicrocodeAreaSize;  // the header says more than the area holds

  struct Case {
    const char* name;
    std::vector<MicrocodePatchRecipe> patches;
    MicrocodeVerdict verdict;
    int named;  // the patch the choice names, -1 for none
    uint32_t flags = 0;
  };
  // Most rows change one property of a fitting patch. The rows with several patches check the
  // order: the first fit wins even over a higher revision, a fit after near misses is still found,
  // and of two patches that are equally near, the earlier is named.
  const Case cases[] = {
      {"HeaderFits", {fits}, MicrocodeVerdict::kChosen, 0, 0x2},
      {"ExtendedTableFits", {by_table}, MicrocodeVerdict::kChosen, 0, 0x3},
      {"NoPatchLaid", {}, MicrocodeVerdict::kNoPatchForSignature, -1},
      {"OtherSignature", {Patch(0x906A3, 0xFF, 0x99)}, MicrocodeVerdict::kNoPatchForSignature, -1},
      {"DataSizeZeroHasNoTable", {no_data}, MicrocodeVerdict::kNoPatchForSignature, -1},
      {"EntryOutsideTheTotalSize", {entry_outside}, MicrocodeVerdict::kNoPatchForSignature, -1},
      {"EntryBeyondTheCount", {entry_uncounted}, MicrocodeVerdict::kNoPatchForSignature, -1},
      {"HeaderVersionNotOne", {version2}, MicrocodeVerdict::kNoPatchForSignature, -1},
      {"PlatformIdMismatch",
       {Patch(0x806D1, 0x5, 0x30)},
       MicrocodeVerdict::kPlatformIdMismatch,
       0,
       0x5},
      {"TableEntryPlatformIdMismatch",
       {table_wrong_platform},
       MicrocodeVerdict::kPlatformIdMismatch,
       0,
       0x1},
      {"RevisionTooOld", {Patch(0x806D1, 0x2, 0x1F)}, MicrocodeVerdict::kRevisionTooOld, 0, 0x2},
      {"NegativeRevisionFits",
       {Patch(0x806D1, 0x2, 0x80000001)},
       MicrocodeVerdict::kChosen,
       0,
       0x2},
      {"FirstOfTwoFittingWins",
       {Patch(0x806D1, 0x2, 0x21), Patch(0x806D1, 0x2, 0x30)},
       MicrocodeVerdict::kChosen,
       0,
       0x2},
      {"LaterFitAfterNearMisses",
       {Patch(0x806D1, 0x1, 0x30), Patch(0x806D1, 0x2, 0x10), fits},
       MicrocodeVerdict::kChosen,
       2,
       0x2},
      {"NearestMissIsNamed",
       {Patch(0x806D1, 0x1, 0x30), Patch(0x806D1, 0x2, 0x10), Patch(0x806D1, 0x2, 0x11)},
       MicrocodeVerdict::kRevisionTooOld,
       1,
       0x2},
      {"PastTheEndOfTheArea", {too_long}, MicrocodeVerdict::kPastAreaEnd, 0, 0x2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> area(kMicrocodeAreaSize, 0xFF);
    std::vector<uint32_t> offsets;
    // Matches the default header length, 0x48 + 0x18.
    uint32_t offset = 0x60;
    for (const MicrocodePatchRecipe& recipe : c.patches) {
      const std::vector<uint8_t> bytes = MicrocodePatchBytes(recipe);
      // The copy is cut at the end of the area, because a recipe may claim more bytes than are
      // left.
      std::copy_n(bytes.begin(), std::min<size_t>(bytes.size(), area.size() - offset),
                  area.begin() + offset);
      offsets.push_back(offset);
      offset += static_cast<uint32_t>(bytes.size());
    }
    const MicrocodeChoice choice = ChooseMicrocodePatch(area, offsets, cpu);
    EXPECT_EQ(choice.verdict, c.verdict);
    // With no patch named, the address and the other fields have nothing to be compared with.
    if (c.named < 0) continue;
    const MicrocodePatchRecipe& named = c.patches[c.named];
    EXPECT_EQ(choice.address, kMicrocodeAreaBase + offsets[c.named]);
    EXPECT_EQ(choice.revision, named.revision);
    // A recipe without an explicit total size gets the length of the bytes built from it.
    EXPECT_EQ(choice.total_size,
              named.total_size.value_or(static_cast<uint32_t>(MicrocodePatchBytes(named).size())));
    EXPECT_EQ(choice.flags, c.flags);
  }
}

// The module's test of one patch and the simulator's reading of it, on many random
// patches laid in one area: a patch fits by the one exactly when it does by the other.
TEST(ChooseMicrocodePatch, AgreesWithTheModuleOnRandomPatches) {
  // The fixed seed makes a failure repeatable. The standard fixes the output of mt19937 but not
  // that of its distributions, so the values below are drawn with a plain `%`.
  std::mt19937 rng(0x5EED);
  // Picks one of the listed values; repeating a value raises its odds, so {1, 1, 1, 1, 2} gives
  // version 1 about four times in five.
  auto pick = [&](std::initializer_list<uint32_t> values) {
    return *(values.begin() + rng() % values.size());
  };
  int fits = 0, tested = 0;
  for (int batch = 0; batch < 10; ++batch) {
    // Braced initializers are evaluated from left to right, which keeps the order of the draws,
    // and so the patches, the same everywhere.
    const ProcessorIdentity cpu{pick({0x806D1, 0x806C1}), static_cast<uint32_t>(rng() % 8),
                                pick({0, 0x20, 0x2A, 0x80000005})};
    std::string text = "microcode:\n  patches:\n";
    for (int i = 0; i < 200; ++i) {
      MicrocodePatchRecipe recipe;
      recipe.header_version = pick({1, 1, 1, 1, 2});
      recipe.signature = pick({0x806D1, 0x806C1, 0x906A3});
      recipe.flags = static_cast<uint32_t>(rng() & 0xFF);
      // Values just below, at and just above the loaded revisions, plus two with bit 31 set,
      // exercise the edges of the revision rule.
      recipe.revision = pick({0, 0x1F, 0x20, 0x21, 0x2A, 0x30, 0x80000001, 0xFFFFFFFF});
      recipe.data_size = pick({0, 4, 0x20, 0x40});
      recipe.seed = static_cast<uint8_t>(rng());
      // Draws the number of entries once, from 0 to 3, and counts it down.
      for (uint32_t e = rng() % 4; e > 0; --e) {
        recipe.extended.push_back(
            {pick({0x806D1, 0x806C1, 0x806A1}), static_cast<uint32_t>(rng() & 0xFF)});
      }
      // A count from 0 to 5 may be lower or higher than the number of entries present, so both
      // limits of the table walk come into play.
      if (rng() % 4 == 0) recipe.extended_count = static_cast<uint32_t>(rng() % 6);
      std::vector<uint8_t> bytes = MicrocodePatchBytes(recipe);
      if (rng() % 5 == 0) {  // a total size that does not match what follows the data
        // Gives from 0 to 63 bytes after the data, often no whole number of words or too few for a
        // table header. The loop then stores the sum low byte first in the header's total size at
        // 0x20.
        const uint32_t total = 48 + recipe.data_size + static_cast<uint32_t>(rng() % 64);
        for (int k = 0; k < 4; ++k) bytes[0x20 + k] = static_cast<uint8_t>(total >> (8 * k));
      }
      text += "    - \"" + Hex(bytes) + "\"\n";
    }
    // Puts the platform id into bits 52:50, so that the module reads from the MSR the same id the
    // simulator is given directly.
    text += "cpu: {msr: {0x17: " + HexText(uint64_t{cpu.platform_id} << 50) + "}}\n";
    const Scenario sc = ParseScenario(text, "random.yaml");
    Platform p;
    Configure(sc, p);
    p.Boot();
    // Read once for the whole batch; the checks below read the patches and change nothing in the
    // area.
    std::vector<uint8_t> area = p.Peek(kMicrocodeAreaBase, kMicrocodeAreaSize);
    for (const uint32_t address : LaidMicrocodePatches(sc)) {
      const bool module = pei::IsMicrocodePatchForCpu(p.machine(), cpu.signature,
                                                      pei::PhysAddr{address}, cpu.revision);
      // A list with a single offset turns the choice into a yes or no for this patch; with the
      // full list it would stop at the first fit.
      const MicrocodeChoice sim = ChooseMicrocodePatch(area, {address - kMicrocodeAreaBase}, cpu);
      EXPECT_EQ(module, sim.verdict == MicrocodeVerdict::kChosen)
          << "patch at " << HexText(address) << ": " << HexBytes(p.Peek(address, 0x80));
      fits += module;
      ++tested;
    }
  }
  EXPECT_EQ(tested, 2000);
  EXPECT_GT(fits, 100);  // both answers occur often
  EXPECT_LT(fits, 1900);
}

// --- The report field and the summary line, from whole runs ----------------------------

struct MicrocodeRunOf {
  // The run has to come before the report and the summary, which both read the platform and the
  // outcome it leaves behind.
  explicit MicrocodeRunOf(const std::string& text) : scenario(ParseScenario(text, "mc.yaml")) {
    outcome = RunScenario(scenario, platform);
    report = BuildReport({scenario, platform, outcome});
    summary = BuildSummary({scenario, platform, outcome});
  }
  // The summary's microcode line, "" when there is none.
  std::string Line() const {
    const size_t at = summary.find("microcode: ");
    // The line is returned with its newline, so comparing it with an expected text also proves
    // that nothing follows on it.
    return at == std::string::npos ? "" : summary.substr(at, summary.find('\n', at) + 1 - at);
  }
  // The tests do not fix where the module puts its copy, so they take the address from the report.
  // Without a copy the `microcode` field is null and the lookup throws, which fails the test.
  std::string CopyAddress() const { return report.at("microcode").at("copy").at("address"); }

  Scenario scenario;
  Platform platform;
  RunOutcome outcome;
  Json report;
  std::string summary;
};

// Series A, platform id 1, revision 0x2A loaded, the CPU block update in mode 1.
std::string RunText(const std::string& area) {
  // MSR 0x17 has bit 50 set, which is platform id 1, so a fitting patch needs flag 0x2. The area
  // text goes last and has to consist of top-level keys.
  return "pch: A\n"
         "cpu:\n"
         "  signature: 0x806D1\n"
         "  msr: {0x17: 0x0004000000000000}\n"
         "  microcode_revision: 0x2A\n"
         "variables:\n"
         "  Setup: {bytes: {0x0A: 1}}\n"
         "events: [dispatch, policy-service]\n" +
         area;
}

// The patches as `microcode` lays them; a patch's bytes end with its data when its
// header claims more than the area holds.
std::string Area(const std::vector<MicrocodePatchRecipe>& patches) {
  std::string text = "microcode:\n  patches:\n";
  for (const MicrocodePatchRecipe& p : patches) {
    std::vector<uint8_t> bytes = MicrocodePatchBytes(p);
    // Half the area is 0x48000 bytes. A patch that claims the whole area is cut to header and data
    // while its total size stays as it was; the 0x20001-byte patch of a later test is below the
    // limit and laid whole.
    if (bytes.size() > kMicrocodeAreaSize / 2) bytes.resize(48 + p.data_size);
    text += "    - \"" + Hex(bytes) + "\"\n";
  }
  return text;
}

TEST(MicrocodeRun, ChosenPatchIsCopiedAndReported) {
  const MicrocodePatchRecipe fits = Patch(0x806D1, 0x2, 0x2C);
  const MicrocodeRunOf run(RunText(Area({Patch(0x806C1, 0xFF, 0x99), fits})));
  // The first patch takes 112 bytes, so the second starts at 0xFFC8F060 + 0x70 = 0xFFC8F0D0. The
  // first has the higher revision but names another signature, so it must be passed over.
  const uint32_t second = kFirstPatch + static_cast<uint32_t>(48 + 0x40);
  const Json expected = {{"address", HexText(second)},
                         {"revision", "0x2C"},
                         {"total_size", 48 + 0x40},
                         {"copy", {{"address", run.CopyAddress()}}}};
  // Comparing the whole object also catches a field that is missing or one too many.
  EXPECT_EQ(run.report.at("microcode"), expected);
  EXPECT_EQ(run.Line(), "microcode: patch at " + HexText(second) +
                            " chosen (revision 0x2C, 112 bytes), copied to " + run.CopyAddress() +
                            "\n");
}

// Each reason once, and what the report holds then.
TEST(MicrocodeRun, SummaryTellsWhyNoPatchWasChosen) {
  MicrocodePatchRecipe too_long = Patch(0x806D1, 0x2, 0x2C);
  // 0x90000 is the 589824 bytes of the expected line.
  too_long.total_size = kMicrocodeAreaSize;
  struct Case {
    const char* name;
    std::vector<MicrocodePatchRecipe> patches;
    std::string line;
  };
  // Each patch misses by one property: the signature, the platform bit (0x1 instead of 0x2), a
  // revision one below the loaded 0x2A, or the length.
  const Case cases[] = {
      {"NoPatchForTheSignature",
       {Patch(0x806C1, 0x2, 0x2C)},
       "microcode: no patch chosen: no patch for signature 0x806D1 (1 patch laid)\n"},
      {"PlatformIdMismatch",
       {Patch(0x806D1, 0x1, 0x2C)},
       "microcode: no patch chosen: platform id mismatch (platform id 1; the patch at 0xFFC8F060 "
       "for this signature has processor flags 0x1)\n"},
      {"RevisionTooOld",
       {Patch(0x806D1, 0x2, 0x29)},
       "microcode: no patch chosen: revision too old (the patch at 0xFFC8F060 has revision 0x29; "
       "0x2A is loaded)\n"},
      {"PastTheEndOfTheArea",
       {too_long},
       "microcode: no patch chosen: the patch at 0xFFC8F060 (589824 bytes) runs past the end of "
       "the microcode area\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MicrocodeRunOf run(RunText(Area(c.patches)));
    EXPECT_EQ(run.Line(), c.line);
    // The report's field describes a copy, so it is null in all four cases; the reason appears in
    // the summary line alone.
    EXPECT_TRUE(run.report.at("microcode").is_null());
  }
}

TEST(MicrocodeRun, PatchTooLargeToCopyIsChosenButNotCopied) {
  MicrocodePatchRecipe large = Patch(0x806D1, 0x2, 0x2C);
  // Header and data together make 0x20001 = 131073 bytes, one more than 128 KiB.
  large.data_size = 0x20001 - 48;
  const MicrocodeRunOf run(RunText(Area({large})));
  EXPECT_EQ(run.Line(),
            "microcode: patch at 0xFFC8F060 chosen (revision 0x2C, 131073 bytes); not copied: "
            "larger than 128 KiB\n");
  // The simulator still names the patch as chosen, yet without a copy the report has nothing to
  // hold.
  EXPECT_TRUE(run.report.at("microcode").is_null());
}

TEST(MicrocodeRun, WithoutTheUpdateTheModuleDidNotLook) {
  std::string text = RunText(Area({Patch(0x806D1, 0x2, 0x2C)}));
  // Clears the Setup byte that asks for the CPU block update. Both texts are seven characters
  // long, so nothing else in the scenario moves.
  text.replace(text.find("0x0A: 1"), 7, "0x0A: 0");
  const MicrocodeRunOf run(text);
  // The simulator's choice does not depend on the module, so the patch is still called chosen
  // although no address was published.
  EXPECT_EQ(run.Line(),
            "microcode: patch at 0xFFC8F060 chosen (revision 0x2C, 112 bytes); the module did not "
            "look for a patch\n");
  EXPECT_TRUE(run.report.at("microcode").is_null());
}

// An area written with `memory` has no laid patches: the copy is found by its bytes.
TEST(MicrocodeRun, CopyOfAnAreaWrittenAsMemoryIsFoundByItsBytes) {
  // 0x60 bytes of erased flash, so that the patch appended after them starts at offset 0x60.
  std::vector<uint8_t> area(0x60, 0xFF);
  // The length word has to agree with that start: 0x48 + 0x18 = 0x60. There is no `microcode` key
  // here to write it.
  area[0x30] = 0x48;
  area[0x31] = 0x00;
  const std::vector<uint8_t> patch = MicrocodePatchBytes(Patch(0x806D1, 0x2, 0x2C));
  area.insert(area.end(), patch.begin(), patch.end());
  const MicrocodeRunOf run(
      RunText("memory:\n  - {address: 0xFFC8F000, data: \"" + Hex(area) + "\"}\n"));
  EXPECT_EQ(run.report.at("microcode").at("address"), "0xFFC8F060");
  // The line does not say "chosen": with no laid patches the simulator has no candidates to choose
  // from, and it reports just what was copied.
  EXPECT_EQ(run.Line(),
            "microcode: the module copied the patch at 0xFFC8F060 (revision 0x2C, 112 "
            "bytes) to " +
                run.CopyAddress() + "\n");
}

// A copy whose bytes are in no patch of the area (here written by the test, with one
// byte changed) is reported without a flash address, and the summary says so.
TEST(MicrocodeRun, CopyThatMatchesNoPatchIsCalledOut) {
  const MicrocodePatchRecipe recipe = Patch(0x806D1, 0x2, 0x2C);
  const Scenario sc = ParseScenario(RunText(Area({recipe})), "mc.yaml");
  Platform p;
  Configure(sc, p);
  p.Boot();
  std::vector<uint8_t> bytes = MicrocodePatchBytes(recipe);
  // Offset 0x40 lies in the data, behind the 48-byte header, so the copy keeps a readable revision
  // and total size while its bytes match no place in flash.
  bytes[0x40] ^= 1;
  // Poke accepts plain memory alone, so the address has to lie in RAM.
  p.Poke(0x7F500000, bytes);
  constexpr pei::Guid kCpuSpace = {
      0xAC05BF33, 0x995A, 0x4ED4, {0xAA, 0xB8, 0xEF, 0x7A, 0xE8, 0x0F, 0x5C, 0xB0}};
  // Stands in for the module: setting token 5 is what makes the simulator see a copy at this
  // address.
  ASSERT_EQ(pei::PcdExSet64(p.machine(), kCpuSpace, 5, 0x7F500000), pei::EFI_SUCCESS);
  // Default-made, because the module's events are not run in this test.
  const RunOutcome outcome;
  // The flash address is null because no match was found; the revision and size come from the
  // copy's own header.
  const Json expected = {{"address", nullptr},
                         {"revision", "0x2C"},
                         {"total_size", 112},
                         {"copy", {{"address", "0x7F500000"}}}};
  EXPECT_EQ(BuildReport({sc, p, outcome}).at("microcode"), expected);
  const std::string summary = BuildSummary({sc, p, outcome});
  // Both halves are expected: the patch in flash still fits the processor, and the published copy
  // is called out as something else.
  EXPECT_NE(summary.find("microcode: patch at 0xFFC8F060 chosen (revision 0x2C, 112 bytes); but "
                         "the module copied bytes to 0x7F500000 that match no patch in the area\n"),
            std::string::npos)
      << summary;
}

}  // namespace
}  // namespace sim
