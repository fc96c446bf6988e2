// Whole reference runs: the bundled scenario's own events, on a platform configured from
// the parsed scenario. BM_ReferenceRun configures a fresh platform for every run;
// BM_ReferenceRunRestored configures one once, takes a snapshot and restores it before
// every run. The scenario is parsed once, outside the measured loops.
#include <benchmark/benchmark.h>

#include "sim/configure.h"
#include "sim/platform.h"
#include "sim/scenario.h"

namespace {

const sim::Scenario& Reference() {
  static const sim::Scenario scenario =
      sim::ParseScenario(sim::ReferenceScenarioText(), sim::kReferenceScenarioName);
  return scenario;
}

void Report(benchmark::State& state, const sim::Platform& platform) {
  state.counters["runs_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["log_entries"] = static_cast<double>(platform.log().size());
}

void BM_ReferenceRun(benchmark::State& state) {
  const sim::Scenario& scenario = Reference();
  size_t log_entries = 0;
  for (auto _ : state) {
    sim::Platform platform;
    sim::Configure(scenario, platform);
    for (const sim::Scenario::Event& event : scenario.events) {
      sim::EventResult result = platform.RunEvent(event.kind);
      benchmark::DoNotOptimize(result);
    }
    log_entries = platform.log().size();
  }
  state.counters["runs_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["log_entries"] = static_cast<double>(log_entries);
}
BENCHMARK(BM_ReferenceRun)->Unit(benchmark::kMicrosecond);

void BM_ReferenceRunRestored(benchmark::State& state) {
  const sim::Scenario& scenario = Reference();
  sim::Platform platform;
  sim::Configure(scenario, platform);
  platform.Snapshot();
  for (auto _ : state) {
    platform.Restore();
    for (const sim::Scenario::Event& event : scenario.events) {
      sim::EventResult result = platform.RunEvent(event.kind);
      benchmark::DoNotOptimize(result);
    }
  }
  Report(state, platform);
}
BENCHMARK(BM_ReferenceRunRestored)->Unit(benchmark::kMicrosecond);

}  // namespace
