// peisim: runs the platform-initialisation module on a simulated platform described by a
// scenario file and reports everything it did.
//
//   peisim run [SCENARIO] [--report FILE] [--json] [--logo FILE.png] [--max-… N]
//
// `--logo` writes the pixel buffer the BMP converter produced during the run (the boot
// logo, top row first) as a PNG image.
//
// Exit codes: 0 when the scenario ran (whatever statuses the module returned), 2 when
// the scenario is bad (the one-line message names file, line and key; a scenario that
// asks for more than a limit of sim/scenario_limits.h is bad), 1 otherwise (including a
// `--logo` run that converted no image and a run the event log's limit stopped).
#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "sim/configure.h"
#include "sim/platform.h"
#include "sim/png_image.h"
#include "sim/report.h"
#include "sim/report_graphics.h"
#include "sim/scenario.h"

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
  bool logo_given = false;
  std::string logo;
  sim::ScenarioLimits limits;
};

// A scenario file that cannot be read: as bad as a bad scenario for whoever named it.
struct UnreadableScenario : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads at most `max_bytes` + 1 bytes: enough for ParseScenario to tell a file that is
// too long, whatever its size (a device such as /dev/zero has none).
std::string ReadScenario(const std::string& path, uint64_t max_bytes) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    throw UnreadableScenario(path + ": cannot read the scenario file (it is a directory)");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw UnreadableScenario(path + ": cannot read the scenario file (" + std::strerror(errno) +
                             ")");
  }
  std::string text;
  char buffer[1 << 16];
  while (text.size() <= max_bytes) {
    in.read(buffer, sizeof buffer);
    if (in.gcount() <= 0) break;
    text.append(buffer, static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) throw UnreadableScenario(path + ": cannot read the scenario file");
  return text;
}

// Writes `what` (the report or the summary) to standard output and flushes it; false,
// with a message, when it did not all get there (a full disk, a closed stream).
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
                                    : ReadScenario(options.scenario, options.limits.file_bytes);
  const sim::Scenario scenario = sim::ParseScenario(text, name, options.limits);

  sim::Platform platform;
  const sim::RunOutcome outcome = sim::RunScenario(scenario, platform);
  if (outcome.log_full) {
    std::cerr << "peisim: " << sim::LogLimitMessage(scenario.limits) << "\n";
    return kExitFailure;
  }
  const sim::ReportContext context{scenario, platform, outcome};

  if (options.report_given || options.json) {
    const std::string report = sim::ReportText(context);
    if (options.report_given) {
      errno = 0;
      std::ofstream out(options.report, std::ios::binary | std::ios::trunc);
      out << report;
      out.flush();
      out.close();
      if (!out) {
        std::cerr << "peisim: cannot write the report to " << options.report << " ("
                  << (errno != 0 ? std::strerror(errno) : "write failed") << ")\n";
        return kExitFailure;
      }
    }
    if (options.json && !WriteToStandardOutput(report, "report")) return kExitFailure;
  }
  if (!options.json && !WriteToStandardOutput(sim::BuildSummary(context), "summary")) {
    return kExitFailure;
  }
  if (options.logo_given && !WriteLogo(platform, options.logo)) return kExitFailure;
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
  CLI::Option* logo =
      run->add_option("--logo", options.logo,
                      "Write the boot logo as the BMP converter left it (its pixel buffer, top "
                      "row first) to FILE as a PNG image")
          ->type_name("FILE.png");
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

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help exits 0; a usage error prints its message and exits 1.
    return app.exit(e) == 0 ? kExitRan : kExitFailure;
  }
  options.scenario_given = scenario->count() > 0;
  options.report_given = report->count() > 0;
  options.logo_given = logo->count() > 0;

  try {
    return Run(options);
  } catch (const sim::ScenarioError& e) {
    std::cerr << e.what() << "\n";
    return kExitBadScenario;
  } catch (const UnreadableScenario& e) {
    std::cerr << e.what() << "\n";
    return kExitBadScenario;
  } catch (const std::exception& e) {
    std::cerr << "peisim: " << e.what() << "\n";
    return kExitFailure;
  }
}
