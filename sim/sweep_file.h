// The sweep file: a sweep (sim/sweep.h) as JSON, written by `peisim sweep --output` and
// read back by `peisim explain --sweep`. docs/commands.md describes every key.
//
//   base       the scenario's name
//   values     the values each byte was set to
//   runs_made  how many runs were made (the others equal the base run by construction)
//   variables  each variable swept: name, vendor GUID, size, the ranges set, its content
//   blocks     every config block of the base run at its end: table, GUID, size, bytes
//   runs       one per byte and value: variable, offset, value, changes (the runs of
//              block bytes that end differently from the base run), and `pcd` /
//              `pcd_ex` when PCDs end differently
//   bytes      the lineage setup byte -> fields, for scripts
//   fields     the lineage field -> setup bytes, for scripts
//
// Reading takes `base`, `values`, `variables`, `blocks` and `runs` (the two lineage
// maps follow from them) and checks every key it takes: a file that is not a sweep
// gets a SweepFileError naming the file and the key.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "sim/lineage.h"
#include "sim/sweep.h"

namespace sim {

class SweepFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The sweep file, appended to `out`, ending in a line feed.
void WriteSweepFile(const SweepResult& sweep, const Lineage& lineage, std::string& out);

// Reads a sweep file's text; `file` names it in messages. Throws SweepFileError.
SweepResult ReadSweepFile(std::string_view text, const std::string& file);

}  // namespace sim
