// peisim: runs the platform-initialisation module on a simulated platform described by a
// scenario file and reports everything it did.
//
//   peisim run [SCENARIO] [--report FILE] [--json] [--html FILE [--sweep FILE]]
//   peisim sweep, peisim explain: tools/sweep_command.cc, tools/explain_command.cc
//
// Exit codes: 0 when the scenario ran (whatever statuses the module returned), 2 when
// the scenario is bad (the one-line message names file, line and key), 1 otherwise.
#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "sim/configure.h"
#include "sim/platform.h"
#include "sim/report.h"
#include "sim/report_html.h"
#include "sim/sweep_file.h"
#include "sim/scenario.h"
#include "tools/commands.h"

namespace {

constexpr int kExitRan = 0;
constexpr int kExitFailure = 1;
constexpr int kExitBadScenario = 2;

struct RunOptions {
  bool scenario_given = false;  // false: the embedded reference scenario
  std::string scenario;
  bool report_given = false;
  std::string report;
  bool json = false;
  bool html_given = false;
  std::string html;  // the page's path
  bool sweep_given = false;
  std::string sweep;  // a sweep file whose lineage the page shows
};

// Writes `text` to the file at `path` (an empty path names no file); false, with a
// message naming `what` (the report, the page), when it could not all be written.
bool WriteToFile(const std::string& path, const std::string& text, const char* what) {
  errno = 0;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.flush();
  out.close();
  if (out) return true;
  std::cerr << "peisim: cannot write the " << what << " to " << path << " ("
            << (errno != 0 ? std::strerror(errno) : "write failed") << ")\n";
  return false;
}

// Writes `what` (the report or the summary) to standard output and flushes it; false,
// with a message, when it did not all get there (a full disk, a closed stream).
bool WriteToStandardOutput(const std::string& text, const char* what) {
  errno = 0;
  std::cout << text;
  std::cout.flush();
  if (std::cout) return true;
  std::cerr << "peisim: cannot write the " << what << " to standard output ("
            << (errno != 0 ? std::strerror(errno) : "write failed") << ")\n";
  return false;
}

int Run(const RunOptions& options) {
  const bool embedded = !options.scenario_given;
  const std::string name = embedded ? sim::kReferenceScenarioName : options.scenario;
  const std::string text = embedded ? std::string(sim::ReferenceScenarioText())
                                    : peisim::ReadInputFile(options.scenario, "scenario file");
  // A sweep file is read before the run, so that a bad one costs no run.
  std::string sweep;
  if (options.sweep_given) {
    sweep =
        sim::SweepFileForPage(peisim::ReadInputFile(options.sweep, "sweep file"), options.sweep);
  }
  const sim::Scenario scenario = sim::ParseScenario(text, name);

  sim::Platform platform;
  const sim::RunOutcome outcome = sim::RunScenario(scenario, platform);
  const sim::ReportContext context{scenario, platform, outcome};

  if (options.report_given || options.json || options.html_given) {
    const std::string report = sim::ReportText(context);
    if (options.report_given && !WriteToFile(options.report, report, "report")) return kExitFailure;
    if (options.html_given &&
        !WriteToFile(options.html, sim::HtmlPageText(sim::RunPageData(context, report, sweep)),
                     "page")) {
      return kExitFailure;
    }
    if (options.json && !WriteToStandardOutput(report, "report")) return kExitFailure;
  }
  if (!options.json && !WriteToStandardOutput(sim::BuildSummary(context), "summary")) {
    return kExitFailure;
  }
  return kExitRan;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "peisim runs the platform-initialisation module on a simulated platform and reports\n"
      "every effect: config blocks, PCDs, HOBs, PPIs, memory, CMOS, port 0x80 and the\n"
      "ordered log of every platform interaction.",
      "peisim"};
  app.footer(
      "Exit codes: 0 the scenario ran (whatever the module's statuses), 2 bad scenario,\n"
      "1 any other failure. Scenario keys: docs/scenario.md; report fields: docs/report.md.");
  app.require_subcommand(1);

  RunOptions options;
  CLI::App* run = app.add_subcommand(
      "run", "Run a scenario and print a summary (default), or write the JSON report.");
  CLI::Option* scenario =
      run->add_option("SCENARIO", options.scenario,
                      "Scenario file (YAML or JSON). Omitted: the bundled reference scenario, "
                      "examples/reference.yaml");
  CLI::Option* report = run->add_option("--report", options.report, "Write the JSON report to FILE")
                            ->type_name("FILE");
  run->add_flag("--json", options.json, "Print the JSON report instead of the summary");
  CLI::Option* html =
      run->add_option("--html", options.html,
                      "Write a self-contained HTML page of the run to FILE (docs/page.md)")
          ->type_name("FILE");
  CLI::Option* sweep =
      run->add_option("--sweep", options.sweep,
                      "A sweep file (peisim sweep --output): the page links each changed field "
                      "to the setup bytes that drive it")
          ->type_name("FILE")
          ->needs(html);
  const peisim::Command commands[] = {peisim::AddSweepCommand(app), peisim::AddExplainCommand(app)};

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help exits 0; a usage error prints its message and exits 1.
    return app.exit(e) == 0 ? kExitRan : kExitFailure;
  }
  for (const peisim::Command& command : commands) {
    if (command.app->parsed()) return peisim::RunCommand(command);
  }
  options.scenario_given = scenario->count() > 0;
  options.report_given = report->count() > 0;
  options.html_given = html->count() > 0;
  options.sweep_given = sweep->count() > 0;

  try {
    return Run(options);
  } catch (const sim::ScenarioError& e) {
    std::cerr << e.what() << "\n";
    return kExitBadScenario;
  } catch (const sim::SweepFileError& e) {
    std::cerr << e.what() << "\n";
    return kExitBadScenario;
  } catch (const peisim::UnreadableInput& e) {
    std::cerr << e.what() << "\n";
    return kExitBadScenario;
  } catch (const std::exception& e) {
    std::cerr << "peisim: " << e.what() << "\n";
    return kExitFailure;
  }
}
