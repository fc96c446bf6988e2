#include "tools/diff_command.h"

#include <iostream>
#include <optional>

#include "sim/configure.h"
#include "sim/report.h"
#include "sim/report_diff.h"
#include "sim/scenario.h"
#include "tools/cli.h"

namespace peisim {

namespace {

constexpr int kExitEqual = 0;
constexpr int kExitDifferent = 1;

// The report of one side: the file itself when it is a report, else the report of the
// scenario it holds, run here.
sim::Json ReportOf(const InputFile& input) {
  std::optional<sim::Json> report;
  try {
    report = sim::ParseIfReport(input.text);
  } catch (const sim::ReportFormatError& e) {
    throw UnreadableInput(input.name + ": " + e.what());
  }
  if (report) return *report;
  const sim::Scenario scenario = sim::ParseScenario(input.text, input.name);
  sim::Platform platform;
  const sim::RunOutcome outcome = sim::RunScenario(scenario, platform);
  return sim::BuildReport({scenario, platform, outcome});
}

}  // namespace

CLI::App* AddDiffCommand(CLI::App& app, DiffOptions& options) {
  CLI::App* diff = app.add_subcommand(
      "diff",
      "Show what differs between two runs: per config block field (with names), HOB, PCD, "
      "PPI, GPIO pad, MTRR range, trace message and handler status.");
  diff->add_option("A", options.a,
                   "A report (JSON, as `run --report` writes) or a scenario, run first; - for "
                   "standard input")
      ->required();
  diff->add_option("B", options.b, "The same for the other side")->required();
  diff->add_flag("--json", options.json, "Print the differences as JSON instead of a table");
  diff->footer(
      "Exit codes: 0 equal, 1 different, 2 any trouble (bad input, unreadable file). Build "
      "stamps, the scenario's name, addresses where things were placed and the log are not "
      "compared. See docs/diff.md.");
  return diff;
}

int RunDiff(const DiffOptions& options) {
  try {
    if (options.a == "-" && options.b == "-") {
      std::cerr << "peisim diff: standard input (-) can be only one of A and B\n";
      return kExitTrouble;
    }
    const InputFile a = ReadInput(options.a, "report or scenario");
    const InputFile b = ReadInput(options.b, "report or scenario");
    const sim::Json ra = ReportOf(a);
    const sim::Json rb = ReportOf(b);
    const std::vector<sim::ReportDifference> differences = sim::DiffReports(ra, rb, a.name, b.name);
    std::string text;
    if (options.json) {
      text = sim::DiffJson(differences, a.name, b.name).dump(2) + "\n";
    } else {
      text = "A: " + a.name + "\nB: " + b.name + "\n" + sim::DiffTable(differences);
    }
    if (!WriteToStandardOutput(text, "differences")) return kExitTrouble;
    return differences.empty() ? kExitEqual : kExitDifferent;
  } catch (const sim::ScenarioError& e) {
    std::cerr << e.what() << "\n";
  } catch (const sim::ReportFormatError& e) {
    std::cerr << e.what() << "\n";
  } catch (const UnreadableInput& e) {
    std::cerr << e.what() << "\n";
  } catch (const std::exception& e) {
    std::cerr << "peisim diff: " << e.what() << "\n";
  }
  return kExitTrouble;
}

}  // namespace peisim
