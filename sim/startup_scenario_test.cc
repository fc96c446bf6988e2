// The start-up sequence and the policy dispatcher in whole runs: what the PEI core
// sees registered and installed, the HOBs left behind, and the handlers' statuses.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "sim/configure.h"
#include "sim/platform.h"
#include "sim/scenario.h"

namespace sim {
namespace {

// These are compared as whole strings: `Installed` and `Hob` against what `GuidText` returns,
// `Registrations` against the log's text. Braces and upper case therefore matter, and another
// spelling of the same GUID would not match.
const std::string kEndOfPei = "{605EA650-C65C-42E1-BA80-91A52AB618C6}";
const std::string kPolicyService = "{F69ABF86-4048-44EF-A8EF-6C7F204AC8DA}";
const std::string kPatchTarget = "{4EABCD09-43D3-4B4D-B73D-43C8D9899905}";
const std::string kDispatchSignal = "{EE16160A-E8BE-47A6-820A-C6900DB0250A}";
const std::string kPolicyUpdateDone = "{72447ADB-1A87-4C38-B7C6-F9E1E6DB7D6F}";
const std::string kFvRecordHob = "{A564010A-1D90-4B1C-8D10-CBBAFFB25542}";
const std::string kZeroWordHob = "{38B8E214-1468-4BB7-95B1-74591E4C6E1D}";

// A small platform: `Setup` with the given mode byte, the catalog policies.
std::string Scenario(const std::string& extra, int mode = 2) {
  // `extra` lands after the indented `variables` section, so its keys must start in the first
  // column and end with their own newline. With mode 2 the second line ends in `bytes: {0x0A:
  // 2}}`, which closes both the byte map and the `Setup` map.
  return "pch: A\n"
         "variables:\n"
         "  Setup: {size: 0x979, bytes: {0x0A: " +
         std::to_string(mode) + "}}\n" + extra;
}

// Parses and runs a scenario in the constructor and keeps the platform alive afterwards, so a test
// can query its log, PPIs, HOBs and memory as the run left them.
struct ScenarioRun {
  Platform platform;
  RunOutcome outcome;

  explicit ScenarioRun(const std::string& text) {
    outcome = RunScenario(ParseScenario(text, "startup.yaml"), platform);
  }

