// peisim: runs the platform-initialisation module on a simulated platform described by a
// scenario file and reports everything it did.
//
//   peisim run [SCENARIO] [--report FILE] [--json] [--logo FILE.png] [--max-… N]
//              [--html FILE [--sweep FILE]]
//                                     run a scenario ("-": standard input)
//   peisim diff A B [--json] [--html FILE]
//                                     what differs between two runs
//   peisim sweep, peisim explain      tools/sweep_command.cc, tools/explain_command.cc
//   peisim help [COMMAND]             a command's options
//   peisim --version                  the version and commit of the build
//
// `--logo` writes the pixel buffer the BMP converter produced during the run (the boot
// logo, top row first) as a PNG image; `--html` a self-contained page of the run
// (docs/page.md).
//
// Exit codes: 0 when the scenario ran (whatever statuses the module returned), 2 when
// the scenario is bad (the one-line message names file, line and key; a scenario that
// asks for more than a limit of sim/scenario_limits.h is bad), 1 otherwise (including a
// `--logo` run that converted no image and a run the event log's limit stopped).
// `diff` has its own exit codes (tools/diff_command.h). Each command lives in its own
// file; this one parses the command line and hands over.
#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>

#include "sim/build_stamp.h"
#include "sim/configure.h"
#include "sim/platform.h"
#include "sim/png_image.h"
#include "sim/report.h"
#include "sim/report_graphics.h"
#include "sim/report_html.h"
#include "sim/scenario.h"
#include "sim/sweep_file.h"
#include "tools/cli.h"
#include "tools/commands.h"
#include "tools/diff_command.h"

