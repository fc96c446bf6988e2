// The lineage a sweep found (sim/sweep.h), both ways: setup byte → the fields it moves,
// and field → the setup bytes that move it, with the values tried and what the field
// became. A field is what a run's comparison sees: a run of changed bytes of one config
// block (its table, block, offset and size).
//
// Also the texts people read: the summary table of `peisim sweep`, the two answers of
// `peisim explain` (a field: which setup bytes drive it and how; a setup byte: which
// fields it drives), and the command-line forms they take ("graphics:0x24",
// "Setup+0x5E9", "PchSetup:0x40-0x4F", "0,1,0xFF").
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "module/platform/efi_types.h"
#include "sim/sweep.h"

namespace sim {

// A question that cannot be answered from the sweep (an unknown or ambiguous block, a
// byte that was not swept), or a command-line form that does not parse.
class LineageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct FieldKey {
  PolicyKind table = PolicyKind::kSiliconPolicy;
  pei::Guid block{};
  uint32_t offset = 0;
  uint32_t size = 0;
};

// A field some run moved, with every run that moved it.
struct LineageField {
  FieldKey key;
  std::vector<uint8_t> before;  // the base run's bytes
  struct Driver {
    size_t run;     // index into SweepResult::runs
    size_t change;  // index into that run's changes
  };
  std::vector<Driver> drivers;  // in run order
};

// A swept byte that moved at least one field (or PCD), with the runs that did.
struct LineageByte {
  uint32_t variable = 0;
  uint32_t offset = 0;
  std::vector<size_t> runs;  // runs of this byte with a change, in value order
};

struct Lineage {
  // By table, then block (in the order of the sweep's blocks), offset and size.
  std::vector<LineageField> fields;
  // By variable, then offset.
  std::vector<LineageByte> bytes;
};

Lineage BuildLineage(const SweepResult& sweep);

// --- Command-line forms ---------------------------------------------------------------
// A number as the scenario writes one: decimal, or hex with 0x. Throws LineageError
// naming `what` when it is not one or exceeds `max`.
uint64_t ParseNumber(std::string_view text, uint64_t max, const std::string& what);
// "NAME" (every byte), "NAME:OFFSET" or "NAME:FIRST-LAST".
SweepRange ParseSweepRange(std::string_view text);
// "0,1,0xFF": bytes, in order.
std::vector<uint8_t> ParseSweepValues(std::string_view text);

// What `peisim explain` is asked: a field ("graphics:0x24", "{04249AC0}:0x24": a block
// name or GUID prefix, then an offset in the block) or a setup byte ("Setup+0x5E9").
struct ExplainQuery {
  enum class Kind { kField, kByte } kind = Kind::kField;
  std::string name;  // the block, or the variable
  uint32_t offset = 0;
};
ExplainQuery ParseExplainQuery(std::string_view text);

// --- Texts ----------------------------------------------------------------------------
// The block's name (BlockName: its role name, else the first group of its GUID).
std::string BlockLabel(const pei::Guid& block);
// "graphics:0x24" (the form explain takes).
std::string FieldLabel(const pei::Guid& block, uint32_t offset);

// The summary table: what was swept, then each setup byte with the fields it moves and
// each field with the bytes that move it.
std::string SweepTable(const SweepResult& sweep, const Lineage& lineage);
// The answer to `peisim explain`; throws LineageError when the sweep cannot answer it.
std::string Explain(const SweepResult& sweep, const Lineage& lineage, const ExplainQuery& query);

}  // namespace sim
