// peisim sweep [SCENARIO] [--variable NAME[:RANGE]]... [--values LIST] [--jobs N]
//              [--output FILE] [--json] [--html FILE]
//
// Sets every byte of the chosen setup variables to each value in turn, runs the scenario
// and records which config-block fields (and PCDs) end differently from the base run:
// the lineage setup byte -> fields and field -> setup bytes. Prints it as a table (or
// the sweep file with --json); --output writes the sweep file.
#include <iostream>
#include <memory>

#include "sim/lineage.h"
#include "sim/report_html.h"
#include "sim/sweep.h"
#include "sim/sweep_file.h"
#include "tools/commands.h"
#include "tools/progress.h"

namespace peisim {

namespace {

struct SweepCommandOptions {
  std::string scenario;  // empty: the reference scenario
  std::vector<std::string> variables;
  std::string values = "0,1,0xFF";
  unsigned jobs = 0;
  std::string output;
  bool json = false;
  std::string html;  // the page of the sweep (sim/report_html.h)
};

int RunSweepCommand(const SweepCommandOptions& o) {
  if (!o.output.empty() && !o.scenario.empty() && o.scenario != "-" &&
      SameFile(o.output, o.scenario)) {
    std::cerr << "peisim sweep: the sweep file would overwrite the scenario " << o.scenario
              << "; name another file\n";
    return kExitFailure;
  }
  if (!o.html.empty() && !o.scenario.empty() && o.scenario != "-" &&
      SameFile(o.html, o.scenario)) {
    std::cerr << "peisim sweep: the page would overwrite the scenario " << o.scenario
              << "; name another file\n";
    return kExitFailure;
  }
  const sim::Scenario scenario = LoadScenario(o.scenario);
  sim::SweepOptions options;
  for (const std::string& v : o.variables) options.ranges.push_back(sim::ParseSweepRange(v));
  options.values = sim::ParseSweepValues(o.values);
  options.jobs = o.jobs;
  ProgressBar progress("runs");
  options.progress = progress.Callback();
  const sim::SweepResult sweep = sim::RunSweep(scenario, options);
  progress.Finish();
  const sim::Lineage lineage = sim::BuildLineage(sweep);

  std::string file;
  if (!o.output.empty() || o.json || !o.html.empty()) sim::WriteSweepFile(sweep, lineage, file);
  if (!o.output.empty() && !WriteFile(o.output, file, "sweep file")) return kExitFailure;
  if (!o.html.empty() &&
      !WriteFile(o.html, sim::HtmlPageText(sim::SweepPageData(sweep, file)), "page")) {
    return kExitFailure;
  }
  if (!WriteToStandardOutput(o.json ? file : sim::SweepTable(sweep, lineage),
                             o.json ? "sweep file" : "table")) {
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace

Command AddSweepCommand(CLI::App& app) {
  auto options = std::make_shared<SweepCommandOptions>();
  CLI::App* sweep = app.add_subcommand(
      "sweep",
      "Set every byte of the setup variables to a few values in turn and show which "
      "config-block fields each one moves (and which bytes move each field).");
  sweep->add_option("SCENARIO", options->scenario,
                    "Scenario file (YAML or JSON); - reads it from standard input. Omitted: the "
                    "bundled reference scenario");
  sweep
      ->add_option("--variable", options->variables,
                   "Sweep only these bytes: NAME (every byte), NAME:OFFSET or NAME:FIRST-LAST "
                   "(offsets decimal or 0x hex, both ends included); repeatable. Default: "
                   "every byte of every setup variable the scenario gives")
      ->type_name("NAME[:RANGE]");
  sweep
      ->add_option("--values", options->values,
                   "The values to set each byte to, in order (default 0,1,0xFF)")
      ->type_name("LIST");
  sweep->add_option("--jobs", options->jobs, "Worker threads (default: one per core)")
      ->type_name("N")
      ->check(CLI::Range(1u, 1024u));
  sweep->add_option("--output", options->output, "Write the sweep file (JSON) to FILE")
      ->type_name("FILE");
  sweep->add_flag("--json", options->json, "Print the sweep file instead of the table");
  sweep->add_option("--html", options->html,
                    "Write a self-contained HTML page of the lineage matrix to FILE")
      ->type_name("FILE");
  return Command{sweep, [options] { return RunSweepCommand(*options); }};
}

}  // namespace peisim
