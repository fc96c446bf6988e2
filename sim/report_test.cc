/*
 * Checks the run report from its smallest pieces up to whole runs. The first tests feed block
 * snapshots, numbers and log entries straight to the formatting functions. The `ReportOf` tests
 * then run a scenario text and examine the JSON report or the text summary built from the same
 * scenario, platform and outcome. The `Configure` tests at the end cover set-up: a refused setting
 * has to name the line and key of the scenario, and an accepted one has to reach the device model.
 */
#include "sim/report.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "module/platform/pei_access.h"
#include "module/startup/entry.h"
#include "testing/report_entry.h"

namespace sim {
namespace {

using Bytes = std::vector<uint8_t>;

// --- Field changes between two snapshots of a block -------------------------------------

struct DiffCase {
  const char* name;
  // The two snapshots may differ in length; the bytes only one of them has are described against
  // "(none)".
  Bytes before, after;
  std::vector<std::string> described;
};

class BlockDiff : public testing::TestWithParam<DiffCase> {};

// Compares the whole list, so an extra, missing or reordered change fails as well as a wrong text.
TEST_P(BlockDiff, DescribesEachChangedRun) {
  std::vector<std::string> described;
  for (const FieldChange& c : DiffBlock(GetParam().before, GetParam().after)) {
    described.push_back(DescribeChange(c));
  }
  EXPECT_EQ(described, GetParam().described);
}

// Neighbouring changed bytes form one run, and an unchanged byte ends it. Runs of 1, 2, 4 or 8
// bytes present on both sides read as little-endian numbers: 01 02 03 04 becomes 0x04030201. Other
// lengths stay in memory order, as do bytes that only one snapshot has, so the two bytes of
// BlockGrew show as 0506 and not as a 16-bit number. A run of 20 bytes shows its first 16, which
// is 32 digits, and then "...".
INSTANTIATE_TEST_SUITE_P(
    Report, BlockDiff,
    testing::Values(
        DiffCase{"Unchanged", Bytes(32, 7), Bytes(32, 7), {}},
        DiffCase{"OneByte", Bytes{0, 0, 0, 0}, Bytes{0, 0, 2, 0}, {"0x0002  8-bit  0x00 -> 0x02"}},
        DiffCase{"WordIsLittleEndian",
                 Bytes{0, 0, 0, 0},
                 Bytes{0x34, 0x12, 0, 0},
                 {"0x0000  16-bit  0x0000 -> 0x1234"}},
        DiffCase{"DwordAndQword",
                 Bytes(16, 0),
                 Bytes{1, 2, 3, 4, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 0x80},
                 {"0x0000  32-bit  0x00000000 -> 0x04030201",
                  "0x0008  64-bit  0x0000000000000000 -> 0x8001010101010101"}},
        DiffCase{"SeparateRuns",
                 Bytes{0, 0, 0, 0, 0},
                 Bytes{1, 0, 0, 0, 0xFF},
                 {"0x0000  8-bit  0x00 -> 0x01", "0x0004  8-bit  0x00 -> 0xFF"}},
        DiffCase{"OddRunShownAsBytes",
                 Bytes{0, 0, 0, 9},
                 Bytes{1, 2, 3, 9},
                 {"0x0000  3 bytes  000000 -> 010203"}},
        DiffCase{"LongRunShortened",
                 Bytes(20, 0),
                 Bytes(20, 0xAB),
                 {"0x0000  20 bytes  00000000000000000000000000000000... -> "
                  "ABABABABABABABABABABABABABABABAB..."}},
        DiffCase{"BlockGrew", Bytes{1}, Bytes{1, 5, 6}, {"0x0001  2 bytes  (none) -> 0506"}},
        DiffCase{"BlockShrank", Bytes{1, 5}, Bytes{1}, {"0x0001  1 byte  05 -> (none)"}}),
    [](const testing::TestParamInfo<DiffCase>& info) { return std::string(info.param.name); });

// `HexText` drops leading zeros but keeps one digit for 0. `HexBytes` writes two digits for each
// byte without a prefix, so 0x0F gives "0F" and no bytes give an empty string.
TEST(ReportHex, NumbersAndBytes) {
  EXPECT_EQ(HexText(0), "0x0");
  EXPECT_EQ(HexText(0x8000000E), "0x8000000E");
  EXPECT_EQ(HexText(UINT64_MAX), "0xFFFFFFFFFFFFFFFF");
  EXPECT_EQ(HexBytes({}), "");
  EXPECT_EQ(HexBytes({0x00, 0x0F, 0xA5, 0xFF}), "000FA5FF");
}

// Hex fields become strings, decimal ones JSON numbers, and booleans stay booleans.
TEST(ReportLog, EntryFieldsKeepTheirKinds) {
  EventLog log;
  log.Add("hob_create")
      .Hex("type", 4)
      .Dec("length", 40)
      .Text("name", "Setup")
      .Bool("injected", true);
  // The entry's own type stays "type"; its HOB type field must not overwrite it.
  EXPECT_EQ(LogEntryJson(log.entries()[0]), Json({{"type", "hob_create"},
                                                  {"hob_type", "0x4"},
                                                  {"length", 40},
                                                  {"name", "Setup"},
                                                  {"injected", true}}));
}

TEST(ReportLog, AFieldGivenTwiceIsOneMemberWithTheLastValue) {
  EventLog log;
  // Two kinds of clash: `a` is simply given twice, while `type` is renamed to `x_type` after the
  // entry's own type and then meets a field already called that. The later 4 replaces the renamed
  // `true`.
  log.Add("x").Hex("a", 1).Dec("b", 2).Hex("a", 3).Bool("type", true).Dec("x_type", 4);
  std::string text;
  JsonWriter w(text);
  WriteLogEntry(w, log.entries()[0]);
  const Json want = {{"type", "x"}, {"a", "0x3"}, {"b", 2}, {"x_type", 4}};
  // Comparing text rather than parsed JSON matters here: parsing could fold a repeated member into
  // one and hide it. It also ties the writer to the layout of a dump with an indent of 2.
  EXPECT_EQ(text, want.dump(2));
}

// --- Whole reports of small scenarios ----------------------------------------------------

constexpr const char* kBlockGuid = "{11111111-2222-3333-4444-555555555555}";

// A run without the module (no events) shows the platform's set-up as the report sees it.
class ReportOf : public testing::Test {
 protected:
  // Has to come before `Report` or `Summary`, which both dereference `scenario`.
  void Run(const std::string& text) {
    scenario = std::make_unique<Scenario>(ParseScenario(text, "t.yaml"));
    outcome = RunScenario(*scenario, platform);
  }
  // Built anew at each call from the platform as it is then, so a test can change memory or make
  // requests after `Run` and see the effect.
  Json Report() const { return BuildReport({*scenario, platform, outcome}); }
  std::string Summary() const { return BuildSummary({*scenario, platform, outcome}); }

