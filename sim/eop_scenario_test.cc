// Whole runs of the module on the simulated platform for the entry-time steps and
// notification handlers that end up in the report: trace messages, the patch-target
// PPI, the dispatch notification and the end-of-PEI handlers.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "module/endofpei/end_of_pei.h"
#include "module/notify/ppi_notify.h"
#include "sim/configure.h"
#include "sim/platform.h"
#include "sim/report.h"
#include "sim/scenario.h"
#include "testing/report_entry.h"

namespace sim {
namespace {

// Runs a scenario to its end in the constructor and keeps the report, so the accessors only look
// up finished results. References from report() and platform() are valid only as long as this
// object.
class ScenarioRun {
 public:
  explicit ScenarioRun(const std::string& text)
      : scenario_(ParseScenario(text, "t.yaml")), outcome_(RunScenario(scenario_, platform_)) {
    // The report is built in the body, after the run has filled both the platform and the outcome.
    report_ = BuildReport({scenario_, platform_, outcome_});
  }
  const Json& report() const { return report_; }
  Platform& platform() { return platform_; }

  // Status of the first run of `handler` in event number `event` (from 0).
  std::string Status(size_t event, const std::string& handler) const {
    // at() throws when the run recorded fewer events, so a missing event fails the test instead of
    // passing for a handler that did not run.
    for (const Json& h : report_["results"].at(event)["handlers"]) {
      if (h["handler"] == handler) return h["status"];
    }
    return "not run";
  }
  // Value of a PCD the module wrote; "unset" when it did not write it.
  std::string Pcd(uint32_t token) const {
    for (const Json& p : report_["pcd"]) {
      // An entry without a "set" field counts as not written.
      if (p["token"] == HexText(token) && p.value("set", false)) {
        // Strings come back without JSON quotes and other values as their JSON text, so a boolean
        // PCD compares equal to "true".
        return p["value"].is_string() ? p["value"].get<std::string>() : p["value"].dump();
      }
    }
    return "unset";
  }

