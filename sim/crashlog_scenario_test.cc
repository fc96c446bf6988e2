// Crash-log collection in whole runs: a `Setup` that cannot be read at dispatch sends
// the module through both collections, mailbox first, and the HOBs it leaves describe
// copies equal to the records the devices hold.
#include <gtest/gtest.h>

#include <string>

#include "sim/configure.h"
#include "sim/crashlog.h"
#include "sim/platform.h"
#include "sim/report.h"
#include "sim/scenario.h"

namespace sim {
namespace {

// Format 1 with the record table at 0x40 and sub-command 4 allowed; three regions.
const char* const kDevices =
    "mailbox:\n"
    "  discovery: 0x0040000000000025\n"
    "  busy_polls: 3\n"
    "  table: 0x40\n"
    "  records:\n"
    "    - {offset: 0x100, size: 0x100}\n"
    "    - {offset: 0x1000, size: 4100}\n"
    "crashlog:\n"
    "  clear_us: 15\n"
    "  regions:\n"
    "    - {offset: 0x8000, size: 64}\n"
    "    - {offset: 0x9000, size: 32}\n"
    "    - {offset: 0xA000, size: 16}\n"
    "events: [dispatch]\n";

struct CrashLogRun {
  explicit CrashLogRun(const std::string& text)
      : scenario(ParseScenario(text, "crashlog.yaml")), outcome(RunScenario(scenario, platform)) {
    report = BuildReport({scenario, platform, outcome});
  }
  Scenario scenario;
  Platform platform;
  RunOutcome outcome;
  Json report;
};

// Index of the first log entry matching `pred`, or the log size.
template <typename Pred>
size_t FirstEntry(const Platform& p, Pred pred) {
  const auto& entries = p.log().entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    if (pred(entries[i])) return i;
  }
  return entries.size();
}

TEST(CrashLogScenario, FailedSetupReadCollectsBothLogsMailboxFirst) {
  CrashLogRun run(std::string("pch: A\n") + kDevices);
  const Json& hobs = run.report["crashlog"];
  ASSERT_EQ(hobs.size(), 2u) << hobs.dump(2);

  EXPECT_EQ(hobs[0]["hob"], "mailbox");
  ASSERT_EQ(hobs[0]["entries"].size(), 2u);
  EXPECT_EQ(hobs[0]["entries"][0]["size"], 0x100);
  EXPECT_EQ(hobs[0]["entries"][1]["size"], 4100);

  EXPECT_EQ(hobs[1]["hob"], "capability");
  ASSERT_EQ(hobs[1]["entries"].size(), 3u);
  EXPECT_EQ(hobs[1]["entries"][0]["size"], 64);
  EXPECT_EQ(hobs[1]["entries"][1]["size"], 16) << "region 3 before region 2";
  EXPECT_EQ(hobs[1]["entries"][2]["size"], 32);
  for (const Json& hob : hobs) {
    for (const Json& entry : hob["entries"]) EXPECT_TRUE(entry["equals_record"]) << entry.dump();
  }

  // Only discovery: sub-command 4 needs a Setup that reads, and bit 7 is clear.
  const CrashLogModels models = FindCrashLog(run.platform);
  ASSERT_EQ(models.mailbox->commands().size(), 1u);
  EXPECT_EQ(models.mailbox->commands()[0].sub_command, 1);

  const size_t mailbox = FirstEntry(run.platform, [](const LogEntry& e) {
    return std::string(e.type) == "mmio_write" && e.Text("device") == "mailbox";
  });
  const size_t capability = FirstEntry(run.platform, [](const LogEntry& e) {
    return std::string(e.type) == "pci_read" && e.Text("function") == "0:10.0";
  });
  ASSERT_LT(capability, run.platform.log().entries().size()) << "no read of 0:10.0 logged";
  EXPECT_LT(mailbox, capability);

  // Both windows are closed again: BARs 0 and decode off.
  for (const PciLocation l : {kMailboxCrashLogLocation, kCapabilityCrashLogLocation}) {
    PciFunction* f = run.platform.FindPciFunction(l);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->config().Peek(0x10, pei::Width::k32), 0u) << l.ToString();
    EXPECT_EQ(f->config().Peek(0x04, pei::Width::k16) & 0x3, 0u) << l.ToString();
  }
}