  std::unique_ptr<Scenario> scenario;
  Platform platform;
  RunOutcome outcome;
};

TEST_F(ReportOf, PoliciesAreWholeBlocksInTableOrder) {
  Run(std::string("policies:\n  SiliconPolicy:\n") + "    - {guid: \"" + kBlockGuid +
      "\", size: 0x20, data: \"AA\"}\n" +
      "    - {guid: \"{66666666-2222-3333-4444-555555555555}\", size: 28}\n" +
      "  PreMemoryPolicy: null\nevents: []\n");
  const Json r = Report();
  // A policy given as null stays null in the report and does not turn into an empty list.
  ASSERT_TRUE(r["policies"]["PreMemoryPolicy"].is_null());
  const Json& blocks = r["policies"]["SiliconPolicy"];
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0]["guid"], kBlockGuid);
  EXPECT_EQ(blocks[0]["size"], 0x20);
  // Header included: the given first byte, the size at 0x02 and the GUID at 0x08.
  const std::string data = blocks[0]["data"];
  // Two digits stand for each byte, so byte offset n is found at position 2n: the size at 0x02
  // starts at 4 and the GUID at 0x08 starts at 16.
  ASSERT_EQ(data.size(), 2u * 0x20);
  EXPECT_EQ(data.substr(0, 2), "AA");
  // The 16-bit size 0x0020 is stored low byte first, hence "2000".
  EXPECT_EQ(data.substr(4, 4), "2000");
  EXPECT_EQ(data.substr(16, 32),
            "1111111122223333"
            "4444555555555555");
  // Position 56 is byte 0x1C; the four bytes from there to the end were not given and are zero.
  EXPECT_EQ(data.substr(56), std::string(8, '0'));
  EXPECT_EQ(blocks[1]["guid"], "{66666666-2222-3333-4444-555555555555}");
  EXPECT_EQ(blocks[1]["size"], 28);
}

