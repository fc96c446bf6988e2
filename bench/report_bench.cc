// Writing what a reference run did: the JSON report (what `peisim run --json` adds to
// a run) and the text summary, each to a string. The run happens once, outside the
// measured loop.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "sim/configure.h"
#include "sim/platform.h"
#include "sim/report.h"
#include "sim/scenario.h"

namespace {

struct ReferenceRun {
  ReferenceRun()
      : scenario(sim::ParseScenario(sim::ReferenceScenarioText(), sim::kReferenceScenarioName)),
        outcome(sim::RunScenario(scenario, platform)) {}
  sim::ReportContext context() const { return {scenario, platform, outcome}; }

  // Members are initialized in this order: the scenario is parsed, the platform is
  // default-constructed, and RunScenario then uses both to give the outcome. With outcome declared
  // above either, it would run on an object not yet constructed.
  sim::Scenario scenario;
  sim::Platform platform;
  sim::RunOutcome outcome;
};

const ReferenceRun& Run() {
  // The first call parses and runs the scenario, and later calls return the same object. It is
  // never deleted, so its destructor does not run at exit.
  static const auto* run = new ReferenceRun();
  return *run;
}

void BM_ReferenceReport(benchmark::State& state) {
  // Taken before the loop, so that a first call to Run stays out of the timing.
  const sim::ReportContext context = Run().context();
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string report = sim::ReportText(context);
    bytes = report.size();
    benchmark::DoNotOptimize(report.data());
  }
  state.counters["report_bytes"] = static_cast<double>(bytes);
  state.counters["log_entries"] = static_cast<double>(Run().platform.log().size());
  state.counters["log_bytes"] = static_cast<double>(Run().platform.log().MemoryBytes());
  // Takes the last report's length for every iteration, as all are written from one context.
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_ReferenceReport)->Unit(benchmark::kMicrosecond);

void BM_ReferenceSummary(benchmark::State& state) {
  const sim::ReportContext context = Run().context();
  for (auto _ : state) {
    const std::string summary = sim::BuildSummary(context);
    benchmark::DoNotOptimize(summary.data());
  }
}
BENCHMARK(BM_ReferenceSummary)->Unit(benchmark::kMicrosecond);

void BM_ReferenceScenarioParse(benchmark::State& state) {
  for (auto _ : state) {
    // The time covers fetching the text, parsing it and destroying the result.
    const sim::Scenario scenario =
        sim::ParseScenario(sim::ReferenceScenarioText(), sim::kReferenceScenarioName);
    benchmark::DoNotOptimize(&scenario);
  }
}
BENCHMARK(BM_ReferenceScenarioParse)->Unit(benchmark::kMicrosecond);

}  // namespace
