// The peisim commands sweep and explain, each in a file of its own (sweep_command.cc,
// explain_command.cc): a command adds its subcommand and options to the application and
// hands back what runs it once the command line has been parsed.
//
// Their exit statuses: 0 done, 2 bad input (a bad scenario, an unreadable or malformed
// sweep file, an option or question that does not fit the scenario or the sweep), 1
// anything else (an output that could not be written).
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <string>

#include "sim/scenario.h"
#include "tools/cli.h"

namespace peisim {

struct Command {
  CLI::App* app = nullptr;
  std::function<int()> run;  // returns the exit status; may throw (see RunCommand)
};

Command AddSweepCommand(CLI::App& app);
Command AddExplainCommand(CLI::App& app);

// Runs a command and turns what it throws into one line on standard error and the exit
// status above.
int RunCommand(const Command& command);

// The scenario at `path` ("-": standard input), or the bundled reference scenario when
// `path` is empty.
sim::Scenario LoadScenario(const std::string& path);

// Writes `text` to the file `path`; false, after a message naming `what` and the file,
// when it did not all get there.
bool WriteFile(const std::string& path, const std::string& text, const char* what);

}  // namespace peisim