TEST_F(ReportOf, GivenStateAppearsInItsSections) {
  Run(std::string("pcd: {0x23: 5, 0x4B: true}\n") + "pcd_ex: {\"" + kBlockGuid +
      "\": {0x1001E: 0xFF}}\n" + "hobs: [{guid: \"" + kBlockGuid + "\", data: \"0102\"}]\n" +
      "cmos: {0x10: 0x05, 0x11: 0}\n" + "events: []\n");
  const Json r = Report();

  const Json& pcd = r["pcd"];
  ASSERT_EQ(pcd.size(), 2u);
  // With no events the module never ran, so both PCDs come from the scenario and neither counts as
  // set.
  for (const Json& p : pcd) {
    EXPECT_TRUE(p["given"].get<bool>());
    EXPECT_FALSE(p["set"].get<bool>());
  }
  // A missing `value` member falls back to null, which fails the comparison instead of throwing.
  EXPECT_EQ(pei::testing::ReportEntry(pcd, "token", "0x23").value("value", Json()), "0x5");
  // A boolean PCD is reported as a JSON boolean, while the numeric one above is a hex string.
  EXPECT_EQ(pei::testing::ReportEntry(pcd, "token", "0x4B").value("value", Json()), true);
  ASSERT_EQ(r["pcd_ex"].size(), 1u);
  EXPECT_EQ(r["pcd_ex"][0]["space"], kBlockGuid);
  EXPECT_EQ(r["pcd_ex"][0]["token"], "0x1001E");
  EXPECT_EQ(r["pcd_ex"][0]["value"], "0xFF");

  // PHIT first, the given GUID HOB, the end of the list last.
  const Json& hobs = r["hobs"];
  // Guards the `front` and `back` calls below, and leaves room for HOBs the platform adds by
  // itself.
  ASSERT_GE(hobs.size(), 3u);
  EXPECT_EQ(hobs.front()["type"], "0x1");
  EXPECT_TRUE(hobs.front()["guid"].is_null());
  EXPECT_EQ(hobs.back()["type"], "0xFFFF");
  bool found = false;
  for (const Json& h : hobs) {
    if (h["guid"] == kBlockGuid) {
      found = true;
      EXPECT_EQ(h["type"], "0x4");
      EXPECT_EQ(h["data"], "0102");
    }
  }
  EXPECT_TRUE(found);

  // Given CMOS bytes show even when zero.
  EXPECT_EQ(r["cmos"], Json({{"0x10", "0x5"}, {"0x11", "0x0"}}));
  EXPECT_EQ(r["trace"], Json::array());
  EXPECT_EQ(r["results"], Json::array());
  EXPECT_TRUE(r["reset"].is_null());
  for (const Json& e : r["log"]) EXPECT_TRUE(e.contains("type")) << e.dump();
}

// Megabytes of reserved memory show their size and their first 64 KiB only.
TEST_F(ReportOf, LargeAllocationsShowTheirFirst64KiB) {
  Run("variables:\n  Setup: {bytes: {0x0A: 1}}\n  SaSetup: {bytes: {0x8E: 1, 0x8F: 1}}\n"
      "events: [dispatch, policy-service]\n");
  const Json r = Report();
  const Json* trace_memory = nullptr;
  for (const Json& a : r["allocations"]) {
    // Recognised by its size alone, 0x100000 bytes or 1 MiB; the setup bytes in the scenario are
    // there to make the module allocate it.
    if (a["size"] == 0x100000) trace_memory = &a;
  }
  ASSERT_NE(trace_memory, nullptr) << r["allocations"].dump();
  const std::string data = (*trace_memory)["data"];
  // 0x10000 bytes at two digits each, although the allocation is sixteen times as large.
  EXPECT_EQ(data.size(), 2u * 0x10000);
  EXPECT_EQ(data.substr(0, 8), "AFAFAFAF");  // fresh pages hold the fill
  EXPECT_EQ((*trace_memory)["data_truncated"], true);
  for (const Json& a : r["allocations"]) {
    // The limit is inclusive: an allocation of exactly 64 KiB is shown whole, and `data_truncated`
    // is then absent rather than false.
    if (a["size"] <= 0x10000) {
      EXPECT_EQ(a["data"].get<std::string>().size(), 2 * a["size"].get<size_t>());
      EXPECT_FALSE(a.contains("data_truncated"));
    }
  }
}

