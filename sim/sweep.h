// Which setup byte drives which config-block field.
//
// A sweep runs a scenario as it stands (the base run), then once for every byte of the
// chosen setup variables and each of a few values: that byte set to the value, every
// other input as the scenario gives it. At the end of each run its config blocks are
// compared with the base run's, as the report compares a block with its bytes at boot:
// each run of adjacent changed bytes is one change, with the base run's bytes (before)
// and this run's (after). Token PCDs that end differently are kept as well.
//
// Little is done twice:
//   - a run whose value equals the byte's value in the scenario is the base run, and a
//     variable that no event of the base run reads cannot change anything: neither is
//     run, both are recorded with no change;
//   - every other run starts from the platform as it stood before the first event that
//     read the variable in the base run (the events before it never looked at the
//     variable, so they go exactly as in the base run). A `RunFactory` hands out those
//     platforms: it configures one from the parsed scenario once, saves it with
//     Platform::Snapshot before each such event, and restores it for every run.
// Runs are shared out to worker threads, each with platforms of its own, and their
// results are kept by run index, so the outcome is the same whatever the thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "module/platform/efi_types.h"
#include "sim/platform.h"
#include "sim/block_changes.h"
#include "sim/scenario.h"

namespace sim {

// Bytes of one variable a sweep sets: offsets `first` to `last`, both included, or
// every byte of the variable (`whole`).
struct SweepRange {
  std::string variable;
  uint32_t first = 0;
  uint32_t last = 0;
  bool whole = false;
};

struct SweepOptions {
  // The bytes to set; empty: every byte of every setup variable the scenario gives.
  std::vector<SweepRange> ranges;
  // The values each byte is set to, in this order (duplicates are dropped).
  std::vector<uint8_t> values = {0x00, 0x01, 0xFF};
  // Worker threads; 0: one per hardware thread.
  unsigned jobs = 0;
  // Called as runs end, with the runs done and the runs to do; never from two threads
  // at once.
  std::function<void(size_t done, size_t total)> progress;
};

// A sweep that cannot start: a range naming a variable the scenario does not give, an
// offset past a variable's end, no values.
class SweepError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A run of bytes of a config block that ended a sweep run differently from the base run.
struct SweepChange {
  PolicyKind table = PolicyKind::kSiliconPolicy;
  pei::Guid block{};
  BlockChange change;  // offset in the block; before: the base run's bytes, after: this run's
};

// A token PCD (or token-space PCD, `ex`) whose final value differs from the base run's.
// A PCD that one of the two runs never gave or set counts as 0 there.
struct PcdChange {
  bool ex = false;
  pei::Guid space{};  // `ex` only
  uint32_t token = 0;
  uint64_t before = 0;
  uint64_t after = 0;
  bool is_bool = false;
};

// One variable a sweep sets bytes of.
struct SweptVariable {
  std::string name;
  pei::Guid vendor{};
  std::vector<uint8_t> data;  // its content in the scenario, as the base run read it
  // The bytes set: inclusive offset pairs, ascending and apart.
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
};

// A config block of the base run, at its end.
struct SweptBlock {
  PolicyKind table = PolicyKind::kSiliconPolicy;
  pei::Guid guid{};
  std::vector<uint8_t> data;  // the whole block, header included
};

struct SweepRun {
  uint32_t variable = 0;  // index into SweepResult::variables
  uint32_t offset = 0;
  uint8_t value = 0;
  std::vector<SweepChange> changes;  // in table order, then block order, then offset
  std::vector<PcdChange> pcds;       // token PCDs, then token-space PCDs, each ascending
};

struct SweepResult {
  std::string base;  // the scenario's name
  std::vector<uint8_t> values;
  std::vector<SweptVariable> variables;  // in the scenario's order
  std::vector<SweptBlock> blocks;        // SiliconPolicy's, then PreMemoryPolicy's
  // One per byte and value: by variable, then offset, then value in `values` order.
  std::vector<SweepRun> runs;
  // Runs actually made; the others equal the base run by construction.
  size_t runs_made = 0;
};

// Runs the base run and every run of the sweep. Throws SweepError for options that do
// not fit the scenario, ScenarioError for a setting the platform refuses.
SweepResult RunSweep(const Scenario& scenario, const SweepOptions& options);

}  // namespace sim
