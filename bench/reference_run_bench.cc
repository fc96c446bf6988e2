// A whole reference run: a fresh platform configured from the bundled scenario, then
// the dispatch, policy-service and end-of-PEI events. The scenario is parsed once,
// outside the measured loop; the figure is runs per second.
#include <benchmark/benchmark.h>

#include "sim/configure.h"
#include "sim/platform.h"
#include "sim/scenario.h"

namespace {

void BM_ReferenceRun(benchmark::State& state) {
  const sim::Scenario scenario =
      sim::ParseScenario(sim::ReferenceScenarioText(), sim::kReferenceScenarioName);
  constexpr sim::EventKind kEvents[] = {sim::EventKind::kDispatch, sim::EventKind::kPolicyService,
                                        sim::EventKind::kEndOfPei};
  size_t log_entries = 0;
  for (auto _ : state) {
    sim::Platform platform;
    sim::Configure(scenario, platform);
    for (sim::EventKind kind : kEvents) {
      sim::EventResult result = platform.RunEvent(kind);
      benchmark::DoNotOptimize(result);
    }
    log_entries = platform.log().size();
  }
  state.counters["runs_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["log_entries"] = static_cast<double>(log_entries);
}
BENCHMARK(BM_ReferenceRun)->Unit(benchmark::kMillisecond);

}  // namespace