TEST_F(ReportOf, ResultsListEachEventWithItsHandlers) {
  Run("events: [dispatch, patch-target]\n");
  const Json results = Report()["results"];
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["event"], "dispatch");
  // Only a lower bound, since dispatch may run further handlers after the entry point.
  ASSERT_GE(results[0]["handlers"].size(), 1u);
  EXPECT_EQ(results[0]["handlers"][0]["handler"], pei::kModuleEntryPointName);
  for (const Json& r : results) {
    for (const Json& h : r["handlers"]) {
      const std::string status = h["status"];
      // `rfind` with position 0 can match only at the start, which makes this a prefix test. The
      // next check starts at index 2, past the prefix, and accepts upper-case digits only.
      EXPECT_EQ(status.rfind("0x", 0), 0u) << status;
      EXPECT_EQ(status.find_first_not_of("0123456789ABCDEF", 2), std::string::npos) << status;
    }
  }
  EXPECT_EQ(results[1]["event"], "patch-target");
}

// A reset request from another module: the end-of-PEI handler resets the platform with
// the request's data, and the events after it do not run.
TEST_F(ReportOf, ResetEndsTheRun) {
  // The first four bytes, 03000000, are the reset type 3 in little-endian order. The 36 bytes
  // after them, 0x00 to 0x23, are the reset data the report has to show.
  Run("hobs:\n"
      "  - guid: \"{EA0597FF-8858-41CA-BBC1-FE18FCD28E22}\"\n"
      "    data: \"03000000 "
      "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F20212223\"\n"
      "events: [dispatch, end-of-pei, policy-service, patch-target]\n");
  const Json r = Report();
  ASSERT_FALSE(r["reset"].is_null());
  EXPECT_EQ(r["reset"]["type"], "0x3");
  EXPECT_EQ(r["reset"]["data_size"], 36);
  EXPECT_EQ(r["reset"]["data"],
            "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F20212223");
  // Four events were asked for, but the run ends inside the second. The report lists only those
  // that ran, while the summary still names the other two as not run.
  ASSERT_EQ(r["results"].size(), 2u);
  EXPECT_EQ(r["results"][1]["event"], "end-of-pei");
  const std::string summary = Summary();
  EXPECT_NE(summary.find("  policy-service\n    (not run: the run had ended)\n"
                         "  patch-target\n    (not run: the run had ended)\n"
                         "reset: ResetSystem2 type 0x3, status 0x0\n"),
            std::string::npos)
      << summary;
}

TEST_F(ReportOf, SummaryNamesChangedFieldsPerBlock) {
  Run(std::string("policies:\n  SiliconPolicy:\n    - {guid: \"") + kBlockGuid +
      "\", size: 0x20}\n" + "events: []\n");
  // Stand in for a block update: change two fields of the block after the boot.
  const PolicyTableView table = platform.PolicyTable(PolicyKind::kSiliconPolicy);
  ASSERT_EQ(table.blocks.size(), 1u);
  // Writes 0x1C and 0x1D, and the next call writes 0x1F. Byte 0x1E stays 0 and parts them, so the
  // summary counts two changes, one of 16 bits and one of 8.
  platform.Poke(table.blocks[0].address + 0x1C, {0x34, 0x12});
  platform.Poke(table.blocks[0].address + 0x1F, {0x01});
  const std::string summary = Summary();
  EXPECT_NE(summary.find(std::string("SiliconPolicy ") + kBlockGuid +
                         ": 2 changes\n"
                         "    0x001C  16-bit  0x0000 -> 0x1234\n"
                         "    0x001F  8-bit  0x00 -> 0x01\n"),
            std::string::npos)
      << summary;
}

// The first HOB built takes the place of the end-of-list HOB at boot; it still counts.
TEST_F(ReportOf, SummaryCountsEveryHobBuiltDuringTheRun) {
  Run(std::string("hobs: [{guid: \"") + kBlockGuid + "\", data: \"01\"}]\nevents: [dispatch]\n");
  const size_t built = platform.Hobs().size() - outcome.initial_hobs.size();
  // If dispatch built no HOB, the count below would be 0 and the case of the replaced end HOB
  // would go untested.
  ASSERT_GT(built, 0u);
  const std::string summary = Summary();
  EXPECT_NE(summary.find("HOBs built: " + std::to_string(built) + "\n"), std::string::npos)
      << summary;
}