namespace {

using peisim::kExitFailure;
using peisim::kExitOk;
using peisim::kExitTrouble;

struct RunOptions {
  bool scenario_given = false;  // false: the embedded reference scenario
  std::string scenario;         // "-": standard input
  bool report_given = false;
  std::string report;
  bool json = false;
  bool logo_given = false;
  std::string logo;
  bool html_given = false;
  std::string html;  // the page's path
  bool sweep_given = false;
  std::string sweep;  // a sweep file whose lineage the page shows
  sim::ScenarioLimits limits;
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

// Writes the converted logo as a PNG; false, with a message, when there is none or the
// file cannot be written.
bool WriteLogo(const sim::Platform& platform, const std::string& path) {
  std::string why;
  const std::optional<sim::LogoPixels> logo = sim::ConvertedLogo(platform, &why);
  if (!logo) {
    std::cerr << "peisim: no logo to write to " << path << ": " << why << "\n";
    return false;
  }
  const std::vector<uint8_t> png = sim::EncodePng(logo->width, logo->height, logo->bgrx);
  if (png.empty()) {
    std::cerr << "peisim: cannot encode the " << logo->width << " x " << logo->height
              << " logo as a PNG image\n";
    return false;
  }
  if (!sim::WriteFile(path, png, &why)) {
    std::cerr << "peisim: cannot write the logo to " << path << " (" << why << ")\n";
    return false;
  }
  return true;
}

int Run(const RunOptions& options) {
  // An output file that names the scenario would overwrite it: refused before anything runs.
  const bool scenario_file = options.scenario_given && options.scenario != "-";
  struct Output {
    bool given;
    const std::string* path;
    const char* what;
  };
  const Output outputs[] = {{options.report_given, &options.report, "report"},
                            {options.logo_given, &options.logo, "logo"},
                            {options.html_given, &options.html, "page"}};
  for (const Output& o : outputs) {
    if (o.given && scenario_file && peisim::SameFile(*o.path, options.scenario)) {
      std::cerr << "peisim: the " << o.what << " would overwrite the scenario " << options.scenario
                << "; name another file\n";
      return kExitFailure;
    }
  }
  peisim::InputFile input;
  if (options.scenario_given) {
    input = peisim::ReadInput(options.scenario, "scenario file", options.limits.file_bytes);
  } else {
    input = {sim::kReferenceScenarioName, std::string(sim::ReferenceScenarioText())};
  }
  // A sweep file is read before the run, so that a bad one costs no run.
  std::string sweep;
  if (options.sweep_given) {
    const peisim::InputFile file = peisim::ReadInput(options.sweep, "sweep file");
    sweep = sim::SweepFileForPage(file.text, file.name);
  }
  const sim::Scenario scenario = sim::ParseScenario(input.text, input.name, options.limits);

  sim::Platform platform;
  const sim::RunOutcome outcome = sim::RunScenario(scenario, platform);
  if (outcome.log_full) {
    std::cerr << "peisim: " << sim::LogLimitMessage(scenario.limits) << "\n";
    return kExitFailure;
  }
  const sim::ReportContext context{scenario, platform, outcome};

  if (options.report_given || options.json || options.html_given) {
    const std::string report = sim::ReportText(context);
    if (options.report_given && !WriteToFile(options.report, report, "report")) return kExitFailure;
    if (options.html_given &&
        !WriteToFile(options.html, sim::HtmlPageText(sim::RunPageData(context, report, sweep)),
                     "page")) {
      return kExitFailure;
    }
    if (options.json && !peisim::WriteToStandardOutput(report, "report")) return kExitFailure;
  }
  if (!options.json && !peisim::WriteToStandardOutput(sim::BuildSummary(context), "summary")) {
    return kExitFailure;
  }
  if (options.logo_given && !WriteLogo(platform, options.logo)) return kExitFailure;
  return kExitOk;
}

int RunReportingErrors(const RunOptions& options) {
  try {
    return Run(options);
  } catch (const sim::ScenarioError& e) {
    std::cerr << e.what() << "\n";
    return kExitTrouble;
  } catch (const peisim::UnreadableInput& e) {
    // A scenario file that cannot be read is as bad as a bad scenario for whoever named it.
    std::cerr << e.what() << "\n";
    return kExitTrouble;
  } catch (const sim::SweepFileError& e) {
    std::cerr << e.what() << "\n";
    return kExitTrouble;
  } catch (const std::exception& e) {
    std::cerr << "peisim: " << e.what() << "\n";
    return kExitFailure;
  }
}

std::string CommandList(const CLI::App& app) {
  std::string list;
  for (const CLI::App* sub : app.get_subcommands(nullptr)) {
    list += (list.empty() ? "" : ", ") + sub->get_name();
  }
  return list;
}

// `peisim help [COMMAND]`: the command's help, or the general one.
int Help(const CLI::App& app, const std::string& topic) {
  if (topic.empty())
    return peisim::WriteToStandardOutput(app.help(), "help") ? kExitOk : kExitFailure;
  for (const CLI::App* sub : app.get_subcommands(nullptr)) {
    if (sub->get_name() == topic) {
      return peisim::WriteToStandardOutput(sub->help("peisim"), "help") ? kExitOk : kExitFailure;
    }
  }
  std::cerr << "peisim: no command " << topic << "; the commands are " << CommandList(app) << "\n";
  return kExitFailure;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "peisim runs the platform-initialisation module on a simulated platform and reports\n"
      "every effect: config blocks, PCDs, HOBs, PPIs, memory, CMOS, port 0x80 and the\n"
      "ordered log of every platform interaction.",
      "peisim"};
  app.footer(
      "Exit codes of run: 0 the scenario ran (whatever the module's statuses), 2 bad scenario,\n"
      "1 any other failure; of diff: 0 equal, 1 different, 2 any trouble. `peisim help\n"
      "COMMAND` describes a command. Scenario keys: docs/scenario.md; report fields:\n"
      "docs/report.md; commands: docs/commands.md.");
  app.set_version_flag(
      "--version",
      std::string("peisim ") + sim::PeisimVersion() + " (commit " + sim::PeisimCommit() + ")",
      "Print the version and the commit peisim was built from");
  app.require_subcommand(1);

