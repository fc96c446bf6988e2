// Injected failures as the report and the summary show them: each one that fired with
// its call number, event and handler, and each rule that never fired.
#include "sim/report_faults.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sim/configure.h"
#include "sim/report.h"

namespace sim {
namespace {

struct RunOf {
  explicit RunOf(const std::string& text)
      : scenario(ParseScenario(text, "t.yaml")), outcome(RunScenario(scenario, platform)) {}
  Json Report() const { return BuildReport({scenario, platform, outcome}); }
  std::string Summary() const { return BuildSummary({scenario, platform, outcome}); }

  Scenario scenario;
  Platform platform;
  RunOutcome outcome;
};

// At entry the module reads PchSetup for the board tables and registers its
// notifications; nothing allocates 50 pages and SaSetup is not read at entry.
constexpr const char* kFaults =
    "pch: A\n"
    "variables: {Setup: {bytes: {0x0A: 2}}, PchSetup: {}, SaSetup: {}}\n"
    "faults:\n"
    "  notify: {fail_nth: 1}\n"
    "  pages: {fail_from: 50}\n"
    "  hob: {fail_nth: 99}\n"
    "  variables: {PchSetup: {status: 0x80000007, nth: 1}, SaSetup: 0x8000000E}\n"
    "events: [dispatch]\n";

TEST(ReportFaults, FiredAndNeverFired) {
  const RunOf run(kFaults);
  const Json r = run.Report();
  EXPECT_EQ(r["faults"], Json::parse(R"({
    "fired": [
      {"kind": "variable", "variable": "PchSetup", "call": 1, "event": "dispatch",
       "handler": "ModuleEntryPoint", "status": "0x80000007"},
      {"kind": "notify", "call": 1, "event": "dispatch", "handler": "ModuleEntryPoint",
       "status": "0x80000009"}],
    "never_fired": [
      {"kind": "pages", "fail_from": 50},
      {"kind": "hob", "fail_nth": 99},
      {"kind": "variable", "variable": "SaSetup", "status": "0x8000000E", "nth": 0}]
  })"))
      << r["faults"].dump(2);

  // The log marks the failed calls with their numbers, and only those.
  int injected = 0;
  for (const Json& e : r["log"]) {
    EXPECT_EQ(e.contains("call"), e.value("injected", false)) << e.dump();
    injected += e.value("injected", false);
  }
  EXPECT_EQ(injected, 2);

  const std::string summary = run.Summary();
  EXPECT_NE(summary.find("faults: 2 fired, 3 rule(s) never fired\n"
                         "  variable PchSetup read 1 failed with EFI_DEVICE_ERROR (0x80000007) in "
                         "ModuleEntryPoint (dispatch)\n"
                         "  notify call 1 failed with EFI_OUT_OF_RESOURCES (0x80000009) in "
                         "ModuleEntryPoint (dispatch)\n"
                         "  pages calls from 50: never fired\n"
                         "  hob call 99: never fired\n"
                         "  variable SaSetup every read (EFI_NOT_FOUND (0x8000000E)): never fired "
                         "(never read)\n"),
            std::string::npos)
      << summary;
}

// A rule from the Nth call on fails every later call too: one entry each, numbered.
TEST(ReportFaults, EveryFailureOfAFromRule) {
  const RunOf run(
      "variables: {Setup: {bytes: {0x0A: 2}}}\nfaults: {variables: {Setup: 0x80000007}}\n"
      "events: [dispatch, policy-service]\n");
  const Json fired = run.Report()["faults"]["fired"];
  ASSERT_GE(fired.size(), 2u);
  for (size_t i = 0; i < fired.size(); ++i) {
    EXPECT_EQ(fired[i]["variable"], "Setup");
    EXPECT_EQ(fired[i]["call"], i + 1);
  }
  EXPECT_EQ(fired.back()["event"], "policy-service");
  EXPECT_EQ(fired.back()["handler"], "OnPolicyServiceReady");
  EXPECT_EQ(run.Report()["faults"]["never_fired"], Json::array());
}

TEST(ReportFaults, NoRulesNoSummaryLines) {
  const RunOf run("events: [dispatch]\n");
  EXPECT_EQ(run.Report()["faults"], Json::parse(R"({"fired": [], "never_fired": []})"));
  EXPECT_EQ(run.Summary().find("faults:"), std::string::npos);
}

}  // namespace
}  // namespace sim
