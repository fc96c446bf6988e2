// peisim explain [SCENARIO] FIELD|SETUPBYTE [--sweep FILE] [--values LIST] [--jobs N]
//
// FIELD (a block name or GUID prefix and an offset: graphics:0x24): which setup bytes
// drive that field, and what each value tried made of it. SETUPBYTE (Setup+0x5E9): the
// fields that byte drives. The answer comes from a sweep file (--sweep) or from a sweep
// made on the spot: of every setup byte for a field, of that one byte for a setup byte.
#include <iostream>
#include <memory>

#include "sim/lineage.h"
#include "sim/sweep.h"
#include "sim/sweep_file.h"
#include "tools/commands.h"
#include "tools/progress.h"

namespace peisim {

namespace {

struct ExplainCommandOptions {
  std::vector<std::string> arguments;  // [SCENARIO] QUERY
  std::string sweep;
  std::string values = "0,1,0xFF";
  unsigned jobs = 0;
};

// A sweep file read together with a scenario must have been made from it: each variable
// it swept holds the same bytes in the scenario.
void CheckSweepMatches(const sim::SweepResult& sweep, const sim::Scenario& scenario,
                       const std::string& sweep_file) {
  for (const sim::SweptVariable& v : sweep.variables) {
    bool same = false;
    for (const sim::Scenario::Variable& s : scenario.variables) {
      if (s.name == v.name) same = s.vendor == v.vendor && s.data == v.data;
    }
    if (!same) {
      throw sim::SweepFileError(sweep_file + ": the sweep was not made from " + scenario.file +
                                " (its variable " + v.name + " differs)");
    }
  }
}

int RunExplainCommand(const ExplainCommandOptions& o) {
  const sim::ExplainQuery query = sim::ParseExplainQuery(o.arguments.back());
  const std::string scenario_path = o.arguments.size() == 2 ? o.arguments.front() : "";
  sim::SweepResult sweep;
  if (!o.sweep.empty()) {
    const InputFile input = ReadInput(o.sweep, "sweep file");
    sweep = sim::ReadSweepFile(input.text, input.name);
    if (!scenario_path.empty()) CheckSweepMatches(sweep, LoadScenario(scenario_path), o.sweep);
  } else {
    const sim::Scenario scenario = LoadScenario(scenario_path);
    sim::SweepOptions options;
    if (query.kind == sim::ExplainQuery::Kind::kByte) {
      options.ranges.push_back({query.name, query.offset, query.offset});
    }
    options.values = sim::ParseSweepValues(o.values);
    options.jobs = o.jobs;
    ProgressBar progress("runs");
    options.progress = progress.Callback();
    sweep = sim::RunSweep(scenario, options);
  }
  const std::string answer = sim::Explain(sweep, sim::BuildLineage(sweep), query);
  return WriteToStandardOutput(answer, "answer") ? kExitOk : kExitFailure;
}

}  // namespace

Command AddExplainCommand(CLI::App& app) {
  auto options = std::make_shared<ExplainCommandOptions>();
  CLI::App* explain = app.add_subcommand(
      "explain",
      "Which setup bytes drive a config-block field (graphics:0x24), or which fields a setup "
      "byte drives (Setup+0x5E9).");
  explain
      ->add_option("ARGS", options->arguments,
                   "[SCENARIO] QUERY: the scenario (omitted: the bundled reference scenario) "
                   "and a field BLOCK:OFFSET (a block name or GUID prefix) or a setup byte "
                   "VARIABLE+OFFSET")
      ->required()
      ->expected(1, 2);
  explain->add_option("--sweep", options->sweep,
                      "Answer from this sweep file (peisim sweep --output) instead of sweeping")
      ->type_name("FILE");
  explain->add_option("--values", options->values,
                      "When sweeping: the values to set each byte to (default 0,1,0xFF)")
      ->type_name("LIST");
  explain->add_option("--jobs", options->jobs, "When sweeping: worker threads (default: one per core)")
      ->type_name("N")
      ->check(CLI::Range(1u, 1024u));
  return Command{explain, [options] { return RunExplainCommand(*options); }};
}

}  // namespace peisim
