// The peisim commands besides `run`, each in a file of its own (sweep_command.cc,
// explain_command.cc): a command adds its subcommand and options to the application and
// hands back what runs it once the command line has been parsed.
//
// Exit statuses of these commands: 0 done, 2 bad input (a bad scenario, an unreadable or
// malformed sweep file, an option or question that does not fit the scenario or the
// sweep), 1 anything else (an output that could not be written).
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <stdexcept>
#include <string>

#include "sim/scenario.h"
#include "tools/cli.h"

namespace peisim {

constexpr int kExitDone = 0;
constexpr int kExitBadInput = 2;

struct Command {
  CLI::App* app = nullptr;
  std::function<int()> run;  // returns the exit status; may throw (see RunCommand)
};

Command AddSweepCommand(CLI::App& app);
Command AddExplainCommand(CLI::App& app);

// Runs a command and turns what it throws into a message on standard error and the
// exit status above.
int RunCommand(const Command& command);

// The whole of a file; `what` names it in the message ("scenario file", "sweep file").
std::string ReadInputFile(const std::string& path, const char* what);

// The scenario at `path`, or the bundled reference scenario when `path` is empty.
sim::Scenario LoadScenario(const std::string& path);

// Writes `text` to `path` (or standard output when `path` is empty); false, after a
// message naming `what` and the place, when it did not all get there.
bool WriteOutput(const std::string& path, const std::string& text, const char* what);

}  // namespace peisim