  RunOptions options;
  CLI::App* run = app.add_subcommand(
      "run", "Run a scenario and print a summary (default), or write the JSON report.");
  CLI::Option* scenario =
      run->add_option("SCENARIO", options.scenario,
                      "Scenario file (YAML or JSON); - reads it from standard input. Omitted: "
                      "the bundled reference scenario, examples/reference.yaml");
  CLI::Option* report = run->add_option("--report", options.report, "Write the JSON report to FILE")
                            ->type_name("FILE");
  run->add_flag("--json", options.json, "Print the JSON report instead of the summary");
  CLI::Option* logo =
      run->add_option("--logo", options.logo,
                      "Write the boot logo as the BMP converter left it (its pixel buffer, top "
                      "row first) to FILE as a PNG image")
          ->type_name("FILE.png");
  CLI::Option* html =
      run->add_option("--html", options.html,
                      "Write a self-contained HTML page of the run to FILE (docs/page.md)")
          ->type_name("FILE");
  CLI::Option* sweep = run->add_option("--sweep", options.sweep,
                                       "A sweep file (peisim sweep --output): the page links "
                                       "each changed field to the setup bytes that drive it")
                           ->type_name("FILE")
                           ->needs(html);
  // Unsigned options would take "-1" as the largest number; a limit is never negative.
  const CLI::Validator non_negative(
      [](std::string& text) {
        return text.empty() || text[0] == '-' ? std::string("expected a number from 0")
                                              : std::string();
      },
      "");
  for (const sim::ScenarioLimitRow& row : sim::kScenarioLimits) {
    run->add_option(row.option, options.limits.*row.value,
                    std::string("At most N ") + row.counts + " (decimal or 0x hex)")
        ->type_name("N")
        ->check(non_negative)
        ->capture_default_str()
        ->group("Limits");
  }
  run->footer(
      "Exit codes: 0 the scenario ran (whatever the module's statuses), 2 bad scenario,\n"
      "1 any other failure (a --logo run that converted no image among them). A scenario\n"
      "that asks for more than a limit is bad (the message names the key and the option\n"
      "that raises the limit); a run whose event log reaches its limit stops and fails\n"
      "(exit 1). Scenario keys and limits: docs/scenario.md; report fields: docs/report.md.");

  peisim::DiffOptions diff_options;
  CLI::App* diff = peisim::AddDiffCommand(app, diff_options);
  const peisim::Command commands[] = {peisim::AddSweepCommand(app), peisim::AddExplainCommand(app)};

  std::string help_topic;
  CLI::App* help = app.add_subcommand("help", "Describe a command: peisim help COMMAND");
  help->add_option("COMMAND", help_topic, "The command to describe");

  // A first word that is not an option must name a command.
  if (argc > 1 && argv[1][0] != '-') {
    const std::string first = argv[1];
    bool known = false;
    for (const CLI::App* sub : app.get_subcommands(nullptr))
      known = known || sub->get_name() == first;
    if (!known) {
      std::cerr << "peisim: unknown command " << first << "; the commands are " << CommandList(app)
                << " (peisim help COMMAND describes one)\n";
      return kExitFailure;
    }
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version exit 0; a usage error prints its message and exits 1 (2 for
    // diff, whose 1 means "different").
    const int code = app.exit(e);
    if (code == 0) return kExitOk;
    return argc > 1 && std::strcmp(argv[1], "diff") == 0 ? kExitTrouble : kExitFailure;
  }
  if (help->parsed()) return Help(app, help_topic);
  if (diff->parsed()) return peisim::RunDiff(diff_options);
  for (const peisim::Command& command : commands) {
    if (command.app->parsed()) return peisim::RunCommand(command);
  }
  options.scenario_given = scenario->count() > 0;
  options.report_given = report->count() > 0;
  options.logo_given = logo->count() > 0;
  options.html_given = html->count() > 0;
  options.sweep_given = sweep->count() > 0;
  return RunReportingErrors(options);
}
