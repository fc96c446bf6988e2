// `peisim diff A B`: what differs between two runs. A and B are reports or scenarios
// (a scenario is run first); the comparison is sim/report_diff.h's.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

namespace peisim {

struct DiffOptions {
  std::string a, b;
  bool json = false;
};

// Adds the `diff` subcommand to `app`, filling `options` when it is parsed.
CLI::App* AddDiffCommand(CLI::App& app, DiffOptions& options);

// 0 equal, 1 different, 2 any trouble (a bad scenario or report, an unreadable file, an
// output that could not be written); the trouble is one line on standard error.
int RunDiff(const DiffOptions& options);

}  // namespace peisim