TEST(CrashLogScenario, ReportNamesACopyThatDiffersFromItsRecord) {
  CrashLogRun run(std::string("pch: A\n") + kDevices);
  const Json& hobs = run.report["crashlog"];
  ASSERT_EQ(hobs.size(), 2u);
  const uint32_t copy = static_cast<uint32_t>(
      std::stoul(hobs[1]["entries"][1]["address"].get<std::string>(), nullptr, 16));
  run.platform.Poke(copy + 12, {0x5A});  // last byte but three of region 3's copy
  const Json again = BuildReport({run.scenario, run.platform, run.outcome});
  EXPECT_FALSE(again["crashlog"][1]["entries"][1]["equals_record"]);
  EXPECT_TRUE(again["crashlog"][1]["entries"][0]["equals_record"]);
  EXPECT_TRUE(again["crashlog"][0]["entries"][0]["equals_record"]);
}

TEST(CrashLogScenario, ReadableSetupCollectsNothing) {
  CrashLogRun run(std::string("pch: A\nvariables:\n  Setup: {size: 0x979}\n") + kDevices);
  EXPECT_TRUE(run.report["crashlog"].empty());
  EXPECT_TRUE(FindCrashLog(run.platform).mailbox->commands().empty());
}

TEST(CrashLogScenario, SetupByteSendsTheFollowUpOnlyWhenSetupReadsLater) {
  // The first Setup read (at dispatch) fails; the collection's own read succeeds.
  CrashLogRun run(std::string("pch: A\n"
                              "variables:\n  Setup: {size: 0x979, bytes: {0x8F0: 1}}\n"
                              "faults:\n  variables:\n    Setup: {status: 0x8000000E, nth: 1}\n") +
                  kDevices);
  const auto& commands = FindCrashLog(run.platform).mailbox->commands();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[1].sub_command, 4);
}

// A record table claiming 0xFFFFFFFF records with one valid record: one pool call per
// descriptor inside the 128 KiB window (32751 for the table at 0x40), not one per
// claimed record until the pool runs out, and the valid record is still described.
TEST(CrashLogScenario, RecordCountFromTheDeviceIsBoundedByTheWindow) {
  const Scenario scenario = ParseScenario(
      "pch: A\n"
      "mailbox:\n"
      "  discovery: 0x0040000000000025\n"
      "  table: 0x40\n"
      "  records: [{offset: 0x1000, size: 16}]\n"
      "  memory: [{offset: 0x40, data: \"FF FF FF FF\"}]\n"
      "events: [dispatch]\n",
      "crashlog.yaml");
  Platform platform;
  RunScenario(scenario, platform);
  size_t pool_calls = 0;
  for (const LogEntry& e : platform.log().entries()) {
    if (std::string(e.type) == "pool_allocate") ++pool_calls;
  }
  EXPECT_EQ(pool_calls, 32751u);
  const Json hobs = CrashLogReport(platform);
  ASSERT_EQ(hobs.size(), 1u) << hobs.dump(2);
  ASSERT_EQ(hobs[0]["entries"].size(), 1u);
  EXPECT_EQ(hobs[0]["entries"][0]["size"], 16);
  EXPECT_TRUE(hobs[0]["entries"][0]["equals_record"]);
}

TEST(CrashLogScenario, NoDevicesMeansNoHobsAndOneDiscovery) {
  CrashLogRun run("pch: A\nevents: [dispatch]\n");
  EXPECT_TRUE(run.report["crashlog"].empty());
  EXPECT_EQ(FindCrashLog(run.platform).mailbox->commands().size(), 1u);
}

}  // namespace
}  // namespace sim
