// From a scenario to a running platform.
//
// `Configure` applies every key of a `Scenario` through the platform's set-up API, in
// an order that lets later keys see earlier ones (memory and devices first, then CPU,
// variables, PCDs, HOBs, policies and faults). A set-up conflict the platform refuses
// (a `mmio` word inside a device's range, bytes over the image, a HOB too long) comes
// back as a `ScenarioError` naming the scenario entry that caused it.
//
// `RunScenario` is the whole job of `peisim run`: configure, boot, remember what the
// report compares against (the config blocks and HOBs as laid out at boot), then run
// the events in order until they are done, ResetSystem2 ends the run, or the event log
// reaches the scenario's limit on its length (the run then stops after that event).
#pragma once

#include <vector>

#include "sim/platform.h"
#include "sim/scenario.h"

namespace sim {

// Applies `scenario` to a platform that has not booted. Throws ScenarioError (with the
// location of the offending entry) when the platform refuses a setting.
void Configure(const Scenario& scenario, Platform& platform);

// What a run leaves for the report besides the platform's own state.
struct RunOutcome {
  // One entry per event that ran, in order. Events after a ResetSystem2 do not run and
  // have no entry.
  std::vector<EventResult> results;
  // Events of the scenario that did not run because the run had ended.
  std::vector<EventKind> skipped;
  // The event log reached its limit: the run stopped early and the log lacks entries
  // (see LogLimitMessage).
  bool log_full = false;
  // The policy tables and the HOB list right after the boot, before the first event.
  PolicyTableView initial_silicon_policy;
  PolicyTableView initial_pre_memory_policy;
  std::vector<HobView> initial_hobs;

  const PolicyTableView& InitialPolicy(PolicyKind kind) const {
    return kind == PolicyKind::kSiliconPolicy ? initial_silicon_policy : initial_pre_memory_policy;
  }
};

// Configures `platform` from `scenario`, boots it and runs the scenario's events.
// Throws ScenarioError for a setting the platform refuses; other failures of the
// platform propagate as PlatformError.
RunOutcome RunScenario(const Scenario& scenario, Platform& platform);

// The same on a platform configured from `scenario` already, or restored to a snapshot
// taken after its configuration (Platform::Snapshot): boots it and runs the events.
RunOutcome RunConfigured(const Scenario& scenario, Platform& platform);

}  // namespace sim