 private:
  // Declaration order matters: members are initialized in this order, and outcome_ is produced by
  // running scenario_ on platform_, so both must exist before it.
  Scenario scenario_;
  Platform platform_;
  RunOutcome outcome_;
  Json report_;
};

// The trailing newline lets further top-level scenario keys be appended directly.
constexpr const char* kTraceOn = "mmio: {0xFE100000: 0, 0xFE1000E8: 0x05}\n";

TEST(TraceScenario, PostCodesAndTheirMessages) {
  ScenarioRun run(std::string(kTraceOn) + "events: [dispatch]\n");
  const Json& trace = run.report()["trace"];
  ASSERT_EQ(trace.size(), 2u) << trace.dump(2);
  EXPECT_EQ(trace[0]["text"], "POSTCODE=<00009600>\n");
  EXPECT_EQ(trace[1]["text"], "POSTCODE=<0000967F>\n");
  for (const Json& m : trace) {
    // Report numbers drop leading zeros, so the header 0x01FF0242 appears as 0x1FF0242.
    EXPECT_EQ(m["header"], "0x1FF0242");
    EXPECT_EQ(m["guid"], "{314EE04C-1106-4DC6-ACBC-CF19C0DBC5CC}");
    // The length equals the character count of the text: 9 for "POSTCODE=", 8 digits, 2 brackets
    // and the newline make 20.
    EXPECT_EQ(m["length"], 20);
    EXPECT_EQ(m["complete"], true);
    EXPECT_FALSE(m.contains("errors")) << m.dump();
  }
  const Json& port80 = run.report()["port80"];
  // Other codes may lie between the two, so only the first and last writes are compared.
  ASSERT_GE(port80.size(), 2u);
  EXPECT_EQ(port80.front()["value"], "0x9600");
  EXPECT_EQ(port80.back()["value"], "0x967F");
}

TEST(TraceScenario, GateClosedOrHubAbsentSendsNothing) {
  // The first word is the same as in kTraceOn; 0x03 in place of 0x05 in the second is what closes
  // the gate. The run after it lists neither word.
  EXPECT_TRUE(ScenarioRun("mmio: {0xFE100000: 0, 0xFE1000E8: 0x03}\nevents: [dispatch]\n")
                  .report()["trace"]
                  .empty());
  EXPECT_TRUE(ScenarioRun("events: [dispatch]\n").report()["trace"].empty());
}

TEST(TraceScenario, ReferenceRunShowsBothPostCodeMessages) {
  const Scenario sc = ParseScenario(ReferenceScenarioText(), kReferenceScenarioName);
  Platform p;
  const RunOutcome out = RunScenario(sc, p);
  const Json report = BuildReport({sc, p, out});
  std::vector<std::string> texts;
  for (const Json& m : report["trace"]) texts.push_back(m["text"]);
  // At least two messages are required so that front and back cannot be the same one.
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts.front(), "POSTCODE=<00009600>\n");
  EXPECT_EQ(texts.back(), "POSTCODE=<0000967F>\n");
}

TEST(TpmScenario, DetectionFillsTheTpmPcds) {
  // The TPM PCDs start out undetermined (0xFF), as the platform's defaults leave them.
  const std::string unset =
      "pcd_ex:\n  \"{0D3FB176-9569-4D51-A3EF-7D61C64FEABA}\": {0x1001E: 0xFF, 0x1001F: 0xFF}\n"
      "events: [dispatch]\n";
  ScenarioRun crb("tpm: {access: 0xA1, interface_id: 0x4211}\n" + unset);
  const Json& pcd_ex = crb.report()["pcd_ex"];
  std::map<std::string, std::string> set;
  for (const Json& p : pcd_ex) {
    // Only PCDs the module wrote are collected. A token missing from the map yields an empty
    // string below, which fails the comparison.
    if (p.value("set", false)) set[p["token"]] = p["value"];
  }
  EXPECT_EQ(set["0x1001E"], "0x2");
  EXPECT_EQ(set["0x1001F"], "0x1");
  ScenarioRun none(unset);
  // With no tpm key the interface type is still written, as 0x3, while the second PCD is left
  // alone.
  const Json& type = pei::testing::ReportEntry(none.report()["pcd_ex"], "token", "0x1001E");
  EXPECT_TRUE(type.value("set", false));
  EXPECT_EQ(type.value("value", ""), "0x3");
  const Json& bypass = pei::testing::ReportEntry(none.report()["pcd_ex"], "token", "0x1001F");
  // The default is true so that an entry lacking the "set" field fails here rather than passing as
  // unwritten.
  EXPECT_FALSE(bypass.value("set", true));
}

TEST(NotifyScenario, PatchTargetInstalledTwicePatchesInstanceZeroEachTime) {
  // Event 0 is the dispatch, so the two installs are events 1 and 2.
  ScenarioRun run("events: [dispatch, patch-target, patch-target]\n");
  EXPECT_EQ(run.Status(1, "PpiPatchHandler"), "0x0");
  EXPECT_EQ(run.Status(2, "PpiPatchHandler"), "0x0");
  // The owner calls instance 0's service after each install: the declining service.
  EXPECT_EQ(run.Status(1, "DecliningService"), "0x80000003");
  EXPECT_EQ(run.Status(2, "DecliningService"), "0x80000003");
  std::vector<uint32_t> interfaces;
  for (const PpiView& ppi : run.platform().Ppis()) {
    if (ppi.guid == pei::kPatchTargetPpiGuid) interfaces.push_back(ppi.interface);
  }
  ASSERT_EQ(interfaces.size(), 2u);
  Platform& p = run.platform();
  // Instance 0 carries the patch: 1 in its first word and the service's address in the word at
  // offset 4. Instance 1 stays untouched even though its own install triggered the handler again.
  EXPECT_EQ(p.Peek32(interfaces[0]), 1u);
  EXPECT_EQ(p.ModuleFunctionName(p.Peek32(interfaces[0] + 4)), "DecliningService");
  EXPECT_EQ(p.Peek32(interfaces[1]), 0u);
  EXPECT_EQ(p.ModuleFunctionName(p.Peek32(interfaces[1] + 4)), "");
}

TEST(NotifyScenario, PoolExhaustedAtTheDispatchSignal) {
  // The reference run, with every pool allocation failing from the first one made
  // after the dispatch-signal PPI is installed.
  const std::string reference(ReferenceScenarioText());
  // Allocations made before the signal are counted in a plain run, and the fault starts one later.
  // With 12 counted, fail_from is 13 and the first 12 still succeed. This relies on both runs
  // allocating identically up to the signal.
  uint32_t before = 0;
  {
    ScenarioRun plain(reference);
    for (const Json& e : plain.report()["log"]) {
      // The type is checked first, so the "event" field is read only from event entries.
      if (e["type"] == "event" && e["event"] == "dispatch-signal") break;
      if (e["type"] == "pool_allocate") ++before;
    }
  }
  ScenarioRun run(reference + "\nfaults: {pool: {fail_from: " + std::to_string(before + 1) +
                  "}}\n");
  // The initial text remains if the handler never runs, so the status check below cannot pass by
  // accident.
  std::string status = "not run";
  for (const Json& e : run.report()["results"]) {
    for (const Json& h : e["handlers"]) {
      if (h["handler"] == "DispatchNotificationHandler") status = h["status"];
    }
  }
  EXPECT_EQ(status, "0x80000009");
  // A failed handler must not leave the PPI behind; the next test shows the same GUID installed
  // once when the pool works.
  for (const Json& ppi : run.report()["ppis_installed"]) {
    EXPECT_NE(ppi["guid"], "{D570DE8C-B9C4-4FFA-ADEE-A5827CE31779}");
  }
}

TEST(NotifyScenario, DispatchSignalInstallsTheDispatchDonePpi) {
  ScenarioRun run{std::string(ReferenceScenarioText())};
  int installed = 0;
  for (const Json& ppi : run.report()["ppis_installed"]) {
    // The comparison adds 0 or 1, so a duplicate install would make the count 2 and fail.
    installed += ppi["guid"] == "{D570DE8C-B9C4-4FFA-ADEE-A5827CE31779}";
  }
  EXPECT_EQ(installed, 1);
}

// --- End of PEI ---------------------------------------------------------------------

constexpr const char* kPlatformInfoReady =
    "hobs:\n  - {guid: \"{455702CE-4ADB-45D9-8B27-F7B0D9798AE0}\", data: \"01\"}\n";

TEST(EndOfPeiScenario, ResetRequestOfType3PassesIts36BytesAndEndsTheRun) {
  // The HOB data starts with the type as four little-endian bytes, followed by the payload bytes
  // 0x00 to 0x23.
  std::string data = "03000000";
  // HexText gives one digit below 16, hence the added zero: 10 becomes "0xA", then "A", then "0A".
  for (int i = 0; i < 36; ++i) data += (i < 16 ? "0" : "") + HexText(i).substr(2);
  ScenarioRun run("hobs:\n  - {guid: \"{EA0597FF-8858-41CA-BBC1-FE18FCD28E22}\", data: \"" + data +
                  "\"}\nevents: [dispatch, end-of-pei, patch-target]\n");
  const Json& reset = run.report()["reset"];
  ASSERT_TRUE(reset.is_object()) << run.report()["results"].dump();
  EXPECT_EQ(reset["type"], "0x3");
  EXPECT_EQ(reset["data_size"], 36);
  // Eight hex digits are the four type bytes; the remaining 72 digits are the 36 bytes passed on.
  EXPECT_EQ(reset["data"], data.substr(8));
  EXPECT_EQ(run.report()["results"].size(), 2u);  // the patch-target event did not run
}

TEST(EndOfPeiScenario, ResetTypeFFContinuesToTheCmosCode) {
  ScenarioRun run(
      "hobs:\n  - {guid: \"{EA0597FF-8858-41CA-BBC1-FE18FCD28E22}\", data: \"FF000000\"}\n"
      "pcd: {0x124: 5}\nevents: [dispatch, end-of-pei]\n");
  EXPECT_TRUE(run.report()["reset"].is_null());
  EXPECT_EQ(run.Status(1, "EndOfPeiPlatformHandler"), "0x80000006");  // no platform info HOB
  // The value of PCD 0x124 still reaches CMOS although the platform handler returned an error in
  // the same event.
  EXPECT_EQ(run.platform().cmos()[0x4F], 5);
}

TEST(EndOfPeiScenario, ReadyPlatformAndTheAddressWindows) {
  // Config bytes are in memory order, so "FFFF0F80" is the dword 0x800FFFFF. The expected low
  // base, 0x80000000, is that value with its low 20 bits cleared.
  ScenarioRun run(std::string(kPlatformInfoReady) +
                  "pci:\n  \"0:0.0\": {config: {0xBC: \"FFFF0F80\"}}\n"
                  "variables:\n  Setup: {size: 0x979}\n  SaSetup: {size: 0x43A, bytes: {0x88: 1}}\n"
                  "events: [dispatch, end-of-pei]\n");
  EXPECT_EQ(run.Status(1, "EndOfPeiPlatformHandler"), "0x0");
  EXPECT_EQ(run.Pcd(pei::kPcdLowMmioBase), "0x80000000");
  EXPECT_EQ(run.Pcd(pei::kPcdLowMmioLimit), "0xBFFFFFFF");
  EXPECT_EQ(run.Pcd(pei::kPcdHighMmioBase), "0x4000000000");
  EXPECT_EQ(run.Pcd(pei::kPcdHighMmioLimit), "0x7FFFFFFFFF");
}

TEST(EndOfPeiScenario, LimitAlreadyAtTopOfLowMemoryWritesNeitherWindowPcd) {
  // The bytes "00000080" read as 0x80000000, equal to PCD 0x183, which leaves no room for a low
  // window.
  ScenarioRun run(std::string(kPlatformInfoReady) +
                  "pci:\n  \"0:0.0\": {config: {0xBC: \"00000080\"}}\n"
                  "pcd: {0x183: 0x80000000}\nvariables:\n  Setup: {size: 0x979}\n"
                  "events: [dispatch, end-of-pei]\n");
  EXPECT_EQ(run.Pcd(pei::kPcdLowMmioBase), "unset");
  EXPECT_EQ(run.Pcd(pei::kPcdLowMmioLimit), "unset");
  EXPECT_EQ(run.Pcd(pei::kPcdHighMmioBase), "unset");  // SaSetup cannot be read
}

TEST(EndOfPeiScenario, BootEventHobForcesFiveAndTheChecksumCoversIt) {
  // Parentheses select the count-and-character constructor: 48 digits make 24 zero bytes, so the
  // dword 0x00008100 lands at offset 0x18.
  std::string data(0x18 * 2, '0');
  data += "00810000";
  ScenarioRun run("hobs:\n  - {guid: \"{DCA916DA-2A6F-4336-A298-3FBE52E39490}\", data: \"" + data +
                  "\"}\npcd: {0x124: 1}\npci:\n  \"0:20.0\": {config: {0x74: \"0080\"}}\n"
                  "events: [dispatch, end-of-pei]\n");
  const auto& cmos = run.platform().cmos();
  // PCD 0x124 holds 1, so the 5 comes from the HOB. The checksum is stored high byte first, and
  // 0x0005 shows that it covers the forced value, not the 1.
  EXPECT_EQ(cmos[0x4F], 5);
  EXPECT_EQ(cmos[0x5E], 0x00);
  EXPECT_EQ(cmos[0x5F], 0x05);
}

TEST(EndOfPeiScenario, UnlockConditionSetsThePcdAndLockedPlatformLeavesIt) {
  ScenarioRun unlocked("events: [dispatch, end-of-pei]\n");  // feature control reads 0: not locked
  EXPECT_EQ(unlocked.Pcd(pei::kPcdUnlockedPlatform), "true");
  // MSR 0x3A has its lock bit, bit 0, set here, and the config bytes read as 0x40000000. The run
  // sets both together, so it does not show what either does alone.
  ScenarioRun locked(
      "cpu: {msr: {0x3A: 1}}\npci:\n  \"0:22.0\": {config: {0x6C: \"00000040\"}}\n"
      "events: [dispatch, end-of-pei]\n");
  // "unset" means the PCD was never written; a written false would come back as "false".
  EXPECT_EQ(locked.Pcd(pei::kPcdUnlockedPlatform), "unset");
}

}  // namespace
}  // namespace sim
