// The whole sweep of the reference scenario: every byte of every setup variable it
// gives, set to 0, 1 and 0xFF in turn, on 1, 2, 4 and 8 worker threads (wall-clock
// time). The scenario is parsed once, outside the measured loop; each iteration is a
// whole sweep, base run and the platforms each worker configures included. The
// counters give the runs of the sweep, the runs made (those whose value differs from
// the byte's own, of variables the module reads) and the time per run made.
#include <benchmark/benchmark.h>

#include "sim/scenario.h"
#include "sim/sweep.h"

namespace {

void BM_ReferenceSweep(benchmark::State& state) {
  const sim::Scenario scenario =
      sim::ParseScenario(sim::ReferenceScenarioText(), sim::kReferenceScenarioName);
  sim::SweepOptions options;
  options.jobs = static_cast<unsigned>(state.range(0));
  size_t runs = 0, made = 0;
  for (auto _ : state) {
    const sim::SweepResult sweep = sim::RunSweep(scenario, options);
    runs = sweep.runs.size();
    made = sweep.runs_made;
    benchmark::DoNotOptimize(sweep.runs.data());
  }
  state.counters["runs"] = static_cast<double>(runs);
  state.counters["runs_made"] = static_cast<double>(made);
  state.counters["us_per_run_made"] = benchmark::Counter(
      static_cast<double>(made) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
}
BENCHMARK(BM_ReferenceSweep)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->ArgName("jobs")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