TEST_F(ReportOf, SummaryWithNothingChanged) {
  Run("events: []\n");
  const std::string summary = Summary();
  EXPECT_NE(summary.find("config blocks changed:\n  (none)\n"), std::string::npos) << summary;
  EXPECT_NE(summary.find("PPIs installed by the module: 0\n"), std::string::npos) << summary;
}

TEST_F(ReportOf, SummarySaysWhenAPoolRequestWasRefusedForTheHobLimit) {
  Run("events: []\n");
  // 0x10000 is just 0x10 above the limit of 0xFFF0. Both requests go straight to the machine after
  // the run, and the second, larger one shows that the summary keeps the maximum along with the
  // count.
  EXPECT_TRUE(pei::AllocatePool(platform.machine(), 0x10000).IsNull());
  EXPECT_TRUE(pei::AllocatePool(platform.machine(), 0x7E9000).IsNull());
  const std::string summary = Summary();
  EXPECT_NE(summary.find("pool requests refused: 2, above the 0xFFF0 bytes one memory-pool HOB "
                         "holds (largest 0x7E9000 bytes)\n"),
            std::string::npos)
      << summary;
}

TEST_F(ReportOf, ACoreServingLargePoolsRefusesNoneOfThem) {
  Run("pool: {hob_limit: false}\nevents: []\n");
  // The same size is refused in the test above; with the limit off it succeeds and the summary has
  // no line about refusals.
  EXPECT_FALSE(pei::AllocatePool(platform.machine(), 0x7E9000).IsNull());
  EXPECT_EQ(Summary().find("pool requests refused"), std::string::npos);
}

TEST(Configure, PeiMemoryThatMeetsAWindowIsRefusedAtItsKey) {
  const Scenario sc = ParseScenario("pch: A\nmemory_map:\n  pei_base: 0x80000000\n", "t.yaml");
  Platform platform;
  try {
    Configure(sc, platform);
    // Reached only when `Configure` returns without throwing.
    FAIL() << "accepted";
  } catch (const ScenarioError& e) {
    // The line is that of `pei_base`, the third of the text, while the key is the section that
    // holds it.
    EXPECT_EQ(e.line(), 3);
    EXPECT_EQ(e.key(), "memory_map");
    EXPECT_NE(e.expected().find("overlaps the PCI configuration windows"), std::string::npos)
        << e.what();
  }
}

// --- Set-up refusals name the scenario entry ---------------------------------------------

TEST(Configure, PlatformRefusalNamesTheEntry) {
  // 0xC0000000 is the PCI configuration window, never plain memory.
  const Scenario sc = ParseScenario(
      "pch: A\nmemory:\n  - {address: 0xFFB00000, data: \"00\"}\n  - {address: 0xC0000000, data: "
      "\"01\"}\n",
      "t.yaml");
  Platform platform;
  try {
    Configure(sc, platform);
    FAIL() << "accepted";
  } catch (const ScenarioError& e) {
    EXPECT_EQ(e.line(), 4);
    EXPECT_EQ(e.key(), "memory[1]");
    // Only the start is compared, so the reason given inside the parentheses may be reworded
    // freely.
    EXPECT_EQ(e.expected().rfind("expected a setting the platform accepts (", 0), 0u) << e.what();
  }
}

TEST(Configure, SidebandNeedsAPch) {
  // No `pch` key is given, and `sideband` sits on the first line, which is the one the error must
  // name.
  const Scenario sc = ParseScenario("sideband: {busy_polls: 3}\n", "t.yaml");
  Platform platform;
  try {
    Configure(sc, platform);
    FAIL() << "accepted";
  } catch (const ScenarioError& e) {
    EXPECT_EQ(e.line(), 1);
    EXPECT_EQ(e.key(), "sideband");
  }
}

TEST(Configure, SidebandSettingsReachTheBridge) {
  const Scenario sc =
      ParseScenario("pch: B\nsideband: {busy_polls: 3, response: {0x6E: 2}}\n", "t.yaml");
  Platform platform;
  Configure(sc, platform);
  // An assertion rather than an expectation, because the checks below dereference the pointer.
  ASSERT_NE(platform.sideband(), nullptr);
  EXPECT_EQ(platform.sideband()->config().busy_polls, 3u);
  // `at` throws when register 0x6E has no response, so a setting lost on the way cannot pass as a
  // default value.
  EXPECT_EQ(platform.sideband()->config().response.at(0x6E), 2);
}

}  // namespace
}  // namespace sim