  // Successful registrations, in order: "guid flags handler".
  std::vector<std::string> Registrations() const {
    std::vector<std::string> out;
    for (const LogEntry& e : platform.log().entries()) {
      // A `ppi_notify` entry without a `guid` field is not counted as a successful registration,
      // which is how an injected failure shortens the list.
      if (std::string(e.type) != "ppi_notify" || e.Find("guid") == nullptr) continue;
      char flags[16];
      // Eight digits at least, zero-padded, so the flags read as in the expected strings, such as
      // 80000020.
      std::snprintf(flags, sizeof flags, "%08llX",
                    static_cast<unsigned long long>(e.Number("flags")));
      out.push_back(e.Text("guid") + " " + flags + " " + e.Text("handler"));
    }
    return out;
  }
  // Returns the first run of that handler under the given event kind, or null when it did not run.
  // The pointer goes into `outcome`, so it is good only while this object lives.
  const HandlerRun* Handler(EventKind event, const std::string& name) const {
    for (const EventResult& r : outcome.results) {
      if (r.kind != event) continue;
      for (const HandlerRun& h : r.handlers) {
        if (h.name == name) return &h;
      }
    }
    return nullptr;
  }
  bool Installed(const std::string& guid) const {
    for (const PpiView& p : platform.PpisInstalledByModule()) {
      if (GuidText(p.guid) == guid) return true;
    }
    return false;
  }
  std::optional<HobView> Hob(const std::string& guid) const {
    for (const HobView& h : platform.Hobs()) {
      // HOBs without a GUID are passed over before the optional is read, and the first match is
      // returned as a copy.
      if (h.guid && GuidText(*h.guid) == guid) return h;
    }
    return std::nullopt;
  }
};

// Reads four bytes as a little-endian word: 78 56 34 12 gives 0x12345678. The top byte is widened
// to unsigned before the shift, since shifting an int by 24 could reach its sign bit. There is no
// bounds check, so callers first make sure that `at + 3` is inside the vector.
uint32_t Word(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

TEST(StartupScenarioTest, RegistersFourCallbacksAtEntryAndTheDispatchNotificationAfterTheUpdate) {
  ScenarioRun run(Scenario("events: [dispatch, policy-service]\n"));
  const std::vector<std::string> expected = {
      kPolicyService + " 80000020 OnPolicyServiceReady",
      kPatchTarget + " 80000020 PpiPatchHandler",
      kEndOfPei + " 80000020 EndOfPeiSecurityStateHandler",
      kEndOfPei + " 80000020 EndOfPeiPlatformHandler",
      kDispatchSignal + " 80000040 DispatchNotificationHandler",
  };
  // Compares order as well as content. The end-of-PEI GUID must appear twice, once per handler,
  // and the dispatch notification must come last, since it is registered only in the
  // policy-service event.
  EXPECT_EQ(run.Registrations(), expected);
  // ASSERT rather than EXPECT, because it leaves the test before the next line would dereference a
  // null pointer.
  ASSERT_NE(run.Handler(EventKind::kDispatch, "ModuleEntryPoint"), nullptr);
  EXPECT_EQ(run.Handler(EventKind::kDispatch, "ModuleEntryPoint")->status, 0u);
  ASSERT_NE(run.Handler(EventKind::kPolicyService, "OnPolicyServiceReady"), nullptr);
  EXPECT_EQ(run.Handler(EventKind::kPolicyService, "OnPolicyServiceReady")->status, 0u);
  EXPECT_TRUE(run.Installed(kPolicyUpdateDone));
}

TEST(StartupScenarioTest, FirmwareVolumeRecordAndZeroWordHobs) {
  ScenarioRun run(Scenario("events: [dispatch]\n"));
  const std::optional<HobView> fv = run.Hob(kFvRecordHob);
  ASSERT_TRUE(fv.has_value());
  ASSERT_GE(fv->data.size(), 4u);
  const uint32_t services = run.platform.services_pointer();
  // The expected value is worked out from the services table in simulated memory: the word at 0x38
  // plus 32 bytes for each unit of the word at 0x50. With 0x1000 and 2 there, the HOB must hold
  // 0x1040.
  const uint32_t record =
      run.platform.Peek32(services + 0x38) + 32 * run.platform.Peek32(services + 0x50);
  EXPECT_EQ(Word(fv->data, 0), record);
  const std::optional<HobView> zero = run.Hob(kZeroWordHob);
  ASSERT_TRUE(zero.has_value());
  ASSERT_GE(zero->data.size(), 2u);
  EXPECT_EQ(zero->data[0] | zero->data[1] << 8, 0);
}

// One registration made to fail and the result expected of the entry point. Only zero or nonzero
// counts in `entry_status`: the 1 stands for failure of whatever kind, not for an exact status.
struct NotifyFault {
  int nth;
  uint32_t entry_status;  // 0: success
};

class StartupNotifyFaultTest : public ::testing::TestWithParam<NotifyFault> {};

TEST_P(StartupNotifyFaultTest, OnlyTheLastRegistrationDecidesTheEntryResult) {
  const NotifyFault& c = GetParam();
  ScenarioRun run(Scenario(
      "events: [dispatch]\nfaults: {notify: {fail_nth: " + std::to_string(c.nth) + "}}\n"));
  const HandlerRun* entry = run.Handler(EventKind::kDispatch, "ModuleEntryPoint");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->status == 0, c.entry_status == 0) << "failing registration " << c.nth;
  // Three of four remain whichever one fails, so a failed registration does not keep the later
  // ones from being tried.
  EXPECT_EQ(run.Registrations().size(), 3u);
  EXPECT_TRUE(run.Hob(kZeroWordHob).has_value());
}

INSTANTIATE_TEST_SUITE_P(Registrations, StartupNotifyFaultTest,
                         ::testing::Values(NotifyFault{1, 0}, NotifyFault{2, 0}, NotifyFault{3, 0},
                                           NotifyFault{4, 1}));

TEST(StartupScenarioTest, HobsThatCannotBeCreatedDoNotStopTheSequence) {
  ScenarioRun run(Scenario("events: [dispatch]\nfaults: {hob: {fail_from: 1}}\n"));
  EXPECT_FALSE(run.Hob(kFvRecordHob).has_value());
  EXPECT_FALSE(run.Hob(kZeroWordHob).has_value());
  // With every HOB creation failing from the first on, all four registrations are still made and
  // the entry point still returns success.
  EXPECT_EQ(run.Registrations().size(), 4u);
  EXPECT_EQ(run.Handler(EventKind::kDispatch, "ModuleEntryPoint")->status, 0u);
}

// When the policy update does not run, nothing is announced.
struct NoUpdate {
  const char* what;
  std::string scenario;
  uint32_t handler_status;
};

class PolicyNotUpdatedTest : public ::testing::TestWithParam<NoUpdate> {};

TEST_P(PolicyNotUpdatedTest, NeitherDonePpiNorDispatchNotification) {
  const NoUpdate& c = GetParam();
  ScenarioRun run(c.scenario);
  const HandlerRun* h = run.Handler(EventKind::kPolicyService, "OnPolicyServiceReady");
  ASSERT_NE(h, nullptr) << c.what;
  EXPECT_EQ(h->status, c.handler_status) << c.what;
  EXPECT_FALSE(run.Installed(kPolicyUpdateDone)) << c.what;
  // Four is what the dispatch event alone registers; a fifth would be the dispatch notification
  // that follows an update.
  EXPECT_EQ(run.Registrations().size(), 4u) << c.what;
}

// The first two cases spell out their scenario because `Scenario` gives a `Setup` of 0x979 bytes,
// while they need none or one byte more. The last two expect status 0 although no update took
// place, so the handler's status alone does not tell whether the policy was updated.
INSTANTIATE_TEST_SUITE_P(
    Cases, PolicyNotUpdatedTest,
    ::testing::Values(
        NoUpdate{"Setup absent", "pch: A\nevents: [dispatch, policy-service]\n", 0x8000000E},
        NoUpdate{"Setup stored larger than read",
                 "pch: A\nvariables: {Setup: {size: 0x97A}}\nevents: [dispatch, policy-service]\n",
                 0x8000000E},
        NoUpdate{
            "policy service fails",
            Scenario("policy_service: {status: 0x80000006}\nevents: [dispatch, policy-service]\n"),
            0},
        NoUpdate{"SiliconPolicy not installed",
                 Scenario("policies: {SiliconPolicy: null}\nevents: [dispatch, policy-service]\n"),
                 0}));

TEST(PolicyScenarioTest, ModeZeroStillAnnouncesTheEndOfTheUpdate) {
  ScenarioRun run(Scenario("events: [dispatch, policy-service]\n", 0));
  EXPECT_TRUE(run.Installed(kPolicyUpdateDone));
  // The fifth registration is the dispatch notification, so mode 0 goes through the same closing
  // steps as mode 2.
  EXPECT_EQ(run.Registrations().size(), 5u);
}

TEST(PolicyScenarioTest, PoolExhaustedSkipsTheDonePpiButRegistersTheDispatchNotification) {
  // Pool is first used by the update itself once the dispatcher's steps ran; fail all.
  ScenarioRun run(
      Scenario("events: [dispatch, policy-service]\nfaults: {pool: {fail_from: 1}}\n", 0));
  EXPECT_FALSE(run.Installed(kPolicyUpdateDone));
  // Still five: registering the notification does not depend on the done PPI having been
  // installed.
  EXPECT_EQ(run.Registrations().size(), 5u);
}

}  // namespace
}  // namespace sim
